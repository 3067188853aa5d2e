#pragma once
// Start-up after the command line: load the configuration, install log output, build the server
// and serve. Returns only on failure, with the process's exit status, after printing
// "Error: {diagnostic}" to stderr.

#include "main/args.hpp"

namespace quorvane {

int run_startup(const Args& args);

}  // namespace quorvane
