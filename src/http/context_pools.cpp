#include "http/context_pools.hpp"

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "http/async.hpp"

namespace quorvane::detail {

namespace asio = boost::asio;

asio::execution_context::id PoolService::id;

PoolService::PoolService(asio::execution_context& context)
    : asio::execution_context::service(context), link_(std::make_shared<ServiceLink>()) {
  link_->service = this;
}

PoolService::~PoolService() = default;

std::shared_ptr<ContextPool> PoolService::pool_for(std::uint64_t client_id, const Executor& executor, const Make& make,
                                                   bool& created) {
  created = false;
  auto& pool = pools_[client_id];
  if (!pool) {
    pool = make(executor);
    if (!pool) {
      pools_.erase(client_id);
      return nullptr;
    }
    created = true;
    std::lock_guard lock(link_->mutex);
    if (!link_->executor) link_->executor = executor;
  }
  return pool;
}

void PoolService::forget(std::uint64_t client_id) {
  auto it = pools_.find(client_id);
  if (it == pools_.end()) return;
  auto pool = std::move(it->second);
  pools_.erase(it);
  // Work in flight holds its own reference; the pool goes when it is done.
}

void PoolService::shutdown() {
  {
    std::lock_guard lock(link_->mutex);
    link_->service = nullptr;
    link_->executor.reset();
  }
  auto pools = std::move(pools_);
  pools_.clear();
  for (auto& [id, pool] : pools) pool->shut_down();
}

namespace {
std::atomic<std::uint64_t> next_client_id{1};
}

ClientPools::ClientPools(PoolService::Make make) : id_(next_client_id.fetch_add(1)), make_(std::move(make)) {}

ClientPools::~ClientPools() {
  std::lock_guard lock(mutex_);
  for (auto& weak : links_) {
    auto link = weak.lock();
    if (!link) continue;
    std::lock_guard link_lock(link->mutex);
    if (link->service == nullptr || !link->executor) continue;
    // The pool belongs to its io_context's thread; a handler that never runs (the io_context
    // is destroyed first) is simply dropped, and then the service's shutdown cleans up.
    try {
      asio::post(*link->executor, [service = link->service, id = id_] { service->forget(id); });
    } catch (...) {
      // The handler could not be allocated. The pool then stays until its io_context shuts
      // down, when the service frees it with the others.
    }
  }
}

std::shared_ptr<ContextPool> ClientPools::pool_on(const Executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<PoolService>(context)) {
    // Services shut down in the reverse order of their creation. Making sure the services of the
    // pools' Asio objects exist first lets the PoolService shut down while they still work.
    SteadyTimer timer(executor);
    asio::posix::stream_descriptor descriptor(executor);
    TcpSocket socket(executor);
    TcpResolver resolver(executor);
  }
  auto& service = asio::use_service<PoolService>(context);
  bool created = false;
  auto pool = service.pool_for(id_, executor, make_, created);
  if (created) {
    std::lock_guard lock(mutex_);
    links_.push_back(service.link());
  }
  return pool;
}

}  // namespace quorvane::detail
