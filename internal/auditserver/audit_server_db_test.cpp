// The audit server over the real audit database on both engines: a shutdown
// that comes while store calls wait on a table another connection holds.
// The calls are cancelled once the intakes' grace is over, the shutdown ends,
// and the database is closed only after the calls returned. And batches that
// arrive together while the table is held, stored together once it is free.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/auditserver/audit_server.h"
#include "internal/auditserver/intake_store_db.h"
#include "internal/infra/config/config.h"
#include "pkg/http/client.h"
#include "test/support/eventually.h"
#include "test/support/gzip_text.h"
#include "test/support/test_databases.h"

namespace orvane::auditserver {
namespace audit_server_db_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The fixture gives this to the server as its token and the senders put it in their Authorization
// header, so both sides read the one constant.
constexpr char kIntakeToken[] = "intake-token-for-db-tests";

// The database store, with what its callers saw: the outcome of every
// Kubernetes batch and whether the close came while one still ran.
class ObservedStore final : public IntakeStore {
 public:
  explicit ObservedStore(std::shared_ptr<IntakeStore> store) : store_(std::move(store)) {}

  Result<void> BatchInsertAudits(const Context& ctx, std::vector<AuditRow> rows) override {
    return store_->BatchInsertAudits(ctx, std::move(rows));
  }
  // The counter goes up before the inner call and comes down only after the outcome is recorded. A
  // Close that finds it above zero therefore came while a batch was still inside the store, and a
  // count back at zero means the outcomes are complete.
  Result<void> BatchInsertKubeAudits(const Context& ctx, std::vector<AuditRow> rows) override {
    ++inserting;
    auto r = store_->BatchInsertKubeAudits(ctx, std::move(rows));
    {
      // Batches end on different threads, so the shared list is appended to under the mutex. The
      // guard's block ends before the counter drops.
      std::lock_guard lock(mu);
      // A stored batch is recorded as an empty text and a failed one as its error text, which
      // gives one entry per batch either way.
      outcomes.push_back(r ? "" : r.error().text());
    }
    --inserting;
    return r;
  }
  std::string GetClusterName(const std::string& id) override { return store_->GetClusterName(id); }
  Result<void> InsureAutoClearAudit(const Context& ctx) override { return store_->InsureAutoClearAudit(ctx); }
  Result<RetentionDays> GetAutoClearAuditSetting(const Context& ctx) override {
    return store_->GetAutoClearAuditSetting(ctx);
  }
  Result<void> ClearAuditsNow(const Context& ctx, int64_t days) override { return store_->ClearAuditsNow(ctx, days); }
  Result<void> ClearKubeAuditsNow(const Context& ctx, int64_t days) override {
    return store_->ClearKubeAuditsNow(ctx, days);
  }
  Result<void> Close() override {
    // The count is sampled before the inner Close and before closed is set, so whoever sees closed
    // as true also sees the matching value of closed_while_inserting.
    closed_while_inserting = inserting.load() > 0;
    closed = true;
    return store_->Close();
  }

  std::vector<std::string> Outcomes() {
    std::lock_guard lock(mu);
    return outcomes;
  }

