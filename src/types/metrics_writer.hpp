#pragma once
// A writer of the Prometheus text exposition format, version 0.0.4: each family is announced by
// its HELP and TYPE lines, then its samples follow, one a line. Label values and HELP texts are
// escaped here (backslash, line feed, and the double quote in label values), so any text may go
// in; metric and label names are the caller's constants and are written as given. The caller
// keeps each family's samples together, after its `family` call.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

class MetricsWriter {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  enum class Type { Counter, Gauge, Histogram };
  struct Label {
    std::string_view name;
    std::string_view value;
  };
  using Labels = std::initializer_list<Label>;

  MetricsWriter& family(std::string_view name, Type type, std::string_view help);
  // One sample of `name` (a counter's or gauge's family name).
  MetricsWriter& sample(std::string_view name, Labels labels, std::uint64_t value);
  MetricsWriter& sample(std::string_view name, Labels labels, double value);
  // The series of one histogram: "{name}_bucket" for each bound and "+Inf", cumulative, then
  // "{name}_sum" and "{name}_count". `counts` holds one count per bound and a last one for the
  // observations above every bound, each counting only its own bucket.
  MetricsWriter& histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                           std::span<const std::uint64_t> counts, double sum);

  std::string take() && { return std::move(out_); }

 private:
  void series(std::string_view name, std::string_view suffix, Labels labels, const Label* extra);
  std::string out_;
};

// `value` as a label value inside double quotes: backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value);

}  // namespace quorvane
