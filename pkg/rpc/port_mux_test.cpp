#include "pkg/rpc/port_mux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/server.h"

namespace orvane::rpc::port_mux_test {
namespace {

TEST(PortMux, ClassifyPrefix) {
  struct {
    std::string bytes;
    Protocol want;
  } cases[] = {
      {"", Protocol::kNeedMore},
      {"P", Protocol::kNeedMore},
      {"PR", Protocol::kNeedMore},
      {"PRI * HTTP/2.0\r\n", Protocol::kNeedMore},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Protocol::kHttp2},
      {"PO", Protocol::kNeedMore},
      {"POST /x HTTP/1.1", Protocol::kHttp1},
      {"PUT ", Protocol::kHttp1},
      {"GET / HTTP/1.1\r\n", Protocol::kHttp1},
      {"OPTIONS * HTTP/1.1", Protocol::kHttp1},
      {"CONNECT a:1 HTTP/1.1", Protocol::kHttp1},
      {"PATCH /x HTTP/1.1", Protocol::kHttp1},
      {"PATC", Protocol::kNeedMore},
      {"TRACE / HTTP/1.1", Protocol::kHttp1},
      // Any token is a method; the router answers those it does not serve.
      {"PROPFIND / HTTP/1.1", Protocol::kHttp1},
      {"M-SEARCH * HTTP/1.1", Protocol::kHttp1},
      {"PRI / HTTP/1.1", Protocol::kHttp1},  // shares "PRI " with the HTTP/2 preface, then differs
      {"PRI ", Protocol::kNeedMore},
      {" GET / HTTP/1.1", Protocol::kUnknown},
      {"GET\r\n", Protocol::kUnknown},
      {"G(T / HTTP/1.1", Protocol::kUnknown},
      {std::string(24, 'A') + " / HTTP/1.1", Protocol::kHttp1},
      {std::string(25, 'A') + " / HTTP/1.1", Protocol::kUnknown},  // longer than any method name
      {"\x16\x03\x01", Protocol::kUnknown},  // a TLS hello
      {std::string("\0\1\2", 3), Protocol::kUnknown},
      {"garbage\r\n", Protocol::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyPrefix(c.bytes), c.want) << c.bytes;
}

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// True when the peer closes the connection within `ms`.
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

struct Handed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // protocol, first bytes

