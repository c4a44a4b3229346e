/*
 * Forks and execs test servers, reads their stdout through a pipe line by line and reaps them on
 * Stop. StandIn builds on ChildProcess: it starts the API server, waits up to 10 s for the line
 * naming its address and keeps the port. Start has to come before ReadLine, which carries bytes
 * past a newline over to the next call. TempDir holds the files handed to such processes.
 */
#include "test/kube_client/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orvane::testing {

// Scope and status here must agree with kWidgets and kGadgets in fixture.h, which describe the
// same kinds to the client.
const char* const kTestKinds = R"(kinds:
  - {group: "", version: v1, kind: Namespace, plural: namespaces, scope: Cluster, status: yes}
  - {group: "", version: v1, kind: ConfigMap, plural: configmaps, scope: Namespaced, status: no}
  - {group: coordination.k8s.io, version: v1, kind: Lease, plural: leases, scope: Namespaced, status: no}
  - {group: example.test, version: v1, kind: Widget, plural: widgets, scope: Namespaced, status: yes}
  - {group: example.test, version: v1, kind: Gadget, plural: gadgets, scope: Cluster, status: no}
)";

ChildProcess::~ChildProcess() { Stop(SIGKILL); }

bool ChildProcess::Start(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  pid_ = pid;
  out_ = fds[0];
  // A restarted object must not take text left over from its earlier child as the new one's first
  // line.
  buffer_.clear();
  return true;
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return {};
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out again, so the deadline holds over many short reads.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    // At end of output an unfinished last line is dropped; with out_ at -1, later calls return
    // only complete lines still buffered.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return {};
    }
    buffer_.append(buf, n);
  }
}

void ChildProcess::Stop(int sig) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // WNOHANG gives 0 while the child still runs, so this checks every 10 ms; any other result means
  // there is nothing left to wait for.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
}

std::string BinDir() {
  const char* d = std::getenv("ORVANE_BIN_DIR");
  return d ? d : "build/bin";
}

bool StandIn::Start(const std::vector<std::string>& extra, uint16_t port) {
  std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!proc_.Start(BinDir() + "/kube-apiserver-standin", args)) return false;
  std::string line = proc_.ReadLine(std::chrono::seconds(10));
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) {
    proc_.Stop(SIGKILL);
    return false;
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  return true;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/kube-client-test-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  auto p = (std::filesystem::path(path_) / name).string();
  std::ofstream(p) << text;
  return p;
}

}  // namespace orvane::testing
