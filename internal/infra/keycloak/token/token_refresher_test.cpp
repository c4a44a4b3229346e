/*
 * Runs the token refresher against an in-process identity server, reached through a transport
 * instead of the network. The fixture starts one server and client per test, and counts logins
 * from the server's own request record. The tests follow a session from first login through
 * renewal to Close, and check what remains when the first login fails.
 */
#include "internal/infra/keycloak/token/token_refresher.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/infra/keycloak/testing/transports.h"

namespace orvane::keycloak::token {
namespace token_refresher_test {
namespace {

using Json = nlohmann::json;
const Context ctx = Context::Background();

class Refresher : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::identity::Options o;
    o.rsa_bits = 1024;
    server_ = std::make_unique<standins::identity::IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
    client_ = kelvoro::NewClient(testing::kStandinBase,
                                 {kelvoro::WithTransport(std::make_shared<testing::StandinTransport>(*server_))});
  }
  http::Response Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return testing::StandinControl(*server_, method, path, body);
  }
  // Each comparison adds 0 or 1, so the sum is the number of recorded token requests since the
  // record was last cleared.
  int Logins() {
    int n = 0;
    for (const auto& e : Json::parse(Control("GET", "/_standin/requests").body)) {
      n += e["path"] == "/auth/realms/master/protocol/openid-connect/token";
    }
    return n;
  }
  // Declared before client_, so it is destroyed after it: the client's transport refers to this
  // server.
  std::unique_ptr<standins::identity::IdentityServer> server_;
  std::shared_ptr<kelvoro::Kelvoro> client_;
};

TEST_F(Refresher, LogsInSetsTheMasterLifespansAndRenewsAtHalfTheLifetime) {
  auto session = NewTokenRefresher(client_, "admin", "admin").value();
  auto master = client_->GetRealm(ctx, session->GetToken()->AccessToken, "master").value();
  EXPECT_EQ(master.AccessTokenLifespan(), 86400);
  EXPECT_EQ(master.SsoSessionIdleTimeout(), 86400);
  EXPECT_EQ(master.SsoSessionMaxLifespan(), 86400);
  session->Close();
  session->Close();

  // Tokens of two seconds: the task logs in again after one.
  master.SetAccessTokenLifespan(2);
  // Close ends only the renewals, so the closed session still hands out its stored token here.
  ASSERT_TRUE(client_->UpdateRealm(ctx, session->GetToken()->AccessToken, master));
  Control("DELETE", "/_standin/requests");
  RefresherOptions keep;
  // With the default, the new session would set the lifespan back to 86400 and no renewal would
  // come within the test.
  keep.set_master_lifespans = false;
  auto short_lived = NewTokenRefresher(client_, "admin", "admin", keep).value();
  std::string first = short_lived->GetToken()->AccessToken;
  // The renewal comes about a second in: wait for the new token itself, not
  // for a fixed time (the stand-in records the login before the refresher
  // has stored its answer).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (short_lived->GetToken()->AccessToken == first && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(short_lived->GetToken()->AccessToken, first);
  // One login from creating the session and at least one from the task, counted since the record
  // was cleared.
  EXPECT_GE(Logins(), 2);
  short_lived->Close();
  int after_close = Logins();
  // Longer than the one-second wait, so a task still running would have logged in again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(Logins(), after_close);
}

TEST_F(Refresher, AFailedFirstLoginLeavesNoSession) {
  auto denied = NewTokenRefresher(client_, "admin", "wrong");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "401 Unauthorized: invalid_grant: Invalid user credentials");
  // Built directly, without Refresh or StartTask: nothing is stored, and the destructor's Close
  // finds no thread to join.
  TokenRefresher idle(client_, "admin", "admin", {});
  EXPECT_EQ(idle.GetToken().error().text(), "admin token not found");
}

}  // namespace
}  // namespace token_refresher_test
}  // namespace orvane::keycloak::token
