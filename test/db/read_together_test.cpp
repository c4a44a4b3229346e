// Reads sent together by concurrent callers (DB::ReadSentTogether) against
// the real servers: each caller gets its own rows, a read that fails and
// those aborted behind it go the ordinary way while the others keep their
// rows, a connection lost under a batch sends its reads the ordinary way and
// the next batch runs on a fresh one, a caller whose deadline ends while it
// waits behind a batch leaves with the deadline's error, handlers on an
// event-loop thread's fibers park and have their reads sent together by
// that thread, and MySQL never takes this way.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/db/db.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "test/support/eventually.h"
#include "test/support/test_databases.h"

namespace orvane::db {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

constexpr const char* kById = "SELECT id, word, n FROM pairs WHERE id = :id";

class ReadTogetherTest : public ::testing::Test {
 protected:
  void Open(Engine engine) {
    auto tdb = TestDatabase::Create(engine);
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(tdb_->Execute("CREATE TABLE pairs (id INT PRIMARY KEY, word TEXT, n INT)"));
    ASSERT_TRUE(tdb_->Execute("INSERT INTO pairs VALUES (1, 'one', 10), (2, 'two', NULL), (3, '', 30)"));
    auto conf = tdb_->Config();
    conf.maxOpenConns = 8;
    conf.maxIdleConns = 8;
    auto db = New(conf, false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }

  // After a lost connection: the next read is answered (no lost connection
  // is handed on).
  void ExpectRowOneAnswered() {
    auto r = db_->ReadSentTogether(Context::Background(), kById, {"1"});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << r->error().text();
    EXPECT_EQ(Cells(**r), "1|one|10");
  }

  // One row's cells as "a|b|NULL".
  static std::string Cells(const TextRows& rows) {
    std::string out;
    for (size_t i = 0; i < rows.cells.size(); ++i) {
      if (i > 0) out += "|";
      out += rows.cells[i].value_or("NULL");
    }
    return out;
  }

  std::optional<TestDatabase> tdb_;
  DBPtr db_;
};

TEST_F(ReadTogetherTest, EachCallerGetsItsOwnRowsOnKeptConnections) {
  Open(Engine::kPostgres);
  struct Case {
    std::string id;
    std::string want;
    size_t rows;
  };
  const std::vector<Case> cases = {{"1", "1|one|10", 1}, {"2", "2|two|NULL", 1}, {"3", "3||30", 1}, {"4", "", 0}};
  for (const auto& c : cases) {
    auto r = db_->ReadSentTogether(Context::Background(), kById, {c.id});
    ASSERT_TRUE(r.has_value()) << c.id;
    ASSERT_TRUE(*r) << r->error().text();
    EXPECT_EQ((*r)->columns, 3);
    EXPECT_EQ((*r)->rows(), c.rows) << c.id;
    EXPECT_EQ(Cells(**r), c.want) << c.id;
  }
  // Many callers at once: batches of several reads, each answered in order.
  const auto before = db_->Counts();
  std::atomic<int> wrong{0}, ordinary{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 12; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const Case& c = cases[static_cast<size_t>(t + i) % cases.size()];
        auto r = db_->ReadSentTogether(Context::Background(), kById, {c.id});
        if (!r) {
          ordinary.fetch_add(1);
        } else if (!*r || Cells(**r) != c.want) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ordinary.load(), 0);
  const auto after = db_->Counts();
  EXPECT_EQ(after.statements - before.statements, 12 * 200);
  // Connections come back clean and keep the text prepared: no connection
  // is closed and opened again, nothing prepared again.
  EXPECT_LE(after.prepares - before.prepares, 2);
  EXPECT_LE(db_->OpenConnectionsForTest(), 2);
}

TEST_F(ReadTogetherTest, AFailingReadGoesTheOrdinaryWayAndTheOthersKeepTheirRows) {
  Open(Engine::kPostgres);
  // The text "x" is no number: that read fails on the server, and those
  // behind it in its batch are aborted.
  const std::string text = "SELECT CAST(:v AS INT) + 1";
  std::atomic<int> wrong{0}, bad_answered{0}, good_answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const bool bad = (t + i) % 3 == 0;
        const std::string v = bad ? "x" : std::to_string(t * 1000 + i);
        auto r = db_->ReadSentTogether(Context::Background(), text, {v});
        if (!r) continue;
        if (bad) {
          bad_answered.fetch_add(1);
        } else if (!*r || Cells(**r) != std::to_string(t * 1000 + i + 1)) {
          wrong.fetch_add(1);
        } else {
          good_answered.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(bad_answered.load(), 0) << "a failed read is never answered here";
  EXPECT_GT(good_answered.load(), 0);
  // The failed reads left the connections usable.
  auto r = db_->ReadSentTogether(Context::Background(), text, {"41"});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r);
  EXPECT_EQ(Cells(**r), "42");
  EXPECT_LE(db_->OpenConnectionsForTest(), 2);
}

// A session of the test's own, on its own connection, that holds an
// advisory lock until Release: a read that asks for the lock stays in
// flight exactly as long as the test wants, whatever the machine's load.
class LockSession {
 public:
  LockSession(const std::string& dsn, int key) : conn_(PQconnectdb(dsn.c_str())), key_(std::to_string(key)) {}
  ~LockSession() { PQfinish(conn_); }
  LockSession(const LockSession&) = delete;
  LockSession& operator=(const LockSession&) = delete;

