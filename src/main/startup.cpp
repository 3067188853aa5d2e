#include "main/startup.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>

#include <fmt/core.h>

#include "config/config.hpp"
#include "llm/reachability.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "main/hint.hpp"
#include "main/log_output.hpp"
#include "proxy/proxy_server.hpp"
#include "proxy/upstream_probe.hpp"
#include "quorvane/version.hpp"
#include "types/escape.hpp"

namespace quorvane {

namespace {

// Distinct from the status 1 of ordinary start-up failures.
constexpr int kClonePipelineFailedStatus = 3;

// The diagnostic line, for scripts and bug reports, then the hint, for the person at the terminal.
int fail(const std::string& diagnostic, const std::string& hint) {
  fmt::print(stderr, "Error: {}\n{}\n", diagnostic, hint);
  std::fflush(stderr);
  // The file writer may still hold the lines that led here.
  log::flush();
  return 1;
}

// The file the configuration came from: the one asked for, or the fallback that stood in for it.
const std::filesystem::path& loaded_file(const Args& args, const ConfigSource& source) {
  return source.path.empty() ? args.config : source.path;
}

// The configuration as start-up uses it, or the failure already printed and its exit status.
tl::expected<Config, int> load_checked(const Args& args, ConfigSource& source) {
  auto config = Config::load(args.config, &source);
  if (!config)
    return tl::unexpected(fail(config.error().diagnostic(), config_hint(config.error(), args.config, source.path)));
  if (auto addr = listen_address(*config); !addr)
    return tl::unexpected(
        fail(addr.error().diagnostic(), bind_address_hint(config->server.bind, loaded_file(args, source))));
  return std::move(*config);
}

// Probes the local model once, off the serving threads, and reports what it found. The thread
// ends with the probe, within its deadline.
void probe_local_model(std::string endpoint) {
  std::thread([endpoint = std::move(endpoint)] {
    boost::asio::io_context io;
    probe_tcp(io.get_executor(), probe_target(endpoint), std::chrono::seconds(2), [&](const ProbeOutcome& outcome) {
      LocalModelReachability::of(endpoint).observe(
          outcome.kind == ProbeOutcome::Kind::Reachable,
          outcome.kind == ProbeOutcome::Kind::TimedOut ? std::string_view("no answer within 2 s") : outcome.error);
    });
    io.run();
  }).detach();
}

}  // namespace

int check_config(const Args& args) {
  ConfigSource source;
  auto config = load_checked(args, source);
  if (!config) return config.error();
  for (const auto& warning : config->warnings) fmt::print(stderr, "Warning: {}\n", warning);
  std::fflush(stderr);
  fmt::print("Configuration OK: {}\n", loaded_file(args, source).string());
  std::fflush(stdout);
  return 0;
}

int run_startup(const Args& args) {
  // Nothing may be logged before the configuration has chosen the log output, so loading only
  // reports which candidate it used and the lines about it follow once output exists.
  ConfigSource source;
  auto config = load_checked(args, source);
  if (!config) return config.error();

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
  for (const auto& warning : config->warnings) log::warn(log::targets::kConfig, "{}", warning);

  // Where requests go, so that a wrong upstream or a missing local model shows before the first
  // request does.
  log::info(log::targets::kProgram, "Upstream: {}", config->server.upstream_url);
  log::info(log::targets::kProgram, "Local model: {} (model {}; classifies requests{})", config->llm.endpoint,
            config->llm.model, config->routing.local_answer == "model" ? " and answers local_only tasks" : "");
  const std::string endpoint = config->llm.endpoint;

  auto server = Server::create(std::move(*config));
  if (!server)
    return fail(server.error().diagnostic(),
                fmt::format("{}: {}", loaded_file(args, source).string(), server.error().text()));
  const std::string address = server->addr().to_string();
  auto served = server->run([&](const SocketAddress& bound) {
    log::info(log::targets::kProgram, "Dashboard: http://{}/dashboard", bound.to_string());
    probe_local_model(endpoint);
  });
  if (served) return 0;  // stopped
  if (served.error().kind == ServeFailure::Kind::ClonePipeline) {
    fmt::print(stderr, "Failed to clone pipeline: {}\n", served.error().error.diagnostic());
    std::fflush(stderr);
    log::flush();
    return kClonePipelineFailedStatus;
  }
  return fail(served.error().error.diagnostic(), listen_hint(served.error().error, address));
}

}  // namespace quorvane
