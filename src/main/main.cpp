#include <variant>

#include "main/args.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  auto parsed = quorvane::parse_args(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  return quorvane::run_startup(std::get<quorvane::Args>(parsed));
}
