/*
 * Starts the quorvane binary as a child process for tests, and supplies the temporary directories,
 * ports and /proc readings they need. `start_proxy` writes a configuration into a temporary
 * directory, launches a `Process` there and polls its health route until it answers. A `Process`
 * sends its child's output to files in a directory of its own, so output can be read while the
 * child runs and after it ends. Stopping it reaps the child, then searches its stderr for
 * sanitizer reports.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.hpp"

extern char** environ;

namespace quorvane::testing {

namespace fs = std::filesystem;

// Binding to port 0 makes the kernel choose a port. It is released again before returning, so
// another process can take it before the caller does; `start_proxy` copes by trying again with a
// new one.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

constexpr std::string_view kTempPrefix = "quorvane-test-";

// A test binary that aborts leaves its directories behind; they carry its pid, so the next run
// removes those whose creator is gone.
void remove_orphaned_temp_dirs() {
  std::error_code ec;
  for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kTempPrefix)) continue;
    // For "quorvane-test-4242-aB3xYz" the rest is "4242-aB3xYz", the dash is at 4 and the pid is
    // 4242. Names without a positive number there are left alone.
    const std::string rest = name.substr(kTempPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    } catch (...) {
      continue;
    }
    // Signal 0 delivers nothing and only probes the pid. Failure for lack of permission means the
    // process exists, so only ESRCH counts as gone.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

}  // namespace

TempDir::TempDir() {
  // A function-local static makes the sweep run once per test process, before its first directory
  // is made, even if several threads get here together.
  static const bool swept = (remove_orphaned_temp_dirs(), true);
  (void)swept;
  // `mkdtemp` replaces the X's in place, so it needs a writable string, which afterwards holds the
  // real path.
  std::string tmpl =
      (fs::temp_directory_path() / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// `name` may contain subdirectories. The temporary stream closes at the end of its statement, so
// the content is flushed before a caller starts a process that reads it.
fs::path TempDir::write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

namespace {
// A file that cannot be opened reads as an empty string, as when the child has not created its
// output yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

namespace {

// What the test runner's environment must not lend the binary: proxy settings (the proxy honours
// them) and the user's home and configuration directories. A test that needs one sets it.
bool withheld(std::string_view name) {
  static constexpr std::string_view kNames[] = {"http_proxy", "HTTP_PROXY",      "https_proxy",   "HTTPS_PROXY",
                                                "no_proxy",   "NO_PROXY",        "all_proxy",     "ALL_PROXY",
                                                "HOME",       "XDG_CONFIG_HOME", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Lines the sanitizer runtimes start their reports with.
constexpr std::string_view kSanitizerReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                  "WARNING: ThreadSanitizer",
                                                  "runtime error:", "ERROR: ThreadSanitizer"};

}  // namespace

bool has_sanitizer_report(std::string_view text) {
  for (auto marker : kSanitizerReports)
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

// The environment and argument arrays are built before the fork, because a child forked from a
// threaded process may safely make only async-signal-safe calls until it execs. The arrays point
// into `binary`, `options.args` and `env`, so those strings must not change once their pointers
// are taken.
Process::Process(Options options) {
  auto out_path = io_.path() / "stdout";
  auto err_path = io_.path() / "stderr";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (withheld(name)) continue;
    bool replaced = false;
    for (const auto& o : options.env)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  // An entry without "=" only removes: "LANG" drops the inherited variable and adds nothing, while
  // "LANG=C" replaces it.
  for (const auto& o : options.env)
    if (o.find('=') != std::string::npos) env.push_back(o);

  std::vector<char*> argv;
  std::string binary = QUORVANE_BINARY;
  argv.push_back(binary.data());
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test runner that dies (an abort under a sanitizer) takes the binary with it. The signal
    // follows the forking thread, which is the test's.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the death signal was armed, that signal would never come; a
    // changed parent pid reveals this. The exit codes tell the failures apart: 125 for a lost
    // parent, 126 for the working directory, 127 for the exec.
    if (::getppid() != parent) ::_exit(125);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::dup2(null, 0);
    // Nothing of the test's own (fake servers' listeners, client sockets, these files) stays open.
    ::close_range(3, ~0U, 0);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() { stop(); }

// May be called again, as the destructor does: a reaped child is not signalled, and the report is
// checked once.
void Process::stop() {
  if (pid_ <= 0) return;
  if (running()) {
    // SIGTERM first: a sanitizer build checks for leaks before it dies of it.
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }
  // Reached as well when the child ended by itself, so a report from an early crash still fails
  // the test.
  if (!report_checked_) {
    report_checked_ = true;
    const std::string errors = err();
    if (has_sanitizer_report(errors)) ADD_FAILURE() << "sanitizer report from the binary:\n" << errors;
  }
}

// A child can be reaped only once, so its status is kept and later calls return it at once. Exit
// code 3 gives 3; death by SIGKILL (9) gives 137. A zero timeout makes a single check.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::signal(int sig) { ::kill(pid_, sig); }

// Not a mere query: if the child has ended, this reaps it and records its status.
bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::out() const { return slurp(io_.path() / "stdout"); }
std::string Process::err() const { return slurp(io_.path() / "stderr"); }

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Entries look like "3 -> /dev/null". A descriptor closed between the listing and the link read
// shows "?", and a process that is gone gives an empty list.
std::vector<std::string> open_fds(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(it->path(), link_ec);
    out.push_back(it->path().filename().string() + " -> " + (link_ec ? std::string("?") : target.string()));
  }
  return out;
}

ProcessUsage process_usage(int pid) {
  ProcessUsage usage;
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(dir / "status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) usage.peak_rss_bytes = std::stoull(line.substr(6)) * 1024;
  // utime and stime are the 14th and 15th fields, counted after the command's closing parenthesis.
  std::ifstream stat(dir / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so the last ")" is the reliable
  // mark. Skipping it and the space after it makes field 3 the first one read. With 100 ticks a
  // second, 150 user and 50 system ticks give 2.0 seconds.
  if (const auto paren = text.rfind(')'); paren != std::string::npos) {
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stoull(field);
    usage.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return usage;
}

// The socket is bound but never listens, so connections to it are refused, and holding it keeps
// others from taking the port.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns null, with the running test failed, when no attempt succeeds, so callers must check the
// result.
std::unique_ptr<RunningProxy> start_proxy(const ProxyOptions& options) {
  auto proxy = std::make_unique<RunningProxy>();
  const std::string upstream = options.upstream_url.empty() ? proxy->closed.url() + "/v1" : options.upstream_url;
  const std::string llm =
      options.llm_endpoint.empty() ? proxy->closed.url() + "/v1/chat/completions" : options.llm_endpoint;
  std::vector<std::string> env = options.env;
  env.push_back("NO_COLOR=1");
  // A child that exits early, for instance because its port was taken, ends the inner loop and the
  // next attempt picks another port. One that stays up without answering uses its full 20 seconds
  // first.
  for (int attempt = 0; attempt < 3; ++attempt) {
    proxy->port = free_port();
    std::string yaml = "server:\n  bind: \"127.0.0.1:" + std::to_string(proxy->port) + "\"\n" + "  upstream-url: \"" +
                       upstream + "\"\n  workers: " + std::to_string(options.workers) + "\n";
    if (options.upstream_timeout_secs)
      yaml += "  upstream-timeout-secs: " + std::to_string(*options.upstream_timeout_secs) + "\n";
    // The extra text is pasted in as it is: `server_yaml` and `llm_yaml` must carry the
    // indentation of their sections, while `yaml` follows both.
    yaml += options.server_yaml;
    yaml += "llm:\n  endpoint: \"" + llm + "\"\n";
    if (options.llm_timeout_secs) yaml += "  timeout-secs: " + std::to_string(*options.llm_timeout_secs) + "\n";
    yaml += options.llm_yaml;
    yaml += options.yaml;
    proxy->dir.write("quorvane.yaml", yaml);
    proxy->process = std::make_unique<Process>(Process::Options{{"--config", "quorvane.yaml"}, proxy->dir.path(), env});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && proxy->process->running()) {
      auto res = http_request(
          {.method = "GET", .url = proxy->base_url() + "/health", .timeout = std::chrono::milliseconds(500)});
      if (res.status == 200) return proxy;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ADD_FAILURE() << "quorvane did not start; its stderr:\n"
                << proxy->process->err() << "\nits stdout:\n"
                << proxy->process->out();
  return nullptr;
}

}  // namespace quorvane::testing
