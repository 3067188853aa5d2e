#include "http/curl_transfer.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/curl_backend.hpp"
#include "http/curl_multi.hpp"
#include "types/ascii.hpp"

namespace quorvane::detail {

namespace asio = boost::asio;

namespace {

constexpr long kUploadBufferSize = long{16} * 1024;

// A Content-Length beyond this is not trusted for reserving the whole body up front.
constexpr curl_off_t kMaxReserve = curl_off_t{64} * 1024 * 1024;

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    // TLS fails while the connection is being set up, before anything is sent.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return true;
    default:
      return false;
  }
}

}  // namespace

HttpError classify_curl_error(CURLcode code, const char* error_buffer, long os_errno, bool head_received,
                              const std::string& url) {
  HttpError::Kind kind = HttpError::Kind::Request;
  if (code == CURLE_OPERATION_TIMEDOUT)
    kind = HttpError::Kind::Timeout;
  else if (code == CURLE_BAD_CONTENT_ENCODING)
    kind = HttpError::Kind::Decode;
  else if (head_received)
    kind = HttpError::Kind::Body;
  else if (is_connect_failure(code))
    kind = HttpError::Kind::Connect;
  else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
    kind = HttpError::Kind::Builder;

  std::string summary = curl_easy_strerror(code);
  std::string detail(trim_line(error_buffer ? std::string_view(error_buffer) : std::string_view()));
  // libcurl ends some details with the summary again ("…: Couldn't connect to server"); the
  // system's reason ("Connection refused") says more there.
  const std::string repeated = ": " + summary;
  if (os_errno != 0 && detail.ends_with(repeated))
    detail = detail.substr(0, detail.size() - repeated.size()) + ": " +
             std::system_category().message(static_cast<int>(os_errno));
  std::vector<std::string> causes{summary};
  if (!detail.empty() && detail != summary) causes.push_back(std::move(detail));
  return http_error(kind, url, head_received, std::move(causes));
}

Transfer::Transfer(Mode mode, HttpRequestData request) : mode_(mode), request_(std::move(request)) {}

Transfer::~Transfer() {
  if (multi_) multi_->remove(*this);
  if (easy_) {
    if (auto home = home_.lock())
      home->give_back(easy_);
    else
      curl_easy_cleanup(easy_);
  }
  curl_slist_free_all(header_list_);
}

tl::expected<void, HttpError> Transfer::start(const CurlBackend& backend, std::shared_ptr<CurlMulti> multi) {
  auto failure = [&](CURLcode code, const char* detail) {
    return tl::unexpected(classify_curl_error(code, detail, 0, false, request_.url));
  };
  if (multi == nullptr) return failure(CURLE_OUT_OF_MEMORY, "could not create a libcurl multi handle");
  easy_ = multi->take_easy();
  if (easy_ == nullptr) return failure(CURLE_FAILED_INIT, "could not create a libcurl easy handle");
  home_ = multi;
  started_ = std::chrono::steady_clock::now();

  backend.configure(easy_, request_.url);
  share_ = multi->share();
  if (share_) curl_easy_setopt(easy_, CURLOPT_SHARE, share_.get());
  if (request_.idle_timeout) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  if (request_.method == "GET" && request_.body.empty()) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    if (request_.method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  // A body over 64 KiB goes out through an upload buffer that libcurl holds until the transfer
  // ends, which for a stream can be minutes: the smallest one (16 KiB) instead of 64 KiB.
  curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  // A proxy's answer to CONNECT is not the response head.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close_socket);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, multi.get());

  for (const auto& [name, value] : request_.headers) {
    std::string line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);  // "name;" sends an empty value
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // libcurl would otherwise wait up to a second for "100 Continue" before sending larger bodies,
  // which servers rarely send.
  header_list_ = curl_slist_append(header_list_, "Expect:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

  wake_.emplace(multi->executor());
  if (CURLMcode rc = multi->add(*this); rc != CURLM_OK) {
    wake_.reset();
    return failure(CURLE_FAILED_INIT, curl_multi_strerror(rc));
  }
  multi_ = std::move(multi);

  if (request_.head_deadline) {
    head_deadline_.emplace(multi_->executor(), *request_.head_deadline);
    head_deadline_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_head_deadline();
    });
  }
  if (request_.idle_timeout) {
    last_progress_ = std::chrono::steady_clock::now();
    idle_timer_.emplace(multi_->executor());
    watch_idle(*request_.idle_timeout);
  }
  return {};
}

void Transfer::watch_idle(std::chrono::steady_clock::duration wait) {
  idle_timer_->expires_after(wait);
  idle_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_idle_check();
  });
}

void Transfer::on_idle_check() {
  if (done_ || !idle_timer_) return;
  const auto now = std::chrono::steady_clock::now();
  // A paused transfer waits for our reader, not for the server; a request body still going out
  // is progress too.
  curl_off_t uploaded = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK && uploaded != uploaded_) {
    uploaded_ = uploaded;
    last_progress_ = now;
  }
  if (paused_) last_progress_ = now;
  const auto deadline = last_progress_ + *request_.idle_timeout;
  if (now < deadline) {
    watch_idle(deadline - now);
    return;
  }
  fail(http_error(HttpError::Kind::Timeout, request_.url, head_complete_, idle_timeout_causes(*request_.idle_timeout)));
}

