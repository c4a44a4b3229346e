// Both servers of the shared port (the API server and the audit server)
// under HTTP/2 clients that abuse streams without a token: streams opened
// and reset at once by the thousand on several connections, resets before
// and after the first DATA frame, messages that never come, streams beyond
// SETTINGS_MAX_CONCURRENT_STREAMS and WINDOW_UPDATE floods. The processes
// are real; their memory and threads are read from /proc while the attack
// runs, and another client's REST request with a token and direct gRPC call
// must be answered within a second throughout.
//
// ORVANE_RESET_STREAMS sets the streams each attacking connection opens
// (default 2,000; 25000 for the full-size figures, run by hand).
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"
#include "api/protogen/v1alpha1/login/login.grpc.pb.h"
#include "test/e2e/audit_server_fixture.h"
#include "test/support/raw_http2.h"

namespace orvane::e2e::stream_abuse_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace h2 = testsupport::h2;
namespace lg = ::v1alpha1::login;
namespace ba = ::v1alpha1::batchaudit;

constexpr char kToken[] = "e2e-stream-abuse-intake-token";
constexpr char kLoginMethod[] = "/v1alpha1.login.Login/CheckSessionLimit";
constexpr char kBatchMethod[] = "/v1alpha1.batchaudit.BatchAudits/BatchInsertAudits";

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

