#pragma once
// An io_context run by a thread of its own, as a server worker runs one, for tests that await
// coroutines from the test thread.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/async.hpp"

namespace quorvane::testing {

class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~IoThread() {
    work_.reset();
    context_.stop();
    thread_.join();
  }

  // Starts `op` on this thread's io_context.
  template <class T>
  std::future<T> spawn(Awaitable<T> op) {
    return boost::asio::co_spawn(context_, std::move(op), boost::asio::use_future);
  }

  // Runs `op` on this thread's io_context and waits for its result, at most `limit`.
  template <class T>
  T run(Awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto future = spawn(std::move(op));
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not finish");
    return future.get();
  }

  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace quorvane::testing
