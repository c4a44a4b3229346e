// The user-info store on both engines: first-or-create, update-else-insert,
// and concurrent first writes of one id.
#include "internal/repository/user_info_db.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::UserInfo;

class UserInfoDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<UserInfoDBRepository>(db_);
  }

  static UserInfo Info(std::string id, std::string locale) {
    UserInfo info;
    info.ID = std::move(id);
    info.Locale = std::move(locale);
    return info;
  }

  std::string Rows(const std::string& id) {
    auto n = tdb_->QueryText("SELECT COUNT(*) FROM user_infos WHERE id = '" + id + "'");
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : "";
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<UserInfoDBRepository> repo_;
};

TEST_P(UserInfoDBTest, GetOfAnUnknownIdIsNotFound) {
  auto got = repo_->GetUserInfo(ctx_, "nobody");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(domain::ErrUserInfoRecordNotFound())) << got.error().text();
}

TEST_P(UserInfoDBTest, CreateKeepsAnExistingRow) {
  auto first = repo_->CreateUserInfo(ctx_, Info("u1", "zh"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Locale, "zh");
  EXPECT_FALSE(first->CreatedAt.IsZero());

  // The second create reads the stored row and writes nothing.
  auto second = repo_->CreateUserInfo(ctx_, Info("u1", "en"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Locale, "zh");
  EXPECT_EQ(second->CreatedAt.UnixMS(), first->CreatedAt.UnixMS());
  EXPECT_EQ(repo_->GetUserInfo(ctx_, "u1")->Locale, "zh");
  EXPECT_EQ(Rows("u1"), "1");
}

TEST_P(UserInfoDBTest, UpdateInsertsThenChangesOnlyTheLocale) {
  ASSERT_TRUE(repo_->UpdateUserInfo(ctx_, Info("u2", "en")));
  auto inserted = repo_->GetUserInfo(ctx_, "u2");
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_EQ(inserted->ID, "u2");
  EXPECT_EQ(inserted->Locale, "en");
  EXPECT_FALSE(inserted->CreatedAt.IsZero());

  // The same locale again (a no-op update: MariaDB reports no changed row)
  // must not turn into a second insert.
  ASSERT_TRUE(repo_->UpdateUserInfo(ctx_, Info("u2", "en")));
  ASSERT_TRUE(repo_->UpdateUserInfo(ctx_, Info("u2", "zh")));
  auto updated = repo_->GetUserInfo(ctx_, "u2");
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->Locale, "zh");
  EXPECT_EQ(updated->CreatedAt.UnixMS(), inserted->CreatedAt.UnixMS());
  EXPECT_GE(updated->UpdatedAt.UnixMS(), inserted->CreatedAt.UnixMS());
  EXPECT_EQ(Rows("u2"), "1");

  // Clearing the language is a change like any other.
  ASSERT_TRUE(repo_->UpdateUserInfo(ctx_, Info("u2", "")));
  EXPECT_EQ(repo_->GetUserInfo(ctx_, "u2")->Locale, "");
}

TEST_P(UserInfoDBTest, EmptyIdIsRefusedAndWritesNothing) {
  EXPECT_FALSE(repo_->UpdateUserInfo(ctx_, Info("", "en")));
  EXPECT_FALSE(repo_->CreateUserInfo(ctx_, Info("", "en")));
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM user_infos"), "0");
}

TEST_P(UserInfoDBTest, DatabaseErrorsComeBack) {
  // Longer than the column: the server refuses it and the store says so.
  auto r = repo_->UpdateUserInfo(ctx_, Info("u3", std::string(200, 'x')));
  EXPECT_FALSE(r);
  EXPECT_EQ(Rows("u3"), "0");
}

// Concurrent first writes of one id: an update-else-insert done in two
// statements lets two writers both find no row and both insert, and the
// loser fails on the primary key.
TEST_P(UserInfoDBTest, ConcurrentFirstWritesLeaveOneRowAndAllSucceed) {
  constexpr int kWriters = 24;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "racer-" + std::to_string(round);
    std::latch start(kWriters);
    std::vector<std::string> errors(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Most writers set a language; a few only make sure the row exists.
        if (i % 6 == 5) {
          auto r = repo_->CreateUserInfo(Context::Background(), Info(id, "l" + std::to_string(i)));
          if (!r) errors[i] = r.error().text();
        } else {
          auto r = repo_->UpdateUserInfo(Context::Background(), Info(id, "l" + std::to_string(i)));
          if (!r) errors[i] = r.error().text();
        }
      });
    }
    for (auto& t : writers) t.join();
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(errors[i], "") << "round " << round << " writer " << i;
    EXPECT_EQ(Rows(id), "1") << "round " << round;
    auto stored = repo_->GetUserInfo(ctx_, id);
    ASSERT_TRUE(stored) << stored.error().text();
    std::set<std::string> written;
    for (int i = 0; i < kWriters; ++i) written.insert("l" + std::to_string(i));
    EXPECT_TRUE(written.contains(stored->Locale)) << stored->Locale;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, UserInfoDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
