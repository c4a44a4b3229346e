// The webhook and delivery-record stores on both engines: JSON-text columns,
// reads by id scoped by client, listing with search, status and paging,
// updates, deletes that leave records, and pruning by age.
#include "internal/repository/webhook_db.h"

#include <gtest/gtest.h>

#include "internal/infra/db/soci_types.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::StringJSON;
using domain::Webhook;
using domain::WebhookRecord;

// A minimal webhook for a test to adjust. Headers, RequestParameter and both times stay unset, so
// the defaults of CreateWebhook apply.
Webhook Hook(std::string name, std::string client, std::string action = "CREATE") {
  Webhook w;
  w.Name = std::move(name);
  w.ClientId = std::move(client);
  w.ResourceType = "user";
  w.Action = std::move(action);
  w.Url = "https://hooks.example.com/{{$$.ID$$}}";
  w.Method = "POST";
  return w;
}

// A delivery record whose three times are equal. WebhookId is a fixed 1 and need not name an
// existing webhook, as some tests store records without creating any.
WebhookRecord Record(std::string client, std::string name, int64_t status) {
  WebhookRecord r;
  r.ClientId = std::move(client);
  r.WebhookId = 1;
  r.WebhookName = std::move(name);
  r.ResourceType = "user";
  r.Action = "LOGIN";
  r.Url = "https://hooks.example.com/";
  r.Method = "POST";
  r.StatusCode = status;
  // Cut to milliseconds, the precision the columns keep, so that a time read back can be compared
  // for equality.
  const types::Time now = types::Time::NewTimeMS(types::Time::Now().UnixMS());
  r.EventTime = r.RequestedAt = r.RespondedAt = now;
  return r;
}

// Gives each test both stores over one migrated database. Every TEST_P below runs once per engine,
// so the expectations must hold on PostgreSQL and MariaDB alike.
class WebhookDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // stores would be built on a database that failed to come up.
    if (HasFatalFailure()) return;
    hooks_ = std::make_shared<WebhookDBRepository>(db_);
    // Seven days is also the built-in default; the prune test builds further stores to try other
    // settings.
    records_ = std::make_shared<WebhookRecordDBRepository>(db_, 7);
  }

  // Takes the webhook by value and returns the copy that CreateWebhook filled in, so the caller
  // gets the id, times and stored JSON texts. EXPECT is used because a fatal ASSERT cannot stand
  // in a function that returns a value.
  Webhook Create(Webhook w) {
    auto r = hooks_->CreateWebhook(ctx_, w);
    EXPECT_TRUE(r) << r.error().text();
    return w;
  }
  WebhookRecord Store(WebhookRecord rec) {
    auto r = records_->CreateWebhookRecord(ctx_, rec);
    EXPECT_TRUE(r) << r.error().text();
    return rec;
  }
  std::vector<std::string> Names(const std::vector<Webhook>& hooks) {
    std::vector<std::string> out;
    for (const auto& h : hooks) out.push_back(h.Name);
    return out;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<WebhookDBRepository> hooks_;
  std::shared_ptr<WebhookRecordDBRepository> records_;
};

// Compares the object left by the create with a fresh read, then looks at the raw column, so that
// a default applied only while reading would not pass.
TEST_P(WebhookDBTest, CreateAndReadBackWithJsonColumns) {
  Webhook w = Hook("first", "client-a");
  w.Headers = StringJSON(R"({"X-Token":"t"})");
  Webhook created = Create(w);
  EXPECT_GT(created.Id, 0);
  EXPECT_FALSE(created.CreatedAt.IsZero());
  auto got = hooks_->GetWebhook(ctx_, Webhook{.Id = created.Id});
  ASSERT_TRUE(got) << got.error().text();
  // The whole object can be compared because CreateWebhook writes back what it stored, with times
  // at the precision of the columns.
  EXPECT_EQ(*got, created);
  // Empty JSON texts are stored as {}.
  EXPECT_EQ(got->RequestParameter.text(), "{}");
  EXPECT_EQ(got->Headers.text(), R"({"X-Token":"t"})");
  EXPECT_EQ(*tdb_->QueryText("SELECT request_parameter FROM webhooks WHERE id = " + std::to_string(created.Id)), "{}");

  // Text that is not JSON cannot be stored, in either column.
  Webhook bad = Hook("bad", "client-a");
  bad.Headers = StringJSON("not json");
  auto refused = hooks_->CreateWebhook(ctx_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "StringJSON cannot be formatted to json: not json");
  // Headers is made valid again, so the next refusal can only come from RequestParameter.
  bad.Headers = StringJSON();
  // The unquoted placeholder is not a JSON value, so a template of this form is refused when it is
  // saved.
  bad.RequestParameter = StringJSON(R"({"id": {{$$.ID$$}} })");
  EXPECT_FALSE(hooks_->CreateWebhook(ctx_, bad));
  // Only the first webhook is there: neither refused create left a row behind.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM webhooks"), "1");
}

