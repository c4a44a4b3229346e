// The audit handler over a recording service: what each request turns into
// (window, paging, filters), the refusals before the service is called, the
// error answers, the export files, and the recorded page events.
#include "internal/apiserver/handler/audit_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "internal/apiserver/handler/audit_export.h"
#include "internal/infra/db/errors.h"
#include "internal/infra/errs/code_error.h"
#include "internal/infra/errs/i18n_error.h"
#include "pkg/base/metadata.h"
#include "pkg/gateway/body_stream.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

// Stands in for the audit service: each override stores the arguments a test wants to see, counts
// the call and hands back canned rows or the failure a test has set. A test reads `calls` to tell
// a request refused by the handler, where it stays 0, from one that reached the service and failed
// there.
class RecordingAuditService : public domain::IAuditQueryService {
 public:
  domain::AuditQuery query;
  // -99 marks a value no call has set. Neither 0 nor -1 would stand out as well, since real
  // offsets include 0 and can be negative: page 0 with size 5 gives -5.
  int64_t offset = -99, size = -99, days = -99;
  int calls = 0;
  Error failWith{""};
  bool fail = false;
  std::vector<domain::Audit> rows;
  std::vector<domain::KubeAudit> kubeRows;

  // Counts first and fails second, so a call that ends in `failWith` still shows up in `calls`.
  // The value built by the override is dropped in that case.
  template <class T>
  Result<T> Answer(T value) {
    ++calls;
    if (fail) return Fail(failWith);
    return value;
  }
  Result<domain::AuditPage<domain::Audit>> ListAudits(const Context&, const domain::AuditQuery& q, int64_t o,
                                                      int64_t s) override {
    query = q, offset = o, size = s;
    // The total is fixed at 42 whatever `rows` holds, so a response that counted its own items
    // instead of passing on the service's total would be caught.
    return Answer(domain::AuditPage<domain::Audit>{.Rows = rows, .Total = 42});
  }
  Result<domain::AuditPage<domain::KubeAudit>> ListKubeAudits(const Context&, const domain::AuditQuery& q, int64_t o,
                                                              int64_t s) override {
    query = q, offset = o, size = s;
    return Answer(domain::AuditPage<domain::KubeAudit>{});
  }
  Result<std::vector<domain::Audit>> ExportAudits(const Context&, const domain::AuditQuery& q) override {
    query = q;
    return Answer(rows);
  }
  Result<std::vector<domain::KubeAudit>> ExportKubeAudits(const Context&, const domain::AuditQuery& q) override {
    query = q;
    return Answer(kubeRows);
  }
  // Batched exports: `onExport` runs first (a test holds exports there), then
  // the rows go in batches of `batch`; with `failAfterBatches` set the store
  // fails once that many batches went out.
  std::function<void()> onExport;
  // The batch size is the fake's own. The size the handler asks for arrives as an unnamed
  // parameter in the two overrides below and is ignored, which lets a test choose how the rows are
  // cut.
  size_t batch = 1000;
  std::optional<size_t> failAfterBatches;
  template <class Row>
  Result<void> Batches(const domain::AuditQuery& q, std::vector<Row> all, const domain::AuditBatchSink<Row>& sink) {
    // The hook runs before the query is stored, the call counted or `fail` looked at, so an export
    // held here has reached the service but has read no rows.
    if (onExport) onExport();
    query = q;
    ++calls;
    if (fail) return Fail(failWith);
    // 3000 rows in batches of 700 make five turns: four of 700 and a last one of 200. `sent`
    // counts the batches already handed over, and an empty row list calls the sink not even once.
    for (size_t at = 0, sent = 0; at < all.size(); at += batch, ++sent) {
      // Tested before the batch goes out, so 0 fails without a single sink call and 2 fails when
      // the third batch is due. If the rows run out first, the failure does not happen: 2 needs
      // more than two batches of rows.
      if (failAfterBatches && sent == *failAfterBatches) return Fail("the store went away");
      // Each batch is a vector of its own because the sink takes its rows by non-const reference.
      // The `min` cuts the last batch at the end of the rows.
      std::vector<Row> part(all.begin() + at, all.begin() + std::min(all.size(), at + batch));
      // A sink that refuses ends the reading at once, and its error goes back unchanged. The
      // handler's exports count on this to get their own write errors back through the service.
      if (auto ok = sink(part); !ok) return ok;
    }
    return Ok();
  }
  Result<void> ExportAuditsInBatches(const Context&, const domain::AuditQuery& q, size_t,
                                     const domain::AuditBatchSink<domain::Audit>& sink) override {
    return Batches(q, rows, sink);
  }
  Result<void> ExportKubeAuditsInBatches(const Context&, const domain::AuditQuery& q, size_t,
                                         const domain::AuditBatchSink<domain::KubeAudit>& sink) override {
    return Batches(q, kubeRows, sink);
  }
  Result<domain::Audit> GetAuditDetail(const Context&, const std::string&) override { return Answer(domain::Audit{}); }
  Result<domain::KubeAudit> GetKubeAuditDetail(const Context&, const std::string&) override {
    return Answer(domain::KubeAudit{});
  }
  Result<std::vector<domain::UserReport>> GetUserReport(const Context&, int64_t s, int64_t e) override {
    // Stores only the window; the other fields of `query` keep what an earlier call left there.
    // GetResourceReport below stores nothing.
    query.Start = s, query.End = e;
    return Answer(std::vector<domain::UserReport>{});
  }
  Result<std::vector<domain::ResourceReport>> GetResourceReport(const Context&, int64_t, int64_t) override {
    return Answer(std::vector<domain::ResourceReport>{});
  }
  Result<domain::AutoClearAudit> GetAutoClearAuditSetting(const Context&) override {
    // Two different periods, so that an answer with its two fields swapped can be told from a
    // right one.
    return Answer(domain::AutoClearAudit{.Id = "x", .Kube = 30, .Orvane = 365});
  }
  Result<void> SetAutoClearAuditSetting(const Context&, int64_t d) override { return Done(d); }
  Result<void> SetAutoClearKubeAuditSetting(const Context&, int64_t d) override { return Done(d); }
  Result<void> ClearAuditsNow(const Context&, int64_t d) override { return Done(d); }
  Result<void> ClearKubeAuditsNow(const Context&, int64_t d) override { return Done(d); }
  // Shared by the four calls that take a number of days. They all write to `days`, so a test sees
  // the number that arrived but not which of the four brought it.
  Result<void> Done(int64_t d) {
    days = d;
    ++calls;
    if (fail) return Fail(failWith);
    return Ok();
  }
};

