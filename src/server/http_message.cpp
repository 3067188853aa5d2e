/*
 * Looks up and filters header fields, derives the path a request is routed by, and builds simple
 * responses. Header lists are scanned front to back and names compared byte for byte, so lookup
 * and filtering both rely on lower-case names. The functions keep no state between calls.
 */
#include "server/http_message.hpp"

#include "types/ascii.hpp"

namespace quorvane {

bool is_visible_ascii(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool is_sendable_field(std::string_view name, std::string_view value) {
  // The match is exact: "Content-Length" would not be caught here.
  if (name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
      name == "proxy-connection" || name == "upgrade")
    return false;
  return !has_line_break(name) && !has_line_break(value);
}

bool is_bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The pointer refers into `headers`, so appending to the list may invalidate it.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

void add_event_stream_headers(HeaderList& headers) {
  if (!find_header(headers, "content-type")) headers.emplace_back("content-type", "text/event-stream");
  if (!find_header(headers, "cache-control")) headers.emplace_back("cache-control", "no-cache");
  if (!find_header(headers, "x-accel-buffering")) headers.emplace_back("x-accel-buffering", "no");
}

std::string_view HttpRequest::path() const {
  // The view borrows from `target` and must not outlive the request.
  std::string_view t = target;
  // An absolute-form target ("http://host:port/path", as sent to a proxy) is routed by its path.
  if (const auto scheme_end = t.find("://"); scheme_end != std::string_view::npos && t.front() != '/') {
    const auto path_start = t.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return "/";
    t.remove_prefix(path_start);
  }
  // Without a '?', `find` gives npos and `substr` keeps the whole rest.
  return t.substr(0, t.find('?'));
}

HttpResponse HttpResponse::json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::empty(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

}  // namespace quorvane
