#include "main/startup.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "config/config.hpp"
#include "error/diagnostic.hpp"
#include "log/log.hpp"
#include "main/log_output.hpp"
#include "server/server.hpp"

namespace quorvane {

namespace {

int fail(const std::string& diagnostic) {
  fmt::print(stderr, "Error: {}\n", diagnostic);
  std::fflush(stderr);
  // The file writer may still hold the lines that led here.
  log::flush();
  return 1;
}

}  // namespace

int run_startup(const Args& args) {
  // Nothing may be logged before the configuration has chosen the log output, so loading only
  // reports which candidate it used and the lines about it follow once output exists.
  ConfigSource source;
  auto config = Config::load(args.config, &source);
  if (!config) return fail(config.error().diagnostic());

  install_log_output(config->logging, args.log_level);

  const std::filesystem::path& loaded = source.path.empty() ? args.config : source.path;
  const std::string quoted = diagnostic_quote(loaded.string());
  switch (source.origin) {
    case ConfigSource::Origin::Default:
      log::info("quorvane::config", "Using default configuration from: {}", quoted);
      break;
    case ConfigSource::Origin::User:
      log::info("quorvane::config", "Using user configuration from: {}", quoted);
      break;
    case ConfigSource::Origin::Given:
      break;
  }
  log::info("quorvane", "Starting QUORVANE v{}", kProgramVersion);
  // The file actually read, so that a fallback is never mistaken for the file asked for.
  log::info("quorvane", "Configuration loaded from: {}", quoted);

  auto server = Server::create(std::move(*config));
  if (!server) return fail(server.error().diagnostic());
  Error error = std::move(*server).run();
  return fail(error.diagnostic());
}

}  // namespace quorvane
