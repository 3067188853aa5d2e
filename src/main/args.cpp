/*
 * Declares the options to CLI11, parses argv into local variables and copies them into an Args, or
 * turns a parse that ended early into an exit status. main returns that status at once; otherwise
 * it hands the Args to check_config or run_startup.
 */
#include "main/args.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "quorvane/version.hpp"

namespace quorvane {

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  CLI::App app("Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
               std::string(kProgramName));
  // In the README's words, so that the two never disagree.
  app.footer(
      "Configuration: one YAML file, read once at start-up: --config PATH (default quorvane.yaml), else\n"
      "config/default.yaml in the working directory, else $XDG_CONFIG_HOME/quorvane/config.yaml\n"
      "(~/.config/quorvane/config.yaml).\n"
      "\n"
      "Dashboard: open http://127.0.0.1:8080/dashboard in a browser (the address of server.bind).");
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));

  // Set before add_option, because capture_default_str reads the value at that moment to show it
  // in the help text.
  std::string config = "quorvane.yaml";
  std::string log_level;
  app.add_option("-c,--config", config, "Configuration file path")->type_name("CONFIG")->capture_default_str();
  auto* level_option = app.add_option("-l,--log-level", log_level, "Log level (trace, debug, info, warn, error)")
                           ->type_name("LOG_LEVEL");
  bool check_config = false;
  app.add_flag("--check-config", check_config, "Check the configuration file and exit (status 0 when it is valid)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version print to stdout and report 0; everything else is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  Args args;
  args.config = config;
  // Stays empty without -l, so that choose_log_filter uses the configured level. The text is not
  // checked here: one the filter parser rejects ends up as info.
  if (level_option->count() > 0) args.log_level = log_level;
  args.check_config = check_config;
  return args;
}

}  // namespace quorvane
