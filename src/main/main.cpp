#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "main/args.hpp"
#include "main/startup.hpp"

namespace {

// Blocks of 256 KiB and more are mapped on their own and given back to the system when freed.
// glibc's default raises that threshold to the largest block freed so far (up to 32 MiB), after
// which the bodies of large answers are carved from the heaps of the worker threads and their
// pages stay resident once the answer is gone. A fixed threshold turns the raising off.
//
// The free space at the top of a heap is given back only past 4 MiB (128 KiB by default): with
// tens of answers in flight, each with its read buffer and chunks, the heaps of the workers grew
// and shrank by more than the default every few requests, and each regrowth faulted its pages in anew
// while the kernel copied a read into them (SSE at 64 connections: 70 -> 55 µs of CPU a request).
void set_heap_thresholds() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

// glibc keeps a few freed blocks of each small size per thread (7 by default) for reuse without
// locking or searching its bins. A worker serving tens of requests at once frees many more blocks
// of one size between two allocations of it, and every miss searches the arena: at 64 connections
// that tripled the searched allocations per request and cost 11% more instructions. The count is
// read only when a process starts, from GLIBC_TUNABLES, so the process starts itself once more with
// it added to what the variable already holds (a count set there is kept). Not for a process the
// loader runs in secure mode, which drops the variable, nor under valgrind, which would lose it.
void keep_more_freed_blocks(char** argv) {
  constexpr std::string_view kCount = "glibc.malloc.tcache_count";
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::string_view(tunables).find(kCount) != std::string_view::npos) return;
  if (getauxval(AT_SECURE) != 0) return;
  if (const char* preload = std::getenv("LD_PRELOAD");
      preload != nullptr && std::string_view(preload).find("vgpreload") != std::string_view::npos)
    return;
  const std::string before = tunables != nullptr ? tunables : "";
  std::string value = before.empty() ? std::string() : before + ":";
  value.append(kCount).append("=64");
  if (setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not started again (no /proc?): this process goes on with glibc's default.
  if (tunables != nullptr)
    setenv("GLIBC_TUNABLES", before.c_str(), 1);
  else
    unsetenv("GLIBC_TUNABLES");
}

}  // namespace

int main(int argc, char** argv) {
  keep_more_freed_blocks(argv);
  set_heap_thresholds();
  auto parsed = quorvane::parse_args(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const quorvane::Args& args = *std::get_if<quorvane::Args>(&parsed);
  if (args.check_config) return quorvane::check_config(args);
  return quorvane::run_startup(args);
}
