// How much database work the reads behind the console's most frequent
// requests make, on both engines: the statements, transactions and server
// prepares each call sends, read from the handle's counters. Reads of one
// row or one list are one statement and no transaction; on PostgreSQL the
// connection prepares a repeating text once and then only executes it.
// Also the kept statements themselves: values of a rerun are still looked
// at for NUL, a failed run does not spoil the next, and the connection
// keeps a bounded number of texts.
#include <gtest/gtest.h>

#include <string>

#include "internal/infra/db/soci_types.h"
#include "internal/repository/folder_db.h"
#include "internal/repository/role_db.h"
#include "internal/repository/user_info_db.h"
#include "pkg/base/blocking_hint.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace read_statements_db_test {

using testsupport::Engine;

class ReadStatementsDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    roles_ = std::make_shared<RoleDBRepository>(db_);
    folders_ = std::make_shared<FolderDBRepository>(db_);
    infos_ = std::make_shared<UserInfoDBRepository>(db_);
  }

  bool Postgres() const { return GetParam() == Engine::kPostgres; }

  // The counts of what `call` ran on the handle.
  template <class F>
  db::StatementCounts CountsOf(F&& call) {
    const db::StatementCounts before = db_->Counts();
    call();
    return db_->Counts() - before;
  }

  // One statement, no transaction; on PostgreSQL the first run of a text on
  // the connection prepares it (an earlier call may have), a second run of
  // the same text prepares nothing. MySQL never prepares.
  template <class F>
  void ExpectOneKeptStatement(const char* what, F&& call) {
    SCOPED_TRACE(what);
    const db::StatementCounts first = CountsOf(call);
    EXPECT_EQ(first.statements, 1);
    EXPECT_EQ(first.transactions, 0);
    EXPECT_LE(first.prepares, Postgres() ? 1 : 0);
    const db::StatementCounts again = CountsOf(call);
    EXPECT_EQ(again.statements, 1);
    EXPECT_EQ(again.transactions, 0);
    EXPECT_EQ(again.prepares, 0);
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<RoleDBRepository> roles_;
  std::shared_ptr<FolderDBRepository> folders_;
  std::shared_ptr<UserInfoDBRepository> infos_;
};

TEST_P(ReadStatementsDBTest, EachRouteReadIsOneStatementWithoutTransaction) {
  domain::Role custom{.Name = "zz-reader", .Type = "custom", .AuthScope = "platform"};
  ASSERT_TRUE(roles_->CreateRole(ctx_, custom));
  auto workspace = folders_->Create(ctx_, domain::Folder{.IsWorkspace = 1, .Alias = "ws-read"}, 1);
  ASSERT_TRUE(workspace) << workspace.error().text();
  ASSERT_TRUE(infos_->CreateUserInfo(ctx_, domain::UserInfo{.ID = "u-read", .Locale = "zh"}));

  // GET roles/check-role-name/{name}: taken and free names.
  ExpectOneKeptStatement("role by name", [&] {
    auto got = roles_->GetRole(ctx_, domain::Role{.Name = "zz-reader"});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Type, "custom");
  });
  ExpectOneKeptStatement("free role name", [&] {
    auto got = roles_->GetRole(ctx_, domain::Role{.Name = "zz"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(domain::ErrRoleRecordNotFound())) << got.error().text();
  });

  // GET roles: the total comes from the rows read, in the same statement.
  int64_t all = 0;
  ExpectOneKeptStatement("role list", [&] {
    auto page = roles_->ListRoles(ctx_, "", "", "", 1, 2);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->Roles.size(), 2u);
    all = page->Total;
  });
  auto total = tdb_->QueryText("SELECT COUNT(*) FROM roles");
  ASSERT_TRUE(total) << total.error().text();
  EXPECT_EQ(std::to_string(all), *total);
  ExpectOneKeptStatement("custom role list", [&] {
    auto page = roles_->ListRoles(ctx_, "custom", "platform", "zz", 1, 10);
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->Roles.size(), 1u);
    EXPECT_EQ(page->Total, 1);
    EXPECT_EQ(page->Roles[0].Name, "zz-reader");
  });

  // GET workspaces/{id}.
  ExpectOneKeptStatement("workspace by id", [&] {
    auto got = folders_->Find(ctx_, domain::Folder{.Id = workspace->Id, .IsWorkspace = 1});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Alias, "ws-read");
  });

  // GET current-user: the stored language of the caller.
  ExpectOneKeptStatement("user info", [&] {
    auto got = infos_->GetUserInfo(ctx_, "u-read");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Locale, "zh");
  });
}

