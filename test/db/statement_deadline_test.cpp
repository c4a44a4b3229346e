// A call's deadline (or its cancellation) ends the statement that runs for
// it, against the real servers: with the table locked by another
// connection, a read whose deadline passes leaves with the deadline's
// error (DeadlineExceeded, "context deadline exceeded") while the lock is
// still held, and the server no longer runs it. Shown for a session's
// statement on both engines, and on PostgreSQL for reads sent together: a
// leader's batch on a thread of its own, and reads parked on an event-loop
// thread's fibers, where a read behind another caller's read leaves at its
// deadline and the other one gets its rows once the lock goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/infra/db/db.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "pkg/rpc/status.h"
#include "test/support/test_databases.h"

namespace orvane::db {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

constexpr const char* kRead = "SELECT word FROM pairs WHERE id = :id";

// How long a locked table may keep a read waiting before the test gives up
// on it: far beyond any deadline below, so a read still waiting then was
// not ended by its deadline.
constexpr auto kGiveUp = std::chrono::seconds(60);

class StatementDeadlineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto tdb = TestDatabase::Create(GetParam());
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(tdb_->Execute("CREATE TABLE pairs (id INT PRIMARY KEY, word VARCHAR(20))"));
    ASSERT_TRUE(tdb_->Execute("INSERT INTO pairs VALUES (1, 'one'), (2, 'two')"));
    auto conf = tdb_->Config();
    conf.maxIdleConns = 4;
    auto db = New(conf, false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    auto locker = New(conf, false);
    ASSERT_TRUE(locker) << locker.error().text();
    locker_db_ = *locker;
  }

  bool Postgres() const { return GetParam() == Engine::kPostgres; }

  // Another connection holds the table so that no read of it runs until Unlock.
  void Lock() {
    auto s = locker_db_->Session(Context::Background());
    ASSERT_TRUE(s) << s.error().text();
    locker_.emplace(std::move(*s));
    if (Postgres()) {
      ASSERT_TRUE(locker_->Begin());
      ASSERT_TRUE(locker_->Exec("LOCK TABLE pairs IN ACCESS EXCLUSIVE MODE"));
    } else {
      ASSERT_TRUE(locker_->Exec("LOCK TABLES pairs WRITE"));
    }
  }
  void Unlock() {
    if (!locker_) return;
    EXPECT_TRUE(Postgres() ? locker_->Rollback() : locker_->Exec("UNLOCK TABLES"));
    locker_.reset();
  }

  // Reads of the table the server is running for other connections.
  int ReadsRunning() {
    auto n = tdb_->QueryText(
        Postgres() ? "SELECT CAST(COUNT(*) AS TEXT) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND state = 'active' AND pid <> pg_backend_pid() AND query LIKE '%FROM pairs%'"
                   : "SELECT CAST(COUNT(*) AS CHAR) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() "
                     "AND ID <> CONNECTION_ID() AND INFO LIKE '%FROM pairs%'");
    return n ? std::stoi(*n) : -1;
  }
  // Waits (up to kGiveUp) until `n` reads run on the server.
  bool WaitForReadsRunning(int n) {
    const auto limit = std::chrono::steady_clock::now() + kGiveUp;
    while (std::chrono::steady_clock::now() < limit) {
      if (ReadsRunning() == n) return true;
      std::this_thread::yield();
    }
    return false;
  }

  // Runs `read` on a thread of its own with the table locked: whether it
  // ended while the lock was still held, and its answer. The lock goes once
  // it ended (or after kGiveUp).
  struct Outcome {
    bool ended_while_locked = false;
    Result<std::string> answer;
  };
  Outcome UnderLock(const std::function<Result<std::string>()>& read,
                    const std::function<void()>& once_running = nullptr) {
    Outcome out;
    Lock();
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::jthread reader([&] {
      auto r = read();
      std::lock_guard lock(mu);
      out.answer = std::move(r);
      ended = true;
      cv.notify_all();
    });
    if (once_running) {
      EXPECT_TRUE(WaitForReadsRunning(1)) << "the read never reached the server";
      once_running();
    }
    {
      std::unique_lock lock(mu);
      out.ended_while_locked = cv.wait_for(lock, kGiveUp, [&] { return ended; });
    }
    Unlock();
    reader.join();
    return out;
  }

  // A read through a session: its word, or its error.
  Result<std::string> SessionRead(const Context& ctx, const std::string& id = "1") {
    auto s = db_->Session(ctx);
    if (!s) return std::unexpected(s.error());
    std::string word;
    const int key = std::stoi(id);
    auto r = s->Run([&](soci::session& sql) { sql << kRead, soci::use(key), soci::into(word); });
    if (!r) return std::unexpected(r.error());
    return word;
  }
  // A read sent together with others' when it may be, else through a session.
  Result<std::string> TogetherRead(const Context& ctx, const std::string& id = "1") {
    auto got = db_->ReadSentTogether(ctx, kRead, {id});
    if (!got) return SessionRead(ctx, id);
    if (!*got) return std::unexpected(got->error());
    return (*got)->rows() == 1 ? (*got)->at(0, 0).value_or("NULL") : "";
  }

