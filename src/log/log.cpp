#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "types/ascii.hpp"
#include "types/escape.hpp"

namespace quorvane::log {

namespace {

// What `install` publishes. A state is immutable once published and is never freed: a reader
// that loaded the old pointer just before an install may still be walking its sinks.
struct State {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

std::atomic<const State*> g_state{nullptr};  // null until the first install: events go nowhere
std::mutex g_install_mu;

std::vector<std::unique_ptr<const State>>& retired_states() {
  // Leaked on purpose, so that threads still logging during process exit never see it destroyed.
  static auto* states = new std::vector<std::unique_ptr<const State>>();
  return *states;
}

// The outer optional says whether `text` names a level at all; the inner one is "off".
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {{"error", Level::Error},
                                                                   {"warn", Level::Warn},
                                                                   {"info", Level::Info},
                                                                   {"debug", Level::Debug},
                                                                   {"trace", Level::Trace}};
  for (const auto& [name, level] : kLevels) {
    if (iequals(text, name)) return std::optional<Level>(level);
  }
  // Built in place: copying an empty inner optional makes g++ 12 warn that its unset value is read.
  if (iequals(text, "off")) return std::optional<std::optional<Level>>(std::in_place);
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' || c == '-';
  });
}

// "quorvane::server" covers itself and "quorvane::server::x", not "quorvane::serverx".
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.substr(0, 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim_ascii_space(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;  // "info," and "a,,b" are harmless

    Directive directive;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        directive.level = *level;
      } else if (valid_target(part)) {
        directive.target = std::string(part);
        directive.level = Level::Trace;
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = trim_ascii_space(part.substr(0, eq));
      auto level = parse_level(trim_ascii_space(part.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      directive.target = std::string(target);
      directive.level = *level;
    }
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == directive.target; });
    if (same != filter.directives_.end()) {
      *same = std::move(directive);
    } else {
      filter.directives_.push_back(std::move(directive));
    }
  }
  if (filter.directives_.empty()) return std::nullopt;

  // Longer targets are narrower and so tried first; the default (empty target) sorts last.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.off_ = true;
  for (const auto& d : filter.directives_) {
    if (!d.level) continue;
    if (filter.off_ || *d.level > filter.max_) filter.max_ = *d.level;
    filter.off_ = false;
  }
  return filter;
}

Filter Filter::at(Level level) {
  Filter filter;
  filter.directives_.push_back(Directive{std::string(), level});
  filter.max_ = level;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (off_ || level > max_) return false;
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return d.level && level <= *d.level;
  }
  return false;
}

void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  auto state = std::make_unique<const State>(State{std::move(filter), std::move(sinks)});
  std::lock_guard<std::mutex> lock(g_install_mu);
  g_state.store(state.get(), std::memory_order_release);
  retired_states().push_back(std::move(state));
}

void flush() {
  const State* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) return;
  for (const auto& sink : state->sinks) sink->flush();
}

bool enabled(Level level, std::string_view target) {
  const State* state = g_state.load(std::memory_order_acquire);
  return state != nullptr && state->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const State* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr || !state->filter.enabled(level, target)) return;
  std::string escaped;
  escaped.reserve(message.size());
  append_escaped(escaped, message, Escaping::LogLine);
  Record record{level, target, escaped, std::chrono::system_clock::now()};
  for (const auto& sink : state->sinks) sink->write(record);
}

void CaptureSink::write(const Record& record) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(Line{record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace quorvane::log