TEST_P(ReadStatementsDBTest, WritesStillRunInTheirTransaction) {
  // A check-then-write keeps its transaction: a delete checks the bindings
  // and deletes in one.
  ASSERT_TRUE(roles_->CreateRole(ctx_, domain::Role{.Name = "zz-gone", .Type = "custom", .AuthScope = "platform"}));
  const db::StatementCounts counts = CountsOf([&] { ASSERT_TRUE(roles_->DeleteRole(ctx_, "zz-gone")); });
  EXPECT_EQ(counts.transactions, 1);
  EXPECT_GE(counts.statements, 2);
  EXPECT_FALSE(roles_->GetRole(ctx_, domain::Role{.Name = "zz-gone"}));
}

TEST_P(ReadStatementsDBTest, KeptStatementsGuardTheirValuesAndRecover) {
  ASSERT_TRUE(infos_->CreateUserInfo(ctx_, domain::UserInfo{.ID = "u-kept", .Locale = "en"}));
  ASSERT_TRUE(infos_->GetUserInfo(ctx_, "u-kept"));

  // A rerun binds its values anew: a text holding NUL is refused before it
  // is sent, as it is on a first run.
  auto nul = infos_->GetUserInfo(ctx_, std::string("u-kept\0x", 8));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().text().find(db::kNulTextRefused), std::string::npos) << nul.error().text();
  auto after = infos_->GetUserInfo(ctx_, "u-kept");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->Locale, "en");

  // A run that fails part way (a value that cannot be read) leaves the
  // connection's statement usable for the next call.
  auto s = db_->Session(ctx_);
  ASSERT_TRUE(s) << s.error().text();
  const std::string text = "SELECT locale FROM user_infos WHERE id = :id";
  auto read = [&](const std::string& id, types::Time& out) {
    return s->RunKept(
        text,
        [&](soci::statement& st) {
          st.exchange(soci::use(id));
          st.exchange(soci::into(out));
        },
        [&](soci::statement& st) { st.execute(true); });
  };
  types::Time when;
  EXPECT_FALSE(read("u-kept", when));  // "en" is no date-time
  std::string locale;
  const std::string id = "u-kept";
  auto ok = s->RunKept(
      text,
      [&](soci::statement& st) {
        st.exchange(soci::use(id));
        st.exchange(soci::into(locale));
      },
      [&](soci::statement& st) { st.execute(true); });
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(locale, "en");
}

TEST_P(ReadStatementsDBTest, AConnectionKeepsABoundedNumberOfTexts) {
  auto s = db_->Session(ctx_);
  ASSERT_TRUE(s) << s.error().text();
  auto run = [&](size_t i) {
    long long n = 0;
    auto r = s->RunKept(
        "SELECT " + std::to_string(i),
        [&](soci::statement& st) { st.exchange(soci::into(n)); },
        [&](soci::statement& st) { st.execute(true); });
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(n, static_cast<long long>(i));
  };
  const size_t capacity = db::StatementCache::kCapacity;
  for (size_t i = 0; i < capacity; ++i) run(i);
  // All kept: none is prepared again.
  EXPECT_EQ(CountsOf([&] { run(0); }).prepares, 0);
  // One more text drops the least recently used one (1), which then is
  // prepared again.
  EXPECT_EQ(CountsOf([&] { run(capacity); }).prepares, Postgres() ? 1 : 0);
  EXPECT_EQ(CountsOf([&] { run(0); }).prepares, 0);
  EXPECT_EQ(CountsOf([&] { run(1); }).prepares, Postgres() ? 1 : 0);
}

// What a loop thread's hook hears from the database handle: a session is
// leased for a statement's round trip, a wait worth handing the thread's
// other clients on for, so leasing one tells the hook, once per scope,
// whether the connection is pooled or opened for it.
TEST_P(ReadStatementsDBTest, LeasingASessionTellsTheThreadItWaitsOncePerScope) {
  struct CountingHook final : BlockingHook {
    int told = 0;
    void WillBlock() noexcept override { ++told; }
  };
  auto fresh = db::New(tdb_->Config(), false);
  ASSERT_TRUE(fresh) << fresh.error().text();
  UserInfoDBRepository infos(*fresh);
  ASSERT_TRUE(infos.CreateUserInfo(ctx_, domain::UserInfo{.ID = "u-hint", .Locale = "en"}));
  {
    CountingHook hook;
    ScopedBlockingHook scope(hook);
    auto got = infos.GetUserInfo(ctx_, "u-hint");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(hook.told, 1) << "a statement on the pooled connection";
  }
  {
    CountingHook hook;
    ScopedBlockingHook scope(hook);
    auto held = (*fresh)->Session(ctx_);  // the pooled one
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(hook.told, 1);
    auto opened = (*fresh)->Session(ctx_);  // none left: a new connection
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(hook.told, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ReadStatementsDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace read_statements_db_test
}  // namespace orvane::repository