class AuditHandlerTest : public ::testing::Test {
 protected:
  // Declared before `h_`, whose initialiser uses it: members are initialised in the order of their
  // declaration. The handler shares the fake with the test, so changing rows or failures here
  // takes effect on the handler's next call. GoogleTest builds a new fixture for each test, so
  // nothing carries over between tests.
  std::shared_ptr<RecordingAuditService> svc_ = std::make_shared<RecordingAuditService>();
  // The second argument, null here, is the function that records page events. Tests that look at
  // such events build a handler of their own with a recording lambda.
  std::shared_ptr<AuditHandler> h_ = std::make_shared<AuditHandler>(svc_, nullptr);
  Context ctx_ = Context::Background();
};

// The status code a caller would see, taken through the same conversion for plain and status
// errors alike.
rpc::Code AuditCodeOf(const Error& e) { return rpc::FromError(e).code; }

TEST_F(AuditHandlerTest, ListsTurnPagesIntoOffsetsAndCheckTheirWindow) {
  // The offset is size * (page - 1): page 3 of size 10 starts at 20, and page 0 of size 5 gives
  // -5, which is passed on as it is. The last row has the largest 32-bit page with size 1000 and
  // expects 2147483646000, far beyond 32 bits, so the product must be computed in 64 bits.
  struct Case {
    int32_t page, size;
    std::string start, end;
    int64_t offset;
  } cases[] = {{1, 10, "", "", 0}, {3, 10, "100", "200", 20}, {0, 5, "", "", -5}, {2147483647, 1000, "", "", 2147483646000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auditv3pb::ListAuditsRequest req;
    req.set_page(c.page);
    req.set_page_size(c.size);
    req.set_start(c.start);
    req.set_end(c.end);
    req.set_audit_name("n");
    req.set_source_name("rn");
    req.set_source_type("rt");
    req.set_qproduct("kpanda");
    req.set_status(auditv3pb::failed);
    req.set_search_type(auditv3pb::exact);
    auto r = h_->ListAudits(ctx_, req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(svc_->offset, c.offset);
    EXPECT_EQ(svc_->size, c.size);
    EXPECT_EQ(svc_->query.ResourceName, "rn");
    EXPECT_EQ(svc_->query.ResourceType, "rt");
    EXPECT_EQ(svc_->query.QProduct, "kpanda");
    // The service takes plain integers, so the enum values `failed` and `exact` are checked by
    // their numbers, 2 and 1.
    EXPECT_EQ(svc_->query.Status, 2);
    EXPECT_EQ(svc_->query.SearchType, 1);
    EXPECT_EQ(r->pagination().total(), 42);
    EXPECT_EQ(r->pagination().page(), c.page);
  }

  // Requests that must stop in the handler. They come back as three kinds of error, told apart in
  // the loop: CodeErrors for bounds that are no numbers, the translatable refusal for a window
  // that is too long, marked here by an empty `text`, and plain statuses for the rest. The row
  // with the two 64-bit extremes expects the range message, which shows that the range of each
  // bound is checked before the span between them is worked out.
  struct Bad {
    int32_t page, size;
    std::string start, end;
    rpc::Code code;
    std::string text;
  } bad[] = {
      {1, 0, "", "", rpc::Code::kInvalidArgument, "invalid ListAuditsRequest.PageSize: value must be greater than or equal to 1"},
      {-1, 0, "", "", rpc::Code::kInvalidArgument,
       "invalid ListAuditsRequest.Page: value must be greater than or equal to 0; invalid ListAuditsRequest.PageSize: "
       "value must be greater than or equal to 1"},
      {1, 1001, "", "", rpc::Code::kInvalidArgument,
       "invalid ListAuditsRequest.PageSize: value must be less than or equal to 1000"},
      {1, 10, "abc", "", rpc::Code::kUnknown, "can not format start time"},
      {1, 10, "1", "1e3", rpc::Code::kUnknown, "can not format end time"},
      {1, 10, "0", "2592000001", rpc::Code::kInvalidArgument, ""},  // 30 days and a millisecond
      {1, 10, "-9223372036854775808", "9223372036854775807", rpc::Code::kInvalidArgument,
       "start is out of range: a time from the year 1000 to 9999 in milliseconds since 1970-01-01 UTC is expected"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.start + ".." + b.end + " " + std::to_string(b.size));
    auditv3pb::ListAuditsRequest req;
    req.set_page(b.page);
    req.set_page_size(b.size);
    req.set_start(b.start);
    req.set_end(b.end);
    // The fake lives through the whole table, so its counter starts anew for each row; 0 after the
    // call means the refusal came before the service.
    svc_->calls = 0;
    auto r = h_->ListAudits(ctx_, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(svc_->calls, 0);
    // CodeErrors are compared by their own code and details, then the loop moves on. The `code`
    // column is not compared for these rows.
    if (const auto* ce = r.error().As<errs::CodeError>()) {
      EXPECT_EQ(ce->code, "AL003");
      EXPECT_EQ(ce->details, b.text);
      continue;
    }
    if (b.text.empty()) {  // the translatable window refusal
      const auto* ie = r.error().As<errs::I18nError>();
      ASSERT_NE(ie, nullptr) << r.error().text();
      EXPECT_EQ(ie->code, b.code);
      EXPECT_EQ(ie->type, errs::ErrType::AuditTimeRangeErr);
      // The limit travels as text under the key "Day", to be put into the translated message.
      EXPECT_EQ(ie->values.at("Day"), "30");
      continue;
    }
    EXPECT_EQ(AuditCodeOf(r.error()), b.code) << r.error().text();
    EXPECT_EQ(rpc::FromError(r.error()).message, b.text);
  }
  // Exactly 30 days, and a start after the end, pass.
  for (auto [start, end] : {std::pair{"0", "2592000000"}, std::pair{"500", "100"}}) {
    // 2592000000 is 30 * 24 * 3600 * 1000, the longest span accepted; one millisecond more is
    // refused in the table above. 500 to 100 is a span of -400, which is under the limit too. The
    // page stays unset, since only acceptance matters here.
    auditv3pb::ListKubeAuditsRequest req;
    req.set_page_size(10);
    req.set_start(start);
    req.set_end(end);
    EXPECT_TRUE(h_->ListKubeAudits(ctx_, req));
  }
}

TEST_F(AuditHandlerTest, RetentionRefusesNonPositiveDaysAndMapsLockWaits) {
  // Zero and a negative number sit on the refused side of the limit. One clean-up and one setting
  // request are tried with each, as both kinds must check the days before they touch the service.
  for (int32_t days : {0, -1}) {
    auditv3pb::ClearAuditsNowRequest clear;
    clear.set_days(days);
    auditv3pb::SetAutoClearKubeAuditSettingRequest set;
    set.set_days(days);
    svc_->calls = 0;
    auto a = h_->ClearAuditsNow(ctx_, clear);
    auto b = h_->SetAutoClearKubeAuditSetting(ctx_, set);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(AuditCodeOf(a.error()), rpc::Code::kInvalidArgument);
    EXPECT_EQ(rpc::FromError(b.error()).message, "retention days must be greater than 0, got " + std::to_string(days));
    EXPECT_EQ(svc_->calls, 0);
  }
  auditv3pb::ClearKubeAuditsNowRequest clear;
  clear.set_days(7);
  ASSERT_TRUE(h_->ClearKubeAuditsNow(ctx_, clear));
  // The accepted period arrives unchanged, as a 64-bit number.
  EXPECT_EQ(svc_->days, 7);

  // Stays set to the end of the test; from here on only `failWith` changes, and with it the answer
  // expected.
  svc_->fail = true;
  // The driver's lock wait timeout, on either engine, however worded.
  for (const db::DBErrorCode& code : {db::DBErrorCode{db::Dialect::kMysql, db::kMysqlLockWaitTimeout, {}},
                                      db::DBErrorCode{db::Dialect::kPostgres, 0, "55P03"}}) {
    // The text has neither engine's own wording, so only the code in the payload can lead to
    // AuditDeleteLockErr.
    svc_->failWith = Error::WithPayload("the lock was held too long", code);
    auto locked = h_->ClearKubeAuditsNow(ctx_, clear);
    ASSERT_FALSE(locked);
    const auto* ie = locked.error().As<errs::I18nError>();
    ASSERT_NE(ie, nullptr);
    EXPECT_EQ(ie->type, errs::ErrType::AuditDeleteLockErr);
  }
  // Its words without its code are another failure.
  svc_->failWith = Error("Lock wait timeout exceeded; try restarting transaction");
  auto worded = h_->ClearKubeAuditsNow(ctx_, clear);
  ASSERT_FALSE(worded);
  // Without the payload the familiar words are just text. A match on the message would make this
  // check fail.
  EXPECT_EQ(worded.error().As<errs::I18nError>(), nullptr);
  svc_->failWith = Error("connection refused");
  // A reading route, to show the general mapping: an error with no code of its own becomes
  // InvalidArgument and keeps its text.
  auto other = h_->GetAutoClearAuditTime(ctx_, {});
  ASSERT_FALSE(other);
  EXPECT_EQ(AuditCodeOf(other.error()), rpc::Code::kInvalidArgument);
  EXPECT_EQ(rpc::FromError(other.error()).message, "connection refused");
}

TEST_F(AuditHandlerTest, ExportsAreFilesOfTheRequestedType) {
  // One row with the cells that need care: a status number that becomes a word, a user starting
  // with '@' that gets an apostrophe, and a time with 800 milliseconds that the file leaves out,
  // giving 09:06:00.
  domain::Audit row;
  row.AuditName = "Create-Role";
  row.Status = 2;
  row.User = "@evil";
  row.QProduct = "Ghippo";
  row.CreatedAt = types::Time::NewTimeMS(1589965560800);
  svc_->rows = {row};
  // The export type stays unset at first, and the CSV answer below shows what the default is.
  auditv3pb::ExportAuditsRequest req;
  req.set_start("1");
  req.set_end("2");
  auto csv = h_->ExportAudits(ctx_, req);
  ASSERT_TRUE(csv) << csv.error().text();
  EXPECT_EQ(csv->content_type(), "application/csv; filename=text/csv");
  // Without a language: Chinese headers and status texts.
  EXPECT_EQ(csv->data(),
            "\xEF\xBB\xBF\"事件名称\",\"资源类型\",\"资源名称\",\"所属集群\",\"所属模块\",\"状态\",\"操作人\",\"访问客户端\","
            "\"源IP地址\",\"操作时间\"\n\"Create-Role\",\"\",\"\",\"\",\"Ghippo\",\"失败\",\"'@evil\",\"\",\"\","
            "\"2020-05-20T09:06:00Z\"");

  req.set_export_type(auditv3pb::Excel);
  auto xlsx = h_->ExportAudits(ctx_, req);
  ASSERT_TRUE(xlsx) << xlsx.error().text();
  EXPECT_EQ(xlsx->content_type(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(xlsx->data().substr(0, 2), "PK");  // a zip archive

  // 2 is neither Csv nor Excel. It is not refused: the answer is a file without a byte, without
  // even the header line or the byte order mark.
  req.set_export_type(static_cast<auditv3pb::ExportTypes>(2));
  auto none = h_->ExportAudits(ctx_, req);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->data(), "");

  // A file larger than one answer may carry is refused whole, with its size.
  AuditHandler small(svc_, nullptr, 100);
  // The type must go back to Csv first. With the 2 set above the answer would be the empty file,
  // which no limit refuses.
  req.set_export_type(auditv3pb::Csv);
  auto big = small.ExportAudits(ctx_, req);
  ASSERT_FALSE(big);
  EXPECT_EQ(AuditCodeOf(big.error()), rpc::Code::kInvalidArgument);
  // Only the part with the limit is compared, because the message also tells the number of records
  // and the size of the file.
  EXPECT_NE(rpc::FromError(big.error()).message.find("more than the 100 one file may hold"), std::string::npos)
      << big.error().text();

  // Unlike a list, an export needs both bounds: "" is refused here, while in a list request it
  // means no bound.
  for (auto [start, end] : {std::pair{"", "2"}, std::pair{"1", "x"}}) {
    req.set_start(start);
    req.set_end(end);
    auto r = h_->ExportAudits(ctx_, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(AuditCodeOf(r.error()), rpc::Code::kInvalidArgument);
  }
}

// Several records: one line each, in the records' order, every cell of its
// own record; the Kubernetes export has no product column.
TEST_F(AuditHandlerTest, ExportLinesFollowTheirRecords) {
  domain::KubeAudit a;
  a.AuditName = "get-pods";
  a.ResourceType = "Pod";
  a.ResourceName = "say \"hi\"";
  a.ClusterName = "member-1";
  a.Status = 1;
  a.User = "alice";
  a.Client = "kubectl";
  a.Ip = "10.0.0.2";
  a.CreatedAt = types::Time::NewTimeMS(1589965560800);
  // The second record starts as a copy and then differs in name, resource, status, user and time.
  // Type, cluster, client and address are the same in both, so a mix-up between records shows in
  // the five changed cells.
  domain::KubeAudit b = a;
  b.AuditName = "delete-pods";
  b.ResourceName = "=cmd";
  b.Status = 2;
  b.User = "bob";
  // 60.8 seconds before the first record, so the file shows 09:05:00 against 09:06:00.
  b.CreatedAt = types::Time::NewTimeMS(1589965500000);
  svc_->kubeRows = {a, b};
  auditv3pb::ExportKubeAuditsRequest req;
  req.set_start("1");
  req.set_end("2");
  auto csv = h_->ExportKubeAudits(ctx_, req);
  ASSERT_TRUE(csv) << csv.error().text();
  // The file opens with the three bytes of the UTF-8 byte order mark. Line feeds stand between
  // lines and none follows the last one. The quotes inside `say "hi"` are doubled, and `=cmd` gets
  // its apostrophe inside the quotes.
  EXPECT_EQ(csv->data(),
            "\xEF\xBB\xBF\"事件名称\",\"资源类型\",\"资源名称\",\"所属集群\",\"状态\",\"操作人\",\"访问客户端\",\"源IP地址\","
            "\"操作时间\"\n"
            "\"get-pods\",\"Pod\",\"say \"\"hi\"\"\",\"member-1\",\"成功\",\"alice\",\"kubectl\",\"10.0.0.2\","
            "\"2020-05-20T09:06:00Z\"\n"
            "\"delete-pods\",\"Pod\",\"'=cmd\",\"member-1\",\"失败\",\"bob\",\"kubectl\",\"10.0.0.2\","
            "\"2020-05-20T09:05:00Z\"");

  req.set_export_type(auditv3pb::Excel);
  auto xlsx = h_->ExportKubeAudits(ctx_, req);
  ASSERT_TRUE(xlsx) << xlsx.error().text();
  EXPECT_EQ(xlsx->data().substr(0, 2), "PK");

  svc_->kubeRows.clear();  // no records: the header alone
  req.set_export_type(auditv3pb::Csv);
  auto empty = h_->ExportKubeAudits(ctx_, req);
  ASSERT_TRUE(empty) << empty.error().text();
  // With no records there is no line feed at all, since each one is written ahead of a record and
  // not after the header.
  EXPECT_EQ(empty->data().find('\n'), std::string::npos);
}

TEST(AuditCsvCell, QuotesEveryCellAndDisarmsFormulas) {
  // Inputs and the exact cells they become. An apostrophe goes in front of text that starts with
  // '=', '+', '-', '@' or a tab. The same characters further inside, as in "a=b", are left alone,
  // and so is a dash with nothing after it.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "\"\""},           {"plain", "\"plain\""},       {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"line\nbreak", "\"line\nbreak\""},
      {"=1+2", "\"'=1+2\""},  {"+cmd", "\"'+cmd\""},        {"-2+3", "\"'-2+3\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""}, {"\tx", "\"'\tx\""},  {"-", "\"-\""},  // a lone dash is no formula
      {"a=b", "\"a=b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(AuditCsvCell(c.in), c.out) << c.in;
}

TEST_F(AuditHandlerTest, LookupsAndDisabledAuditing) {
  // The module is left unset, and its default answers with the path of the audit export.
  auditv3pb::GetExportURIRequest req;
  auto audit = h_->GetExportURI(ctx_, req);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->uri(), "/apis/orvane.io/v1alpha3/audits/export");
  req.set_module(auditv3pb::kube_audit);
  EXPECT_EQ(h_->GetExportURI(ctx_, req)->uri(), "/apis/orvane.io/v1alpha3/audits/kube/export");
  req.set_module(static_cast<auditv3pb::Modules>(2));
  auto bad = h_->GetExportURI(ctx_, req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(rpc::FromError(bad.error()).message, "module is not supported");

  // Recorded page events: the table's verb and type, 200 for code 0.
  std::vector<std::string> seen;
  // Joins all it is given except the time into one string, so a single comparison checks the
  // values and the order of both events.
  AuditHandler recording(svc_, [&](const Context&, const std::string& uri, const std::string& verb, int32_t code,
                                   types::Time, const std::string& name, const std::string& type) -> Result<void> {
    seen.push_back(uri + " " + verb + " " + std::to_string(code) + " " + name + " " + type);
    return Ok();
  });
  auditv1pb::ExternalAuditRequest ext;
  // The code stays 0 here and is recorded as 200. The second event reuses the message, so the name
  // "alice" remains, while its own code 401 is recorded unchanged.
  ext.set_externaltype(auditv1pb::resetPassword);
  ext.set_resourcename("alice");
  ASSERT_TRUE(recording.ExternalAudit(ctx_, ext));
  ext.set_externaltype(auditv1pb::loginFailed);
  ext.set_code(401);
  ASSERT_TRUE(recording.ExternalAudit(ctx_, ext));
  EXPECT_EQ(seen, (std::vector<std::string>{"keycloak Reset 200 alice UserPassword", "keycloak Login 401 alice User"}));

  // A null service is how auditing is switched off. The 30-day limit is still told, as it needs no
  // service.
  AuditHandler off(nullptr, nullptr);
  EXPECT_EQ(off.GetLimitRangeTime(ctx_, {})->day(), 30);
  auditv3pb::ListAuditsRequest list;
  // The page size has to be a valid one. A list checks its request before it looks for the
  // service, so a size of 0 would bring InvalidArgument and not the FailedPrecondition expected
  // here.
  list.set_page_size(1);
  auto refused = off.ListAudits(ctx_, list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(AuditCodeOf(refused.error()), rpc::Code::kFailedPrecondition);
}

// The external-audit route takes anonymous callers: what it refuses (too
// long, control characters, no HTTP status, over the caller's rate) is
// answered 400 or 429 and never recorded.
TEST_F(AuditHandlerTest, ExternalAuditBoundsItsInputAndTheRateOfEachAddress) {
  // Only what reaches the recorder lands here, so its size tells how many events were let through.
  std::vector<std::string> names;
  AuditHandler h(svc_, [&](const Context&, const std::string&, const std::string&, int32_t, types::Time,
                           const std::string& name, const std::string&) -> Result<void> {
    names.push_back(name);
    return Ok();
  });
  // The 3 is the number of records one address may bring at once, and both halves of the test
  // depend on it.
  h.SetPublicLimiter(std::make_shared<PublicAuditLimiter>(PublicAuditLimits{60, 3, 6000, 100}));
  // Builds the context of a caller at the given address, which is passed in the x-real-ip metadata
  // entry. Two contexts with the same address count as one caller.
  auto from = [](const std::string& address) {
    IncomingMetadata in;
    in.md.Append("x-real-ip", address);
    return Context::Background().WithValue(std::move(in));
  };
  struct Case {
    const char* what;
    std::string name;
    int32_t code;
    rpc::Code want;  // kOK: recorded
  };
  // Both sides of each limit. The NUL row gives its length, 3, because a string built from the
  // bare literal would end at the NUL and be the harmless "a". The last row holds two Chinese
  // characters of three bytes each: bytes above 0x7F are text, while 0x7F itself is refused.
  const Case cases[] = {
      {"the longest name", std::string(kExternalAuditMaxNameBytes, 'n'), 0, rpc::Code::kOK},
      {"one byte longer", std::string(kExternalAuditMaxNameBytes + 1, 'n'), 0, rpc::Code::kInvalidArgument},
      {"NUL", std::string("a\0b", 3), 0, rpc::Code::kInvalidArgument},
      {"line feed", "a\nb", 0, rpc::Code::kInvalidArgument},
      {"DEL", "a\x7F", 0, rpc::Code::kInvalidArgument},
      {"negative code", "x", -1, rpc::Code::kInvalidArgument},
      {"four-digit code", "x", 1000, rpc::Code::kInvalidArgument},
      {"multi-byte text", "\xE6\xB1\x89\xE5\xAD\x97", 401, rpc::Code::kOK},
  };
  for (const auto& c : cases) {
    auditv1pb::ExternalAuditRequest req;
    req.set_resourcename(c.name);
    req.set_code(c.code);
    auto r = h.ExternalAudit(from("10.1.1." + std::to_string(&c - cases)), req);
    EXPECT_EQ(r ? rpc::Code::kOK : AuditCodeOf(r.error()), c.want) << c.what;
  }
  // Just the two kOK rows, the longest name and the multi-byte one, were recorded.
  EXPECT_EQ(names.size(), 2u);

  // Three records an address at once; the fourth is refused, another address is not.
  names.clear();
  auditv1pb::ExternalAuditRequest req;
  req.set_resourcename("alice");
  int refused = 0;
  // Of five calls in a row three pass and two are refused. The call from the second address below
  // then brings the recorded names to 4.
  for (int i = 0; i < 5; ++i) {
    auto r = h.ExternalAudit(from("203.0.113.5"), req);
    if (!r) {
      EXPECT_EQ(AuditCodeOf(r.error()), rpc::Code::kResourceExhausted);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 2);
  EXPECT_TRUE(h.ExternalAudit(from("203.0.113.6"), req));
  EXPECT_EQ(names.size(), 4u);
}

// Records what an export streams through the gateway.
class RecordingBodyStream final : public gateway::BodyStream {
 public:
  std::string contentType, body;
  Metadata header;
  // `gone` is set by a test to play a client that has left; `aborted` is set by the handler's call
  // to Abort.
  bool aborted = false, gone = false;
  // Counts every attempt, the refused ones too.
  size_t writes = 0;
  // Succeeds each time, even when the client is gone. A client that left is noticed only at the
  // first Write, by which time the head counts as sent.
  Result<void> Start(std::string_view type, const Metadata& h) override {
    started_ = true;
    contentType = type;
    header = h;
    return Ok();
  }
  bool Write(std::string_view bytes) override {
    ++writes;
    if (gone) return false;
    body.append(bytes);
    return true;
  }
  void Abort() override { aborted = true; }
  bool started() const override { return started_; }

 private:
  bool started_ = false;
};

// Rows that differ in each place and include cells that need escaping. Row 1, for example, is
// named Create-Role-1, has quotes in its resource name, status 2, user alice and a time one second
// before row 0. Rows 0, 7, 14 and so on have a user that looks like a formula.
std::vector<domain::Audit> ManyAudits(size_t n) {
  std::vector<domain::Audit> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].AuditName = "Create-Role-" + std::to_string(i);
    out[i].ResourceName = "role \"" + std::to_string(i) + "\"";
    out[i].Status = 1 + static_cast<int32_t>(i % 2);
    out[i].User = i % 7 == 0 ? "=cmd" : "alice";
    out[i].CreatedAt = types::Time::NewTimeMS(1589965560800 - static_cast<int64_t>(i) * 1000);
  }
  return out;
}

// Streamed through the gateway, an export is the same file a direct call
// gets in its answer, written in pieces as the batches come, with the same
// content type and file name; nothing is held back to the end.
TEST_F(AuditHandlerTest, StreamedExportsAreTheFilesOfADirectCall) {
  svc_->rows = ManyAudits(3000);
  // 3000 is no multiple of 700, so the last batch is a short one of 200 rows.
  svc_->batch = 700;
  for (auto type : {auditv3pb::Csv, auditv3pb::Excel}) {
    SCOPED_TRACE(type);
    auditv3pb::ExportAuditsRequest req;
    req.set_start("1");
    req.set_end("2");
    req.set_export_type(type);
    // The server call gives the handler a place to put response headers, which the test reads back
    // from the same context. The streamed export gets a call of its own, so its headers cannot be
    // those left by this one.
    const Context call = rpc::WithServerCall(ctx_, std::make_shared<rpc::ServerCall>("/x", "", true), {});
    auto whole = h_->ExportAudits(call, req);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(rpc::CallOf(call)->header().Get("content-disposition"),
              std::vector<std::string>{std::string("inline; filename=Audit.") + (type == auditv3pb::Csv ? "csv" : "xlsx")});

    RecordingBodyStream stream;
    // Having a body stream in its context is what makes the handler stream. The context holds only
    // a pointer, so `stream` must outlive the call.
    const Context streamedCall = gateway::WithBodyStream(
        rpc::WithServerCall(ctx_, std::make_shared<rpc::ServerCall>("/x", "", true), {}), &stream);
    auto streamed = h_->ExportAudits(streamedCall, req);
    ASSERT_TRUE(streamed) << streamed.error().text();
    // The bytes went out through the stream, so the answer itself is empty.
    EXPECT_EQ(streamed->data(), "");
    EXPECT_FALSE(stream.aborted);
    EXPECT_EQ(stream.contentType, whole->content_type());
    EXPECT_EQ(stream.header.Get("content-disposition"), rpc::CallOf(call)->header().Get("content-disposition"));
    EXPECT_GT(stream.writes, 1u);
    if (type == auditv3pb::Csv) {
      EXPECT_EQ(stream.body, whole->data());
      // One line feed ahead of each of the 3000 records; no cell made by ManyAudits contains one.
      EXPECT_EQ(std::count(stream.body.begin(), stream.body.end(), '\n'), 3000);
    } else {
      // Workbooks carry their creation time: compare sizes and the archive magic.
      EXPECT_EQ(stream.body.substr(0, 2), "PK");
      EXPECT_EQ(stream.body.size(), whole->data().size());
    }
  }
}

// Before the head goes out a failure is the usual error answer; after it,
// the transfer is cut short and the answer is an error the gateway does not
// turn into a status.
TEST_F(AuditHandlerTest, StreamedExportFailuresCutTheTransferShort) {
  svc_->rows = ManyAudits(3000);
  svc_->batch = 1000;  // a batch is more than one piece of the file
  // `started` is the outcome that counts: whether the head went out before the failure. A CSV file
  // starts with its first piece, so a failure after two batches comes too late for a status. A
  // workbook is sent only when complete, so the same failure still finds nothing sent.
  struct Case {
    const char* name;
    auditv3pb::ExportTypes type;
    std::optional<size_t> failAfterBatches;
    bool clientGone;
    bool started;
  } cases[] = {
      {"the store fails at once", auditv3pb::Csv, 0, false, false},
      {"the store fails midway", auditv3pb::Csv, 2, false, true},
      {"the client goes midway", auditv3pb::Csv, std::nullopt, true, true},
      {"the store fails under a workbook", auditv3pb::Excel, 2, false, false},
      {"the client goes from a workbook", auditv3pb::Excel, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->failAfterBatches = c.failAfterBatches;
    RecordingBodyStream stream;
    // Set before the call. The stream still starts, and the handler learns of the missing client
    // from its first refused Write, in both file types.
    stream.gone = c.clientGone;
    auditv3pb::ExportAuditsRequest req;
    req.set_start("1");
    req.set_end("2");
    req.set_export_type(c.type);
    // There is no server call in this context. The file name header cannot be stored then, which
    // is logged and does not stop the export.
    auto r = h_->ExportAudits(gateway::WithBodyStream(ctx_, &stream), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(stream.started(), c.started);
    // Abort belongs to a started transfer only; before that the failure is an ordinary answer and
    // there is nothing to cut.
    EXPECT_EQ(stream.aborted, c.started);
    // Not started: the store's error, answered as any store error is.
    if (!c.started) EXPECT_EQ(AuditCodeOf(r.error()), rpc::Code::kInvalidArgument);
  }
}

// With two turns, two exports run and a third waits for one of them to end;
// with no time to wait, the third and fourth are answered ResourceExhausted
// (429) with our text, and a turn given back serves the next export.
TEST_F(AuditHandlerTest, ExportsTakeTurns) {
  svc_->rows = ManyAudits(10);
  for (auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(30'000)}) {
    SCOPED_TRACE(wait.count());
    // Sets new options on the same handler for each round, first without any waiting time and then
    // with 30 seconds.
    h_->SetExportOptions({.maxConcurrent = 2, .wait = wait});
    // Counts the exports that got as far as the store. The hook runs inside the service call,
    // which comes after a turn was obtained, so an export still waiting for its turn is not
    // counted.
    std::atomic<int> entered = 0;
    std::promise<void> release;
    // A shared future lets several export threads wait for the one release. A promise can be
    // fulfilled only once, so each round makes a new pair.
    std::shared_future<void> released = release.get_future().share();
    svc_->onExport = [&] {
      ++entered;
      released.wait();
    };
    auditv3pb::ExportAuditsRequest req;
    req.set_start("1");
    req.set_end("2");
    std::vector<std::future<Result<google::api::HttpBody>>> running;
    for (int i = 0; i < 2; ++i) {
      // The async policy forces a thread of its own for each export. A deferred one would not run
      // before `get`, and the loop waiting for `entered` to reach 2 would not end.
      running.push_back(std::async(std::launch::async, [&] { return h_->ExportAudits(ctx_, req); }));
    }
    while (entered < 2) std::this_thread::yield();
    if (wait.count() == 0) {
      for (int i = 0; i < 2; ++i) {
        // Called on the test's own thread, which works only because the waiting time is 0 and the
        // refusal comes at once.
        auto busy = h_->ExportAudits(ctx_, req);
        ASSERT_FALSE(busy);
        EXPECT_EQ(AuditCodeOf(busy.error()), rpc::Code::kResourceExhausted);
        EXPECT_EQ(rpc::FromError(busy.error()).message,
                  "too many audit exports are running at once: try again in a moment");
      }
      // Still 2: the refused exports did not get to the store.
      EXPECT_EQ(entered, 2);
      release.set_value();
    } else {
      auto waiting = std::async(std::launch::async, [&] { return h_->ExportAudits(ctx_, req); });
      // Shows that the third export is held back while both turns are taken. The 50 milliseconds
      // are far below its 30 seconds of waiting, so it has not given up either.
      EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      EXPECT_EQ(entered, 2);  // not yet in the store
      release.set_value();
      // After the release one of the first two exports ends and leaves its turn to this one. The
      // hook finds the future already fulfilled and lets it pass, which makes `entered` 3.
      auto served = waiting.get();
      EXPECT_TRUE(served) << served.error().text();
      EXPECT_EQ(entered, 3);
    }
    for (auto& r : running) {
      auto done = r.get();
      EXPECT_TRUE(done) << done.error().text();
    }
    // The hook refers to variables of this round, so it has to go before they do, and before the
    // next export, which must run without being counted or held.
    svc_->onExport = nullptr;
    auto next = h_->ExportAudits(ctx_, req);
    EXPECT_TRUE(next) << next.error().text();
  }
}

}  // namespace
}  // namespace orvane::apiserver::handler
