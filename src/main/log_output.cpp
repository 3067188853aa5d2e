#include "main/log_output.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>

#include "types/json_writer.hpp"

namespace quorvane {

namespace {

// Room for bursts (a slot is about 400 bytes, allocated up front); a full queue drops its oldest line
// rather than making a request thread wait for the disk.
constexpr std::size_t kFileQueueSlots = 16384;
// How long a flush waits for the writer thread before giving up on a stuck disk.
constexpr auto kFlushTimeout = std::chrono::seconds(5);

std::string_view level_color(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "\x1b[31m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Info:
      return "\x1b[32m";
    case log::Level::Debug:
      return "\x1b[34m";
    case log::Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

const std::string& current_thread_label() {
  thread_local const std::string label = fmt::format("{}", static_cast<long>(::gettid()));
  return label;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stdout
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

class ConsoleSink final : public log::Sink {
 public:
  ConsoleSink(LogFormat format, bool color) : format_(format), color_(color) {}

  void write(const log::Record& record) override {
    std::string line = format_ == LogFormat::Json ? format_json_log_line(record)
                                                  : format_log_line(record, color_, current_thread_label());
    line.push_back('\n');
    // One write(2) per line, under the lock, so lines from different threads never interleave.
    std::lock_guard<std::mutex> lock(mu_);
    write_all(STDOUT_FILENO, line);
  }

 private:
  const LogFormat format_;
  const bool color_;
  std::mutex mu_;
};

// Runs on the writer thread only. Picks the file by the UTC day of each line, so a line always
// lands in the file of its own timestamp, and counts explicit flushes so that a waiter can tell
// when the queue ahead of its flush request has been written.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DailyFileSink(std::string base) : base_(std::move(base)) {}

  void open_for(std::chrono::system_clock::time_point time) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_locked(time);
  }

  std::uint64_t flushes() {
    std::lock_guard<std::mutex> lock(ack_mu_);
    return flushes_;
  }

  bool wait_flushes_above(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(ack_mu_);
    return ack_cv_.wait_for(lock, timeout, [&] { return flushes_ > seen; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    open_locked(msg.time);
    spdlog::memory_buf_t line;
    line.append(msg.payload.begin(), msg.payload.end());
    line.push_back('\n');
    file_.write(line);
    // Someone tailing the file sees each line at once; the cost is the writer thread's alone.
    file_.flush();
  }

  void flush_() override {
    if (!current_.empty()) file_.flush();
    {
      std::lock_guard<std::mutex> lock(ack_mu_);
      ++flushes_;
    }
    ack_cv_.notify_all();
  }

 private:
  void open_locked(std::chrono::system_clock::time_point time) {
    std::string name = daily_log_file_name(base_, time);
    if (name == current_) return;
    file_.open(name, false);  // throws spdlog_ex; the logger reports it on stderr
    current_ = std::move(name);
  }

  const std::string base_;
  std::string current_;
  spdlog::details::file_helper file_;
  std::mutex ack_mu_;
  std::condition_variable ack_cv_;
  std::uint64_t flushes_ = 0;
};

class FileLogSink final : public log::Sink {
 public:
  FileLogSink(std::string base, LogFormat format)
      : format_(format),
        pool_(std::make_shared<spdlog::details::thread_pool>(kFileQueueSlots, 1)),
        file_(std::make_shared<DailyFileSink>(std::move(base))),
        logger_(std::make_shared<spdlog::async_logger>("quorvane-file", file_, pool_,
                                                       spdlog::async_overflow_policy::overrun_oldest)) {
    logger_->set_level(spdlog::level::trace);
    logger_->flush_on(spdlog::level::off);
    try {
      file_->open_for(std::chrono::system_clock::now());
    } catch (const spdlog::spdlog_ex& e) {
      // Not fatal: the console still works, and the writer retries with every line.
      fmt::print(stderr, "Failed to open log file: {}\n", e.what());
    }
  }

  void write(const log::Record& record) override {
    // Never coloured: a file is read by pagers and tools that show escapes as they are.
    std::string line = format_ == LogFormat::Json ? format_json_log_line(record) : format_log_line(record, false, {});
    logger_->log(record.time, spdlog::source_loc{}, spdlog::level::info,
                 spdlog::string_view_t(line.data(), line.size()));
  }

  // Returns once every line queued before the call is on disk (or the writer is stuck).
  void flush() override {
    std::lock_guard<std::mutex> lock(flush_mu_);
    std::uint64_t seen = file_->flushes();
    // Blocking here, unlike for lines: a dropped flush request would leave us waiting in vain.
    pool_->post_flush(std::shared_ptr<spdlog::async_logger>(logger_), spdlog::async_overflow_policy::block);
    file_->wait_flushes_above(seen, kFlushTimeout);
  }

 private:
  const LogFormat format_;
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<DailyFileSink> file_;
  std::shared_ptr<spdlog::async_logger> logger_;
  std::mutex flush_mu_;
};

// SIGINT and SIGTERM would otherwise end the process with lines still in the file queue. Block
// them in every thread (the mask is inherited, hence "before any other thread exists") and let
// one thread wait for them, drain the logs, then die of the same signal by its default action.
// A signal the process inherited as ignored stays ignored. A build with AddressSanitizer checks
// for leaks first: a process that dies of a signal never reaches the check at exit.
void handle_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  if (sigisemptyset(&set)) return;
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    log::flush();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
  }).detach();
}

}  // namespace

