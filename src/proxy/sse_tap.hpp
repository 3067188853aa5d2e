#pragma once
// `SseTapStream` relays an upstream SSE body to the client chunk by chunk, unchanged, while
// reading the token usage out of its complete "data: " lines into the statistics. Lines are read
// as SseLineReader holds them: a data line longer than its bound is not read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "proxy/stats.hpp"
#include "server/http_message.hpp"
#include "types/sse_lines.hpp"

namespace quorvane {

// True when `payload` is JSON with both usage counts as unsigned 64-bit integers: those of a chat
// chunk, and those of any other endpoint's answer or event (see usage.hpp), in which a missing
// output count is zero (embeddings report none).
bool chat_usage_of(std::string_view payload, std::uint64_t& prompt, std::uint64_t& completion);
bool relayed_usage_of(std::string_view payload, std::uint64_t& prompt, std::uint64_t& completion);

// The line scanner alone: feed it the body's bytes in any split; it reports usage through
// `on_usage(prompt, completion)` exactly as if the bytes had come in one piece.
class SseUsageScanner {
 public:
  // How a "data: " payload's usage is read: true when it holds both counts. Chat chunks by
  // default; the Responses API's events carry their usage in other members.
  using UsageReader = bool (*)(std::string_view payload, std::uint64_t& prompt, std::uint64_t& completion);

  SseUsageScanner() = default;
  explicit SseUsageScanner(UsageReader reader) : reader_(reader) {}

  template <class OnUsage>
  void feed(std::string_view chunk, OnUsage&& on_usage) {
    lines_.feed(
        chunk, [&](std::string_view line) { read_line(line, on_usage); }, [](std::string_view) {});
  }

  // One complete line, for a caller that splits the body itself.
  template <class OnUsage>
  void read_line(std::string_view line, OnUsage& on_usage) const {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 6 || line.substr(0, 6) != "data: ") return;
    std::string_view payload = line.substr(6);
    if (payload == "[DONE]") return;
    // Most events carry content, not usage: reading each as JSON cost a quarter of a stream's
    // instructions. Only a payload that names "usage" can have one, or one whose escapes could
    // spell the name.
    if (payload.find("usage") == std::string_view::npos && payload.find("\\u") == std::string_view::npos) return;
    std::uint64_t prompt = 0, completion = 0;
    if (!reader_(payload, prompt, completion)) return;
    if (prompt == 0 && completion == 0) return;
    on_usage(prompt, completion);
  }

  std::size_t buffered() const { return lines_.held(); }

 private:
  SseLineReader lines_;
  UsageReader reader_ = &chat_usage_of;
};

// Takes the usage-only event out of an SSE body: the one an upstream sends last when asked to
// include usage, which a client that did not ask for it does not expect (it has no choices). Its
// "data: " line goes, and the blank line that ends its event. Everything else passes unchanged.
// A chunk ending inside a "data:" line is relayed up to its last line feed and the rest held back
// until the line is complete, as SseLineReader holds it: the start of a longer line goes on as it
// comes, unjudged. (A complete line is judged whatever its length.)
class UsageEventFilter {
 public:
  // Replaces `chunk` with what may go to the client now (possibly nothing).
  void filter(std::string& chunk);
  // The end of the body: what is still held back.
  std::string take_held() { return lines_.take_held(); }

 private:
  static bool is_usage_line(std::string_view line);

  SseLineReader lines_;
  bool drop_blank_ = false;  // a usage line was dropped; its event's blank line goes too
};

class SseTapStream final : public BodyStream {
 public:
  // `hide_usage_event`: the usage was asked for on the client's behalf, so its event is read but
  // not relayed.
  SseTapStream(std::string model, HttpResponseStream inner, std::shared_ptr<Stats> stats,
               bool hide_usage_event = false);
  // Counted as open from construction to destruction.
  ~SseTapStream() override;
  SseTapStream(const SseTapStream&) = delete;
  SseTapStream& operator=(const SseTapStream&) = delete;

  boost::asio::awaitable<tl::expected<std::optional<std::string>, std::string>> next() override;

 private:
  SseUsageScanner scanner_;
  std::string model_;
  std::chrono::steady_clock::time_point start_;
  HttpResponseStream inner_;
  std::shared_ptr<Stats> stats_;
  std::uint64_t bytes_ = 0;
  std::optional<UsageEventFilter> filter_;
  std::optional<std::string> held_error_;  // yielded after the held bytes
  bool ended_ = false;
};

}  // namespace quorvane
