/*
 * Accepts connections on loopback, reads one request head from each, and for a CONNECT opens a
 * second connection to the named target and copies bytes between the two. Each accepted connection
 * is served by its own coroutine, over TLS if an identity was given, and all of them run on the
 * single I/O thread. The test's thread shares only the recorded tunnels and the refusal status
 * with them, under a mutex. Everything else is touched from outside only by posting to the I/O
 * thread, as the destructor does.
 */
#include "support/connect_proxy.hpp"

#include <array>
#include <list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

namespace quorvane::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::awaitable;

struct ConnectProxy::Impl {
  explicit Impl(const std::optional<TlsIdentity>& identity) {
    // Without an identity `tls` stays empty, which is what accept() later tests to choose between
    // plain and TLS.
    if (!identity) return;
    tls.emplace(net::ssl::context::tls_server);
    tls->use_certificate_chain_file(identity->certificate.string());
    tls->use_private_key_file(identity->private_key.string(), net::ssl::context::pem);
  }

  std::optional<net::ssl::context> tls;
  net::io_context ioc{1};
  // Port 0 lets the system pick a free one. The acceptor listens as soon as it is constructed, so
  // a client can connect even before the I/O thread runs. It is declared after `ioc` so that it is
  // destroyed before it.
  tcp::acceptor acceptor{ioc, {net::ip::make_address_v4("127.0.0.1"), 0}};
  // Touched only on the I/O thread.
  std::list<std::shared_ptr<tcp::socket>> sockets;

  // Guards `tunnels` and `refusal`, which the test's thread and the I/O thread both use.
  mutable std::mutex mutex;
  std::vector<Tunnel> tunnels;
  int refusal = 0;

  void shutdown() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& s : sockets) s->close(ignored);
  }

  // Keeps a handle to the socket so that shutdown() can close it while a coroutine waits on it.
  // Entries stay in the list until the proxy is destroyed.
  std::shared_ptr<tcp::socket> track(tcp::socket s) {
    sockets.push_back(std::make_shared<tcp::socket>(std::move(s)));
    return sockets.back();
  }

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      // A closed acceptor ends the loop; after any other failed accept it goes on to the next
      // client.
      if (!acceptor.is_open()) co_return;
      if (!ec) net::co_spawn(ioc, accept(track(std::move(socket))), net::detached);
    }
  }

  awaitable<void> accept(std::shared_ptr<tcp::socket> client) {
    if (!tls) {
      co_await serve(client);
      co_return;
    }
    using TlsStream = net::ssl::stream<tcp::socket&>;
    // The stream holds on to its socket.
    std::shared_ptr<TlsStream> stream(new TlsStream(*client, *tls), [client](TlsStream* s) { delete s; });
    boost::system::error_code ec;
    co_await stream->async_handshake(TlsStream::server, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      client->close(ec);
      co_return;
    }
    co_await serve(stream);
  }

  // Copies one direction until a read or write fails, then ends only the sending side of `to`: the
  // peer sees the end of the data while the opposite direction can still finish.
  template <class From, class To>
  static awaitable<void> relay(std::shared_ptr<From> from, std::shared_ptr<To> to) {
    std::array<char, 16384> buffer;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n =
          co_await from->async_read_some(net::buffer(buffer), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      co_await net::async_write(*to, net::buffer(buffer.data(), n), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
    }
    to->lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
  }

  // `client` is the accepted socket, or the TLS stream over it.
  template <class Client>
  awaitable<void> serve(std::shared_ptr<Client> client) {
    boost::system::error_code ec;
    std::string in;
    // The returned size includes the blank line; `in` may hold more than that, so the head is cut
    // out by size.
    const std::size_t head_size = co_await net::async_read_until(*client, net::dynamic_buffer(in), "\r\n\r\n",
                                                                 net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    const std::string head = in.substr(0, head_size);
    Tunnel tunnel;
    // For "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, so the target is the 13
    // characters from 8 on.
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    const bool is_connect = head.starts_with("CONNECT ") && second_space != std::string::npos;
    if (is_connect) tunnel.target = head.substr(first_space + 1, second_space - first_space - 1);
    // Starts after the request line. The head ends in two line breaks, so the last round sees an
    // empty line, finds no colon and stops at the end.
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      const auto end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      at = end + 2;
      const auto colon = line.find(':');
      if (colon != std::string::npos && boost::beast::iequals(line.substr(0, colon), "proxy-authorization"))
        tunnel.authorization = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    int refusal = 0;
    {
      // A tunnel is recorded even when it is about to be refused. The block ends the lock before
      // the next co_await, as a mutex must not stay held while the coroutine is suspended.
      std::lock_guard lock(mutex);
      if (is_connect) tunnels.push_back(tunnel);
      refusal = is_connect ? this->refusal : 405;
    }
    // Leaves the result of the write in the shared `ec`. The text has to outlive the write; a
    // temporary string does, as it lives to the end of the co_await expression.
    auto answer = [&](std::string_view text) -> awaitable<void> {
      co_await net::async_write(*client, net::buffer(text), net::redirect_error(net::use_awaitable, ec));
    };
    if (refusal != 0) {
      co_await answer("HTTP/1.1 " + std::to_string(refusal) +
                      " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      client->lowest_layer().close(ec);
      co_return;
    }
    const auto colon = tunnel.target.rfind(':');
    tcp::resolver resolver(ioc);
    auto endpoints = co_await resolver.async_resolve(tunnel.target.substr(0, colon), tunnel.target.substr(colon + 1),
                                                     net::redirect_error(net::use_awaitable, ec));
    // Tracked before it connects, so that shutdown() can also break off a pending connect. A
    // failed lookup skips the connect, and both failures end in the same 502.
    auto server = track(tcp::socket(ioc));
    if (!ec) co_await net::async_connect(*server, endpoints, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      co_await answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      client->lowest_layer().close(ec);
      co_return;
    }
    co_await answer("HTTP/1.1 200 Connection established\r\n\r\n");
    if (ec) co_return;
    // One direction runs on its own and the other in this coroutine. Each holds shared pointers to
    // both ends, so neither end goes away while one direction is still copying.
    net::co_spawn(ioc, relay(server, client), net::detached);
    co_await relay(client, server);
  }
};

ConnectProxy::ConnectProxy(std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>(tls)), base_(tls ? "https://" + tls->host + ":" : "http://127.0.0.1:") {
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() returns at once when it has no work.
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Closing is posted because the sockets belong to the I/O thread. The stop() lets run() return
  // even if coroutines are still suspended, and the join keeps impl_ alive until then.
  net::post(impl_->ioc, [this] {
    impl_->shutdown();
    impl_->ioc.stop();
  });
  thread_.join();
}

void ConnectProxy::refuse_with(int status) {
  // Applies to requests whose head is handled from now on; open tunnels carry on.
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = status;
}

std::vector<ConnectProxy::Tunnel> ConnectProxy::tunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnels;
}

}  // namespace quorvane::testing