  static void ExpectEndedBy(const Result<std::string>& r, const Context& ctx, rpc::Code code) {
    ASSERT_FALSE(r) << "answered " << *r;
    EXPECT_EQ(r.error().text(), ctx.Err().text());
    EXPECT_EQ(rpc::FromError(r.error()).code, code) << r.error().text();
  }

  // After the lock: the server runs nothing left over, and the handle's
  // connections serve the next read.
  void ExpectCleanAfter() {
    EXPECT_TRUE(WaitForReadsRunning(0));
    auto again = SessionRead(Context::Background(), "2");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, "two");
    auto together = TogetherRead(Context::Background(), "1");
    ASSERT_TRUE(together) << together.error().text();
    EXPECT_EQ(*together, "one");
  }

  std::optional<TestDatabase> tdb_;
  DBPtr db_;
  DBPtr locker_db_;
  std::optional<db::Session> locker_;
};

// A session's statement and a leader's batch, ended by the deadline or by
// a cancellation that comes while the statement waits on the server.
TEST_P(StatementDeadlineTest, ARunningReadEndsWithItsCallersDeadlineOrCancellation) {
  struct Case {
    const char* what;
    bool together;
    bool cancel;
  };
  const Case cases[] = {
      {"session, deadline", false, false},
      {"session, cancelled", false, true},
      {"sent together, deadline", true, false},
      {"sent together, cancelled", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [cancellable, cancel] = Context::Background().WithCancel();
    const Context ctx = c.cancel ? cancellable : Context::Background().WithTimeout(std::chrono::milliseconds(800));
    auto out = UnderLock([&] { return c.together ? TogetherRead(ctx) : SessionRead(ctx); },
                         c.cancel ? std::function<void()>(cancel) : nullptr);
    EXPECT_TRUE(out.ended_while_locked) << "the read waited for the lock";
    ExpectEndedBy(out.answer, ctx, c.cancel ? rpc::Code::kCanceled : rpc::Code::kDeadlineExceeded);
    ExpectCleanAfter();
  }
}

// Reads parked on one loop thread: one with a deadline alone, and one with
// a deadline sent behind another caller's read that has none. Each read
// with a deadline leaves with it while the table is locked; the other
// caller gets its row once the lock goes.
TEST_P(StatementDeadlineTest, AParkedReadEndsWithItsDeadlineAlsoBehindAnotherRead) {
  if (!Postgres()) GTEST_SKIP() << "MySQL reads are never parked";
  http::ServerOptions opts;
  opts.loop_threads = 1;
  http::Server server(
      [&](const http::Request& r, http::ResponseWriter& w) {
        // "/timed/<id>" reads with a deadline, "/plain/<id>" without.
        const bool timed = r.path.starts_with("/timed/");
        const Context ctx = timed ? Context::Background().WithTimeout(std::chrono::milliseconds(800))
                                  : Context::Background();
        auto got = TogetherRead(ctx, r.path.substr(r.path.rfind('/') + 1));
        if (got) return w.Reply(200, "text/plain", *got);
        const auto status = rpc::FromError(got.error());
        w.Reply(rpc::HTTPStatusFromCode(status.code), "text/plain", status.message);
      },
      opts);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto get = [&](const std::string& path) -> std::pair<int, std::string> {
    http::Client client;
    auto res = client.Do(Context::Background(), http::ClientRequest{"GET", base + path});
    if (!res) return {0, res.error().text()};
    return {res->status, res->body};
  };

  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "behind another caller's read" : "alone");
    std::pair<int, std::string> plain;
    std::jthread plain_client;
    auto out = UnderLock([&]() -> Result<std::string> {
      if (behind) {
        // The other caller's read first, waiting on the server: the timed
        // one is sent behind it on the thread's connection.
        plain_client = std::jthread([&] { plain = get("/plain/2"); });
        if (!WaitForReadsRunning(1)) return Fail("the other read never reached the server");
      }
      auto [status, body] = get("/timed/1");
      if (status != 504) return Fail(std::to_string(status) + " " + body);
      return body;
    });
    EXPECT_TRUE(out.ended_while_locked) << "the read waited for the lock";
    ASSERT_TRUE(out.answer) << out.answer.error().text();
    EXPECT_EQ(*out.answer, "context deadline exceeded");
    if (behind) {
      plain_client.join();
      EXPECT_EQ(plain.first, 200) << plain.second;
      EXPECT_EQ(plain.second, "two");
    }
    ExpectCleanAfter();
  }
  server.Shutdown(std::chrono::milliseconds(500));
}

INSTANTIATE_TEST_SUITE_P(Engines, StatementDeadlineTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::db
