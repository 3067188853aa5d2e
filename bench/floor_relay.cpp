// The floor under quorvane's forward path: a keep-alive HTTP/1.1 relay on the same runtime (Asio
// coroutines on the io_context's own executor, one io_context per worker thread, the accepting
// thread handing connections out in turn, a pool of upstream connections per thread) and nothing
// else. Bodies are framed by content-length only, every request goes to one upstream path, and no
// error is answered: it is a measuring stick for bench/floor.sh, not a proxy.
//
//   floor_relay PORT UPSTREAM_PORT UPSTREAM_PATH WORKERS [--beast] [--json] [--timer] [--layers=N]
//
// The switches add, one at a time, work that quorvane does on each bypassed request: --beast
// parses both heads with Beast's parser into a list of lower-cased fields, --json parses both
// bodies with simdjson, --timer arms and cancels a timer as a head's read timeout does, and
// --layers=N reaches the upstream through N coroutine calls that do nothing else.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <simdjson.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/async.hpp"
#include "types/ascii.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using quorvane::Awaitable;
using quorvane::TcpSocket;
using quorvane::use_awaitable;
using tcp = asio::ip::tcp;

struct Options {
  unsigned short upstream_port = 0;
  std::string upstream_path;
  bool beast = false;
  bool json = false;
  bool timer = false;
  int layers = 0;
};
Options options;

thread_local std::vector<std::unique_ptr<TcpSocket>> idle_upstreams;
thread_local simdjson::dom::parser json_parser;

std::size_t content_length(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  for (std::size_t line = head.find("\r\n"); line != std::string_view::npos; line = head.find("\r\n", line + 2)) {
    const std::string_view rest = head.substr(line + 2);
    if (rest.size() < kName.size()) break;
    if (!quorvane::iequals(rest.substr(0, kName.size()), kName)) continue;
    std::size_t at = kName.size();
    while (at < rest.size() && rest[at] == ' ') ++at;
    std::size_t n = 0;
    std::from_chars(rest.data() + at, rest.data() + rest.size(), n);
    return n;
  }
  return 0;
}

// Beast's parser with the fields kept as quorvane keeps them.
template <bool isRequest>
class FieldParser final : public http::basic_parser<isRequest> {
 public:
  std::vector<std::pair<std::string, std::string>> fields;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    auto& [key, text] = fields.emplace_back(std::string(name), std::string(value));
    for (char& c : key) c = quorvane::ascii_lower(c);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

template <bool isRequest>
bool parse_fields(std::string_view message) {
  FieldParser<isRequest> parser;
  parser.fields.reserve(16);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(asio::buffer(message.data(), message.size()), ec);
  return !ec;
}

// Parses the body at the end of `message` (which has room for the parser's padding).
bool parse_json(std::string& message, std::size_t body_at, std::size_t end) {
  if (message.capacity() < end + simdjson::SIMDJSON_PADDING) message.reserve(end + simdjson::SIMDJSON_PADDING);
  return !json_parser.parse(message.data() + body_at, end - body_at, false).error();
}

// Reads one message, head and content-length body, into `buf`, which may hold bytes already.
// Returns the message's length, or 0 when the connection ended first.
Awaitable<std::size_t> read_message(TcpSocket& socket, std::string& buf, std::size_t& body_at) {
  constexpr std::size_t kPiece = 4096;
  std::size_t head_end = 0;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t had = buf.size();
    buf.resize(had + kPiece);
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buf.data() + had, kPiece),
                                                          asio::redirect_error(use_awaitable, ec));
    buf.resize(had + n);
    if (ec) co_return 0;
  }
  body_at = head_end + 4;
  const std::size_t total = body_at + content_length(std::string_view(buf).substr(0, head_end + 2));
  while (buf.size() < total) {
    const std::size_t had = buf.size();
    buf.resize(total);
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buf.data() + had, total - had),
                                                          asio::redirect_error(use_awaitable, ec));
    buf.resize(had + n);
    if (ec) co_return 0;
  }
  co_return total;
}

