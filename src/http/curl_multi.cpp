#include "http/curl_multi.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "types/ascii.hpp"

namespace quorvane::detail {

namespace asio = boost::asio;

namespace {

constexpr long kUploadBufferSize = 16 * 1024;
// Easy handles kept for reuse per multi: about as many as transfers run at once on a busy worker.
constexpr std::size_t kMaxIdleEasies = 32;

// A Content-Length beyond this is not trusted for reserving the whole body up front.
constexpr curl_off_t kMaxReserve = 64 * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

// The identity of the socket behind an fd: libcurl may close a socket before telling us, and the
// next socket it opens can get the same number.
ino_t socket_identity(curl_socket_t fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

HttpError classify_curl_error(CURLcode code, const char* error_buffer, long os_errno, bool head_received,
                              const std::string& url) {
  HttpError error;
  error.url = url;
  error.after_head = head_received;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    error.kind = HttpError::Kind::Timeout;
  } else if (code == CURLE_BAD_CONTENT_ENCODING) {
    error.kind = HttpError::Kind::Decode;
  } else if (head_received) {
    error.kind = HttpError::Kind::Body;
  } else if (is_connect_failure(code)) {
    error.kind = HttpError::Kind::Connect;
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    error.kind = HttpError::Kind::Builder;
  } else {
    error.kind = HttpError::Kind::Request;
  }

  if (error.kind == HttpError::Kind::Decode)
    error.message = fmt::format("error decoding response body for url ({})", url);
  else if (head_received)
    error.message = fmt::format("error reading response body for url ({})", url);
  else if (error.kind == HttpError::Kind::Builder)
    error.message = fmt::format("invalid request for url ({})", url);
  else
    error.message = fmt::format("error sending request for url ({})", url);

  std::string summary = curl_easy_strerror(code);
  std::string detail(trim_line(error_buffer ? std::string_view(error_buffer) : std::string_view()));
  // libcurl ends some details with the summary again ("…: Couldn't connect to server"); the
  // system's reason ("Connection refused") says more there.
  const std::string repeated = ": " + summary;
  if (os_errno != 0 && detail.ends_with(repeated))
    detail = detail.substr(0, detail.size() - repeated.size()) + ": " +
             std::system_category().message(static_cast<int>(os_errno));
  error.cause_texts.push_back(summary);
  if (!detail.empty() && detail != summary) error.cause_texts.push_back(std::move(detail));
  return error;
}

// ---------------------------------------------------------------------------------------------
// Transfer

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

tl::expected<void, HttpError> Transfer::start(const HttpClient& client, std::shared_ptr<CurlMulti> multi) {
  auto failure = [&](CURLcode code, const char* detail) {
    return tl::unexpected(classify_curl_error(code, detail, 0, false, request_.url));
  };
  if (multi == nullptr) return failure(CURLE_OUT_OF_MEMORY, "could not create a libcurl multi handle");
  easy_ = multi->take_easy();
  if (easy_ == nullptr) return failure(CURLE_FAILED_INIT, "could not create a libcurl easy handle");
  home_ = multi;

  client.configure(easy_, request_.url);
  if (request_.idle_timeout) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_POST, 1L);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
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
    std::string line = value.empty() ? name + ";" : name + ": " + value;  // "name;" sends an empty value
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
  HttpError error;
  error.kind = HttpError::Kind::Timeout;
  error.url = request_.url;
  error.after_head = head_complete_;
  error.message = head_complete_ ? fmt::format("error reading response body for url ({})", request_.url)
                                 : fmt::format("error sending request for url ({})", request_.url);
  error.cause_texts = {curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                       fmt::format("nothing received for {} ms", request_.idle_timeout->count())};
  fail(std::move(error));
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
  self.head_.headers.emplace_back(lower(trim_line(line.substr(0, colon))),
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
  HttpError error;
  error.kind = HttpError::Kind::Timeout;
  error.url = request_.url;
  error.message = fmt::format("error sending request for url ({})", request_.url);
  error.cause_texts = {curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                       fmt::format("no response head within {} ms", request_.head_deadline->count())};
  fail(std::move(error));
}

void Transfer::abandon() {
  HttpError error;
  error.kind = HttpError::Kind::Request;
  error.url = request_.url;
  error.message = fmt::format("error sending request for url ({})", request_.url);
  error.cause_texts = {"the I/O context shut down"};
  error.after_head = head_complete_;
  fail(std::move(error));
  // Destroying the timers aborts a coroutine waiting on them; it is then destroyed with the
  // io_context's other handlers.
  head_deadline_.reset();
  idle_timer_.reset();
  wake_.reset();
}

// ---------------------------------------------------------------------------------------------
// CurlMulti

// A socket of libcurl's being watched. The descriptor object never owns the fd: it is released,
// not closed, because libcurl closes its own sockets.
struct CurlMulti::SocketWatch {
  curl_socket_t fd;
  ino_t identity;
  int what = 0;
  bool read_pending = false;
  bool write_pending = false;
  std::optional<asio::posix::stream_descriptor> descriptor;

