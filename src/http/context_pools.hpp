#pragma once
// Per-io_context state of an HTTP client: each client keeps one pool (its connections, its
// transfers) on every io_context it is used on. Internal to the HTTP client; include it only
// from src/http.
//
// Each io_context carries a `PoolService`, which holds the pools of every client that used that
// io_context, by client. A client holds a `ClientPools`, which makes its pool on an io_context the
// first time it is used there.
//
// Threading: a pool is used on its io_context's thread only; an io_context that a client is used
// on must be run by one thread at a time (one io_context per worker thread).
//
// Lifetime: the io_context and the client may die in either order. When the io_context shuts
// down, every pool on it is told to end what runs and drop its Asio objects, so that whatever is
// still held by someone afterwards touches no Asio service. When the client dies, its pools are
// dropped on their own io_context's thread; work in flight keeps its pool alive.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "http/async.hpp"

namespace quorvane::detail {

// One client's state on one io_context.
class ContextPool {
 public:
  virtual ~ContextPool() = default;
  // The io_context is shutting down: fail what runs and drop every Asio object.
  virtual void shut_down() = 0;
};

class PoolService;

// What a client needs to reach a PoolService: cleared when the io_context shuts down.
struct ServiceLink {
  std::mutex mutex;
  PoolService* service = nullptr;
  std::optional<Executor> executor;  // the io_context's, once a pool is made there
};

// The pools of one io_context, one per client.
class PoolService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit PoolService(boost::asio::execution_context& context);
  ~PoolService() override;

  using Make = std::function<std::shared_ptr<ContextPool>(const Executor&)>;
  // The pool of client `client_id` on this io_context, made by `make` if there is none yet (null
  // if that fails). `created` tells the caller to remember this service's link.
  std::shared_ptr<ContextPool> pool_for(std::uint64_t client_id, const Executor& executor, const Make& make,
                                        bool& created);
  void forget(std::uint64_t client_id);
  const std::shared_ptr<ServiceLink>& link() const { return link_; }

 private:
  void shutdown() override;

  std::shared_ptr<ServiceLink> link_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ContextPool>> pools_;
};

// The client's side: which io_contexts hold a pool of this client, so it can drop them at the end.
class ClientPools {
 public:
  explicit ClientPools(PoolService::Make make);
  ~ClientPools();  // asks every live io_context to drop this client's pool

  // The pool of this client on the io_context of `executor`; null if it could not be made.
  std::shared_ptr<ContextPool> pool_on(const Executor& executor);

 private:
  std::uint64_t id_;
  PoolService::Make make_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<ServiceLink>> links_;
};

}  // namespace quorvane::detail
