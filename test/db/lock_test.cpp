// The start-up lock across real processes, unique violations and lock wait
// timeouts, on both engines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/infra/db/db.h"
#include "internal/repository/distributed_lock_db.h"
#include "test/db/process.h"
#include "test/support/test_databases.h"

namespace orvane::db {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

// Runs each test below once per engine against a migrated database made for that test. The code
// under test works through db_, while the tests check the stored rows with queries through tdb_.
class LockTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto tdb = TestDatabase::CreateMigrated(GetParam());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may dereference
    // tdb_ and db_ unchecked.
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    auto db = New(tdb_->MigratingConfig(), false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }
  // The names must match those the helper's main reads. No SQL path is passed: the "lock" command
  // doesn't migrate and relies on the tables SetUp created.
  std::vector<std::string> HelperEnv() const {
    return {"ORVANE_TEST_DRIVER=" + std::string(testsupport::EngineName(GetParam())),
            "ORVANE_TEST_DSN=" + tdb_->dsn()};
  }
  // Empty until SetUp fills it. Members are destroyed in reverse order, so db_ is let go before
  // the database object it points at.
  std::optional<TestDatabase> tdb_;
  DBPtr db_;
};

// Unix milliseconds as the helper wrote them; a 0 means that no such line was read.
struct Span {
  long long start = 0, end = 0;
};

// The start/end pairs of each process in the helpers' shared log.
std::map<std::string, Span> ReadSpans(const std::string& path) {
  // Keyed by the pid as text, so iteration follows string order ("1000" before "999"), not the
  // order in which the processes started.
  std::map<std::string, Span> spans;
  std::ifstream in(path);
  std::string what, pid;
  long long ms = 0;
  while (in >> what >> pid >> ms) (what == "start" ? spans[pid].start : spans[pid].end) = ms;
  return spans;
}

TEST_P(LockTest, TwoProcessesRunOneAfterTheOther) {
  char tmpl[] = "/tmp/orvane-lock-XXXXXX";
  // mkstemp replaces the X's in tmpl in place and creates the file. The descriptor is closed
  // because the helpers open the path themselves, for appending.
  int fd = mkstemp(tmpl);
  close(fd);
  std::string log_path = tmpl;
  // Both helpers are started before either is waited for; otherwise they would never compete for
  // the lock.
  auto a = dbtest::StartHelper({"lock", log_path, "1500"}, HelperEnv());
  auto b = dbtest::StartHelper({"lock", log_path, "1500"}, HelperEnv());
  EXPECT_EQ(dbtest::Wait(a), 0) << dbtest::StderrOf(a);
  EXPECT_EQ(dbtest::Wait(b), 0) << dbtest::StderrOf(b);
  auto spans = ReadSpans(log_path);
  // Removed before the assertions, which leave the test early when they fail.
  unlink(tmpl);
  ASSERT_EQ(spans.size(), 2u);
  auto first = spans.begin()->second, second = std::next(spans.begin())->second;
  // Puts the spans in time order. With a first span of 1000 to 2500, the second may start at 2500
  // but not at 2499.
  if (second.start < first.start) std::swap(first, second);
  EXPECT_GE(first.end - first.start, 1500);
  EXPECT_GE(second.start, first.end) << "the two set-ups overlapped";
  // The row never outlives the transaction.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM distributed_lock"), "0");
}

TEST_P(LockTest, FailingFunctionLeavesNoRowAndReturnsItsError) {
  repository::DistributedLockDBRepository repo(db_);
  auto r = repo.Transaction(Context::Background(), "INIT_KEYCLOAK", "ORVANE_APISERVER",
                            []() -> Result<void> { return Fail("set-up failed"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "set-up failed");
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM distributed_lock"), "0");
  // The same across a process boundary.
  char tmpl[] = "/tmp/orvane-lock-XXXXXX";
  close(mkstemp(tmpl));
  // The helper exits with 3 only if "fail" was given and the error text is exactly "set-up
  // failed"; other errors give 1. So 3 shows the function's error came back unchanged.
  auto c = dbtest::StartHelper({"lock", tmpl, "0", "fail"}, HelperEnv());
  EXPECT_EQ(dbtest::Wait(c), 3) << dbtest::StderrOf(c);
  unlink(tmpl);
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM distributed_lock"), "0");
}

TEST_P(LockTest, AcquireAndReleaseAsCommittedRow) {
  repository::DistributedLockDBRepository repo(db_);
  auto ctx = Context::Background();
  ASSERT_TRUE(repo.GetDistributedLock(ctx, "L", "me"));
  EXPECT_EQ(*tdb_->QueryText("SELECT locked_by FROM distributed_lock WHERE lock_name = 'L'"), "me");
  // Asking again as the same holder is refused too, but with ErrLocked instead of the unique
  // violation another holder gets.
  auto again = repo.GetDistributedLock(ctx, "L", "me");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrLocked()));
  // Another holder of the same name hits the unique key.
  auto other = repo.GetDistributedLock(ctx, "L", "someone-else");
  ASSERT_FALSE(other);
  EXPECT_TRUE(IsUniqueViolationError(other.error()));
  ASSERT_TRUE(repo.ReleaseDistributedLock(ctx, "L", "me"));
  EXPECT_TRUE(repo.ReleaseDistributedLock(ctx, "L", "me"));  // nothing to delete: no error
  EXPECT_TRUE(repo.GetDistributedLock(ctx, "L", "someone-else"));
}

