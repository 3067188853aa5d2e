/*
 * Builds the text that fail() prints below the diagnostic; nothing is printed here. load_checked
 * asks for the configuration and bind hints before log output is installed, run_startup for the
 * listen hint once the server's run has failed. The bind and listen hints share port_of, so that
 * the address they suggest keeps the user's port where it can.
 */
#include "main/hint.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "config/config.hpp"

namespace quorvane {

namespace {

// The port of "host:port" when it is all digits, else the default one.
std::string_view port_of(std::string_view bind) {
  // The last colon counts, so "[::1]:9000" gives 9000, while "localhost" and "localhost:" give
  // 8080. The result may point into bind, which must outlive it.
  auto colon = bind.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == bind.size()) return "8080";
  std::string_view port = bind.substr(colon + 1);
  for (char c : port)
    if (c < '0' || c > '9') return "8080";
  return port;
}

}  // namespace

std::string config_hint(const ConfigError& error, const std::filesystem::path& asked,
                        const std::filesystem::path& file) {
  const std::string name = file.string();
  switch (error.kind()) {
    case ConfigError::Kind::NotFound: {
      auto user = user_config_file();
      // Without a user path the last two placeholders are both empty, so the list ends at
      // config/default.yaml with no stray comma.
      return fmt::format(
          "no configuration file: none of {}, config/default.yaml{}{} exists (copy config/default.yaml to one of "
          "them, or name a file with --config)",
          asked.string(), user ? ", " : "", user ? user->string() : "");
    }
    case ConfigError::Kind::FileRead:
      return fmt::format("cannot read {}: {} (--config must name a readable YAML file)", name, error.message());
    case ConfigError::Kind::Parse: {
      const YamlError& yaml = error.yaml();
      if (yaml.line == 0) return fmt::format("{}: {}", name, yaml.message);
      return fmt::format("{} line {}: {}", name, yaml.line, yaml.message);
    }
    case ConfigError::Kind::Validation:
      // The key routing.confidence-threshold has 28 characters, so 29 are cut from the message and
      // "must be between 0.0 and 1.0" is left. The message must be longer than the key, since
      // substr throws when it starts past the end.
      if (error.key().empty()) return fmt::format("{}: {}", name, error.message());
      // The message is "{key with underscores} {rule}": the rule follows the key's length.
      return fmt::format("{}: {} {}{}{}", name, error.key(), error.message().substr(error.key().size() + 1),
                         error.fix().empty() ? "" : ", ", error.fix());
  }
  return fmt::format("{}: {}", name, error.message());
}

std::string bind_address_hint(std::string_view bind, const std::filesystem::path& file) {
  return fmt::format(
      "{}: server.bind \"{}\" is not an IP address and port; write an address, such as 127.0.0.1:{} (a host "
      "name such as localhost is not looked up)",
      file.string(), bind, port_of(bind));
}

std::string listen_hint(const Error& error, std::string_view address) {
  const IoError* io = error.io_error();
  // 0 matches no case below, so an error without an IoError reaches the default and shows its own
  // text.
  const int code = io != nullptr ? io->code : 0;
  switch (code) {
    case EADDRINUSE:
      return fmt::format("cannot listen on {}: the address is in use (is another quorvane running? set server.bind)",
                         address);
    case EACCES:
      return fmt::format(
          "cannot listen on {}: permission denied (ports below 1024 need privileges; set server.bind to a port "
          "above 1023)",
          address);
    case EADDRNOTAVAIL:
      return fmt::format(
          "cannot listen on {}: the address is not one of this machine's (set server.bind, such as "
          "127.0.0.1:{})",
          address, port_of(address));
    default:
      return fmt::format("cannot listen on {}: {} (set server.bind)", address,
                         io != nullptr ? io->message : error.text());
  }
}

}  // namespace quorvane
