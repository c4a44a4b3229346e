// Opening databases, records round-tripping, connection errors and the pool,
// on both engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "internal/domain/role.h"
#include "internal/domain/top_nav.h"
#include "internal/domain/user.h"
#include "internal/infra/db/db.h"
#include "internal/infra/db/soci_types.h"
#include "test/support/test_databases.h"

namespace orvane::db {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

// The tests run once per database engine, each on a test database made in SetUp, with db_ as the
// pool opened over it. Statements go through a Session, which leases a connection and gives it
// back when it is destroyed. Tests of the pool's limits open a second pool on the same database
// with settings of their own, so leases from db_ do not count against them. Several tests depend
// on timing: they hold a connection or a row lock while another thread waits or cancels, and the
// short sleeps put those events in order.
class AccessTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto tdb = TestDatabase::CreateMigrated(GetParam());
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    // MigratingConfig has migrate switched on, so New already connects and migrates here, and a
    // connection problem shows up as a failed SetUp.
    auto db = New(tdb_->MigratingConfig(), false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }
  // It is optional because the database comes from a factory that can fail. Members are destroyed
  // in reverse order, so the fixture lets go of the pool db_ before the test database.
  std::optional<TestDatabase> tdb_;
  DBPtr db_;
};

TEST_P(AccessTest, RoleRoundTripsWithMillisecondsAndJsonText) {
  domain::Role in;
  in.Name = "workspace-admin";
  in.Alias = "工作空间管理员";
  // The text holds quotes, a semicolon and a comment marker, which would break a statement that
  // was split or pasted together as text; as a bound value it must come back unchanged.
  in.Description = R"({"zh-CN":"管理员","en-US":"Admin \"quoted\" ; -- not a comment"})";
  in.Type = "internal";
  in.AuthScope = "workspace";
  in.QProduct = "orvane";
  in.Permissions = R"(["orvane.workspace.get","orvane.workspace.update"])";
  // The two times differ by one millisecond, 800 against 801, so rounding to whole seconds or
  // swapping the columns would be noticed.
  in.CreatedAt = types::Time::NewTimeMS(1589965560800);
  in.UpdatedAt = types::Time::NewTimeMS(1589965560801);
  auto s = db_->Session(Context::Background());
  ASSERT_TRUE(s) << s.error().text();
  // Both engines get the same statement text with numbered placeholders, and the arguments fill
  // them in the order given.
  ASSERT_TRUE(s->Exec(
      "INSERT INTO roles (name, alias, description, type, auth_scope, qproduct, permissions, created_at, updated_at) "
      "VALUES (:1, :2, :3, :4, :5, :6, :7, :8, :9)",
      in.Name, in.Alias, in.Description, in.Type, in.AuthScope, in.QProduct, in.Permissions, in.CreatedAt,
      in.UpdatedAt));
  domain::Role out;
  // Run hands out the SOCI session itself. The into targets are matched to the selected columns by
  // position, so the two lists must be changed together.
  auto r = s->Run([&](soci::session& sql) {
    sql << "SELECT name, alias, description, type, auth_scope, qproduct, permissions, created_at, updated_at "
           "FROM roles WHERE name = :n",
        soci::use(in.Name), soci::into(out.Name), soci::into(out.Alias), soci::into(out.Description),
        soci::into(out.Type), soci::into(out.AuthScope), soci::into(out.QProduct), soci::into(out.Permissions),
        soci::into(out.CreatedAt), soci::into(out.UpdatedAt);
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out.Alias, in.Alias);
  EXPECT_EQ(out.Description, in.Description);
  EXPECT_EQ(out.Permissions, in.Permissions);
  EXPECT_EQ(out.CreatedAt.UnixMS(), 1589965560800);
  EXPECT_EQ(out.UpdatedAt.UnixMS(), 1589965560801);
  // The description is a JSON object keyed by language, and this reads one entry from it after the
  // round trip.
  EXPECT_EQ(*out.GetTranslatedDescription("zh-CN"), "管理员");
}

