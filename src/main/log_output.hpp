#pragma once
// The process's log output: console lines on standard output and, when the logging section names
// a file, a daily file in the working directory written by its own thread. Installed once at
// start-up into the logging facade; lives until the process ends.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "log/log.hpp"

namespace quorvane {

// The command-line level when given, else the configured one; text the directive syntax rejects
// yields "info", without a word.
log::Filter choose_log_filter(const LoggingConfig& config, const std::optional<std::string>& cli_level);

// Whether console lines are coloured: only on a terminal, and unless NO_COLOR is set to a
// non-empty value (an empty one counts as unset, as no-color.org has it). The log file never is.
bool log_colors_wanted(bool terminal);

// How lines are written, by `logging.format`.
enum class LogFormat { Pretty, Json };
// "json" is Json; anything else ("pretty", which validation leaves as the only other) Pretty.
LogFormat log_format_named(std::string_view name);

// "{time} {LEVEL:>5} {thread} {target}: {message}" without the line feed; the thread part is left
// out when `thread` is empty. With `color`, the level is wrapped in ANSI escapes.
std::string format_log_line(const log::Record& record, bool color, std::string_view thread);

// {"time":"…Z","level":"INFO","target":"…","message":"…"} without the line feed: one object per
// line, for a log collector. The message is the escaped text a pretty line shows.
std::string format_json_log_line(const log::Record& record);

// "{base}.{YYYY-MM-DD}" for the UTC day of `time`.
std::string daily_log_file_name(std::string_view base, std::chrono::system_clock::time_point time);

// Installs the console sink and, with `config.file`, the file sink, both in `config.format`. With a file, SIGINT and
// SIGTERM are blocked first and a watcher thread drains the file queue on either signal before
// letting it kill the process as it would have; so call this before any other thread exists.
void install_log_output(const LoggingConfig& config, const std::optional<std::string>& cli_level);

}  // namespace quorvane