  std::atomic<int> inserting{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> closed_while_inserting{false};

 private:
  std::shared_ptr<IntakeStore> store_;
  std::mutex mu;
  std::vector<std::string> outcomes;
};

// One shipper record holding one Kubernetes event.
std::string KubeShipperLine() {
  Json event = {{"kind", "Event"},
                {"apiVersion", "audit.k8s.io/v1"},
                {"verb", "get"},
                {"user", {{"username", "alice"}, {"groups", {"g1"}}}},
                {"sourceIPs", {"10.0.0.7"}},
                {"userAgent", "kubectl/1.30"},
                {"objectRef", {{"name", "web-0"}, {"resource", "pods"}}},
                {"responseStatus", {{"code", 200}}},
                {"requestReceivedTimestamp", "2026-03-01T23:30:00.5+08:00"}};
  // The event is dumped to text first and then placed as a string in the outer record, so it is
  // JSON inside JSON: log holds an escaped text, not an object.
  return Json{{"cluster_uuid", "kube-system-uid-1"}, {"log", event.dump()}}.dump();
}

// Each test gets a fresh database, a server over the observed store, and a second database handle
// whose only use is to hold table locks. The tests block the server's writes through that handle
// and then look at what the store saw.
class AuditServerDbShutdownTest : public ::testing::TestWithParam<testsupport::Engine> {
 protected:
  void SetUp() override {
    auto tdb = testsupport::TestDatabase::Create(GetParam());
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    config::DBConfig dbConf = tdb_->Config();
    // Only this copy of the configuration asks for the migration. The holder's handle is opened
    // afterwards from the unchanged configuration, when the tables already exist.
    dbConf.migrate = true;
    dbConf.sqlPath = (std::filesystem::path(testsupport::SourceDir()) / "audit_sql").string();
    auto db = db::New(dbConf, false);
    ASSERT_TRUE(db) << db.error().text();
    // The lock holder's own handle: the server closes its one.
    auto other = db::New(tdb_->Config(), false);
    ASSERT_TRUE(other) << other.error().text();
    holderDb_ = *other;
    // The fixture keeps its own reference to the wrapper, so the outcomes and flags can still be
    // read once the server has closed the store.
    store_ = std::make_shared<ObservedStore>(NewDbIntakeStore(*db, nullptr));

    setenv("AUDITSERVER_LISTEN_HOST", "127.0.0.1", 1);
    config::AuditConfig conf;
    conf.auditServer = config::AuditServerConfig{};
    conf.auditServer->token = kIntakeToken;
    // Both schedules have to parse, because NewAuditServer ends the whole process on a bad one and
    // would take the test run with it.
    conf.autoClean.kube = "@every 1h";
    conf.autoClean.orvane = "0 3 * * *";
    AuditServerOptions options;
    options.store = store_;
    server_ = NewAuditServer(conf, options);
    server_->Run();
  }
  void TearDown() override {
    // TearDown also runs when an assertion stopped SetUp early, and then there is no server yet.
    // After a test that already shut the server down, this second call does nothing, as Shutdown
    // is idempotent.
    if (server_) server_->Shutdown();
  }

  // Members are destroyed in reverse order: the server goes first, then the store and the lock
  // holder's handle, and the test database last, when its users are gone.
  std::optional<testsupport::TestDatabase> tdb_;
  db::DBPtr holderDb_;
  std::shared_ptr<ObservedStore> store_;
  std::unique_ptr<AuditServer> server_;
};

TEST_P(AuditServerDbShutdownTest, AShutdownCancelsAStoreCallThatWaitsAndClosesTheDatabaseAfterIt) {
  const bool pg = GetParam() == testsupport::Engine::kPostgres;
  // A table lock belongs to the connection that took it, so locking and releasing must go through
  // this one session.
  auto holder = holderDb_->Session(Context::Background());
  ASSERT_TRUE(holder) << holder.error().text();
  if (pg) {
    // PostgreSQL keeps a table lock until its transaction ends, hence the Begin here and the
    // Rollback in release. EXCLUSIVE mode blocks inserts by others but still lets plain reads
    // through.
    ASSERT_TRUE(holder->Begin());
    ASSERT_TRUE(holder->Exec("LOCK TABLE kube_audits IN EXCLUSIVE MODE"));
  } else {
    // On MySQL the lock belongs to the session and needs no transaction. It blocks reads by others
    // too, so the rows can be counted only after the release.
    ASSERT_TRUE(holder->Exec("LOCK TABLES kube_audits WRITE"));
  }
  bool locked = true;
  auto release = [&] {
    if (!locked) return;
    locked = false;
    EXPECT_TRUE(pg ? holder->Rollback() : holder->Exec("UNLOCK TABLES"));
  };

  std::jthread sender([port = server_->port()] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + kKubeAuditPath;
    req.body = testsupport::GzipText(KubeShipperLine() + "\n");
    req.headers.Set("Content-Type", "application/octet-stream");
    req.headers.Set("Authorization", std::string("Bearer ") + kIntakeToken);
    // Longer than the 30 s wait for the lock queue plus the 60 s bound on the shutdown, so the
    // client does not give up first and end the call in the shutdown's place.
    req.timeout = 120s;
    // The answer is of no interest: the shutdown may cut the connection.
    (void)http::Client().Do(Context::Background(), req);
  });
  // The engine itself is asked whether a session of this database is stuck on a lock, since the
  // store's counter rises before the insert has reached the table.
  const std::string waiting =
      pg ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
         : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND STATE LIKE 'Waiting for "
           "table%'";
  // A failed query counts as "0" and is simply tried again. Shutting down before the insert waits
  // would leave no blocked call to cancel, and the test would prove nothing.
  ASSERT_TRUE(testsupport::Eventually([&] { return tdb_->QueryText(waiting).value_or("0") != "0"; }, 30s));

