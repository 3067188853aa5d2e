#pragma once
// One request on its way through libcurl: its easy handle, the request it sends and the response
// as it arrives. Internal to the HTTP client; include it only from src/http.
//
// A transfer runs in a CurlMulti (see http/curl_multi.hpp) and is used on that multi's io_context
// thread, or after that io_context stopped. Its owner starts it, awaits `changed` until what it
// waits for holds, and reads the response out of it; dropping the last reference aborts an
// unfinished transfer. While in its multi it keeps the multi alive; when the io_context shuts down
// first, the transfer fails and afterwards only releases its libcurl handles.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include "error/error.hpp"
#include "http/backend.hpp"
#include "http/client.hpp"

namespace quorvane::detail {

class CurlBackend;
class CurlMulti;

// The classification of a finished libcurl transfer. `os_errno` is the system error behind it if
// any; `head_received` tells whether the failure happened while the body was arriving.
HttpError classify_curl_error(CURLcode code, const char* error_buffer, long os_errno, bool head_received,
                              const std::string& url);

// One POST: the easy handle, the request it sends and the response as it arrives.
class Transfer : public BodySource, public std::enable_shared_from_this<Transfer> {
 public:
  enum class Mode {
    Whole,   // the body accumulates in `body` until the end
    Stream,  // the body queues in `chunks`, at most HttpResponseStream::kBufferLimit bytes, then pauses
  };

  Transfer(Mode mode, HttpRequestData request);
  ~Transfer() override;  // an unfinished transfer is aborted and its connection closed
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request through `multi`. On failure nothing is left running.
  tl::expected<void, HttpError> start(const CurlBackend& backend, std::shared_ptr<CurlMulti> multi);

  // Suspends until the transfer's state changes (or spuriously); callers re-check their condition.
  // Throws operation_aborted once the awaiting coroutine has been cancelled.
  boost::asio::awaitable<void> changed();

  // Stream mode: the oldest queued chunk, resuming a paused transfer once the queue has room.
  std::string take_chunk();

  // The stream's side, once the head is complete.
  const HttpResponseHead& head() const override { return head_; }
  boost::asio::awaitable<tl::expected<std::optional<std::string>, HttpError>> next() override;
  std::size_t buffered_high_water() const override { return buffered_high_water_; }
  std::size_t request_body_held() const override { return request_.body.size(); }

  bool head_complete() const { return head_complete_; }
  bool done() const { return done_; }
  const std::optional<HttpError>& error() const { return error_; }
  HttpResponseHead& head() { return head_; }
  std::string& body() { return body_; }
  bool has_chunks() const { return next_chunk_ < chunks_.size(); }

 private:
  friend class CurlMulti;

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);
  void complete_head();
  void release_sent_body();
  void notify();
  // Called by the multi when libcurl reports the transfer finished.
  void finish(CURLcode code);
  // Ends the transfer with `error` without libcurl's verdict (deadline, shutdown).
  void fail(HttpError error);
  // The io_context is shutting down: end with an error and drop every Asio object.
  void abandon();
  void on_head_deadline();
  void watch_idle(std::chrono::steady_clock::duration wait);
  void on_idle_check();

  Mode mode_;
  std::weak_ptr<CurlMulti> home_;  // takes the easy handle back at the end
  HttpRequestData request_;        // the body is sent straight from here, and released once sent
  std::shared_ptr<CURLSH> share_;  // outlives easy_, which uses it
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::shared_ptr<CurlMulti> multi_;  // set while the easy handle is in the multi
  std::optional<boost::asio::steady_timer> wake_;
  std::optional<boost::asio::steady_timer> head_deadline_;
  // Idle timeout: the timer wakes at the earliest moment the silence could have lasted long
  // enough, and looks at when the transfer last made progress.
  std::optional<boost::asio::steady_timer> idle_timer_;
  std::chrono::steady_clock::time_point last_progress_;
  curl_off_t uploaded_ = 0;

  std::chrono::steady_clock::time_point started_;
  HttpResponseHead head_;
  bool head_complete_ = false;
  bool in_head_ = false;  // a status line was seen and its blank line not yet
  std::string body_;
  // A queue: chunks before `next_chunk_` are taken. A deque would allocate its first block for
  // every transfer, streamed or not.
  std::vector<std::string> chunks_;
  std::size_t next_chunk_ = 0;
  std::size_t buffered_ = 0;
  std::size_t buffered_high_water_ = 0;
  bool paused_ = false;
  bool done_ = false;
  std::optional<HttpError> error_;
};

}  // namespace quorvane::detail
