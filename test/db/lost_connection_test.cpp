// Connections the server ends (a restart, a terminated backend, a killed
// connection) while they idle in the pool, while a lease holds them and
// inside a transaction, on both engines: the pool hands out only
// connections that are still served, a statement that cannot have taken
// effect runs again on another connection, and what cannot be run again
// fails as "unreachable" without leaving anything half done.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/infra/db/db.h"
#include "pkg/base/dependency_notes.h"
#include "test/support/closed_port.h"
#include "test/support/test_databases.h"

namespace orvane::db {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

class LostConnectionTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto tdb = TestDatabase::CreateMigrated(GetParam());
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    auto conf = tdb_->Config();
    conf.maxIdleConns = 4;
    auto db = New(conf, false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }

  // Four connections opened at once and returned: four idle in the pool.
  void FillPool() {
    std::vector<db::Session> held;
    for (int i = 0; i < 4; ++i) {
      auto s = db_->Session(Context::Background());
      ASSERT_TRUE(s) << s.error().text();
      ASSERT_TRUE(s->Exec("SELECT 1"));
      held.push_back(std::move(*s));
    }
  }

  void EndServerConnections() {
    auto ended = tdb_->EndOtherConnections();
    ASSERT_TRUE(ended) << ended.error().text();
  }

  std::string Rows(const std::string& where = "1 = 1") {
    auto n = tdb_->QueryText("SELECT CAST(COUNT(*) AS " + std::string(GetParam() == Engine::kMysql ? "CHAR" : "TEXT") +
                             ") FROM user_infos WHERE " + where);
    return n ? *n : n.error().text();
  }

  std::optional<TestDatabase> tdb_;
  DBPtr db_;
};

// The requests after a restart, one after another: reads (one-time and
// kept statements), writes and transactions, each on a connection of its
// own lease, as requests take them. None fails, whether the server went
// once or twice within a second.
TEST_P(LostConnectionTest, RequestsAfterTheServerEndedTheIdleConnectionsAllSucceed) {
  for (int restarts : {1, 2}) {
    SCOPED_TRACE(restarts);
    FillPool();
    for (int r = 0; r < restarts; ++r) {
      EndServerConnections();
      if (r + 1 < restarts) {
        auto s = db_->Session(Context::Background());
        ASSERT_TRUE(s) << s.error().text();
        ASSERT_TRUE(s->Exec("SELECT 1"));
      }
    }
    std::vector<std::string> failures;
    for (int i = 0; i < 20; ++i) {
      const std::string id = "r" + std::to_string(restarts) + "-" + std::to_string(i);
      Result<void> r;
      switch (i % 4) {
        case 0: {
          auto s = db_->Session(Context::Background());
          if (!s) {
            r = std::unexpected(s.error());
            break;
          }
          long long n = 0;
          r = s->RunKept(
              "SELECT COUNT(*) FROM user_infos", [&](soci::statement& st) { st.exchange(soci::into(n)); },
              [](soci::statement& st) { st.execute(true); });
          break;
        }
        case 1: {
          auto s = db_->Session(Context::Background());
          r = s ? s->Exec("INSERT INTO user_infos (id, locale) VALUES (:id, 'en')", id) : std::unexpected(s.error());
          break;
        }
        case 2:
          r = db_->Transaction(Context::Background(), [&](Session& tx) {
            return tx.Exec("INSERT INTO user_infos (id, locale) VALUES (:id, 'zh')", id);
          });
          break;
        default:
          r = db_->RetryingTransaction(Context::Background(), [&](Session& tx) {
            return tx.Exec("INSERT INTO user_infos (id, locale) VALUES (:id, 'fr')", id);
          });
      }
      if (!r) failures.push_back(id + ": " + r.error().text());
    }
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(Rows("id LIKE 'r" + std::to_string(restarts) + "-%'"), "15");
  }
}

