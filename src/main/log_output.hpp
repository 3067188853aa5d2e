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

// True unless NO_COLOR is set to a non-empty value; whether stdout is a terminal does not matter.
bool log_colors_wanted();

// "{time} {LEVEL:>5} {thread} {target}: {message}" without the line feed; the thread part is left
// out when `thread` is empty. With `color`, the level is wrapped in ANSI escapes.
std::string format_log_line(const log::Record& record, bool color, std::string_view thread);

// "{base}.{YYYY-MM-DD}" for the UTC day of `time`.
std::string daily_log_file_name(std::string_view base, std::chrono::system_clock::time_point time);

// Installs the console sink and, with `config.file`, the file sink. With a file, SIGINT and
// SIGTERM are blocked first and a watcher thread drains the file queue on either signal before
// letting it kill the process as it would have; so call this before any other thread exists.
void install_log_output(const LoggingConfig& config, const std::optional<std::string>& cli_level);

}  // namespace quorvane
