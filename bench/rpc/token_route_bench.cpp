// An authenticated route of the real API server under wrk, beside nginx
// answering a fixed 200: GET current-user/global-permissions with the
// product administrator's bearer token (a 2048-bit realm key, as in
// production), the whole system started as the end-to-end tests start it.
// Each API server build named in TOKEN_BENCH_VARIANTS is started in turn,
// round after round, so that builds are compared under the same load; each
// row shows the rate, latency, the rate over nginx's of the same round, and
// the API server's CPU time per request (user + system, from /proc).
//
//   TOKEN_BENCH_VARIANTS=old:/dir/with/old/orvane,new:/dir/with/new/orvane \
//   TOKEN_BENCH_ROUNDS=3 TOKEN_BENCH_SECONDS=5 TOKEN_BENCH_CONNECTIONS=16,256 \
//   build/bin/token-route-bench
//
// Every directory must hold the stand-ins too (the first one's are used);
// the databases fixture must be running (test/fixtures/databases.sh start).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/gofmt.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace token_route_bench {

using gofmt::Sprintf;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// CPU seconds (user + system) of `pid` and its children that were waited for.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; fields.size() < 15 && rest >> f;) fields.push_back(f);
  if (fields.size() < 15) return 0;
  // fields[0] is the state (field 3): utime is field 14, stime 15.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of a process tree rooted at `pid` (nginx's master and workers).
double TreeCpuSeconds(pid_t pid) {
  double total = CpuSeconds(pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == std::to_string(pid)) total += CpuSeconds(static_cast<pid_t>(std::stol(name)));
  }
  return total;
}

struct Figures {
  double rps = 0, p50_ms = 0, p99_ms = 0, cpu_us = 0;
  long non2xx = 0;
};

double Ms(double v, const std::string& unit) { return unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v; }

template <class Cpu>
Figures Wrk(const std::string& url, const std::string& token, int connections, int seconds, Cpu cpu) {
  const int threads = std::min(connections, 4);
  const std::string header = token.empty() ? "" : " -H 'Authorization: Bearer " + token + "'";
  const double before = cpu();
  const std::string out =
      RunCommand(Sprintf("wrk -t%d -c%d -d%ds --latency%s '%s' 2>&1", threads, connections, seconds, header, url));
  const double after = cpu();
  Figures f;
  std::smatch m;
  double requests = 0;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) requests = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))"))) f.p50_ms = Ms(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = Ms(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) f.non2xx = std::stol(m[1]);
  if (requests > 0) f.cpu_us = (after - before) * 1e6 / requests;
  if (f.rps == 0) std::cerr << "wrk failed for " << url << ":\n" << out << "\n";
  return f;
}

// nginx in the foreground with its own temporary prefix; stopped at the end.
struct Nginx {
  pid_t pid = -1;
  std::filesystem::path dir;
  bool Start(int port, int workers) {
    char tmpl[] = "/tmp/token-bench-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::filesystem::create_directories(dir / "logs");
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf") << Sprintf(
        "worker_processes %d;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/logs/error.log;\n"
        "events { worker_connections 1024; }\n"
        "http { access_log off; client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s;\n"
        "  uwsgi_temp_path %s; scgi_temp_path %s;\n"
        "  server { listen 127.0.0.1:%d; location / { return 200 \"OK\"; } } }\n",
        workers, d, d, d, d, d, d, d, port);
    pid = ::fork();
    if (pid == 0) {
      const std::string conf = d + "/nginx.conf", prefix = d + "/";
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return false;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    for (int i = 0; i < 200; ++i) {
      if (Send("GET", url).status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGQUIT);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

class TokenRouteBench : public SystemFixture {
 public:
  TokenRouteBench() { identity_rsa_bits_ = 2048; }
};

TEST_F(TokenRouteBench, GlobalPermissionsWithABearerToken) {
  struct Variant {
    std::string name, bin_dir;
  };
  std::vector<Variant> variants;
  for (const auto& item : Split(Env("TOKEN_BENCH_VARIANTS", ""), ',')) {
    const size_t colon = item.find(':');
    if (colon != std::string::npos) variants.push_back({item.substr(0, colon), item.substr(colon + 1)});
  }
  if (variants.empty()) variants.push_back({"current", Env("ORVANE_BIN_DIR", "build/bin")});
  const int rounds = std::stoi(Env("TOKEN_BENCH_ROUNDS", "3"));
  const int seconds = std::stoi(Env("TOKEN_BENCH_SECONDS", "5"));
  std::vector<int> connections;
  for (const auto& c : Split(Env("TOKEN_BENCH_CONNECTIONS", "16,256"), ',')) connections.push_back(std::stoi(c));
  const int workers = std::stoi(Env("TOKEN_BENCH_NGINX_WORKERS", "4"));

  Nginx nginx;
  const int nginxPort = FreePort();
  ASSERT_TRUE(nginx.Start(nginxPort, workers));
  const std::string nginxUrl = "http://127.0.0.1:" + std::to_string(nginxPort) + "/";

  std::cout << Sprintf("%-6s %-8s %6s %10s %8s %8s %9s %10s %s\n", "round", "build", "conns", "req/s", "p50 ms",
                       "p99 ms", "vs nginx", "cpu us/req", "load (uptime)");
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& v : variants) {
      ::setenv("ORVANE_BIN_DIR", v.bin_dir.c_str(), 1);
      StartApiServer();
      if (HasFatalFailure()) return;
      const std::string token = AdminToken();
      const std::string url = Api("current-user/global-permissions");
      ASSERT_EQ(Send("GET", url, "", token).status, 200);
      for (int c : connections) {
        const Figures n = Wrk(nginxUrl, "", c, seconds, [&] { return TreeCpuSeconds(nginx.pid); });
        const Figures f = Wrk(url, token, c, seconds, [&] { return CpuSeconds(api_.pid()); });
        std::string load = RunCommand("uptime");
        load = load.substr(load.find("load average"));
        while (!load.empty() && load.back() == '\n') load.pop_back();
        std::cout << Sprintf("%-6d %-8s %6d %10.0f %8.3f %8.3f %8.2fx %10.1f %s\n", round, v.name, c, f.rps,
                             f.p50_ms, f.p99_ms, n.rps > 0 ? f.rps / n.rps : 0.0, f.cpu_us, load);
        std::cout << Sprintf("%-6d %-8s %6d %10.0f %8.3f %8.3f %8s %10.1f\n", round, "nginx", c, n.rps, n.p50_ms,
                             n.p99_ms, "", n.cpu_us);
        std::cout.flush();
        EXPECT_EQ(f.non2xx, 0) << v.name << " answered refusals";
      }
      Stop(api_);
    }
  }
}

}  // namespace token_route_bench
}  // namespace orvane::e2e
