#pragma once
// The command line: -c/--config, -l/--log-level and --check-config, plus the parser's -h/--help and
// -V/--version.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane {

inline constexpr std::string_view kProgramName = "quorvane";

struct Args {
  std::filesystem::path config = "quorvane.yaml";
  std::optional<std::string> log_level;
  bool check_config = false;  // validate the configuration and exit instead of serving
};

// The parsed arguments, or the status the process ends with: 0 after printing help or the
// version to stdout, 2 after printing a usage error to stderr.
std::variant<Args, int> parse_args(int argc, const char* const* argv);

}  // namespace quorvane
