// Sustained intake of the audit server into PostgreSQL, none lost:
//
//   platform   the audit client library writes events as fast as its queue
//              takes them without dropping one (the producer waits while
//              the queue is nearly full), through the audit server's gRPC
//              intake into `audits`; for two batch sizes, by one client
//              and by eight at once.
//   kube       senders post gzip bodies of shipper lines to the Kubernetes
//              intake over HTTP, one request in flight per sender, into
//              `kube_audits`.
//   insert     the same rows written straight with multi-row INSERT
//              statements of bound values (25 to 1000 rows a statement),
//              what the database takes without the intake in front of it.
//   copy       the same rows through the store's batch write (COPY on
//              PostgreSQL, the INSERT statements on MySQL), batches of the
//              same sizes.
//   versus     the intake against the store's own pace, in one run: rounds
//              (3 unless told) of the store's batch write of 1000 rows a
//              batch, then eight platform clients with batches of 1000,
//              each round ending with the ratio of the two figures.
//
// Every figure is events per second from the first event written to the
// last one stored (for the platform intake: the last batch the server
// answered, which it answers once the batch is stored), the table counted
// afterwards, with the CPU time this process (clients,
// audit server and the store's client side, not the database server) spent
// per event; a run that loses an event says so and fails. The audit server runs in this process on loopback, over a fresh
// database of the test PostgreSQL, or of the test MySQL when asked (start
// them with `bash test/fixtures/databases.sh start`; ORVANE_TEST_PG_PORT and
// friends as for the tests). Run from the repository root:
//
//   build/bench/audit_intake_bench [events [insert|copy|platform|kube|versus|all [postgres|mysql [rounds]]]]
//                                  (default 200000, all, postgres, 3)
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "api/auditsdk/v1alpha1/audit_client.h"
#include "internal/auditserver/audit_server.h"
#include "internal/auditserver/event_rows.h"
#include "internal/auditserver/intake_store_db.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/log.h"
#include "internal/repository/audit_db.h"
#include "internal/repository/audit_db_write.h"
#include "pkg/http/client.h"
#include "test/support/gzip_text.h"
#include "test/support/test_databases.h"

