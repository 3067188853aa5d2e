#include "main/startup.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "config/config.hpp"
#include "error/diagnostic.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "main/log_output.hpp"
#include "proxy/proxy_server.hpp"
#include "quorvane/version.hpp"

namespace quorvane {

namespace {

// Distinct from the status 1 of ordinary start-up failures.
constexpr int kClonePipelineFailedStatus = 3;

int fail(const std::string& diagnostic) {
  fmt::print(stderr, "Error: {}\n", diagnostic);
  std::fflush(stderr);
  // The file writer may still hold the lines that led here.
  log::flush();
  return 1;
}

// The file the configuration came from: the one asked for, or the fallback that stood in for it.
const std::filesystem::path& loaded_file(const Args& args, const ConfigSource& source) {
  return source.path.empty() ? args.config : source.path;
}

}  // namespace

int check_config(const Args& args) {
  ConfigSource source;
  auto config = Config::load(args.config, &source);
  if (!config) return fail(config.error().diagnostic());
  if (auto addr = listen_address(*config); !addr) return fail(addr.error().diagnostic());
  fmt::print("Configuration OK: {}\n", loaded_file(args, source).string());
  std::fflush(stdout);
  return 0;
}

int run_startup(const Args& args) {
  // Nothing may be logged before the configuration has chosen the log output, so loading only
  // reports which candidate it used and the lines about it follow once output exists.
  ConfigSource source;
  auto config = Config::load(args.config, &source);
  if (!config) return fail(config.error().diagnostic());

  install_log_output(config->logging, args.log_level);

  const std::string quoted = diagnostic_quote(loaded_file(args, source).string());
  switch (source.origin) {
    case ConfigSource::Origin::Default:
      log::info(log::targets::kConfig, "Using default configuration from: {}", quoted);
      break;
    case ConfigSource::Origin::User:
      log::info(log::targets::kConfig, "Using user configuration from: {}", quoted);
      break;
    case ConfigSource::Origin::Given:
      break;
  }
  log::info(log::targets::kProgram, "Starting QUORVANE v{}", kVersion);
  // The file actually read, so that a fallback is never mistaken for the file asked for.
  log::info(log::targets::kProgram, "Configuration loaded from: {}", quoted);

  auto server = Server::create(std::move(*config));
  if (!server) return fail(server.error().diagnostic());
  auto served = server->run();
  if (served) return 0;  // stopped
  if (served.error().kind == ServeFailure::Kind::ClonePipeline) {
    fmt::print(stderr, "Failed to clone pipeline: {}\n", served.error().error.diagnostic());
    std::fflush(stderr);
    log::flush();
    return kClonePipelineFailedStatus;
  }
  return fail(served.error().error.diagnostic());
}

}  // namespace quorvane
