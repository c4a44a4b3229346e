// The account states behind every token check, over the identity-server
// stand-in: a change made in the identity server counts once the state's
// lifetime has passed, an invalidation counts at once, and an identity server
// that cannot be read leaves the last known state for a while but never lets
// an account it has not seen through. An invalidation or a set spoils the
// read in flight of its own account only.
#include "internal/service/account_states.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/repository/user_keycloak.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace account_states_db_test {

using namespace std::chrono_literals;

// The identity server's user store, counting the reads of each account and
// able to hold the answer of one chosen read (after it was read) until
// released: a read that is still in flight while the test changes things.
class HeldReadUsers : public repository::UserKeycloak {
 public:
  using UserKeycloak::UserKeycloak;

  Result<domain::User> GetUser(const Context& ctx, const std::string& id) override {
    auto user = UserKeycloak::GetUser(ctx, id);
    std::unique_lock lock(mu_);
    ++reads_[id];
    if (id == held_) {
      held_.clear();  // the next read of the account goes through
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return user;
  }

  // Holds the next read of id; WaitHeld returns once it has been read.
  void HoldNextRead(const std::string& id) {
    std::lock_guard lock(mu_);
    held_ = id;
    entered_ = released_ = false;
  }
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Reads(const std::string& id) {
    std::lock_guard lock(mu_);
    return reads_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  bool entered_ = false;
  bool released_ = false;
  std::map<std::string, int> reads_;
};

class AccountStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.Start();
    if (HasFatalFailure()) return;
    users_ = std::make_shared<HeldReadUsers>(identity_.client(), testsupport::ProductKeycloakConfig());
    states_ = std::make_shared<AccountStates>(users_, 2s, [this] { return now_; });
    auto id = users_->CreateUserWithoutPassword(ctx_, "dora");
    ASSERT_TRUE(id) << id.error().text();
    dora_ = *id;
  }
  std::string Check(const std::string& id) {
    auto r = states_->CheckActive(ctx_, id);
    return r ? "ok" : r.error().text();
  }
  std::string NewUser(const std::string& name) {
    auto id = users_->CreateUserWithoutPassword(ctx_, name);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }
  void SetEnabled(const std::string& id, bool enabled) {
    auto r = users_->UpdateUser(ctx_, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, enabled);
    ASSERT_TRUE(r) << r.error().text();
  }

  Context ctx_ = Context::Background();
  testsupport::IdentityStandin identity_;
  std::shared_ptr<HeldReadUsers> users_;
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

// Dora's read sees her enabled; while its answer is on its way she is
// disabled in the identity server and something happens to her or to
// another account. Whether her read's answer is then kept for a lifetime
// shows in the check that follows (the clock does not move).
TEST_F(AccountStatesTest, OnlyAChangeOfTheAccountItselfSpoilsItsReadInFlight) {
  const std::string bob = NewUser("bob");
  struct Case {
    const char* name;
    std::function<void(AccountStates&, const std::string& dora)> during;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"another account invalidated", [&](AccountStates& s, const std::string&) { s.Invalidate(bob); }, "ok"},
      {"another account set", [&](AccountStates& s, const std::string&) { s.Set(bob, AccountState::kDisabled); },
       "ok"},
      {"the account invalidated", [](AccountStates& s, const std::string& dora) { s.Invalidate(dora); },
       "account disabled"},
      {"the account set: the newer state stays",
       [](AccountStates& s, const std::string& dora) { s.Set(dora, AccountState::kDeleted); }, "account deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    states_ = std::make_shared<AccountStates>(users_, 2s, [this] { return now_; });
    SetEnabled(dora_, true);
    users_->HoldNextRead(dora_);
    std::string first;
    std::thread reader([&] { first = Check(dora_); });
    users_->WaitHeld();
    SetEnabled(dora_, false);
    c.during(*states_, dora_);
    users_->Release();
    reader.join();
    EXPECT_EQ(first, "ok") << "the read's own answer goes to its callers";
    EXPECT_EQ(Check(dora_), c.after);
  }
}

TEST_F(AccountStatesTest, ARequestAfterAnInvalidationDoesNotJoinTheReadBegunBeforeIt) {
  users_->HoldNextRead(dora_);
  std::string first;
  std::thread reader([&] { first = Check(dora_); });
  users_->WaitHeld();
  SetEnabled(dora_, false);
  states_->Invalidate(dora_);
  EXPECT_EQ(Check(dora_), "account disabled") << "read again, not the held answer";
  users_->Release();
  reader.join();
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(Check(dora_), "account disabled") << "the late answer did not overwrite the newer state";
  EXPECT_EQ(users_->Reads(dora_), 2);
}

// Threads change accounts in the identity server and invalidate them (as this
// system's own disables do) while others check them. Once all are done every
// state checked equals the identity server's, and an account nobody changed
// was read once for all its checks.
TEST_F(AccountStatesTest, InvalidationsAndChecksTogetherEndWithTheIdentityServersStates) {
  std::vector<std::string> accounts = {dora_};
  for (int i = 1; i < 4; ++i) accounts.push_back(NewUser("churn" + std::to_string(i)));
  const std::string quiet = NewUser("quiet");
  constexpr int kThreads = 24;
  constexpr int kRounds = 6;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        const std::string& id = accounts[(t + r) % accounts.size()];
        if (t % 2 == 0) {
          auto u = users_->UpdateUser(ctx_, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, (t + r) % 3 != 0);
          EXPECT_TRUE(u) << u.error().text();
          states_->Invalidate(id);
        } else {
          (void)states_->CheckActive(ctx_, id);
          EXPECT_TRUE(states_->CheckActive(ctx_, quiet));
        }
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& id : accounts) {
    auto user = users_->UserKeycloak::GetUser(ctx_, id);
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(Check(id), user->Enabled ? "ok" : "account disabled") << id;
  }
  EXPECT_EQ(users_->Reads(quiet), 1);
}

}  // namespace account_states_db_test
}  // namespace orvane::service
