// The account states behind every token check, over the identity-server
// stand-in: a change made in the identity server counts once the state's
// lifetime has passed, an invalidation counts at once, and an identity server
// that cannot be read leaves the last known state for a while but never lets
// an account it has not seen through.
#include "internal/service/account_states.h"

#include <gtest/gtest.h>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/repository/user_keycloak.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace account_states_db_test {

using namespace std::chrono_literals;

class AccountStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.Start();
    if (HasFatalFailure()) return;
    users_ = std::make_shared<repository::UserKeycloak>(identity_.client(), testsupport::ProductKeycloakConfig());
    states_ = std::make_shared<AccountStates>(users_, 2s, [this] { return now_; });
    auto id = users_->CreateUserWithoutPassword(ctx_, "dora");
    ASSERT_TRUE(id) << id.error().text();
    dora_ = *id;
  }
  std::string Check(const std::string& id) {
    auto r = states_->CheckActive(ctx_, id);
    return r ? "ok" : r.error().text();
  }

  Context ctx_ = Context::Background();
  testsupport::IdentityStandin identity_;
  std::shared_ptr<repository::UserKeycloak> users_;
  std::shared_ptr<AccountStates> states_;
  AccountStates::Clock::time_point now_ = AccountStates::Clock::now();
  std::string dora_;
};

TEST_F(AccountStatesTest, ChangesCountWithinTheLifetimeOrAtOnceWhenInvalidated) {
  EXPECT_EQ(Check(dora_), "ok");
  ASSERT_TRUE(users_->UpdateUser(ctx_, dora_, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false));
  EXPECT_EQ(Check(dora_), "ok") << "still within the lifetime";
  now_ += 2s;
  EXPECT_EQ(Check(dora_), "account disabled");

  ASSERT_TRUE(users_->UpdateUser(ctx_, dora_, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true));
  states_->Invalidate(dora_);
  EXPECT_EQ(Check(dora_), "ok");
  ASSERT_TRUE(users_->DeleteUser(ctx_, dora_));
  states_->Invalidate(dora_);
  EXPECT_EQ(Check(dora_), "account deleted");

  EXPECT_EQ(Check("00000000-0000-4000-8000-00000000dead"), "account deleted") << "an id that never existed";
  EXPECT_EQ(Check(""), "account deleted");
  states_->Set("given", AccountState::kDisabled);
  EXPECT_EQ(Check("given"), "account disabled");
}

TEST_F(AccountStatesTest, AnUnreadableIdentityServerKeepsTheLastStateForAWhileOnly) {
  auto conf = testsupport::ProductKeycloakConfig();
  conf.url = "http://127.0.0.1:1";  // nothing listens there
  conf.requestTimeoutSeconds = 2;
  auto down = keycloak::NewKeycloakClient(conf);
  ASSERT_TRUE(down) << down.error().text();
  AccountStates states(std::make_shared<repository::UserKeycloak>(*down, conf), 2s, [this] { return now_; });
  auto check = [&](const std::string& id) {
    auto r = states.CheckActive(ctx_, id);
    return r ? std::string("ok") : r.error().text();
  };
  states.Set(dora_, AccountState::kActive);  // learnt before the server went away
  now_ += 3s;  // expired, within the grace
  EXPECT_EQ(check(dora_), "ok");
  EXPECT_EQ(check("never-seen"), "account state unknown") << "an account never seen is refused";
  now_ += AccountStates::kStaleGrace;
  EXPECT_EQ(check(dora_), "account state unknown");
  (*down)->Close();
}

}  // namespace account_states_db_test
}  // namespace orvane::service
