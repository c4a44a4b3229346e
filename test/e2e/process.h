// Processes for the end-to-end tests: the real `orvane` commands and the
// stand-ins, run from the build's bin directory with their standard output
// and standard error collected in one log file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::e2e {

using namespace std::chrono_literals;

class Process {
 public:
  Process() = default;
  ~Process();  // SIGKILL if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `bin` (a name in the bin directory, or an absolute path) with `args`, the test's
  // environment plus `env`, in `cwd` (empty: the repository root). Output
  // goes to `log_path`. Refused while an earlier start still runs; a started
  // process that has ended may be started again.
  bool Start(const std::string& bin, const std::vector<std::string>& args, const std::string& log_path,
             const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
  void Signal(int sig) const;
  // The exit status once the process has ended within `timeout` (128 +
  // signal for a signalled end); nothing when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  pid_t pid() const { return pid_; }
  // Every thread's stack of the running process, read with gdb when the
  // machine has it (empty otherwise): for the failure text of a process
  // that does not end when asked.
  std::string Stacks() const;

  std::string Log() const;
  // Waits until the log holds `text`; false after `timeout` or when the
  // process ended without writing it.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout);
  // The port of a stand-in's first "listening on HOST:PORT" line (0 when
  // none came within `timeout`).
  uint16_t WaitForListening(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_path_;
};

// Starts `argv[0]` (a path) with `argv`, the test's environment plus `env`,
// in `cwd`, its output in `log_path` (emptied first); the child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log_path,
            const std::map<std::string, std::string>& env, const std::string& cwd);

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};
HttpReply HttpGet(const std::string& url, const std::map<std::string, std::string>& headers = {});

// Polls `fn` every 100 ms until it holds or `timeout` passes.
template <class F>
bool Eventually(F fn, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (fn()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts{0, 100'000'000};
    nanosleep(&ts, nullptr);
  }
}

// A loopback port that was free a moment ago.
uint16_t FreePort();

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

std::string BinDir();
std::string SourceDir();

}  // namespace orvane::e2e
