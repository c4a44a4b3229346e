// The audit stores on both engines, over a database migrated with audit_sql:
// batch inserts, the retention row and its setters, the paced clean-up, and
// the API server's pages, exports, details and reports.
#include "internal/repository/audit_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "internal/infra/errs/code_error.h"
#include "internal/infra/errs/i18n_error.h"
#include "pkg/rpc/status.h"
#include "test/support/eventually.h"
#include "test/support/test_databases.h"

namespace orvane::repository {
namespace {

using domain::Audit;
using domain::AuditQuery;
using domain::AuditTable;
using domain::KubeAudit;

// Milliseconds, the unit of the helpers' `agoMs` and of Start and End in AuditQuery; the reports
// take seconds instead.
constexpr int64_t kHour = 3600LL * 1000;
constexpr int64_t kDay = 24 * kHour;

// Runs each test once per engine. The three stores share one db_, so a row written through server_
// is read back through orvane_ and cleared through common_, while tdb_ runs plain SQL past the
// stores to prepare or check what the tables hold.
class AuditDBTest : public ::testing::TestWithParam<testsupport::Engine> {
 protected:
  // A failed ASSERT here ends SetUp, and the test framework then skips the test body, so tests may
  // use the stores without checking them.
  void SetUp() override {
    auto tdb = testsupport::TestDatabase::Create(GetParam());
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    config::DBConfig conf = tdb_->Config();
    // The tables come from the audit_sql scripts in the source tree, so a change of those scripts
    // is exercised by these tests as well.
    conf.migrate = true;
    conf.sqlPath = (std::filesystem::path(testsupport::SourceDir()) / "audit_sql").string();
    auto db = db::New(conf, false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    server_ = std::make_shared<AuditServerDBRepository>(db_);
    // With no pause, a clean-up of several chunks runs straight through; tests of the pacing build
    // a store of their own.
    common_ = std::make_shared<AuditCommonDBRepository>(db_, AuditClearPacing{.pause = std::chrono::milliseconds(0)});
    orvane_ = std::make_shared<AuditOrvaneDBRepository>(db_);
  }

  // The clock of the test process, not of the database. The stores also take their default window
  // and cut-off from the process side, through DaysAgo.
  static int64_t NowMs() { return types::Time::Now().UnixMS(); }

  // A platform row created `agoMs` before now.
  static Audit Row(const std::string& name, const std::string& user, int64_t agoMs, int32_t status = 1,
                   const std::string& product = "orvane") {
    Audit a;
    a.AuditName = name;
    // The type is what follows the first dash: "Create-Role" gives "Role". Without a dash, npos +
    // 1 wraps to 0 and the whole name becomes the type.
    a.ResourceType = name.substr(name.find('-') + 1);
    a.ResourceName = "res-" + name;
    a.ClusterName = "-";
    a.Status = status;
    a.User = user;
    a.Client = "curl/8";
    a.Ip = "10.0.0.1";
    a.QProduct = product;
    // The clock is read anew for each row, so two rows with the same `agoMs` may lie a few
    // milliseconds apart. Tests that need equal instants set CreatedAt themselves.
    a.CreatedAt = types::Time::NewTimeMS(NowMs() - agoMs);
    a.Detail = R"({"verb":"x"})";
    return a;
  }
  static KubeAudit KubeRow(const std::string& name, const std::string& user, int64_t agoMs, int32_t status = 1,
                           const std::string& cluster = "c1") {
    KubeAudit k;
    k.AuditName = name;
    k.ResourceType = name.substr(name.find('-') + 1);
    // The resource name follows the user here, while a platform row derives it from the audit
    // name.
    k.ResourceName = "pod-" + user;
    k.ClusterName = cluster;
    k.Status = status;
    k.User = user;
    k.Client = "kubectl";
    k.Ip = "10.0.0.2";
    k.CreatedAt = types::Time::NewTimeMS(NowMs() - agoMs);
    k.Detail = "{}";
    return k;
  }

  // ASSERT needs a function returning void, and it leaves this helper alone: after a failed insert
  // the test goes on, with the failure recorded.
  void Insert(const std::vector<Audit>& rows) {
    auto r = server_->BatchInsertAudits(ctx_, rows);
    ASSERT_TRUE(r) << r.error().text();
  }
  void InsertKube(const std::vector<KubeAudit>& rows) {
    auto r = server_->BatchInsertKubeAudits(ctx_, rows);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The count stays text, as QueryText gives it, so tests compare with "2500" rather than 2500. A
  // failed query is recorded and gives "", which equals no count.
  std::string Count(const std::string& table) {
    auto n = tdb_->QueryText("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : "";
  }

  // Names of one page in the order of the list; the default size of -1 takes every match. When the
  // list fails, `total` keeps the value the caller put there.
  std::vector<std::string> Names(const AuditQuery& q, int64_t offset = 0, int64_t size = -1, int64_t* total = nullptr) {
    auto page = orvane_->ListAudits(ctx_, q, offset, size);
    EXPECT_TRUE(page) << page.error().text();
    std::vector<std::string> out;
    if (!page) return out;
    for (const auto& a : page->Rows) out.push_back(a.AuditName);
    if (total) *total = page->Total;
    return out;
  }

  // Declared first and therefore destroyed last, after the stores and db_ have been released. It
  // is optional because there is no database until Create has succeeded.
  std::optional<testsupport::TestDatabase> tdb_;
  db::DBPtr db_;
  Context ctx_ = Context::Background();
  std::shared_ptr<AuditServerDBRepository> server_;
  std::shared_ptr<AuditCommonDBRepository> common_;
  std::shared_ptr<AuditOrvaneDBRepository> orvane_;
};

TEST_P(AuditDBTest, BatchInsertStoresEveryColumnAndDetailOnlyInTheDetailRead) {
  // The values differ from column to column because rows are read by position: two columns swapped
  // between the select list and RowReader::Bind would show as a wrong value below.
  Audit a = Row("Create-Workspace", "alice", 0, 2);
  a.ResourceName = "ws 'quoted' 工作空间";
  a.Detail = R"({"user":{"username":"alice"},"note":"line\nbreak"})";
  KubeAudit k = KubeRow("get-pods", "system:admin", 0);
  Insert({a});
  InsertKube({k});
  ASSERT_TRUE(server_->BatchInsertAudits(ctx_, {}));  // an empty batch is no statement and no error

  // The empty query means the last day and no other condition, so a row created just now is found.
  auto page = orvane_->ListAudits(ctx_, {}, 0, 10);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->Rows.size(), 1u);
  const Audit& got = page->Rows[0];
  EXPECT_GT(got.Id, 0);
  EXPECT_EQ(got.AuditName, "Create-Workspace");
  EXPECT_EQ(got.ResourceType, "Workspace");
  EXPECT_EQ(got.ResourceName, a.ResourceName);
  EXPECT_EQ(got.ClusterName, "-");
  EXPECT_EQ(got.Status, 2);
  EXPECT_EQ(got.User, "alice");
  EXPECT_EQ(got.Client, "curl/8");
  EXPECT_EQ(got.Ip, "10.0.0.1");
  EXPECT_EQ(got.QProduct, "orvane");
  // Equality in milliseconds asks that created_at keep the fraction of the second and that no time
  // zone shift it on the way in or out.
  EXPECT_EQ(got.CreatedAt.UnixMS(), a.CreatedAt.UnixMS());
  EXPECT_EQ(got.Detail, "");  // lists never read the event text

  // Details are looked up by the id as text, so the number from the list is turned back into a
  // string.
  auto detail = orvane_->GetAuditDetail(ctx_, std::to_string(got.Id));
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->Detail, a.Detail);

  auto kpage = orvane_->ListKubeAudits(ctx_, {}, 0, 10);
  ASSERT_TRUE(kpage && kpage->Rows.size() == 1u);
  EXPECT_EQ(kpage->Rows[0].ClusterName, "c1");
  EXPECT_EQ(kpage->Rows[0].User, "system:admin");
  auto kdetail = orvane_->GetKubeAuditDetail(ctx_, std::to_string(kpage->Rows[0].Id));
  ASSERT_TRUE(kdetail) << kdetail.error().text();
  EXPECT_EQ(kdetail->Detail, "{}");
}

TEST_P(AuditDBTest, LongBatchesAreStoredWholeInTheirOrder) {
  // More rows than one statement takes and more bytes than one piece of a
  // copy stream: stored whole, ids in the order of the list.
  std::vector<Audit> rows;
  for (int i = 0; i < 2500; ++i) {
    Audit a = Row("Create-Role", "u" + std::to_string(i % 7), 0);
    a.ResourceName = "role-" + std::to_string(i);
    // 600 fillers and then the row's number, so that the number starts at character 601 in every
    // row. With 2500 rows this makes about 1.5 MB of detail.
    a.Detail = std::string(600, 'd') + std::to_string(i);
    rows.push_back(std::move(a));
  }
  Insert(rows);
  EXPECT_EQ(Count("audits"), "2500");
  // The two engines name the integer type of a CAST differently.
  const std::string integer = GetParam() == testsupport::Engine::kPostgres ? "INTEGER" : "SIGNED";
  // Reads the number back out of a row's detail; SUBSTR counts from 1, so 601 is the first
  // character after the fillers.
  auto index = [&](const char* row) { return "CAST(SUBSTR(" + std::string(row) + ".detail, 601) AS " + integer + ")"; };
  // Pairs each row with the one whose id is next and counts the pairs whose numbers do not also
  // follow one another: detail 41 next to 42 is fine, 41 next to 43 is counted.
  auto outOfOrder = tdb_->QueryText("SELECT COUNT(*) FROM audits a JOIN audits b ON b.id = a.id + 1 WHERE " +
                                    index("b") + " <> " + index("a") + " + 1");
  ASSERT_TRUE(outOfOrder) << outOfOrder.error().text();
  EXPECT_EQ(*outOfOrder, "0");
  // A gap in the ids would drop pairs from the join above unseen. With 2500 rows, a span of 2499
  // proves that there is no gap.
  EXPECT_EQ(tdb_->QueryText("SELECT MAX(id) - MIN(id) FROM audits").value_or(""), "2499");
  // Distinct names show that no row was stored twice in place of another.
  EXPECT_EQ(tdb_->QueryText("SELECT COUNT(DISTINCT resource_name) FROM audits").value_or(""), "2500");

  std::vector<KubeAudit> kube;
  for (int i = 0; i < 1500; ++i) kube.push_back(KubeRow("get-pods", "u", 0));
  InsertKube(kube);
  EXPECT_EQ(Count("kube_audits"), "1500");
}

TEST_P(AuditDBTest, HostileTextsAreStoredAndReadBackExactly) {
  // Texts that would end a field, a row or the whole data of a copy
  // stream, or leave a quoted literal, if they were written as they are.
  const std::vector<std::string> hostile = {
      "tab\there\t",
      "line\nbreak\n",
      "carriage\rreturn\r\n",
      "back\\slash\\",
      "\\.",
      "\\.\nafter the end-of-data line",
      "\n\\.\n",
      "\\N",
      "\\\\N",
      "\\t\\n\\r\\x41\\101\\b\\f\\v",
      "'single' \"double\" `back` $$dollar$$",
      "'); DROP TABLE audits; --",
      "工作空间 ünïcödé 😀",
      "\x01\x02\x1b[31m\x7f controls",
      "",
      " ",
  };
  std::vector<Audit> rows;
  std::vector<KubeAudit> kube;
  for (size_t i = 0; i < hostile.size(); ++i) {
    const std::string& h = hostile[i];
    // The audit name carries the index instead of the text, because it is the key by which a row
    // is found again after the read.
    Audit a = Row("case-" + std::to_string(i), h, 0);
    // The same text goes into the other text columns, so a column that skipped the escaping would
    // be the one to differ.
    a.ResourceType = a.ResourceName = a.ClusterName = a.Client = a.Ip = a.QProduct = a.Detail = h;
    rows.push_back(a);
    KubeAudit k = KubeRow("case-" + std::to_string(i), h, 0);
    k.ResourceType = k.ResourceName = k.ClusterName = k.Client = k.Ip = k.Detail = h;
    kube.push_back(k);
  }
  // Values cut to their column's width in characters (after the escapes a
  // stream needs), bytes that are no UTF-8 replaced, NUL dropped; none of
  // them fails the batch.
  Audit cut = Row("case-cut", "", 0);
  // 300 characters but 600 bytes: a cut made in bytes would keep 127 whole characters instead of
  // the 255 expected below.
  for (int i = 0; i < 300; ++i) cut.User += "é";
  // A tab takes two bytes once escaped for a copy stream. A cut made after escaping would keep too
  // few of them or split one.
  cut.ResourceType = std::string(300, '\t');
  cut.ResourceName = std::string(1030, '\\');
  // 1020 letters, the tab and the newline make 1022 characters, so two of the six Chinese ones
  // still fit into 1024.
  cut.Client = std::string(1020, 'c') + "\t\n客户端客户端";
  // The explicit length takes the eight characters of the address and the two bad bytes; each bad
  // byte becomes one U+FFFD.
  cut.Ip = std::string("10.0.0.9\xff\xfe", 10);
  // Without the length, the string would end at the NUL and the test would store "a" alone.
  cut.QProduct = std::string("a\0b", 3);
  // Seven bytes and the number, 20,000 times, come to 228,890 bytes full of sequences that need
  // escaping, so some are likely to meet a boundary between pieces.
  for (int i = 0; i < 20000; ++i) cut.Detail += "\\.\n\t\\N\r" + std::to_string(i);  // long texts keep every byte
  rows.push_back(cut);
  Insert(rows);
  InsertKube(kube);

  auto page = orvane_->ListAudits(ctx_, {}, 0, 100);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->Rows.size(), rows.size());
  // Details are fetched by id, but the ids are assigned by the database, so the list serves to map
  // each case's name to its id.
  std::map<std::string, int64_t> ids;
  for (const auto& got : page->Rows) ids[got.AuditName] = got.Id;
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(hostile[i]));
    // Checked before the lookup, since operator[] would add a missing name with id 0 and the
    // failure would then look like a missing detail.
    ASSERT_TRUE(ids.count("case-" + std::to_string(i)));
    auto got = orvane_->GetAuditDetail(ctx_, std::to_string(ids["case-" + std::to_string(i)]));
    ASSERT_TRUE(got) << got.error().text();
    for (const std::string* v : {&got->ResourceType, &got->ResourceName, &got->ClusterName, &got->User, &got->Client,
                                 &got->Ip, &got->QProduct, &got->Detail}) {
      EXPECT_EQ(*v, hostile[i]);
    }
    EXPECT_EQ(got->Status, 1);
  }
  auto got = orvane_->GetAuditDetail(ctx_, std::to_string(ids["case-cut"]));
  ASSERT_TRUE(got) << got.error().text();
  std::string user255;
  // Built as the input was, with 255 characters in place of 300.
  for (int i = 0; i < 255; ++i) user255 += "é";
  EXPECT_EQ(got->User, user255);
  EXPECT_EQ(got->ResourceType, std::string(255, '\t'));
  EXPECT_EQ(got->ResourceName, std::string(1024, '\\'));
  EXPECT_EQ(got->Client, std::string(1020, 'c') + "\t\n客户");
  EXPECT_EQ(got->Ip, "10.0.0.9\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(got->QProduct, "ab");
  EXPECT_EQ(got->Detail, cut.Detail);

  auto kpage = orvane_->ListKubeAudits(ctx_, {}, 0, 100);
  ASSERT_TRUE(kpage) << kpage.error().text();
  ASSERT_EQ(kpage->Rows.size(), kube.size());
  for (const auto& row : kpage->Rows) {
    // Dropping the five characters of "case-" leaves the index into `hostile`, so the order of the
    // page does not matter.
    const std::string& h = hostile[std::stoul(row.AuditName.substr(5))];
    SCOPED_TRACE(testing::PrintToString(h));
    auto k = orvane_->GetKubeAuditDetail(ctx_, std::to_string(row.Id));
    ASSERT_TRUE(k) << k.error().text();
    for (const std::string* v : {&k->ResourceType, &k->ResourceName, &k->ClusterName, &k->User, &k->Client, &k->Ip,
                                 &k->Detail}) {
      EXPECT_EQ(*v, h);
    }
  }
}

TEST_P(AuditDBTest, AFailedBatchStoresNothingAndTheStoreGoesOn) {
  // A row the table refuses, near the end of a batch longer than one
  // statement or stream piece: none of the batch is stored, and the error
  // is the server's, without the values of the rows.
  ASSERT_TRUE(tdb_->Execute("ALTER TABLE audits ADD CONSTRAINT audits_no_poison CHECK (resource_name <> 'poison')"));
  ASSERT_TRUE(
      tdb_->Execute("ALTER TABLE kube_audits ADD CONSTRAINT kube_audits_no_poison CHECK (resource_name <> 'poison')"));
  std::vector<Audit> rows;
  std::vector<KubeAudit> kube;
  for (int i = 0; i < 2500; ++i) {
    Audit a = Row("Create-Role", "u", 0);
    // A marker that no server message would contain by itself; finding it in an error means that
    // row values leaked into the text.
    a.Detail = "private-detail-" + std::string(400, 'p');
    rows.push_back(a);
    KubeAudit k = KubeRow("get-pods", "u", 0);
    k.Detail = a.Detail;
    kube.push_back(k);
  }
  // Row 2400 of 2500 is refused after many good rows have been sent, so a batch committed piece by
  // piece would leave some behind and the counts below would not be 0.
  rows[2400].ResourceName = kube[2400].ResourceName = "poison";
  auto r = server_->BatchInsertAudits(ctx_, rows);
  ASSERT_FALSE(r);
  // Three sides of one message: it names the constraint, and it holds neither the detail nor the
  // resource name that Row gave the other rows.
  EXPECT_NE(r.error().text().find("audits_no_poison"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("private-detail"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("res-Create-Role"), std::string::npos) << r.error().text();
  auto k = server_->BatchInsertKubeAudits(ctx_, kube);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text().find("private-detail"), std::string::npos) << k.error().text();
  // Counted after both failures, so each table is checked against its own failed batch.
  EXPECT_EQ(Count("audits"), "0");
  EXPECT_EQ(Count("kube_audits"), "0");

  // The connections are clean afterwards: the same rows without the poison
  // go in, on every connection the pool holds.
  rows[2400].ResourceName = kube[2400].ResourceName = "cured";
  // Three rounds of 2500 rows give 7500. A connection left in a failed transaction or in the
  // middle of a copy would fail one of them when it is reused.
  for (int round = 0; round < 3; ++round) Insert(rows);
  InsertKube(kube);
  EXPECT_EQ(Count("audits"), "7500");
  EXPECT_EQ(Count("kube_audits"), "2500");

  // A context already done starts nothing.
  auto [done, cancel] = ctx_.WithCancel();
  // Cancelled before the call, so this covers the refusal at the start; the next test covers a
  // statement that is already running.
  cancel();
  EXPECT_FALSE(server_->BatchInsertAudits(done, rows));
  EXPECT_EQ(Count("audits"), "7500");
}

TEST_P(AuditDBTest, ABatchCancelledWhileItWaitsStoresNothing) {
  // Another connection holds the table, so the batch waits for it inside
  // its statement; cancelling the batch's context ends that statement.
  const bool pg = GetParam() == testsupport::Engine::kPostgres;
  // The lock is held on a session of the same pool, so the batch has to get a second connection
  // while this one is busy.
  auto holder = db_->Session(ctx_);
  ASSERT_TRUE(holder) << holder.error().text();
  if (pg) {
    // PostgreSQL keeps a table lock until the transaction ends, hence Begin here and Rollback
    // later. EXCLUSIVE still lets others read but stops their inserts.
    ASSERT_TRUE(holder->Begin());
    ASSERT_TRUE(holder->Exec("LOCK TABLE audits IN EXCLUSIVE MODE"));
  } else {
    // MySQL ties the lock to the session instead, so no transaction is opened and UNLOCK TABLES
    // releases it.
    ASSERT_TRUE(holder->Exec("LOCK TABLES audits WRITE"));
  }
  std::vector<Audit> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back(Row("Create-Role", "u", 0));
  auto [ctx, cancel] = ctx_.WithCancel();
  // Starts as success, so a batch that never reported would fail the check below. The thread
  // writes it and the test reads it after join, which orders the two accesses.
  Result<void> result = Ok();
  std::jthread batch([&, ctx = ctx] { result = server_->BatchInsertAudits(ctx, rows); });
  // Asks the server itself whether some session of this database is waiting for a lock; each
  // engine lists its sessions in a different place.
  const std::string waiting =
      pg ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
         : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND STATE LIKE 'Waiting for "
           "table%'";
  // Cancelling earlier could hit the batch before its statement began, which is another case.
  // EXPECT and not ASSERT: returning here would make the thread's destructor join while `holder`
  // still has the lock.
  EXPECT_TRUE(testsupport::Eventually([&] { return tdb_->QueryText(waiting).value_or("0") != "0"; },
                                      std::chrono::seconds(30)));
  cancel();
  batch.join();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("context canceled"), std::string::npos) << result.error().text();
  // Released before the count, because the WRITE lock in MySQL also keeps other sessions from
  // reading the table.
  ASSERT_TRUE(pg ? holder->Rollback() : holder->Exec("UNLOCK TABLES"));
  EXPECT_EQ(Count("audits"), "0");
  Insert(rows);  // the pool's connections are usable again
  EXPECT_EQ(Count("audits"), "2500");
}

TEST_P(AuditDBTest, RetentionRowIsMadeOnceAndItsPeriodsSetOneAtATime) {
  // No row exists until InsureAutoClearAudit has run. The read finds nothing, and the setter
  // updates 0 rows, counts 0 and gives the same error instead of creating one.
  auto missing = common_->GetAutoClearAuditSetting(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "record not found");
  EXPECT_EQ(orvane_->SetAutoClearAuditSetting(ctx_, 90).error().text(), "record not found");

  // Servers starting together: one row, no failure.
  {
    // The threads block until the twentieth arrives and then go on together, so that many of them
    // find no row and try to insert it.
    std::latch go(20);
    std::vector<std::jthread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        if (!server_->InsureAutoClearAudit(ctx_)) ++failed;
      });
    }
    // Destroying a jthread joins it, so `failed` is final at the next line and outlives the
    // threads that refer to it.
    threads.clear();
    EXPECT_EQ(failed.load(), 0);
  }
  EXPECT_EQ(Count("auto_clear_audits"), "1");
  auto row = common_->GetAutoClearAuditSetting(ctx_);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->Id, "3fc22062-945d-321dc-32df-ser3232");
  // The periods that a new row starts with, in days.
  EXPECT_EQ(row->Kube, 30);
  EXPECT_EQ(row->Orvane, 365);

  // The first call changes 365 to 90. For the second, MySQL reports 0 changed rows, and the
  // setter's COUNT query is what tells this apart from a missing row.
  ASSERT_TRUE(orvane_->SetAutoClearAuditSetting(ctx_, 90));
  ASSERT_TRUE(orvane_->SetAutoClearAuditSetting(ctx_, 90));  // the same value again is no failure
  ASSERT_TRUE(server_->InsureAutoClearAudit(ctx_));          // a restart keeps a changed period
  row = common_->GetAutoClearAuditSetting(ctx_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Orvane, 90);
  EXPECT_EQ(row->Kube, 30);

  // Zero and negative periods are refused before a session is opened, by both setters; the read
  // further down confirms that 90 is still stored.
  for (int64_t bad : {0LL, -1LL, -365LL}) {
    SCOPED_TRACE(bad);
    auto r = orvane_->SetAutoClearKubeAuditSetting(ctx_, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "retention days must be greater than 0, got " + std::to_string(bad));
    EXPECT_FALSE(orvane_->SetAutoClearAuditSetting(ctx_, bad));
  }
  // The longest period is stored; a longer one, whose clean-up could never
  // run, is refused with the rule's text.
  ASSERT_TRUE(orvane_->SetAutoClearKubeAuditSetting(ctx_, domain::kMaxRetentionDays));
  // One day past the limit, a round large value and the largest signed 32-bit integer: the last
  // would still fit an integer column, so the rule and not the column has to refuse it.
  for (int64_t bad : {domain::kMaxRetentionDays + 1, int64_t{1'000'000}, int64_t{2'147'483'647}}) {
    SCOPED_TRACE(bad);
    auto r = orvane_->SetAutoClearAuditSetting(ctx_, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "retention days must be at most 36500, got " + std::to_string(bad));
    EXPECT_FALSE(orvane_->SetAutoClearKubeAuditSetting(ctx_, bad));
  }
  row = common_->GetAutoClearAuditSetting(ctx_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Orvane, 90);
  EXPECT_EQ(row->Kube, domain::kMaxRetentionDays);
  // Back to 30, which lies outside the range used next, so a later value of 200 or more proves
  // that a setter ran.
  ASSERT_TRUE(orvane_->SetAutoClearKubeAuditSetting(ctx_, 30));

  // Setters of the two periods released together: neither undoes the other.
  std::latch go(20);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // Even numbers set the platform period to 100 through 118, odd ones the Kubernetes period to
      // 201 through 219.
      go.arrive_and_wait();
      auto r = i % 2 ? orvane_->SetAutoClearKubeAuditSetting(ctx_, 200 + i)
                     : orvane_->SetAutoClearAuditSetting(ctx_, 100 + i);
      EXPECT_TRUE(r) << r.error().text();
    });
  }
  threads.clear();
  row = common_->GetAutoClearAuditSetting(ctx_);
  ASSERT_TRUE(row);
  // Which setter comes last is open, so just the ranges are certain. A setter that wrote back the
  // other period from an earlier read could leave 90 or 30 here.
  EXPECT_GE(row->Orvane, 100);
  EXPECT_LT(row->Orvane, 120);
  EXPECT_GE(row->Kube, 200);
  EXPECT_LT(row->Kube, 220);
}