asio::awaitable<void> Transfer::changed() {
  if (!wake_) co_return;  // abandoned: `done()` already holds
  // The timer serves as an event: it never expires by itself, `notify` cancels the wait.
  wake_->expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The awaiting coroutine was cancelled (its client left): unwinding it drops the transfer,
  // which aborts it and closes its connection, whatever phase it is in.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

void Transfer::notify() {
  if (wake_) wake_->cancel();
}

asio::awaitable<tl::expected<std::optional<std::string>, HttpError>> Transfer::next() {
  for (;;) {
    if (has_chunks()) co_return std::optional<std::string>(take_chunk());
    if (done_) {
      if (error_) co_return tl::unexpected(*error_);
      co_return std::optional<std::string>();
    }
    co_await changed();
  }
}

std::string Transfer::take_chunk() {
  std::string chunk = std::move(chunks_[next_chunk_++]);
  // Dropping the taken slots once they are half the queue keeps it from growing when a steady
  // stream never lets it run empty.
  if (next_chunk_ == chunks_.size()) {
    chunks_.clear();
    next_chunk_ = 0;
  } else if (next_chunk_ * 2 >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(next_chunk_));
    next_chunk_ = 0;
  }
  buffered_ -= chunk.size();
  // Waiting for half the room avoids a pause and resume for every chunk taken.
  if (paused_ && buffered_ <= HttpResponseStream::kBufferLimit / 2 && multi_) {
    paused_ = false;
    last_progress_ = std::chrono::steady_clock::now();
    multi_->resume(*this);
  }
  return chunk;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self_ptr) {
  auto& self = *static_cast<Transfer*>(self_ptr);
  const std::size_t length = size * n;
  if (self.idle_timer_) self.last_progress_ = std::chrono::steady_clock::now();
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new head: interim (1xx) heads before it are forgotten.
    self.head_ = HttpResponseHead{};
    self.in_head_ = true;
    auto first_space = line.find(' ');
    if (first_space != std::string_view::npos) {
      auto rest = line.substr(first_space + 1);
      int status = 0;
      std::size_t i = 0;
      for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
        status = status * 10 + (rest[i] - '0');
      self.head_.status = status;
      self.head_.reason = std::string(trim_line(rest.substr(i)));
    }
    return length;
  }
  if (!self.in_head_) return length;  // trailers
  if (trim_line(line).empty()) {
    self.in_head_ = false;
    if (self.head_.status >= 200) self.complete_head();
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !self.head_.headers.empty()) {
    auto& value = self.head_.headers.back().second;
    value += ' ';
    value += trim_line(line);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  self.head_.headers.emplace_back(ascii_lowered(trim_line(line.substr(0, colon))),
                                  std::string(trim_line(line.substr(colon + 1))));
  return length;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t n, void* self_ptr) {
  auto& self = *static_cast<Transfer*>(self_ptr);
  const std::size_t length = size * n;
  if (!self.head_complete_) self.complete_head();
  if (length == 0) return 0;
  if (self.idle_timer_) self.last_progress_ = std::chrono::steady_clock::now();
  if (self.mode_ == Mode::Whole) {
    self.body_.append(data, length);
    return length;
  }
  if (self.buffered_ > 0 && self.buffered_ + length > HttpResponseStream::kBufferLimit) {
    // libcurl keeps this piece and offers it again once resumed; the socket is not read meanwhile.
    self.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self.chunks_.emplace_back(data, length);
  self.buffered_ += length;
  self.buffered_high_water_ = std::max(self.buffered_high_water_, self.buffered_);
  self.notify();
  return length;
}

void Transfer::complete_head() {
  if (head_complete_) return;
  head_complete_ = true;
  head_.time_to_head = std::chrono::steady_clock::now() - started_;
  if (head_deadline_) head_deadline_->cancel();
  release_sent_body();
  if (mode_ == Mode::Whole && easy_) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      body_.reserve(static_cast<std::size_t>(std::min(length, kMaxReserve)));
  }
  notify();
}

// A stream can outlast its request by minutes, and a request may be megabytes of context; once
// libcurl has sent the whole body it never reads it again (no redirects are followed, and a
// connection is retried only before any answer came), so it need not be held. A server may answer
// before it has read the body, in which case the body stays until the transfer ends.
void Transfer::release_sent_body() {
  if (easy_ == nullptr || request_.body.empty()) return;
  curl_off_t sent = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
      sent >= static_cast<curl_off_t>(request_.body.size()))
    std::string().swap(request_.body);
}

void Transfer::finish(CURLcode code) {
  if (multi_) multi_->remove(*this);
  if (done_) return;
  if (code == CURLE_OK) {
    complete_head();
  } else {
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    error_ = classify_curl_error(code, error_buffer_, os_errno, head_complete_, request_.url);
  }
  done_ = true;
  if (head_deadline_) head_deadline_->cancel();
  if (idle_timer_) idle_timer_->cancel();
  notify();
}

void Transfer::fail(HttpError error) {
  if (multi_) multi_->remove(*this);
  if (done_) return;
  error_ = std::move(error);
  done_ = true;
  if (head_deadline_) head_deadline_->cancel();
  if (idle_timer_) idle_timer_->cancel();
  notify();
}

void Transfer::on_head_deadline() {
  if (head_complete_ || done_) return;
  fail(http_error(HttpError::Kind::Timeout, request_.url, false, head_deadline_causes(*request_.head_deadline)));
}

void Transfer::abandon() {
  HttpError error;
  error.kind = HttpError::Kind::Request;
  error.url = request_.url;
  error.message = fmt::format("error sending request for url ({})", request_.url);
  error.cause_texts = {cause::kContextShutDown};
  error.after_head = head_complete_;
  fail(std::move(error));
  // Destroying the timers aborts a coroutine waiting on them; it is then destroyed with the
  // io_context's other handlers.
  head_deadline_.reset();
  idle_timer_.reset();
  wake_.reset();
}

}  // namespace quorvane::detail