// Sends `request` upstream over a pooled connection and reads the answer into `out`, through
// `depth` coroutine calls that do nothing else, as a path of that many layers would.
Awaitable<std::size_t> exchange(quorvane::Executor executor, const std::string& request, std::string& out,
                                std::size_t& body_at, int depth) {
  if (depth > 0) co_return co_await exchange(executor, request, out, body_at, depth - 1);
  std::unique_ptr<TcpSocket> upstream;
  if (!idle_upstreams.empty()) {
    upstream = std::move(idle_upstreams.back());
    idle_upstreams.pop_back();
  } else {
    upstream = std::make_unique<TcpSocket>(executor);
    boost::system::error_code ec;
    co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.upstream_port),
                                     asio::redirect_error(use_awaitable, ec));
    if (ec) co_return 0;
    upstream->set_option(tcp::no_delay(true));
  }
  boost::system::error_code ec;
  co_await asio::async_write(*upstream, asio::buffer(request), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return 0;
  out.clear();
  const std::size_t m = co_await read_message(*upstream, out, body_at);
  if (m > 0) idle_upstreams.push_back(std::move(upstream));
  co_return m;
}

Awaitable<void> relay(TcpSocket client) {
  std::string in, out, request;
  in.reserve(4096);
  for (;;) {
    std::size_t body_at = 0;
    const std::size_t n = co_await read_message(client, in, body_at);
    if (n == 0) co_return;
    if (options.beast && !parse_fields<true>(std::string_view(in).substr(0, n))) co_return;
    if (options.json && !parse_json(in, body_at, n)) co_return;
    if (options.timer) {
      quorvane::SteadyTimer timer(client.get_executor());
      timer.expires_after(std::chrono::seconds(60));
      timer.async_wait([](const boost::system::error_code&) {});
      timer.cancel();
    }
    const std::string_view body = std::string_view(in).substr(body_at, n - body_at);
    request.clear();
    request.append("POST ").append(options.upstream_path);
    request.append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ");
    request.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    in.erase(0, n);

    std::size_t answer_body_at = 0;
    const std::size_t m = co_await exchange(client.get_executor(), request, out, answer_body_at, options.layers);
    if (m == 0) co_return;
    if (options.beast && !parse_fields<false>(std::string_view(out).substr(0, m))) co_return;
    if (options.json && !parse_json(out, answer_body_at, m)) co_return;
    boost::system::error_code ec;
    co_await asio::async_write(client, asio::buffer(out.data(), m), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

Awaitable<void> accept_loop(quorvane::TcpAcceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& workers) {
  for (std::size_t next = 0;; ++next) {
    boost::system::error_code ec;
    TcpSocket socket = co_await acceptor.async_accept(workers[next % workers.size()]->get_executor(),
                                                      asio::redirect_error(use_awaitable, ec));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(*workers[next % workers.size()], relay(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s PORT UPSTREAM_PORT UPSTREAM_PATH WORKERS [--beast] [--json] [--timer] [--layers=N]\n",
                 argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  options.upstream_port = static_cast<unsigned short>(std::stoi(argv[2]));
  options.upstream_path = argv[3];
  const int worker_count = std::stoi(argv[4]);
  for (int i = 5; i < argc; ++i) {
    const std::string_view flag = argv[i];
    options.beast |= flag == "--beast";
    options.json |= flag == "--json";
    options.timer |= flag == "--timer";
    if (flag.starts_with("--layers=")) options.layers = std::stoi(std::string(flag.substr(9)));
  }
  asio::io_context accepting(1);
  quorvane::TcpAcceptor acceptor(accepting, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (int i = 0; i < worker_count; ++i) {
    workers.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*workers.back()));
  }
  for (auto& worker : workers) threads.emplace_back([context = worker.get()] { context->run(); });
  asio::co_spawn(accepting, accept_loop(acceptor, workers), asio::detached);
  accepting.run();
}
