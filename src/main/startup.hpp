#pragma once
// Start-up after the command line: load the configuration, install log output, build the server
// and serve. Returns only on failure, with the process's exit status, after printing
// "Error: {diagnostic}" to stderr.

#include "main/args.hpp"

namespace quorvane {

int run_startup(const Args& args);

// What --check-config does: loads the configuration as start-up would and checks what start-up
// checks of it before serving (the bind address too), then prints "Configuration OK: {file}" to
// stdout, after the configuration's warnings as "Warning: {text}" lines to stderr, or start-up's
// "Error: {diagnostic}" line to stderr. Returns 0 or 1. Binds no socket, starts no thread and
// installs no log output, so that it can run beside a serving instance (a service's pre-start
// check).
int check_config(const Args& args);

}  // namespace quorvane