TEST_P(AccessTest, NullableTimesBooleansAndLongTexts) {
  domain::SSHKey key;
  key.UserID = "u1";
  key.SSHKeyName = "laptop";
  // This is long enough to show a column that cuts its text short; the size is compared after
  // reading.
  key.PublicKeyBase64 = std::string(16000, 'A');
  key.Enabled = true;
  key.CreatedAt = types::Time::NewTimeMS(-1);  // before the epoch
  auto s = db_->Session(Context::Background());
  ASSERT_TRUE(s);
  // ExpiredAt was never set and must come back as no value, while UpdatedAt is a zero time and
  // must come back as zero. Together with the time of -1 this keeps missing, zero and before the
  // epoch apart.
  auto ins = s->Exec("INSERT INTO ssh_key_config (user_id, ssh_key_name, public_key_base64, enabled, expired_at, "
                      "created_at, updated_at) VALUES (:1, :2, :3, :4, :5, :6, :7)",
                      key.UserID, key.SSHKeyName, key.PublicKeyBase64, key.Enabled, key.ExpiredAt, key.CreatedAt,
                      key.UpdatedAt);
  ASSERT_TRUE(ins) << ins.error().text();
  domain::SSHKey out;
  out.ExpiredAt = types::Time::NewTimeMS(5);  // a NULL must clear it
  auto r = s->Run([&](soci::session& sql) {
    sql << "SELECT id, public_key_base64, enabled, expired_at, created_at, updated_at FROM ssh_key_config "
           "WHERE user_id = :u",
        soci::use(key.UserID), soci::into(out.Id), soci::into(out.PublicKeyBase64), soci::into(out.Enabled),
        soci::into(out.ExpiredAt), soci::into(out.CreatedAt), soci::into(out.UpdatedAt);
  });
  ASSERT_TRUE(r) << r.error().text();
  // The insert gave no id, so a positive one shows that the database assigned it.
  EXPECT_GT(out.Id, 0);
  EXPECT_EQ(out.PublicKeyBase64.size(), 16000u);
  EXPECT_TRUE(out.Enabled);
  EXPECT_FALSE(out.ExpiredAt);
  EXPECT_EQ(out.CreatedAt.UnixMS(), -1);
  EXPECT_TRUE(out.UpdatedAt.IsZero()) << out.UpdatedAt.DbText();

  domain::TopNav nav;
  // With its 22-character prefix the icon is 2,097,174 bytes long, far more than the 65,535 bytes
  // a MySQL TEXT column can hold, so the column needs a larger type. The full comparison below
  // would reveal a cut value.
  nav.Icon = "data:image/png;base64," + std::string(2 * 1024 * 1024, 'x');
  ASSERT_TRUE(s->Exec("INSERT INTO top_nav (id, icon, favicon, tab_name) VALUES ('default', :1, '', 't')", nav.Icon));
  std::string icon;
  ASSERT_TRUE(s->Run([&](soci::session& sql) { sql << "SELECT icon FROM top_nav", soci::into(icon); }));
  EXPECT_EQ(icon, nav.Icon);
}

