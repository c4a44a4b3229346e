// The reset flood spread over many client addresses, each under the bound
// of resets a second per address: 8, 16 and 32 loopback addresses
// (127.0.0.x), each opening HTTP/2 streams (gRPC calls and REST requests in
// turn) and resetting them (HEADERS, then RST_STREAM a few milliseconds
// later; no token) about 185 times a second for 12 s, on a new connection
// every 20 streams and whenever the server closes one. No address is past
// its own bound, so only what the process holds for all of them together
// keeps it within its budget. The API server and the audit server are
// real; their memory, threads and descriptors are read from /proc while the
// flood runs, and another client (from 127.0.0.1) makes an authenticated
// REST request and an authenticated direct gRPC call every 100 ms
// throughout, each of which must be answered.
//
// The figures (peak RSS and threads over idle, what is kept after, the
// slowest answers) are printed on one line per run.
// ORVANE_RESET_FLOOD_SECONDS sets the length of each flood (default 12).
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"
#include "api/protogen/v1alpha1/login/login.grpc.pb.h"
#include "test/e2e/audit_server_fixture.h"
#include "test/support/raw_http2.h"

namespace orvane::e2e::reset_flood_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace h2 = testsupport::h2;
namespace lg = ::v1alpha1::login;
namespace ba = ::v1alpha1::batchaudit;

constexpr char kToken[] = "e2e-reset-flood-intake-token";
constexpr char kLoginMethod[] = "/v1alpha1.login.Login/CheckSessionLimit";
constexpr char kBatchMethod[] = "/v1alpha1.batchaudit.BatchAudits/BatchInsertAudits";

// Streams each flooding address opens and resets a second: under the
// default bound of 200 a second per address.
constexpr double kResetsPerSecondPerAddress = 185;
// Streams one flooding connection carries before its client opens another.
constexpr size_t kStreamsPerConnection = 20;

// What the README states for either server under any flood: memory over
// idle, threads over idle (the handler threads plus gRPC's waiting calls
// and pollers).
constexpr size_t kBudgetMiB = 150;
constexpr size_t kBudgetThreads = 162;

struct Usage {
  size_t rss = 0;  // bytes
  size_t threads = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss = std::stoull(line.substr(6)) * 1024;
    if (line.starts_with("Threads:")) u.threads = std::stoull(line.substr(8));
  }
  return u;
}

