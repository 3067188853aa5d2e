#pragma once
// /stats and /metrics read as numbers, so that tests compare counters exactly instead of searching
// the text.

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::testing {

// The numeric members of /stats by path: "requests_processed", "remote.stream_mid_errors",
// "per_model.m.requests".
using Counters = std::map<std::string, std::uint64_t>;

// Throws std::runtime_error if `json` is not JSON.
Counters read_counters(const std::string& json);
// GET {base_url}/stats, read; throws if it does not answer 200 with JSON.
Counters fetch_counters(const std::string& base_url);

// The counters that moved between two readings, by how much ("total_*" sums and "routes.*" left
// out).
Counters moved(const Counters& before, const Counters& after);
void add(Counters& c, const Counters& more);

// Success when every counter of `want` is present in `all` with that value; the failure lists
// each one that is not.
::testing::AssertionResult counters_include(const Counters& all, const Counters& want);

// The samples of a /metrics exposition by series as written ("name{labels}"), comments left out.
std::map<std::string, double> metric_samples(const std::string& body);

}  // namespace quorvane::testing