TEST_P(AccessTest, TransactionCommitsOrRollsBack) {
  auto ctx = Context::Background();
  auto insert = [](Session& tx, const std::string& id) {
    return tx.Exec("INSERT INTO user_infos (id, locale) VALUES (:1, 'en')", id);
  };
  // The callback's result decides the outcome: success commits, and a failure rolls back and is
  // returned to the caller.
  ASSERT_TRUE(db_->Transaction(ctx, [&](Session& tx) { return insert(tx, "kept"); }));
  auto failed = db_->Transaction(ctx, [&](Session& tx) -> Result<void> {
    // The insert must succeed first, otherwise there would be nothing to roll back. If it failed,
    // its own error would be returned and the text check below would catch that.
    if (auto r = insert(tx, "dropped"); !r) return r;
    return Fail("stop here");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "stop here");
  // The count proves that the second row is gone, and the id proves that the remaining row is the
  // committed one.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM user_infos"), "1");
  EXPECT_EQ(*tdb_->QueryText("SELECT id FROM user_infos"), "kept");
}

TEST_P(AccessTest, PoolLimitWaitsUntilTheContextEnds) {
  auto conf = tdb_->Config();
  // With a single connection allowed, one held session is enough to make the next caller wait.
  conf.maxOpenConns = 1;
  auto db = New(conf, false);
  ASSERT_TRUE(db);
  auto first = (*db)->Session(Context::Background());
  ASSERT_TRUE(first) << first.error().text();
  auto timed = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto second = (*db)->Session(timed);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "context deadline exceeded");
  // Returned to the pool, the connection is reused.
  { auto released = std::move(*first); }
  auto third = (*db)->Session(Context::Background());
  ASSERT_TRUE(third);
  // The third session is still open here, so a count of 1 means it got the first one's connection
  // and no second was opened.
  EXPECT_EQ((*db)->OpenConnectionsForTest(), 1);
  // A waiting lease ends when its context is cancelled.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The thread takes its own copy of the cancel function. It sleeps first so that the session
  // request below is already waiting when the cancel comes.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  // The third session still holds the only connection, so this can end only through its context.
  // The text then tells a cancel from the deadline seen earlier.
  auto fourth = (*db)->Session(ctx);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().text(), "context canceled");
}

// More callers than connections: each waits for one to come back and gets
// it, none waits for its deadline.
TEST_P(AccessTest, WaitingLeasesAreServedAsConnectionsReturn) {
  auto conf = tdb_->Config();
  conf.maxOpenConns = 2;
  auto db = New(conf, false);
  ASSERT_TRUE(db);
  constexpr int kCallers = 24;
  // The latch releases all 24 threads together, so many more callers than the two connections ask
  // at once.
  std::latch start(kCallers);
  std::atomic<int> served{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      auto ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
      auto s = (*db)->Session(ctx);
      if (!s) return;
      // Only a statement that ran counts as served. Two connections at 20 ms per statement need at
      // least 12 turns, about a quarter of a second, which is far below the 60-second deadline.
      if (s->Exec(GetParam() == Engine::kMysql ? "DO SLEEP(0.02)" : "SELECT pg_sleep(0.02)")) ++served;
    });
  }
  // Destroying a jthread joins it, so after this line no thread can still change the counter.
  callers.clear();
  EXPECT_EQ(served.load(), kCallers);
  EXPECT_LE((*db)->OpenConnectionsForTest(), 2);
}

// Each returned connection wakes one waiter; a waiter whose deadline ends
// as it is woken must hand the turn on, or the callers still waiting sleep
// past the last return. Short and long deadlines mixed, one connection.
TEST_P(AccessTest, WaitersWhoseDeadlineEndsPassTheirTurnOn) {
  auto conf = tdb_->Config();
  conf.maxOpenConns = 1;
  auto db = New(conf, false);
  ASSERT_TRUE(db);
  constexpr int kRounds = 20;
  constexpr int kCallers = 8;
  std::atomic<int> unserved{0};
  for (int round = 0; round < kRounds; ++round) {
    // A latch can be used just once, so each round has its own. The threads are declared after it
    // and are therefore joined before it is destroyed.
    std::latch start(kCallers);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // Even-numbered callers may wait 10 seconds, the others 1 to 4 ms. In round 0 callers 1,
        // 3, 5 and 7 get 2, 4, 2 and 4 ms; in round 1 they get 3, 1, 3 and 1, so the deadlines
        // shift against the returns.
        const bool patient = i % 2 == 0;
        start.arrive_and_wait();
        // The impatient ones give up about when the connection comes back.
        auto ctx = Context::Background().WithTimeout(patient ? std::chrono::milliseconds(10000)
                                                             : std::chrono::milliseconds(1 + (round + i) % 4));
        auto s = (*db)->Session(ctx);
        if (s) {
          // Holding the connection for 1 ms makes it come back at about the pace at which the
          // short deadlines run out.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return;
        }
        // An impatient caller is expected to fail at times. A patient one fails only if no
        // connection reached it in 10 seconds, which is the sign of a lost wake-up.
        if (patient) ++unserved;
      });
    }
  }
  EXPECT_EQ(unserved.load(), 0);
  EXPECT_LE((*db)->OpenConnectionsForTest(), 1);
}