// Covers the two ways a read by pattern can fail, a missing id and an id whose other conditions do
// not match, and then repeats them for records.
TEST_P(WebhookDBTest, GetNeedsAnIdAndHonoursTheClient) {
  Webhook a = Create(Hook("a", "client-a"));
  Webhook b = Create(Hook("b", "client-b"));
  // No id: refused, never "the first row of any client".
  for (const Webhook& pattern : {Webhook{}, Webhook{.ClientId = "client-b"}}) {
    auto got = hooks_->GetWebhook(ctx_, pattern);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(domain::ErrWebhookIdRequired())) << got.error().text();
  }
  EXPECT_EQ(hooks_->GetWebhook(ctx_, Webhook{.Id = b.Id, .ClientId = "client-b"})->Name, "b");
  // The id exists but belongs to client-a, and the error is the same one an unknown id gives.
  auto foreign = hooks_->GetWebhook(ctx_, Webhook{.Id = a.Id, .ClientId = "client-b"});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(domain::ErrWebhookRecordNotFound()));
  // Only two webhooks exist, so an id 100 above the later one has no row.
  auto missing = hooks_->GetWebhook(ctx_, Webhook{.Id = b.Id + 100});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "record not found");

  // The same for delivery records.
  WebhookRecord r = Store(Record("client-a", "a", 200));
  EXPECT_TRUE(records_->GetWebhookRecord(ctx_, WebhookRecord{.Id = r.Id}));
  EXPECT_FALSE(records_->GetWebhookRecord(ctx_, WebhookRecord{.Id = r.Id, .ClientId = "client-b"}));
  auto none = records_->GetWebhookRecord(ctx_, WebhookRecord{.ClientId = "client-a"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(domain::ErrWebhookIdRequired()));
}

// The first part checks that a lookup by action crosses clients; the second walks the paging and
// search rules over a client with a known set of names.
TEST_P(WebhookDBTest, ListsByActionOfEveryClientAndByClientWithSearchAndPages) {
  Create(Hook("login-a", "client-a", "LOGIN"));
  Create(Hook("login-b", "client-b", "LOGIN"));
  Create(Hook("create-a", "client-a", "CREATE"));
  auto logins = hooks_->ListWebhooksByActionAndType(ctx_, "LOGIN", "user");
  ASSERT_TRUE(logins);
  EXPECT_EQ(Names(*logins), (std::vector<std::string>{"login-a", "login-b"}));
  EXPECT_TRUE(hooks_->ListWebhooksByActionAndType(ctx_, "LOGIN", "group")->empty());

  // Makes page-100 to page-121. Three-digit numbers keep the names equally long, which makes it
  // easy to count what a search should match.
  for (int i = 0; i < 22; ++i) Create(Hook("page-" + std::to_string(100 + i), "client-p"));
  struct Case {
    int64_t page, size;
    std::string search;
    size_t rows;
    std::string first;
    int64_t total;
  };
  // Page 2 of size 10 skips 10 rows and starts at page-110; page 3 skips 20 and has only page-120
  // and page-121 left. The search -11 matches page-110 to page-119, ten names. Were _ a wildcard,
  // page-1_0 would find page-100, page-110 and page-120 instead of nothing.
  const Case cases[] = {
      {1, -1, "", 22, "page-100", 22},  // every row
      {2, 10, "", 10, "page-110", 22},  // rows 11 to 20
      {3, 10, "", 2, "page-120", 22},
      {4, 10, "", 0, "", 22},
      {1, 0, "", 22, "page-100", 22},   // no limit
      {0, 5, "", 5, "page-100", 22},    // no offset
      {1, 10, "-11", 10, "page-110", 10},
      {1, -1, "%", 0, "", 0},  // % and _ match only themselves
      {1, -1, "page-1_0", 0, "", 0},
      {1, -1, "nothing", 0, "", 0},
  };
  for (const auto& c : cases) {
    auto page = hooks_->ListWebhooksByClientId(ctx_, "client-p", c.search, c.page, c.size);
    ASSERT_TRUE(page) << page.error().text();
    // Total counts all matches whatever the page, so page 4 has no rows but still reports 22.
    EXPECT_EQ(page->Total, c.total) << c.page << "/" << c.size << " " << c.search;
    ASSERT_EQ(page->Webhooks.size(), c.rows) << c.page << "/" << c.size << " " << c.search;
    // An empty page has no front element to read.
    if (c.rows > 0) {
      EXPECT_EQ(page->Webhooks.front().Name, c.first);
    }
  }
  EXPECT_EQ(hooks_->ListWebhooksByClientId(ctx_, "client-a", "", 1, -1)->Total, 2);
}

