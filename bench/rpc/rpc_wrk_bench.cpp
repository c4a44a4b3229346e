// Throughput and latency of the frame on loopback, beside Debian's nginx
// answering a fixed 200 on another loopback port:
//   - GET /healthz on our HTTP server (router only),
//   - an in-process gateway route, a loopback gateway route (REST -> gRPC),
//   - direct gRPC unary calls (a small closed-loop client, as wrk speaks no gRPC).
// HTTP figures come from wrk; each run is bounded by --duration. Beside the
// rate, each HTTP row shows the server's CPU time per request (user and
// system, of nginx's processes or of this process, which serves the frame),
// a figure that the machine's other load disturbs far less than the rate, and
// its user-space part (what the server's own code costs, beside the kernel's
// sending and receiving).
//
//   rpc-wrk-bench [--duration 5] [--threads 2] [--connections 16] [--nginx /usr/sbin/nginx]
//                 [--nginx-workers N (default: --threads)] [--grpc-workers N (0: inline)]
//                 [--loopback-over-tcp 1 (the loopback route over a TCP connection, as
//                  before the in-process call path)] [--http-threads N (the HTTP server's
//                  loop threads; 0: its default)] [--rows nginx,healthz,in-process,loopback,grpc
//                  (the rows to run, for profiling one; the ratios need the nginx row)]
//                 [--warmup 1 (seconds of each HTTP row's load run first and not counted)]
//
// Two more rows, not run by default, are the requests users make, against
// the real API server (bench/rpc/api_system.h starts it with the identity
// and Kubernetes stand-ins and a fresh database on the fixture PostgreSQL):
//   token      GET current-user/global-permissions with the administrator's
//              bearer token (minted by the identity stand-in for the
//              product client, as the console gets it),
//   workspace  GET workspaces/{id} with that token (a database read),
//   pgbench    the database's own rate for that read: pgbench running the
//              route's prepared SELECT with the same workspace id, at the
//              same number of connections (-c N -j N) against the same
//              database; the workspace row's rate over it is printed below
//              the table. Its rate is of transactions a second, its p50
//              pgbench's average latency (it reports no percentiles).
// Their CPU figures are of the orvane process (none for pgbench). Run them
// from the repository root of a Release tree:
//   bash test/fixtures/databases.sh start
//   ORVANE_BIN_DIR=build-rel/bin build-rel/bin/rpc-wrk-bench --rows nginx,token,workspace,pgbench --connections 16
//   (and --connections 256; ORVANE_PG_BIN names the PostgreSQL programs'
//   directory, /usr/lib/postgresql/15/bin by default)
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/rpc/api_system.h"
#include "pkg/base/gofmt.h"
#include "test/support/test_databases.h"
#include "test/rpc/proto/testsvc.grpc.pb.h"
#include "test/rpc/test_server.h"

namespace {

using orvane::gofmt::Sprintf;

struct Figures {
  double rps = 0;
  double requests = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_us_per_request = 0;  // 0: not measured
  double user_us_per_request = 0;  // the user-space part of it
  bool ok = false;
};

double ToMs(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "ms") return v;
  if (unit == "s") return v * 1000;
  return v;
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// CPU time: all of it (user and system) and its user-space part, in seconds.
struct CpuTime {
  double total = 0;
  double user = 0;
};

// The CPU time this process has used.
CpuTime OwnCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), secs(u.ru_utime)};
}

// CPU seconds (user and system) used by `root` and its descendants, from
// each process's /proc/<pid>/stat.
CpuTime TreeCpuSeconds(pid_t root) {
  struct Proc {
    pid_t parent = 0;
    CpuTime cpu;
  };
  std::map<pid_t, Proc> procs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // The fields after the command name (which may hold spaces), from the state (3) on.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields(1, "");
    for (std::string field; fields.size() < 16 && rest >> field;) fields.push_back(field);
    if (fields.size() < 16) continue;
    // fields[i] is field i + 2 of the line: ppid is 4, utime 14, stime 15.
    Proc p;
    p.parent = static_cast<pid_t>(std::stol(fields[2]));
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    p.cpu = {(std::stod(fields[12]) + std::stod(fields[13])) / tick, std::stod(fields[12]) / tick};
    procs[static_cast<pid_t>(std::stol(name))] = p;
  }
  std::function<CpuTime(pid_t)> sum = [&](pid_t pid) {
    CpuTime total = procs.contains(pid) ? procs[pid].cpu : CpuTime{};
    for (const auto& [child, p] : procs) {
      if (p.parent != pid || child == pid) continue;
      const CpuTime c = sum(child);
      total.total += c.total;
      total.user += c.user;
    }
    return total;
  };
  return sum(root);
}