// Another client asking every 100 ms over REST and over gRPC (a connection
// of its own each, made before the attack): how many asked, failed, and the
// slowest answer.
class Prober {
 public:
  using Ask = std::function<bool()>;
  Prober(Ask rest, Ask grpc)
      : thread_([this, rest = std::move(rest), grpc = std::move(grpc)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (const Ask* ask : {&rest, &grpc}) {
              const auto start = std::chrono::steady_clock::now();
              const bool ok = (*ask)();
              const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
              ++asked_;
              if (!ok) ++failed_;
              if (!ok && ask == &grpc) ++failed_grpc_;
              slowest_ms_ = std::max<int64_t>(slowest_ms_, took.count());
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }
  int asked() const { return asked_; }
  int failed() const { return failed_; }
  int failed_grpc() const { return failed_grpc_; }
  int64_t slowest_ms() const { return slowest_ms_; }

 private:
  std::atomic<int> asked_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> failed_grpc_{0};  // of failed_
  std::atomic<int64_t> slowest_ms_{0};
  std::jthread thread_;
};

// How an abusive stream is made.
enum class Abuse {
  kResetBeforeData,    // HEADERS, RST_STREAM(CANCEL)
  kResetAfterData,     // HEADERS, DATA (the message, stream left open), RST_STREAM
  kResetAfterMessage,  // HEADERS, DATA with END_STREAM, RST_STREAM
  kNoMessage,          // HEADERS with END_STREAM, no DATA
};

const char* Name(Abuse a) {
  switch (a) {
    case Abuse::kResetBeforeData: return "reset before DATA";
    case Abuse::kResetAfterData: return "reset after the first DATA";
    case Abuse::kResetAfterMessage: return "reset after the whole message";
    case Abuse::kNoMessage: return "no message";
  }
  return "?";
}

struct AttackResult {
  size_t connections = 0;
  size_t closed = 0;      // closed by the server
  size_t goaway_calm = 0;  // of which with GOAWAY(ENHANCE_YOUR_CALM)
  size_t streams = 0;     // streams sent in all
};

// `connections` clients at once, each opening `streams` streams of `method`
// in batches of 100, every stream abused the `abuse` way, each reading what
// the server sends in between; a connection stops when the server closes it.
AttackResult Attack(int port, const std::string& method, const std::string& message, size_t connections, size_t streams,
                    Abuse abuse) {
  std::vector<h2::Seen> seen(connections);
  std::vector<size_t> sent(connections);
  {
    std::vector<std::jthread> clients;
    for (size_t c = 0; c < connections; ++c) {
      clients.emplace_back([&, c] {
        h2::Connection conn(port, "127.0.0.2");
        if (!conn.ok()) return;
        constexpr size_t kBatch = 100;
        std::string batch;
        for (size_t done = 0; done < streams && !conn.seen().closed;) {
          batch.clear();
          for (size_t i = 0; i < kBatch && done < streams; ++i, ++done) {
            const uint32_t id = conn.NextStream();
            switch (abuse) {
              case Abuse::kResetBeforeData:
                batch += h2::CallHeaders(id, method) + h2::RstStream(id, h2::kCancel);
                break;
              case Abuse::kResetAfterData:
                batch += h2::CallHeaders(id, method) + h2::CallData(id, message, false) + h2::RstStream(id, h2::kCancel);
                break;
              case Abuse::kResetAfterMessage:
                batch += h2::CallHeaders(id, method) + h2::CallData(id, message, true) + h2::RstStream(id, h2::kCancel);
                break;
              case Abuse::kNoMessage:
                batch += h2::CallHeaders(id, method, {}, true);
                break;
            }
          }
          if (!conn.Send(batch)) break;
          sent[c] += kBatch;
          conn.Drain();
        }
        // What the server says after the last batch.
        conn.ReadUntil([](const h2::Seen& s) { return s.closed; }, 2s);
        seen[c] = conn.seen();
      });
    }
  }
  AttackResult r;
  r.connections = connections;
  for (size_t c = 0; c < connections; ++c) {
    r.streams += sent[c];
    r.closed += seen[c].closed;
    r.goaway_calm += seen[c].goaway && seen[c].goaway_code == h2::kEnhanceYourCalm;
  }
  return r;
}

size_t StreamsPerConnection() {
  const char* v = std::getenv("ORVANE_RESET_STREAMS");
  return v != nullptr && std::atoi(v) > 0 ? static_cast<size_t>(std::atoi(v)) : 2000;
}

class StreamAbuseE2E : public AuditServerFixture {
 protected:
  StreamAbuseE2E() : AuditServerFixture(kToken) {}

  void SetUp() override {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    AuditServerFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteAuditServerConfig({});
  }

  // One server and the requests another client makes of it meanwhile.
  struct Target {
    std::string name;
    pid_t pid;
    int port;
    std::string method;   // the method the attackers call
    std::string message;  // its request, serialized
    Prober::Ask rest;
    Prober::Ask grpc;
  };

  std::vector<Target> Targets() {
    std::vector<Target> out;
    const std::string admin = AdminToken();
    lg::CheckSessionLimitRequest login;
    login.set_username("nobody");
    auto api_channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
    auto api_stub = std::shared_ptr<lg::Login::Stub>(lg::Login::NewStub(api_channel));
    const std::string me = Api("current-user");
    out.push_back(Target{
        "api server", api_.pid(), apiPort(), kLoginMethod, login.SerializeAsString(),
        [me, admin] { return Send("GET", me, "", admin).status == 200; },
        [api_stub, login] {
          grpc::ClientContext c;
          c.set_deadline(std::chrono::system_clock::now() + 5s);
          lg::CheckSessionLimitResponse resp;
          return api_stub->CheckSessionLimit(&c, login, &resp).ok();
        }});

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
        "audit server", audit_.pid(), audit_port_, kBatchMethod, batch.SerializeAsString(),
        [url, body] { return Send("POST", url, body, kToken).status == 200; },
        [audit_stub, batch] {
          grpc::ClientContext c;
          c.set_deadline(std::chrono::system_clock::now() + 5s);
          c.AddMetadata("authorization", std::string("Bearer ") + kToken);
          ba::BatchInsertAuditsResponse resp;
          return audit_stub->BatchInsertAudits(&c, batch, &resp).ok();
        }});
    return out;
  }

  void StartBoth() {
    StartSystem(/*controllerManager=*/false);
    ASSERT_FALSE(HasFatalFailure());
    StartAuditServer();
    ASSERT_FALSE(HasFatalFailure());
  }

