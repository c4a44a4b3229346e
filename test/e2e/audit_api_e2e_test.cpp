// The audit log API on a running system whose API server reads an audit
// database: rows stored through the audit server's store are listed,
// filtered and paged by v1alpha3, reported on by v1alpha1, exported as CSV
// and XLSX files with the headers of the caller's language, and cleaned by
// retention exactly where the period says. Bad filters, pages and periods
// are refused; direct gRPC calls get the REST decision of every method.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <functional>
#include <thread>
#include <future>

#include "api/protogen/v1alpha1/audit/audit.grpc.pb.h"
#include "api/protogen/v1alpha3/audit/audit.grpc.pb.h"
#include "internal/infra/db/db.h"
#include "internal/repository/audit_db.h"
#include "pkg/http/client.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e::audit_api_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::v1alpha1::audit;
namespace v3 = ::v1alpha3::audit;

// Times in these tests are Unix milliseconds, so the constants are too: kDay is 24 * 60 * 60'000 =
// 86'400'000. They serve both as the age of a row and as the margin of a query window.
constexpr int64_t kMinute = 60'000;
constexpr int64_t kDay = 24 * 60 * kMinute;

// The tests write rows straight into the audit database through store_ and read them back over the
// API server, so no audit server has to run. Each test calls StartWithAuditDatabase first, because
// the database, the store and admin_ are empty until then.
class AuditApiE2E : public SystemFixture {
 protected:
  // A second database of the fixture's PostgreSQL, migrated as the audit
  // server migrates it, which the API server is pointed at.
  void StartWithAuditDatabase() {
    // A failed ASSERT here returns from this helper alone, not from the test. Callers therefore
    // check HasFatalFailure right after the call, or they would go on with an empty audit_db_ or a
    // null store_.
    auto adb = testsupport::TestDatabase::Create(testsupport::Engine::kPostgres);
    ASSERT_TRUE(adb) << adb.error().text();
    audit_db_.emplace(std::move(*adb));
    config::DBConfig conf = audit_db_->Config();
    conf.migrate = true;
    conf.sqlPath = testsupport::SourceDir() + "/audit_sql";
    auto handle = db::New(conf, false);
    ASSERT_TRUE(handle) << handle.error().text();
    handle_ = *handle;
    store_ = std::make_shared<repository::AuditServerDBRepository>(handle_);
    // The retention test reads periods of 30 and 365 days before it has set any, so this call has
    // to stay ahead of the start of the API server.
    ASSERT_TRUE(store_->InsureAutoClearAudit(ctx_));

    // Both the database address and the environment entry below are set before StartSystem, which
    // starts the API server with them.
    UseAuditDatabase(audit_db_->dsn(), 4);
    // No audit server runs: the client's events go nowhere.
    api_env_["ORVANE_AUDIT_SERVER_HOST"] = "127.0.0.1:" + std::to_string(FreePort());
    // Since the events of the tests' own requests reach no database, the tables hold just the rows
    // a test inserted, and exact totals can be compared.
    StartSystem();
    ASSERT_FALSE(HasFatalFailure());
    admin_ = AdminToken();
    // The administrator's binding reaches the authorization snapshot first.
    Reply last;
    // The condition assigns each reply to `last`, so a timeout reports the status and body of the
    // final attempt. The pageSize is needed in the query: without one the list route answers 400,
    // and the wait could not succeed.
    ASSERT_TRUE(Eventually(
        [&] { return (last = Send("GET", Api("audits?pageSize=1", "v1alpha3"), "", admin_)).status == 200; }, 60s))
        << last.status << " " << last.body;
  }

  static int64_t NowMs() { return types::Time::Now().UnixMS(); }

  // Builds one record of the platform's own log, dated agoMs before the moment of the call. Status
  // 1 is a success and 2 a failure. Row("Delete", "Workspace", "bob", 4 * kMinute, 2) gives
  // "Delete-Workspace" on "res-bob", failed, 240'000 ms old. The name and the user also shape the
  // filter results, so changing a pattern here changes the expected lists.
  domain::Audit Row(const std::string& verb, const std::string& type, const std::string& user, int64_t agoMs,
                    int32_t status = 1, const std::string& product = "orvane") {
    domain::Audit a;
    a.AuditName = verb + "-" + type;
    a.ResourceType = type;
    a.ResourceName = "res-" + user;
    a.ClusterName = "-";
    a.Status = status;
    a.User = user;
    a.Client = "Mozilla/5.0";
    a.Ip = "192.0.2.7";
    a.QProduct = product;
    a.CreatedAt = types::Time::NewTimeMS(NowMs() - agoMs);
    a.Detail = R"({"verb":")" + verb + R"(","user":{"username":")" + user + R"("}})";
    return a;
  }
  // Builds one record of the Kubernetes log, always a success.
  domain::KubeAudit KubeRow(const std::string& name, const std::string& user, const std::string& cluster,
                            int64_t agoMs) {
    domain::KubeAudit k;
    k.AuditName = name;
    // The type is what follows the first hyphen: "get-pods" gives "pods". For a name without a
    // hyphen find returns npos, npos + 1 wraps to 0, and the whole name becomes the type.
    k.ResourceType = name.substr(name.find('-') + 1);
    k.ResourceName = "pod-1";
    k.ClusterName = cluster;
    k.Status = 1;
    k.User = user;
    k.Client = "kubectl/v1.27";
    k.Ip = "198.51.100.3";
    k.CreatedAt = types::Time::NewTimeMS(NowMs() - agoMs);
    k.Detail = R"({"kind":"Event"})";
    return k;
  }

  std::string V3(const std::string& path) const { return Api(path, "v1alpha3"); }
  // An empty language leaves the Accept-Language header out, which is how the tests ask for the
  // default language; the exports then carry Chinese headers.
  Reply Get(const std::string& url, const std::string& token, const std::string& language = "") {
    std::map<std::string, std::string> headers;
    if (!language.empty()) headers["Accept-Language"] = language;
    return Send("GET", url, "", token, "application/json", headers);
  }
  // Keeps the order of the answer, so comparing the result with a list checks the sorting as well
  // as the filter. An item without a name yields an empty string, which matches no expected name.
  std::vector<std::string> Names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list["items"]) out.push_back(item.value("auditName", ""));
    return out;
  }
  // Returns the count as the database's text, hence comparisons such as "4". A failed query
  // records a failure and returns an empty string, which equals no count. The table name goes into
  // the statement as it stands, so pass fixed names.
  std::string Count(const std::string& table) {
    auto n = audit_db_->QueryText("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : "";
  }

  // Members are destroyed in reverse order, so store_ and handle_ let go of their connections
  // before the database object goes. Keep the database declared ahead of them. It is optional
  // because it is created in StartWithAuditDatabase and not with the fixture.
  std::optional<testsupport::TestDatabase> audit_db_;
  db::DBPtr handle_;
  std::shared_ptr<repository::AuditServerDBRepository> store_;
  Context ctx_ = Context::Background();
  std::string admin_;
};

