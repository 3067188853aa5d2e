#pragma once
// The two implementations of the outgoing client, for tests that run against both:
//   INSTANTIATE_TEST_SUITE_P(Backends, SomeTest, kBackends, backend_name);

#include <string>

#include <gtest/gtest.h>

#include "http/client.hpp"

namespace quorvane::testing {

inline const auto kBackends = ::testing::Values(HttpClientSettings::Backend::Curl, HttpClientSettings::Backend::Native);

inline std::string backend_name(const ::testing::TestParamInfo<HttpClientSettings::Backend>& info) {
  return info.param == HttpClientSettings::Backend::Curl ? "Curl" : "Native";
}

// The server section's line that chooses the implementation, for a proxy started by a test.
inline std::string upstream_client_yaml(HttpClientSettings::Backend backend) {
  return backend == HttpClientSettings::Backend::Curl ? "  upstream-client: curl\n" : "  upstream-client: native\n";
}

}  // namespace quorvane::testing