  auto stopping = std::async(std::launch::async, [&] { server_->Shutdown(); });
  // A bound far above the intakes' grace: only a shutdown that waits for the
  // lock misses it. The lock goes either way, so nothing is left waiting.
  const bool ended = stopping.wait_for(60s) == std::future_status::ready;
  // The lock goes before get(): if the shutdown did wait for it, get() would otherwise block the
  // test instead of letting the check on ended report it.
  release();
  stopping.get();
  sender.join();
  EXPECT_TRUE(ended) << "the shutdown waited for the table lock";

  const auto outcomes = store_->Outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  // The text is searched rather than compared whole, so context added around the cancellation
  // error does not matter.
  EXPECT_NE(outcomes[0].find("context canceled"), std::string::npos) << outcomes[0];
  EXPECT_TRUE(store_->closed);
  EXPECT_FALSE(store_->closed_while_inserting);
  // A failed query yields "?", which cannot pass for the expected "0". The count does not use the
  // server's handle, which is closed by now.
  EXPECT_EQ(tdb_->QueryText("SELECT COUNT(*) FROM kube_audits").value_or("?"), "0");
}

// One platform event line.
std::string PlatformLine(int n) {
  Json event = {{"kind", "Event"},
                {"apiVersion", "audit.orvane.io/v1"},
                {"verb", "Create"},
                {"user", {{"username", "alice"}, {"groups", {"g1"}}}},
                {"sourceIPs", {"10.0.0.7"}},
                {"userAgent", "console/1.0"},
                {"objectRef", {{"name", "ws-" + std::to_string(n)}, {"resource", "workspaces"}}},
                {"responseStatus", {{"code", 200}}},
                {"requestReceivedTimestamp", "2026-03-01T23:30:00.5+08:00"}};
  return event.dump();
}

// The REST form carries the whole batch as one string field, so the line feeds between events
// travel escaped inside the JSON body.
http::ClientRequest PlatformBatch(uint16_t port, const std::string& lines) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/apis/orvane.io/v1alpha1/audits/batch";
  req.body = Json{{"audits", lines}}.dump();
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", std::string("Bearer ") + kIntakeToken);
  req.timeout = 120s;
  return req;
}

// Batches that arrive together while the table is held are stored together
// once it is free (on PostgreSQL in one merged write): each answer still
// names its own batch's refused line, and every readable line is stored.
TEST_P(AuditServerDbShutdownTest, BatchesStoredTogetherEachAnswerTheirOwnRefusedLines) {
  const bool pg = GetParam() == testsupport::Engine::kPostgres;
  auto holder = holderDb_->Session(Context::Background());
  ASSERT_TRUE(holder) << holder.error().text();
  if (pg) {
    ASSERT_TRUE(holder->Begin());
    ASSERT_TRUE(holder->Exec("LOCK TABLE audits IN EXCLUSIVE MODE"));
  } else {
    ASSERT_TRUE(holder->Exec("LOCK TABLES audits WRITE"));
  }
  constexpr int kBatches = 6, kLines = 20;
  std::vector<std::future<http::ClientResponse>> answers;
  for (int b = 0; b < kBatches; ++b) {
    // Batch b's unreadable line is its line b + 2.
    std::string lines;
    for (int i = 0; i < kLines; ++i) lines += (i == b + 1 ? std::string("{not json") : PlatformLine(b * 100 + i)) + "\n";
    answers.push_back(std::async(std::launch::async, [req = PlatformBatch(server_->port(), lines)] {
      auto r = http::Client().Do(Context::Background(), req);
      return r ? *r : http::ClientResponse{};
    }));
  }
  const std::string waiting =
      pg ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
         : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND STATE LIKE 'Waiting for "
           "table%'";
  // One waiting session is enough: batches merged into a single write show fewer waiters than
  // there are senders.
  ASSERT_TRUE(testsupport::Eventually([&] { return tdb_->QueryText(waiting).value_or("0") != "0"; }, 30s));
  EXPECT_TRUE(pg ? holder->Rollback() : holder->Exec("UNLOCK TABLES"));
  for (int b = 0; b < kBatches; ++b) {
    auto r = answers[b].get();
    ASSERT_EQ(r.status, 200) << r.body;
    // With exceptions off, a body that is not JSON becomes a discarded value, and the is_object
    // check fails with the body printed.
    Json body = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body["refusedCount"], 1) << r.body;
    ASSERT_EQ(body["refused"].size(), 1u) << r.body;
    // The expected line differs per batch, from 2 for batch 0 to 7 for batch 5, so an answer
    // handed to the wrong sender is noticed.
    EXPECT_EQ(body["refused"][0]["line"], b + 2) << r.body;
  }
  // Six batches with 19 readable lines each make 114 rows. The distinct count below must be 114
  // too, which rules out one line stored twice while another is lost.
  EXPECT_EQ(tdb_->QueryText("SELECT COUNT(*) FROM audits").value_or("?"), std::to_string(kBatches * (kLines - 1)));
  EXPECT_EQ(tdb_->QueryText("SELECT COUNT(DISTINCT resource_name) FROM audits").value_or("?"),
            std::to_string(kBatches * (kLines - 1)));
}

