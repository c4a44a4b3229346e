// Child processes for the integration tests: the API server stand-in and the
// test managers, started from build/bin with their first stdout line read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `path` with `args`; stdout is a pipe read by ReadLine, stderr is inherited.
  bool Start(const std::string& path, const std::vector<std::string>& args);
  // The next stdout line, or empty after `timeout` / end of output.
  std::string ReadLine(std::chrono::milliseconds timeout);
  // Sends `sig` and waits for the exit (SIGKILL after 5 s).
  void Stop(int sig);
  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The directory of the built executables ($ORVANE_BIN_DIR).
std::string BinDir();

// The API server stand-in on a loopback port.
class StandIn {
 public:
  // `extra`: more flags (--kinds, --state, --history, ...). Port 0 picks one.
  bool Start(const std::vector<std::string>& extra, uint16_t port = 0);
  void Stop() { proc_.Stop(15); }
  void Kill() { proc_.Stop(9); }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  ChildProcess proc_;
  uint16_t port_ = 0;
};

// A file in a fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// The kinds the tests serve: a namespaced Widget with status, a cluster
// Gadget without, Leases, Namespaces and ConfigMaps.
extern const char* const kTestKinds;

}  // namespace orvane::testing
