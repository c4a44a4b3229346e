// The audit server's store over the real audit database, on both engines:
// one row per event id, whichever way a batch reaches the table (the
// store's merged COPY on PostgreSQL, its INSERT statements on MySQL, the
// repository's own batch write), when a batch comes again whole, in part,
// twice at once, or holds one event twice; rows without an id never
// collide; and rows stored before the tables had ids stay as they were.
// Keys taken from real events: an id is its sender's, another event under
// a used id is stored and logged once, and only a resend is dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/auditserver/event_rows.h"
#include "internal/auditserver/intake_store_db.h"
#include "internal/auditserver/platform_batch.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/repository/audit_db.h"
#include "test/support/test_databases.h"

namespace orvane::auditserver {
namespace intake_store_db_test {
namespace {

namespace fs = std::filesystem;

fs::path Migrations() { return fs::path(testsupport::SourceDir()) / "audit_sql"; }

class IntakeStoreDbTest : public ::testing::TestWithParam<testsupport::Engine> {
 protected:
  void SetUp() override {
    auto tdb = testsupport::TestDatabase::Create(GetParam());
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
  }

  // Migrates with the files of `dir` and opens the store and the repository over it.
  void Open(const fs::path& dir) {
    config::DBConfig conf = tdb_->Config();
    conf.migrate = true;
    conf.sqlPath = dir.string();
    auto db = db::New(conf, false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    store_ = NewDbIntakeStore(db_, nullptr);
  }

  int64_t Count(const std::string& sql) {
    auto n = tdb_->QueryText(sql);
    EXPECT_TRUE(n) << (n ? "" : n.error().text());
    return n && !n->empty() ? std::stoll(*n) : -1;
  }

  // Row `n` of a case; n < 0: a row without an id.
  static AuditRow Row(const std::string& prefix, int n) {
    AuditRow r;
    r.AuditName = "Create-Workspace";
    r.ResourceType = "Workspace";
    r.ResourceName = prefix + std::to_string(n);
    r.ClusterName = "-";
    r.Status = 1;
    r.User = "alice";
    r.Ip = "10.0.0.1";
    r.QProduct = "orvane";
    r.CreatedAt = "2026-12-16 08:00:00";
    r.CreatedAtUnix = 1'797'408'000;
    r.Detail = R"({"verb":"Create"})";
    if (n >= 0) r.EventId = prefix + "id-" + std::to_string(n);
    return r;
  }
  static std::vector<AuditRow> Rows(const std::string& prefix, const std::vector<int>& numbers) {
    std::vector<AuditRow> rows;
    for (int n : numbers) rows.push_back(Row(prefix, n));
    return rows;
  }

  std::optional<testsupport::TestDatabase> tdb_;
  db::DBPtr db_;
  std::shared_ptr<IntakeStore> store_;
};

std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST_P(IntakeStoreDbTest, EveryEventIdIsStoredOnceWhateverComesAgain) {
  Open(Migrations());
  ASSERT_FALSE(HasFatalFailure());
  using Write = std::function<Result<void>(std::vector<AuditRow>)>;
  auto domain_rows = [](std::vector<AuditRow> rows, auto tag) {
    using Row = decltype(tag);
    std::vector<Row> out;
    for (auto& r : rows) {
      Row d;
      d.AuditName = r.AuditName;
      d.ResourceType = r.ResourceType;
      d.ResourceName = r.ResourceName;
      d.ClusterName = r.ClusterName;
      d.Status = r.Status;
      d.User = r.User;
      d.Ip = r.Ip;
      d.CreatedAt = types::Time::Unix(r.CreatedAtUnix, 0, types::Time::Zone::kUTC);
      d.Detail = r.Detail;
      d.EventId = r.EventId;
      out.push_back(std::move(d));
    }
    return out;
  };
  repository::AuditServerDBRepository repo(db_);
  const Context ctx = Context::Background();
  struct Way {
    const char* name;
    const char* table;
    Write write;
  };
  const Way ways[] = {
      {"store, platform", "audits", [&](std::vector<AuditRow> r) { return store_->BatchInsertAudits(ctx, r); }},
      {"store, kube", "kube_audits", [&](std::vector<AuditRow> r) { return store_->BatchInsertKubeAudits(ctx, r); }},
      {"repository, platform", "audits",
       [&](std::vector<AuditRow> r) { return repo.BatchInsertAudits(ctx, domain_rows(r, domain::Audit{})); }},
      {"repository, kube", "kube_audits",
       [&](std::vector<AuditRow> r) { return repo.BatchInsertKubeAudits(ctx, domain_rows(r, domain::KubeAudit{})); }},
  };
  struct Case {
    const char* name;
    std::vector<std::vector<int>> batches;  // row numbers, -1 for a row without an id
    int64_t rows;                           // stored once every batch was written
  };
  const Case cases[] = {
      {"a batch twice", {{1, 2, 3}, {1, 2, 3}}, 3},
      {"batches that overlap", {{1, 2}, {2, 3, 4}, {4}}, 4},
      {"one event twice in a batch", {{5, 5, 6}}, 2},
      {"rows without ids", {{-1, -1}, {-1, 7}, {7}}, 4},
      // Past a piece of the COPY stream and many MySQL statements.
      {"a long batch twice", {Range(0, 1200), Range(0, 1200)}, 1200},
  };
  int k = 0;
  for (const auto& way : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      const std::string prefix = "c" + std::to_string(++k) + "-";
      for (const auto& batch : c.batches) {
        auto r = way.write(Rows(prefix, batch));
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
      }
      EXPECT_EQ(Count("SELECT count(*) FROM " + std::string(way.table) + " WHERE resource_name LIKE '" + prefix +
                      "%'"),
                c.rows);
    }
  }
}

TEST_P(IntakeStoreDbTest, ABatchSentTwiceAtOnceIsStoredOnce) {
  Open(Migrations());
  ASSERT_FALSE(HasFatalFailure());
  const auto rows = Rows("same-", Range(0, 400));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<Result<void>>> sends;
    for (int i = 0; i < 4; ++i) {
      sends.push_back(std::async(std::launch::async,
                                 [&] { return store_->BatchInsertAudits(Context::Background(), rows); }));
    }
    for (auto& s : sends) {
      auto r = s.get();
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM audits"), 400);
}

TEST_P(IntakeStoreDbTest, RowsStoredBeforeIdsWereKeptStayAndNewRowsGetIds) {
  // The tables as they were before ids, with rows in them.
  const fs::path dir = fs::temp_directory_path() / ("audit-sql-v1-" + std::to_string(getpid()) + "-" + tdb_->name());
  struct Gone {
    fs::path p;
    ~Gone() { fs::remove_all(p); }
  } gone{dir};
  for (const char* dialect : {"postgres", "mysql"}) {
    fs::create_directories(dir / dialect);
    for (const char* f : {"000001_audit_tables.up.sql", "000001_audit_tables.down.sql"}) {
      fs::copy_file(Migrations() / dialect / f, dir / dialect / f);
    }
  }
  Open(dir);
  ASSERT_FALSE(HasFatalFailure());
  for (const char* table : {"audits", "kube_audits"}) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(tdb_->Execute(std::string("INSERT INTO ") + table +
                                " (audit_name, created_at, detail) VALUES ('old', '2026-01-01 00:00:00', '{}')"));
    }
  }
  db_->Close();

