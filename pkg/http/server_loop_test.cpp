// The event loop under the server: many connections on few threads, requests
// that arrive together or in pieces, clients that half-close, read slowly or
// vanish, handlers that take long, and shutdown with connections open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/blocking_hint.h"
#include "pkg/base/loop_fibers.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"

namespace orvane::http::server_loop_test {
namespace {

using namespace std::chrono_literals;

int DialLoop(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "send failed";
    sent += static_cast<size_t>(n);
  }
}

// Appends what arrives within `limit`; true once the peer closed (or reset).
bool ReadFor(int fd, std::chrono::milliseconds limit, std::string& out) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads until `out` holds `count` whole replies with "Content-Length" bodies.
bool ReadReplies(int fd, size_t count, std::string& out, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto complete = [&] {
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t head_end = out.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return false;
      size_t cl = out.find("Content-Length: ", at);
      if (cl == std::string::npos || cl > head_end) return false;
      size_t length = std::stoul(out.substr(cl + 16));
      at = head_end + 4 + length;
      if (at > out.size()) return false;
    }
    return true;
  };
  while (!complete()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return complete();
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int ThreadsNow();

// Waits (boundedly) until the process runs fewer than `n` threads: a thread
// that has finished its work may take a moment to be gone.
bool AwaitThreadsBelow(int n) {
  for (int i = 0; i < 1000; ++i) {
    if (ThreadsNow() < n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

int ThreadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Releases the handlers waiting on it at once.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class ServerLoopTest : public ::testing::Test {
 protected:
  void StartWith(Handler h, ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(std::move(h), std::move(opts));
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }
  void StartEcho(ServerOptions opts = {}) {
    StartWith([](const Request& r, ResponseWriter& w) { w.Reply(200, "text/plain", r.path + ":" + r.body); },
              std::move(opts));
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  void ExpectServing() {
    Client client;
    auto res = client.Do(Context::Background(), ClientRequest{"GET", Url("/still")});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "/still:");
  }
  bool AwaitConnections(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (server_->ActiveConnections() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void TearDown() override {
    if (server_) server_->Shutdown(500ms);
  }
  std::unique_ptr<Server> server_;
};

TEST_F(ServerLoopTest, ManyKeptAliveConnectionsShareAFewThreads) {
  ServerOptions opts;
  opts.loop_threads = 2;
  StartEcho(opts);
  const int threads_before = ThreadsNow();
  constexpr int kConnections = 300;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) fds.push_back(DialLoop(server_->port()));
  for (int round = 0; round < 3; ++round) {
    // Every connection's request goes out before any reply is read.
    for (int i = 0; i < kConnections; ++i) {
      SendAll(fds[i], "GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (int i = 0; i < kConnections; ++i) {
      std::string reply;
      ASSERT_TRUE(ReadReplies(fds[i], 1, reply)) << "connection " << i << " round " << round << ": " << reply;
      EXPECT_TRUE(reply.ends_with("/c" + std::to_string(i) + ":")) << reply;
    }
  }
  EXPECT_EQ(server_->ActiveConnections(), static_cast<size_t>(kConnections));
  // Quick handlers never hold a thread long enough to add one.
  EXPECT_LE(ThreadsNow(), threads_before + 1);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(AwaitConnections(0));
}

TEST_F(ServerLoopTest, RequestsThatArriveTogetherOrInPiecesAreAnsweredInOrder) {
  StartEcho();
  const std::string a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string b = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const std::string c = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string all = a + b + c;
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // where the bytes are split into sends
  };
  const std::vector<Case> cases = {
      {"one send", {}},
      {"split inside a header", {a.size() + 7}},
      {"split inside a body", {a.size() + b.size() - 2}},
      {"split between requests", {a.size(), a.size() + b.size()}},
      {"a byte at a time", [&] {
         std::vector<size_t> every;
         for (size_t i = 1; i < all.size(); ++i) every.push_back(i);
         return every;
       }()},
  };
  for (const auto& tc : cases) {
    int fd = DialLoop(server_->port());
    size_t from = 0;
    for (size_t cut : tc.cuts) {
      SendAll(fd, std::string_view(all).substr(from, cut - from));
      from = cut;
      if (tc.cuts.size() < 5) std::this_thread::sleep_for(20ms);
    }
    SendAll(fd, std::string_view(all).substr(from));
    std::string replies;
    ASSERT_TRUE(ReadReplies(fd, 3, replies)) << tc.name << ": " << replies;
    size_t pa = replies.find("/a:"), pb = replies.find("/b:hello"), pc = replies.find("/c:abc");
    EXPECT_TRUE(pa != std::string::npos && pb != std::string::npos && pc != std::string::npos) << tc.name << replies;
    EXPECT_TRUE(pa < pb && pb < pc) << tc.name << ": " << replies;
    ::close(fd);
  }
  ExpectServing();
}

TEST_F(ServerLoopTest, ContinueIsSentBeforeABodyThatWaitsForIt) {
  StartEcho();
  int fd = DialLoop(server_->port());
  SendAll(fd, "PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (ReadFor(fd, 100ms, got)) break;
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << got;
  SendAll(fd, "data");
  std::string reply;
  ASSERT_TRUE(ReadReplies(fd, 1, reply)) << reply;
  EXPECT_TRUE(reply.ends_with("/up:data")) << reply;
  ::close(fd);
}

TEST_F(ServerLoopTest, AClientThatClosesItsSendingSideStillGetsItsReplies) {
  StartEcho();
  for (int requests : {1, 2}) {
    int fd = DialLoop(server_->port());
    std::string bytes;
    for (int i = 0; i < requests; ++i) bytes += "GET /h" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    SendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::string replies;
    EXPECT_TRUE(ReadFor(fd, 10s, replies)) << "the server kept a half-closed connection";
    ::close(fd);
    for (int i = 0; i < requests; ++i) {
      EXPECT_NE(replies.find("/h" + std::to_string(i) + ":"), std::string::npos) << requests << ": " << replies;
    }
  }
  EXPECT_TRUE(AwaitConnections(0));
}

TEST_F(ServerLoopTest, HandlersThatTakeLongHoldOnlyTheirOwnThreads) {
  Gate gate;
  ServerOptions opts;
  opts.loop_threads = 2;
  StartWith(
      [&](const Request& r, ResponseWriter& w) {
        if (r.path == "/slow") gate.Wait();
        w.Reply(200, "text/plain", r.path);
      },
      opts);
  // Twice as many waiting handlers as the loop keeps threads, their
  // requests arriving together with quick ones (so that a thread may take
  // both kinds in one batch).
  std::vector<int> slow, quick;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(DialLoop(server_->port()));
    quick.push_back(DialLoop(server_->port()));
  }
  for (int i = 0; i < 4; ++i) {
    SendAll(slow[i], "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    SendAll(quick[i], "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int fd : quick) {
    std::string reply;
    EXPECT_TRUE(ReadReplies(fd, 1, reply)) << reply;
    EXPECT_TRUE(reply.ends_with("/quick")) << reply;
    ::close(fd);
  }
  ASSERT_TRUE(gate.AwaitWaiting(4)) << "the waiting handlers did not all start";
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do(Context::Background(), ClientRequest{"GET", Url("/quick")});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "/quick");
  }
  gate.Open();
  for (int fd : slow) {
    std::string reply;
    EXPECT_TRUE(ReadReplies(fd, 1, reply)) << reply;
    EXPECT_TRUE(reply.ends_with("/slow")) << reply;
    ::close(fd);
  }
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
  return n;
}

// A handler that says it is about to wait (a database round trip) gets a
// spare thread started there and then, not a tick later, for as many
// waiting handlers at once as the loop keeps threads; the ones after keep
// their threads until the timer adds spares. A quick request still gets
// through while they all wait.
TEST_F(ServerLoopTest, HandlersAboutToWaitHaveSpareThreadsStartedAtOnceUpToTheLoopsThreads) {
  constexpr int kLoopThreads = 2;
  constexpr int kWaiting = 6;
  Gate gate;
  std::atomic<int> saw_spare{0};
  ServerOptions opts;
  opts.loop_threads = kLoopThreads;
  StartWith(
      [&](const Request& r, ResponseWriter& w) {
        if (r.path == "/wait") {
          const size_t before = ThreadsOfThisProcess();
          WillBlock();
          WillBlock();  // told once per request: a no-op
          if (ThreadsOfThisProcess() > before) saw_spare.fetch_add(1);
          gate.Wait();
        }
        w.Reply(200, "text/plain", r.path);
      },
      opts);
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    // One at a time, so that each handler's count of threads is its own.
    waiting.push_back(DialLoop(server_->port()));
    SendAll(waiting.back(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(gate.AwaitWaiting(i + 1)) << "waiting handler " << i << " did not start";
  }
  EXPECT_EQ(saw_spare.load(), kLoopThreads);
  Client client;
  auto res = client.Do(Context::Background(), ClientRequest{"GET", Url("/quick")});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "/quick");
  gate.Open();
  for (int fd : waiting) {
    std::string reply;
    EXPECT_TRUE(ReadReplies(fd, 1, reply)) << reply;
    ::close(fd);
  }
}

// What a database read does on a loop fiber, as a stand-in: the handler
// parks with the pending flush of its thread; the flush (a round trip of
// 50 ms) answers every handler parked on it at once.
class SlowRoundTrip final : public ParkedFlush {
 public:
  SlowRoundTrip(LoopFibers& fibers, std::atomic<int>& most_at_once) : fibers_(fibers), most_at_once_(most_at_once) {}
  void Join(LoopFibers::Fiber* f) { parked_.push_back(f); }
  void Run() noexcept override {
    int seen = most_at_once_.load();
    while (seen < static_cast<int>(parked_.size()) && !most_at_once_.compare_exchange_weak(seen, static_cast<int>(parked_.size()))) {
    }
    std::this_thread::sleep_for(50ms);
    for (auto* f : parked_) fibers_.Resume(f);
  }

 private:
  LoopFibers& fibers_;
  std::atomic<int>& most_at_once_;
  std::vector<LoopFibers::Fiber*> parked_;
};

// A handler that parks gives its loop thread to the thread's other
// connections: with one loop thread, the requests of many clients wait for
// one round trip together, and each connection keeps the rest of what it
// sent (a second request in the same send) while others are read.
TEST_F(ServerLoopTest, HandlersThatParkShareOneRoundTripAndKeepTheirOwnInput) {
  static int owner;
  std::atomic<int> most_at_once{0}, not_on_fiber{0};
  ServerOptions opts;
  opts.loop_threads = 1;
  StartWith(
      [&](const Request& r, ResponseWriter& w) {
        LoopFibers* fibers = LoopFibers::Current();
        if (fibers == nullptr) {
          not_on_fiber.fetch_add(1);
        } else {
          auto* trip = static_cast<SlowRoundTrip*>(fibers->FlushOf(&owner));
          if (trip == nullptr) {
            auto made = std::make_unique<SlowRoundTrip>(*fibers, most_at_once);
            trip = made.get();
            fibers->AddFlush(&owner, std::move(made));
          }
          trip->Join(fibers->Self());
          fibers->Park();
        }
        w.Reply(200, "text/plain", r.path);
      },
      opts);
  constexpr int kClients = 16;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(DialLoop(server_->port()));
  for (int i = 0; i < kClients; ++i) {
    const std::string n = std::to_string(i);
    SendAll(fds[i], "GET /first" + n + " HTTP/1.1\r\nHost: x\r\n\r\nGET /second" + n + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < kClients; ++i) {
    std::string replies;
    ASSERT_TRUE(ReadReplies(fds[i], 2, replies)) << i << ": " << replies;
    const std::string n = std::to_string(i);
    const size_t first = replies.find("\r\n\r\n/first" + n);
    const size_t second = replies.find("\r\n\r\n/second" + n);
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << replies;
    ::close(fds[i]);
  }
  EXPECT_EQ(not_on_fiber.load(), 0);
  // Sent well within the first round trip: while it went, the thread (or
  // a spare started because it was held) took the others together.
  EXPECT_GE(most_at_once.load(), kClients / 4);
}

// What a quick database read does on a loop fiber: the handler parks with its
// thread's pending flush, which answers every handler parked on it at once,
// well within a tick.
class QuickRoundTrip final : public ParkedFlush {
 public:
  explicit QuickRoundTrip(LoopFibers& fibers) : fibers_(fibers) {}
  void Join(LoopFibers::Fiber* f) { parked_.push_back(f); }
  void Run() noexcept override {
    for (auto* f : parked_) fibers_.Resume(f);
  }

  // Parks the calling handler on its thread's round trip; false off a fiber.
  static bool Park() {
    static int owner;
    LoopFibers* fibers = LoopFibers::Current();
    if (fibers == nullptr) return false;
    auto* trip = static_cast<QuickRoundTrip*>(fibers->FlushOf(&owner));
    if (trip == nullptr) {
      auto made = std::make_unique<QuickRoundTrip>(*fibers);
      trip = made.get();
      fibers->AddFlush(&owner, std::move(made));
    }
    trip->Join(fibers->Self());
    fibers->Park();
    return true;
  }

 private:
  LoopFibers& fibers_;
  std::vector<LoopFibers::Fiber*> parked_;
};

// Clients that each send `path` one request after another, reading every
// reply, until stopped. Each is a thread of this process.
class SteadyLoad {
 public:
  SteadyLoad(uint16_t port, int clients, std::string path) {
    for (int i = 0; i < clients; ++i) {
      clients_.emplace_back([this, port, path] {
        int fd = DialLoop(port);
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        while (!stop_.load()) {
          SendAll(fd, request);
          std::string reply;
          if (!ReadReplies(fd, 1, reply) || !reply.ends_with(path)) {
            failed_.fetch_add(1);
            break;
          }
          answered_.fetch_add(1);
        }
        ::close(fd);
      });
    }
  }
  ~SteadyLoad() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : clients_) {
      if (t.joinable()) t.join();
    }
  }
  int clients() const { return static_cast<int>(clients_.size()); }
  int answered() const { return answered_.load(); }
  int failed() const { return failed_.load(); }

 private:
  std::vector<std::thread> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0}, failed_{0};
};

// One request on a connection of its own, answered with its path.
void ExpectAnswered(uint16_t port, const std::string& path) {
  int fd = DialLoop(port);
  SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply;
  EXPECT_TRUE(ReadReplies(fd, 1, reply)) << reply;
  EXPECT_TRUE(reply.ends_with(path)) << reply;
  ::close(fd);
}

// The loop threads running now: the process's threads but the load's
// clients. `base` is that count before the load.
int LoopThreadsNow(const SteadyLoad& load) { return ThreadsNow() - load.clients(); }

// Handlers that park for a quick read hand their thread back to its loop at
// once: however many are parked at a time, the thread is not held, and
// under steady load from several clients no spare thread starts.
TEST_F(ServerLoopTest, HandlersThatParkUnderSteadyLoadStartNoSpareThreads) {
  std::atomic<int> not_on_fiber{0};
  ServerOptions opts;
  opts.loop_threads = 2;
  StartWith(
      [&](const Request& r, ResponseWriter& w) {
        if (!QuickRoundTrip::Park()) not_on_fiber.fetch_add(1);
        w.Reply(200, "text/plain", r.path);
      },
      opts);
  ExpectAnswered(server_->port(), "/first");  // the loop threads and the timer are started
  const int base = ThreadsNow();
  SteadyLoad load(server_->port(), 4, "/read");
  int most = 0;
  for (auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) {
    most = std::max(most, LoopThreadsNow(load));
    std::this_thread::sleep_for(2ms);
  }
  load.Stop();
  EXPECT_EQ(load.failed(), 0);
  EXPECT_GT(load.answered(), 100);
  EXPECT_EQ(not_on_fiber.load(), 0);
  // One spare may start when the machine leaves a loop thread unscheduled
  // for a tick; a thread counted held while its handlers park starts them
  // tick after tick.
  EXPECT_LE(most, base + 1) << "threads before the load: " << base << ", at most during it: " << most;
}

// A handler that blocks its thread for many ticks gets a spare started; once
// it returns, the spare ends while quick requests go on keeping every
// thread's waits short, and the load is served throughout. A table of both
// ways of serving.
TEST_F(ServerLoopTest, ASpareStartedForAHeldThreadEndsOnceNoneIsHeldEvenUnderLoad) {
  const int without_server = ThreadsNow();
  for (const bool on_fibers : {true, false}) {
    SCOPED_TRACE(on_fibers ? "served on fibers" : "served on the loop threads");
    ASSERT_TRUE(AwaitThreadsBelow(without_server + 1)) << "the last server's threads did not end";
    Gate gate;
    ServerOptions opts;
    opts.loop_threads = 2;
    opts.serve_on_fibers = on_fibers;
    StartWith(
        [&](const Request& r, ResponseWriter& w) {
          if (r.path == "/hold") gate.Wait();
          else QuickRoundTrip::Park();
          w.Reply(200, "text/plain", r.path);
        },
        opts);
    ExpectAnswered(server_->port(), "/first");
    const int base = ThreadsNow();
    SteadyLoad load(server_->port(), 4, "/read");
    int held = DialLoop(server_->port());
    SendAll(held, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(gate.AwaitWaiting(1));
    // Conditions with bounds that hold on a busy machine: a tick there may
    // come late, and a spare may start and end for a thread the machine
    // left unscheduled; what counts is that the count comes down to the
    // base once nothing is held.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (LoopThreadsNow(load) <= base && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    const int with_spare = LoopThreadsNow(load);
    EXPECT_GT(with_spare, base) << "no spare started for the held thread";
    gate.Open();
    std::string reply;
    EXPECT_TRUE(ReadReplies(held, 1, reply)) << reply;
    ::close(held);
    const int answered_before = load.answered();
    const auto opened = std::chrono::steady_clock::now();
    until = opened + 30s;  // the idle time of a spare, with room for a busy machine
    while (LoopThreadsNow(load) > base && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    const int after = LoopThreadsNow(load);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
    EXPECT_GT(load.answered(), answered_before + 100) << "the load did not go on";
    load.Stop();
    EXPECT_EQ(load.failed(), 0);
    EXPECT_LE(after, base) << "threads before: " << base << ", with the spare: " << with_spare
                           << ", after " << took.count() << " ms: " << after;
    server_->Shutdown(500ms);
    server_.reset();
  }
}

// With a bound of its own on waiting handlers (the connections of a
// database pool, say), that many handlers about to wait each get a spare
// started at once, beyond the loop's threads; the one after keeps its
// thread. Requests on other connections are answered while they all wait.
TEST_F(ServerLoopTest, WaitingHandlersUpToTheirOwnBoundStepAsideBeyondTheLoopsThreads) {
  constexpr int kLoopThreads = 2;
  constexpr int kBound = 5;
  Gate gate;
  std::atomic<int> saw_spare{0};
  ServerOptions opts;
  opts.loop_threads = kLoopThreads;
  opts.max_waiting_aside = kBound;
  StartWith(
      [&](const Request& r, ResponseWriter& w) {
        if (r.path == "/wait") {
          const size_t before = ThreadsOfThisProcess();
          WillBlock();
          if (ThreadsOfThisProcess() > before) saw_spare.fetch_add(1);
          gate.Wait();
        }
        w.Reply(200, "text/plain", r.path);
      },
      opts);
  std::vector<int> waiting;
  for (int i = 0; i < kBound + 1; ++i) {
    waiting.push_back(DialLoop(server_->port()));
    SendAll(waiting.back(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(gate.AwaitWaiting(i + 1)) << "waiting handler " << i << " did not start";
  }
  EXPECT_EQ(saw_spare.load(), kBound);
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do(Context::Background(), ClientRequest{"GET", Url("/quick")});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "/quick");
  }
  gate.Open();
  for (int fd : waiting) {
    std::string reply;
    EXPECT_TRUE(ReadReplies(fd, 1, reply)) << reply;
    EXPECT_TRUE(reply.ends_with("/wait")) << reply;
    ::close(fd);
  }
}

// Replies of different shapes one after another on the same connections,
// whose heads are built in a buffer each loop thread keeps: every reply
// carries its own fields only, also after one too large to keep the buffer.
TEST_F(ServerLoopTest, EachReplyCarriesOnlyItsOwnHeaderFields) {
  StartWith([](const Request& r, ResponseWriter& w) {
    Response res;
    if (r.path == "/many") {
      for (int i = 0; i < 8; ++i) res.headers.Set("X-Field-" + std::to_string(i), std::string(40, 'a' + i));
    } else if (r.path == "/huge") {
      res.headers.Set("X-Huge", std::string(40 * 1024, 'h'));
    }
    res.headers.Set("Content-Type", "text/plain");
    res.body = r.path;
    w.Reply(std::move(res));
  });
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) fds.push_back(DialLoop(server_->port()));
  for (const char* path : {"/many", "/few", "/huge", "/few", "/many", "/few"}) {
    for (int fd : fds) {
      SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string reply;
      ASSERT_TRUE(ReadReplies(fd, 1, reply)) << reply;
      const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
      const std::string_view p(path);
      EXPECT_TRUE(reply.ends_with(p)) << reply;
      EXPECT_EQ(head.find("X-Field-") != std::string::npos, p == "/many") << head;
      EXPECT_EQ(head.find("X-Huge: hhh") != std::string::npos, p == "/huge") << head.substr(0, 200);
      EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(p.size())), std::string::npos) << head.substr(0, 200);
      EXPECT_EQ(head.find("Content-Length", head.find("Content-Length") + 1), std::string::npos) << head.substr(0, 200);
    }
  }
  for (int fd : fds) ::close(fd);
}

// The read limits bound waiting for the client, not the handler: a reply that
// takes longer than all of them still goes out whole, and the connection then
// serves its next request.
TEST_F(ServerLoopTest, AHandlerSlowerThanTheReadLimitsStillAnswers) {
  ServerOptions opts;
  opts.header_timeout = 100ms;
  opts.idle_timeout = 100ms;
  opts.stall_timeout = 100ms;
  StartWith(
      [](const Request& r, ResponseWriter& w) {
        if (r.path == "/slow") std::this_thread::sleep_for(400ms);
        w.Reply(200, "text/plain", r.path);
      },
      opts);
  int fd = DialLoop(server_->port());
  SendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply;
  ASSERT_TRUE(ReadReplies(fd, 1, reply)) << reply;
  EXPECT_TRUE(reply.ends_with("/slow")) << reply;
  SendAll(fd, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string next;
  ASSERT_TRUE(ReadReplies(fd, 1, next)) << next;
  EXPECT_TRUE(next.ends_with("/next")) << next;
  // Then the idle limit closes it.
  std::string rest;
  EXPECT_TRUE(ReadFor(fd, 10s, rest));
  ::close(fd);
}

TEST_F(ServerLoopTest, ALargeReplyGoesAtTheReadersPaceAndAStalledReaderIsCutOff) {
  const std::string body(24 << 20, 'r');
  ServerOptions opts;
  // Room in the socket shows only once the reader has taken a good part of
  // what is queued, which a loaded machine may take a while to get to.
  opts.stall_timeout = 1500ms;
  opts.loop_threads = 2;
  StartWith(
      [&](const Request& r, ResponseWriter& w) {
        if (r.path == "/big") return w.Reply(200, "application/octet-stream", body);
        w.Reply(200, "text/plain", r.path + ":");
      },
      opts);
  // A reader that takes a little at a time, never pausing as long as the
  // stall limit, gets all of it.
  {
    int fd = DialLoop(server_->port());
    SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    const size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(body.size())), std::string::npos);
    EXPECT_EQ(got.size() - head_end - 4, body.size());
  }
  // Readers that take nothing: each holds its writer until the stall limit,
  // while others are served.
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(DialLoop(server_->port()));
    SendAll(stalled.back(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ExpectServing();
  EXPECT_TRUE(AwaitConnections(0)) << "a stalled reader was kept";
  for (int fd : stalled) {
    std::string got;
    EXPECT_TRUE(ReadFor(fd, 10s, got));
    EXPECT_LT(got.size(), body.size());
    ::close(fd);
  }
}

TEST_F(ServerLoopTest, ClientsThatVanishMidwayLeaveNothingBehind) {
  const std::string body(8 << 20, 'v');
  StartWith([&](const Request& r, ResponseWriter& w) {
    if (r.path == "/big") return w.Reply(200, "text/plain", body);
    if (r.path == "/stream") {
      w.WriteHeader(200, Headers());
      while (w.Write(std::string(64 * 1024, 's'))) {
      }
      return;
    }
    w.Reply(200, "text/plain", r.path + ":");
  });
  const std::vector<std::string> cases = {
      "GET /a HTTP/1.1\r\nHo",
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc",
      "GET /big HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (bool reset : {false, true}) {
    for (const auto& bytes : cases) {
      int fd = DialLoop(server_->port());
      SendAll(fd, bytes);
      std::string some;
      ReadFor(fd, 50ms, some);
      if (reset) {
        linger hard{1, 0};  // close with a reset instead of an orderly end
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      ::close(fd);
    }
  }
  EXPECT_TRUE(AwaitConnections(0));
  ExpectServing();
}

TEST_F(ServerLoopTest, ShutdownWithConnectionsOpenFinishesWhatIsInHand) {
  Gate gate;
  StartWith([&](const Request& r, ResponseWriter& w) {
    if (r.path == "/work") gate.Wait();
    w.Reply(200, "text/plain", r.path + ":" + r.body);
  });
  const int threads_before_connections = ThreadsNow();
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(DialLoop(server_->port()));
    SendAll(idle.back(), "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply;
    ASSERT_TRUE(ReadReplies(idle.back(), 1, reply));
  }
  int silent = DialLoop(server_->port());
  int half_header = DialLoop(server_->port());
  SendAll(half_header, "GET /h HTTP/1.1\r\n");
  int in_body = DialLoop(server_->port());
  SendAll(in_body, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc");
  int in_handler = DialLoop(server_->port());
  SendAll(in_handler, "GET /work HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.AwaitWaiting(1));
  ASSERT_TRUE(AwaitConnections(24));

  std::atomic<bool> finished{false};
  std::thread stopper([&] { finished = server_->Shutdown(10s); });
  // Idle connections, and those with no request in hand, go at once.
  for (int fd : idle) {
    std::string rest;
    EXPECT_TRUE(ReadFor(fd, 5s, rest)) << "an idle connection outlived the start of shutdown";
    EXPECT_EQ(rest, "");
    ::close(fd);
  }
  for (int fd : {silent, half_header}) {
    std::string rest;
    EXPECT_TRUE(ReadFor(fd, 5s, rest));
    ::close(fd);
  }
  // The requests in hand complete within the grace period, and the replies
  // say that the connection closes.
  SendAll(in_body, "def");
  gate.Open();
  for (auto [fd, tail] : {std::pair{in_body, "/body:abcdef"}, std::pair{in_handler, "/work:"}}) {
    std::string reply;
    EXPECT_TRUE(ReadFor(fd, 5s, reply)) << tail;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(tail)) << reply;
    ::close(fd);
  }
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  // The loop threads are gone with it.
  EXPECT_TRUE(AwaitThreadsBelow(threads_before_connections));
  // A connection handed over afterwards is closed at once.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  server_->ServeFd(fds[0], "GET / HTTP/1.1\r\n\r\n");
  std::string after;
  EXPECT_TRUE(ReadFor(fds[1], 5s, after));
  EXPECT_EQ(after, "");
  ::close(fds[1]);
}

}  // namespace
}  // namespace orvane::http::server_loop_test
