/*
 * Runs the lockout, session timeout and password policy stores against an in-process identity
 * server, and checks what the realm holds afterwards, what a write sends and which errors come
 * back. The fixture gives each test a fresh server with a marked realm and an empty request log.
 * Tests steer that server through control requests, which queue faulty answers and read or clear
 * the log. A queued fault answers one realm call and is then used up, so it must be queued just
 * before the call it is meant for.
 */
#include "internal/repository/account_lockout_policy_keycloak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/password_policy.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/repository/security_policy_keycloak.h"

namespace orvane::repository {
namespace {

using Json = nlohmann::json;
const Context lockoutCtx = Context::Background();
const std::string kRealmPath = "/auth/admin/realms/orvane";

// The realm-policy stores against the identity-server stand-in, in process.
class RealmPolicies : public ::testing::Test {
 protected:
  // Both stores share one client and one realm, so a write through one store is visible to the
  // other. The log is cleared last, because the marking above makes realm calls of its own.
  void SetUp() override {
    ASSERT_TRUE(idp_.Start());
    lockout_ = std::make_unique<AccountLockoutPolicyKeycloak>(idp_.client, keycloak::testing::ProductRealmConfig());
    security_ = std::make_unique<SecurityPolicyKeycloak>(idp_.client, keycloak::testing::ProductRealmConfig());
    // A member no store names, to see that writes keep the whole realm.
    auto realm = idp_.client->GetRealm(lockoutCtx, "orvane").value();
    realm.Set("displayName", "Orvane Platform");
    ASSERT_TRUE(idp_.client->UpdateRealm(lockoutCtx, realm));
    ClearLog();
  }
  void TearDown() override { idp_.Close(); }

  http::Response Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return keycloak::testing::StandinControl(*idp_.server, method, path, body);
  }
  // Replaces the answer to the next realm call with this method. A status of 200 is useful too:
  // the body then stands in for the realm, which lets a test serve members in combinations the
  // stored realm does not have.
  void Fault(const std::string& method, int status, const Json& body) {
    Control("POST", "/_standin/faults",
            {{"method", method}, {"path", kRealmPath}, {"status", status}, {"body", body.dump()}, {"times", 1}});
  }
  void ClearLog() { Control("DELETE", "/_standin/requests"); }
  // "METHOD path" of each logged call of the realm itself.
  std::vector<std::string> RealmCalls() {
    std::vector<std::string> out;
    for (const auto& e : Json::parse(Control("GET", "/_standin/requests").body)) {
      // The path must match exactly, so calls to anything below the realm, such as its users, are
      // left out.
      if (e["path"] == kRealmPath) out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
    }
    return out;
  }
  // This is a real GET through the client: it adds to the request log and would use up a queued
  // GET fault. Call it after a log check, or clear the log again.
  Json Realm() { return idp_.client->GetRealm(lockoutCtx, "orvane").value().json(); }