  Open(Migrations());  // every migration, from the one the tables are at
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string table : {"audits", "kube_audits"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count("SELECT count(*) FROM " + table + " WHERE audit_name = 'old' AND event_id IS NULL"), 3);
  }
  ASSERT_TRUE(store_->BatchInsertAudits(Context::Background(), Rows("new-", {1, 2, -1})));
  ASSERT_TRUE(store_->BatchInsertAudits(Context::Background(), Rows("new-", {1, 2, -1})));
  ASSERT_TRUE(store_->BatchInsertKubeAudits(Context::Background(), Rows("new-", {1, 1})));
  EXPECT_EQ(Count("SELECT count(*) FROM audits"), 3 + 2 + 2);
  EXPECT_EQ(Count("SELECT count(*) FROM audits WHERE event_id = 'new-id-1'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM kube_audits"), 3 + 1);
}

// A platform event line of module `module` in cluster `cluster`.
std::string EventText(const std::string& id, const std::string& module, const std::string& cluster,
                      const std::string& verb, const std::string& user, const std::string& name) {
  nlohmann::json e = {{"kind", "Event"},
                      {"apiVersion", "audit." + module + ".io/v1"},
                      {"verb", verb},
                      {"user", {{"username", user}}},
                      {"objectRef", {{"name", name}, {"resource", "workspaces"}}},
                      {"responseStatus", {{"code", 200}}},
                      {"clusterName", cluster},
                      {"requestReceivedTimestamp", "2026-12-16T08:00:00.5Z"}};
  if (!id.empty()) e["auditID"] = id;
  return e.dump() + "\n";
}

// Clash lines in a log.
size_t Clashes(const std::string& log) {
  size_t n = 0;
  for (size_t at = log.find("audit event id clash:"); at != std::string::npos;
       at = log.find("audit event id clash:", at + 1)) {
    ++n;
  }
  return n;
}

TEST_P(IntakeStoreDbTest, OnlyTrueResendsAreDroppedAndEachClashIsLoggedOnce) {
  Open(Migrations());
  ASSERT_FALSE(HasFatalFailure());
  const Context ctx = Context::Background();
  auto line = [](const std::string& id, const std::string& name, const std::string& verb = "Create",
                 const std::string& user = "alice", const std::string& module = "orvane",
                 const std::string& cluster = "-") { return EventText(id, module, cluster, verb, user, name); };
  const std::string long_a = std::string(999, 'q') + "a", long_b = std::string(999, 'q') + "b";
  std::string many, many_clashing;  // past one lookup statement's ids
  for (int i = 0; i < 1100; ++i) {
    many += line("bulk-" + std::to_string(i), "bulk");
    many_clashing += line("bulk-" + std::to_string(i), "bulk", "Delete");
  }
  struct Case {
    const char* what;
    std::string batch;
    int64_t stored;  // new rows once the batch was sent twice
    size_t clashes;  // clash lines logged meanwhile
  };
  const Case cases[] = {
      {"one id from three senders", line("shared", "s") + line("shared", "s", "Create", "alice", "other") +
                                        line("shared", "s", "Create", "alice", "orvane", "member-2"),
       3, 0},
      {"another event under a stored id, and a resend", line("shared", "s-2", "Delete", "bob") + line("shared", "s"),
       1, 1},
      {"identical events with empty ids", line("", "e") + line("", "e"), 2, 0},
      {"1,000-character ids that differ at their end", line(long_a, "l") + line(long_b, "l"), 2, 0},
      {"one event twice under its id", line("dup", "d") + line("dup", "d"), 1, 0},
      {"two events under one id in one batch", line("dup-2", "d") + line("dup-2", "d", "Get"), 2, 1},
      {"a long batch", many, 1100, 0},
      {"a long batch of other events under its ids", many_clashing, 1100, 1100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = Count("SELECT count(*) FROM audits");
    log::testing::CaptureStderr captured;
    for (int send = 0; send < 2; ++send) {
      auto rows = PlatformBatchRows(c.batch).rows;
      auto r = store_->BatchInsertAudits(ctx, std::move(rows));
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
    }
    captured.Restore();
    EXPECT_EQ(Count("SELECT count(*) FROM audits") - before, c.stored);
    const std::string log = captured.Text();
    // Ten of a batch in full, the rest counted.
    EXPECT_EQ(Clashes(log), std::min<size_t>(c.clashes, 10)) << log;
    if (c.clashes > 10) EXPECT_NE(log.find("\"clashes\": " + std::to_string(c.clashes)), std::string::npos) << log;
    for (const char* content : {"shared", "dup-2", "bob", "bulk-"}) {
      EXPECT_EQ(log.find(content), std::string::npos) << log;  // no id or field of an event
    }
  }

  // Kubernetes events: an id is its cluster's, with the stage.
  auto kube = [](const std::string& cluster, const std::string& verb) {
    const std::string text = EventText("k-1", "k8s", "", verb, "system:admin", "pods");
    auto event = sdktypes::UnmarshalAudit(text);
    EXPECT_TRUE(event);
    return KubeRow(event ? *event : sdktypes::Audit{}, cluster, text);
  };
  log::testing::CaptureStderr captured;
  for (int send = 0; send < 2; ++send) {
    ASSERT_TRUE(store_->BatchInsertKubeAudits(ctx, {kube("c1", "get"), kube("c2", "get"), kube("c1", "delete")}));
  }
  captured.Restore();
  EXPECT_EQ(Count("SELECT count(*) FROM kube_audits"), 3);
  EXPECT_EQ(Clashes(captured.Text()), 1u) << captured.Text();
}

INSTANTIATE_TEST_SUITE_P(Engines, IntakeStoreDbTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace intake_store_db_test
}  // namespace orvane::auditserver
