#pragma once
// Runs the real quorvane binary for end-to-end tests: started in a directory of the test's
// choosing, stdout and stderr captured to files, ended when the handle goes away.
//
// The binary gets the runner's environment without the proxy variables, HOME, XDG_CONFIG_HOME,
// SSL_CERT_FILE and SSL_CERT_DIR (a test sets what it needs), and none of the runner's open
// descriptors. It dies with the thread that started it. Ending it sends SIGTERM, so that a
// sanitizer build runs its leak check, and SIGKILL only if that does not end it; a sanitizer
// report on its stderr then fails the running test.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// A free TCP port on 127.0.0.1 (bound once and released, so a race is possible but unlikely).
// For a port where nothing listens, use `ClosedPort`.
std::uint16_t free_port();

// A fresh temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

class Process {
 public:
  struct Options {
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::vector<std::string> env;  // "NAME=value" entries added to (or replacing in) the environment
  };
  explicit Process(Options options);
  ~Process();  // stop()
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Ends the process if it still runs (SIGTERM, then SIGKILL after 20 s) and fails the running
  // test if its stderr holds a sanitizer report. Idempotent.
  void stop();

  // Waits for the exit status; nullopt on timeout. A death by signal reports 128 + signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  bool running();
  std::string out() const;  // everything written to stdout so far
  std::string err() const;
  // Waits until stdout contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  bool report_checked_ = false;
  TempDir io_;
};

// True when `text` holds a report of AddressSanitizer, LeakSanitizer, ThreadSanitizer or
// UndefinedBehaviorSanitizer.
bool has_sanitizer_report(std::string_view text);

// The open file descriptors of process `pid`, each as "number -> what it refers to", read from
// /proc/<pid>/fd. Empty if the process is gone.
std::vector<std::string> open_fds(int pid);

// What process `pid` has used so far: its peak resident memory (VmHWM of /proc/<pid>/status) and
// its CPU time, user and system. Zero if the process is gone.
struct ProcessUsage {
  std::size_t peak_rss_bytes = 0;
  double cpu_seconds = 0;
};
ProcessUsage process_usage(int pid);

// A loopback port bound by this object but not listening: connections to it are refused for as
// long as it lives, and no one else can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// What a test's quorvane is started with. The upstream and the local LLM default to a closed
// port, so that no test reaches a real service by accident.
struct ProxyOptions {
  std::string upstream_url;  // server.upstream-url, e.g. fake.base_url() + "/v1"
  std::optional<int> upstream_timeout_secs;
  std::string llm_endpoint;  // llm.endpoint, e.g. fake.base_url() + "/v1/chat/completions"
  std::optional<int> llm_timeout_secs;
  unsigned workers = 2;          // server.workers: fixed, so that no test depends on the machine
  std::string server_yaml;       // more keys of the server section, each line indented two spaces
  std::string llm_yaml;          // more keys of the llm section, likewise
  std::string yaml;              // more sections
  std::vector<std::string> env;  // "NAME=value" entries for the binary's environment
};

// A quorvane started on a free port of 127.0.0.1 from a configuration file in `dir`, answering
// /health. Destroying it stops the process (see `Process`).
struct RunningProxy {
  ClosedPort closed;  // the default upstream and LLM
  TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<Process> process;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Null, after failing the running test with the binary's output, if it does not answer /health
// within 20 s.
std::unique_ptr<RunningProxy> start_proxy(const ProxyOptions& options = {});

}  // namespace quorvane::testing
