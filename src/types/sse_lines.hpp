#pragma once
// Reading an event stream (text/event-stream) line by line while its bytes go on in chunks of any
// size. Only what a reader of events needs whole is held back: a line that starts with "data:",
// and a blank line, which ends an event. Any other line goes on as it comes, and so does a data
// line once more than kMaxLine bytes of it are held: an upstream that never ends a line cannot
// grow memory past that bound. The bytes that go on never depend on how the body was split; only
// what is read from an overlong line does. One reader per body; not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

class SseLineReader {
 public:
  // The longest line held whole. An event is a few hundred bytes, but for the last one of a
  // Responses API stream, which carries the whole response and, in it, the usage.
  static constexpr std::size_t kMaxLine = std::size_t{1024} * 1024;

  // Reads the next chunk of the body. Each line read whole goes to `on_line(line)` without its line
  // feed (a carriage return before it stays); the bytes of a line not held go to
  // `on_pass(bytes)` as they come, up to and including its line feed. Both are called in body
  // order: on_line's lines, each with a line feed put back, and on_pass's bytes make the chunk,
  // less what is held for the next one.
  template <class OnLine, class OnPass>
  void feed(std::string_view chunk, OnLine&& on_line, OnPass&& on_pass) {
    std::size_t pos = 0;
    for (std::size_t nl; (nl = line_end(chunk, pos)) != std::string_view::npos; pos = nl + 1) {
      if (passing_) {
        passing_ = false;
        on_pass(chunk.substr(pos, nl + 1 - pos));
      } else if (held_.empty()) {
        on_line(chunk.substr(pos, nl - pos));
      } else {
        held_.append(chunk.substr(pos, nl - pos));
        on_line(std::string_view(held_));
        held_.clear();
      }
    }
    const std::string_view tail = chunk.substr(pos);
    if (tail.empty()) return;
    if (passing_) {
      on_pass(tail);
      return;
    }
    if (held_.empty() && !worth_holding(tail)) {
      passing_ = true;
      on_pass(tail);
      return;
    }
    held_.append(tail);
    if (held_.size() <= kMaxLine && worth_holding(held_)) return;
    passing_ = true;
    on_pass(std::string_view(held_));
    if (held_.size() > kMaxLine)
      held_ = std::string();  // gives the memory back
    else
      held_.clear();
  }

  // True between lines: nothing held, and no line going on as it comes.
  bool at_line_start() const { return held_.empty() && !passing_; }
  std::size_t held() const { return held_.size(); }

  // The end of the body: the start of its last line, held because its line feed never came.
  std::string take_held() {
    passing_ = false;
    return std::exchange(held_, std::string());
  }

 private:
  // Where the line at `pos` ends. Every other line of an event stream is the blank one that ends
  // an event: its line feed is found without a search.
  static std::size_t line_end(std::string_view chunk, std::size_t pos) {
    if (pos < chunk.size() && chunk[pos] == '\n') return pos;
    if (pos + 1 < chunk.size() && chunk[pos] == '\r' && chunk[pos + 1] == '\n') return pos + 1;
    return chunk.find('\n', pos);
  }

  // The start of a data line or of a blank line ("\r" of a CRLF), or what may still become one.
  static bool worth_holding(std::string_view start) {
    constexpr std::string_view kData = "data:";
    return start.starts_with(kData) || kData.starts_with(start) || start == "\r";
  }

  std::string held_;
  bool passing_ = false;  // inside a line that is not held: its bytes go on as they come
};

}  // namespace quorvane