TEST_F(AuditApiE2E, ListsFilterAndPageBothLogsAndRefuseBadRequests) {
  StartWithAuditDatabase();
  ASSERT_FALSE(HasFatalFailure());
  // The ages are whole minutes apart, so the newest-first order is fixed: Update-User,
  // Create-Role, Delete-Workspace, Create-Workspace. The folder row is 20 days old, outside the
  // default window of one day, and shows up just when a case passes its own window.
  ASSERT_TRUE(store_->BatchInsertAudits(
      ctx_, {Row("Create", "Workspace", "alice", 5 * kMinute), Row("Delete", "Workspace", "bob", 4 * kMinute, 2),
             Row("Create", "Role", "alice", 3 * kMinute, 1, "kpanda"), Row("Update", "User", "carol", 2 * kMinute, 2),
             Row("Create", "Folder", "dave", 20 * kDay)}));
  ASSERT_TRUE(store_->BatchInsertKubeAudits(
      ctx_, {KubeRow("get-pods", "system:admin", "member-1", kMinute), KubeRow("list-nodes", "ops", "member-2", kMinute)}));
  // 25 days and a minute stays under the 30-day limit and still takes in the 20-day-old row. The
  // minute ahead of now covers rows written a moment ago. The text starts with "&" because it is
  // appended to a query that already has a parameter.
  const std::string window = "&start=" + std::to_string(NowMs() - 25 * kDay) + "&end=" + std::to_string(NowMs() + kMinute);

  // `total` counts the matches over all pages, not the items of this one: five matches in pages of
  // two leave one item on page 3, with total 5. A page past the end reports total 0.
  struct Case {
    std::string query;
    std::vector<std::string> want;
    int total;
  } cases[] = {
      {"pageSize=10", {"Update-User", "Create-Role", "Delete-Workspace", "Create-Workspace"}, 4},  // the last day
      {"pageSize=2&page=1" + window, {"Update-User", "Create-Role"}, 5},
      {"pageSize=2&page=3" + window, {"Create-Folder"}, 5},
      {"page_size=2&page=9" + window, {}, 0},  // past the end
      {"pageSize=10&auditName=Workspace&searchUser=bob", {"Delete-Workspace", "Create-Workspace"}, 2},  // fuzzy: first text
      {"pageSize=10&auditName=Delete-Workspace&searchUser=bob&searchType=exact", {"Delete-Workspace"}, 1},
      // The search texts' % and _ match only themselves.
      {"pageSize=10&auditName=%25", {}, 0},
      {"pageSize=10&searchUser=al_ce", {}, 0},
      {"pageSize=10&searchUser=lic", {"Create-Role", "Create-Workspace"}, 2},
      {"pageSize=10&status=failed", {"Update-User", "Delete-Workspace"}, 2},
      {"pageSize=10&status=2", {"Update-User", "Delete-Workspace"}, 2},
      {"pageSize=10&qproduct=kpanda", {"Create-Role"}, 1},
      {"pageSize=10&source_type=User&searchType=1", {"Update-User"}, 1},
  };
  // Some cases prove their point by what would come back otherwise. "Workspace" with
  // searchUser=bob still returns alice's row, as the fuzzy search uses the first text alone. "%25"
  // decodes to "%", which as a wildcard would match all four recent rows, and "al_ce" would match
  // alice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Get(V3("audits?" + c.query), admin_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Names(r.json()), c.want);
    // The default of -1 keeps a missing total from passing as the 0 that several cases expect.
    EXPECT_EQ(r.json()["pagination"].value("total", -1), c.total);
  }

  // The newest row is carol's failed User update, inserted two minutes old; the detail request
  // below uses its id.
  Reply first = Get(V3("audits?pageSize=1"), admin_);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json item = first.json()["items"][0];
  EXPECT_EQ(item.value("user", ""), "carol");
  EXPECT_EQ(item.value("status", ""), "failed");
  EXPECT_EQ(item.value("client", ""), "Mozilla/5.0");
  EXPECT_EQ(item.value("ip", ""), "192.0.2.7");
  EXPECT_EQ(item.value("qproduct", ""), "-");  // no navigation entry for the code
  // createdAt arrives as a decimal text in milliseconds. The row was dated when it was inserted,
  // so the tolerance of a minute has to cover the time the cases above took. A missing field reads
  // as 0 and fails.
  EXPECT_NEAR(std::stoll(item.value("createdAt", "0")), NowMs() - 2 * kMinute, 60'000);
  // Compares the whole object, so an added or missing pagination field fails too. A request
  // without a page is answered with page 0.
  EXPECT_EQ(first.json()["pagination"], Json({{"total", 4}, {"page", 0}, {"pageSize", 1}}));

  Reply detail = Get(V3("audits/" + item.value("id", "")), admin_);
  ASSERT_EQ(detail.status, 200) << detail.body;
  // The stored detail comes back as a text inside the JSON answer, so it is parsed a second time.
  // The Kubernetes detail below is compared as plain text instead.
  EXPECT_EQ(Json::parse(detail.json().value("audit", ""), nullptr, false)["user"]["username"], "carol");

  Reply kube = Get(V3("audits/kube?pageSize=10&clusterName=member-2"), admin_);
  ASSERT_EQ(kube.status, 200) << kube.body;
  EXPECT_EQ(Names(kube.json()), std::vector<std::string>{"list-nodes"});
  EXPECT_EQ(kube.json()["items"][0].value("clusterName", ""), "member-2");
  Reply kubeDetail = Get(V3("audits/kube/" + kube.json()["items"][0].value("id", "")), admin_);
  ASSERT_EQ(kubeDetail.status, 200) << kubeDetail.body;
  EXPECT_EQ(kubeDetail.json().value("audit", ""), R"({"kind":"Event"})");

  // Bad input: each refused with a text that says what is wrong.
  struct Bad {
    // `message` is looked for anywhere in the answer's message. Where it is empty, the status
    // alone is checked.
    std::string path;
    int status;
    std::string message;
  } bad[] = {
      {"audits?pageSize=0", 400, "invalid ListAuditsRequest.PageSize: value must be greater than or equal to 1"},
      {"audits", 400, "invalid ListAuditsRequest.PageSize: value must be greater than or equal to 1"},
      {"audits/kube?page=-1&page_size=0", 400,
       "invalid ListKubeAuditsRequest.Page: value must be greater than or equal to 0; "
       "invalid ListKubeAuditsRequest.PageSize: value must be greater than or equal to 1"},
      {"audits?pageSize=100000", 400, "invalid ListAuditsRequest.PageSize: value must be less than or equal to 1000"},
      {"audits?pageSize=10&status=7", 400, ""},
      {"audits?pageSize=10&page=x", 400, ""},
      {"audits?pageSize=10&start=abc", 500, "can not format start time"},
      {"audits?pageSize=10&start=1&end=2592000002", 400, "The time range of the audit log query is invalid"},
      // Past what the store can hold: refused before the store would.
      {"audits?pageSize=10&start=1&end=9999999999999999", 400, "end is out of range"},
      {"audits?pageSize=10&start=-9999999999999999&end=1", 400, "start is out of range"},
      {"audits/999999", 500, "audit not found"},
      {"audits/export?end=1", 400, "start: cannot read \"\" as a decimal integer"},
  };
  // The range cases sit right at the limit of 30 * 86'400'000 = 2'592'000'000 ms: from 1 to
  // 2592000002 is 2'592'000'001 ms, one too many. The language is fixed to English so that the
  // texts compared do not hang on the default.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    Reply r = Get(V3(b.path), admin_, "en-US");
    EXPECT_EQ(r.status, b.status) << r.body;
    if (!b.message.empty()) {
      EXPECT_NE(r.json().value("message", "").find(b.message), std::string::npos) << r.body;
    }
  }
  // A parameter that names no field (a front end's cache-buster, a
  // misspelt filter) is ignored: the same answer as without it, on the
  // list, the Kubernetes list and the export routes.
  for (const std::string& path : {std::string("audits?pageSize=10"), std::string("audits/kube?pageSize=10"),
                                  std::string("audits/export/uri?module=kube_audit")}) {
    SCOPED_TRACE(path);
    Reply plain = Get(V3(path), admin_);
    ASSERT_EQ(plain.status, 200) << plain.body;
    // "auditname" differs from the real auditName in case alone, so this also shows that names are
    // matched with their case. Read as the filter it would empty the list, and the bodies would
    // differ.
    for (const char* extra : {"&_=1", "&auditname=x", "&stat=failed"}) {
      Reply with = Get(V3(path + extra), admin_);
      EXPECT_EQ(with.status, 200) << extra << " " << with.body;
      // Whole bodies can be compared because nothing is written between the two requests and no
      // row is near the edge of the one-day window, which moves with the clock.
      EXPECT_EQ(with.body, plain.body) << extra;
    }
  }
  // Exactly 30 days passes.
  EXPECT_EQ(Get(V3("audits?pageSize=10&start=1&end=2592000001"), admin_).status, 200);
}

