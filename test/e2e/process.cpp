#include "test/e2e/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/http/client.h"

namespace orvane::e2e {

std::string BinDir() {
  const char* d = std::getenv("ORVANE_BIN_DIR");
  return d && *d ? d : "build/bin";
}

std::string SourceDir() {
  const char* d = std::getenv("ORVANE_SOURCE_DIR");
  return d && *d ? d : std::filesystem::current_path().string();
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Process::Start(const std::string& bin, const std::vector<std::string>& args, const std::string& log_path,
                    const std::map<std::string, std::string>& env, const std::string& cwd) {
  // One child at a time: a second start would leave the first unstopped.
  if (Running()) return false;
  status_.reset();
  log_path_ = log_path;
  std::string path = BinDir() + "/" + bin;
  std::string dir = cwd.empty() ? SourceDir() : cwd;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(126);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    // The test runner may block signals; the child must start with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return true;
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool Process::Running() { return pid_ > 0 && !Wait(0ms); }

std::string Process::Log() const {
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Process::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  // A process that has ended writes nothing more: stop waiting then.
  Eventually([&] { return !Running() || Log().find(text) != std::string::npos; }, timeout);
  return Log().find(text) != std::string::npos;
}

uint16_t Process::WaitForListening(std::chrono::milliseconds timeout) {
  uint16_t port = 0;
  Eventually(
      [&] {
        std::string log = Log();
        auto at = log.find("listening on ");
        if (at == std::string::npos) return !Running();
        auto eol = log.find('\n', at);
        if (eol == std::string::npos) return false;
        std::string line = log.substr(at, eol - at);
        port = static_cast<uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
        return true;
      },
      timeout);
  return port;
}

HttpReply HttpGet(const std::string& url, const std::map<std::string, std::string>& headers) {
  http::ClientOptions o;
  o.timeout = 5s;
  http::Client client(o);
  http::ClientRequest req;
  req.url = url;
  for (const auto& [k, v] : headers) req.headers.Append(k, v);
  auto resp = client.Do(Context::Background(), req);
  HttpReply reply;
  if (!resp) return reply;
  reply.status = resp->status;
  reply.body = resp->body;
  for (const auto& [k, values] : resp->headers.map()) {
    if (!values.empty()) reply.headers[k] = values.front();
  }
  return reply;
}

namespace {

bool CanListenOn(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// The port is handed to another process, which binds it a moment later. A
// port of the kernel's ephemeral range (32768-60999 by default) could be
// taken in between by any outgoing connection of the tests running beside
// this one, so the ports come from below that range, picked at random so
// that concurrent tests seldom pick the same one.
uint16_t FreePort() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  std::uniform_int_distribution<int> pick(16384, 32767);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(rng));
    if (CanListenOn(port)) return port;
  }
  return 0;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-e2e-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << text;
  return p;
}

}  // namespace orvane::e2e
