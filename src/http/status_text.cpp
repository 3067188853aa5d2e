#include "http/status_text.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

namespace quorvane {

namespace http = boost::beast::http;

std::string_view standard_reason(int code) {
  if (code < 100 || code > 999) return {};
  const http::status status = http::int_to_status(static_cast<unsigned>(code));
  switch (status) {
    case http::status::unknown:
    // Beast also knows a few codes of nginx and other servers; they are no registered statuses.
    case http::status::connection_closed_without_response:  // 444
    case http::status::client_closed_request:               // 499
    case http::status::network_connect_timeout_error:       // 599
      return {};
    default:
      break;
  }
  const auto phrase = http::obsolete_reason(status);
  // Beast's own placeholder for a code it lists but has no phrase for.
  if (phrase == "<unknown-status>") return {};
  return {phrase.data(), phrase.size()};
}

std::string status_with_reason(int code) {
  const std::string_view phrase = standard_reason(code);
  return fmt::format("{} {}", code, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace quorvane
