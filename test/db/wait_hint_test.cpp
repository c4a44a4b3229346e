// A statement is a wait for another process: the pool tells the calling
// thread's blocking hook (pkg/base/blocking_hint.h) when a session is leased,
// before its connection is taken and any statement is sent, on both engines,
// so that an event-loop thread can have its other connections served while
// the round trip lasts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/infra/db/db.h"
#include "pkg/base/blocking_hint.h"
#include "test/support/test_databases.h"

namespace orvane::db {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

// Counts how often it is told.
struct CountingHook final : BlockingHook {
  void WillBlock() noexcept override { ++told; }
  int told = 0;
};

class WaitHintTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto tdb = TestDatabase::CreateMigrated(GetParam());
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    auto db = New(tdb_->Config(), false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    // One connection opened and returned, so that a lease below takes it
    // from the pool (opening one tells the hook by itself).
    auto s = db_->Session(Context::Background());
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->Exec("SELECT 1"));
  }
  std::optional<TestDatabase> tdb_;
  DBPtr db_;
};

// Each way of running statements tells the hook once per scope, before the
// first statement is sent: a statement holding the thread would otherwise
// hold the connections the thread serves with it.
TEST_P(WaitHintTest, EveryKindOfStatementTellsTheHookOncePerScope) {
  const std::string kept = "SELECT CAST(COUNT(*) AS " + std::string(GetParam() == Engine::kMysql ? "SIGNED" : "BIGINT") +
                           ") FROM user_infos WHERE id = :id";
  struct Case {
    std::string name;
    std::function<Result<void>(DB&)> run;
  };
  const std::vector<Case> cases = {
      {"Exec",
       [](DB& db) -> Result<void> {
         auto s = db.Session(Context::Background());
         if (!s) return std::unexpected(s.error());
         return s->Exec("SELECT 1");
       }},
      {"RunKept twice",
       [&](DB& db) -> Result<void> {
         auto s = db.Session(Context::Background());
         if (!s) return std::unexpected(s.error());
         for (int i = 0; i < 2; ++i) {
           long long n = -1;
           const std::string id = "nobody";
           auto r = s->RunKept(
               kept, [&](soci::statement& st) {
                 st.exchange(soci::use(id));
                 st.exchange(soci::into(n));
               },
               [](soci::statement& st) { st.execute(true); });
           if (!r) return r;
         }
         return Ok();
       }},
      {"Transaction",
       [](DB& db) -> Result<void> {
         return db.Transaction(Context::Background(), [](Session& tx) { return tx.Exec("SELECT 1"); });
       }},
  };
  for (const auto& c : cases) {
    CountingHook hook;
    {
      ScopedBlockingHook scope(hook);
      auto r = c.run(*db_);
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    }
    EXPECT_EQ(hook.told, 1) << c.name;
  }
  // Without a hook (a thread that serves no others) a statement runs as before.
  auto s = db_->Session(Context::Background());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->Exec("SELECT 1"));
}

// The hook is told before the session takes its connection: what the
// thread does for its other clients then (handing them on) is not part of
// the time the connection is held. With one connection in the pool, a
// lease made from inside the hook finds it still idle.
TEST_P(WaitHintTest, HookIsToldBeforeTheConnectionIsTaken) {
  auto conf = tdb_->Config();
  conf.maxOpenConns = 1;
  auto db = New(conf, false);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->Session(Context::Background()));  // opened and returned: idle
  struct LeasingHook final : BlockingHook {
    explicit LeasingHook(DB& db) : db(db) {}
    void WillBlock() noexcept override {
      ++told;
      auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(100));
      found_idle = db.Session(ctx).has_value();
    }
    DB& db;
    int told = 0;
    bool found_idle = false;
  };
  LeasingHook hook(**db);
  {
    ScopedBlockingHook scope(hook);
    auto s = (*db)->Session(Context::Background());
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->Exec("SELECT 1"));
  }
  EXPECT_EQ(hook.told, 1);
  EXPECT_TRUE(hook.found_idle);
}

INSTANTIATE_TEST_SUITE_P(Engines, WaitHintTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::db
