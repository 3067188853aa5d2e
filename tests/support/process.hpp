#pragma once
// Runs the real quorvane binary for end-to-end tests: started in a directory of the test's
// choosing, stdout and stderr captured to files, killed when the handle goes away.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

// A free TCP port on 127.0.0.1 (bound once and released, so a race is possible but unlikely).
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
  ~Process();  // SIGKILL if still running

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
  TempDir io_;
};

// The open file descriptors of process `pid`, each as "number -> what it refers to", read from
// /proc/<pid>/fd. Empty if the process is gone.
std::vector<std::string> open_fds(int pid);

// Starts quorvane on a free port with `yaml` appended to a "server: bind:" section of its own,
// waits until /health answers. Extra YAML sections may follow in `extra_yaml`.
struct RunningProxy {
  TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<Process> process;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
};
std::unique_ptr<RunningProxy> start_proxy(const std::string& extra_yaml = "",
                                          std::vector<std::string> extra_env = {},
                                          const std::string& server_yaml = "");

}  // namespace quorvane::testing
