/*
 * Appends metric families to one string. `family` writes the two announcing lines, and `sample` or
 * `histogram` then adds the values. Both build on `series`, which writes a line up to the space
 * before its value and leaves the value and the line feed to its caller.
 */
#include "types/metrics_writer.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorvane {

namespace {

std::string_view type_name(MetricsWriter::Type type) {
  switch (type) {
    case MetricsWriter::Type::Counter:
      return "counter";
    case MetricsWriter::Type::Gauge:
      return "gauge";
    case MetricsWriter::Type::Histogram:
      return "histogram";
  }
  // Reached only by a value outside the enumeration.
  return "untyped";
}

// A sample value as the format spells it: Go's float syntax, with its own names for the
// infinities and NaN.
void append_value(std::string& out, double value) {
  // Handled apart because fmt would spell these "nan" and "inf".
  if (std::isnan(value))
    out += "NaN";
  else if (std::isinf(value))
    out += value > 0 ? "+Inf" : "-Inf";
  else
    fmt::format_to(std::back_inserter(out), "{}", value);
}

// Backslash and line feed escaped, and the double quote when `quotes`: HELP text escapes only
// the first two.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out.push_back(c);
  }
}

}  // namespace

void append_label_value(std::string& out, std::string_view value) {
  out.push_back('"');
  append_escaped(out, value, true);
  out.push_back('"');
}

MetricsWriter& MetricsWriter::family(std::string_view name, Type type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  append_escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += type_name(type);
  out_.push_back('\n');
  return *this;
}

// `extra` lets `histogram` add its `le` label behind the caller's, as in `x_bucket{a="b",le="0.5"}
// `. With no labels at all the braces are left out.
void MetricsWriter::series(std::string_view name, std::string_view suffix, Labels labels, const Label* extra) {
  out_ += name;
  out_ += suffix;
  if (labels.size() == 0 && extra == nullptr) {
    out_.push_back(' ');
    return;
  }
  out_.push_back('{');
  bool first = true;
  auto label = [&](const Label& l) {
    if (!first) out_.push_back(',');
    first = false;
    out_ += l.name;
    out_.push_back('=');
    append_label_value(out_, l.value);
  };
  for (const Label& l : labels) label(l);
  if (extra != nullptr) label(*extra);
  out_ += "} ";
}

MetricsWriter& MetricsWriter::sample(std::string_view name, Labels labels, std::uint64_t value) {
  series(name, "", labels, nullptr);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
  return *this;
}

MetricsWriter& MetricsWriter::sample(std::string_view name, Labels labels, double value) {
  series(name, "", labels, nullptr);
  append_value(out_, value);
  out_.push_back('\n');
  return *this;
}

// With bounds 0.5 and 2.5 and counts 2, 3 and 1, the buckets read 2 for `le="0.5"`, 5 for
// `le="2.5"` and 6 for `le="+Inf"`, and `_count` is 6.
MetricsWriter& MetricsWriter::histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                                        std::span<const std::uint64_t> counts, double sum) {
  std::uint64_t cumulative = 0;
  std::string bound;
  // Runs one pass beyond the bounds, which writes the "+Inf" bucket.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // Missing counts are taken as zero, and any beyond the "+Inf" bucket are ignored.
    if (i < counts.size()) cumulative += counts[i];
    bound.clear();
    append_value(bound, i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity());
    // The label only views `bound`, so it has to be written out before the next pass clears that
    // string.
    const Label le{"le", bound};
    series(name, "_bucket", labels, &le);
    fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
  }
  series(name, "_sum", labels, nullptr);
  append_value(out_, sum);
  out_.push_back('\n');
  // Repeats the running total, so `_count` equals the "+Inf" bucket.
  series(name, "_count", labels, nullptr);
  fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
  return *this;
}

}  // namespace quorvane
