/*
 * Drives the client over real loopback connections and checks what reaches the server as well as
 * what comes back. Tests that need a server listen on port 0, read back the port the system chose
 * and build their URLs from it. Handlers run off the test's thread, so what they record sits
 * behind a mutex and is compared after Shutdown. Two helper servers misbehave on purpose, one by
 * holding requests open and one by announcing more body than it sends. URL splitting and escaping
 * are checked without a server.
 */
#include "pkg/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/gofmt.h"
#include "pkg/http/server.h"

namespace orvane::http::client_test {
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
  // WithoutQuery cuts the URL at '?', so only ".../x" is quoted; searching the whole text also
  // covers libcurl's detail after it.
  EXPECT_EQ(res.error().text().find("secret"), std::string::npos);
}

// A server whose handler holds each request open until shutdown: on "/silent"
// without answering, elsewhere after sending the headers.
class HangingServer {
 public:
  HangingServer()
      : server_([](const Request& r, ResponseWriter& w) {
          // With the headers out, the client is left waiting for a body; on "/silent" it is still
          // waiting for the status line.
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
    // Perform hands the time left to libcurl as its timeout while Run also checks the context.
    // Either may notice first and their texts differ, so the test looks only for the shared
    // phrase.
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
    // Starts out as a success, so a call that is not cut short fails the ASSERT_FALSE below.
    Result<void> r;
    if (tc.stream) {
      // A null on_status becomes an empty std::function, which HeadersDone skips; OnBody calls
      // on_data without such a check, so that one must be set.
      auto st = c.Stream(ctx, ClientRequest{"GET", s.Url(tc.path)}, nullptr, [](std::string_view) { return true; });
      if (!st) r = std::unexpected(st.error());
    } else {
      auto res = c.Do(ctx, ClientRequest{"GET", s.Url(tc.path)});
      if (!res) r = std::unexpected(res.error());
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Joined before the assertions: ASSERT_FALSE may return early, and destroying a thread that is
    // still joinable terminates the process.
    canceller.join();
    std::printf("%s %s cancelled after 100ms returned after %lldms\n", tc.stream ? "Stream" : "Do", tc.path,
                static_cast<long long>(took.count()));
    ASSERT_FALSE(r) << tc.path;
    // Whether Run's loop or OnProgress sees the cancellation, Perform builds the same text from
    // ctx.Err(), so it can be compared whole.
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
  // The delay lets the request reach the handler and be recorded; cancelled sooner, it might leave
  // only four peers below.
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
  // Perform destroys the slot of a cancelled transfer and its connection cache with it, so the
  // last request has to open a new connection.
  EXPECT_NE(peers[4], peers[3]);
}

// What a caller that checks its targets relies on: the status line's parts,
// a bounded body, no redirect followed, no cookie sent back, and a pinned
// address used instead of name resolution.
TEST(Client, StatusLineBoundsRedirectsCookiesAndPinnedAddresses) {
  std::mutex mu;
  std::vector<std::string> cookies;
  Server s([&](const Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      cookies.push_back(r.headers.First("cookie"));
    }
    if (r.path == "/big") return w.Reply(200, "text/plain", std::string(100'000, 'b'));
    Response res;
    if (r.path == "/redirect") {
      res.status = 302;
      res.headers.Set("Location", "/elsewhere");
      res.headers.Set("Set-Cookie", "sid=1");
    } else {
      res.status = 404;
    }
    res.body = "x";
    w.Reply(std::move(res));
  });
  ASSERT_TRUE(s.Listen("127.0.0.1", 0));
  s.Start();
  const std::string port = std::to_string(s.port());
  const std::string base = "http://127.0.0.1:" + port;
  Client c;

  ClientRequest big{"GET", base + "/big"};
  // OnBody keeps the first 1000 of 100,000 bytes and returns 0, which libcurl reports as a failed
  // write; stopped_by_caller is what makes Perform return a response all the same.
  big.max_response_bytes = 1000;
  auto cut = c.Do(Context::Background(), big);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->body.size(), 1000u);
  EXPECT_TRUE(cut->body_truncated);
  big.max_response_bytes = 0;
  auto whole = c.Do(Context::Background(), big);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 100'000u);
  EXPECT_FALSE(whole->body_truncated);

  auto redirect = c.Do(Context::Background(), ClientRequest{"GET", base + "/redirect"});
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  // OnHeader splits "HTTP/1.1 302 Found" at its first two spaces into proto, status and reason.
  EXPECT_EQ(redirect->proto, "HTTP/1.1");
  EXPECT_EQ(redirect->reason, "Found");
  // A name that does not resolve reaches the server through the pinned address.
  ClientRequest pinned{"GET", "http://webhook.invalid:" + port + "/missing"};
  // The entry's port has to equal the URL's, since libcurl files pinned addresses under host and
  // port.
  pinned.resolve = {"webhook.invalid:" + port + ":127.0.0.1"};
  auto missing = c.Do(Context::Background(), pinned);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  s.Shutdown(std::chrono::milliseconds(500));

  std::lock_guard lock(mu);
  // /big twice, /redirect, /missing: the redirect was not followed and its
  // cookie was never sent back.
  ASSERT_EQ(cookies.size(), 4u);
  for (const auto& c : cookies) EXPECT_EQ(c, "");
}

TEST(Client, SplitURLReadsWhatTheClientConnectsTo) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"http://example.com/a?b", "http", "example.com", 80},
      {"HTTPS://Example.com:8443", "https", "example.com", 8443},
      {"http://[::1]:9/", "http", "::1", 9},
      {"http://user:pw@10.0.0.1/", "http", "10.0.0.1", 80},
      {"http://0x7f.1/", "http", "127.0.0.1", 80},
  };
  for (const auto& c : cases) {
    auto p = SplitURL(c.url);
    ASSERT_TRUE(p) << c.url << ": " << p.error().text();
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
  }
  for (const char* bad : {"", "no scheme", "http://", "http://a b/"}) EXPECT_FALSE(SplitURL(bad)) << bad;
}

