// The session-limit and logout-policy stores on both engines: the default
// row and its keeping, setters that touch only their own columns, the time
// window's bounds, a missing row, and processes creating the row together.
#include "internal/repository/session_limit_db.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "internal/repository/logout_policy_db.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::SessionLimit;

class SessionLimitDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<SessionLimitDBRepository>(db_);
    logout_ = std::make_shared<LogoutPolicyDBRepository>(db_);
  }
  std::string Query(const std::string& sql) {
    auto r = tdb_->QueryText(sql);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "<error>";
  }
  SessionLimit Get() {
    auto got = repo_->GetSessionLimit(ctx_);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : SessionLimit{};
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<SessionLimitDBRepository> repo_;
  std::shared_ptr<LogoutPolicyDBRepository> logout_;
};

TEST_P(SessionLimitDBTest, InsureMakesTheDefaultRowOnceAndKeepsAChangedOne) {
  const int64_t before = types::Time::Now().UnixMS();
  ASSERT_TRUE(repo_->InsureSessionLimit(ctx_));
  const int64_t after = types::Time::Now().UnixMS();
  SessionLimit row = Get();
  EXPECT_EQ(row.ID, domain::kSessionLimitID);
  EXPECT_EQ(row.UserLimit, 10);
  EXPECT_EQ(row.SystemLimit, 1000);
  // Stored with milliseconds: the start-up time to within the clock's step.
  EXPECT_GE(row.StartLimit.UnixMS(), before);
  EXPECT_LE(row.StartLimit.UnixMS(), after);
  EXPECT_EQ(row.EndLimit.UnixMS(), row.StartLimit.UnixMS());
  // Present and off, not absent.
  EXPECT_EQ(row.UserLimitEnabled, std::optional<bool>(false));
  EXPECT_EQ(row.SystemLimitEnabled, std::optional<bool>(false));
  EXPECT_EQ(row.TimeLimitEnabled, std::optional<bool>(false));

  ASSERT_TRUE(repo_->SetUserSessionLimit(ctx_, 3, true));
  ASSERT_TRUE(repo_->InsureSessionLimit(ctx_));  // a restart
  row = Get();
  EXPECT_EQ(row.UserLimit, 3);
  EXPECT_TRUE(row.UserLimitOn());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM session_limits"), "1");
}