// Seconds of the same load run, and not counted, before each HTTP row: a
// server's steady state is measured, not how it grows into the load (the
// API server's database pool opens connections for the first burst, some
// 20 ms each, and keeps the surplus only while it is reused).
int warmup_seconds = 1;

// `cpu_seconds` reads the serving side's CPU time.
// `bearer`: the token an "Authorization" header carries (none when empty).
template <class CpuSeconds>
Figures Wrk(const std::string& url, int threads, int connections, int seconds, CpuSeconds cpu_seconds,
            const std::string& bearer = "") {
  const std::string header = bearer.empty() ? "" : "-H 'Authorization: Bearer " + bearer + "' ";
  if (warmup_seconds > 0) {
    Run(Sprintf("wrk -t%d -c%d -d%ds %s%s >/dev/null 2>&1", threads, connections, warmup_seconds, header, url));
  }
  const CpuTime cpu_before = cpu_seconds();
  std::string out =
      Run(Sprintf("wrk -t%d -c%d -d%ds --latency %s%s 2>&1", threads, connections, seconds, header, url));
  const CpuTime cpu_after = cpu_seconds();
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    f.rps = std::stod(m[1]);
    f.ok = true;
  }
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) f.requests = std::stod(m[1]);
  if (f.requests > 0) {
    f.cpu_us_per_request = (cpu_after.total - cpu_before.total) * 1e6 / f.requests;
    f.user_us_per_request = (cpu_after.user - cpu_before.user) * 1e6 / f.requests;
  }
  if (std::regex_search(out, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))"))) f.p50_ms = ToMs(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = ToMs(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    std::cerr << url << ": " << m[1] << " non-2xx responses\n";
  }
  if (!f.ok) std::cerr << "wrk failed for " << url << ":\n" << out << "\n";
  return f;
}

// Closed-loop unary calls from `threads` x `streams` callers on one channel each.
Figures GrpcLoad(const std::string& address, int threads, int seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per caller
      auto stub = ::rpctest::v1::Things::NewStub(
          grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
      ::rpctest::v1::GetThingRequest req;
      req.set_name("abc");
      while (!stop) {
        grpc::ClientContext ctx;
        ctx.AddMetadata("authorization", "Bearer let-me-in");
        ::rpctest::v1::Thing resp;
        auto start = std::chrono::steady_clock::now();
        grpc::Status s = stub->GetThing(&ctx, req, &resp);
        auto end = std::chrono::steady_clock::now();
        if (s.ok()) latencies[t].push_back(std::chrono::duration<double, std::milli>(end - start).count());
      }
    });
  }
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rps = all.size() / elapsed;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.ok = true;
  return f;
}

// The statement GET workspaces/{id} runs (the folder store's read of one
// node), as pgbench's script: the same text with the same two parameters.
constexpr const char* kWorkspaceRead =
    "SELECT folders.id, folders.name, folders.is_workspace, folders.alias, folders.created_at, "
    "folders.updated_at FROM folders WHERE folders.id = :id AND folders.is_workspace = :kind "
    "ORDER BY folders.id ASC LIMIT 1;\n";

// pgbench running kWorkspaceRead for workspace `id` as prepared statements on
// `connections` connections (a thread each) of the fixture PostgreSQL's
// database `db_name`, after the same warm-up as the HTTP rows.
Figures Pgbench(const std::string& db_name, int id, int connections, int seconds) {
  Figures f;
  char tmpl[] = "/tmp/rpc-bench-pgbench-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return f;
  ::close(fd);
  const std::string script = tmpl;
  std::ofstream(script) << Sprintf("\\set id %d\n\\set kind 1\n%s", id, kWorkspaceRead);
  // The connection from the environment, so that no password is on a command line.
  const auto server = orvane::testsupport::Settings(orvane::testsupport::Engine::kPostgres);
  ::setenv("PGHOST", server.host.c_str(), 1);
  ::setenv("PGPORT", std::to_string(server.port).c_str(), 1);
  ::setenv("PGUSER", server.user.c_str(), 1);
  ::setenv("PGPASSWORD", server.password.c_str(), 1);
  ::setenv("PGDATABASE", db_name.c_str(), 1);
  const char* bin_dir = std::getenv("ORVANE_PG_BIN");
  const std::string pgbench = std::string(bin_dir ? bin_dir : "/usr/lib/postgresql/15/bin") + "/pgbench";
  auto command = [&](int secs) {
    return Sprintf("%s -n -M prepared -c %d -j %d -T %d -f %s 2>&1", pgbench, connections, connections, secs, script);
  };
  if (warmup_seconds > 0) Run(command(warmup_seconds));
  const std::string out = Run(command(seconds));
  std::filesystem::remove(script);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(tps = ([0-9.]+) \(without initial connection time\))"))) {
    f.rps = std::stod(m[1]);
    f.ok = true;
  }
  if (std::regex_search(out, m, std::regex(R"(number of transactions actually processed: (\d+))"))) {
    f.requests = std::stod(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(latency average = ([0-9.]+) ms)"))) f.p50_ms = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(number of failed transactions: (\d+))")) && m[1] != "0") {
    std::cerr << "pgbench: " << m[1] << " failed transactions\n";
  }
  if (!f.ok) std::cerr << "pgbench failed:\n" << out << "\n";
  return f;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// nginx in the foreground with its own temporary prefix; stopped at exit.
