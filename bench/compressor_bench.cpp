// Context compression runs on every user message of every request routed upstream. The case that
// matters is a pasted log or listing: 100,000 lines, cut to the default 20, to half, or not cut.
#include <benchmark/benchmark.h>

#include <string>

#include "pipeline/context_compressor.hpp"

namespace quorvane {
namespace {

// Lines of varying length (30 to 90 bytes), like build output.
std::string make_text(int lines, std::string_view ending) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "src/module_" + std::to_string(i % 97) + ".cpp:" + std::to_string(i) + ": warning: ";
    out.append(static_cast<std::size_t>(i % 61), 'x');
    out += ending;
  }
  return out;
}

constexpr int kLines = 100'000;

void run(benchmark::State& state, std::string_view ending, std::uint64_t limit) {
  const std::string text = make_text(kLines, ending);
  TextCompressionConfig config;
  config.max_files_in_listing = limit;
  const ContextCompressor compressor{config};
  for (auto _ : state) {
    std::string out = compressor.compress(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["input_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}

void BM_Compress100kLines_Limit20(benchmark::State& s) { run(s, "\n", 20); }
void BM_Compress100kLines_Limit20_Crlf(benchmark::State& s) { run(s, "\r\n", 20); }
void BM_Compress100kLines_LimitHalf(benchmark::State& s) { run(s, "\n", kLines / 2); }
void BM_Compress100kLines_LimitHalf_Crlf(benchmark::State& s) { run(s, "\r\n", kLines / 2); }
void BM_Compress100kLines_Uncut(benchmark::State& s) { run(s, "\n", kLines); }

BENCHMARK(BM_Compress100kLines_Limit20);
BENCHMARK(BM_Compress100kLines_Limit20_Crlf);
BENCHMARK(BM_Compress100kLines_LimitHalf);
BENCHMARK(BM_Compress100kLines_LimitHalf_Crlf);
BENCHMARK(BM_Compress100kLines_Uncut);

}  // namespace
}  // namespace quorvane
