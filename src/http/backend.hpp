#pragma once
// What the parts of the HTTP client share (http/native_backend.hpp and what it is made of): the
// body source behind a stream, and the errors of http/client.hpp's contract, with their kinds,
// messages and causes. Internal to the HTTP client; include it only from src/http.
//
// The error texts are part of what clients and logs see (they reach error bodies and log lines
// through error_chain), so they are written once, here, and never reworded.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "error/error.hpp"
#include "http/async.hpp"
#include "http/client.hpp"

namespace quorvane::detail {

// The response of a stream as one implementation holds it; HttpResponseStream forwards to it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual const HttpResponseHead& head() const = 0;
  virtual Awaitable<tl::expected<std::optional<std::string>, HttpError>> next() = 0;
  // What `next` would yield, when it needs nothing more from the server; nullopt when it would wait.
  virtual std::optional<tl::expected<std::optional<std::string>, HttpError>> try_next() { return std::nullopt; }
  virtual std::size_t buffered_high_water() const = 0;
  virtual std::size_t request_body_held() const = 0;
};

// The texts that open a cause chain: what kind of failure it was, before the detail.
namespace cause {
inline constexpr const char* kCouldntConnect = "Couldn't connect to server";
inline constexpr const char* kCouldntResolveHost = "Couldn't resolve host name";
inline constexpr const char* kCouldntResolveProxy = "Couldn't resolve proxy name";
inline constexpr const char* kTimedOut = "Timeout was reached";
inline constexpr const char* kSslConnect = "SSL connect error";
inline constexpr const char* kPeerVerification = "SSL peer certificate or SSH remote key was not OK";
inline constexpr const char* kCaCertFile = "Problem with the SSL CA cert (path? access rights?)";
inline constexpr const char* kSendError = "Failed sending data to the peer";
inline constexpr const char* kRecvError = "Failure when receiving data from the peer";
inline constexpr const char* kGotNothing = "Server returned nothing (no headers, no data)";
inline constexpr const char* kBadEncoding = "Unrecognized or bad HTTP Content or Transfer-Encoding";
inline constexpr const char* kWeirdReply = "Weird server reply";
inline constexpr const char* kBadUrl = "URL using bad/illegal format or missing URL";
inline constexpr const char* kUnsupportedProtocol = "Unsupported protocol";
inline constexpr const char* kPartialFile = "Transferred a partial file";
inline constexpr const char* kContextShutDown = "the I/O context shut down";
inline constexpr const char* kFileSizeExceeded = "Maximum file size exceeded";
}  // namespace cause

// The longest response head accepted, decoded, over either protocol: as long as the listener
// accepts from its clients. A longer one fails the request; over HTTP/2 its stream is reset.
inline constexpr std::size_t kMaxResponseHead = std::size_t{64} * 1024;

// Why a request failed, before it is told for which URL and in which phase: the kind of the error
// and its causes, outermost first.
struct Problem {
  HttpError::Kind kind;
  std::vector<std::string> causes;
};

// An error of kind `kind` for `url` with its causes, outermost first. The message follows from the
// kind and from whether the head had arrived: "error sending request for url (…)" before it,
// "error reading response body for url (…)" after it, "error decoding response body for url (…)"
// and "invalid request for url (…)" for the kinds Decode and Builder.
HttpError http_error(HttpError::Kind kind, const std::string& url, bool after_head, std::vector<std::string> causes);
// The causes of the Timeout errors of the request's own limits: no head within `head_deadline`,
// and a silence of `idle_timeout`.
std::vector<std::string> head_deadline_causes(std::chrono::milliseconds head_deadline);
std::vector<std::string> idle_timeout_causes(std::chrono::milliseconds idle_timeout);
// The error of a whole answer longer than `limit` bytes: kind Body, its message naming the limit.
HttpError too_large_error(const std::string& url, std::size_t limit);

}  // namespace quorvane::detail