struct Nginx {
  pid_t pid = -1;
  std::filesystem::path dir;

  bool Start(const std::string& binary, int port, int workers) {
    char tmpl[] = "/tmp/rpc-bench-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::filesystem::create_directories(dir / "logs");
    std::ofstream(dir / "nginx.conf") << Sprintf(
        "worker_processes %d;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/logs/error.log;\n"
        "events { worker_connections 1024; }\n"
        "http { access_log off; client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s;\n"
        "  uwsgi_temp_path %s; scgi_temp_path %s;\n"
        "  server { listen 127.0.0.1:%d; location / { return 200 \"OK\"; } } }\n",
        workers, dir.string(), dir.string(), dir.string(), dir.string(), dir.string(), dir.string(), dir.string(),
        port);
    pid = ::fork();
    if (pid == 0) {
      std::string conf = (dir / "nginx.conf").string();
      std::string prefix = dir.string() + "/";
      ::execl(binary.c_str(), binary.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once its port takes connections (a loaded machine may take a
    // while to start the workers); gone if it exited.
    if (pid < 0) return false;
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != 0) return false;
      if (Accepts(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  static bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGQUIT);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, threads = 2, connections = 16, nginx_workers = 0, grpc_workers = 32, http_threads = 0;
  bool loopback_over_tcp = false;
  std::string nginx_binary = "/usr/sbin/nginx";
  std::string wanted_rows = "nginx,healthz,in-process,loopback,grpc";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--duration") seconds = std::clamp(std::atoi(argv[i + 1]), 1, 60);
    else if (flag == "--threads") threads = std::clamp(std::atoi(argv[i + 1]), 1, 16);
    else if (flag == "--connections") connections = std::clamp(std::atoi(argv[i + 1]), 1, 512);
    else if (flag == "--nginx") nginx_binary = argv[i + 1];
    else if (flag == "--nginx-workers") nginx_workers = std::clamp(std::atoi(argv[i + 1]), 1, 64);
    else if (flag == "--grpc-workers") grpc_workers = std::clamp(std::atoi(argv[i + 1]), 0, 256);
    else if (flag == "--loopback-over-tcp") loopback_over_tcp = std::atoi(argv[i + 1]) != 0;
    else if (flag == "--http-threads") http_threads = std::clamp(std::atoi(argv[i + 1]), 0, 64);
    else if (flag == "--rows") wanted_rows = argv[i + 1];
    else if (flag == "--warmup") warmup_seconds = std::clamp(std::atoi(argv[i + 1]), 0, 60);
  }

  if (nginx_workers == 0) nginx_workers = threads;
  orvane::rpctest::TestServerOptions options;
  options.grpc_worker_threads = static_cast<size_t>(grpc_workers);
  options.loopback_over_tcp = loopback_over_tcp;
  options.http_loop_threads = static_cast<size_t>(http_threads);
  orvane::rpctest::TestServer server(options);
  if (auto ok = server.Start(); !ok) {
    std::cerr << "server: " << ok.error().text() << "\n";
    return 1;
  }
  Nginx nginx;
  int nginx_port = FreePort();
  if (!nginx.Start(nginx_binary, nginx_port, nginx_workers)) {
    std::cerr << "nginx did not start (" << nginx_binary << ")\n";
    return 1;
  }

  struct Row {
    std::string name;
    Figures f;
  };
  std::vector<Row> rows;
  auto wanted = [&](std::string_view key) {
    return ("," + wanted_rows + ",").find("," + std::string(key) + ",") != std::string::npos;
  };
  auto nginx_cpu = [&] { return TreeCpuSeconds(nginx.pid); };
  if (wanted("nginx")) {
    rows.push_back({"nginx fixed 200", Wrk(Sprintf("http://127.0.0.1:%d/", nginx_port), threads, connections, seconds, nginx_cpu)});
  }
  if (wanted("healthz")) {
    rows.push_back({"GET /healthz", Wrk(server.url("/healthz"), threads, connections, seconds, OwnCpuSeconds)});
  }
  if (wanted("in-process")) {
    rows.push_back({"gateway in process",
                    Wrk(server.url("/apis/test.io/v1/things/abc"), threads, connections, seconds, OwnCpuSeconds)});
  }
  if (wanted("loopback")) {
    rows.push_back({"gateway loopback",
                    Wrk(server.url("/apis/test.io/v2/things/abc"), threads, connections, seconds, OwnCpuSeconds)});
  }
  if (wanted("grpc")) rows.push_back({"direct gRPC unary", GrpcLoad(server.address(), connections, seconds)});
  if (wanted("token") || wanted("workspace") || wanted("pgbench")) {
    orvane::bench::ApiSystem api;
    if (!api.Start()) return 1;
    auto api_cpu = [&] { return TreeCpuSeconds(api.pid()); };
    if (wanted("token")) {
      rows.push_back({"token: global perms", Wrk(api.Api("current-user/global-permissions"), threads, connections,
                                                 seconds, api_cpu, api.token())});
    }
    if (wanted("workspace")) {
      rows.push_back({"token+db: workspace", Wrk(api.Api("workspaces/" + std::to_string(api.workspace_id())),
                                                 threads, connections, seconds, api_cpu, api.token())});
    }
    if (wanted("pgbench")) {
      rows.push_back({"pgbench: same SELECT", Pgbench(api.database_name(), api.workspace_id(), connections, seconds)});
    }
  }

  const bool has_nginx = !rows.empty() && rows[0].name.starts_with("nginx");
  double base = has_nginx ? rows[0].f.rps : 0;
  double base_cpu = has_nginx ? rows[0].f.cpu_us_per_request : 0;
  std::cout << Sprintf("wrk -t%d -c%d -d%ds on loopback (after %ds of the same load); nginx worker_processes %d; "
                       "gRPC handler threads %d; loopback route over %s\n",
                       threads, connections, seconds, warmup_seconds, nginx_workers, grpc_workers,
                       loopback_over_tcp ? "TCP" : "the in-process call path");
  // "cpu vs nginx": nginx's CPU time per request over the row's, so that
  // above 1 is better, as for the rate.
  std::cout << Sprintf("%-22s %12s %10s %10s %10s %11s %12s %11s\n", "target", "req/s", "p50 ms", "p99 ms", "vs nginx",
                       "cpu us/req", "cpu vs nginx", "user us/req");
  for (const auto& r : rows) {
    std::string cpu = r.f.cpu_us_per_request > 0 ? Sprintf("%11.2f", r.f.cpu_us_per_request) : Sprintf("%11s", "-");
    std::string cpu_ratio = r.f.cpu_us_per_request > 0 && base_cpu > 0
                                ? Sprintf("%11.2fx", base_cpu / r.f.cpu_us_per_request)
                                : Sprintf("%12s", "-");
    std::string user = r.f.cpu_us_per_request > 0 ? Sprintf("%11.2f", r.f.user_us_per_request) : Sprintf("%11s", "-");
    std::cout << Sprintf("%-22s %12.0f %10.3f %10.3f %9.2fx %s %s %s\n", r.name, r.f.rps, r.f.p50_ms, r.f.p99_ms,
                         base > 0 ? r.f.rps / base : 0.0, cpu, cpu_ratio, user);
  }
  // The database read beside the database's own rate for its statement.
  auto row = [&](std::string_view prefix) -> const Figures* {
    for (const auto& r : rows) {
      if (r.name.starts_with(prefix)) return &r.f;
    }
    return nullptr;
  };
  const Figures* read = row("token+db");
  const Figures* own = row("pgbench");
  if (read && own && read->ok && own->ok && own->rps > 0) {
    std::cout << Sprintf("workspace read vs pgbench's same SELECT at %d connections: %.2fx\n", connections,
                         read->rps / own->rps);
  }
  bool ok = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.f.ok; });
  return ok ? 0 : 1;
}
