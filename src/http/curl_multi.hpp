#pragma once
// libcurl's multi-socket interface driven by an Asio io_context. Internal to the HTTP client;
// include it only from src/http.
//
// A `CurlMulti` (a libcurl multi handle, hence one connection pool) is the libcurl client's pool
// on one io_context (see http/context_pools.hpp). The transfers that run in a multi are in
// http/curl_transfer.hpp.
//
// Threading: everything here runs on the io_context's thread. An io_context that the client is
// used on must be run by one thread at a time (one io_context per worker thread), because
// libcurl handles must not be used concurrently.
//
// Lifetime: when the io_context shuts down, the multi aborts its transfers and drops its Asio
// objects, so transfers still held by someone afterwards only release their libcurl handles.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/context_pools.hpp"

namespace quorvane::detail {

class Transfer;

// One libcurl multi handle on one io_context: its sockets are watched and its timer kept by Asio.
class CurlMulti : public ContextPool, public std::enable_shared_from_this<CurlMulti> {
 public:
  // Null if libcurl cannot create a multi handle.
  static std::shared_ptr<CurlMulti> create(boost::asio::any_io_executor executor);
  // Connections kept at least, in use and idle together: nginx's default of idle upstream
  // connections per worker.
  static constexpr std::size_t kMinConnections = 64;
  explicit CurlMulti(boost::asio::any_io_executor executor, CURLM* multi);
  ~CurlMulti() override;  // NOLINT(bugprone-exception-escape): no transfer is left then, see the definition
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }
  bool is_shut_down() const { return multi_ == nullptr; }
  // The TLS session cache of this multi's transfers. A transfer holds it as long as its easy
  // handle, which may outlive the multi; null if libcurl could not make one.
  const std::shared_ptr<CURLSH>& share() const { return share_; }

  // An easy handle for a new transfer: a finished transfer's, reset, when there is one (making and
  // freeing one costs more than the rest of a transfer's set-up); null if libcurl cannot make one.
  CURL* take_easy();
  // Takes back the handle of a transfer that is no longer in the multi.
  void give_back(CURL* easy);

  CURLMcode add(Transfer& transfer);
  void remove(Transfer& transfer);
  // Lets a paused transfer receive again; libcurl may deliver held-back data right away.
  void resume(Transfer& transfer);
  // Aborts every transfer and releases libcurl's sockets and the Asio objects.
  void shut_down() override;

  // libcurl closes the sockets of a transfer's connections through this (CURLOPT_CLOSESOCKETFUNCTION
  // with this multi as its data), so their watches live exactly as long as the sockets.
  static int on_close_socket(void* self, curl_socket_t fd);

 private:
  struct SocketWatch;

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void watch(curl_socket_t fd, int what);
  // libcurl wants no events from `fd` for now; a pooled connection's socket is wanted again by
  // the next transfer, so it stays registered with the reactor until it is closed.
  void unwatch(curl_socket_t fd);
  void forget(curl_socket_t fd);
  void arm(const std::shared_ptr<SocketWatch>& watch);
  void act(curl_socket_t fd, int events);
  void collect_finished();

  boost::asio::any_io_executor executor_;
  CURLM* multi_;
  std::shared_ptr<CURLSH> share_;
  std::size_t max_connections_ = 0;
  std::optional<boost::asio::steady_timer> timer_;
  bool timeout_posted_ = false;  // a zero-timeout action is on its way
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> watches_;
  std::unordered_set<Transfer*> transfers_;
  std::vector<CURL*> idle_easies_;
};

}  // namespace quorvane::detail