// Follows one webhook through update and delete, including calls that match no row, and ends by
// checking that its delivery record outlives it.
TEST_P(WebhookDBTest, UpdateOverwritesEverythingButCreationAndDeletesLeaveRecords) {
  Webhook w = Create(Hook("before", "client-a"));
  // A time far in the past makes the later check on UpdatedAt certain, where two calls within the
  // same millisecond could give equal times.
  w.CreatedAt = w.UpdatedAt = types::Time::NewTimeMS(1'600'000'000'000);
  // Written with plain SQL because UpdateWebhook sets updated_at itself and never touches
  // created_at.
  ASSERT_TRUE(db_->Session(ctx_)->Exec("UPDATE webhooks SET created_at = :1, updated_at = :2 WHERE id = :3",
                                       w.CreatedAt, w.UpdatedAt, static_cast<long long>(w.Id)));
  Webhook changed = w;
  // An empty name must be stored as such and not be taken for a field to leave unchanged.
  changed.Name = "";
  changed.Method = "GET";
  changed.RequestParameter = StringJSON(R"({"a":"b"})");
  ASSERT_TRUE(hooks_->UpdateWebhook(ctx_, changed));
  auto got = hooks_->GetWebhook(ctx_, Webhook{.Id = w.Id});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "");
  EXPECT_EQ(got->Method, "GET");
  EXPECT_EQ(got->RequestParameter.text(), R"({"a":"b"})");
  EXPECT_EQ(got->CreatedAt, w.CreatedAt);
  EXPECT_GT(got->UpdatedAt, w.UpdatedAt);
  // No such row: no error, nothing added.
  changed.Id = w.Id + 50;
  EXPECT_TRUE(hooks_->UpdateWebhook(ctx_, changed));
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM webhooks"), "1");
  changed.Headers = StringJSON("{broken");
  // The id of the existing row is put back so that the broken headers are the only unusual thing
  // about this update.
  changed.Id = w.Id;
  EXPECT_FALSE(hooks_->UpdateWebhook(ctx_, changed));

  Create(Hook("other", "client-a"));
  Create(Hook("kept", "client-b"));
  Store(Record("client-a", "before", 200));
  ASSERT_TRUE(hooks_->DeleteWebhook(ctx_, w.Id));
  ASSERT_TRUE(hooks_->DeleteWebhook(ctx_, w.Id));  // gone already: no error
  ASSERT_TRUE(hooks_->DeleteWebhookByClientId(ctx_, "client-a"));
  ASSERT_TRUE(hooks_->DeleteWebhookByClientId(ctx_, "client-none"));
  EXPECT_EQ(*tdb_->QueryText("SELECT name FROM webhooks"), "kept");
  // The record carries its own client id and webhook name, so it can still be listed after every
  // webhook of client-a is gone.
  EXPECT_EQ(records_->ListWebhookRecordsByClientId(ctx_, "client-a", "", 0, 1, -1)->Total, 1);
}

// Places status codes on both sides of each limit of the two filters: 200 and 399 are the ends of
// success, 400 and 0 belong to failure.
TEST_P(WebhookDBTest, RecordsByStatusAndSearch) {
  for (int64_t status : {0, 101, 200, 302, 399, 400, 404, 503}) Store(Record("client-a", "hook-" + std::to_string(status), status));
  // Would appear in the results for succeeded records if the client condition were lost.
  Store(Record("client-b", "hook-200", 200));
  auto statuses = [&](domain::WebhookStatus s, const std::string& search = "") {
    std::vector<int64_t> out;
    auto page = records_->ListWebhookRecordsByClientId(ctx_, "client-a", search, s, 1, -1);
    EXPECT_TRUE(page) << page.error().text();
    if (!page) return out;
    // Page 1 of size -1 returns every match, so the count and the number of rows must agree.
    EXPECT_EQ(page->Total, static_cast<int64_t>(page->Records.size()));
    for (const auto& r : page->Records) out.push_back(r.StatusCode);
    return out;
  };
  EXPECT_EQ(statuses(domain::WebhookStatusSucceeded), (std::vector<int64_t>{200, 302, 399}));
  EXPECT_EQ(statuses(domain::WebhookStatusFailed), (std::vector<int64_t>{0, 400, 404, 503}));
  // Succeeded gives 3 and failed gives 4 of the 8 records: 101 belongs to neither and shows up
  // only without a status filter.
  EXPECT_EQ(statuses(domain::WebhookStatusAll).size(), 8u);
  // A status value that is neither of the two filters adds no condition and lists everything.
  EXPECT_EQ(statuses(9).size(), 8u);
  EXPECT_EQ(statuses(domain::WebhookStatusFailed, "-40"), (std::vector<int64_t>{400, 404}));
}

