/*
 * Answers HTTP/1.1 requests, plain or over TLS, with exactly the bytes and timing a test has
 * scripted. For each complete request a connection takes the next script from one queue shared by
 * all connections, plays its acts in order, and then waits for another request on the same socket.
 * The networking runs on one I/O thread; the queue and counters are shared with the test thread
 * under a mutex. Tests should push a script before sending the request it answers, since an empty
 * queue yields a default reply.
 */
#include "support/hostile_upstream.hpp"

#include <charconv>
#include <list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

namespace quorvane::testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;

Act Act::send(std::string bytes, std::chrono::milliseconds delay) { return Act{std::move(bytes), delay}; }

// The piece is stored once and written `times` times, so a huge body needs little memory.
Act Act::repeated(std::string piece, std::size_t times) {
  Act act{std::move(piece)};
  act.repeat = times;
  return act;
}

// play() ignores `repeat` for such an act.
Act Act::trickled(std::string bytes, std::chrono::milliseconds every) {
  Act act{std::move(bytes)};
  act.trickle = every;
  return act;
}

// Carries no bytes; play() closes the connection after the delay and skips any later acts.
Act Act::hang_up(std::chrono::milliseconds delay) {
  Act act{{}, delay};
  act.close = true;
  return act;
}

// Fields go out just as given and no length is added, so a script can promise one body and send
// another.
std::string HostileUpstream::head(int status, const Headers& fields) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

// A status of 200 with the body "ok" ends its head with "Content-Length: 2". The length is
// appended to the given fields, not swapped for one already there.
std::string HostileUpstream::answer(int status, const std::string& body, Headers fields) {
  fields.emplace_back("Content-Length", std::to_string(body.size()));
  return head(status, fields) + body;
}

namespace {

// One connection: its socket, and TLS over it where the server speaks TLS.
struct Wire {
  // The timer takes its executor from the member, as the parameter has been moved from by then;
  // `socket` must stay declared before it.
  explicit Wire(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  net::steady_timer timer;
  // Refers to `socket`, so it is created only once the Wire sits at its final address.
  std::optional<ssl::stream<tcp::socket&>> tls;

  awaitable<std::size_t> read_some(net::mutable_buffer buffer, boost::system::error_code& ec) {
    if (tls) co_return co_await tls->async_read_some(buffer, net::redirect_error(net::use_awaitable, ec));
    co_return co_await socket.async_read_some(buffer, net::redirect_error(net::use_awaitable, ec));
  }
  // `bytes` is only a view: the caller keeps the data alive until the write is over.
  awaitable<void> write(std::string_view bytes, boost::system::error_code& ec) {
    if (tls)
      co_await net::async_write(*tls, net::buffer(bytes), net::redirect_error(net::use_awaitable, ec));
    else
      co_await net::async_write(socket, net::buffer(bytes), net::redirect_error(net::use_awaitable, ec));
  }
  // False once the socket is closed, which is how a script notices a shutdown during a delay.
  awaitable<bool> pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return socket.is_open();
    boost::system::error_code ec;
    timer.expires_after(delay);
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    co_return socket.is_open();
  }
  void close() {
    boost::system::error_code ignored;
    timer.cancel();
    socket.close(ignored);
  }
};

// The length of the request whose head ends at `end` in `in`: head and content-length body.
std::size_t request_size(std::string_view in, std::size_t end) {
  // Stays 0 when there is no such header or its value does not parse. For "POST / HTTP/1.1" and
  // "Content-Length: 5", `end` is 34 and the result 34 + 4 + 5 = 43.
  std::size_t length = 0;
  std::string_view head = in.substr(0, end);
  for (std::size_t at = 0; at < head.size();) {
    // The last line has no CRLF inside `head`, so the search is capped at the end.
    const std::size_t eol = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, eol - at);
    if (const auto colon = line.find(':');
        colon != std::string_view::npos && boost::beast::iequals(line.substr(0, colon), "content-length")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
    at = eol + 2;
  }
  return end + 4 + length;
}

}  // namespace

