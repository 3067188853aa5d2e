// The Prometheus text writer and the histogram it reports.

#include <array>

#include <gtest/gtest.h>

#include "proxy/stats.hpp"
#include "types/metrics_writer.hpp"

namespace quorvane {
namespace {

// Label values and help text follow different rules: both escape backslashes and line feeds, but
// quotes are escaped only in label values.
TEST(MetricsWriter, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"gpt-4o", R"("gpt-4o")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {"a\nb", R"("a\nb")"},
      {"\\n\"\n", R"("\\n\"\n")"},             // an escape's text is not an escape
      {"caf\xc3\xa9\t", "\"caf\xc3\xa9\t\""},  // anything else as it is
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_label_value(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
  MetricsWriter w;
  w.family("x_total", MetricsWriter::Type::Counter, "counts a\\b\nand \"c\"")
      .sample("x_total", {{"m", "a\"b"}}, std::uint64_t{3});
  // The text is moved out of the writer, so take is the last call on it.
  EXPECT_EQ(std::move(w).take(),
            "# HELP x_total counts a\\\\b\\nand \"c\"\n# TYPE x_total counter\nx_total{m=\"a\\\"b\"} 3\n");
}

TEST(MetricsWriter, HistogramBucketsAreCumulative) {
  constexpr std::array<double, 2> kBounds = {0.1, 1};
  Histogram h(kBounds);
  // 0.1 and 0.05 fall in the first bucket, 0.5 and 1.0 in the second, and 2.0 lies above the last
  // bound, which gives the counts 2, 2, 1.
  for (double v : {0.1, 0.5, 1.0, 2.0, 0.05}) h.observe(v);
  EXPECT_EQ(std::vector<std::uint64_t>(h.counts().begin(), h.counts().end()), (std::vector<std::uint64_t>{2, 2, 1}))
      << "a value equal to a bound falls in that bound's bucket";

  MetricsWriter w;
  // The sum is handed in separately from the counts: 0.1 + 0.5 + 1 + 2 + 0.05 = 3.65.
  w.family("t_seconds", MetricsWriter::Type::Histogram, "t")
      .histogram("t_seconds", {{"peer", "up"}}, h.bounds(), h.counts(), 3.65)
      .family("g", MetricsWriter::Type::Gauge, "g")
      .sample("g", {}, 0.25);
  // The histogram stores separate counts and the writer adds them up: 2, then 2 + 2 = 4, then 4 +
  // 1 = 5 for +Inf, which equals the count line. An empty label list writes no braces.
  EXPECT_EQ(std::move(w).take(),
            "# HELP t_seconds t\n# TYPE t_seconds histogram\n"
            "t_seconds_bucket{peer=\"up\",le=\"0.1\"} 2\n"
            "t_seconds_bucket{peer=\"up\",le=\"1\"} 4\n"
            "t_seconds_bucket{peer=\"up\",le=\"+Inf\"} 5\n"
            "t_seconds_sum{peer=\"up\"} 3.65\n"
            "t_seconds_count{peer=\"up\"} 5\n"
            "# HELP g g\n# TYPE g gauge\ng 0.25\n");
}

}  // namespace
}  // namespace quorvane