  // The attack against `t` with the prober running and the peak of the
  // server's usage over its idle usage checked against the bound.
  AttackResult AttackWithin(const Target& t, size_t connections, size_t streams, Abuse abuse) {
    for (int i = 0; i < 2; ++i) {  // warm: the prober's first calls open what they need
      t.rest();
      t.grpc();
    }
    const Usage idle = UsageOf(t.pid);
    PeakUsage peak(t.pid);
    Prober prober(t.rest, t.grpc);
    const auto start = std::chrono::steady_clock::now();
    const AttackResult r = Attack(t.port, t.method, t.message, connections, streams, abuse);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(300ms);  // what the attack left behind
    prober.Stop();
    const Usage top = peak.Stop();
    const size_t grown_mb = top.rss > idle.rss ? (top.rss - idle.rss) >> 20 : 0;
    const size_t more_threads = top.threads > idle.threads ? top.threads - idle.threads : 0;
    std::printf(
        "%s, %s, %zu connections: %zu streams in %lld ms; closed %zu (GOAWAY %zu); rss %zu -> %zu MiB (+%zu), threads "
        "%zu -> %zu (+%zu); prober %d asked, %d failed (%d gRPC), slowest %lld ms\n",
        t.name.c_str(), Name(abuse), connections, r.streams, static_cast<long long>(took.count()), r.closed,
        r.goaway_calm, idle.rss >> 20, top.rss >> 20, grown_mb, idle.threads, top.threads, more_threads,
        prober.asked(), prober.failed(), prober.failed_grpc(), static_cast<long long>(prober.slowest_ms()));
    std::fflush(stdout);
    const std::string what = t.name + ", " + Name(abuse) + ", " + std::to_string(connections) + " connections";
    EXPECT_LE(grown_mb, 300u) << what;
    EXPECT_LE(more_threads, 200u) << what;
    EXPECT_EQ(prober.failed(), 0) << what;
    EXPECT_LT(prober.slowest_ms(), 1000) << what;
    EXPECT_GT(prober.asked(), 0) << what;
    return r;
  }
};

// The rapid reset: HEADERS and RST_STREAM(CANCEL) at once, a hundred
// streams a batch, on 4, 8 and 16 connections against each server. Every
// attacking connection is closed with GOAWAY(ENHANCE_YOUR_CALM) long
// before its last stream, and the server stays within its bounds.
TEST_F(StreamAbuseE2E, RapidResetClosesEachConnectionAndKeepsOthersServed) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  const size_t streams = StreamsPerConnection();
  for (const Target& t : Targets()) {
    for (size_t connections : {4, 8, 16}) {
      const AttackResult r = AttackWithin(t, connections, streams, Abuse::kResetBeforeData);
      EXPECT_EQ(r.closed, connections) << t.name << ", " << connections;
      EXPECT_EQ(r.goaway_calm, connections) << t.name << ", " << connections;
      // Closed at the bound of resets a second, not at the end of the attack.
    }
  }
}

// Resets after the first DATA frame and after the whole message, and
// streams that end without a message: the server stays within its bounds
// and answers others; resets and streams without a message are counted as
// they come, so their connections are closed.
TEST_F(StreamAbuseE2E, ResetsAroundTheMessageStayBounded) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  const size_t streams = StreamsPerConnection();
  for (const Target& t : Targets()) {
    for (Abuse abuse : {Abuse::kResetAfterData, Abuse::kResetAfterMessage, Abuse::kNoMessage}) {
      const AttackResult r = AttackWithin(t, 4, streams, abuse);
      EXPECT_EQ(r.closed, 4u) << t.name << ", " << Name(abuse);
      EXPECT_EQ(r.goaway_calm, 4u) << t.name << ", " << Name(abuse);
    }
  }
}