  keycloak::testing::StandinProductRealm idp_;
  std::unique_ptr<AccountLockoutPolicyKeycloak> lockout_;
  std::unique_ptr<SecurityPolicyKeycloak> security_;
};

// The policy's fields are, in order, the switch, the failure limit, the longest wait and the reset
// time. The wait of 60 therefore has to show up in two realm members, while 600 lands in
// maxDeltaTimeSeconds.
TEST_F(RealmPolicies, LockoutWritesTheNumbersOnlyWhenEnabled) {
  ASSERT_TRUE(lockout_->SetAccountLockoutPolicy(lockoutCtx, {true, 5, 60, 600}));
  Json realm = Realm();
  EXPECT_EQ(realm["bruteForceProtected"], true);
  EXPECT_EQ(realm["failureFactor"], 5);
  EXPECT_EQ(realm["maxFailureWaitSeconds"], 60);
  EXPECT_EQ(realm["waitIncrementSeconds"], 60);
  EXPECT_EQ(realm["maxDeltaTimeSeconds"], 600);
  EXPECT_EQ(realm["displayName"], "Orvane Platform");
  EXPECT_EQ(lockout_->GetAccountLockoutPolicy(lockoutCtx).value(), (domain::AccountLockoutPolicy{true, 5, 60, 600}));

  // Disabling flips only the switch; the read shows zeros although the realm
  // still holds the old numbers.
  ASSERT_TRUE(lockout_->SetAccountLockoutPolicy(lockoutCtx, {false, 9, 9, 9}));
  realm = Realm();
  EXPECT_EQ(realm["bruteForceProtected"], false);
  EXPECT_EQ(realm["failureFactor"], 5);
  EXPECT_EQ(realm["maxDeltaTimeSeconds"], 600);
  EXPECT_EQ(lockout_->GetAccountLockoutPolicy(lockoutCtx).value(), (domain::AccountLockoutPolicy{false, 0, 0, 0}));
}

TEST_F(RealmPolicies, AbsentRealmMembersReadAsOffAndZero) {
  // Each case is a whole realm as the server would return it. The first has a failure limit but no
  // switch and must still read as all zeros; the last has one number, and only the two missing
  // ones become zero.
  struct Case {
    const char* name;
    Json realm;
    domain::AccountLockoutPolicy want;
  } cases[] = {
      {"no switch", {{"realm", "orvane"}, {"failureFactor", 3}}, {false, 0, 0, 0}},
      {"on without numbers", {{"realm", "orvane"}, {"bruteForceProtected", true}}, {true, 0, 0, 0}},
      {"on with some numbers", {{"realm", "orvane"}, {"bruteForceProtected", true}, {"maxDeltaTimeSeconds", 30}},
       {true, 0, 0, 30}},
  };
  for (const auto& c : cases) {
    // The getter makes exactly one realm read, which takes this fault, so nothing is left over for
    // the next case.
    Fault("GET", 200, c.realm);
    EXPECT_EQ(lockout_->GetAccountLockoutPolicy(lockoutCtx).value(), c.want) << c.name;
  }
  Fault("GET", 200, {{"realm", "orvane"}});
  EXPECT_EQ(lockout_->GetSessionTimeoutPolicy(lockoutCtx).value(), 0);
  Fault("GET", 200, {{"realm", "orvane"}});
  EXPECT_TRUE(security_->GetPasswordPolicy(lockoutCtx).value().empty());
}

TEST_F(RealmPolicies, SessionTimeoutSetsIdleTimeoutAndTokenLifespan) {
  ASSERT_TRUE(lockout_->SetSessionTimeoutPolicy(lockoutCtx, 900));
  Json realm = Realm();
  EXPECT_EQ(realm["ssoSessionIdleTimeout"], 900);
  EXPECT_EQ(realm["accessTokenLifespan"], 900);
  EXPECT_EQ(realm["displayName"], "Orvane Platform");
  EXPECT_EQ(lockout_->GetSessionTimeoutPolicy(lockoutCtx).value(), 900);
}

TEST_F(RealmPolicies, PasswordPolicyRoundTripsThroughThePolicyText) {
  // The order of the rules matters: the policy text lists them as given, and the comparison after
  // reading back is between vectors, so a reordering on either side would fail the test.
  std::vector<domain::PasswordPolicy> rules = {{"length", "12"}, {"digits", "1"}, {"upperCase", "2"}};
  ASSERT_TRUE(security_->SetPasswordPolicy(lockoutCtx, rules));
  Json realm = Realm();
  EXPECT_EQ(realm["passwordPolicy"], "length(12) and digits(1) and upperCase(2)");
  EXPECT_EQ(realm["displayName"], "Orvane Platform");
  EXPECT_EQ(security_->GetPasswordPolicy(lockoutCtx).value(), rules);

  // A rule the codec refuses: its message, and nothing written.
  ClearLog();
  auto refused = security_->SetPasswordPolicy(lockoutCtx, {{"length", "4"}});
  ASSERT_FALSE(refused);
  // The expected message is taken from the codec itself, so the test checks that the store passes
  // it on unchanged and does not depend on its wording.
  auto codec = keycloak::NewQPasswordPolicy({{"length", "4"}});
  ASSERT_FALSE(codec);
  EXPECT_EQ(refused.error().text(), codec.error().text());
  // This has to stand before the next Realm() call, which would put a GET in the log. An empty
  // list also shows that the store did not even read the realm.
  EXPECT_EQ(RealmCalls(), std::vector<std::string>{}) << "refused before the realm is written";
  EXPECT_EQ(Realm()["passwordPolicy"], "length(12) and digits(1) and upperCase(2)");

  // No rules at all clear the policy, and an empty policy text holds no rule.
  ASSERT_TRUE(security_->SetPasswordPolicy(lockoutCtx, {}));
  EXPECT_EQ(Realm()["passwordPolicy"], "");
  EXPECT_TRUE(security_->GetPasswordPolicy(lockoutCtx).value().empty());
}

TEST_F(RealmPolicies, IdentityServerErrorsPassUnchangedAndAFailedWriteChangesNothing) {
  using Set = std::function<Result<void>()>;
  // The setters are wrapped as functions without arguments so that one loop can put all three
  // policies through the same two failures.
  std::vector<std::pair<const char*, Set>> writes = {
      {"lockout", [&] { return lockout_->SetAccountLockoutPolicy(lockoutCtx, {true, 1, 2, 3}); }},
      {"session timeout", [&] { return lockout_->SetSessionTimeoutPolicy(lockoutCtx, 60); }},
      {"password policy", [&] { return security_->SetPasswordPolicy(lockoutCtx, {{"length", "10"}}); }},
  };
  // Taken before any fault is queued and compared after the loop, so a single member changed by
  // any of the six refused writes would show.
  const Json before = Realm();
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    Fault("PUT", 400, {{"errorMessage", "refused"}});
    auto r = write();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "400 Bad Request: refused");
    // The first fault is spent by now, so the second write needs its own. The two bodies cover
    // both error shapes: errorMessage alone follows the status line, while error and
    // error_description are joined by a colon.
    Fault("PUT", 403, {{"error", "unknown_error"}, {"error_description", "no access"}});
    r = write();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "403 Forbidden: unknown_error: no access");
  }
  EXPECT_EQ(Realm(), before);

  Fault("GET", 404, {{"error", "Realm not found."}});
  EXPECT_EQ(lockout_->GetAccountLockoutPolicy(lockoutCtx).error().text(), "404 Not Found: Realm not found.");
}