// Checks that JSON texts come back unchanged, with nested escapes intact, that free text with a
// NUL is still stored, and that a NULL JSON column is an error and not an empty value.
TEST_P(WebhookDBTest, RecordJsonColumnsRoundTripAndNullFailsTheRead) {
  WebhookRecord r = Record("client-a", "json", 200);
  r.EventData = StringJSON(R"({"id":"u-1"})");
  r.Request = StringJSON(R"({"Method":"POST","Body":"{\"a\":\"\\u003c\"}"})");
  // The explicit length of 10 counts three letters, the NUL and six more letters; without it the
  // string would end at the NUL.
  r.ErrMessage = std::string("nul\0inside", 10);
  WebhookRecord stored = Store(r);
  auto got = records_->GetWebhookRecord(ctx_, WebhookRecord{.Id = stored.Id});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->EventData, r.EventData);
  EXPECT_EQ(got->Request, r.Request);
  EXPECT_EQ(got->Response.text(), "{}");
  // The three bytes are U+FFFD in UTF-8, which takes the place of the single NUL byte.
  EXPECT_EQ(got->ErrMessage, "nul\xEF\xBF\xBDinside");
  EXPECT_EQ(got->EventTime, r.EventTime);

  WebhookRecord bad = Record("client-a", "bad", 200);
  bad.Response = StringJSON("<html>");
  EXPECT_FALSE(records_->CreateWebhookRecord(ctx_, bad));

  // A NULL in a JSON column (written by hand) fails the read of the row.
  ASSERT_TRUE(tdb_->Execute("ALTER TABLE webhook_records " + std::string(GetParam() == testsupport::Engine::kPostgres
                                                                               ? "ALTER COLUMN response DROP NOT NULL"
                                                                               : "MODIFY response MEDIUMTEXT NULL")));
  // The column had to lose its NOT NULL constraint first, as the schema otherwise rejects this
  // update.
  ASSERT_TRUE(tdb_->Execute("UPDATE webhook_records SET response = NULL WHERE id = " + std::to_string(stored.Id)));
  auto null_read = records_->GetWebhookRecord(ctx_, WebhookRecord{.Id = stored.Id});
  ASSERT_FALSE(null_read);
  EXPECT_EQ(null_read.error().text(), "failed to scan StringJSON value: <nil>");
}

// Uses ages well away from each limit, so the time the test itself takes cannot change which
// records are deleted.
TEST_P(WebhookDBTest, PruneDeletesRecordsOlderThanTheConfiguredDays) {
  auto daysAgo = [](int days) {
    const types::Time now = types::Time::Now();
    return types::Time::NewTimeMS(now.UnixMS() - int64_t{days} * 24 * 3600 * 1000);
  };
  for (int age : {8, 6, 0}) {
    WebhookRecord r = Record("client-a", "age-" + std::to_string(age), 200);
    // Pruning compares requested_at alone; the event and response times of these records stay at
    // the present.
    r.RequestedAt = daysAgo(age);
    Store(r);
  }
  ASSERT_TRUE(records_->PruneWebhookRecords());
  auto left = records_->ListWebhookRecordsByClientId(ctx_, "client-a", "", 0, 1, -1);
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const auto& r : left->Records) names.push_back(r.WebhookName);
  EXPECT_EQ(names, (std::vector<std::string>{"age-6", "age-0"}));

  // A missing or non-positive setting keeps the default of seven days: it
  // never prunes every record.
  for (int64_t day : {0, -3}) {
    // With the default of seven days, the records aged 6 and 0 days both survive, hence the count
    // of 2 each time round.
    WebhookRecordDBRepository defaulted(db_, day);
    EXPECT_EQ(defaulted.days(), kDefaultWebhookRecordDays);
    ASSERT_TRUE(defaulted.PruneWebhookRecords());
    EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM webhook_records"), "2") << day;
  }
  // A limit of one day removes the record aged 6 days that the default had kept.
  WebhookRecordDBRepository one_day(db_, 1);
  ASSERT_TRUE(one_day.PruneWebhookRecords());
  EXPECT_EQ(*tdb_->QueryText("SELECT webhook_name FROM webhook_records"), "age-0");
}

// Runs the suite for each engine the test support lists, with the engine in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, WebhookDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
