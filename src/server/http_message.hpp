#pragma once
// Protocol-agnostic requests and responses. The HTTP/1.1 and HTTP/2 transports turn bytes into an
// `HttpRequest` and an `HttpResponse` back into bytes; handlers never learn which one carried it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "http/async.hpp"

namespace quorvane {

// Header names are lower case; values are kept as received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (lower case), or null.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// Adds the fields an event stream needs where `headers` lacks them: its content type, no caching,
// and no buffering by a proxy on the way (x-accel-buffering).
void add_event_stream_headers(HeaderList& headers);

// True when a header value holds only visible ASCII (bytes 32 to 126) and horizontal tabs: the
// values that may be passed on to another server as they are.
bool is_visible_ascii(std::string_view value);

// Whether a handler's response field goes out. Fields that frame a message or manage its
// connection (content-length, transfer-encoding, connection and the like) are each transport's
// own, and a field holding CR, LF or NUL would end the head early (HTTP/1.1) or be refused by
// the client (HTTP/2); neither is sent.
bool is_sendable_field(std::string_view name, std::string_view value);

// Statuses whose responses carry no body (1xx, 204, 304); a transport sends none for them.
bool is_bodiless_status(int status);

// Request bodies above this size are not buffered (unless the server is configured otherwise);
// the request arrives with `body_too_large`.
inline constexpr std::size_t kMaxRequestBody = std::size_t{2} * 1024 * 1024;
// A request head (its header fields, names and values) above this size is refused with 431.
inline constexpr std::size_t kMaxRequestHead = std::size_t{64} * 1024;
// Spare capacity the transports leave behind a request body, so that a JSON reader needing
// padding can parse it where it lies instead of copying it.
inline constexpr std::size_t kRequestBodySlack = 64;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  bool body_too_large = false;  // the body exceeded the server's limit and was dropped

  std::string_view path() const;  // `target` without its query
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// A response body that arrives over time. The transport pulls one chunk, hands it to the socket
// (or the HTTP/2 flow-control window) and only then pulls the next, so a slow client slows the
// producer instead of growing a buffer.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk; nullopt at the end. An error ends the response abruptly: the client sees a
  // truncated body (HTTP/1.1) or a reset stream (HTTP/2).
  virtual Awaitable<tl::expected<std::optional<std::string>, std::string>> next() = 0;
  // What `next` would yield, when that takes no waiting (its bytes are here, or the end is known);
  // nullopt when it would wait. A transport gathers what is here into one write with it.
  virtual std::optional<tl::expected<std::optional<std::string>, std::string>> try_next() { return std::nullopt; }
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::unique_ptr<BodyStream> stream;  // when set, the body streams from here and `body` is unused

  static HttpResponse json(int status, std::string body);
  static HttpResponse text(int status, std::string body);  // text/plain; charset=utf-8
  static HttpResponse empty(int status);
};

}  // namespace quorvane