// Each write is one realm update carrying the realm's name and its own
// members only: nothing read earlier is sent back, so a write can neither
// restore a stale value of another setting nor drop a member.
TEST_F(RealmPolicies, EachWriteSendsOnlyItsOwnMembers) {
  // The cases run in order on one realm. "lockout off" therefore starts with the failure limit of
  // 4 from the case before it, and must leave that 4 in place although its own policy says 7.
  struct Case {
    const char* name;
    std::function<Result<void>()> write;
    Json sent;
  } cases[] = {
      {"lockout on", [&] { return lockout_->SetAccountLockoutPolicy(lockoutCtx, {true, 4, 120, 900}); },
       {{"realm", "orvane"},
        {"bruteForceProtected", true},
        {"failureFactor", 4},
        {"maxFailureWaitSeconds", 120},
        {"waitIncrementSeconds", 120},
        {"maxDeltaTimeSeconds", 900}}},
      {"lockout off", [&] { return lockout_->SetAccountLockoutPolicy(lockoutCtx, {false, 7, 7, 7}); },
       {{"realm", "orvane"}, {"bruteForceProtected", false}}},
      {"session timeout", [&] { return lockout_->SetSessionTimeoutPolicy(lockoutCtx, 7200); },
       {{"realm", "orvane"}, {"ssoSessionIdleTimeout", 7200}, {"accessTokenLifespan", 7200}}},
      {"password policy", [&] { return security_->SetPasswordPolicy(lockoutCtx, {{"digits", "2"}, {"length", "10"}}); },
       {{"realm", "orvane"}, {"passwordPolicy", "digits(2) and length(10)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    const Json before = Realm();
    ClearLog();
    ASSERT_TRUE(c.write());
    std::vector<Json> puts;
    // Only PUT calls count here, so the reads made by Realm() do not disturb the number of writes.
    for (const auto& e : Json::parse(Control("GET", "/_standin/requests").body)) {
      if (e["path"] == kRealmPath && e["method"] == "PUT") puts.push_back(e.value("json", Json()));
    }
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0], c.sent);
    // The stored realm: the sent members changed, every other one as it was.
    Json want = before;
    // Lays the sent members over the earlier realm. For the session timeout, two members become
    // 7200 and everything else must equal the snapshot.
    for (const auto& [k, v] : c.sent.items()) want[k] = v;
    EXPECT_EQ(Realm(), want);
  }
}

// Setters of different policies released together, in rounds: each round
// must end with all three new values stored. A read-modify-write of the
// whole realm lets the last writer restore what the others had just set.
TEST_F(RealmPolicies, ConcurrentSettersOfDifferentPoliciesKeepEachOthersChanges) {
  constexpr int kRounds = 8;
  constexpr int kWritersPerPolicy = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The values differ in every round, from 3600, 8 and 2 in the first to 3607, 15 and 9 in the
    // last, so a value left from an earlier round cannot pass for a new one.
    const int64_t timeout = 3600 + round;
    const std::string length = std::to_string(8 + round);
    const int64_t failures = 2 + round;
    // The count must equal the number of threads started below, here nine. With a higher count the
    // writers would wait forever; with a lower one they would not all start together.
    std::latch start(3 * kWritersPerPolicy);
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int i = 0; i < kWritersPerPolicy; ++i) {
      // The threads hold references to this round's locals, so they must be joined before the
      // round ends. Writers of one policy all send the same value, which makes the outcome
      // independent of who comes last.
      writers.emplace_back([&] {
        start.arrive_and_wait();
        if (!lockout_->SetSessionTimeoutPolicy(lockoutCtx, timeout)) ++failed;
      });
      writers.emplace_back([&] {
        start.arrive_and_wait();
        if (!security_->SetPasswordPolicy(lockoutCtx, {{"length", length}})) ++failed;
      });
      writers.emplace_back([&] {
        start.arrive_and_wait();
        if (!lockout_->SetAccountLockoutPolicy(lockoutCtx, {true, failures, 60, 60})) ++failed;
      });
    }
    for (auto& t : writers) t.join();
    // Checked first, since a refused write would also leave an old value behind and look like a
    // lost update.
    EXPECT_EQ(failed.load(), 0);
    const Json realm = Realm();
    EXPECT_EQ(realm["ssoSessionIdleTimeout"], timeout);
    EXPECT_EQ(realm["passwordPolicy"], "length(" + length + ")");
    EXPECT_EQ(realm["failureFactor"], failures);
    EXPECT_EQ(realm["displayName"], "Orvane Platform");
  }
}

}  // namespace
}  // namespace orvane::repository