log::Filter choose_log_filter(const LoggingConfig& config, const std::optional<std::string>& cli_level) {
  const std::string& text = cli_level ? *cli_level : config.level;
  if (auto filter = log::Filter::parse(text)) return std::move(*filter);
  return log::Filter::at(log::Level::Info);
}

bool log_colors_wanted(bool terminal) {
  const char* no_color = std::getenv("NO_COLOR");
  return terminal && (no_color == nullptr || *no_color == '\0');
}

LogFormat log_format_named(std::string_view name) { return name == "json" ? LogFormat::Json : LogFormat::Pretty; }

namespace {

// "2026-12-15T13:47:35.123456Z", UTC to the microsecond.
void append_timestamp(std::string& line, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = time.time_since_epoch();
  auto secs = floor<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

std::string format_log_line(const log::Record& record, bool color, std::string_view thread) {
  std::string line;
  line.reserve(64 + record.target.size() + record.message.size());
  append_timestamp(line, record.time);
  line.push_back(' ');
  auto out = std::back_inserter(line);
  if (color) {
    fmt::format_to(out, "{}{:>5}\x1b[0m ", level_color(record.level), log::level_name(record.level));
  } else {
    fmt::format_to(out, "{:>5} ", log::level_name(record.level));
  }
  if (!thread.empty()) fmt::format_to(out, "{} ", thread);
  fmt::format_to(out, "{}: {}", record.target, record.message);
  return line;
}

std::string format_json_log_line(const log::Record& record) {
  std::string line;
  line.reserve(80 + record.target.size() + record.message.size());
  line += "{\"time\":\"";
  append_timestamp(line, record.time);
  line += "\",\"level\":";
  append_json_string(line, log::level_name(record.level));
  line += ",\"target\":";
  append_json_string(line, record.target);
  line += ",\"message\":";
  append_json_string(line, record.message);
  line.push_back('}');
  return line;
}

std::string daily_log_file_name(std::string_view base, std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}.{:04}-{:02}-{:02}", base, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void install_log_output(const LoggingConfig& config, const std::optional<std::string>& cli_level) {
  const LogFormat format = log_format_named(config.format);
  const bool color = log_colors_wanted(::isatty(STDOUT_FILENO) == 1);
  std::vector<std::shared_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_shared<ConsoleSink>(format, color));
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kLeakCheckOnSignal = true;
#else
  constexpr bool kLeakCheckOnSignal = false;
#endif
  if (config.file || kLeakCheckOnSignal) handle_termination_signals();
  if (config.file) {
    // The facade's installed state holds this sink for the rest of the process, which keeps the
    // writer thread alive until the end.
    sinks.push_back(std::make_shared<FileLogSink>(*config.file, format));
  }
  log::install(choose_log_filter(config, cli_level), std::move(sinks));
}

}  // namespace quorvane