struct HostileUpstream::Impl {
  // A null identity means plain HTTP. The files are loaded here, and the pointer is not kept.
  Impl(HostileUpstream& o, const TlsIdentity* identity) : owner(o) {
    if (identity != nullptr) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(identity->certificate.string());
      tls->use_private_key_file(identity->private_key.string(), ssl::context::pem);
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (!acceptor.is_open()) co_return;
      if (ec) continue;
      owner.changed([&] { ++owner.connections_; });
      auto wire = std::make_shared<Wire>(std::move(socket));
      live.push_back(wire);
      net::co_spawn(ioc, serve(wire), net::detached);
    }
  }

  awaitable<void> serve(std::shared_ptr<Wire> wire) {
    boost::system::error_code ec;
    if (tls) {
      wire->tls.emplace(wire->socket, *tls);
      co_await wire->tls->async_handshake(ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
    }
    std::string in;
    char buffer[16 * 1024];
    // A failed handshake leaves ec set, so the loop is skipped and the connection closed.
    while (!ec && wire->socket.is_open()) {
      const auto end = in.find("\r\n\r\n");
      // Reads on until both head and body are here; answering earlier would leave body bytes to be
      // taken for the next request.
      if (end == std::string::npos || in.size() < request_size(in, end)) {
        const std::size_t n = co_await wire->read_some(net::buffer(buffer), ec);
        in.append(buffer, n);
        continue;
      }
      // Bytes beyond this request stay for the next round, so pipelined requests are answered in
      // turn.
      in.erase(0, request_size(in, end));
      owner.changed([&] { ++owner.requests_; });
      // Held here for the whole of play(), whose writes point into its strings.
      const Script script = owner.next_script().value_or(Script{Act::send(answer(200, "unscripted"))});
      co_await play(*wire, script);
      // Counts scripts that were cut short as well as those played to the end.
      owner.changed([&] { ++owner.scripts_done_; });
    }
    wire->close();
  }

  static awaitable<void> play(Wire& wire, const Script& script) {
    boost::system::error_code ec;
    for (const Act& act : script) {
      if (!co_await wire.pause(act.delay)) co_return;
      if (act.close) co_return wire.close();
      // "abc" every 20 ms goes out at about 0, 20 and 40 ms after the act's own delay.
      if (act.trickle.count() > 0) {
        for (std::size_t i = 0; i < act.bytes.size() && !ec; ++i) {
          if (i > 0 && !co_await wire.pause(act.trickle)) co_return;
          co_await wire.write(std::string_view(act.bytes).substr(i, 1), ec);
        }
      }
      for (std::size_t i = 0; i < act.repeat && act.trickle.count() == 0 && !ec; ++i)
        co_await wire.write(act.bytes, ec);
      // A failed write ends the script; closing also makes serve() leave its loop.
      if (ec) co_return wire.close();
    }
  }

  void shutdown() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : live)
      if (auto wire = weak.lock()) wire->close();
  }

  HostileUpstream& owner;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc, {net::ip::make_address_v4("127.0.0.1"), 0}};
  std::optional<ssl::context> tls;
  std::list<std::weak_ptr<Wire>> live;  // touched only on the I/O thread
};

HostileUpstream::HostileUpstream() : HostileUpstream(nullptr) {}

// The pointer to the parameter is valid throughout the delegated constructor, which copies what it
// needs.
HostileUpstream::HostileUpstream(TlsIdentity tls) : HostileUpstream(&tls) {}

HostileUpstream::HostileUpstream(const TlsIdentity* tls)
    : impl_(std::make_unique<Impl>(*this, tls)), scheme_and_host_(tls ? "https://" + tls->host : "http://127.0.0.1") {
  port_ = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

HostileUpstream::~HostileUpstream() {
  // Posted because sockets and `live` belong to the I/O thread. Closing them lets the coroutines
  // finish and run() return, which the join waits for.
  net::post(impl_->ioc, [this] { impl_->shutdown(); });
  thread_.join();
}

std::string HostileUpstream::base_url() const { return scheme_and_host_ + ":" + std::to_string(port_); }

void HostileUpstream::push(Script script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

// Scripts go out in the order requests complete, whichever connection they came on.
std::optional<Script> HostileUpstream::next_script() {
  std::lock_guard lock(mutex_);
  if (scripts_.empty()) return std::nullopt;
  Script script = std::move(scripts_.front());
  scripts_.pop_front();
  return script;
}

// `change` runs with the mutex held, so it must not call members that lock it.
void HostileUpstream::changed(const std::function<void()>& change) {
  {
    std::lock_guard lock(mutex_);
    change();
  }
  changed_.notify_all();
}

std::size_t HostileUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HostileUpstream::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// `n` counts from the server's start, so waiting for a second script takes 2. Returns at once if
// that many are already done.
bool HostileUpstream::wait_for_scripts_done(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return scripts_done_ >= n; });
}

}  // namespace quorvane::testing
