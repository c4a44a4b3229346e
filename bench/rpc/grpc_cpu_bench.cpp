// CPU time per direct gRPC unary call of our server beside a plain generated
// callback server of the same proto (no framework: the generated
// Things::CallbackService answering GetThing on gRPC's thread). Each server
// runs in a process of its own (this binary started again with --serve);
// the same closed-loop client in this process drives them one after the
// other, interleaved, for --rounds rounds. CPU per call comes from the
// serving process's /proc/<pid>/stat (user and system time of all its
// threads), which the machine's other load disturbs far less than the rate.
//
//   grpc-cpu-bench [--duration 5] [--callers 16] [--rounds 3] [--grpc-workers 32]
//                  [--before <another build's grpc-cpu-bench>]... [--only ours,plain,...]
//
// Servers: "plain" (the generated service), "ours" (the whole frame: port
// multiplexer, the HTTP server's own HTTP/2 layer serving direct gRPC, the
// interceptor chain, GetThing marked non-blocking), "ours hand-off" (the
// same with GetThing not marked non-blocking, as every method the API
// server registers that may block: its call runs on the direct server's
// workers; the row keeps its older name),
// "before ours" (with --before: "ours" as served by another build of this
// benchmark, in the same rounds).
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/gofmt.h"
#include "pkg/rpc/grpc_server.h"
#include "test/rpc/proto/testsvc.grpc.pb.h"
#include "test/rpc/test_server.h"

namespace grpc_cpu_bench {

using orvane::gofmt::Sprintf;
namespace v1 = ::rpctest::v1;

// What our test frame's GetThing answers, with its permission rule (a
// fixed bearer token), and nothing else.
class PlainThings final : public v1::Things::CallbackService {
  grpc::ServerUnaryReactor* GetThing(grpc::CallbackServerContext* ctx, const v1::GetThingRequest* req,
                                     v1::Thing* resp) override {
    auto* reactor = ctx->DefaultReactor();
    const auto& md = ctx->client_metadata();
    auto auth = md.find("authorization");
    if (auth == md.end() || auth->second != "Bearer let-me-in") {
      reactor->Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied"));
      return reactor;
    }
    resp->set_name(req->name());
    resp->set_size(9007199254740993);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// The same on gRPC's synchronous server: the handler runs on one of the
// server's own polling threads (which gRPC adds to while all are busy), so
// it may block, with no hand-off between threads.
class SyncThings final : public v1::Things::Service {
  grpc::Status GetThing(grpc::ServerContext* ctx, const v1::GetThingRequest* req, v1::Thing* resp) override {
    const auto& md = ctx->client_metadata();
    auto auth = md.find("authorization");
    if (auth == md.end() || auth->second != "Bearer let-me-in") {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied");
    }
    resp->set_name(req->name());
    resp->set_size(9007199254740993);
    return grpc::Status::OK;
  }
};

// Serves until stdin closes; the port goes to stdout first.
int Serve(const std::string& kind, size_t workers) {
  if (kind == "plain" || kind == "plain-sync") {
    PlainThings callback_service;
    SyncThings sync_service;
    grpc::Service& service = kind == "plain" ? static_cast<grpc::Service&>(callback_service) : sync_service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.SetMaxReceiveMessageSize(orvane::rpc::kMaxMessageBytes);
    builder.SetMaxSendMessageSize(orvane::rpc::kMaxMessageBytes);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 100);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) return 1;
    std::cout << port << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    return 0;
  }
  orvane::rpctest::TestServerOptions options;
  options.grpc_worker_threads = workers;
  options.get_thing_non_blocking = kind == "ours";
  orvane::rpctest::TestServer server(options);
  if (auto ok = server.Start(); !ok) {
    std::cerr << "server: " << ok.error().text() << "\n";
    return 1;
  }
  std::cout << server.port() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

// A server process: this binary with --serve.
struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int port = 0;

  // `binary`: the executable to serve with (empty: this one).
  bool Start(const std::string& kind, size_t workers, const std::string& binary = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string w = std::to_string(workers);
      const std::string exe = binary.empty() ? "/proc/self/exe" : binary;
      ::execl(exe.c_str(), "grpc-cpu-bench", "--serve", kind.c_str(), "--grpc-workers", w.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = std::atoi(line.c_str());
    return pid > 0 && port > 0;
  }

  // User and system seconds of all the process's threads.
  double CpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; fields.size() < 13 && rest >> f;) fields.push_back(f);
    if (fields.size() < 13) return 0;
    // From the state (field 3) on: utime is field 14, stime 15.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  int Threads() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    }
    return 0;
  }

