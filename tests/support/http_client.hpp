#pragma once
// A blocking libcurl client for tests: one request, whole response, HTTP/1.1 or HTTP/2 with
// prior knowledge.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct ClientResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  int curl_code = 0;    // 0 on success
  long http_version = 0;  // 11 or 2 as libcurl reports it (CURL_HTTP_VERSION_*)

  const std::string* header(const std::string& name) const;
  int header_count(const std::string& name) const;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::string body;
  bool http2 = false;
  std::chrono::milliseconds timeout{5000};
};

ClientResponse http_request(const ClientRequest& request);

}  // namespace quorvane::testing