TEST_F(AuditApiE2E, ReportsExportsAndRetention) {
  StartWithAuditDatabase();
  ASSERT_FALSE(HasFatalFailure());
  // A user that starts with "=" and a resource name with a comma, quotes and a line break put the
  // CSV rules to the test in one row.
  domain::Audit formula = Row("Create", "Role", "=HYPERLINK(\"http://x\")", 2 * kMinute);
  formula.ResourceName = "a,b \"quoted\"\nline";
  // The ages lie on both sides of the limits used below. At ten days the 9-day-old row stays and
  // the 11-day-old row goes; in the Kubernetes log the 40-day-old row lies beyond a limit of 30. A
  // changed age has to keep to its side.
  ASSERT_TRUE(store_->BatchInsertAudits(ctx_, {Row("Create", "Workspace", "alice", kMinute), formula,
                                               Row("Delete", "Role", "old", 11 * kDay), Row("Get", "Role", "x", 9 * kDay)}));
  ASSERT_TRUE(store_->BatchInsertKubeAudits(
      ctx_, {KubeRow("get-pods", "alice", "member-1", kMinute), KubeRow("get-pods", "old", "member-1", 40 * kDay)}));

  // Reports count both logs in the last day.
  Reply users = Get(Api("audits/reports/users"), admin_);
  ASSERT_EQ(users.status, 200) << users.body;
  bool sawAlice = false;
  // The parsed answer is kept in a variable so that it outlives the loop over its items.
  const Json userRows = users.json();
  for (const auto& u : userRows["items"]) {
    if (u.value("UserName", "") == "alice") {
      sawAlice = true;
      // One of alice's records comes from each log, both successes from the last minutes: 1 + 1 =
      // 2.
      EXPECT_EQ(u.value("TotalCount", 0), 2);
      EXPECT_EQ(u.value("SuccessCount", 0), 2);
      // With -1 as the default, a missing FailedCount fails instead of passing for 0.
      EXPECT_EQ(u.value("FailedCount", -1), 0);
    }
  }
  // Without this flag an empty report would pass, since the checks sit inside the loop.
  EXPECT_TRUE(sawAlice) << users.body;
  Reply resources = Get(Api("audits/reports/resources?start=1&end=2"), admin_);
  ASSERT_EQ(resources.status, 200) << resources.body;
  // A window without records has to give an empty array, not null or a missing field.
  EXPECT_EQ(resources.json()["items"], Json::array());
  EXPECT_EQ(Get(Api("audits/limit-range"), "").json().value("day", 0), 30);
  // Report bounds past what the store can hold: our text, not the store's.
  for (const std::string query : {"start=1&end=99999999999999", "start=-99999999999999&end=1"}) {
    for (const std::string report : {"users", "resources"}) {
      SCOPED_TRACE(report + "?" + query);
      // No token is sent, and the answer is still 400 and not 401: the reports are open to callers
      // without one, so the bounds have to be checked for them as well.
      Reply r = Get(Api("audits/reports/" + report + "?" + query), "");
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.json().value("message", "").find("is out of range: a time from the year 1000 to 9999"),
                std::string::npos)
          << r.body;
      EXPECT_EQ(r.body.find("portal"), std::string::npos) << r.body;
    }
  }

  // CSV: the byte-order mark, the language's headers, every cell quoted and
  // a formula made harmless.
  const std::string window = "start=" + std::to_string(NowMs() - kDay) + "&end=" + std::to_string(NowMs() + kMinute);
  // The name filter and the one-day window leave two records, alice's and the formula's.
  Reply csv = Get(V3("audits/export?" + window + "&auditName=Create"), admin_, "en-US");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.headers["content-type"], "application/csv; filename=text/csv");
  EXPECT_EQ(csv.headers["content-disposition"], "inline; filename=Audit.csv");
  // The text begins with the three bytes of the byte-order mark. A hex escape takes in as many hex
  // digits as follow it, so the escaped quote after \xBF is also what keeps the "E" of "Event" out
  // of the escape.
  const std::string header =
      "\xEF\xBB\xBF\"Event Name\",\"Resource Type\",\"Resource Name\",\"Cluster\",\"Qproduct\",\"Status\","
      "\"Operator\",\"Client\",\"Source IP\",\"Time\"\n";
  ASSERT_EQ(csv.body.substr(0, header.size()), header);
  // The expected text stops after "20, the start of the year, so the time cell is known to be
  // there without fixing its value. The two "-" cells are the cluster and the Qproduct.
  EXPECT_NE(csv.body.find("\"Create-Workspace\",\"Workspace\",\"res-alice\",\"-\",\"-\",\"Succeeded\",\"alice\","
                          "\"Mozilla/5.0\",\"192.0.2.7\",\"20"),
            std::string::npos)
      << csv.body;
  // Inside a quoted cell each quote is doubled and the line break stays as it is. The formula gets
  // an apostrophe in front of its "=", so a spreadsheet reads the cell as text.
  EXPECT_NE(csv.body.find("\"a,b \"\"quoted\"\"\nline\",\"-\",\"-\",\"Succeeded\",\"'=HYPERLINK(\"\"http://x\"\")\""),
            std::string::npos)
      << csv.body;
  Reply zh = Get(V3("audits/kube/export?" + window), admin_);
  ASSERT_EQ(zh.status, 200) << zh.body;
  // Position 3 skips the byte-order mark, and taking 3 from the length leaves out the line break.
  // The Kubernetes log has nine columns, as it has no Qproduct.
  EXPECT_EQ(zh.body.substr(3, zh.body.find('\n') - 3),
            "\"事件名称\",\"资源类型\",\"资源名称\",\"所属集群\",\"状态\",\"操作人\",\"访问客户端\",\"源IP地址\",\"操作时间\"");
  EXPECT_NE(zh.body.find("\"get-pods\",\"pods\",\"pod-1\",\"member-1\",\"成功\",\"alice\""), std::string::npos);

  // XLSX: a workbook whose one sheet holds the header row and the records
  // of the window (the last 10 days: three rows).
  const std::string tenDays =
      "start=" + std::to_string(NowMs() - 10 * kDay) + "&end=" + std::to_string(NowMs() + kMinute);
  Reply xlsx = Get(V3("audits/export?" + tenDays + "&exportType=Excel"), admin_, "en-US");
  ASSERT_EQ(xlsx.status, 200) << xlsx.body;
  EXPECT_EQ(xlsx.headers["content-type"], "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(xlsx.headers["content-disposition"], "inline; filename=Audit.xlsx");
  const std::string book = dir_.path() + "/Audit.xlsx";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before unzip opens it.
  std::ofstream(book, std::ios::binary) << xlsx.body;
  std::string sheet;
  // unzip -p writes the sheet's XML to its standard output. If unzip is absent or the file is no
  // archive, the pipe gives nothing and the check for an empty sheet below fails.
  if (FILE* p = ::popen(("unzip -p " + book + " xl/worksheets/sheet1.xml").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) sheet.append(buf, n);
    ::pclose(p);
  }
  ASSERT_FALSE(sheet.empty());
  for (const char* text : {"<t>Event Name</t>", "<t>Qproduct</t>", "<t>Time</t>", "<t>Create-Workspace</t>",
                           "<t>Get-Role</t>", "<t>Succeeded</t>", "<t>192.0.2.7</t>"}) {
    EXPECT_NE(sheet.find(text), std::string::npos) << text << "\n" << sheet;
  }
  // Row 1 is the header and rows 2 to 4 are the three records, so a row 5 would mean that the
  // 11-day-old record slipped in.
  EXPECT_NE(sheet.find("<row r=\"1\""), std::string::npos);
  EXPECT_NE(sheet.find("customHeight=\"1\""), std::string::npos);
  EXPECT_NE(sheet.find("<row r=\"4\""), std::string::npos);
  EXPECT_EQ(sheet.find("<row r=\"5\""), std::string::npos);

  // Retention: the periods, refused non-positive values, and a clean-up
  // that deletes exactly the rows older than its days.
  Reply periods = Get(Api("audits/clear?x=1"), admin_);
  ASSERT_EQ(periods.status, 200) << periods.body;
  EXPECT_EQ(periods.json(), Json({{"kubeDays", 30}, {"orvaneDays", 365}}));
  EXPECT_EQ(Send("PUT", V3("audits/set-auto-clear"), R"({"days":90})", admin_).status, 200);
  // Setting one log's period must leave the other's alone.
  EXPECT_EQ(Get(Api("audits/clear"), admin_).json(), Json({{"kubeDays", 30}, {"orvaneDays", 90}}));
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "audits/set-auto-clear", R"({"days":0})"},
           {"PUT", "audits/set-auto-clear/kube", R"({"days":-3})"},
           {"POST", "audits/clear", ""},
           {"POST", "audits/kube/clear", R"({"days":0})"},
           {"POST", "audits/clear", R"({"days":"ten"})"},
       }) {
    SCOPED_TRACE(method + " " + path + " " + body);
    Reply r = Send(method, V3(path), body, admin_);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // Beyond the longest period: refused with the rule's text, never the
  // database's, and nothing stored.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "audits/set-auto-clear"}, {"PUT", "audits/set-auto-clear/kube"},
           {"POST", "audits/clear"}, {"POST", "audits/kube/clear"}}) {
    // 36501 is the first value past the limit. 2147483647 is the largest signed 32-bit number, so
    // its refusal has to come from the retention rule and not from a failure to parse it.
    for (const long long days : {36501LL, 1000000LL, 2147483647LL}) {
      SCOPED_TRACE(method + " " + path + " " + std::to_string(days));
      Reply r = Send(method, V3(path), Json{{"days", days}}.dump(), admin_);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.json().value("message", ""),
                "retention days must be at most 36500, got " + std::to_string(days));
    }
  }
  EXPECT_EQ(Get(Api("audits/clear"), admin_).json(), Json({{"kubeDays", 30}, {"orvaneDays", 90}}));
  EXPECT_EQ(Count("audits"), "4");
  // The longest period itself is kept and clears nothing younger.
  ASSERT_EQ(Send("PUT", V3("audits/set-auto-clear/kube"), R"({"days":36500})", admin_).status, 200);
  EXPECT_EQ(Get(Api("audits/clear"), admin_).json(), Json({{"kubeDays", 36500}, {"orvaneDays", 90}}));
  // 36'500 days is about a hundred years and the oldest row is 11 days old, so all four stay.
  Reply longest = Send("POST", V3("audits/clear"), R"({"days":36500})", admin_);
  EXPECT_EQ(longest.status, 200) << longest.body;
  EXPECT_EQ(Count("audits"), "4");

  // The days in the body decide, not the stored period of 90: the 11-day-old row goes and the
  // 9-day-old one stays, 4 - 1 = 3.
  Reply cleared = Send("POST", V3("audits/clear"), R"({"days":10})", admin_);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(Count("audits"), "3");
  // Confirms which row went. The column name is quoted because user is a reserved word in
  // PostgreSQL.
  EXPECT_EQ(audit_db_->QueryText("SELECT COUNT(*) FROM audits WHERE \"user\" = 'old'").value_or(""), "0");
  EXPECT_EQ(Count("kube_audits"), "2");  // the other log keeps its rows
  // Deletes the 40-day-old row even though the stored period for this log is now 36'500 days.
  ASSERT_EQ(Send("POST", V3("audits/kube/clear"), R"({"days":30})", admin_).status, 200);
  EXPECT_EQ(Count("kube_audits"), "1");
}