  ~Child() {
    if (to_child >= 0) ::close(to_child);
    if (pid > 0) {
      int status = 0;
      for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  }
};

struct Figures {
  double rate = 0;
  double cpu_us_per_call = 0;
  double p50_ms = 0;
  long calls = 0;
  long failed = 0;
};

// Closed-loop GetThing calls from `callers` threads with a connection each.
Figures Load(const Child& server, int callers, int seconds) {
  const std::string address = "127.0.0.1:" + std::to_string(server.port);
  std::atomic<bool> stop{false};
  std::atomic<long> failed{0};
  std::vector<std::vector<double>> latencies(callers);
  std::vector<std::unique_ptr<v1::Things::Stub>> stubs;
  for (int t = 0; t < callers; ++t) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per caller
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
    stubs.push_back(v1::Things::NewStub(channel));
  }
  const double cpu_before = server.CpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < callers; ++t) {
    workers.emplace_back([&, t] {
      v1::GetThingRequest req;
      req.set_name("abc");
      while (!stop) {
        grpc::ClientContext ctx;
        ctx.AddMetadata("authorization", "Bearer let-me-in");
        v1::Thing resp;
        const auto start = std::chrono::steady_clock::now();
        grpc::Status s = stubs[t]->GetThing(&ctx, req, &resp);
        const auto end = std::chrono::steady_clock::now();
        if (s.ok()) latencies[t].push_back(std::chrono::duration<double, std::milli>(end - start).count());
        else ++failed;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu_after = server.CpuSeconds();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  f.failed = failed;
  f.calls = static_cast<long>(all.size());
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rate = all.size() / elapsed;
  f.p50_ms = all[all.size() / 2];
  f.cpu_us_per_call = (cpu_after - cpu_before) * 1e6 / all.size();
  return f;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace grpc_cpu_bench

int main(int argc, char** argv) {
  using namespace grpc_cpu_bench;
  int seconds = 5, callers = 16, rounds = 3;
  size_t workers = 32;
  std::string serve, only;
  std::vector<std::string> before;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--duration") seconds = std::clamp(std::atoi(argv[i + 1]), 1, 60);
    else if (flag == "--callers") callers = std::clamp(std::atoi(argv[i + 1]), 1, 512);
    else if (flag == "--rounds") rounds = std::clamp(std::atoi(argv[i + 1]), 1, 10);
    else if (flag == "--grpc-workers") workers = static_cast<size_t>(std::clamp(std::atoi(argv[i + 1]), 0, 256));
    else if (flag == "--serve") serve = argv[i + 1];
    else if (flag == "--before") before.push_back(argv[i + 1]);
    else if (flag == "--only") only = "," + std::string(argv[i + 1]) + ",";
  }
  if (!serve.empty()) return Serve(serve, workers);

  std::vector<std::pair<std::string, std::string>> kinds = {
      {"plain", "plain generated"}, {"plain-sync", "plain sync"}, {"ours", "ours"}, {"ours-handoff", "ours hand-off"}};
  // Another build's "ours" in the same rounds, for a figure beside it that
  // the machine's load disturbs alike.
  std::vector<std::string> binaries(kinds.size());
  for (size_t b = 0; b < before.size(); ++b) {
    kinds.emplace_back("ours", b == 0 ? std::string("before ours") : Sprintf("before ours %d", static_cast<int>(b + 1)));
    binaries.push_back(before[b]);
  }
  // --only a,b: just those servers (by their --serve names), to profile one.
  if (!only.empty()) {
    for (size_t k = kinds.size(); k-- > 0;) {
      if (only.find("," + kinds[k].first + ",") != std::string::npos) continue;
      kinds.erase(kinds.begin() + static_cast<std::ptrdiff_t>(k));
      binaries.erase(binaries.begin() + static_cast<std::ptrdiff_t>(k));
    }
    if (kinds.empty()) return 2;
  }
  std::vector<std::unique_ptr<Child>> children;
  for (size_t k = 0; k < kinds.size(); ++k) {
    const std::string& kind = kinds[k].first;
    children.push_back(std::make_unique<Child>());
    if (!children.back()->Start(kind, workers, binaries[k])) {
      std::cerr << "server " << kind << " did not start\n";
      return 1;
    }
  }
  std::vector<std::vector<double>> rates(kinds.size()), cpus(kinds.size());
  std::cout << Sprintf("%d callers, %d s per row, %d rounds; gRPC handler threads %d\n", callers, seconds, rounds,
                       static_cast<int>(workers));
  std::cout << Sprintf("%-6s %-16s %10s %8s %12s %8s %8s\n", "round", "server", "calls/s", "p50 ms", "cpu us/call",
                       "threads", "failed");
  bool ok = true;
  for (int r = 1; r <= rounds; ++r) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      Figures f = Load(*children[k], callers, seconds);
      ok = ok && f.calls > 0;
      rates[k].push_back(f.rate);
      cpus[k].push_back(f.cpu_us_per_call);
      std::cout << Sprintf("%-6d %-16s %10.0f %8.3f %12.2f %8d %8d\n", r, kinds[k].second, f.rate, f.p50_ms,
                           f.cpu_us_per_call, children[k]->Threads(), static_cast<int>(f.failed));
    }
  }
  const double plain_rate = Median(rates[0]), plain_cpu = Median(cpus[0]);
  std::cout << "medians (ratios to the plain server; cpu above 1 costs more):\n";
  for (size_t k = 0; k < kinds.size(); ++k) {
    const double rate = Median(rates[k]), cpu = Median(cpus[k]);
    std::cout << Sprintf("  %-16s %10.0f calls/s (%.2fx)  %8.2f cpu us/call (%.2fx)\n", kinds[k].second, rate,
                         plain_rate > 0 ? rate / plain_rate : 0.0, cpu, plain_cpu > 0 ? cpu / plain_cpu : 0.0);
  }
  return ok ? 0 : 1;
}
