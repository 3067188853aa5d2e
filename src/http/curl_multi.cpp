#include "http/curl_multi.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "http/curl_transfer.hpp"

namespace quorvane::detail {

namespace asio = boost::asio;

namespace {

// Easy handles kept for reuse per multi: about as many as transfers run at once on a busy worker.
constexpr std::size_t kMaxIdleEasies = 32;

// The identity of the socket behind an fd: libcurl may close a socket before telling us, and the
// next socket it opens can get the same number.
ino_t socket_identity(curl_socket_t fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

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
  // Each easy handle keeps its own TLS sessions unless they are shared, so a new connection
  // would rarely resume one. The multi is used on one thread, so the share needs no locks.
  if (CURLSH* share = curl_share_init()) {
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    self->share_ = std::shared_ptr<CURLSH>(share, [](CURLSH* s) { curl_share_cleanup(s); });
  }
  // libcurl sizes its connection cache at four times the transfers in the multi at the moment,
  // and closes the oldest connection beyond that. Transfers leave the multi as they finish, so
  // a moment's lull closed connections that the next burst had to open again (with a TLS
  // handshake each). Sized from the most transfers seen at once instead, idle connections go
  // only when they have been idle too long.
  self->max_connections_ = kMinConnections;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMinConnections));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, self.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, self.get());
  return self;
}

CurlMulti::CurlMulti(asio::any_io_executor executor, CURLM* multi)
    : executor_(std::move(executor)), multi_(multi), timer_(std::in_place, executor_) {}

// Each transfer in the multi holds a reference to it, so none is left here: shut_down then
// neither calls shared_from_this() nor abandons a transfer, the two steps that could throw.
CurlMulti::~CurlMulti() { shut_down(); }  // NOLINT(bugprone-exception-escape)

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
  if (rc != CURLM_OK) return rc;
  transfers_.insert(&transfer);
  if (transfers_.size() * 4 > max_connections_) {
    max_connections_ = transfers_.size() * 4;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(max_connections_));
  }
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

}  // namespace quorvane::detail