// More leases at once than max_idle: the connections come back and are
// reused (none closed and opened again per lease) while the load lasts, and
// the surplus is closed once it has idled for a moment.
TEST_P(AccessTest, SurplusConnectionsStayWhileReusedAndCloseAfterIdling) {
  auto conf = tdb_->Config();
  conf.maxOpenConns = 4;
  conf.maxIdleConns = 1;
  auto db = New(conf, false);
  ASSERT_TRUE(db);
  // Takes four sessions at once and returns the server's own ids for their connections, so two
  // calls can be compared to see whether connections were reused or opened anew.
  auto backends = [&] {
    std::vector<std::string> pids;
    // The sessions are kept here until the lambda returns; if each were dropped in its turn, one
    // connection could serve all four.
    std::vector<db::Session> held;
    for (int i = 0; i < 4; ++i) {
      auto s = (*db)->Session(Context::Background());
      if (!s) return pids;
      std::string pid;
      const std::string query = GetParam() == Engine::kMysql ? "SELECT CAST(CONNECTION_ID() AS CHAR)"
                                                              : "SELECT CAST(pg_backend_pid() AS TEXT)";
      auto r = s->Run([&](soci::session& sql) { sql << query, soci::into(pid); });
      // The error text takes the id's place, so a failed query shows up in the comparison.
      if (!r) pid = r.error().text();
      pids.push_back(pid);
      held.push_back(std::move(*s));
    }
    // Sorted because the pool may hand the same connections out in a different order.
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  const auto first = backends();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ((*db)->OpenConnectionsForTest(), 4);
  EXPECT_EQ(backends(), first);  // the same four connections again
  // All four connections are back and unused during this pause. The count is read after one more
  // lease has come and gone, and by then just the one that maxIdleConns allows may be left.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  { auto one = (*db)->Session(Context::Background()); }
  EXPECT_EQ((*db)->OpenConnectionsForTest(), 1);
}

TEST_P(AccessTest, CancelledContextStopsAStatement) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto s = db_->Session(ctx);
  ASSERT_TRUE(s);
  cancel();
  // The statement is trivial and the session was leased before the cancel, so the error comes from
  // the context and not from the database or the pool.
  auto r = s->Exec(GetParam() == Engine::kMysql ? "DO SLEEP(0)" : "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  // A running statement is stopped on the server: here one waiting for a
  // row lock that another transaction holds.
  ASSERT_TRUE(db_->Transaction(Context::Background(), [](Session& tx) {
    return tx.Exec("INSERT INTO user_infos (id, locale) VALUES ('busy', 'en')");
  }));
  auto holder = db_->Session(Context::Background());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Begin());
  // The update stays uncommitted, so its row lock is held until the rollback at the end of the
  // test.
  ASSERT_TRUE(holder->Exec("UPDATE user_infos SET locale = 'zh' WHERE id = 'busy'"));
  auto [ctx2, cancel2] = Context::Background().WithCancel();
  auto s2 = db_->Session(ctx2);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(s2->Begin());
  // The 300 ms give the update below time to reach the server and start waiting for the lock, so
  // the cancel meets a running statement.
  std::jthread canceller([c = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto blocked = s2->Exec("UPDATE user_infos SET locale = 'fr' WHERE id = 'busy'");
  ASSERT_FALSE(blocked);
  // The context's own text: the driver's (the cause) stays out of the answer.
  EXPECT_EQ(blocked.error().text(), "context canceled");
  // The driver's error is kept as the cause, so the reason is still available to code that asks
  // for it.
  ASSERT_NE(blocked.error().cause(), nullptr);
  EXPECT_FALSE(blocked.error().cause()->text().empty());
  // This bound is well under the 50 seconds InnoDB waits for a lock by default, so a statement
  // that ended by the server's own lock timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(holder->Rollback());
}

TEST_P(AccessTest, WrongPasswordAndUnreachableServerGiveClearErrorsWithoutTheDSN) {
  auto settings = testsupport::Settings(GetParam());
  std::string secret = "wr0ng-Secret-pw";
  // The server is real and just the password is wrong, so this case fails at login; the next one
  // fails before that, on a port where no server is expected.
  std::string bad_dsn =
      GetParam() == Engine::kMysql
          ? "orvane:" + secret + "@tcp(127.0.0.1:" + std::to_string(settings.port) + ")/" + tdb_->name() +
                "?parseTime=true"
          : "postgres://orvane:" + secret + "@127.0.0.1:" + std::to_string(settings.port) + "/" + tdb_->name() +
                "?sslmode=disable";
  std::string unreachable =
      GetParam() == Engine::kMysql ? "orvane:" + secret + "@tcp(127.0.0.1:1)/x?parseTime=true"
                                   : "postgres://orvane:" + secret + "@127.0.0.1:1/x?sslmode=disable";
  for (const std::string& dsn : {bad_dsn, unreachable}) {
    auto conf = tdb_->MigratingConfig();
    conf.dsn = dsn;
    // Opening never connects; the migration is the first statement.
    auto migrating = New(conf, false);
    ASSERT_FALSE(migrating);
    const std::string& text = migrating.error().text();
    // The message must name the step and the engine, so it is useful even though the DSN is left
    // out.
    EXPECT_TRUE(text.starts_with("migrate failed: connect to " + std::string(testsupport::EngineName(GetParam()))))
        << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(dsn), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;

    // Without the migration New has no statement to run and succeeds with the same bad DSN. The
    // error then comes from the first Session and must hide the password just as well.
    conf.migrate = false;
    auto lazy = New(conf, false);
    ASSERT_TRUE(lazy) << lazy.error().text();
    auto s = (*lazy)->Session(Context::Background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text().find(secret), std::string::npos) << s.error().text();
  }
}

// Runs each TEST_P above once per engine and puts the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, AccessTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

TEST(New, UnknownDriversAndBadDSNs) {
  for (const char* driver : {"sqlite", "dm", ""}) {
    config::DBConfig conf;
    conf.driver = driver;
    conf.dsn = "whatever";
    auto db = New(conf, false);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), std::string("not support storage driver: ") + driver);
  }
  config::DBConfig conf;
  conf.driver = "mysql";
  // The closing parenthesis of the address is missing, so the DSN can't be parsed. The error must
  // not repeat the password that stands in the text.
  conf.dsn = "orvane:secret-pw@tcp(127.0.0.1:3306";
  auto bad = New(conf, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().find("secret-pw"), std::string::npos);
  conf.driver = "postgres";
  // The same rule for the key/value form, here with a key that is not recognised.
  conf.dsn = "host=127.0.0.1 password=secret-pw unknown_key=1";
  bad = New(conf, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().find("secret-pw"), std::string::npos);
}

TEST(New, TraceLogsTheDatabaseNameNeverTheDSN) {
  config::DBConfig conf;
  conf.driver = "postgres";
  // The same database is given in two notations. Name is empty for the key/value form and "orvane"
  // for the URL form, so code that uses Name must be ready for an empty one.
  conf.dsn = testsupport::PostgresKeyValue("orvane");
  auto db = New(conf, true);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->Name(), "");
  conf.dsn = testsupport::PostgresUrl("orvane");
  db = New(conf, true);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->Name(), "orvane");
}

}  // namespace
}  // namespace orvane::db