  PortMux::FdHandler For(std::string name) {
    return [this, name](int fd) {
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ::close(fd);
      std::lock_guard lock(mu);
      got.emplace_back(name, std::string(buf, n > 0 ? n : 0));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

TEST(PortMux, HandsOverWithoutLosingBytesAndClosesTheRest) {
  std::atomic<int> fatal{0};
  PortMuxOptions options;
  options.sniff_timeout = std::chrono::milliseconds(300);
  options.on_fatal = [&](const Error&) { ++fatal; };
  PortMux mux(options);
  ASSERT_TRUE(mux.Listen("127.0.0.1", 0));
  Handed handed;
  mux.OnGrpc(handed.For("grpc"));
  mux.OnHttp(handed.For("http"));
  mux.Start();

  // A silent (half-open) connection must not hold up the others.
  int silent = Dial(mux.port());
  int partial = Dial(mux.port());
  ASSERT_EQ(::send(partial, "PR", 2, 0), 2);

  int h2 = Dial(mux.port());
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  ASSERT_EQ(::send(h2, preface.data(), preface.size(), 0), static_cast<ssize_t>(preface.size()));
  int h1 = Dial(mux.port());
  ASSERT_EQ(::send(h1, "GET / HTTP/1.1\r\n", 16, 0), 16);
  ASSERT_TRUE(handed.WaitFor(2));
  {
    std::lock_guard lock(handed.mu);
    std::sort(handed.got.begin(), handed.got.end());
    EXPECT_EQ(handed.got[0], std::make_pair(std::string("grpc"), preface));
    EXPECT_EQ(handed.got[1], std::make_pair(std::string("http"), std::string("GET / HTTP/1.1\r\n")));
  }

  int garbage = Dial(mux.port());
  ASSERT_EQ(::send(garbage, "\x00\x01\x02\x03", 4, 0), 4);
  EXPECT_TRUE(ClosedWithin(garbage, 2000));

  EXPECT_TRUE(ClosedWithin(silent, 2000));
  EXPECT_TRUE(ClosedWithin(partial, 2000));
  for (int fd : {silent, partial, h2, h1, garbage}) ::close(fd);
  mux.Close();
  EXPECT_EQ(handed.got.size(), 2u);
  // Refused and timed-out connections, and closing, are not listener failures.
  EXPECT_EQ(fatal, 0);
}

// Every method reaches the HTTP server when it is the first request on a
// connection, not just the ones a fixed list knows.
TEST(PortMux, EveryMethodReachesTheHttpServer) {
  http::Server server([](const http::Request& r, http::ResponseWriter& w) {
    w.Reply(200, "text/plain", r.method + " " + r.path);
  });
  PortMux mux;
  ASSERT_TRUE(mux.Listen("127.0.0.1", 0));
  mux.OnHttp([&](int fd) { server.ServeFd(fd); });
  mux.Start();
  for (std::string method :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PROPFIND"}) {
    int fd = Dial(mux.port());
    std::string target = method == "CONNECT" ? "example.org:443" : "/m";
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[1024];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << method << ": " << reply;
    if (method != "HEAD") {
      EXPECT_TRUE(reply.ends_with(method + " " + target)) << method << ": " << reply;
    }
  }
  mux.Close();
  server.Shutdown(std::chrono::milliseconds(500));
}

int DialFrom(uint16_t port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Silent connections hold a table entry each, no thread: at a bound the
// oldest waiting one (of the same address, at that address's bound) gives
// way, so a client that speaks is classified at once however many others
// stay silent.
TEST(PortMux, SilentConnectionsGiveWayOldestFirst) {
  PortMuxOptions options;
  options.max_sniffing = 6;
  options.max_sniffing_per_peer = 3;
  PortMux mux(options);
  ASSERT_TRUE(mux.Listen("127.0.0.1", 0));
  Handed handed;
  mux.OnHttp(handed.For("http"));
  mux.Start();
  // A: three silent, then a fourth, which pushes out A's first.
  std::vector<int> a;
  for (int i = 0; i < 3; ++i) a.push_back(DialFrom(mux.port(), "127.0.0.2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepted in order
  a.push_back(DialFrom(mux.port(), "127.0.0.2"));
  EXPECT_TRUE(ClosedWithin(a[0], 2000)) << "the oldest silent connection of the address stayed";
  for (size_t i = 1; i < a.size(); ++i) EXPECT_FALSE(ClosedWithin(a[i], 50)) << i;
  // B fills the table; then C's connection pushes out the oldest of all (A's second).
  std::vector<int> b;
  for (int i = 0; i < 3; ++i) b.push_back(DialFrom(mux.port(), "127.0.0.3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int c = DialFrom(mux.port(), "127.0.0.4");
  EXPECT_TRUE(ClosedWithin(a[1], 2000));
  ASSERT_EQ(::send(c, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  ASSERT_TRUE(handed.WaitFor(1));
  EXPECT_EQ(handed.got[0].second, "GET / HTTP/1.1\r\n");
  for (int fd : a) ::close(fd);
  for (int fd : b) ::close(fd);
  ::close(c);
  mux.Close();
}

// The sniff timeout ends a silent connection and one that stops halfway
// through its first bytes; the multiplexer uses no thread per connection.
TEST(PortMux, SilentAndHalfSpokenConnectionsEndAtTheSniffTimeout) {
  PortMuxOptions options;
  options.sniff_timeout = std::chrono::milliseconds(300);
  PortMux mux(options);
  ASSERT_TRUE(mux.Listen("127.0.0.1", 0));
  Handed handed;
  mux.OnHttp(handed.For("http"));
  mux.OnGrpc(handed.For("grpc"));
  mux.Start();
  int silent = Dial(mux.port());
  int half = Dial(mux.port());
  ASSERT_EQ(::send(half, "PRI * HTTP", 10, MSG_NOSIGNAL), 10);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedWithin(silent, 3000));
  EXPECT_TRUE(ClosedWithin(half, 3000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ::close(silent);
  ::close(half);
  std::lock_guard lock(handed.mu);
  EXPECT_TRUE(handed.got.empty());
  mux.Close();
}

TEST(PortMux, CloseDropsConnectionsStillBeingClassified) {
  PortMux mux;
  ASSERT_TRUE(mux.Listen("127.0.0.1", 0));
  mux.OnHttp([](int fd) { ::close(fd); });
  mux.Start();
  int silent = Dial(mux.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  mux.Close();
  EXPECT_TRUE(ClosedWithin(silent, 2000));
  ::close(silent);
}

// The descriptor of this process's listening socket on `port`.
int ListenerOn(uint16_t port) {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in a{};
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

TEST(PortMux, ReportsOnceWhenTheListenerFailsUnderIt) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fatal;
  PortMuxOptions options;
  options.on_fatal = [&](const Error& e) {
    std::lock_guard lock(mu);
    fatal.push_back(e.text());
    cv.notify_all();
  };
  PortMux mux(options);
  ASSERT_TRUE(mux.Listen("127.0.0.1", 0));
  mux.Start();
  int listener = ListenerOn(mux.port());
  ASSERT_GE(listener, 0);
  // Shut down, not closed: the descriptor number stays the multiplexer's.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !fatal.empty(); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second report would come by now
  mux.Close();
  std::lock_guard lock(mu);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_TRUE(fatal[0].starts_with("accept tcp 127.0.0.1:" + std::to_string(mux.port()) + ": ")) << fatal[0];
}

}  // namespace
}  // namespace orvane::rpc::port_mux_test
