#pragma once
// `SseTapStream` relays an upstream SSE body to the client chunk by chunk, unchanged, while
// reading the token usage out of its complete "data: " lines into the statistics. Only the tail of
// one unfinished line is ever buffered, and at most 65,536 bytes of it: a longer line is skipped
// up to its line feed, so an upstream that never ends a line cannot grow memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "proxy/stats.hpp"
#include "server/http_message.hpp"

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
  static constexpr std::size_t kMaxBufferedLine = 65536;
  // How a "data: " payload's usage is read: true when it holds both counts. Chat chunks by
  // default; the Responses API's events carry their usage in other members.
  using UsageReader = bool (*)(std::string_view payload, std::uint64_t& prompt, std::uint64_t& completion);

  SseUsageScanner() = default;
  SseUsageScanner(UsageReader reader, std::size_t max_line) : reader_(reader), max_line_(max_line) {}

  template <class OnUsage>
  void feed(std::string_view chunk, OnUsage&& on_usage) {
    std::size_t pos = 0;
    for (std::size_t nl; (nl = chunk.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
      std::string_view piece = chunk.substr(pos, nl - pos);
      if (discarding_) {
        discarding_ = false;  // the rest of an overlong line; its beginning is gone
      } else if (buffer_.empty()) {
        scan_line(piece, on_usage);
      } else {
        buffer_.append(piece);
        scan_line(buffer_, on_usage);
      }
      buffer_.clear();
    }
    if (discarding_) return;
    buffer_.append(chunk.substr(pos));
    if (buffer_.size() > max_line_) {
      buffer_.clear();
      buffer_.shrink_to_fit();
      discarding_ = true;
    }
  }

  std::size_t buffered() const { return buffer_.size(); }

 private:
  template <class OnUsage>
  void scan_line(std::string_view line, OnUsage& on_usage) const {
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
  std::string buffer_;
  UsageReader reader_ = &chat_usage_of;
  std::size_t max_line_ = kMaxBufferedLine;
  bool discarding_ = false;
};

// Takes the usage-only event out of an SSE body: the one an upstream sends last when asked to
// include usage, which a client that did not ask for it does not expect (it has no choices). Its
// "data: " line goes, and the blank line that ends its event. Everything else passes unchanged.
// A chunk ending inside a "data:" line is relayed up to its last line feed and the rest held back
// until the line is complete. A usage event is a few hundred bytes, so the start of a line longer
// than 4 KiB is let through as it comes, like every line that is not data: large events are not
// copied. (A complete line is judged whatever its length.)
class UsageEventFilter {
 public:
  static constexpr std::size_t kMaxHeldLine = std::size_t{4} * 1024;

  // Replaces `chunk` with what may go to the client now (possibly nothing).
  void filter(std::string& chunk);
  // The end of the body: what is still held back.
  std::string take_held() { return std::move(held_); }

 private:
  static bool is_usage_line(std::string_view line);

  std::string held_;
  bool drop_blank_ = false;  // a usage line was dropped; its event's blank line goes too
  bool passing_ = false;     // inside an overlong line, relayed as it comes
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