// The decision of one call: REST status, and the direct gRPC status code
// mapped to the HTTP status the gateway would give it.
int AuditHttpOf(grpc::StatusCode code) {
  // Codes without a case of their own become 500, among them an expired deadline, so a direct call
  // that hangs cannot pass for one that REST answered with 200.
  switch (code) {
    case grpc::StatusCode::OK: return 200;
    case grpc::StatusCode::INVALID_ARGUMENT: return 400;
    case grpc::StatusCode::UNAUTHENTICATED: return 401;
    case grpc::StatusCode::PERMISSION_DENIED: return 403;
    case grpc::StatusCode::NOT_FOUND: return 404;
    case grpc::StatusCode::FAILED_PRECONDITION: return 400;
    default: return 500;
  }
}

TEST_F(AuditApiE2E, DirectGrpcCallsGetTheRestDecisionOfEveryMethod) {
  StartWithAuditDatabase();
  ASSERT_FALSE(HasFatalFailure());
  // One record in each log gives the detail methods an id to ask for, and the final count
  // something to lose.
  ASSERT_TRUE(store_->BatchInsertAudits(ctx_, {Row("Create", "Workspace", "alice", kMinute)}));
  ASSERT_TRUE(store_->BatchInsertKubeAudits(ctx_, {KubeRow("get-pods", "alice", "member-1", kMinute)}));
  CreateUser("ulla");
  const std::string user = UserToken("ulla");
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
  auto s1 = v1::Audit::NewStub(channel);
  auto s3 = v3::Audit::NewStub(channel);
  const std::string id = Get(V3("audits?pageSize=1"), admin_).json()["items"][0].value("id", "");
  const std::string kubeId = Get(V3("audits/kube?pageSize=1"), admin_).json()["items"][0].value("id", "");

  // Each call gets a new context, because gRPC allows a ClientContext to serve one call alone. An
  // empty token sends no authorization entry, which makes the caller anonymous.
  auto call = [](auto&& method, const std::string& token) {
    grpc::ClientContext c;
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    return AuditHttpOf(method(&c).error_code());
  };
  const std::string start = std::to_string(NowMs() - kDay), end = std::to_string(NowMs() + kMinute);
  // Pairs one REST request with the direct call that stands for it. When adding a method, give
  // both sides the same input, or their statuses may differ for reasons other than the caller's
  // rights.
  struct Method {
    std::string name, verb, path, body;
    std::function<grpc::Status(grpc::ClientContext*)> direct;
  };
  // The requests below are captured by reference, so they must live until the loop over the
  // methods has ended. They repeat the page sizes, ids, times and days of the REST paths and
  // bodies.
  v3::ListAuditsRequest list;
  list.set_page_size(5);
  v3::ListKubeAuditsRequest kubeList;
  kubeList.set_page_size(5);
  v3::GetAuditDetailRequest detail;
  detail.set_id(id);
  v3::GetKubeAuditDetailRequest kubeDetail;
  kubeDetail.set_id(kubeId);
  v3::ExportAuditsRequest exp;
  exp.set_start(start);
  exp.set_end(end);
  v3::ExportKubeAuditsRequest kubeExp;
  kubeExp.set_start(start);
  kubeExp.set_end(end);
  v3::ClearAuditsNowRequest clear;
  // The clean-ups really run for the administrator, twice each. Ten years keeps them from deleting
  // the minute-old records that other methods in the list still read.
  clear.set_days(3650);
  v3::ClearKubeAuditsNowRequest kubeClear;
  kubeClear.set_days(3650);
  v3::SetAutoClearAuditSettingRequest set;
  set.set_days(365);
  v3::SetAutoClearKubeAuditSettingRequest kubeSet;
  kubeSet.set_days(30);
  v1::ExternalAuditRequest external;
  external.set_externaltype(v1::resetPassword);
  external.set_resourcename("alice");
  const std::vector<Method> methods = {
      {"GetAutoClearAuditTime", "GET", Api("audits/clear"), "",
       [&](auto* c) { v1::GetAutoClearAuditTimeResponse r; return s1->GetAutoClearAuditTime(c, {}, &r); }},
      {"GetLimitRangeTime", "GET", Api("audits/limit-range"), "",
       [&](auto* c) { v1::GetLimitRangeTimeResponse r; return s1->GetLimitRangeTime(c, {}, &r); }},
      {"ExternalAudit", "GET", Api("audits/external?externalType=resetPassword&resourceName=alice"), "",
       [&](auto* c) { v1::ExternalAuditResponse r; return s1->ExternalAudit(c, external, &r); }},
      {"GetAuditUserReport", "GET", Api("audits/reports/users"), "",
       [&](auto* c) { v1::GetAuditUserReportResponse r; return s1->GetAuditUserReport(c, {}, &r); }},
      {"GetAuditResourceReport", "GET", Api("audits/reports/resources"), "",
       [&](auto* c) { v1::GetAuditResourceReportResponse r; return s1->GetAuditResourceReport(c, {}, &r); }},
      {"ListAudits", "GET", V3("audits?pageSize=5"), "",
       [&](auto* c) { v3::ListAuditsResponse r; return s3->ListAudits(c, list, &r); }},
      {"GetAuditDetail", "GET", V3("audits/" + id), "",
       [&](auto* c) { v3::GetAuditDetailResponse r; return s3->GetAuditDetail(c, detail, &r); }},
      {"ListKubeAudits", "GET", V3("audits/kube?pageSize=5"), "",
       [&](auto* c) { v3::ListKubeAuditsResponse r; return s3->ListKubeAudits(c, kubeList, &r); }},
      {"GetKubeAuditDetail", "GET", V3("audits/kube/" + kubeId), "",
       [&](auto* c) { v3::GetKubeAuditDetailResponse r; return s3->GetKubeAuditDetail(c, kubeDetail, &r); }},
      {"ExportKubeAudits", "GET", V3("audits/kube/export?start=" + start + "&end=" + end), "",
       [&](auto* c) { google::api::HttpBody r; return s3->ExportKubeAudits(c, kubeExp, &r); }},
      {"ExportAudits", "GET", V3("audits/export?start=" + start + "&end=" + end), "",
       [&](auto* c) { google::api::HttpBody r; return s3->ExportAudits(c, exp, &r); }},
      {"ClearKubeAuditsNow", "POST", V3("audits/kube/clear"), R"({"days":3650})",
       [&](auto* c) { v3::ClearKubeAuditsNowResponse r; return s3->ClearKubeAuditsNow(c, kubeClear, &r); }},
      {"SetAutoClearKubeAuditSetting", "PUT", V3("audits/set-auto-clear/kube"), R"({"days":30})",
       [&](auto* c) { v3::SetAutoClearKubeAuditSettingResponse r; return s3->SetAutoClearKubeAuditSetting(c, kubeSet, &r); }},
      {"ClearAuditsNow", "POST", V3("audits/clear"), R"({"days":3650})",
       [&](auto* c) { v3::ClearAuditsNowResponse r; return s3->ClearAuditsNow(c, clear, &r); }},
      {"SetAutoClearAuditSetting", "PUT", V3("audits/set-auto-clear"), R"({"days":365})",
       [&](auto* c) { v3::SetAutoClearAuditSettingResponse r; return s3->SetAutoClearAuditSetting(c, set, &r); }},
      {"GetExportURI", "GET", V3("audits/export/uri?module=kube_audit"), "",
       [&](auto* c) {
         v3::GetExportURIRequest req;
         req.set_module(v3::kube_audit);
         v3::GetExportURIResponse r;
         return s3->GetExportURI(c, req, &r);
       }},
  };
  int adminServed = 0;
  for (const auto& m : methods) {
    for (const auto& [who, token] : std::vector<std::pair<std::string, std::string>>{
             {"anonymous", ""}, {"plain user", user}, {"administrator", admin_}}) {
      SCOPED_TRACE(m.name + " as " + who);
      Reply rest = Send(m.verb, m.path, m.body, token);
      // REST goes first and the direct call second, so each method has to give the same answer
      // when repeated at once.
      EXPECT_EQ(call(m.direct, token), rest.status) << rest.body;
      // The reports, the limit range and the external audit are left out here because they are not
      // refused to a plain user.
      if (who == "plain user" && m.path.find("reports") == std::string::npos &&
          m.path.find("limit-range") == std::string::npos && m.path.find("external") == std::string::npos) {
        EXPECT_EQ(rest.status, 403) << rest.body;  // the audit log is the administrators'
      }
      // Equal statuses alone would also hold if both ways failed alike. Counting the
      // administrator's 200 answers proves that each method was really served.
      if (who == "administrator") adminServed += rest.status == 200;
    }
  }
  EXPECT_EQ(adminServed, static_cast<int>(methods.size()));
  EXPECT_EQ(Count("audits"), "1");  // the clean-ups above had nothing to delete
}

