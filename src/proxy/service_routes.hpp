#pragma once
// The service routes that answer from the configuration alone.

#include <memory>

#include "proxy/app_state.hpp"
#include "server/http_message.hpp"

namespace quorvane {

boost::asio::awaitable<HttpResponse> health_handler();
boost::asio::awaitable<HttpResponse> models_handler(std::shared_ptr<const AppState> state);
boost::asio::awaitable<HttpResponse> stats_handler(std::shared_ptr<const AppState> state);

}  // namespace quorvane
