#include <variant>

#include "main/args.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  auto parsed = quorvane::parse_args(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const quorvane::Args& args = *std::get_if<quorvane::Args>(&parsed);
  if (args.check_config) return quorvane::check_config(args);
  return quorvane::run_startup(args);
}
