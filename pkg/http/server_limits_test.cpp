// What a client cannot do to the server: crash it with what it sends, or wear
// it out by being slow, silent or many.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/client.h"
#include "pkg/http/server.h"

namespace orvane::http::server_limits_test {
namespace {

// From `from` (a loopback address such as "127.0.0.2"), so that a test can be
// several clients.
int Dial(uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Sends all of `bytes` (as far as the server takes them) and returns what
// comes back until the server closes.
std::string Exchange(uint16_t port, std::string_view bytes) {
  int fd = Dial(port);
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server stopped reading: its reply is what counts
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

// Reads until the server closes, or gives up after `limit`; nullopt then.
// Appends what arrives within `limit` to `out`; true once the peer closed.
bool ReadInto(int fd, std::chrono::milliseconds limit, std::string& out) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out.append(buf, n);
  }
}

std::optional<std::string> ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  if (!ReadInto(fd, limit, out)) return std::nullopt;
  return out;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  void StartWith(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(
        [](const Request& r, ResponseWriter& w) { w.Reply(200, "text/plain", "ok " + r.path); }, std::move(opts));
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }
  void ExpectServing() {
    Client client;
    auto res = client.Do(Context::Background(),
                         ClientRequest{"GET", "http://127.0.0.1:" + std::to_string(server_->port()) + "/still"});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "ok /still");
  }
  // Waits (boundedly) until the server holds `n` connections.
  bool AwaitConnections(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (server_->ActiveConnections() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::milliseconds(500));
  }
  std::unique_ptr<Server> server_;
};