  bool Take() { return Run("SELECT pg_advisory_lock(" + key_ + ")"); }
  bool Release() { return Run("SELECT pg_advisory_unlock(" + key_ + ")"); }
  int pid() const { return PQbackendPID(conn_); }

 private:
  bool Run(const std::string& sql) {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    PGresult* r = PQexec(conn_, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  }
  PGconn* conn_;
  std::string key_;
};

// How many of the database's sessions wait for the advisory lock 4242.
constexpr const char* kWaitingForTheLock =
    "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid <> pg_backend_pid() "
    "AND query LIKE '%pg_advisory_xact_lock_shared(4242)%'";
// A read that waits for the lock the test holds.
constexpr const char* kHeldRead = "SELECT CAST(:v AS INT), pg_advisory_xact_lock_shared(4242)::text";

TEST_F(ReadTogetherTest, AConnectionLostUnderABatchSendsItsReadsTheOrdinaryWay) {
  Open(Engine::kPostgres);
  const std::string slow = kHeldRead;
  LockSession lock(tdb_->Config().dsn, 4242);
  ASSERT_TRUE(lock.Take());
  std::atomic<int> answered{0}, ordinary{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      auto r = db_->ReadSentTogether(Context::Background(), slow, {std::to_string(t)});
      if (!r) {
        ordinary.fetch_add(1);
      } else if (!*r || (*r)->at(0, 0) != std::to_string(t)) {
        wrong.fetch_add(1);
      } else {
        answered.fetch_add(1);
      }
    });
  }
  // The first batches are in flight; the rest wait behind them and run on
  // fresh connections afterwards.
  EXPECT_TRUE(testsupport::Eventually([&] { return tdb_->QueryText(kWaitingForTheLock).value_or("0") != "0"; },
                                      std::chrono::seconds(60)))
      << "no batch waited for the lock";
  auto ended = tdb_->QueryText(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid NOT IN (pg_backend_pid(), " + std::to_string(lock.pid()) + ")");
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_TRUE(lock.Release());
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(ordinary.load(), 1) << "the reads of the lost connection";
  EXPECT_EQ(answered.load() + ordinary.load(), 6);
  ExpectRowOneAnswered();
}

TEST_F(ReadTogetherTest, ACallerWhoseDeadlineEndsBehindABatchLeavesWithIt) {
  Open(Engine::kPostgres);
  const std::string slow = kHeldRead;
  LockSession lock(tdb_->Config().dsn, 4242);
  ASSERT_TRUE(lock.Take());
  // Slow batches, each waiting for the lock the test holds, on every leader
  // the handle allows: each one starts once the one before is in flight.
  std::vector<std::thread> leaders;
  std::atomic<int> slow_answered{0};
  for (int t = 0; t < static_cast<int>(ReadTogether::kMaxLeaders); ++t) {
    leaders.emplace_back([&, t] {
      auto r = db_->ReadSentTogether(Context::Background(), slow, {std::to_string(t)});
      if (r && *r) slow_answered.fetch_add(1);
    });
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return tdb_->QueryText(kWaitingForTheLock).value_or("0") == std::to_string(t + 1); },
        std::chrono::seconds(60)))
        << "batch " << t + 1 << " never waited for the lock";
  }
  // No batch ahead can end while the lock is held: a caller answered with
  // its deadline's error left without waiting for one.
  Context timed = Context::Background().WithTimeout(std::chrono::milliseconds(60));
  auto r = db_->ReadSentTogether(timed, kById, {"1"});
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), timed.Err().text());
  EXPECT_TRUE(lock.Release());
  for (auto& t : leaders) t.join();
  EXPECT_EQ(slow_answered.load(), ReadTogether::kMaxLeaders);
  // A context done before the read: its error, nothing sent.
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel();
  auto gone = db_->ReadSentTogether(cancelled, kById, {"1"});
  ASSERT_TRUE(gone.has_value());
  ASSERT_FALSE(*gone);
  EXPECT_EQ(gone->error().text(), cancelled.Err().text());
}