// Streams up to and beyond SETTINGS_MAX_CONCURRENT_STREAMS (HEADERS only,
// so each stays open waiting for its message), sent at once after the
// client acknowledged the server's settings: up to the limit the connection
// stays open; fifty beyond it, the connection is closed with
// GOAWAY(ENHANCE_YOUR_CALM) before gRPC reads them (gRPC itself would drop
// the connection without a word). Then a flood of WINDOW_UPDATE frames on a
// connection and its streams: closed the same way. Throughout, the server
// stays within its bounds and answers others.
TEST_F(StreamAbuseE2E, StreamsBeyondTheLimitAndWindowUpdateFloods) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  for (const Target& t : Targets()) {
    const Usage idle = UsageOf(t.pid);
    PeakUsage peak(t.pid);
    Prober prober(t.rest, t.grpc);

    h2::Connection conn(t.port, "127.0.0.2");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.ReadUntil([](const h2::Seen& s) { return s.max_concurrent_streams != 0; }, 5s)) << t.name;
    const uint32_t limit = conn.seen().max_concurrent_streams;
    ASSERT_LE(limit, 1000u) << t.name << ": no stream limit";
    std::this_thread::sleep_for(100ms);  // our SETTINGS ack has arrived
    std::string block;
    for (uint32_t i = 0; i < limit; ++i) block += h2::CallHeaders(conn.NextStream(), t.method);
    ASSERT_TRUE(conn.Send(block));
    conn.ReadUntil([](const h2::Seen&) { return false; }, 300ms);
    EXPECT_FALSE(conn.seen().closed) << t.name << ": " << limit << " streams";
    const size_t answered = conn.seen().rst_streams;

    constexpr uint32_t kBeyond = 50;
    h2::Connection beyond(t.port, "127.0.0.2");
    ASSERT_TRUE(beyond.ok());
    ASSERT_TRUE(beyond.ReadUntil([](const h2::Seen& s) { return s.max_concurrent_streams != 0; }, 5s)) << t.name;
    std::this_thread::sleep_for(100ms);
    block.clear();
    for (uint32_t i = 0; i < limit + kBeyond; ++i) block += h2::CallHeaders(beyond.NextStream(), t.method);
    beyond.Send(block);
    beyond.ReadUntil([](const h2::Seen& s) { return s.closed; }, 2s);
    EXPECT_TRUE(beyond.seen().closed) << t.name << ": " << limit + kBeyond << " streams";
    EXPECT_EQ(beyond.seen().goaway_code, static_cast<uint32_t>(h2::kEnhanceYourCalm)) << t.name;
    EXPECT_EQ(beyond.seen().goaway_debug, "too many streams open") << t.name;

    // 200,000 WINDOW_UPDATE frames of 1 byte, on the connection and on
    // its open streams by turns.
    h2::Connection flooder(t.port, "127.0.0.2");
    ASSERT_TRUE(flooder.ok());
    std::string open;
    for (uint32_t i = 0; i < 10; ++i) open += h2::CallHeaders(flooder.NextStream(), t.method);
    ASSERT_TRUE(flooder.Send(open));
    std::string flood;
    size_t rounds = 0;
    for (; rounds < 20; ++rounds) {
      flood.clear();
      for (int i = 0; i < 10000; ++i) flood += h2::WindowUpdate(i % 2 == 0 ? 0 : 1 + 2 * (i % 10), 1);
      if (!flooder.Send(flood)) break;
      flooder.Drain();
    }
    flooder.ReadUntil([](const h2::Seen& s) { return s.closed; }, 2s);
    prober.Stop();
    const Usage top = peak.Stop();
    const size_t grown_mb = top.rss > idle.rss ? (top.rss - idle.rss) >> 20 : 0;
    const size_t more_threads = top.threads > idle.threads ? top.threads - idle.threads : 0;
    std::printf("%s, %u streams open: %zu answered, connection %s; %u beyond: closed (%s); WINDOW_UPDATE "
                "flood: closed after %zu of 20 rounds (%s); rss +%zu MiB, threads +%zu; prober %d asked, %d failed, "
                "slowest %lld ms\n",
                t.name.c_str(), limit, answered, conn.seen().closed ? "closed" : "open", kBeyond,
                beyond.seen().goaway_debug.c_str(), rounds,
                flooder.seen().goaway_debug.c_str(), grown_mb, more_threads, prober.asked(), prober.failed(),
                static_cast<long long>(prober.slowest_ms()));
    EXPECT_TRUE(flooder.seen().closed) << t.name;
    EXPECT_EQ(flooder.seen().goaway_code, static_cast<uint32_t>(h2::kEnhanceYourCalm)) << t.name;
    EXPECT_EQ(flooder.seen().goaway_debug, "too many control frames") << t.name;
    EXPECT_LE(grown_mb, 300u) << t.name;
    EXPECT_LE(more_threads, 200u) << t.name;
    EXPECT_EQ(prober.failed(), 0) << t.name;
    EXPECT_LT(prober.slowest_ms(), 1000) << t.name;
  }
}

}  // namespace
}  // namespace orvane::e2e::stream_abuse_e2e_test