TEST_P(AuditDBTest, ClearDeletesExactlyWhatIsOlderThanThePeriodFromItsTableOnly) {
  // One minute on either side of the ten-day cut-off. The cut-off is taken when the clean-up
  // starts, a little after these rows were made, and the minute absorbs that delay.
  Insert({Row("a-old", "u", 10 * kDay + 60'000), Row("a-edge", "u", 10 * kDay - 60'000), Row("a-new", "u", 0)});
  InsertKube({KubeRow("k-old", "u", 10 * kDay + 60'000), KubeRow("k-new", "u", kDay)});

  auto cleared = common_->ClearAuditsNow(ctx_, 10, AuditTable::kAudits);
  ASSERT_TRUE(cleared) << cleared.error().text();
  // Start must not be 0: either bound at 0 means the last day, which would hide "a-edge" at almost
  // ten days. End lies an hour ahead so that the newest row falls inside.
  AuditQuery all{.Start = 1, .End = NowMs() + kHour};
  EXPECT_EQ(Names(all), (std::vector<std::string>{"a-new", "a-edge"}));
  EXPECT_EQ(Count("kube_audits"), "2");  // the other table is not touched

  // Of the Kubernetes rows, the one past ten days goes and the one a day old stays.
  ASSERT_TRUE(common_->ClearAuditsNow(ctx_, 10, AuditTable::kKubeAudits));
  EXPECT_EQ(Count("kube_audits"), "1");
  EXPECT_EQ(Count("audits"), "2");

  ASSERT_TRUE(common_->ClearAuditsNow(ctx_, 30, AuditTable::kAudits));  // nothing due: no delete, no error
  EXPECT_EQ(Count("audits"), "2");

  // A period of 0 days or less would wipe the log: refused, nothing deleted.
  for (int64_t bad : {0LL, -5LL}) {
    // The refusal carries the same text as that of the setters, since both use the one check of
    // retention days.
    auto r = common_->ClearAuditsNow(ctx_, bad, AuditTable::kAudits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "retention days must be greater than 0, got " + std::to_string(bad));
  }
  EXPECT_EQ(Count("audits"), "2");
  // The longest period has a cut-off both databases take; a longer one is
  // refused before any query.
  ASSERT_TRUE(common_->ClearAuditsNow(ctx_, domain::kMaxRetentionDays, AuditTable::kAudits));
  // Refused before the cut-off is worked out, so no date before year 0 reaches a database; the
  // single Kubernetes row is still there below.
  auto beyond = common_->ClearAuditsNow(ctx_, 1'000'000, AuditTable::kKubeAudits);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "retention days must be at most 36500, got 1000000");
  EXPECT_EQ(Count("audits"), "2");
  EXPECT_EQ(Count("kube_audits"), "1");
}

TEST_P(AuditDBTest, ClearRunsInChunksAndACancelledRunKeepsTheRest) {
  struct Case {
    int rows;
    // The sizes that onChunk should report. 25 rows end with a short chunk of 5, which stops the
    // loop at once. 20 and 10 end with a full chunk, so one more select finds nothing and returns
    // without a report.
    std::vector<size_t> chunks;
  } cases[] = {{25, {10, 10, 5}}, {20, {10, 10}}, {10, {10}}, {3, {3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    std::vector<size_t> seen;
    // A store with its own pacing over the same database; `seen` is captured by reference and
    // starts empty in each case.
    AuditCommonDBRepository paced(db_, {.chunk = 10, .pause = std::chrono::milliseconds(0),
                                        .onChunk = [&](size_t n) { seen.push_back(n); }});
    std::vector<KubeAudit> rows;
    // Two days old against a period of one day, so these rows are due; `i` spreads them a
    // millisecond apart.
    for (int i = 0; i < c.rows; ++i) rows.push_back(KubeRow("get-pods", "u", 2 * kDay + i));
    // A fresh row that must survive, so a clean-up that deleted everything would not pass the
    // count of 1.
    rows.push_back(KubeRow("get-pods", "kept", 0));
    InsertKube(rows);
    auto cleared = paced.ClearAuditsNow(ctx_, 1, AuditTable::kKubeAudits);
    ASSERT_TRUE(cleared) << cleared.error().text();
    EXPECT_EQ(seen, c.chunks);
    EXPECT_EQ(Count("kube_audits"), "1");
    // Removes the surviving row too, or the next case would count 2.
    ASSERT_TRUE(tdb_->Execute("DELETE FROM kube_audits"));
  }

  // Cancelled while pausing after the first chunk: the run ends with the
  // context's error, that chunk stays deleted and the rest is kept.
  std::vector<Audit> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(Row("Create-Role", "u", 2 * kDay + i));
  Insert(rows);
  auto [ctx, cancel] = ctx_.WithCancel();
  // onChunk runs after the DELETE of its chunk, so the cancellation falls between the first chunk
  // and the second. A run that ignored it would show as an hour of waiting.
  AuditCommonDBRepository slow(db_, {.chunk = 10, .pause = std::chrono::hours(1), .onChunk = [&](size_t) { cancel(); }});
  auto r = slow.ClearAuditsNow(ctx, 1, AuditTable::kAudits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  // 25 rows less the one chunk of 10.
  EXPECT_EQ(Count("audits"), "15");
}

TEST_P(AuditDBTest, FiltersOfListsAndTheirTotals) {
  // Inserted from oldest to newest within the last five minutes, so the expected newest-first
  // order is the reverse of this one, with the two-day-old row left out.
  Insert({
      Row("Create-Workspace", "alice", 5 * 60'000, 1),
      Row("Delete-Workspace", "bob", 4 * 60'000, 2),
      Row("Create-Role", "alice", 3 * 60'000, 1, "kpanda"),
      Row("Update-User", "carol", 2 * 60'000, 2),
      Row("Create-User", "dave_x", 60'000, 1),
      Row("Create-Folder", "old", 2 * kDay, 1),  // outside the default last day
  });
  // Each case changes few fields, and its rows are chosen to tell two readings apart. "d_ve" would
  // find dave_x if the underscore were a wildcard, "Create%Role" would find Create-Role, and the
  // fuzzy search for "Workspace" returns alice's row as well because the user "bob" is ignored.
  struct Case {
    const char* what;
    AuditQuery q;
    std::vector<std::string> want;
  } cases[] = {
      {"default window: the last day, newest first", {},
       {"Create-User", "Update-User", "Create-Role", "Delete-Workspace", "Create-Workspace"}},
      {"start without end is the last day too", {.Start = 1},
       {"Create-User", "Update-User", "Create-Role", "Delete-Workspace", "Create-Workspace"}},
      {"explicit window reaches older rows",
       {.Start = NowMs() - 3 * kDay, .End = NowMs() - kDay},
       {"Create-Folder"}},
      {"fuzzy: first text only (name wins over user)", {.AuditName = "Workspace", .SearchUser = "bob"},
       {"Delete-Workspace", "Create-Workspace"}},
      {"exact: every text", {.AuditName = "Delete-Workspace", .SearchUser = "bob", .SearchType = 1},
       {"Delete-Workspace"}},
      {"exact: no partial match", {.AuditName = "Workspace", .SearchType = 1}, {}},
      {"search type 2: no text condition", {.AuditName = "nothing", .SearchType = 2},
       {"Create-User", "Update-User", "Create-Role", "Delete-Workspace", "Create-Workspace"}},
      {"underscore matches itself", {.SearchUser = "dave_", .SearchType = 0}, {"Create-User"}},
      {"underscore matches only itself", {.SearchUser = "d_ve", .SearchType = 0}, {}},
      {"percent matches only itself", {.AuditName = "Create%Role"}, {}},
      {"a lone percent matches nothing here", {.AuditName = "%"}, {}},
      {"user is a quoted column", {.SearchUser = "alice", .SearchType = 1}, {"Create-Role", "Create-Workspace"}},
      {"status failed", {.Status = 2}, {"Update-User", "Delete-Workspace"}},
      {"status outside the enumeration matches nothing", {.Status = 7}, {}},
      {"product code", {.QProduct = "kpanda"}, {"Create-Role"}},
      {"resource type", {.ResourceType = "User", .SearchType = 1}, {"Create-User", "Update-User"}},
      {"cluster", {.ClusterName = "c9"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Not 0, so that a total left unset cannot pass in the cases that expect no rows.
    int64_t total = -1;
    EXPECT_EQ(Names(c.q, 0, 100, &total), c.want);
    // The page of 100 holds every match, so the total must equal the number of names.
    EXPECT_EQ(total, static_cast<int64_t>(c.want.size()));
  }
}

TEST_P(AuditDBTest, PagesOfListsAndKubeLists) {
  std::vector<KubeAudit> kube;
  // Row `i` is 10 - i minutes old: row 6 is the newest at four minutes and row 0 the oldest at
  // ten, so pages count down from 6.
  for (int i = 0; i < 7; ++i) kube.push_back(KubeRow("get-pods" + std::to_string(i), "u", (10 - i) * 60'000));
  InsertKube(kube);
  // Shortens a page to the digits after the eight characters of "get-pods" and puts the total
  // last, so one comparison covers rows, order and total.
  auto names = [&](int64_t offset, int64_t size) {
    auto page = orvane_->ListKubeAudits(ctx_, {}, offset, size);
    EXPECT_TRUE(page) << page.error().text();
    std::vector<std::string> out;
    if (page) {
      for (const auto& k : page->Rows) out.push_back(k.AuditName.substr(8));
      out.push_back("total " + std::to_string(page->Total));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(0, 3), (V{"6", "5", "4", "total 7"}));
  EXPECT_EQ(names(3, 3), (V{"3", "2", "1", "total 7"}));
  // Skipping six of seven leaves one row, and a short page still reports the full total.
  EXPECT_EQ(names(6, 3), (V{"0", "total 7"}));
  EXPECT_EQ(names(-1, 2), (V{"6", "5", "total 7"}));  // an offset below 1 skips none
  EXPECT_EQ(names(5, -1), (V{"1", "0", "total 7"}));  // a negative size takes all
  EXPECT_EQ(names(7, 3), (V{"total 0"}));             // past the last row: empty and 0
  // A page without rows reports 0 although seven rows match, so this total says nothing about the
  // number of matches.
  EXPECT_EQ(names(0, 0), (V{"total 0"}));
}

TEST_P(AuditDBTest, ExportsAndDetails) {
  Insert({Row("Create-Role", "alice", 60'000), Row("Delete-Role", "bob", 0)});
  // A fuzzy search, the default type, so "Role" finds both names; the newer row comes first.
  auto rows = orvane_->ExportAudits(ctx_, {.AuditName = "Role"});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].AuditName, "Delete-Role");
  EXPECT_EQ((*rows)[0].Detail, "");
  InsertKube({KubeRow("get-pods", "u", 0, 1, "member-1")});
  auto kube = orvane_->ExportKubeAudits(ctx_, {});
  ASSERT_TRUE(kube && kube->size() == 1u);
  EXPECT_EQ((*kube)[0].ClusterName, "member-1");

  // An unknown id, an empty one, texts that are no number or end in something else, and 23 digits,
  // more than 64 bits hold. They share one answer, so a caller cannot tell a malformed id from an
  // absent one.
  for (const std::string id : {"999999", "", "12a", "-", "1 OR 1=1", "99999999999999999999999"}) {
    SCOPED_TRACE(id);
    auto d = orvane_->GetAuditDetail(ctx_, id);
    ASSERT_FALSE(d);
    // As gives null when the error is of another type, so this is asserted before the code and
    // details are read.
    const auto* ce = d.error().As<errs::CodeError>();
    ASSERT_NE(ce, nullptr) << d.error().text();
    EXPECT_EQ(ce->code, "AL001");
    EXPECT_EQ(ce->details, "audit not found");
    EXPECT_FALSE(orvane_->GetKubeAuditDetail(ctx_, id));
  }
}

// Each batch of an export continues right below the last row of the one
// before on the export's order, also inside a run of rows stored at the same
// instant: every row once, in the order of one statement, whatever the batch
// size; a sink that fails ends the export with its error.
TEST_P(AuditDBTest, BatchedExportsHoldEveryRowOnceInOrder) {
  // One fixed base, not a clock read per row: the test needs rows that share exactly the same
  // instant.
  const int64_t base = NowMs() - 60'000;
  std::vector<Audit> rows;
  std::vector<KubeAudit> kube;
  for (int i = 0; i < 50; ++i) {
    Audit a = Row("Create-Role", "u" + std::to_string(i), 0);
    // 50 rows over three instants make runs of 17, 17 and 16, and neighbouring ids fall into
    // different runs. A batch that continued by time alone would skip or repeat rows inside a run.
    a.CreatedAt = types::Time::NewTimeMS(base - (i % 3) * 1000);  // three instants, ids interleaved
    rows.push_back(a);
    KubeAudit k = KubeRow("get-pods", "u" + std::to_string(i), 0);
    k.CreatedAt = types::Time::NewTimeMS(base - (i % 2) * 1000);
    kube.push_back(k);
  }
  Insert(rows);
  InsertKube(kube);
  // One list of everything gives the reference order. Size -1 takes all rows, and the comparison
  // is by id, as the times repeat.
  auto listed = orvane_->ListAudits(ctx_, {}, 0, -1);
  auto kubeListed = orvane_->ListKubeAudits(ctx_, {}, 0, -1);
  ASSERT_TRUE(listed && kubeListed);
  std::vector<int64_t> want, kubeWant;
  for (const auto& r : listed->Rows) want.push_back(r.Id);
  for (const auto& r : kubeListed->Rows) kubeWant.push_back(r.Id);
  ASSERT_EQ(want.size(), 50u);
  // 1 breaks after every row, 7 and 16 break inside a run of equal times, 50 ends exactly with the
  // last row, and 64 holds more than there is.
  for (size_t batch : {1, 7, 16, 50, 64}) {
    SCOPED_TRACE(batch);
    std::vector<int64_t> got, kubeGot;
    size_t largest = 0;
    // The return type is written out because Ok() has to become the Result<void> that the export
    // expects from its sink.
    ASSERT_TRUE(orvane_->ExportAuditsInBatches(ctx_, {}, batch, [&](std::vector<Audit>& b) -> Result<void> {
      largest = std::max(largest, b.size());
      for (const auto& r : b) got.push_back(r.Id);
      return Ok();
    }));
    ASSERT_TRUE(orvane_->ExportKubeAuditsInBatches(ctx_, {}, batch, [&](std::vector<KubeAudit>& b) -> Result<void> {
      for (const auto& r : b) kubeGot.push_back(r.Id);
      return Ok();
    }));
    EXPECT_EQ(got, want);
    EXPECT_EQ(kubeGot, kubeWant);
    // No batch may exceed the size asked for, or an export would hold more rows in memory than its
    // caller planned.
    EXPECT_LE(largest, batch);
  }
  int calls = 0;
  // 50 rows in tens would mean five calls. Stopping at two shows that no further batch is handed
  // over after the failure.
  auto stopped = orvane_->ExportAuditsInBatches(ctx_, {}, 10, [&](std::vector<Audit>&) -> Result<void> {
    if (++calls == 2) return Fail("the client is gone");
    return Ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "the client is gone");
  EXPECT_EQ(calls, 2);
}

// The row limit of an export counts the rows that match, in both tables: at
// the limit the export has every row, one more refuses it, and rows that do
// not match take no share of it.
TEST_P(AuditDBTest, AnExportIsRefusedExactlyOneRowPastItsLimit) {
  constexpr int64_t kLimit = 3;
  // A store with a limit of 3 in place of the default, so the boundary is reached with a handful
  // of rows.
  AuditOrvaneDBRepository limited(db_, kLimit);
  // Checks the error's kind and code, not its text, so the wording of the message may change
  // freely.
  auto refusedWithExportError = [](const Error& e) {
    const auto* ie = e.As<errs::I18nError>();
    return ie != nullptr && ie->type == errs::ErrType::AuditExportErr && ie->code == rpc::Code::kInvalidArgument;
  };
  // One row per table that the exact searches below do not match; counted by mistake, it would
  // refuse the export already at n = 3.
  Insert({Row("Other-Role", "x", 0)});
  InsertKube({KubeRow("other-pods", "x", 0)});
  // n is also the number of matching rows at that point: 1 to 3 are exported, 4 and 5 are refused.
  for (int64_t n = 1; n <= kLimit + 2; ++n) {
    SCOPED_TRACE(n);
    Insert({Row("Create-Role", "u" + std::to_string(n), 0)});
    InsertKube({KubeRow("get-pods", "u" + std::to_string(n), 0)});
    auto rows = limited.ExportAudits(ctx_, {.AuditName = "Create-Role", .SearchType = 1});
    auto kube = limited.ExportKubeAudits(ctx_, {.AuditName = "get-pods", .SearchType = 1});
    if (n <= kLimit) {
      ASSERT_TRUE(rows) << rows.error().text();
      ASSERT_TRUE(kube) << kube.error().text();
      EXPECT_EQ(rows->size(), static_cast<size_t>(n));
      EXPECT_EQ(kube->size(), static_cast<size_t>(n));
      // Newest first: the one just stored leads.
      EXPECT_EQ(rows->front().User, "u" + std::to_string(n));
    } else {
      ASSERT_FALSE(rows);
      EXPECT_TRUE(refusedWithExportError(rows.error())) << rows.error().text();
      ASSERT_FALSE(kube);
      EXPECT_TRUE(refusedWithExportError(kube.error())) << kube.error().text();
    }
  }
  // A fuzzy search is held to the same limit.
  auto fuzzy = limited.ExportAudits(ctx_, {.AuditName = "Role"});
  // By now "Role" matches six rows, five named Create-Role and one Other-Role, against a limit of
  // 3.
  ASSERT_FALSE(fuzzy);
  EXPECT_TRUE(refusedWithExportError(fuzzy.error())) << fuzzy.error().text();
  // The same table with one match: the limit concerns the result and not the size of the table.
  auto other = limited.ExportAudits(ctx_, {.AuditName = "Other"});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->size(), 1u);
}

TEST_P(AuditDBTest, ReportsMergeBothTables) {
  // alice has one success and one failure here, and "kube-only" has no platform row. "old" lies
  // three days back, for the window at the end.
  InsertKube({KubeRow("get-pods", "alice", 60'000, 1), KubeRow("get-pods", "alice", 60'000, 2),
              KubeRow("list-nodes", "kube-only", 60'000, 1), KubeRow("get-pods", "old", 3 * kDay, 1)});
  // Two more rows for alice, one success and one failure, make her 4 in total, 2 and 2. bob
  // appears in this table alone.
  Insert({Row("Create-Role", "bob", 60'000, 1), Row("Create-Role", "alice", 60'000, 1),
          Row("get-pods", "alice", 60'000, 2)});
  // The platform row named like a Kubernetes one shares its resource entry.
  auto users = orvane_->GetUserReport(ctx_, 0, 0);
  ASSERT_TRUE(users) << users.error().text();
  std::map<std::string, domain::UserReport> byName;
  // Indexed by name for the counts; the order is checked on the vector itself.
  for (const auto& u : *users) byName[u.UserName] = u;
  ASSERT_EQ(users->size(), 3u);  // "old" lies outside the last day
  EXPECT_EQ(byName["alice"].TotalCount, 4);
  EXPECT_EQ(byName["alice"].SuccessCount, 2);
  EXPECT_EQ(byName["alice"].FailedCount, 2);
  EXPECT_EQ(byName["bob"].TotalCount, 1);
  EXPECT_EQ(byName["kube-only"].SuccessCount, 1);
  // Kubernetes users come first; a user of both tables keeps that place.
  EXPECT_EQ((*users)[2].UserName, "bob");

  auto resources = orvane_->GetResourceReport(ctx_, 0, 0);
  ASSERT_TRUE(resources) << resources.error().text();
  // The key joins name and type, the pair a resource entry stands for: get-pods counts two
  // Kubernetes rows and one platform row.
  std::map<std::string, int64_t> counts;
  for (const auto& r : *resources) counts[r.AuditName + "&" + r.ResourceType] = r.Count;
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"Create-Role&Role", 2}, {"get-pods&pods", 3},
                                                     {"list-nodes&nodes", 1}}));
  EXPECT_EQ(resources->back().AuditName, "list-nodes");  // a Kubernetes-only group is appended

  // Reports take seconds where lists take milliseconds.
  const int64_t nowS = NowMs() / 1000;
  // Four days back reaches the row of "old", so a fourth user joins the three of the last day; the
  // extra minute keeps the upper bound ahead of the clock.
  auto window = orvane_->GetUserReport(ctx_, nowS - 4 * 24 * 3600, nowS + 60);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->size(), 4u);
}

// Rows made by the server itself, `n` of them named "Bulk-Row", a second
// apart going back from a minute ago.
void InsertBulkAudits(const testsupport::TestDatabase& tdb, long long n) {
  // The columns both engines spell alike; "user" follows in each branch because its quoting
  // differs.
  const std::string cols =
      "audit_name, resource_type, resource_name, cluster_name, status, ";
  std::string text;
  // In both branches row g lies one minute and g milliseconds before now, so no two rows of one
  // call share a time and g = 1 is the newest.
  if (tdb.engine() == testsupport::Engine::kPostgres) {
    text = "INSERT INTO audits (" + cols +
           "\"user\", client, ip, q_product, created_at, detail) SELECT 'Bulk-Row', 'Row', 'r', '-', 1, 'u', 'c', 'i', "
           "'orvane', (now() AT TIME ZONE 'UTC') - interval '1 minute' - g * interval '1 millisecond', '' "
           "FROM generate_series(1, " + std::to_string(n) + ") AS g";
  } else {
    // 1 to 1,000,000 from six sets of ten digits.
    const std::string digits = "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL "
                               "SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 "
                               "UNION ALL SELECT 9)";
    // Each copy of the digits supplies one decimal place, and the + 1 moves 0 through 999,999 to 1
    // through 1,000,000. More rows than that would need a seventh set.
    std::string numbers = "SELECT a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 10000 * f.d + 100000 * h.d + 1 AS g FROM " +
                          digits + " a, " + digits + " b, " + digits + " c, " + digits + " e, " + digits + " f, " +
                          digits + " h";
    text = "INSERT INTO audits (" + cols +
           "`user`, client, ip, q_product, created_at, detail) SELECT 'Bulk-Row', 'Row', 'r', '-', 1, 'u', 'c', 'i', "
           "'orvane', UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE - INTERVAL s.g * 1000 MICROSECOND, '' FROM (" + numbers +
           ") AS s WHERE s.g <= " + std::to_string(n);
  }
  auto r = tdb.Execute(text);
  ASSERT_TRUE(r) << r.error().text();
}

TEST_P(AuditDBTest, FuzzyTotalsStopAtTheCapAndLargeExportsAreRefused) {
  // Ten rows past the cap, so a capped total and a true one differ by exactly 10.
  InsertBulkAudits(*tdb_, domain::kFuzzyTotalCap + 10);
  auto fuzzy = orvane_->ListAudits(ctx_, {.AuditName = "Bulk"}, 0, 5);
  ASSERT_TRUE(fuzzy) << fuzzy.error().text();
  EXPECT_EQ(fuzzy->Total, domain::kFuzzyTotalCap);
  EXPECT_EQ(fuzzy->Rows.size(), 5u);
  // An exact search for the same rows has a text condition as well, yet its total is not capped.
  auto exact = orvane_->ListAudits(ctx_, {.AuditName = "Bulk-Row", .SearchType = 1}, 0, 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Total, domain::kFuzzyTotalCap + 10);
  auto all = orvane_->ListAudits(ctx_, {}, 0, 1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Total, domain::kFuzzyTotalCap + 10);  // no text condition: no cap
  // A fuzzy export is cut at the cap without an error, unlike the refusal at the end of this test.
  auto exported = orvane_->ExportAudits(ctx_, {.AuditName = "Bulk"});
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(exported->size(), static_cast<size_t>(domain::kFuzzyTotalCap));
  // The newest rows: the oldest ten are the ones left out.
  auto cutoff = tdb_->QueryText("SELECT COUNT(*) FROM audits WHERE created_at < '" +
                                exported->back().CreatedAt.DbText() + "'");
  ASSERT_TRUE(cutoff) << cutoff.error().text();
  // Rows older than the last one exported: cap + 10 stored less the cap exported.
  EXPECT_EQ(*cutoff, "10");

  // Together with the rows already there this makes kExportRowLimit + 1, the smallest number that
  // has to be refused.
  InsertBulkAudits(*tdb_, domain::kExportRowLimit - domain::kFuzzyTotalCap - 10 + 1);
  // Search type 2 adds no text condition, so the fuzzy cap does not shorten the result and the row
  // limit applies.
  auto refused = orvane_->ExportAudits(ctx_, {.SearchType = 2});
  ASSERT_FALSE(refused);
  const auto* ie = refused.error().As<errs::I18nError>();
  ASSERT_NE(ie, nullptr) << refused.error().text();
  EXPECT_EQ(ie->type, errs::ErrType::AuditExportErr);
  EXPECT_EQ(ie->code, rpc::Code::kInvalidArgument);
}

// Runs the whole suite for each engine that AllEngines returns, with the engine's name in the
// test's name in place of an index.
INSTANTIATE_TEST_SUITE_P(Engines, AuditDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