// Handlers served on one loop thread's fibers: their reads, good and
// failing, are parked and sent together by the thread; each client gets
// its own row, a failing read goes the ordinary way, and nothing is sent
// or prepared twice.
TEST_F(ReadTogetherTest, HandlersOnALoopThreadParkAndTheirThreadSendsTheirReads) {
  Open(Engine::kPostgres);
  const std::string add_one = "SELECT CAST(:v AS INT) + 1";
  http::ServerOptions opts;
  opts.loop_threads = 1;
  http::Server server(
      [&](const http::Request& r, http::ResponseWriter& w) {
        // "/row/<id>" reads a row, "/add/<v>" a number that may not read.
        const bool row = r.path.starts_with("/row/");
        const std::string value = r.path.substr(5);
        auto got = db_->ReadSentTogether(Context::Background(), row ? kById : add_one, {value});
        if (!got) return w.Reply(200, "text/plain", "ordinary");
        if (!*got) return w.Reply(500, "text/plain", got->error().text());
        w.Reply(200, "text/plain", Cells(**got));
      },
      opts);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1", "1|one|10"}, {"2", "2|two|NULL"}, {"3", "3||30"}, {"4", ""}};
  const auto before = db_->Counts();
  std::atomic<int> wrong{0}, answered{0}, failing_answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 12; ++t) {
    clients.emplace_back([&, t] {
      http::Client client;
      for (int i = 0; i < 60; ++i) {
        const int k = t * 100 + i;
        std::string path, want;
        if (k % 10 == 0) {
          path = "/add/x";  // fails on the server, and aborts the reads behind it
        } else if (k % 2 == 0) {
          path = "/add/" + std::to_string(k);
          want = std::to_string(k + 1);
        } else {
          const auto& [id, cells] = rows[static_cast<size_t>(k) % rows.size()];
          path = "/row/" + id;
          want = cells;
        }
        auto res = client.Do(Context::Background(), http::ClientRequest{"GET", base + path});
        if (!res || res->status != 200) {
          wrong.fetch_add(1);
        } else if (path == "/add/x") {
          if (res->body != "ordinary") failing_answered.fetch_add(1);
        } else if (res->body == want) {
          answered.fetch_add(1);
        } else if (res->body != "ordinary") {  // aborted behind a failing read
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  server.Shutdown(std::chrono::milliseconds(500));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failing_answered.load(), 0) << "a failed read is never answered here";
  const auto after = db_->Counts();
  EXPECT_GT(answered.load(), 12 * 60 / 4);
  // Only what was answered here counts as run here.
  EXPECT_EQ(after.statements - before.statements, answered.load());
  EXPECT_LE(after.prepares - before.prepares, 2 * db_->OpenConnectionsForTest());
}

// A loop thread does not wait for the reads it sent: while a slow read of
// one client is in flight it serves its other clients, a read parked
// meanwhile follows on the same connection, and every caller gets its own
// answer. A connection ended under its reads in flight resumes them to go
// the ordinary way, and the next reads are answered on a fresh one.
TEST_F(ReadTogetherTest, ALoopThreadServesItsOtherClientsWhileItsReadsAreInFlight) {
  Open(Engine::kPostgres);
  // The slow read waits for the lock the test holds.
  const std::string slow = kHeldRead;
  const std::string slowWaiting = kWaitingForTheLock;
  struct Call {
    std::string path;
    std::string body;
    int status = 0;
    int done = 0;  // the order in which it was answered
  };
  for (const bool end_connection : {false, true}) {
    SCOPED_TRACE(end_connection ? "connection ended under the reads" : "reads answered");
    // A pooled connection is ready, so that the thread does not connect
    // while it serves: held that long, it would have a spare thread started.
    auto warm = db_->ReadSentTogether(Context::Background(), kById, {"1"});
    ASSERT_TRUE(warm && *warm);
    http::ServerOptions opts;
    opts.loop_threads = 1;
    std::atomic<int> order{0};
    http::Server server(
        [&](const http::Request& r, http::ResponseWriter& w) {
          // "/quick" reads nothing, "/slow/<v>" waits on the server, "/row/<id>" reads a row.
          if (r.path == "/quick") return w.Reply(200, "text/plain", "quick");
          const bool is_slow = r.path.starts_with("/slow/");
          auto got =
              db_->ReadSentTogether(Context::Background(), is_slow ? slow : kById, {r.path.substr(is_slow ? 6 : 5)});
          if (!got) return w.Reply(200, "text/plain", "ordinary");
          if (!*got) return w.Reply(500, "text/plain", got->error().text());
          w.Reply(200, "text/plain", is_slow ? (**got).at(0, 0).value_or("NULL") : Cells(**got));
        },
        opts);
    ASSERT_TRUE(server.Listen("127.0.0.1", 0));
    server.Start();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto call = [&](Call& c) {
      http::Client client;
      auto res = client.Do(Context::Background(), http::ClientRequest{"GET", base + c.path});
      if (res) {
        c.status = res->status;
        c.body = res->body;
      }
      c.done = ++order;
    };
    LockSession lock(tdb_->Config().dsn, 4242);
    ASSERT_TRUE(lock.Take());
    Call slow_call{"/slow/7"}, row_call{"/row/2"}, quick_call{"/quick"};
    std::thread slow_client([&] { call(slow_call); });
    // The slow read is in flight; the thread takes the next clients.
    EXPECT_TRUE(testsupport::Eventually([&] { return tdb_->QueryText(slowWaiting).value_or("0") != "0"; },
                                        std::chrono::seconds(60)))
        << "the slow read never waited for the lock";
    std::thread row_client([&] { call(row_call); });
    call(quick_call);
    if (end_connection) {
      // Every connection of the pool ends; the lock's session stays.
      auto ended = tdb_->QueryText(
          "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() "
          "AND pid NOT IN (pg_backend_pid(), " + std::to_string(lock.pid()) + ")");
      EXPECT_TRUE(ended) << ended.error().text();
    }
    EXPECT_TRUE(lock.Release());
    slow_client.join();
    row_client.join();
    EXPECT_EQ(quick_call.status, 200);
    EXPECT_LT(quick_call.done, slow_call.done) << "answered while the slow read was in flight";
    EXPECT_EQ(slow_call.status, 200);
    EXPECT_EQ(row_call.status, 200);
    if (end_connection) {
      // The slow read was in flight on the connection ended and goes the
      // ordinary way; the row read behind it too (or, had a busy machine
      // started a spare thread for it, it has its row).
      EXPECT_EQ(slow_call.body, "ordinary");
      EXPECT_TRUE(row_call.body == "ordinary" || row_call.body == "2|two|NULL") << row_call.body;
    } else {
      EXPECT_EQ(slow_call.body, "7");
      EXPECT_EQ(row_call.body, "2|two|NULL");
    }
    server.Shutdown(std::chrono::milliseconds(500));
  }
  ExpectRowOneAnswered();
}

// A server that cannot be reached answers the parked reads of a batch with
// the error of the one connection its thread tried, as a session would
// have: none of them goes on to try again alone, one after another on
// that thread.
TEST_F(ReadTogetherTest, ParkedReadsOfAnUnreachableServerAreAnsweredWithItsError) {
  Open(Engine::kPostgres);
  auto conf = tdb_->Config();
  conf.dsn = "postgres://orvane:x@127.0.0.1:1/x?sslmode=disable";  // nothing listens there
  auto away = New(conf, false);
  ASSERT_TRUE(away) << away.error().text();
  http::ServerOptions opts;
  opts.loop_threads = 1;
  http::Server server(
      [&](const http::Request& r, http::ResponseWriter& w) {
        auto got = (*away)->ReadSentTogether(Context::Background(), kById, {r.path.substr(1)});
        if (!got) return w.Reply(200, "text/plain", "ordinary");
        if (!*got) return w.Reply(503, "text/plain", got->error().text());
        w.Reply(200, "text/plain", Cells(**got));
      },
      opts);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::atomic<int> unreachable{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      http::Client client;
      auto res = client.Do(Context::Background(), http::ClientRequest{"GET", base + "/" + std::to_string(t % 3 + 1)});
      if (res && res->status == 503 && res->body.starts_with("connect to postgres database")) {
        unreachable.fetch_add(1);
      } else {
        other.fetch_add(1);
      }
    });
  }
  for (auto& c : clients) c.join();
  server.Shutdown(std::chrono::milliseconds(500));
  EXPECT_EQ(unreachable.load(), 16);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ((*away)->OpenConnectionsForTest(), 0);
}

TEST_F(ReadTogetherTest, MysqlReadsTheOrdinaryWay) {
  Open(Engine::kMysql);
  EXPECT_FALSE(db_->ReadSentTogether(Context::Background(), kById, {"1"}).has_value());
}

}  // namespace
}  // namespace orvane::db
