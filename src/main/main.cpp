#include <malloc.h>

#include <variant>

#include "main/args.hpp"
#include "main/startup.hpp"

namespace {

// Blocks of 256 KiB and more are mapped on their own and given back to the system when freed.
// glibc's default raises that threshold to the largest block freed so far (up to 32 MiB), after
// which the bodies of large answers are carved from the heaps of the worker threads and their
// pages stay resident once the answer is gone. A fixed threshold turns the raising off.
void give_large_blocks_back() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace

int main(int argc, char** argv) {
  give_large_blocks_back();
  auto parsed = quorvane::parse_args(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const quorvane::Args& args = *std::get_if<quorvane::Args>(&parsed);
  if (args.check_config) return quorvane::check_config(args);
  return quorvane::run_startup(args);
}
