// Runs the identity-server stand-in executable on a loopback port for a test.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::testing {

// Forks and execs a server child whose stdout is a pipe; the constructor then blocks until the
// child's first line tells which port it got for the requested port 0. Nothing is thrown on
// failure: port() stays 0 when the pipe cannot be made, the exec fails or the line does not match.
// The destructor ends the child through Stop.
class StandinProcess {
 public:
  // Starts bin/identity-server-standin with `args` after --listen; waits for
  // its "listening on 127.0.0.1:PORT" line.
  explicit StandinProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    const char* dir = std::getenv("ORVANE_BIN_DIR");
    std::string bin = std::string(dir ? dir : "build/bin") + "/identity-server-standin";
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The stand-in goes when the test process goes, even when it crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<std::string> all{bin, "--listen", "127.0.0.1:0", "--rsa-bits", "1024"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    // The parent must drop its write end, or fgets would never see end of file when the child
    // exits without printing, as after _exit(127).
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256] = {0};
    if (out_ && fgets(line, sizeof line, out_)) {
      std::string s(line);
      auto colon = s.rfind(':');
      if (s.rfind("listening on 127.0.0.1:", 0) == 0 && colon != std::string::npos) port_ = std::atoi(s.c_str() + colon + 1);
    }
  }
  ~StandinProcess() { Stop(); }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Resetting pid_ and out_ turns a repeated call into a no-op, so the destructor may follow an
  // explicit Stop.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_) {
      fclose(out_);
      out_ = nullptr;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

}  // namespace orvane::testing
