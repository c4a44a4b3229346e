// Connections the server ends (a restart, a terminated backend, a killed
// connection) while they idle in the pool, while a lease holds them and
// inside a transaction, on both engines: the pool hands out only
// connections that are still served, a statement that cannot have taken
// effect runs again on another connection, and what cannot be run again
// fails as "unreachable" without leaving anything half done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/db/db.h"
#include "pkg/base/dependency_notes.h"
#include "pkg/rpc/status.h"
#include "test/support/closed_port.h"
#include "test/support/eventually.h"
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

  // The ids of the server's connections to the database but the test's
  // own, comma-separated.
  std::string ConnectionIds() {
    const bool pg = GetParam() == Engine::kPostgres;
    auto ids = tdb_->QueryText(pg ? "SELECT string_agg(CAST(pid AS TEXT), ',') FROM pg_stat_activity "
                                    "WHERE datname = current_database() AND pid <> pg_backend_pid()"
                                  : "SELECT GROUP_CONCAT(ID) FROM information_schema.PROCESSLIST "
                                    "WHERE DB = DATABASE() AND ID <> CONNECTION_ID()");
    return ids ? *ids : "";
  }

  // Ends the server's connections of `ids` (comma-separated) and waits
  // until they are gone from its list.
  Result<void> EndConnections(const std::string& ids) {
    if (ids.empty()) return Ok();
    const bool pg = GetParam() == Engine::kPostgres;
    std::string_view rest = ids;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string id(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // One that ended meanwhile is no failure.
      if (pg) {
        (void)tdb_->QueryText("SELECT CAST(pg_terminate_backend(" + id + ") AS TEXT)");
      } else {
        (void)tdb_->Execute("KILL " + id);
      }
    }
    const std::string left =
        pg ? "SELECT CAST(COUNT(*) AS TEXT) FROM pg_stat_activity WHERE pid IN (" + ids + ")"
           : "SELECT CAST(COUNT(*) AS CHAR) FROM information_schema.PROCESSLIST WHERE ID IN (" + ids + ")";
    if (!testsupport::Eventually([&] { return tdb_->QueryText(left).value_or("") == "0"; })) {
      return Fail("the connections " + ids + " did not end");
    }
    return Ok();
  }

  // The server's id of the connection of `s`, asked on the connection
  // itself, past the session: the lease counts no statement of its own.
  std::string OwnId(Session& s) {
    std::string id;
    const bool pg = GetParam() == Engine::kPostgres;
    try {
      s.sql() << (pg ? "SELECT CAST(pg_backend_pid() AS TEXT)" : "SELECT CAST(CONNECTION_ID() AS CHAR)"),
          soci::into(id);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    return id;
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
// connection; a write does too when the server said it did not run it or
// it failed being prepared, and otherwise (the connection just closed: it
// may have run) fails as unreachable. Either way it took effect at most
// once.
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
  // A kept write (prepared on the server first on PostgreSQL): its prepare
  // meets the lost connection, so it never ran and runs again; on MySQL,
  // which prepares nothing, it is the write above.
  {
    auto s = db_->Session(Context::Background());
    ASSERT_TRUE(s);
    EndServerConnections();
    const std::string id = "kept write";
    auto r = s->RunKept(
        "INSERT INTO user_infos (id, locale) VALUES (:id, 'en')", [&](soci::statement& st) { st.exchange(soci::use(id)); },
        [](soci::statement& st) { st.execute(true); });
    if (GetParam() == Engine::kPostgres) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(Rows("id = 'kept write'"), "1");
    } else if (r) {
      EXPECT_EQ(Rows("id = 'kept write'"), "1");
    } else {
      EXPECT_TRUE(IsUnreachableError(r.error())) << r.error().text();
      EXPECT_EQ(Rows("id = 'kept write'"), "0");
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
// nothing of the transaction is stored, the connection is not reused, and
// the whole transaction runs once more on another connection; lost on
// that one too, it fails as unreachable.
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

  // Lost once, between two statements or after the last one (the server
  // ended the connection while the work waited for its commit): the whole
  // transaction runs again and is stored once.
  struct Case {
    const char* what;
    bool retrying;
    bool before_commit;
  };
  const Case cases[] = {
      {"Transaction, between statements", false, false},
      {"Transaction, before the commit", false, true},
      {"RetryingTransaction, between statements", true, false},
      {"RetryingTransaction, before the commit", true, true},
  };
  int attempts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = std::string(c.what) + " 1", b = std::string(c.what) + " 2";
    attempts = 0;
    auto body = [&](Session& tx) -> Result<void> {
      ++attempts;
      auto end = [&]() -> Result<void> {
        if (attempts > 1) return Ok();
        if (auto r = tdb_->EndOtherConnections(); !r) return Fail(r.error());
        return Ok();
      };
      if (auto r = tx.Exec("INSERT INTO user_infos (id, locale) VALUES (:id, 'en')", a); !r) return r;
      if (!c.before_commit) {
        if (auto r = end(); !r) return r;
      }
      if (auto r = tx.Exec("INSERT INTO user_infos (id, locale) VALUES (:id, 'en')", b); !r) return r;
      return c.before_commit ? end() : Ok();
    };
    auto notes = std::make_shared<DependencyNotes>();
    const Context noted = WithDependencyNotes(Context::Background(), notes);
    auto r = c.retrying ? db_->RetryingTransaction(noted, body) : db_->Transaction(noted, body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(Rows("id IN ('" + a + "', '" + b + "')"), "2");
    // Not away after all: nothing says so.
    EXPECT_FALSE(notes->Unavailable());
  }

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

// What ends connections on the server (an operator, a pooler, a restart)
// lists them first and ends them one by one: when one run was lost, the
// idle connections of the pool may be on that list still to be ended. The
// run again takes a connection opened after the loss, which no list of
// that moment holds; here the idle ones listed with the lost one are ended
// as the second run starts, and it still succeeds.
TEST_P(LostConnectionTest, RunAgainAfterALostConnectionTakesANewConnection) {
  enum Kind { kTransaction, kRetryingTransaction, kRead };
  const std::pair<Kind, const char*> cases[] = {
      {kTransaction, "Transaction"},
      {kRetryingTransaction, "RetryingTransaction"},
      {kRead, "a read on a lease"},
  };
  for (const auto& [kind, what] : cases) {
    SCOPED_TRACE(what);
    FillPool();
    std::string listed;
    int runs = 0;
    const std::string id = std::string("fresh ") + what;
    // The first run: its own connection ended after the listing.
    std::string own;
    auto first = [&](Session& s) -> Result<void> {
      own = OwnId(s);
      listed = ConnectionIds();
      return EndConnections(own);
    };
    // The second run: the rest of the listing ended before it goes on.
    auto second = [&]() -> Result<void> {
      std::string rest;
      for (size_t at = 0; at <= listed.size();) {
        const size_t comma = std::min(listed.find(',', at), listed.size());
        const std::string id = listed.substr(at, comma - at);
        if (id != own) rest += (rest.empty() ? "" : ",") + id;
        at = comma + 1;
      }
      return EndConnections(rest);
    };
    Result<void> r;
    if (kind == kRead) {
      auto s = db_->Session(Context::Background());
      ASSERT_TRUE(s) << s.error().text();
      ASSERT_TRUE(first(*s));
      std::string n;
      r = s->Run([&](soci::session& sql) {
        if (++runs == 2) {
          if (auto e = second(); !e) throw std::runtime_error(e.error().text());
        }
        sql << "SELECT CAST(COUNT(*) AS " + std::string(GetParam() == Engine::kMysql ? "CHAR" : "TEXT") +
                   ") FROM user_infos",
            soci::into(n);
      });
    } else {
      auto body = [&](Session& tx) -> Result<void> {
        if (++runs == 1) {
          if (auto e = first(tx); !e) return e;
        } else if (auto e = second(); !e) {
          return e;
        }
        return tx.Exec("INSERT INTO user_infos (id, locale) VALUES (:id, 'en')", id);
      };
      r = kind == kTransaction ? db_->Transaction(Context::Background(), body)
                               : db_->RetryingTransaction(Context::Background(), body);
    }
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(runs, 2);
    EXPECT_NE(listed, "");
    if (kind != kRead) EXPECT_EQ(Rows("id = '" + id + "'"), "1");
  }
}

// Sixty threads write (two statements a transaction, through Transaction
// and RetryingTransaction) while the server ends every connection of the
// database, round after round: a transaction lost before its commit runs
// again on a fresh connection, so with the server up no write fails as
// unreachable. A round ends connections only once every writer finished a
// transaction begun after the round before, so no transaction meets two
// rounds. A commit whose answer was lost says its outcome is unknown; every
// write answered as done is stored once, and nothing is stored twice.
// The connections a round ends are listed before any is ended, so an idle
// one handed to a second run could be ended by the same round: the second
// run takes a new connection.
TEST_P(LostConnectionTest, WritersLoseNoWriteWhileTheServerEndsBusyConnections) {
  constexpr int kWriters = 60;
  constexpr int kRounds = 8;
  std::mutex mu;
  std::condition_variable cv;
  int rounds_ended = 0;
  bool stop = false;
  // The round count when each writer's last finished transaction began.
  std::vector<int> finished_after(kWriters, -1);
  std::vector<std::string> failures;
  std::vector<std::string> done, unknown;
  std::atomic<int> reruns{0};

  auto writer = [&](int t) {
    for (int n = 0;; ++n) {
      int began;
      {
        std::lock_guard lock(mu);
        if (stop) return;
        began = rounds_ended;
      }
      const std::string id = "w" + std::to_string(t) + "-" + std::to_string(n);
      int runs = 0;
      auto body = [&](Session& tx) -> Result<void> {
        ++runs;
        if (auto r = tx.Exec("INSERT INTO user_infos (id, locale) VALUES (:id, 'en')", id); !r) return r;
        return tx.Exec("UPDATE user_infos SET locale = 'zh' WHERE id = :id", id);
      };
      auto notes = std::make_shared<DependencyNotes>();
      const Context ctx = WithDependencyNotes(Context::Background(), notes);
      auto r = n % 2 == 0 ? db_->Transaction(ctx, body) : db_->RetryingTransaction(ctx, body);
      if (runs > 1) ++reruns;
      std::lock_guard lock(mu);
      if (r) {
        done.push_back(id);
      } else if (IsCommitOutcomeUnknown(r.error())) {
        unknown.push_back(id);
        EXPECT_EQ(r.error().text(), kCommitUnknownText);
        // Answered as an unknown outcome, whatever the layers between make of it.
        const auto* status = r.error().As<rpc::Status>();
        EXPECT_TRUE(status != nullptr && status->code == rpc::Code::kUnknown) << id;
        EXPECT_FALSE(notes->Unavailable()) << id;
      } else {
        failures.push_back(id + ": " + r.error().text() + " / answer: " + notes->Unavailable().value_or("-"));
      }
      finished_after[t] = std::max(finished_after[t], began);
      cv.notify_all();
    }
  };
  std::vector<std::jthread> writers;
  for (int t = 0; t < kWriters; ++t) writers.emplace_back(writer, t);
  for (int round = 0; round < kRounds; ++round) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] {
        return std::all_of(finished_after.begin(), finished_after.end(), [&](int b) { return b >= rounds_ended; });
      });
    }
    auto ended = tdb_->EndOtherConnections();
    ASSERT_TRUE(ended) << ended.error().text();
    std::lock_guard lock(mu);
    ++rounds_ended;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  writers.clear();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed: " << ::testing::PrintToString(failures);
  EXPECT_GT(reruns.load(), 0) << "no transaction was hit: the rounds ended nothing in flight";
  EXPECT_EQ(Rows("id LIKE 'w%' AND locale <> 'zh'"), "0");  // nothing half done
  size_t unknown_stored = 0;
  for (const auto& id : unknown) unknown_stored += Rows("id = '" + id + "'") == "1" ? 1 : 0;
  // A write run again after its commit took effect would have met its own
  // row (the id is the key) and failed above.
  EXPECT_EQ(Rows("id LIKE 'w%'"), std::to_string(done.size() + unknown_stored));
  RecordProperty("writes", static_cast<int>(done.size()));
  RecordProperty("reruns", reruns.load());
  RecordProperty("outcome_unknown", static_cast<int>(unknown.size()));
  RecordProperty("outcome_unknown_stored", static_cast<int>(unknown_stored));
  std::cout << "writes " << done.size() << ", transactions run again " << reruns.load() << ", commits unknown "
            << unknown.size() << " (stored " << unknown_stored << ")\n";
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
  EXPECT_EQ((*db)->OpenConnectionsForTest(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, LostConnectionTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::db