// The connection goes after the lease took it (the server restarts between
// the lease and the first statement): a read runs again on another
// connection; a write does too when the server said it did not run it, and
// otherwise (the connection just closed: it may have run) fails as
// unreachable. Either way it took effect at most once.
TEST_P(LostConnectionTest, FirstStatementOfALeaseRunsAgainOnlyWhenItCannotHaveTakenEffect) {
  ASSERT_TRUE(tdb_->Execute("INSERT INTO user_infos (id, locale) VALUES ('kept', 'en')"));
  {
    auto s = db_->Session(Context::Background());
    ASSERT_TRUE(s);
    EndServerConnections();
    std::string locale;
    auto r = s->Run([&](soci::session& sql) { sql << "SELECT locale FROM user_infos WHERE id = 'kept'", soci::into(locale); });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(locale, "en");
    // The lease goes on on its new connection.
    EXPECT_TRUE(s->Exec("UPDATE user_infos SET locale = 'zh' WHERE id = 'kept'"));
  }
  {
    auto s = db_->Session(Context::Background());
    ASSERT_TRUE(s);
    EndServerConnections();
    auto r = s->Exec("INSERT INTO user_infos (id, locale) VALUES ('written', 'en')");
    if (r) {
      EXPECT_EQ(Rows("id = 'written'"), "1");
    } else {
      EXPECT_TRUE(IsUnreachableError(r.error())) << r.error().text();
      EXPECT_EQ(Rows("id = 'written'"), "0");
    }
  }
  // A lost connection after a statement ran on the lease: not run again
  // (state of the lease, such as the id of the last insert, would be lost).
  {
    auto s = db_->Session(Context::Background());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Exec("SELECT 1"));
    EndServerConnections();
    auto r = s->Exec("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsUnreachableError(r.error())) << r.error().text();
  }
  EXPECT_TRUE(db_->Session(Context::Background())->Exec("SELECT 1"));
}

// Inside a transaction the server rolls the work back with the connection:
// the statement fails as unreachable, nothing of the transaction is
// stored, the connection is not reused; RetryingTransaction runs the whole
// transaction once more on another connection.
TEST_P(LostConnectionTest, ConnectionEndedInsideATransaction) {
  auto notes = std::make_shared<DependencyNotes>();
  const Context ctx = WithDependencyNotes(Context::Background(), notes);
  auto plain = db_->Transaction(ctx, [&](Session& tx) -> Result<void> {
    if (auto r = tx.Exec("INSERT INTO user_infos (id, locale) VALUES ('half', 'en')"); !r) return r;
    if (auto r = tdb_->EndOtherConnections(); !r) return Fail(r.error());
    return tx.Exec("INSERT INTO user_infos (id, locale) VALUES ('other-half', 'en')");
  });
  ASSERT_FALSE(plain);
  EXPECT_TRUE(IsUnreachableError(plain.error())) << plain.error().text();
  EXPECT_EQ(notes->Unavailable().value_or(""), kUnreachableText);
  EXPECT_TRUE(notes->HoldsRawText("answer: " + plain.error().text()));
  EXPECT_EQ(Rows("id IN ('half', 'other-half')"), "0");

  int attempts = 0;
  auto retried = db_->RetryingTransaction(Context::Background(), [&](Session& tx) -> Result<void> {
    ++attempts;
    if (auto r = tx.Exec("INSERT INTO user_infos (id, locale) VALUES ('once', 'en')"); !r) return r;
    if (attempts == 1) {
      if (auto r = tdb_->EndOtherConnections(); !r) return Fail(r.error());
    }
    return tx.Exec("INSERT INTO user_infos (id, locale) VALUES ('twice', 'en')");
  });
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(Rows("id IN ('once', 'twice')"), "2");

  // Lost on every attempt: run again once, then the failure is returned.
  attempts = 0;
  auto lost = db_->RetryingTransaction(Context::Background(), [&](Session& tx) -> Result<void> {
    ++attempts;
    if (auto r = tx.Exec("SELECT 1"); !r) return r;
    if (auto r = tdb_->EndOtherConnections(); !r) return Fail(r.error());
    return tx.Exec("SELECT 1");
  });
  ASSERT_FALSE(lost);
  EXPECT_TRUE(IsUnreachableError(lost.error())) << lost.error().text();
  EXPECT_EQ(attempts, 2);
}

// A server that is not there: the lease fails as unreachable and the
// call's notes say so; the driver's text (with the address) is a raw text
// that no answer may carry.
TEST_P(LostConnectionTest, AbsentServerIsNotedAsUnreachable) {
  auto conf = tdb_->Config();
  const std::string port = std::to_string(testsupport::ClosedLoopbackPort());
  conf.dsn = GetParam() == Engine::kMysql ? "orvane:pw@tcp(127.0.0.1:" + port + ")/x?parseTime=true"
                                          : "postgres://orvane:pw@127.0.0.1:" + port + "/x?sslmode=disable";
  auto db = New(conf, false);
  ASSERT_TRUE(db);
  auto notes = std::make_shared<DependencyNotes>();
  auto s = (*db)->Session(WithDependencyNotes(Context::Background(), notes));
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsUnreachableError(s.error())) << s.error().text();
  EXPECT_EQ(notes->Unavailable().value_or(""), kUnreachableText);
  EXPECT_TRUE(notes->HoldsRawText(s.error().text()));
  EXPECT_EQ((*db)->OpenConnections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, LostConnectionTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::db