  SocketWatch(curl_socket_t fd, ino_t identity) : fd(fd), identity(identity) {}
  ~SocketWatch() { release(); }
  void release() {
    // Deregisters from the reactor and aborts pending waits, leaving the fd open.
    if (descriptor && descriptor->is_open()) descriptor->release();
    descriptor.reset();
  }
};

std::shared_ptr<CurlMulti> CurlMulti::create(asio::any_io_executor executor) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  auto self = std::make_shared<CurlMulti>(std::move(executor), multi);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, self.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, self.get());
  return self;
}

CurlMulti::CurlMulti(asio::any_io_executor executor, CURLM* multi)
    : executor_(std::move(executor)), multi_(multi), timer_(std::in_place, executor_) {}

CurlMulti::~CurlMulti() { shut_down(); }

CURL* CurlMulti::take_easy() {
  if (idle_easies_.empty()) return curl_easy_init();
  CURL* easy = idle_easies_.back();
  idle_easies_.pop_back();
  return easy;
}

void CurlMulti::give_back(CURL* easy) {
  if (multi_ == nullptr || idle_easies_.size() >= kMaxIdleEasies) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);
  idle_easies_.push_back(easy);
}

CURLMcode CurlMulti::add(Transfer& transfer) {
  if (multi_ == nullptr) return CURLM_BAD_HANDLE;
  CURLMcode rc = curl_multi_add_handle(multi_, transfer.easy_);
  if (rc == CURLM_OK) transfers_.insert(&transfer);
  return rc;
}

void CurlMulti::remove(Transfer& transfer) {
  if (transfers_.erase(&transfer) > 0 && multi_ != nullptr) curl_multi_remove_handle(multi_, transfer.easy_);
  transfer.multi_.reset();  // may destroy this multi: touch nothing after it
}

void CurlMulti::resume(Transfer& transfer) {
  if (multi_ == nullptr || !transfers_.contains(&transfer)) return;
  curl_easy_pause(transfer.easy_, CURLPAUSE_CONT);
  collect_finished();
}

