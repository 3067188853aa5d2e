#pragma once
// A blocking libcurl client for tests: one request, whole response, HTTP/1.1 or HTTP/2 with
// prior knowledge. `http_request` uses a connection of its own; a `ClientSession` keeps its
// connection between requests, as a real client's pool does.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct ClientResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  int curl_code = 0;      // 0 on success
  long http_version = 0;  // 11 or 2 as libcurl reports it (CURL_HTTP_VERSION_*)
  bool stopped = false;   // the client left early, as `stop` asked

  // The first value of header `name` (lower case); nullopt when the response has none.
  std::optional<std::string> header(const std::string& name) const;
  int header_count(const std::string& name) const;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::string body;
  bool http2 = false;
  std::chrono::milliseconds timeout{5000};
  // Asked after each piece of the body arrives (with the body so far) and about every 10 ms while
  // waiting: true makes the client leave at once, closing its connection (its HTTP/2 stream is
  // reset), as a user cancelling would. The response then has `stopped` set.
  std::function<bool(std::string_view body)> stop;
};

ClientResponse http_request(const ClientRequest& request);

// Requests over one kept-alive connection, one at a time. (Over HTTP/2 with prior knowledge,
// libcurl 7.88 fails the second request on a kept connection, whatever the server.)
class ClientSession {
 public:
  ClientSession();
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  ClientResponse request(const ClientRequest& request);
  // Connections this session has opened so far.
  long connections_opened() const { return connections_; }

 private:
  void* easy_;
  long connections_ = 0;
};

}  // namespace quorvane::testing
