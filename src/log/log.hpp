#pragma once
// The program's logging facade: leveled events with a target ("quorvane::server"), filtered by a
// directive filter and written to whatever sinks start-up installed. Until then events go nowhere.
// Messages are escaped on the way in: control characters (a line feed in a model name, say)
// appear as JSON-style escapes, so outside input can never forge a log line.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace quorvane::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// A directive filter: comma-separated "level" or "target=level" (or a bare target, all levels).
// A target directive applies to that target and to targets below it ("quorvane" covers
// "quorvane::server"); the most specific one wins. Without a default directive, only events of
// a named target pass.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter at(Level level);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive admits; lets `enabled` bail out early.
  Level max_level() const { return max_; }

 private:
  struct Directive {
    std::string target;          // empty for the default
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;  // most specific first
  Level max_ = Level::Error;
  bool off_ = false;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;  // already escaped
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Replaces the filter and the sinks. Meant for start-up and tests; events logged concurrently
// with an install go to the old or the new set.
void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);
// Flushes every sink (the file writer drains its queue).
void flush();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Debug, target, f, std::forward<A>(args)...);
}

// A sink that keeps records in memory, for tests.
class CaptureSink : public Sink {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  void write(const Record& record) override;
  std::vector<Line> lines() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace quorvane::log
