#pragma once
// The plain line printed under start-up's "Error: {diagnostic}" line: what failed, where (the
// file, the key or the address) and the likely fix, in words a person acts on. The diagnostic
// line stays as it is for scripts; this one is for people, and its wording may change.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/config_error.hpp"
#include "error/error.hpp"

namespace quorvane {

// For a configuration that could not be loaded. `asked` is the --config path; `file` the file
// that was read (empty when none was found).
//   NotFound:   "no configuration file: none of quorvane.yaml, config/default.yaml, … exists (…)"
//   FileRead:   "cannot read x.yaml: Permission denied (…)"
//   Parse:      "x.yaml line 4: invalid indentation"
//   Validation: "x.yaml: routing.confidence-threshold must be between 0.0 and 1.0"
std::string config_hint(const ConfigError& error, const std::filesystem::path& asked,
                        const std::filesystem::path& file);

// For a `server.bind` that is no IP address with a port: a host name gets the address to write.
std::string bind_address_hint(std::string_view bind, const std::filesystem::path& file);

// For a listener that could not be bound to `address`: in use, not permitted, not this machine's.
std::string listen_hint(const Error& error, std::string_view address);

}  // namespace quorvane