// The first cell of each line after the header of a CSV export whose
// first cells hold no quote, comma or line break.
std::vector<std::string> FirstCells(const std::string& csv) {
  std::vector<std::string> out;
  // Each line break is taken as the start of a record, so the text must end without one. The
  // exports do: the break after the header is followed by the first record, and nothing comes
  // after the last.
  for (size_t at = csv.find('\n'); at != std::string::npos; at = csv.find('\n', at + 1)) {
    const size_t open = at + 1;
    // `open` is the cell's opening quote, so the search starts one further on: a line that begins
    // "Create-Row-7","Role" yields Create-Row-7.
    const size_t close = csv.find('"', open + 1);
    out.push_back(csv.substr(open + 1, close - open - 1));
  }
  return out;
}

// Writes the workbook to dir/name, replacing a file of that name, and returns the XML of its first
// sheet, or an empty string if it cannot be unpacked. The path goes into a shell command as it
// stands, so it must hold no spaces or shell characters. Calls at the same time need different
// names.
std::string SheetOf(const std::string& dir, const std::string& name, const std::string& book) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << book;
  std::string sheet;
  if (FILE* p = ::popen(("unzip -p " + path + " xl/worksheets/sheet1.xml").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) sheet.append(buf, n);
    ::pclose(p);
  }
  return sheet;
}