TEST_F(ServerLimitsTest, RefusesWhatItCannotTakeAndKeepsServing) {
  ServerOptions opts;
  opts.max_body_bytes = 16;
  opts.max_header_bytes = 256 * 1024;
  StartWith(opts);
  const std::string big(70 * 1024, 'v');  // over the 64 KiB a single field may hold
  std::string many_fields;
  for (int i = 0; i < 64; ++i) many_fields += "X-F" + std::to_string(i) + ": " + std::string(5000, 'f') + "\r\n";
  struct {
    const char* name;
    std::string request;
    const char* want;
  } cases[] = {
      {"long field value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"long field name", "GET / HTTP/1.1\r\nHost: x\r\nX-" + big + ": v\r\n\r\n", "HTTP/1.1 431 "},
      {"long trailer field",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + big + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", "HTTP/1.1 431 "},
      {"long target", "GET /" + std::string(300 * 1024, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431 "},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789012345678",
       "HTTP/1.1 413 "},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"not HTTP", "garbage\r\n\r\n", "HTTP/1.1 400 "},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 "},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 "},
      {"control character in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\n\r\n", "HTTP/1.1 400 "},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 "},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    std::string reply = Exchange(server_->port(), c.request);
    EXPECT_TRUE(reply.starts_with(c.want)) << c.name << ": " << reply.substr(0, 80);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
  }
  ExpectServing();
}

// Only a single final "chunked" frames a body. Any other transfer coding is
// refused and the connection closed: read as a request without a body, what
// follows it would be answered as a request of its own (smuggled past
// whatever sits in front of the server).
TEST_F(ServerLimitsTest, TransferCodingsOtherThanChunkedAreRefusedAndNothingIsSmuggled) {
  StartWith();
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::string codings : {"xchunked", "chunked, identity", "identity", "gzip, chunked", "chunked, chunked",
                              "chunkedx", "chunked;q=1", "", " , ", "identity\r\nTransfer-Encoding: chunked"}) {
    const std::string request = "POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings +
                                "\r\n\r\n0\r\n\r\n" + smuggled;
    std::string reply = Exchange(server_->port(), request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << codings << ": " << reply.substr(0, 80);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << codings;
    EXPECT_EQ(reply.find("ok /"), std::string::npos) << codings << ": something was served: " << reply;
  }
  // The accepted spellings: case and spaces do not matter, nor empty elements.
  for (std::string codings : {"chunked", "Chunked", " chunked ", ", chunked"}) {
    const std::string request = "POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings +
                                "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled;
    int fd = Dial(server_->port());
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string received;
    while (received.find("ok /smuggled") == std::string::npos && !ReadInto(fd, std::chrono::milliseconds(200), received)) {
      if (received.size() > 4096) break;
    }
    ::close(fd);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << codings << ": " << received;
    EXPECT_NE(received.find("ok /first"), std::string::npos) << codings;
  }
  ExpectServing();
}

// A request's own limit holds to the byte, stated or chunked, and is decided
// before any of the body is read.
TEST_F(ServerLimitsTest, BodyLimitsPerRequestHoldToTheByte) {
  ServerOptions opts;
  opts.max_body_bytes = 64;
  opts.body_limit = [](const RequestHead& head) -> size_t {
    if (head.target().starts_with("/small")) return 10;
    if (!head.field("authorization").empty()) return 1000;  // above the server's: the server's holds
    return 20;
  };
  StartWith(opts);
  auto fixed = [](const char* target, size_t n, const char* extra = "") {
    return std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra +
           "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
  };
  auto chunked = [](const char* target, size_t n) {
    // In two chunks, so that the limit is counted across them.
    const size_t first = n / 2;
    auto hex = [](size_t v) {
      char text[20];
      std::snprintf(text, sizeof text, "%zx", v);
      return std::string(text);
    };
    return std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           hex(first) + "\r\n" + std::string(first, 'c') + "\r\n" + hex(n - first) + "\r\n" +
           std::string(n - first, 'c') + "\r\n0\r\n\r\n";
  };
  struct {
    std::string request;
    const char* want;
  } cases[] = {
      {fixed("/small", 10), "HTTP/1.1 200 "},
      {fixed("/small", 11), "HTTP/1.1 413 "},
      {chunked("/small", 10), "HTTP/1.1 200 "},
      {chunked("/small", 11), "HTTP/1.1 413 "},
      {fixed("/other", 20), "HTTP/1.1 200 "},
      {fixed("/other", 21), "HTTP/1.1 413 "},
      {fixed("/other", 64, "Authorization: x\r\n"), "HTTP/1.1 200 "},
      {fixed("/other", 65, "Authorization: x\r\n"), "HTTP/1.1 413 "},
      {chunked("/other", 65), "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    std::string reply = Exchange(server_->port(), c.request);
    EXPECT_TRUE(reply.starts_with(c.want)) << c.request.substr(0, 60) << ": " << reply.substr(0, 80);
  }
  // A stated length over the limit is refused before the body is sent: the
  // client waiting for 100 Continue is answered 413 without it.
  int fd = Dial(server_->port());
  const std::string head = "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  auto reply = ReadUntilClosed(fd, std::chrono::seconds(5));
  ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 413 ")) << *reply;
  ExpectServing();
}

// Many small requests in one write are each answered, in order.
TEST_F(ServerLimitsTest, ManyPipelinedRequestsAreEachAnswered) {
  StartWith();
  constexpr int kRequests = 2000;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  burst += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int fd = Dial(server_->port());
  std::thread writer([&] {
    for (size_t sent = 0; sent < burst.size();) {
      ssize_t n = ::send(fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  auto replies = ReadUntilClosed(fd, std::chrono::seconds(20));
  writer.join();
  ::close(fd);
  ASSERT_TRUE(replies);
  size_t at = 0;
  for (int i = 0; i < kRequests; ++i) {
    at = replies->find("ok /" + std::to_string(i) + "HTTP/1.1", at);
    if (i + 1 == kRequests) at = replies->find("ok /" + std::to_string(i), at);
    ASSERT_NE(at, std::string::npos) << "reply " << i << " missing or out of order";
  }
  EXPECT_TRUE(replies->ends_with("ok /last"));
}

// A body that keeps coming, but too slowly, is cut off once its grace is
// over, chunked or not; one at the rate goes through.
TEST_F(ServerLimitsTest, ABodyBelowTheMinimumRateIsCutOff) {
  ServerOptions opts;
  opts.min_body_rate = 1000;
  opts.body_rate_grace = std::chrono::milliseconds(300);
  StartWith(opts);
  for (const char* head : {"POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                           "POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"}) {
    const bool is_chunked = std::string_view(head).find("chunked") != std::string_view::npos;
    int fd = Dial(server_->port());
    ASSERT_GT(::send(fd, head, std::strlen(head), MSG_NOSIGNAL), 0);
    // One byte (or one one-byte chunk) every 50 ms: 20 bytes a second.
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    std::string received;
    for (int i = 0; i < 100 && !closed; ++i) {
      const std::string piece = is_chunked ? "1\r\nz\r\n" : "z";
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
      closed = ReadInto(fd, std::chrono::milliseconds(50), received);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_LT(took, std::chrono::seconds(3)) << head << "the trickling body was kept";
  }
  // 2000 bytes in pieces of 500 every 100 ms keeps the rate.
  int fd = Dial(server_->port());
  const std::string head = "POST /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2000\r\n\r\n";
  ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::send(fd, std::string(500, 'f').data(), 500, MSG_NOSIGNAL), 500);
  }
  auto reply = ReadUntilClosed(fd, std::chrono::seconds(5));
  ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 ")) << *reply;
}

// At a bound, idle kept-alive connections make room: a client's own at its
// bound, anyone's when the server is full. Connections doing something are
// never closed for a new one; the new one is refused then.
TEST_F(ServerLimitsTest, IdleConnectionsMakeRoomForNewClients) {
  ServerOptions opts;
  opts.max_connections = 6;
  opts.max_connections_per_peer = 3;
  StartWith(opts);
  auto request_on = [](int fd, const std::string& path) {
    const std::string r = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
    std::string received;
    while (!received.ends_with("ok " + path)) {
      if (ReadInto(fd, std::chrono::milliseconds(100), received) || received.size() > 4096) break;
    }
    return received;
  };
  auto idle_from = [&](const char* from) {
    int fd = Dial(server_->port(), from);
    EXPECT_TRUE(request_on(fd, "/idle").starts_with("HTTP/1.1 200 "));
    return fd;
  };
  auto closed_soon = [](int fd) {
    std::string ignored;
    return ReadInto(fd, std::chrono::seconds(2), ignored);
  };
  // Client A: three idle ones. A fourth from A closes A's oldest idle one.
  std::vector<int> a;
  for (int i = 0; i < 3; ++i) a.push_back(idle_from("127.0.0.2"));
  ASSERT_TRUE(AwaitConnections(3));
  a.push_back(idle_from("127.0.0.2"));
  EXPECT_TRUE(closed_soon(a[0])) << "the oldest idle connection of the client stayed";
  EXPECT_TRUE(AwaitConnections(3));
  // Client B fills the rest of the server with headers under way (not idle).
  std::vector<int> b;
  for (int i = 0; i < 3; ++i) {
    b.push_back(Dial(server_->port(), "127.0.0.3"));
    ASSERT_EQ(::send(b.back(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  }
  ASSERT_TRUE(AwaitConnections(6));
  // Full: client C gets in by closing A's longest idle connection.
  int c = Dial(server_->port(), "127.0.0.4");
  EXPECT_TRUE(request_on(c, "/c").starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(closed_soon(a[1]));
  // B at its bound with nothing idle: its fourth is refused; B's others stay.
  int b4 = Dial(server_->port(), "127.0.0.3");
  ::send(b4, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27, MSG_NOSIGNAL);
  auto refused = ReadUntilClosed(b4, std::chrono::seconds(5));
  ::close(b4);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->empty() || refused->starts_with("HTTP/1.1 503 ")) << *refused;
  std::string ignored;
  for (int fd : b) EXPECT_FALSE(ReadInto(fd, std::chrono::milliseconds(50), ignored)) << "a busy connection was closed";
  for (int fd : a) ::close(fd);
  for (int fd : b) ::close(fd);
  ::close(c);
  ASSERT_TRUE(AwaitConnections(0));
  ExpectServing();
}

TEST_F(ServerLimitsTest, ReplyThatCannotBeWrittenAsAskedBecomes500) {
  server_ = std::make_unique<Server>([](const Request& r, ResponseWriter& w) {
    if (r.path == "/status") return w.Reply(1000, "text/plain", "x");
    Headers h;
    h.Set("X-Big", std::string(70 * 1024, 'v'));
    if (r.path == "/stream") {
      w.WriteHeader(200, h);
      w.Write("x");
      return;
    }
    w.Reply(Response{200, h, "x"});
  });
  ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
  server_->Start();
  for (const char* path : {"/status", "/field", "/stream"}) {
    std::string reply = Exchange(server_->port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << path << ": " << reply.substr(0, 80);
  }
}

TEST_F(ServerLimitsTest, SlowHeadersAreCutOffAtTheDeadline) {
  ServerOptions opts;
  opts.header_timeout = std::chrono::milliseconds(300);
  StartWith(opts);
  // One header line every 100 ms would take 5 s in all; the deadline counts
  // the whole header, not the wait for each line.
  int fd = Dial(server_->port());
  std::string_view start = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  // What arrives is kept across the waits: the reply can come in one wait
  // and the close in a later one.
  std::string received;
  bool closed = false;
  int lines = 0;
  for (; lines < 50 && !closed && received.empty(); ++lines) {
    std::string line = "X-Slow-" + std::to_string(lines) + ": 1\r\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) break;
    closed = ReadInto(fd, std::chrono::milliseconds(100), received);
  }
  if (!closed) closed = ReadInto(fd, std::chrono::seconds(5), received);
  ::close(fd);
  EXPECT_LT(lines, 50) << "the connection outlived the client's whole header";
  EXPECT_TRUE(closed);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 408 ")) << received;
  std::optional<std::string> reply;

  // A client that connects and says nothing is closed without a word.
  fd = Dial(server_->port());
  reply = ReadUntilClosed(fd, std::chrono::seconds(5));
  ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "");
  EXPECT_TRUE(AwaitConnections(0));
  ExpectServing();
}

TEST_F(ServerLimitsTest, AStalledBodyIsCutOff) {
  ServerOptions opts;
  opts.stall_timeout = std::chrono::milliseconds(200);
  StartWith(opts);
  // A body announced at 100 bytes of which 3 come, then nothing.
  int fd = Dial(server_->port());
  std::string_view request = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  auto reply = ReadUntilClosed(fd, std::chrono::seconds(5));
  ::close(fd);
  ASSERT_TRUE(reply) << "the stalled connection was kept";
  EXPECT_TRUE(AwaitConnections(0));
  ExpectServing();
}

TEST_F(ServerLimitsTest, IdleKeptAliveConnectionsAreClosed) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::milliseconds(200);
  StartWith(opts);
  int fd = Dial(server_->port());
  std::string_view request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  auto reply = ReadUntilClosed(fd, std::chrono::seconds(5));
  ::close(fd);
  ASSERT_TRUE(reply) << "the idle connection was kept";
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK")) << *reply;
  EXPECT_TRUE(reply->ends_with("ok /a")) << *reply;
}

// A kept-alive connection waits for its next request with one blocking read
// bounded by the idle limit; what that read leaves unfinished is bounded by
// the header deadline, counted from the request's first byte.
TEST_F(ServerLimitsTest, LaterRequestsOnAKeptAliveConnectionKeepTheirBounds) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::seconds(30);
  opts.header_timeout = std::chrono::milliseconds(300);
  StartWith(opts);
  int fd = Dial(server_->port());
  auto send_all = [&](std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  // Reads until the reply to the request for `path` is complete.
  auto await_reply = [&](std::string_view path) {
    std::string received;
    const std::string tail = "ok " + std::string(path);
    while (!received.ends_with(tail)) {
      if (ReadInto(fd, std::chrono::milliseconds(100), received)) break;
      if (received.size() > 4096) break;
    }
    return received;
  };
  send_all("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(await_reply("/one").starts_with("HTTP/1.1 200 OK")) << "first request";
  // The next request in two pieces: the idle read takes the first.
  send_all("GET /two HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_all("st: x\r\n\r\n");
  EXPECT_TRUE(await_reply("/two").starts_with("HTTP/1.1 200 OK")) << "request in pieces";
  // A third that stops halfway is cut off at the header deadline, long
  // before the idle limit.
  send_all("GET /three HTTP/1.1\r\nHost: x\r\n");
  std::string received;
  // Closed within a third of the idle limit: the header deadline cut it.
  bool closed = ReadInto(fd, std::chrono::seconds(10), received);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 408 ")) << received;
  ExpectServing();
}

TEST_F(ServerLimitsTest, ConnectionsBeyondTheLimitAreTurnedAwayWithoutThreads) {
  ServerOptions opts;
  opts.max_connections = 4;
  StartWith(opts);
  const int base_threads = ThreadCount();
  // Idle clients that started a request and stopped: each holds a connection.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Dial(server_->port()));
    ASSERT_EQ(::send(idle.back(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  }
  ASSERT_TRUE(AwaitConnections(4));
  for (int i = 0; i < 20; ++i) {
    int fd = Dial(server_->port());
    ::send(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27, MSG_NOSIGNAL);
    auto reply = ReadUntilClosed(fd, std::chrono::seconds(5));
    ::close(fd);
    ASSERT_TRUE(reply) << "a connection over the limit was kept open";
    // Refused outright or told so; never served.
    EXPECT_TRUE(reply->empty() || reply->starts_with("HTTP/1.1 503 ")) << *reply;
  }
  EXPECT_LE(ThreadCount(), base_threads + 4);
  EXPECT_EQ(server_->ActiveConnections(), 4u);
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(AwaitConnections(0));
  ExpectServing();
}

}  // namespace
}  // namespace orvane::http::server_limits_test