namespace orvane {
namespace {

namespace sdk = auditsdk::v1alpha1;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
constexpr char kToken[] = "bench-intake-token";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int64_t Count(testsupport::TestDatabase& db, const std::string& table) {
  auto n = db.QueryText("SELECT count(*) FROM " + table);
  return n && !n->empty() ? std::stoll(*n) : -1;
}

// Until every client has an answer for each of its `share` events: the
// server answers a batch once its rows are stored, so the rows are in the
// table then. Read off the clients' counters rather than by counting the
// table while the intake writes: a count scans the whole table, which
// grows by every round, and would take the database's time from the very
// writes it measures.
bool WaitForAnswers(const std::vector<std::shared_ptr<sdk::types::AuditInterface>>& clients, uint64_t share) {
  const auto end = Clock::now() + std::chrono::minutes(5);
  auto answered = [&] {
    return std::all_of(clients.begin(), clients.end(), [&](const auto& client) {
      const auto c = client->Counters();
      return c.sent + c.dropped_full + c.dropped_refused + c.dropped_closed >= share;
    });
  };
  while (Clock::now() < end) {
    if (answered()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

sdk::types::Audit Event(int i) {
  sdk::types::Audit a;
  a.RequestURI = "/v1alpha1.workspace.Workspace/CreateWorkspace";
  a.Verb = "Create";
  a.ObjectRef.Name = "workspace-" + std::to_string(i);
  a.ObjectRef.Resource = "Workspace";
  a.ResponseStatus.Code = 200;
  a.RequestReceivedTimestamp = sdk::types::Timestamp::Now();
  return a;
}

Context Request() {
  IncomingMetadata in;
  in.md.Append("x-real-ip", "10.20.30.40");
  in.md.Append("grpcgateway-user-agent", "Mozilla/5.0 (X11; Linux x86_64) bench");
  return Context::Background().WithValue(std::move(in));
}

std::string Gzip(std::string_view text) { return testsupport::GzipText(text, Z_BEST_SPEED); }

// The events per second of the last Report.
double last_rate = 0;

// CPU seconds this process (clients, audit server and store client alike)
// has used; a Report shows what its part took, per event.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double cpu_mark = ProcessCpuSeconds();

bool Report(const char* what, int64_t events, double seconds, int64_t stored, uint64_t dropped) {
  const bool ok = stored == events && dropped == 0;
  last_rate = events / seconds;
  const double cpu = ProcessCpuSeconds();
  std::printf("%-44s %9lld events %7.2f s %10.0f events/s  %5.1f us cpu/event  stored %lld dropped %llu%s\n", what,
              static_cast<long long>(events), seconds, events / seconds, (cpu - cpu_mark) * 1e6 / events,
              static_cast<long long>(stored), static_cast<unsigned long long>(dropped), ok ? "" : "  LOST EVENTS");
  cpu_mark = cpu;
  std::fflush(stdout);
  return ok;
}

// `clients` audit clients (as several product modules or API server
// replicas hold), each writing its share of the events from its own task.
bool Platform(testsupport::TestDatabase& db, uint16_t port, int events, int batch, int clients) {
  const int64_t before = Count(db, "audits");
  sdk::types::BatchConfig c = sdk::DefaultConfig("orvane");
  c.Host = "127.0.0.1:" + std::to_string(port);
  c.MaxBatchSize = batch;
  sdk::SdkOptions o;
  o.grpc.bearer_token = kToken;
  std::vector<std::shared_ptr<sdk::types::AuditInterface>> all;
  for (int k = 0; k < clients; ++k) {
    auto client = sdk::NewAuditSdk(c, sdk::DefaultErrorHandler, o);
    if (!client) return false;
    all.push_back(*client);
  }
  const auto start = Clock::now();
  cpu_mark = ProcessCpuSeconds();
  std::vector<std::thread> writers;
  for (int k = 0; k < clients; ++k) {
    writers.emplace_back([&, k] {
      auto& client = all[k];
      const Context ctx = Request();
      const int share = events / clients;
      for (int i = 0; i < share; ++i) {
        // Never more in the queue than it holds: the figure is what flows
        // with nothing dropped. The queue holds several batches beyond this
        // mark, so a pause of a millisecond never lets it run dry, and the
        // waiting writers take no CPU from the intake they measure.
        while (static_cast<int64_t>(i) - static_cast<int64_t>(client->Counters().sent) >= c.BufferSize - batch) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        client->WriteAudit(ctx, Event(i));
      }
    });
  }
  for (auto& t : writers) t.join();
  const int64_t total = static_cast<int64_t>(events / clients) * clients;
  const bool answered = WaitForAnswers(all, static_cast<uint64_t>(events / clients));
  const double secs = Seconds(start);
  uint64_t dropped = 0;
  for (auto& client : all) {
    auto counters = client->Counters();
    dropped += counters.dropped_full + counters.dropped_refused + counters.dropped_closed;
    client->CloseAudit();
  }
  std::string what = "platform, " + std::to_string(clients) + " client(s), batches of " + std::to_string(batch);
  // The table is counted once the clock has stopped: none may be missing.
  return Report(what.c_str(), total, secs, answered ? Count(db, "audits") - before : -1, dropped);
}

bool Kube(testsupport::TestDatabase& db, uint16_t port, int events, int per_request, int senders) {
  const int requests = events / per_request;
  // A body per request, its events each with an id of its own as a
  // Kubernetes API server writes them: the same body sent again would be
  // stored once.
  std::vector<std::string> bodies;
  for (int r = 0; r < requests; ++r) {
    std::string body;
    for (int i = 0; i < per_request; ++i) {
      Json e = Json::parse(sdk::types::MarshalAudit(Event(i)).value());
      e["apiVersion"] = "audit.k8s.io/v1";
      e["auditID"] = sdk::types::NewAuditID();
      body += Json{{"fluent.tag", "kube.audit"}, {"cluster_uuid", "kube-system-uid"}, {"log", e.dump()}}.dump() + "\n";
    }
    bodies.push_back(Gzip(body));
  }
  const int64_t before = Count(db, "kube_audits");
  std::atomic<int> next{0}, failed{0};
  const auto start = Clock::now();
  cpu_mark = ProcessCpuSeconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&] {
      http::Client client;
      http::ClientRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/apis/orvane.io/audits/batch";
      req.headers.Set("Authorization", std::string("Bearer ") + kToken);
      req.headers.Set("Content-Type", "application/octet-stream");
      for (int n; (n = next.fetch_add(1)) < requests;) {
        req.body = bodies[n];
        auto r = client.Do(Context::Background(), req);
        if (!r || r->status != 200) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = Seconds(start);
  const int64_t stored = Count(db, "kube_audits") - before;
  std::string what = "kube, " + std::to_string(per_request) + " a request, " + std::to_string(senders) + " senders";
  return Report(what.c_str(), static_cast<int64_t>(requests) * per_request, secs, stored,
                static_cast<uint64_t>(failed.load()) * per_request);
}

// `events` rows written `per_batch` at a time: as multi-row INSERT
// statements, or (`store`) through the store's batch write.
bool PlainInsert(testsupport::TestDatabase& db, const db::DBPtr& handle, int events, size_t per_batch, bool store) {
  repository::AuditServerDBRepository repo(handle);
  const int64_t before = Count(db, "audits");
  std::vector<domain::Audit> rows;
  const auto start = Clock::now();
  cpu_mark = ProcessCpuSeconds();
  for (int i = 0; i < events; ++i) {
    auditserver::AuditRow r = auditserver::PlatformRow(Event(i));
    domain::Audit a;
    a.AuditName = r.AuditName;
    a.ResourceType = r.ResourceType;
    a.ResourceName = r.ResourceName;
    a.ClusterName = "-";
    a.Status = r.Status;
    a.User = "-";
    a.Client = r.Client;
    a.Ip = r.Ip;
    a.QProduct = r.QProduct;
    a.CreatedAt = types::Time::Unix(r.CreatedAtUnix, 0, types::Time::Zone::kUTC);
    a.Detail = r.Detail;
    a.EventId = r.EventId;
    rows.push_back(std::move(a));
    if (rows.size() == per_batch || i + 1 == events) {
      Result<void> res = Ok();
      if (store) {
        res = repo.BatchInsertAudits(Context::Background(), rows);
      } else {
        auto s = handle->Session(Context::Background());
        res = s ? repository::audit_db::InsertAuditStatements<domain::Audit>(*s, rows, per_batch)
               : Result<void>(std::unexpected(s.error()));
      }
      if (!res) {
        std::fprintf(stderr, "insert failed: %s\n", res.error().text().c_str());
        return false;
      }
      rows.clear();
    }
  }
  const double secs = Seconds(start);
  std::string what = std::string(store ? "store batch write, " : "plain multi-row INSERT, ") +
                     std::to_string(per_batch) + (store ? " a batch" : " a statement");
  return Report(what.c_str(), events, secs, Count(db, "audits") - before, 0);
}

int Main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 200000;
  // "insert", "copy", "platform" or "kube": that part alone
  const std::string only = argc > 2 && std::string_view(argv[2]) != "all" ? argv[2] : "";
  const bool mysql = argc > 3 && std::string_view(argv[3]) == "mysql";
  (void)log::SetLoggerWithConfig(false, "warn", "console", std::nullopt, 0, 0, 0, false);
  auto db = testsupport::TestDatabase::Create(mysql ? testsupport::Engine::kMysql : testsupport::Engine::kPostgres);
  if (!db) {
    std::fprintf(stderr, "no test database: %s\n", db.error().text().c_str());
    return 1;
  }
  config::DBConfig dbconf = db->Config();
  dbconf.migrate = true;
  dbconf.sqlPath = testsupport::SourceDir() + "/audit_sql";
  dbconf.maxOpenConns = 16;
  dbconf.maxIdleConns = 16;
  auto handle = db::New(dbconf, false);
  if (!handle) {
    std::fprintf(stderr, "open: %s\n", handle.error().text().c_str());
    return 1;
  }

  setenv("AUDITSERVER_LISTEN_HOST", "127.0.0.1", 1);
  config::AuditConfig conf;
  conf.auditServer = config::AuditServerConfig{};
  conf.auditServer->token = kToken;
  conf.autoClean.kube = "0 3 * * *";
  conf.autoClean.orvane = "30 3 * * *";
  auditserver::AuditServerOptions options;
  options.store = auditserver::NewDbIntakeStore(*handle, nullptr);
  auto server = auditserver::NewAuditServer(conf, options);
  server->Run();

  bool ok = true;
  if (only.empty() || only == "insert") {
    for (size_t n : {25, 100, 250, 1000}) ok &= PlainInsert(*db, *handle, events, n, false);
  }
  if (only.empty() || only == "copy") {
    for (size_t n : {25, 100, 250, 1000}) ok &= PlainInsert(*db, *handle, events, n, true);
  }
  if (only.empty() || only == "platform") {
    ok &= Platform(*db, server->port(), events, 100, 1);
    ok &= Platform(*db, server->port(), events, 1000, 1);
    ok &= Platform(*db, server->port(), events, 100, 8);
    ok &= Platform(*db, server->port(), events, 1000, 8);
  }
  if (only.empty() || only == "kube") {
    ok &= Kube(*db, server->port(), events, 1000, 1);
    ok &= Kube(*db, server->port(), events, 1000, 8);
  }
  if (only == "versus") {
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    for (int round = 1; round <= rounds; ++round) {
      ok &= PlainInsert(*db, *handle, events, 1000, true);
      const double store = last_rate;
      ok &= Platform(*db, server->port(), events, 1000, 8);
      std::printf("round %d: platform intake at %.2f of the store's batch write\n", round, last_rate / store);
      std::fflush(stdout);
    }
  }
  server->Shutdown();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) { return orvane::Main(argc, argv); }