TEST_P(LockTest, UniqueViolationIsRecognisedThroughWrapping) {
  auto s = db_->Session(Context::Background());
  ASSERT_TRUE(s) << s.error().text();
  std::string ins = "INSERT INTO roles (name, alias) VALUES (:n, :a)";
  ASSERT_TRUE(s->Exec(ins, std::string("admin"), std::string("Admin")));
  auto dup = s->Exec(ins, std::string("admin"), std::string("Again"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolationError(dup.error()));
  EXPECT_TRUE(IsUniqueViolationError(dup));
  // Two levels of wrapping: the original error is the cause of "outer", which is itself the cause
  // of the new error.
  Error wrapped("create role failed: " + dup.error().text(), Error("outer", dup.error()));
  EXPECT_TRUE(IsUniqueViolationError(wrapped));
  const DBErrorCode* code = dup.error().As<DBErrorCode>();
  ASSERT_NE(code, nullptr);
  // Each engine reports through its own field: a number on MySQL, an SQLSTATE string on
  // PostgreSQL.
  if (GetParam() == Engine::kMysql) {
    EXPECT_EQ(code->mysql_errno, 1062u);
  } else {
    EXPECT_EQ(code->sqlstate, "23505");
  }
  // Other errors, and no error, are not unique violations.
  auto syntax = s->Exec("INSERT INTO no_such_table VALUES (1)");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(IsUniqueViolationError(syntax.error()));
  // The text alone, without a code, must not count. The DELETE after it matches no row and
  // succeeds, which covers a result that holds no error.
  EXPECT_FALSE(IsUniqueViolationError(Error("duplicate key value")));
  EXPECT_FALSE(IsUniqueViolationError(s->Exec("DELETE FROM roles WHERE name = :n", std::string("nobody"))));
}

TEST_P(LockTest, ALockWaitThatTimesOutIsRecognisedByItsCodeAlone) {
  const auto ctx = Context::Background();
  // Two leases held at once, so two connections: a session never waits for its own row lock.
  auto holder = db_->Session(ctx);
  auto waiter = db_->Session(ctx);
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE(waiter) << waiter.error().text();
  std::string ins = "INSERT INTO roles (name, alias) VALUES (:n, :a)";
  // Runs before Begin, so the row is already committed and the waiter's UPDATE finds it and blocks
  // on it.
  ASSERT_TRUE(holder->Exec(ins, std::string("admin"), std::string("Admin")));
  // The holder keeps the row locked until it rolls back; the waiter gives
  // up after the shortest wait each engine allows.
  ASSERT_TRUE(holder->Begin());
  ASSERT_TRUE(holder->Exec("UPDATE roles SET alias = 'Held' WHERE name = 'admin'"));
  const bool mysql = GetParam() == Engine::kMysql;
  // Both settings apply to the current session only, so they must be made on the waiter's own
  // lease.
  ASSERT_TRUE(waiter->Exec(mysql ? "SET SESSION innodb_lock_wait_timeout = 1" : "SET lock_timeout = '50ms'"));
  auto timed_out = waiter->Exec("UPDATE roles SET alias = 'Waited' WHERE name = 'admin'");
  // Rolled back before the result is checked, so a failing assertion doesn't leave the row locked.
  // The duplicate INSERT below needs it as well: on InnoDB it would wait for the locked row
  // instead of failing at once.
  ASSERT_TRUE(holder->Rollback());
  ASSERT_FALSE(timed_out);
  const Error& err = timed_out.error();
  const DBErrorCode* code = err.As<DBErrorCode>();
  ASSERT_NE(code, nullptr) << err.text();
  EXPECT_EQ(mysql ? std::to_string(code->mysql_errno) : code->sqlstate, mysql ? "1205" : "55P03");

  auto dup = waiter->Exec(ins, std::string("admin"), std::string("Again"));
  ASSERT_FALSE(dup);
  // Every case goes through both checks, so an error that one recognises must be refused by the
  // other.
  struct Case {
    const char* name;
    Error err;
    bool lock_timeout, unique_violation;
  } cases[] = {
      {"the lock wait that timed out", err, true, false},
      {"the same, wrapped", Error("clear failed: " + err.text(), Error("outer", err)), true, false},
      {"a unique violation", dup.error(), false, true},
      {"a lock wait's text without its code", Error("Lock wait timeout exceeded; try restarting transaction"),
       false, false},
      {"a unique violation's text without its code", Error("duplicate key value violates unique constraint"),
       false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLockTimeout(c.err), c.lock_timeout) << c.name;
    EXPECT_EQ(IsUniqueViolationError(c.err), c.unique_violation) << c.name;
  }
}

// Instantiates every TEST_P above for each engine that AllEngines returns, with the engine in the
// test's name.
INSTANTIATE_TEST_SUITE_P(Engines, LockTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::db