// Each setter against a row whose every column differs from what it writes:
// only its own columns change.
TEST_P(SessionLimitDBTest, EachSetterWritesOnlyItsOwnColumns) {
  ASSERT_TRUE(repo_->InsureSessionLimit(ctx_));
  const types::Time s0 = types::Time::NewTimeMS(1'700'000'000'000), e0 = types::Time::NewTimeMS(1'700'000'360'000);
  ASSERT_TRUE(repo_->SetUserSessionLimit(ctx_, 7, true));
  ASSERT_TRUE(repo_->SetSystemSessionLimit(ctx_, 70, true));
  ASSERT_TRUE(repo_->SetTimeSessionLimit(ctx_, s0, e0, true));
  const SessionLimit base = Get();

  const types::Time s1 = types::Time::NewTimeMS(1'800'000'000'123), e1 = types::Time::NewTimeMS(1'800'000'999'456);
  struct Case {
    const char* name;
    std::function<Result<void>()> set;
    std::function<void(SessionLimit&)> expect;
  } cases[] = {
      {"user limit off keeps its number", [&] { return repo_->SetUserSessionLimit(ctx_, 5, false); },
       [](SessionLimit& r) { r.UserLimit = 5, r.UserLimitEnabled = false; }},
      {"system limit", [&] { return repo_->SetSystemSessionLimit(ctx_, 2, false); },
       [](SessionLimit& r) { r.SystemLimit = 2, r.SystemLimitEnabled = false; }},
      {"time window", [&] { return repo_->SetTimeSessionLimit(ctx_, s1, e1, false); },
       [&](SessionLimit& r) { r.StartLimit = s1, r.EndLimit = e1, r.TimeLimitEnabled = false; }},
      // The store writes a number only when it carries one; the switch always.
      {"number 0 leaves the number", [&] { return repo_->SetUserSessionLimit(ctx_, 0, false); },
       [](SessionLimit& r) { r.UserLimitEnabled = false; }},
      {"zero times leave the window", [&] { return repo_->SetTimeSessionLimit(ctx_, {}, {}, false); },
       [](SessionLimit& r) { r.TimeLimitEnabled = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the base row first.
    ASSERT_TRUE(repo_->SetUserSessionLimit(ctx_, base.UserLimit, true));
    ASSERT_TRUE(repo_->SetSystemSessionLimit(ctx_, base.SystemLimit, true));
    ASSERT_TRUE(repo_->SetTimeSessionLimit(ctx_, s0, e0, true));
    ASSERT_TRUE(c.set());
    SessionLimit want = base;
    c.expect(want);
    const SessionLimit got = Get();
    EXPECT_EQ(got.UserLimit, want.UserLimit);
    EXPECT_EQ(got.SystemLimit, want.SystemLimit);
    EXPECT_EQ(got.StartLimit.UnixMS(), want.StartLimit.UnixMS());
    EXPECT_EQ(got.EndLimit.UnixMS(), want.EndLimit.UnixMS());
    EXPECT_EQ(got.UserLimitEnabled, want.UserLimitEnabled);
    EXPECT_EQ(got.SystemLimitEnabled, want.SystemLimitEnabled);
    EXPECT_EQ(got.TimeLimitEnabled, want.TimeLimitEnabled);
  }
}

// A bound the engines cannot hold, or could store but not read back (a year
// past 9999 on PostgreSQL), would break every later read of the row: the
// login check among them.
TEST_P(SessionLimitDBTest, WindowBoundsOutsideTheStorableYearsAreRefused) {
  ASSERT_TRUE(repo_->InsureSessionLimit(ctx_));
  const types::Time first = types::Time::NewTimeMS(-30'610'224'000'000);  // 1000-01-01
  const types::Time last = types::Time::NewTimeMS(253'402'300'799'999);   // 9999-12-31 23:59:59.999
  ASSERT_TRUE(repo_->SetTimeSessionLimit(ctx_, first, last, true));
  SessionLimit row = Get();
  EXPECT_EQ(row.StartLimit.UnixMS(), first.UnixMS());
  EXPECT_EQ(row.EndLimit.UnixMS(), last.UnixMS());

  for (int64_t ms : {int64_t{253'402'300'800'000}, int64_t{-30'610'224'000'001}, INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(ms);
    auto r = repo_->SetTimeSessionLimit(ctx_, types::Time::NewTimeMS(1000), types::Time::NewTimeMS(ms), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the session time window must lie between the years 1000 and 9999 (UTC)");
    r = repo_->SetTimeSessionLimit(ctx_, types::Time::NewTimeMS(ms), types::Time::NewTimeMS(1000), false);
    ASSERT_FALSE(r);
  }
  row = Get();
  EXPECT_EQ(row.EndLimit.UnixMS(), last.UnixMS());
  EXPECT_TRUE(row.TimeLimitOn());
}

TEST_P(SessionLimitDBTest, MissingRowIsNotFoundAndOtherRowsAreNeverTouched) {
  auto missing = repo_->GetSessionLimit(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrSessionLimitNotFound())) << missing.error().text();
  // Setters match no row and succeed without storing anything.
  EXPECT_TRUE(repo_->SetUserSessionLimit(ctx_, 4, true));
  EXPECT_TRUE(repo_->SetTimeSessionLimit(ctx_, types::Time::NewTimeMS(1), types::Time::NewTimeMS(2), true));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM session_limits"), "0");

  // A row under another id, with NULL switches: never read, never written,
  // and it does not stand in for the missing one.
  ASSERT_TRUE(tdb_->Execute("INSERT INTO session_limits (id, user_limit, system_limit) VALUES ('other', 1, 2)"));
  EXPECT_FALSE(repo_->GetSessionLimit(ctx_));
  ASSERT_TRUE(repo_->InsureSessionLimit(ctx_));
  ASSERT_TRUE(repo_->SetSystemSessionLimit(ctx_, 9, true));
  EXPECT_EQ(Get().SystemLimit, 9);
  EXPECT_EQ(Query("SELECT CONCAT(user_limit, ':', system_limit) FROM session_limits WHERE id = 'other'"), "1:2");
}

TEST_P(SessionLimitDBTest, AbsentSwitchesReadAsAbsentAndOff) {
  ASSERT_TRUE(tdb_->Execute(std::string("INSERT INTO session_limits (id, user_limit, system_limit) VALUES ('") +
                            std::string(domain::kSessionLimitID) + "', 1, 2)"));
  SessionLimit row = Get();
  EXPECT_FALSE(row.UserLimitEnabled.has_value());
  EXPECT_FALSE(row.SystemLimitEnabled.has_value());
  EXPECT_FALSE(row.TimeLimitEnabled.has_value());
  EXPECT_FALSE(row.UserLimitOn());
  EXPECT_TRUE(row.StartLimit.IsZero());
  EXPECT_EQ(row.StartLimit.UnixMS(), 0);
}

// Replicas starting together on an empty table: a find-then-insert lets two
// of them both find nothing and the second insert fail on the key, which
// ends that process at start.
TEST_P(SessionLimitDBTest, ConcurrentInsuresAllSucceedAndLeaveOneRow) {
  constexpr int kStarters = 24;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(tdb_->Execute("DELETE FROM session_limits"));
    std::latch start(kStarters);
    std::vector<std::string> errors(kStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = repo_->InsureSessionLimit(Context::Background());
        if (!r) errors[i] = r.error().text();
      });
    }
    for (auto& t : starters) t.join();
    for (int i = 0; i < kStarters; ++i) EXPECT_EQ(errors[i], "") << "round " << round << " starter " << i;
    EXPECT_EQ(Query("SELECT COUNT(*) FROM session_limits"), "1") << "round " << round;
    EXPECT_EQ(Get().UserLimit, 10);
  }
}

TEST_P(SessionLimitDBTest, LogoutPolicySwitchAndItsMissingRow) {
  EXPECT_EQ(logout_->GetLogoutPolicy(ctx_).value(), false);  // as the schema made it
  ASSERT_TRUE(logout_->SetLogoutPolicy(ctx_, true));
  EXPECT_EQ(logout_->GetLogoutPolicy(ctx_).value(), true);
  ASSERT_TRUE(logout_->SetLogoutPolicy(ctx_, false));
  EXPECT_EQ(logout_->GetLogoutPolicy(ctx_).value(), false);
  ASSERT_TRUE(logout_->SetLogoutPolicy(ctx_, true));

  // Other switches of the table are not the logout policy.
  ASSERT_TRUE(tdb_->Execute("INSERT INTO config (name, enabled) VALUES ('something-else', TRUE)"));
  ASSERT_TRUE(tdb_->Execute("DELETE FROM config WHERE name = 'logout-policy'"));
  EXPECT_EQ(logout_->GetLogoutPolicy(ctx_).value(), false);
  EXPECT_TRUE(logout_->SetLogoutPolicy(ctx_, true));
  EXPECT_EQ(logout_->GetLogoutPolicy(ctx_).value(), false);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM config"), "1");
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionLimitDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