// The search moves on by one character, so overlapping matches would count too. That cannot happen
// with "<row ", whose final space also keeps longer tag names that begin with "row" from matching.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Thousands of records, many of them at the same instant, exported through
// REST (streamed, read in batches) hold every record once, in the order one
// statement gives, with the very cells a direct gRPC call gets in its one
// answer; and four exports at once under a limit of two all complete, the
// later ones having waited for a turn.
TEST_F(AuditApiE2E, LargeExportsStreamEveryRecordOnce) {
  // Has to be set before the system starts. Pointing the temporary directory at the test's own one
  // lets the end of the test look for leftovers.
  extra_yaml_ += "audit:\n  maxConcurrentExports: 2\n  exportWaitSeconds: 60\n  exportTempDir: " + dir_.path() + "\n";
  StartWithAuditDatabase();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kRows = 4500;
  // Three instants, each shared by 1,500 records whose ids interleave: the
  // batches of 2,000 end inside a group of equal times.
  ASSERT_TRUE(audit_db_->Execute(
      "INSERT INTO audits (audit_name, resource_type, resource_name, cluster_name, status, \"user\", client, ip, "
      "q_product, created_at, detail) SELECT 'Create-Row-' || i, 'Role', 'role \"' || i || '\", a,b', '-', 1 + i % 2, "
      "'user-' || (i % 13), 'Mozilla/5.0', '192.0.2.' || (i % 250), 'orvane', "
      "date_trunc('second', now() AT TIME ZONE 'UTC') - (i % 3) * interval '1 second', '{}' "
      "FROM generate_series(1, " + std::to_string(kRows) + ") AS i"));
  // A day of margin on each side, so the slightly later windows of the direct calls take in the
  // same records.
  const std::string window = "start=" + std::to_string(NowMs() - kDay) + "&end=" + std::to_string(NowMs() + kDay);
  // The database states the order the export must keep, with the id deciding between equal times.
  // The names come back as one comma-separated text; they hold no comma themselves, so splitting
  // it is unambiguous.
  auto order = audit_db_->QueryText(
      "SELECT string_agg(audit_name, ',' ORDER BY created_at DESC, id DESC) FROM audits");
  ASSERT_TRUE(order) << order.error().text();
  std::vector<std::string> expected;
  // The last name has no comma after it, so the end of the text stands in for one. For "a,b" `at`
  // goes 0, 2, 4, and 4 is past the size of 3, which ends the loop.
  for (size_t at = 0; at <= order->size();) {
    size_t comma = order->find(',', at);
    if (comma == std::string::npos) comma = order->size();
    expected.push_back(order->substr(at, comma - at));
    at = comma + 1;
  }
  ASSERT_EQ(expected.size(), static_cast<size_t>(kRows));

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
  auto stub = v3::Audit::NewStub(channel);
  // The direct call gets the whole file in one message. This channel keeps gRPC's default limit of
  // 4 MiB for a received message, so a much larger kRows would make the call fail.
  auto direct = [&](v3::ExportTypes type) {
    v3::ExportAuditsRequest req;
    req.set_start(std::to_string(NowMs() - kDay));
    req.set_end(std::to_string(NowMs() + kDay));
    req.set_export_type(type);
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + admin_);
    c.set_deadline(std::chrono::system_clock::now() + 60s);
    google::api::HttpBody body;
    grpc::Status st = stub->ExportAudits(&c, req, &body);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return body.data();
  };

  Reply csv = Get(V3("audits/export?" + window), admin_);
  ASSERT_EQ(csv.status, 200) << csv.body.substr(0, 300);
  EXPECT_EQ(csv.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(csv.headers["content-disposition"], "inline; filename=Audit.csv");
  // Comparing the full lists catches a lost, repeated or misplaced record at once.
  EXPECT_EQ(FirstCells(csv.body), expected);
  // Neither request names a language, so the headers agree and the files can be compared byte for
  // byte.
  EXPECT_EQ(csv.body, direct(v3::Csv));

  Reply xlsx = Get(V3("audits/export?" + window + "&exportType=Excel"), admin_);
  ASSERT_EQ(xlsx.status, 200) << xlsx.body.substr(0, 300);
  EXPECT_EQ(xlsx.headers["content-disposition"], "inline; filename=Audit.xlsx");
  const std::string sheet = SheetOf(dir_.path(), "rest.xlsx", xlsx.body);
  EXPECT_EQ(Occurrences(sheet, "<row "), static_cast<size_t>(kRows + 1));
  // Compares the unpacked sheets, not the archives around them.
  EXPECT_EQ(sheet, SheetOf(dir_.path(), "grpc.xlsx", direct(v3::Excel)));
  size_t last = 0;
  // Positions 1999 and 2000 are the last record of the first batch and the first of the second.
  // With 1,500 records per instant, that border lies 500 records into the second group, where the
  // id alone decides the order.
  for (const std::string& name : {expected.front(), expected[1999], expected[2000], expected.back()}) {
    // The tags around the name keep Create-Row-1 from being found inside Create-Row-10.
    const size_t at = sheet.find("<t>" + name + "</t>");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GE(at, last) << name;  // in the export's order
    last = at;
  }

  // Four at once, two turns: every file complete.
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 4; ++i) {
    const std::string type = i % 2 == 0 ? "" : "&exportType=Excel";
    // launch::async gives each export its own thread, so they truly overlap. `type` is copied
    // because it ends with the loop's round. The rest is captured by reference, which holds even
    // if an ASSERT leaves early: the futures are destroyed before those locals, and their
    // destructors wait for the threads.
    replies.push_back(std::async(std::launch::async, [&, type] { return Get(V3("audits/export?" + window + type), admin_); }));
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The replies are unpacked one after another on this thread, so the workbooks can share one
    // file name.
    Reply r = replies[i].get();
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    if (i % 2 == 0) {
      EXPECT_EQ(r.body, csv.body);
    } else {
      EXPECT_EQ(Occurrences(SheetOf(dir_.path(), "at-once.xlsx", r.body), "<row "), static_cast<size_t>(kRows + 1));
    }
  }
  // The workbooks' temporary files are gone.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find("orvane-audit-export-"), std::string::npos) << e.path();
  }
}

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For a line such as "VmRSS:   5120 kB", stol skips the blanks and stops at the unit, giving
    // 5120. The result is -1 when the process is gone or has no such field.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The API server's memory over a million-record window, by hand (run with
