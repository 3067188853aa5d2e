#pragma once
// `SseTapStream` relays an upstream SSE body to the client chunk by chunk, unchanged, while
// reading the token usage out of its complete "data: " lines into the statistics. Lines are read
// as SseLineReader holds them: a data line longer than its bound is not read.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/async.hpp"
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
    if (line.starts_with(kDataPrefix) && may_name_usage(line.substr(kDataPrefix.size())))
      read_candidate(line, on_usage);
  }

  // A complete data line, its carriage return taken off, whose payload `may_name_usage` let
  // through: for a caller that has split the body and tested the payload itself.
  template <class OnUsage>
  void read_candidate(std::string_view line, OnUsage& on_usage) const {
    if (!line.starts_with(kDataPrefix)) return;
    std::uint64_t prompt = 0, completion = 0;
    if (!reader_(line.substr(kDataPrefix.size()), prompt, completion)) return;
    if (prompt == 0 && completion == 0) return;
    on_usage(prompt, completion);
  }

  // A candidate line of a chat stream read once for both questions: the usage it reports (counted
  // as read_candidate counts it) and whether it is the usage-only chunk (as
  // UsageEventFilter judges it). For a tap that both counts and hides.
  struct ChatCandidate {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;  // prompt, completion
    bool usage_only = false;
  };
  static ChatCandidate read_chat_candidate(std::string_view line);

  // Whether a payload can have a "usage" member at all: it names it, or has a \u escape that could
  // spell the name. Most events carry content, not usage: reading each as JSON cost a quarter of a
  // stream's instructions, and this is one scan of the payload, stopping only at its u's.
  static bool may_name_usage(std::string_view payload);

  std::size_t buffered() const { return lines_.held(); }

 private:
  static constexpr std::string_view kDataPrefix = "data: ";  // a usage line is read with the space only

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
  void filter(std::string& chunk) {
    filter(chunk, [](std::string_view line) { return SseUsageScanner::read_chat_candidate(line).usage_only; });
  }
  // The same, handing each complete data line whose payload may name usage to
  // `on_candidate(line)` (its carriage return taken off), which says whether it is the usage-only
  // chunk: a reader of the usage rides on this one pass over the lines (see
  // SseUsageScanner::read_chat_candidate).
  template <class OnCandidate>
  void filter(std::string& chunk, OnCandidate&& on_candidate);
  // The end of the body: what is still held back.
  std::string take_held() { return lines_.take_held(); }

 private:
  // Whether a complete line goes: the usage-only chunk's data line, or the blank line after it.
  // A data line whose payload may name usage is judged by `on_candidate`.
  template <class OnCandidate>
  bool drops(std::string_view line, OnCandidate& on_candidate);

  SseLineReader lines_;
  bool drop_blank_ = false;  // a usage line was dropped; its event's blank line goes too
};

template <class OnCandidate>
void UsageEventFilter::filter(std::string& chunk, OnCandidate&& on_candidate) {
  // With nothing held from the last chunk, every byte that goes on is one of `chunk`, in order:
  // the runs of lines kept move down over the lines dropped, in place, and a chunk that drops none
  // and ends on a line boundary is left as it came. Otherwise the held start of a line goes first,
  // and what goes on is put together in a new string.
  const bool in_place = lines_.held() == 0;
  std::string out;
  if (!in_place) out.reserve(lines_.held() + chunk.size());
  std::size_t kept_from = 0, write = 0;  // in place: the kept bytes not moved down yet, and where they go
  const auto move_kept = [&](std::size_t until) {
    if (write != kept_from) std::memmove(chunk.data() + write, chunk.data() + kept_from, until - kept_from);
    write += until - kept_from;
  };
  lines_.feed(
      chunk,
      [&](std::string_view line) {
        if (!drops(line, on_candidate)) {
          if (!in_place) out.append(line).push_back('\n');
        } else if (in_place) {
          const auto at = static_cast<std::size_t>(line.data() - chunk.data());
          move_kept(at);
          kept_from = at + line.size() + 1;
        }
      },
      [&](std::string_view bytes) {
        drop_blank_ = false;
        if (!in_place) out.append(bytes);
      });
  if (in_place) {
    move_kept(chunk.size() - lines_.held());  // what is held is the end of `chunk`
    chunk.resize(write);
  } else {
    chunk = std::move(out);
  }
}

template <class OnCandidate>
bool UsageEventFilter::drops(std::string_view line, OnCandidate& on_candidate) {
  const bool blank_after_usage = drop_blank_ && (line.empty() || line == "\r");
  drop_blank_ = false;
  if (blank_after_usage) return true;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("data:")) return false;
  std::string_view payload = line.substr(5);
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (!SseUsageScanner::may_name_usage(payload)) return false;
  drop_blank_ = on_candidate(line);
  return drop_blank_;
}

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

  Awaitable<tl::expected<std::optional<std::string>, std::string>> next() override;
  std::optional<tl::expected<std::optional<std::string>, std::string>> try_next() override;

 private:
  using Item = tl::expected<std::optional<std::string>, std::string>;
  // What the client gets of the upstream's next item: nullopt for a chunk the filter emptied,
  // after which the next item is read.
  std::optional<Item> relay(tl::expected<std::optional<std::string>, HttpError> item);
  // An item decided before the upstream's next one is read: the end, or an error held back.
  std::optional<Item> settled();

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
