// The pipeline's own time per request: `Pipeline::process` against a fake local LLM server on
// loopback that answers at once, next to the bare HTTP exchange of the same request with the same
// server. The exchange is the LLM's share (transport and server); what the pipeline adds on top is
// the difference: building the prompt and the request JSON, reading the reply, parsing the
// classification, routing, compressing the messages and its log lines.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/async.hpp"
#include "http/client.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "types/chat_json.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::string_view kReply =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"local","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"{\"intent\": \"DEBUG\", \"confidence\": 0.9, \"reasoning\": \"a stack )"
    R"(trace to read\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":300,"completion_tokens":20,)"
    R"("total_tokens":320}})";

// A local LLM server that answers every request at once with kReply, on its own thread.
class FakeLlmServer {
 public:
  FakeLlmServer() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(context_, accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~FakeLlmServer() {
    context_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/chat/completions";
  }

 private:
  Awaitable<void> accept() {
    for (;;) {
      TcpSocket socket = co_await acceptor_.async_accept(use_awaitable);
      asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
  }
  static Awaitable<void> serve(TcpSocket socket) {
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(socket, buffer, request, use_awaitable);
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = kReply;
        response.keep_alive(true);
        response.prepare_payload();
        co_await http::async_write(socket, response, use_awaitable);
      }
    } catch (const std::exception&) {
      // The client closed its connection.
    }
  }

  asio::io_context context_;
  TcpAcceptor acceptor_;
  std::thread thread_;
};

// Log lines are formatted as in production (INFO) and then dropped, so that the cost of making
// them counts but no console does.
class DiscardSink : public log::Sink {
 public:
  void write(const log::Record&) override {}
};

// Runs `op` on `context` from this thread. run() would not return: the client's pooled
// connections keep waiting for their sockets.
template <class T>
T run(asio::io_context& context, Awaitable<T> op) {
  std::optional<T> result;
  asio::co_spawn(context, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  while (!result) context.run_one();
  return std::move(*result);
}

// A user message of about `bytes` bytes of code-like lines, more than the compressor keeps.
std::vector<ChatMessage> conversation(std::size_t bytes) {
  const std::string line = "    if (value != expected) { return fail(\"mismatch at\", index); }\n";
  std::string text = "Why does this fail with a stack trace?\n";
  while (text.size() < bytes) text += line;
  return {ChatMessage{MessageRole::System, MessageContent::text("You are a coding assistant.")},
          ChatMessage{MessageRole::User, MessageContent::text(std::move(text))}};
}

void BM_PipelineProcess(benchmark::State& state) {
  FakeLlmServer server;
  Config config;
  config.llm.endpoint = server.url();
  log::install(log::Filter::at(log::Level::Info), {std::make_shared<DiscardSink>()});
  auto pipeline = Pipeline::create(config);
  if (!pipeline) {
    state.SkipWithError(pipeline.error().text().c_str());
    return;
  }
  asio::io_context context;
  const ProcessRequest request{conversation(static_cast<std::size_t>(state.range(0))), {}, std::nullopt};
  for (auto _ : state) {
    auto result = run(context, (*pipeline)->process(request));
    if (!result || result->classification.intent != Intent::Debug) {
      state.SkipWithError("the pipeline did not use the LLM's classification");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  log::install(log::Filter::at(log::Level::Info), {});
}

// Posts and reads the reply the way the LLM client does (head first, then the body), unparsed.
Awaitable<std::optional<std::string>> exchange(const HttpClient& client, HttpRequestData request) {
  auto response = co_await client.post_streaming(std::move(request));
  if (!response || response->status() != 200) co_return std::nullopt;
  std::string body;
  for (;;) {
    auto chunk = co_await response->next();
    if (!chunk) co_return std::nullopt;
    if (!*chunk) co_return body;
    body += **chunk;
  }
}

// The same request body to the same server, the reply read but not parsed: the LLM's share alone.
void BM_LlmExchangeOnly(benchmark::State& state) {
  FakeLlmServer server;
  const Config config;
  auto client = HttpClient::create(HttpClientSettings{std::chrono::seconds(config.llm.timeout_secs)});
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  const auto messages = conversation(static_cast<std::size_t>(state.range(0)));
  ChatCompletionRequest body{
      config.llm.model,
      {ChatMessage{MessageRole::System, MessageContent::text(std::string(IntentClassifier::system_instruction()))},
       ChatMessage{MessageRole::User, MessageContent::text(std::string(IntentClassifier::classification_prompt()) +
                                                           "\n\nUser request:\n" + *messages[1].content.as_text())}},
      config.llm.temperature,
      config.llm.top_p};
  body.stream = false;
  const std::string json = write_chat_request(body);
  asio::io_context context;
  for (auto _ : state) {
    HttpRequestData request{server.url(), {{"content-type", "application/json"}}, json, std::chrono::seconds(30)};
    auto body = run(context, exchange(**client, std::move(request)));
    if (!body) {
      state.SkipWithError("the exchange failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
}

BENCHMARK(BM_PipelineProcess)->Arg(2 << 10)->Arg(32 << 10)->UseRealTime();
BENCHMARK(BM_LlmExchangeOnly)->Arg(2 << 10)->Arg(32 << 10)->UseRealTime();

}  // namespace
}  // namespace quorvane