void CurlMulti::shut_down() {
  if (multi_ == nullptr) return;
  // Keep this object alive while transfers drop their references to it.
  auto keep = transfers_.empty() ? nullptr : shared_from_this();
  std::vector<Transfer*> transfers(transfers_.begin(), transfers_.end());
  for (Transfer* t : transfers) t->abandon();
  curl_multi_cleanup(multi_);  // closes pooled connections; may still report sockets as removed
  multi_ = nullptr;
  for (CURL* easy : idle_easies_) curl_easy_cleanup(easy);
  idle_easies_.clear();
  watches_.clear();
  timer_.reset();
}

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto& multi = *static_cast<CurlMulti*>(self);
  if (what == CURL_POLL_REMOVE)
    multi.unwatch(fd);
  else
    multi.watch(fd, what);
  return 0;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* self) {
  auto& multi = *static_cast<CurlMulti*>(self);
  if (!multi.timer_) return 0;
  if (timeout_ms < 0) {
    multi.timer_->cancel();
    return 0;
  }
  // libcurl must not be re-entered from here. A zero timeout, which libcurl asks for several
  // times per transfer, is posted rather than armed: arming the earliest timer costs a system
  // call to re-program the reactor's timer, a post does not. An action that comes when nothing
  // is due is harmless.
  if (timeout_ms == 0) {
    multi.timer_->cancel();
    if (multi.timeout_posted_) return 0;
    multi.timeout_posted_ = true;
    asio::post(multi.executor_, [weak = multi.weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->timeout_posted_ = false;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  multi.timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  multi.timer_->async_wait([weak = multi.weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlMulti::watch(curl_socket_t fd, int what) {
  if (multi_ == nullptr) return;
  const ino_t identity = socket_identity(fd);
  auto& watch = watches_[fd];
  if (watch && watch->identity != identity) {  // the old socket was closed unannounced
    watch->release();
    watch.reset();
  }
  if (!watch) {
    watch = std::make_shared<SocketWatch>(fd, identity);
    watch->descriptor.emplace(executor_);
    boost::system::error_code ec;
    watch->descriptor->assign(fd, ec);
    if (ec) {
      // Unwatchable: libcurl's own timeouts end the transfer.
      watches_.erase(fd);
      return;
    }
  }
  watch->what = what;
  arm(watch);
}

void CurlMulti::unwatch(curl_socket_t fd) {
  // Waits still queued complete unheeded. Deregistering here and registering again on reuse
  // would cost three system calls for many a forwarded request.
  if (auto it = watches_.find(fd); it != watches_.end()) it->second->what = 0;
}

void CurlMulti::forget(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  // A pending wait keeps the watch alive; deregister now, or a socket that gets the same number
  // could not be registered and its transfer would stall.
  it->second->release();
  watches_.erase(it);
}

int CurlMulti::on_close_socket(void* self, curl_socket_t fd) {
  static_cast<CurlMulti*>(self)->forget(fd);
  return ::close(fd);
}

void CurlMulti::arm(const std::shared_ptr<SocketWatch>& watch) {
  if (!watch->descriptor) return;
  // A wait left over from an earlier interest stays queued; its completion is then ignored.
  if ((watch->what & CURL_POLL_IN) && !watch->read_pending) {
    watch->read_pending = true;
    watch->descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                                  [watch, weak = weak_from_this()](boost::system::error_code ec) {
                                    watch->read_pending = false;
                                    if (ec || !watch->descriptor || !(watch->what & CURL_POLL_IN)) return;
                                    if (auto self = weak.lock()) {
                                      self->act(watch->fd, CURL_CSELECT_IN);
                                      self->arm(watch);
                                    }
                                  });
  }
  if ((watch->what & CURL_POLL_OUT) && !watch->write_pending) {
    watch->write_pending = true;
    watch->descriptor->async_wait(asio::posix::descriptor_base::wait_write,
                                  [watch, weak = weak_from_this()](boost::system::error_code ec) {
                                    watch->write_pending = false;
                                    if (ec || !watch->descriptor || !(watch->what & CURL_POLL_OUT)) return;
                                    if (auto self = weak.lock()) {
                                      self->act(watch->fd, CURL_CSELECT_OUT);
                                      self->arm(watch);
                                    }
                                  });
  }
}

void CurlMulti::act(curl_socket_t fd, int events) {
  if (multi_ == nullptr) return;
  auto keep = shared_from_this();  // finishing the last transfer must not destroy us mid-call
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect_finished();
}

void CurlMulti::collect_finished() {
  if (multi_ == nullptr) return;
  auto keep = shared_from_this();
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    const CURLcode result = message->data.result;
    if (transfer != nullptr) static_cast<Transfer*>(transfer)->finish(result);
  }
}

// ---------------------------------------------------------------------------------------------
// CurlService

asio::execution_context::id CurlService::id;

CurlService::CurlService(asio::execution_context& context)
    : asio::execution_context::service(context), link_(std::make_shared<ServiceLink>()) {
  link_->service = this;
}

CurlService::~CurlService() = default;

std::shared_ptr<CurlMulti> CurlService::multi_for(std::uint64_t client_id, const asio::any_io_executor& executor,
                                                  bool& created) {
  created = false;
  auto& multi = multis_[client_id];
  if (!multi) {
    multi = CurlMulti::create(executor);
    if (!multi) {
      multis_.erase(client_id);
      return nullptr;
    }
    created = true;
    std::lock_guard lock(link_->mutex);
    if (!link_->executor) link_->executor = executor;
  }
  return multi;
}

void CurlService::forget(std::uint64_t client_id) {
  auto it = multis_.find(client_id);
  if (it == multis_.end()) return;
  auto multi = std::move(it->second);
  multis_.erase(it);
  // Transfers in flight hold their own reference; the pool goes when they are done.
}

void CurlService::shutdown() {
  {
    std::lock_guard lock(link_->mutex);
    link_->service = nullptr;
    link_->executor = {};
  }
  auto multis = std::move(multis_);
  multis_.clear();
  for (auto& [id, multi] : multis) multi->shut_down();
}

// ---------------------------------------------------------------------------------------------
// ClientPools

namespace {
std::atomic<std::uint64_t> next_client_id{1};
}

ClientPools::ClientPools() : id_(next_client_id.fetch_add(1)) {}

ClientPools::~ClientPools() {
  std::lock_guard lock(mutex_);
  for (auto& weak : links_) {
    auto link = weak.lock();
    if (!link) continue;
    std::lock_guard link_lock(link->mutex);
    if (link->service == nullptr || !link->executor) continue;
    // The multi belongs to its io_context's thread; a handler that never runs (the io_context
    // is destroyed first) is simply dropped, and then the service's shutdown cleans up.
    asio::post(link->executor, [service = link->service, id = id_] { service->forget(id); });
  }
}

std::shared_ptr<CurlMulti> ClientPools::multi_on(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<CurlService>(context)) {
    // Services shut down in the reverse order of their creation. Making sure the timer and
    // descriptor services exist first lets the CurlService shut down while they still work.
    asio::steady_timer timer(executor);
    asio::posix::stream_descriptor descriptor(executor);
  }
  auto& service = asio::use_service<CurlService>(context);
  bool created = false;
  auto multi = service.multi_for(id_, executor, created);
  if (created) {
    std::lock_guard lock(mutex_);
    links_.push_back(service.link());
  }
  return multi;
}

}  // namespace quorvane::detail