// Several batches wait behind a held table when the server stops: every one
// is cancelled and answered so (its sender sends it again), none is stored,
// and the database closes only after the last of them returned.
TEST_P(AuditServerDbShutdownTest, AShutdownCancelsEveryWaitingBatchAndStoresNoneOfThem) {
  const bool pg = GetParam() == testsupport::Engine::kPostgres;
  auto holder = holderDb_->Session(Context::Background());
  ASSERT_TRUE(holder) << holder.error().text();
  if (pg) {
    ASSERT_TRUE(holder->Begin());
    ASSERT_TRUE(holder->Exec("LOCK TABLE kube_audits IN EXCLUSIVE MODE"));
  } else {
    ASSERT_TRUE(holder->Exec("LOCK TABLES kube_audits WRITE"));
  }
  // This must stay at or below the eight Kubernetes requests the intake lets into the store at
  // once; with more, the inserting count would never reach kSenders.
  constexpr int kSenders = 4;
  std::vector<std::jthread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([port = server_->port()] {
      http::ClientRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(port) + kKubeAuditPath;
      req.body = testsupport::GzipText(KubeShipperLine() + "\n");
      req.headers.Set("Content-Type", "application/octet-stream");
      req.headers.Set("Authorization", std::string("Bearer ") + kIntakeToken);
      req.timeout = 120s;
      (void)http::Client().Do(Context::Background(), req);
    });
  }
  const std::string waiting =
      pg ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
         : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND STATE LIKE 'Waiting for "
           "table%'";
  ASSERT_TRUE(testsupport::Eventually([&] { return tdb_->QueryText(waiting).value_or("0") != "0"; }, 30s));
  // The query above shows that at least one insert is blocked. This shows that all four batches
  // are inside the store, so the shutdown meets every one of them there.
  ASSERT_TRUE(testsupport::Eventually([&] { return store_->inserting.load() == kSenders; }, 30s));

  auto stopping = std::async(std::launch::async, [&] { server_->Shutdown(); });
  // The graces of 5 s for HTTP and 5 s for gRPC plus the 10 s wait for store calls come to 20 s
  // even one after another, well inside this bound.
  const bool ended = stopping.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(pg ? holder->Rollback() : holder->Exec("UNLOCK TABLES"));
  stopping.get();
  // Destroying the jthreads joins them, so no sender outlives this line.
  senders.clear();
  EXPECT_TRUE(ended) << "the shutdown waited for the table lock";

  const auto outcomes = store_->Outcomes();
  // One outcome per sender is expected even where batches were waiting to be written together,
  // since each caller gets its own result.
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kSenders));
  for (const auto& o : outcomes) EXPECT_NE(o.find("context canceled"), std::string::npos) << o;
  EXPECT_TRUE(store_->closed);
  EXPECT_FALSE(store_->closed_while_inserting);
  EXPECT_EQ(tdb_->QueryText("SELECT COUNT(*) FROM kube_audits").value_or("?"), "0");
}

// Runs each test above once per engine that AllEngines lists, with the engine as the parameter
// that picks the lock statements.
INSTANTIATE_TEST_SUITE_P(Engines, AuditServerDbShutdownTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace audit_server_db_test
}  // namespace orvane::auditserver
