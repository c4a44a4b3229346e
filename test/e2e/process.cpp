#include "test/e2e/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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
#include <string_view>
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

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log_path,
            const std::map<std::string, std::string>& env, const std::string& cwd) {
  if (argv.empty()) return -1;
  // The log is emptied here, before the child exists: a wait for a log line
  // right after a restart must not find the previous run's line.
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return -1;

  // Everything the child needs is built here. posix_spawn starts it without
  // running this multi-threaded process's fork handlers or touching its
  // locks in a copy of it.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test runner may block signals; the child must start with none blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, arg_ptrs.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(log);
  return rc == 0 ? pid : -1;
}

bool Process::Start(const std::string& bin, const std::vector<std::string>& args, const std::string& log_path,
                    const std::map<std::string, std::string>& env, const std::string& cwd) {
  // One child at a time: a second start would leave the first unstopped.
  if (Running()) return false;
  status_.reset();
  log_path_ = log_path;
  std::vector<std::string> argv{bin.starts_with('/') ? bin : BinDir() + "/" + bin};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, log_path, env, cwd.empty() ? SourceDir() : cwd);
  return pid_ > 0;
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

std::string Process::Stacks() const {
  if (pid_ <= 0 || status_ || access("/usr/bin/gdb", X_OK) != 0) return "";
  const std::string out = log_path_ + ".stacks";
  const std::string command = "/usr/bin/gdb -p " + std::to_string(pid_) +
                              " -batch -nx -ex 'thread apply all bt' >" + out + " 2>&1 </dev/null";
  if (std::system(command.c_str()) != 0) return "";
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