TEST(Client, SendsThePathAsBuiltWithItsDotSegments) {
  std::mutex mu;
  std::vector<std::string> seen;
  Server s([&](const Request& r, ResponseWriter& w) {
    std::lock_guard lock(mu);
    seen.push_back(r.path);
    w.Reply(204, "", "");
  });
  ASSERT_TRUE(s.Listen("127.0.0.1", 0));
  s.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  // The encoded "%2E%2E" must arrive undecoded too, so both the client and r.path have to leave
  // escapes alone.
  const std::vector<std::string> paths = {"/realms/r/users/..", "/realms/r/users/.", "/a/./b/../c",
                                          "/realms/r/users/%2E%2E"};
  Client c;
  for (const auto& path : paths) {
    auto res = c.Do(Context::Background(), ClientRequest{"DELETE", base + path});
    ASSERT_TRUE(res) << path << ": " << res.error().text();
  }
  s.Shutdown(std::chrono::milliseconds(500));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, paths);
}

TEST(Client, EscapesFollowTheUrlRules) {
  // In UTF-8 "é" is two bytes, C3 and A9, each escaped by itself. A blank becomes '+' in a query
  // but "%20" in a path.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c:d@e"), "a%20b%2Fc:d@e");
  EXPECT_EQ(*Unescape("a+b%2Fc", true), "a b/c");
  EXPECT_EQ(*Unescape("a+b", false), "a+b");
  for (const char* bad : {"%", "%4", "%zz"}) {
    auto r = Unescape(bad, true);
    EXPECT_FALSE(r) << bad;
  }
  // Only the escape is quoted, at most three characters from the '%' on, not the "x" before it.
  EXPECT_EQ(Unescape("x%zz", true).error().text(), "invalid URL escape \"%zz\"");
}

// One connection's worth of a server that announces a body far longer than
// it sends: the headers say 1 GiB, 64 KiB follow, then it waits for the
// client to hang up.
class LyingServer {
 public:
  // A failed bind, listen or getsockname returns early with port_ still 0 and no thread started,
  // which the test checks through port().
  LyingServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      (void)recv(conn, buf, sizeof buf, 0);
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1073741824\r\n\r\n";
      reply += std::string(64 * 1024, 'x');
      (void)send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      // The connection stays open until the client hangs up and recv returns 0 or fails.
      while (recv(conn, buf, sizeof buf, 0) > 0) {
      }
      close(conn);
    });
  }
  ~LyingServer() {
    // On Linux this wakes the thread if it still sits in accept, so the join can finish; the
    // descriptor is closed only after that, when the thread no longer uses it.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(Client, LargeBodiesArriveWholeAndAnnouncedLengthsStayWithinTheLimit) {
  std::string big(6u << 20, '\0');
  // 7919 % 26 is 15, which shares no factor with 26, so the text runs a, p, e and on through all
  // 26 letters before repeating. A piece lost or moved shows up unless it shifts by a multiple of
  // 26.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  Server s([&](const Request&, ResponseWriter& w) { w.Reply(200, "application/octet-stream", big); });
  ASSERT_TRUE(s.Listen("127.0.0.1", 0));
  s.Start();
  Client c;
  auto whole = c.Do(Context::Background(), ClientRequest{"GET", "http://127.0.0.1:" + std::to_string(s.port()) + "/"});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_FALSE(whole->body_truncated);
  ASSERT_EQ(whole->body.size(), big.size());
  // A plain == keeps a mismatch from printing two 6 MiB strings.
  EXPECT_TRUE(whole->body == big);
  // Its announced length was taken at once: no room left over from growing.
  EXPECT_EQ(whole->body.capacity(), big.size());

  // A server that announces 1 GiB gets no more room than the request's limit.
  LyingServer liar;
  ASSERT_NE(liar.port(), 0);
  ClientRequest limited{"GET", "http://127.0.0.1:" + std::to_string(liar.port()) + "/"};
  limited.max_response_bytes = 1000;
  auto cut = c.Do(Context::Background(), limited);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_TRUE(cut->body_truncated);
  EXPECT_EQ(cut->body, std::string(1000, 'x'));
  // ReserveForBody takes min(1073741824, 1000) = 1000 bytes and OnBody never appends past that, so
  // the string has no reason to grow.
  EXPECT_LE(cut->body.capacity(), 1000u);
}

}  // namespace
}  // namespace orvane::http::client_test