// --gtest_also_run_disabled_tests, ORVANE_BIN_DIR naming a Release build):
// idle, then one CSV export, one workbook, and four at once, each with its
// peak resident size above idle and its row count checked. It prints the
// figures; it asserts only that every file is complete.
TEST_F(AuditApiE2E, DISABLED_MillionRecordExportsMemory) {
  // The number of exports allowed at once can be set from outside to compare runs; it is 2 when
  // the variable is not set.
  const char* slots = std::getenv("ORVANE_MEASURE_EXPORT_SLOTS");
  extra_yaml_ += std::string("audit:\n  maxConcurrentExports: ") + (slots ? slots : "2") +
                 "\n  exportWaitSeconds: 600\n  exportTempDir: " + dir_.path() + "\n";
  StartWithAuditDatabase();
  ASSERT_FALSE(HasFatalFailure());
  // The records lie 80 ms apart, so a million of them reach back 80'000 seconds, a little over 22
  // hours, and fit in the one-day window. More records or a wider spacing would push some out and
  // break the expected counts.
  constexpr long kRows = 1'000'000;
  ASSERT_TRUE(audit_db_->Execute(
      "INSERT INTO audits (audit_name, resource_type, resource_name, cluster_name, status, \"user\", client, ip, "
      "q_product, created_at, detail) SELECT 'Create-Workspace', 'Workspace', 'workspace-' || i, '-', 1 + i % 2, "
      "'user-' || (i % 100), 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0', "
      "'192.0.2.' || (i % 250), 'orvane', (now() AT TIME ZONE 'UTC') - i * interval '80 milliseconds', '{}' "
      "FROM generate_series(1, " + std::to_string(kRows) + ") AS i"));
  // Refreshes the planner's statistics after the bulk insert, so the exports are not measured with
  // plans made for an empty table.
  ASSERT_TRUE(audit_db_->Execute("ANALYZE audits"));
  const std::string window = "start=" + std::to_string(NowMs() - kDay) + "&end=" + std::to_string(NowMs() + kMinute);
  const pid_t pid = api_.pid();

  // One export: its rows (CSV lines, or workbook rows less the header).
  auto exportRows = [&](bool excel, int n, std::string range = "") -> long {
    if (range.empty()) range = window;
    http::ClientOptions options;
    // As long as the server's exportWaitSeconds of 600, so that an export waiting for its turn is
    // not cut off early by the client.
    options.timeout = std::chrono::minutes(10);
    http::Client client(options);
    http::ClientRequest req;
    req.method = "GET";
    req.url = V3("audits/export?" + range + (excel ? "&exportType=Excel" : ""));
    req.headers.Set("Authorization", "Bearer " + admin_);
    long lines = 0;
    // The number becomes part of the file name, so exports that run at the same time must pass
    // different ones.
    const std::string book = dir_.path() + "/measure-" + std::to_string(n) + ".xlsx";
    std::ofstream out;
    if (excel) out.open(book, std::ios::binary);
    int status = 0;
    auto r = client.Stream(
        Context::Background(), req, [&](int s, const http::Headers&) { return (status = s) == 200; },
        [&](std::string_view data) {
          if (excel) {
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
          } else {
            // The header's line break makes up for the missing one after the last record, so the
            // number of breaks equals the number of records: a header and three records hold
            // three.
            lines += std::count(data.begin(), data.end(), '\n');
          }
          return true;
        });
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    EXPECT_EQ(status, 200);
    if (!excel) return lines;
    // Flushes the rest of the workbook to disk before unzip reads it.
    out.close();
    // The sheet is one line of hundreds of megabytes: its rows are counted
    // as it is read, across the pieces.
    long rows = 0;
    if (FILE* p = ::popen(("unzip -p " + book + " xl/worksheets/sheet1.xml").c_str(), "r")) {
      const std::string mark = "<row ";
      std::string carry;
      char buf[1 << 16];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
        std::string piece = carry + std::string(buf, n);
        rows += static_cast<long>(Occurrences(piece, mark));
        // Carries the last four characters over to the next piece, so a mark cut in two, "<ro" and
        // then "w ", is still found. Four characters are one short of the whole mark, so none is
        // counted twice. The min covers a piece shorter than that.
        carry = piece.substr(piece.size() - std::min(piece.size(), mark.size() - 1));
      }
      ::pclose(p);
    }
    std::filesystem::remove(book);
    return rows - 1;
  };
  // Runs `work` while sampling the server's resident size; the peak in kB.
  auto peakDuring = [&](const std::function<void()>& work) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // restarts VmHWM
    std::atomic<bool> done = false;
    std::atomic<long> peak = 0;
    std::thread sampler([&] {
      while (!done) {
        // The sampler thread alone writes `peak`, so the separate load and store lose no update.
        peak = std::max(peak.load(), StatusKb(pid, "VmRSS"));
        std::this_thread::sleep_for(10ms);
      }
    });
    const auto began = std::chrono::steady_clock::now();
    work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    done = true;
    sampler.join();
    std::printf("  %.1f s, VmHWM %ld kB, sampled peak VmRSS %ld kB\n", seconds, StatusKb(pid, "VmHWM"), peak.load());
    std::fflush(stdout);
    // The kernel's own peak catches a spike between two samples, so the larger of the two figures
    // is returned.
    return std::max(peak.load(), StatusKb(pid, "VmHWM"));
  };

  // A small export first (the last minute) loads the code and fills the pools.
  const std::string lastMinute = "start=" + std::to_string(NowMs() - kMinute) + "&end=" + std::to_string(NowMs());
  // At 80 ms apart, the last minute holds at most 750 records, fewer by the time that has passed
  // since the insert.
  EXPECT_GT(exportRows(false, 0, lastMinute), 0);
  EXPECT_GT(exportRows(true, 0, lastMinute), 0);
  // Gives the server two seconds to settle, since each later figure is reported as its distance
  // from this idle size.
  std::this_thread::sleep_for(2s);
  const long idle = StatusKb(pid, "VmRSS");
  std::printf("idle VmRSS %ld kB (slots %s)\n", idle, slots ? slots : "2");
  std::fflush(stdout);
  std::printf("CSV:\n");
  const long csv = peakDuring([&] { EXPECT_EQ(exportRows(false, 1), kRows); });
  std::printf("  above idle %ld kB\n", csv - idle);
  std::fflush(stdout);
  std::printf("Excel:\n");
  const long xlsx = peakDuring([&] { EXPECT_EQ(exportRows(true, 2), kRows); });
  std::printf("  above idle %ld kB\n", xlsx - idle);
  std::fflush(stdout);
  std::printf("four at once (two CSV, two Excel):\n");
  const long four = peakDuring([&] {
    std::vector<std::future<long>> rows;
    for (int i = 0; i < 4; ++i) {
      // Odd numbers make workbooks, and 10 + i gives each its own file. `i` is copied because the
      // loop changes it while the threads run.
      rows.push_back(std::async(std::launch::async, [&, i] { return exportRows(i % 2 == 1, 10 + i); }));
    }
    for (auto& r : rows) EXPECT_EQ(r.get(), kRows);
  });
  std::printf("  above idle %ld kB\n", four - idle);
  std::this_thread::sleep_for(2s);
  std::printf("after: VmRSS %ld kB\n", StatusKb(pid, "VmRSS"));
}

}  // namespace
}  // namespace orvane::e2e::audit_api_e2e_test
