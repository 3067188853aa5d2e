#include "support/stats.hpp"

#include <sstream>
#include <stdexcept>

#include <simdjson.h>

#include "support/http_client.hpp"

namespace quorvane::testing {

namespace {

void flatten(simdjson::dom::element value, const std::string& path, Counters& out) {
  simdjson::dom::object object;
  std::uint64_t number = 0;
  if (value.get(object) == simdjson::SUCCESS) {
    for (auto [key, member] : object)
      flatten(member, path.empty() ? std::string(key) : path + "." + std::string(key), out);
  } else if (value.get(number) == simdjson::SUCCESS) {
    out[path] = number;
  }
}

}  // namespace

Counters read_counters(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json).get(root)) throw std::runtime_error("/stats is not JSON: " + json);
  Counters out;
  flatten(root, "", out);
  return out;
}

Counters fetch_counters(const std::string& base_url) {
  auto res = http_request({.url = base_url + "/stats"});
  if (res.status != 200) throw std::runtime_error("/stats answered " + std::to_string(res.status));
  return read_counters(res.body);
}

Counters moved(const Counters& before, const Counters& after) {
  Counters out;
  for (const auto& [key, value] : after) {
    // Sums of other counters: the totals, and the answers by route (which /metrics has by
    // outcome, and tests check there).
    if (key.find("total") != std::string::npos || key.starts_with("routes.")) continue;
    auto it = before.find(key);
    std::uint64_t old = it == before.end() ? 0 : it->second;
    if (value != old) out[key] = value - old;
  }
  return out;
}

void add(Counters& c, const Counters& more) {
  for (const auto& [k, v] : more) c[k] += v;
}

::testing::AssertionResult counters_include(const Counters& all, const Counters& want) {
  std::string wrong;
  for (const auto& [key, value] : want) {
    auto it = all.find(key);
    if (it == all.end())
      wrong += "\n  " + key + ": missing, want " + std::to_string(value);
    else if (it->second != value)
      wrong += "\n  " + key + ": " + std::to_string(it->second) + ", want " + std::to_string(value);
  }
  if (wrong.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "/stats differs:" << wrong;
}

std::map<std::string, double> metric_samples(const std::string& body) {
  std::map<std::string, double> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

}  // namespace quorvane::testing
