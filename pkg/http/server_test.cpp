#include "pkg/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/client.h"

namespace orvane::http::server_test {
namespace {

// Sends raw bytes to 127.0.0.1:port and returns everything the server sends
// back until it closes the connection.
std::string RawExchange(uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  ::send(fd, bytes.data(), bytes.size(), 0);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  ::close(fd);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void StartWith(Handler h, ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(std::move(h), std::move(opts));
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    server_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::milliseconds(500));
  }
  std::unique_ptr<Server> server_;
  std::string base_;
  Client client_;
};

TEST_F(ServerTest, AnswersRequestsOnOneKeptAliveConnection) {
  std::atomic<int> calls{0};
  StartWith([&](const Request& r, ResponseWriter& w) {
    ++calls;
    w.Reply(200, "text/plain", r.method + " " + r.path + " q=" + r.query + " body=" + r.body + " h=" +
                                   r.headers.First("x-test"));
  });
  for (int i = 0; i < 3; ++i) {
    ClientRequest req{"POST", base_ + "/a/b?x=1", {}, "payload"};
    req.headers.Set("X-Test", "yes");
    auto res = client_.Do(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "POST /a/b q=x=1 body=payload h=yes");
    EXPECT_EQ(res->headers.First("content-type"), "text/plain");
  }
  EXPECT_EQ(calls, 3);
}

TEST_F(ServerTest, StreamsChunkedBodiesToTheClient) {
  StartWith([](const Request&, ResponseWriter& w) {
    Headers h;
    h.Set("Content-Type", "application/json");
    w.WriteHeader(200, h);
    for (int i = 0; i < 3; ++i) w.Write("{\"n\":" + std::to_string(i) + "}\n");
  });
  std::string got;
  int seen_status = 0;
  auto status = client_.Stream(
      Context::Background(), ClientRequest{"GET", base_ + "/watch"},
      [&](int s, const Headers&) {
        seen_status = s;
        return true;
      },
      [&](std::string_view d) {
        got += d;
        return true;
      });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(got, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
}

TEST_F(ServerTest, RefusesMalformedAndOversizedRequests) {
  ServerOptions opts;
  opts.max_body_bytes = 16;
  StartWith([](const Request&, ResponseWriter& w) { w.Reply(200, "text/plain", "ok"); }, opts);
  auto port = server_->port();
  EXPECT_TRUE(RawExchange(port, "garbage\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(RawExchange(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789012345678")
                  .starts_with("HTTP/1.1 413"));
  // The server keeps serving after bad input.
  auto res = client_.Do(Context::Background(), ClientRequest{"GET", base_ + "/"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

TEST_F(ServerTest, HeaderNamesGoOutInCanonicalCase) {
  StartWith([](const Request&, ResponseWriter& w) {
    Response r;
    r.headers.Set("grpc-metadata-content-disposition", "attachment");
    w.Reply(std::move(r));
  });
  auto out = RawExchange(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("\r\nGrpc-Metadata-Content-Disposition: attachment\r\n"), std::string::npos) << out;
}

// Whole replies, exactly as they go out: status line, fields in order with
// canonical names and trimmed values, the Connection field the request's
// keep-alive asks for, then the length and the body. Replies Beast edits
// itself (204, a status without a standard reason) keep their form.
TEST_F(ServerTest, WholeRepliesGoOutByteForByte) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::milliseconds(200);  // kept-alive exchanges end soon
  StartWith(
      [](const Request& r, ResponseWriter& w) {
        Response res;
        if (r.path == "/fields") {
          res.headers.Set("X-B", "2");
          res.headers.Set("x-a", " padded\t");
          res.headers.Set("Content-Type", "text/plain");
          res.body = "hi";
        } else if (r.path == "/missing") {
          res.status = 404;
        } else if (r.path == "/empty") {
          res.status = 204;
        } else {
          res.status = 299;
          res.body = "ok";
        }
        w.Reply(std::move(res));
      },
      opts);
  struct Case {
    std::string request;
    std::string reply;  // whole, or its beginning when `prefix`
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"GET /fields HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: padded\r\nX-B: 2\r\nConnection: close\r\n"
       "Content-Length: 2\r\n\r\nhi",
       false},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
      {"GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-A: padded\r\nX-B: 2\r\nConnection: keep-alive\r\n"
       "Content-Length: 2\r\n\r\nhi",
       false},
      {"GET /missing HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
      {"GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 204 No Content\r\n", true},
      {"GET /odd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 299 ", true},
  };
  for (const auto& c : cases) {
    std::string out = RawExchange(server_->port(), c.request);
    if (c.prefix) {
      EXPECT_TRUE(out.starts_with(c.reply)) << c.request << out;
    } else {
      EXPECT_EQ(out, c.reply) << c.request;
    }
  }
  // The odd status still carries its body under its length.
  std::string odd = RawExchange(server_->port(), cases.back().request);
  EXPECT_NE(odd.find("\r\nContent-Length: 2\r\n\r\nok"), std::string::npos) << odd;
}

TEST_F(ServerTest, HandlerThatWritesNothingOrThrowsGives500) {
  StartWith([](const Request& r, ResponseWriter&) {
    if (r.path == "/throw") throw std::runtime_error("boom");
  });
  for (const char* path : {"/nothing", "/throw"}) {
    auto res = client_.Do(Context::Background(), ClientRequest{"GET", base_ + path});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << path;
  }
}

TEST_F(ServerTest, ShutdownEndsStreamingHandlers) {
  std::atomic<bool> in_handler{false}, handler_done{false};
  StartWith([&](const Request&, ResponseWriter& w) {
    w.WriteHeader(200, Headers());
    in_handler = true;
    while (!w.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    handler_done = true;
  });
  std::thread reader([&] {
    (void)client_.Stream(
        Context::Background(), ClientRequest{"GET", base_ + "/long"}, [](int, const Headers&) { return true; },
        [](std::string_view) { return true; });
  });
  while (!in_handler) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(server_->Shutdown(std::chrono::milliseconds(2000)));
  EXPECT_TRUE(handler_done);
  reader.join();
}

// Opens a kept-alive connection that has finished one request and now idles.
int IdleConnection(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string_view req = "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  char buf[1024];
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return fd;
}

TEST_F(ServerTest, ShutdownTellsWhetherRequestsFinishedInTime) {
  // Idle keep-alive connections are closed without counting as cut, even
  // with no grace at all.
  StartWith([](const Request&, ResponseWriter& w) { w.Reply(200, "text/plain", "done"); });
  int idle = IdleConnection(server_->port());
  EXPECT_TRUE(server_->Shutdown(std::chrono::milliseconds(0)));
  EXPECT_TRUE(server_->Shutdown(std::chrono::milliseconds(0)));  // again: nothing left
  ::close(idle);

  // The handlers ignore Stopping(): only the end of the grace period cuts them off.
  // One finishes well inside its grace; the other is held until its caller
  // sees the connection cut, which the server does only once the grace is
  // over, so its grace always ends first, however loaded the machine.
  struct {
    bool held;
    int grace_ms;
    bool want;
  } cases[] = {{false, 10000, true}, {true, 50, false}};
  for (const auto& tc : cases) {
    std::atomic<bool> running{false}, release{false}, finished{false};
    StartWith([&](const Request& r, ResponseWriter& w) {
      if (r.path == "/work") {
        running = true;
        if (tc.held) {
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      w.Reply(200, "text/plain", "done");
      if (r.path == "/work") finished = true;
    });
    int keep = IdleConnection(server_->port());
    std::thread caller([&, url = base_ + "/work"] {
      (void)client_.Do(Context::Background(), ClientRequest{"GET", url});
      release = true;
    });
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server_->Shutdown(std::chrono::milliseconds(tc.grace_ms)), tc.want) << tc.held;
    caller.join();
    // The cut handler still runs on the flags of this case: let it end first.
    while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(keep);
  }
}

TEST_F(ServerTest, ServesHandedOverConnectionsWithTheirFirstBytes) {
  StartWith([](const Request& r, ResponseWriter& w) { w.Reply(200, "text/plain", r.path); });
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string request = "GET /handed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The first four bytes were "peeked" by someone else; the rest is still on the socket.
  server_->ServeFd(fds[0], request.substr(0, 4));
  ::send(fds[1], request.data() + 4, request.size() - 4, 0);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fds[1]);
  EXPECT_NE(out.find("200 OK"), std::string::npos);
  EXPECT_TRUE(out.ends_with("/handed"));
}

}  // namespace
}  // namespace orvane::http::server_test