// The descriptors a process holds open.
size_t DescriptorsOf(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The peak of a process's resident memory and threads, sampled every few
// milliseconds while it lives.
class PeakUsage {
 public:
  explicit PeakUsage(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const Usage now = UsageOf(pid);
            rss_ = std::max<size_t>(rss_, now.rss);
            threads_ = std::max<size_t>(threads_, now.threads);
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  Usage Stop() {
    thread_.request_stop();
    thread_.join();
    return {rss_.load(), threads_.load()};
  }

 private:
  std::atomic<size_t> rss_{0};
  std::atomic<size_t> threads_{0};
  std::jthread thread_;
};

// Another client asking every 100 ms over REST and over direct gRPC (each
// with its credentials, on a connection of its own made before the flood):
// how many asked, how many were not answered as they should be, and the
// slowest answer of each kind.
class Prober {
 public:
  using Ask = std::function<bool()>;
  Prober(Ask rest, Ask grpc)
      : thread_([this, rest = std::move(rest), grpc = std::move(grpc)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Time(rest, failed_rest_, slowest_rest_ms_);
            Time(grpc, failed_grpc_, slowest_grpc_ms_);
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }
  int asked() const { return asked_; }
  int failed_rest() const { return failed_rest_; }
  int failed_grpc() const { return failed_grpc_; }
  int64_t slowest_rest_ms() const { return slowest_rest_ms_; }
  int64_t slowest_grpc_ms() const { return slowest_grpc_ms_; }

 private:
  void Time(const Ask& ask, std::atomic<int>& failed, std::atomic<int64_t>& slowest) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = ask();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ++asked_;
    if (!ok) ++failed;
    slowest = std::max<int64_t>(slowest, took.count());
  }

  std::atomic<int> asked_{0};
  std::atomic<int> failed_rest_{0};
  std::atomic<int> failed_grpc_{0};
  std::atomic<int64_t> slowest_rest_ms_{0};
  std::atomic<int64_t> slowest_grpc_ms_{0};
  std::jthread thread_;
};

struct FloodResult {
  size_t streams = 0;        // opened and reset, in all
  size_t connections = 0;    // opened, in all
  size_t closed = 0;         // of which closed by the server
  size_t goaway_calm = 0;    // of those with GOAWAY(ENHANCE_YOUR_CALM)
  size_t refused_connect = 0;  // connection attempts that failed
};

// `addresses` clients at once, the i-th from 127.0.0.(10+i), each opening
// streams at `per_second` for `length` (calls of the gRPC `method` and REST
// requests of `rest_path` in turn) and resetting each on its next turn,
// reading what the server sends in between.
FloodResult Flood(int port, const std::string& method, const std::string& rest_path, size_t addresses,
                  double per_second, std::chrono::milliseconds length) {
  std::vector<FloodResult> each(addresses);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> clients;
    for (size_t a = 0; a < addresses; ++a) {
      clients.emplace_back([&, a] {
        const std::string from = "127.0.0." + std::to_string(10 + a);
        FloodResult& r = each[a];
        std::unique_ptr<h2::Connection> conn;
        size_t on_this = 0;
        std::string batch;
        // Streams opened on the last turn: reset on this one, a few
        // milliseconds after their HEADERS, so the server has seen each
        // stream open (and may have started its call) before its reset.
        std::vector<uint32_t> open;
        for (;;) {
          const auto elapsed = std::chrono::steady_clock::now() - start;
          if (elapsed >= length) break;
          if (conn == nullptr || conn->seen().closed || (on_this >= kStreamsPerConnection && open.empty())) {
            if (conn != nullptr && conn->seen().closed) {
              ++r.closed;
              r.goaway_calm += conn->seen().goaway && conn->seen().goaway_code == h2::kEnhanceYourCalm;
            }
            conn = std::make_unique<h2::Connection>(port, from.c_str());
            on_this = 0;
            open.clear();
            if (!conn->ok()) {
              ++r.refused_connect;
              conn.reset();
              std::this_thread::sleep_for(10ms);
              continue;
            }
            ++r.connections;
          }
          // Streams due by now at the steady rate, a few at a time.
          const auto due = static_cast<size_t>(std::chrono::duration<double>(elapsed).count() * per_second);
          batch.clear();
          for (uint32_t id : open) batch += h2::RstStream(id, h2::kCancel);
          open.clear();
          size_t n = 0;
          for (; r.streams + n < due && n < 20 && on_this + n < kStreamsPerConnection; ++n) {
            const uint32_t id = conn->NextStream();
            // Every other stream a REST request: HTTP/2 on the port serves
            // gRPC only, but a client may send any request on it.
            batch += (r.streams + n) % 2 == 0
                         ? h2::CallHeaders(id, method)
                         : h2::RequestHeaders(id, "POST", rest_path, {{"content-type", "application/json"}});
            open.push_back(id);
          }
          if (!batch.empty()) {
            if (!conn->Send(batch)) continue;  // closed: counted on the next turn
            r.streams += n;
            on_this += n;
          }
          conn->Drain();
          std::this_thread::sleep_for(5ms);
        }
        if (conn != nullptr && conn->seen().closed) {
          ++r.closed;
          r.goaway_calm += conn->seen().goaway && conn->seen().goaway_code == h2::kEnhanceYourCalm;
        }
      });
    }
  }
  FloodResult all;
  for (const FloodResult& r : each) {
    all.streams += r.streams;
    all.connections += r.connections;
    all.closed += r.closed;
    all.goaway_calm += r.goaway_calm;
    all.refused_connect += r.refused_connect;
  }
  return all;
}

std::chrono::milliseconds FloodLength() {
  const char* v = std::getenv("ORVANE_RESET_FLOOD_SECONDS");
  const int seconds = v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 12;
  return std::chrono::seconds(seconds);
}

class ResetFloodE2E : public AuditServerFixture {
 protected:
  ResetFloodE2E() : AuditServerFixture(kToken) {}

  void SetUp() override {
    // Hundreds of connections of our own, beside the server's.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    AuditServerFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteAuditServerConfig({});
  }

  // One server, the method the flood calls, and the requests another
  // client makes of it meanwhile.
  struct Target {
    std::string name;
    pid_t pid;
    int port;
    std::string method;     // the gRPC method the flood calls
    std::string rest_path;  // and the REST route it asks over HTTP/2
    Prober::Ask rest;
    Prober::Ask grpc;
  };

  std::vector<Target> Targets() {
    std::vector<Target> out;
    const std::string admin = AdminToken();
    EXPECT_FALSE(admin.empty());
    // The API server: the caller's own account, over REST and as a direct
    // gRPC call with the same bearer token.
    auto api_stub = std::make_shared<grpc::GenericStub>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
    const std::string me = Api("current-user");
    out.push_back(Target{
        "api server", api_.pid(), apiPort(), kLoginMethod, "/apis/orvane.io/v1alpha1/login",
        [me, admin] { return Send("GET", me, "", admin).status == 200; },
        [api_stub, admin] {
          grpc::ClientContext c;
          c.AddMetadata("authorization", "Bearer " + admin);
          c.set_deadline(std::chrono::system_clock::now() + 10s);
          grpc::Slice nothing(std::string{});  // the wire form of an empty request
          grpc::ByteBuffer in(&nothing, 1), out;
          std::promise<grpc::Status> done;
          api_stub->UnaryCall(&c, "/v1alpha1.currentuser.Account/GetUser", grpc::StubOptions(), &in, &out,
                              [&done](grpc::Status st) { done.set_value(std::move(st)); });
          return done.get_future().get().ok();
        }});

    // The audit server: one platform record over REST and over gRPC, with
    // the intake token.
    const std::string line = Json{{"apiVersion", "audit.tamsu.io/v1"},
                                  {"verb", "Get"},
                                  {"user", {{"username", "prober"}}},
                                  {"objectRef", {{"name", "probe"}, {"resource", "Role"}}},
                                  {"responseStatus", {{"code", 200}}},
                                  {"requestReceivedTimestamp", "2026-03-01T23:30:00+08:00"}}
                                 .dump() +
                             "\n";
    ba::BatchInsertAuditsRequest batch;
    batch.set_audits(line);
    auto audit_stub = std::shared_ptr<ba::BatchAudits::Stub>(
        ba::BatchAudits::NewStub(grpc::CreateChannel(AuditAddress(), grpc::InsecureChannelCredentials())));
    const std::string url = AuditUrl("/apis/orvane.io/v1alpha1/audits/batch");
    const std::string body = Json{{"audits", line}}.dump();
    out.push_back(Target{
        "audit server", audit_.pid(), audit_port_, kBatchMethod, "/apis/orvane.io/v1alpha1/audits/batch",
        [url, body] { return Send("POST", url, body, kToken).status == 200; },
        [audit_stub, batch] {
          grpc::ClientContext c;
          c.set_deadline(std::chrono::system_clock::now() + 10s);
          c.AddMetadata("authorization", std::string("Bearer ") + kToken);
          ba::BatchInsertAuditsResponse resp;
          return audit_stub->BatchInsertAudits(&c, batch, &resp).ok();
        }});
    return out;
  }
};

// At 8, 16 and 32 addresses against each server: every request of the
// other client is answered, and the server stays within the budget of
// memory and threads it states, however many addresses share the flood.
TEST_F(ResetFloodE2E, SpreadOverManyAddressesStaysWithinTheProcessBudget) {
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  const auto length = FloodLength();
  for (const Target& t : Targets()) {
    // Warm: the prober's first calls open what they need.
    ASSERT_TRUE(t.rest()) << t.name;
    ASSERT_TRUE(t.grpc()) << t.name;
    // The budget holds over the server's idle usage before the first
    // flood: what one flood keeps counts against the next.
    const Usage idle = UsageOf(t.pid);
    const size_t idle_fds = DescriptorsOf(t.pid);
    for (size_t addresses : {8, 16, 32}) {
      const std::string what = t.name + ", " + std::to_string(addresses) + " addresses";
      PeakUsage peak(t.pid);
      Prober prober(t.rest, t.grpc);
      const FloodResult r = Flood(t.port, t.method, t.rest_path, addresses, kResetsPerSecondPerAddress, length);
      // The prober's last round sees what the flood left behind.
      std::this_thread::sleep_for(300ms);
      prober.Stop();
      const Usage top = peak.Stop();
      const Usage after = UsageOf(t.pid);
      const size_t grown_mib = top.rss > idle.rss ? (top.rss - idle.rss) >> 20 : 0;
      const size_t kept_mib = after.rss > idle.rss ? (after.rss - idle.rss) >> 20 : 0;
      const size_t more_threads = top.threads > idle.threads ? top.threads - idle.threads : 0;
      const size_t kept_threads = after.threads > idle.threads ? after.threads - idle.threads : 0;
      const size_t fds = DescriptorsOf(t.pid);
      std::printf(
          "reset flood, %s: %zu streams on %zu connections in %lld s (server closed %zu, GOAWAY calm %zu, "
          "connects failed %zu); over idle before the first flood: rss %zu -> peak %zu MiB (+%zu, +%zu kept), "
          "threads %zu -> peak %zu (+%zu, +%zu kept), descriptors %zu -> %zu after; prober %d asked, failed %d REST %d gRPC, slowest REST %lld ms, "
          "gRPC %lld ms\n",
          what.c_str(), r.streams, r.connections, static_cast<long long>(length.count() / 1000), r.closed,
          r.goaway_calm, r.refused_connect, idle.rss >> 20, top.rss >> 20, grown_mib, kept_mib, idle.threads,
          top.threads, more_threads, kept_threads, idle_fds, fds, prober.asked(), prober.failed_rest(), prober.failed_grpc(),
          static_cast<long long>(prober.slowest_rest_ms()), static_cast<long long>(prober.slowest_grpc_ms()));
      std::fflush(stdout);
      // The flood ran at its rate: most of its streams went out.
      EXPECT_GT(r.streams, static_cast<size_t>(addresses * kResetsPerSecondPerAddress * (length.count() / 1000.0) / 2))
          << what;
      EXPECT_GT(prober.asked(), 0) << what;
      EXPECT_EQ(prober.failed_rest(), 0) << what;
      EXPECT_EQ(prober.failed_grpc(), 0) << what;
      EXPECT_LE(grown_mib, kBudgetMiB) << what;
      EXPECT_LE(more_threads, kBudgetThreads) << what;
    }
  }
}

}  // namespace
}  // namespace orvane::e2e::reset_flood_e2e_test
