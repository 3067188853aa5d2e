#pragma once
// What a chat request came to, as one value that every path returns up to the chat handler: the
// answer for the client (or the error the proxy answers with in its place), the route it went,
// and the token usage of a whole upstream answer. The handler counts the request from it and
// names the route to the client from it; nothing below the handler writes that header.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "error/error.hpp"
#include "proxy/stats.hpp"
#include "server/http_message.hpp"

namespace quorvane {

// How an answer with `status` ended (an answer that never came is Failed).
inline ChatOutcome chat_outcome(int status) { return status < 400 ? ChatOutcome::Ok : ChatOutcome::ErrorStatus; }

// Names `route` to the client in "x-quorvane-route": done once per answer, by the edge that hands
// it to the transport (the chat handler, the relay).
inline void add_route_header(HeaderList& headers, ChatRoute route) {
  headers.emplace_back(std::string(kRouteHeader), std::string(kChatRouteNames[static_cast<std::size_t>(route)]));
}

// The usage a whole answer of the upstream reported, read once its body had come. A body that is
// not JSON reports nothing (`json` false); a count it leaves out is 0.
struct AnswerUsage {
  bool json = false;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

struct ChatAnswer {
  tl::expected<HttpResponse, Error> response;
  ChatRoute route = ChatRoute::Bypass;
  // Present for an answer the upstream gave whole to a JSON forward; a stream's usage is counted
  // as it passes, and a local answer counts its own.
  std::optional<AnswerUsage> usage;

  ChatOutcome outcome() const { return response ? chat_outcome(response->status) : ChatOutcome::Failed; }
};

}  // namespace quorvane
