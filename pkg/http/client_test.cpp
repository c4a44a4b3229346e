#include "pkg/http/client.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(Client, DeadlineAndCancellationStopATransfer) {
  Server s([](const Request&, ResponseWriter& w) {
    w.WriteHeader(200, Headers());
    while (!w.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(s.Listen("127.0.0.1", 0));
  s.Start();
  std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/slow";
  Client c;

  auto timed = c.Do(Context::Background().WithTimeout(std::chrono::milliseconds(200)), ClientRequest{"GET", url});
  ASSERT_FALSE(timed);
  EXPECT_NE(timed.error().text().find("deadline exceeded"), std::string::npos) << timed.error().text();

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto cancelled = c.Stream(ctx, ClientRequest{"GET", url}, nullptr, [](std::string_view) { return true; });
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().text().find("context canceled"), std::string::npos) << cancelled.error().text();
  s.Shutdown(std::chrono::milliseconds(500));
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
