#include "pkg/http/client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/gofmt.h"
#include "pkg/http/server.h"

namespace orvane::http {
namespace {

TEST(Client, TransportFailuresAreErrorsWithoutTheQuery) {
  // Grab a free port, then close the server so nothing listens there.
  uint16_t port;
  {
    Server s([](const Request&, ResponseWriter&) {});
    ASSERT_TRUE(s.Listen("127.0.0.1", 0));
    port = s.port();
  }
  Client c;
  auto res = c.Do(Context::Background(),
                  ClientRequest{"GET", "http://127.0.0.1:" + std::to_string(port) + "/x?token=secret"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().text().starts_with("GET \"http://127.0.0.1:")) << res.error().text();
  EXPECT_EQ(res.error().text().find("secret"), std::string::npos);
}

// A server whose handler holds each request open until shutdown: on "/silent"
// without answering, elsewhere after sending the headers.
class HangingServer {
 public:
  HangingServer()
      : server_([](const Request& r, ResponseWriter& w) {
          if (r.path != "/silent") w.WriteHeader(200, Headers());
          while (!w.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (r.path == "/silent") w.Reply(204, "", "");
        }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    server_.Start();
  }
  ~HangingServer() { server_.Shutdown(std::chrono::milliseconds(500)); }
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path); }

 private:
  Server server_;
};

TEST(Client, DeadlineStopsATransfer) {
  HangingServer s;
  Client c;
  for (const char* path : {"/silent", "/headers"}) {
    auto timed = c.Do(Context::Background().WithTimeout(std::chrono::milliseconds(200)), ClientRequest{"GET", s.Url(path)});
    ASSERT_FALSE(timed) << path;
    EXPECT_NE(timed.error().text().find("context deadline exceeded"), std::string::npos) << timed.error().text();
  }
}

// Cancelling must not wait for libcurl's next progress call (about once a
// second on an idle transfer). Timings are printed, not asserted.
TEST(Client, CancellationStopsATransferPromptly) {
  HangingServer s;
  Client c;
  struct {
    const char* path;
    bool stream;
  } cases[] = {{"/silent", false}, {"/headers", false}, {"/silent", true}, {"/headers", true}};
  for (const auto& tc : cases) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Result<void> r;
    if (tc.stream) {
      auto st = c.Stream(ctx, ClientRequest{"GET", s.Url(tc.path)}, nullptr, [](std::string_view) { return true; });
      if (!st) r = std::unexpected(st.error());
    } else {
      auto res = c.Do(ctx, ClientRequest{"GET", s.Url(tc.path)});
      if (!res) r = std::unexpected(res.error());
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    canceller.join();
    std::printf("%s %s cancelled after 100ms returned after %lldms\n", tc.stream ? "Stream" : "Do", tc.path,
                static_cast<long long>(took.count()));
    ASSERT_FALSE(r) << tc.path;
    EXPECT_EQ(r.error().text(), gofmt::Sprintf("GET %q: context canceled", s.Url(tc.path))) << tc.path;
  }
}

TEST(Client, KeepsConnectionsAliveAcrossRequestsButNotAcrossCancellations) {
  std::mutex mu;
  std::vector<std::string> peers;  // the client address of each request
  Server s([&](const Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      peers.push_back(r.remote_address);
    }
    if (r.path == "/hang") {
      while (!w.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    w.Reply(200, "text/plain", "ok");
  });
  ASSERT_TRUE(s.Listen("127.0.0.1", 0));
  s.Start();
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  Client c;
  for (int i = 0; i < 3; ++i) {
    auto res = c.Do(Context::Background(), ClientRequest{"GET", base + "/a"});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "ok");
  }
  // A cancelled transfer leaves a half-used connection: it must not be reused.
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  EXPECT_FALSE(c.Do(ctx, ClientRequest{"GET", base + "/hang"}));
  canceller.join();
  auto after = c.Do(Context::Background(), ClientRequest{"GET", base + "/a"});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "ok");
  s.Shutdown(std::chrono::milliseconds(500));

  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 5u);
  EXPECT_EQ(peers[1], peers[0]);
  EXPECT_EQ(peers[2], peers[0]);
  EXPECT_NE(peers[4], peers[3]);
}

TEST(Client, EscapesFollowTheUrlRules) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c:d@e"), "a%20b%2Fc:d@e");
  EXPECT_EQ(*Unescape("a+b%2Fc", true), "a b/c");
  EXPECT_EQ(*Unescape("a+b", false), "a+b");
  for (const char* bad : {"%", "%4", "%zz"}) {
    auto r = Unescape(bad, true);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(Unescape("x%zz", true).error().text(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace orvane::http
