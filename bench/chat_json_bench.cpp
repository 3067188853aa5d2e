// Reading and writing chat-completion requests, the work done on every proxied request: a large
// agent conversation (2 MiB, 200 messages, tools) and a small chat request (about 2 KB).
#include <benchmark/benchmark.h>

#include <string>

#include "types/chat_json.hpp"

namespace quorvane {
namespace {

// Source-code-like text with the characters that need escaping (quotes, backslashes, newlines).
std::string filler(std::size_t bytes) {
  static const std::string line =
      "    if (auto it = index.find(\"key\"); it != index.end()) { return it->second; }  // \\path\\n\n";
  std::string out;
  while (out.size() < bytes) out += line;
  // The loop appends whole lines and so overshoots; the cut gives exactly `bytes` bytes, and the
  // last line may end partway through.
  out.resize(bytes);
  return out;
}

// `messages` includes the system message, so the loop adds `messages - 1` filler messages of
// `content_bytes` each, before JSON escaping lengthens them.
ChatCompletionRequest make_request(std::size_t messages, std::size_t content_bytes, std::size_t tools) {
  ChatCompletionRequest r;
  r.model = "remote-large";
  r.temperature = 0.2f;
  r.max_tokens = 4096;
  r.stream = false;
  r.messages.push_back({MessageRole::System, MessageContent::text("You are a coding assistant."), {}, {}, {}});
  for (std::size_t i = 1; i < messages; ++i) {
    ChatMessage m;
    // Odd indexes are the user's, so a user message follows the system message and the roles
    // alternate from there.
    m.role = i % 2 ? MessageRole::User : MessageRole::Assistant;
    // Picks i = 3, 13, 23 and so on: 20 of 200 messages, or one of four. These indexes are all
    // odd, so only user messages carry an image part.
    if (i % 10 == 3) {
      m.content =
          MessageContent::parts({ContentPart::text(filler(content_bytes)), ContentPart::image("https://x/a.png")});
    } else {
      m.content = MessageContent::text(filler(content_bytes));
    }
    r.messages.push_back(std::move(m));
  }
  // With no tools the optional stays unset, which is distinct from holding an empty list.
  if (tools > 0) {
    r.tools.emplace();
    for (std::size_t i = 0; i < tools; ++i) {
      r.tools->push_back(
          {"function",
           {"tool_" + std::to_string(i), "Reads a file from the workspace.",
            RawJson{R"({"properties":{"path":{"description":"file path","type":"string"},)"
                    R"("limit":{"minimum":1,"type":"integer"}},"required":["path"],"type":"object"})"}}});
    }
  }
  return r;
}

// Built on the first call and shared by the large benchmarks. The filler alone is 199 * 9950 =
// 1,980,050 bytes; escaping and the JSON around it add the rest.
const std::string& large_body() {
  static const std::string body = [] {
    std::string b = write_chat_request(make_request(200, 9950, 20));
    return b;
  }();
  return body;
}

const std::string& small_body() {
  static const std::string body = write_chat_request(make_request(4, 520, 0));
  return body;
}

void read_in_place(benchmark::State& state, const std::string& body) {
  std::string buffer = body;
  // The spare room is reserved before the loop, so this allocation is not timed. The loop never
  // restores `buffer`, so each pass relies on the previous read having left a readable body.
  buffer.reserve(buffer.size() + kJsonReadPadding);
  for (auto _ : state) {
    auto r = read_chat_request_in_place(buffer);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void write(benchmark::State& state, const std::string& body) {
  // Parsed once, outside the timed loop. The dereference requires a body the reader accepts.
  auto request = *read_chat_request(body);
  for (auto _ : state) {
    auto out = write_chat_request(request);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void read_and_write(benchmark::State& state, const std::string& body) {
  std::string buffer = body;
  buffer.reserve(buffer.size() + kJsonReadPadding);
  for (auto _ : state) {
    // The parsed request is a temporary that dies at the end of this statement, so its destruction
    // is timed along with the read and the write.
    auto out = write_chat_request(*read_chat_request_in_place(buffer));
    benchmark::DoNotOptimize(out);
  }
  // Each iteration counts the body once, although it is both read and written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadChatRequest_2MiB(benchmark::State& s) { read_in_place(s, large_body()); }
void BM_WriteChatRequest_2MiB(benchmark::State& s) { write(s, large_body()); }
void BM_ReadWriteChatRequest_2MiB(benchmark::State& s) { read_and_write(s, large_body()); }
void BM_ReadChatRequest_2KB(benchmark::State& s) { read_in_place(s, small_body()); }
void BM_WriteChatRequest_2KB(benchmark::State& s) { write(s, small_body()); }
void BM_ReadWriteChatRequest_2KB(benchmark::State& s) { read_and_write(s, small_body()); }

BENCHMARK(BM_ReadChatRequest_2MiB);
BENCHMARK(BM_WriteChatRequest_2MiB);
BENCHMARK(BM_ReadWriteChatRequest_2MiB);
BENCHMARK(BM_ReadChatRequest_2KB);
BENCHMARK(BM_WriteChatRequest_2KB);
BENCHMARK(BM_ReadWriteChatRequest_2KB);

}  // namespace
}  // namespace quorvane
