// Statements of requests served by the HTTP server's event loop, on both
// engines: while one statement waits for its answer, other connections'
// requests run theirs, so that more statements are in flight at once than
// the loop has threads (up to the bound the server is given), however short
// each statement is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/db/db.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "test/support/test_databases.h"

namespace orvane::db {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

class StatementsInFlightTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto tdb = TestDatabase::CreateMigrated(GetParam());
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    auto conf = tdb_->Config();
    conf.maxOpenConns = kClients;
    conf.maxIdleConns = kClients;
    auto db = New(conf, false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    // Every connection opened before the server runs: opening one says
    // that it waits by itself, and the spare threads that starts would stay
    // to serve the load.
    std::vector<Session> held;
    for (int i = 0; i < kClients; ++i) {
      auto s = db_->Session(Context::Background());
      ASSERT_TRUE(s) << s.error().text();
      held.push_back(std::move(*s));
    }
  }
  static constexpr int kClients = 8;
  std::optional<TestDatabase> tdb_;
  DBPtr db_;
};

// Each request runs one statement of a few milliseconds: shorter than the
// moment after which the loop's timer hands a held thread's connections on,
// so only the statement's own word lets others run beside it.
TEST_P(StatementsInFlightTest, ShortStatementsOfManyConnectionsRunSideBySide) {
  const std::string pause = GetParam() == Engine::kMysql ? "SELECT SLEEP(0.004)" : "SELECT pg_sleep(0.004)";
  std::atomic<int> running{0}, peak{0};
  http::ServerOptions opts;
  opts.loop_threads = 2;
  opts.max_waiting_aside = kClients;
  http::Server server(
      [&](const http::Request&, http::ResponseWriter& w) {
        auto s = db_->Session(Context::Background());
        if (!s) return w.Reply(503, "text/plain", s.error().text());
        const int now = running.fetch_add(1) + 1;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        auto r = s->Exec(pause);
        running.fetch_sub(1);
        w.Reply(r ? 200 : 500, "text/plain", r ? "ok" : r.error().text());
      },
      opts);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  server.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      http::Client client;
      for (int i = 0; i < 15; ++i) {
        auto res = client.Do(Context::Background(), http::ClientRequest{"GET", url});
        if (!res || res->status != 200) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Handlers between their lease and their statement's answer (the pool
  // has a connection for each client): with statements held to the loop's
  // two threads, two at most.
  EXPECT_GE(peak.load(), 4) << "statements in flight at once";
  server.Shutdown(std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Engines, StatementsInFlightTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::db
