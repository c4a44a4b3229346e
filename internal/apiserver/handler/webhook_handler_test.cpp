// The webhook handler's methods called directly over a webhook service in
// memory: validation, the enumeration conversions both ways and their
// refusals, the rendering of rows (times, outcome, the quoted response),
// paging passed through, the scoped single reads, and that a refused
// request never reaches the store.
#include "internal/apiserver/handler/webhook_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/apiserver/handler/webhook_handler_test_support.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler::testing {
namespace {

namespace wi = webhook_internal;

// Folds a result into one string so a single EXPECT_EQ checks both the status code and the
// message. A success or any other kind of failure comes back as a marker in angle brackets, which
// matches no expected refusal text.
template <class T>
std::string Refusal(const Result<T>& r) {
  if (r) return "<success>";
  const auto* status = rpc::StatusOf(r.error());
  // An error can carry no rpc status at all, so the null test has to come before the code is read.
  if (status == nullptr || status->code != rpc::Code::kInvalidArgument) {
    return "<not InvalidArgument> " + r.error().text();
  }
  return status->message;
}

// Builds a row as the store would hold it, bypassing the handler's conversions. Action and method
// are plain text here, which lets a test plant a value such as RENAME that the conversions refuse.
// The times stay at their defaults.
domain::Webhook StoredWebhook(int64_t id, std::string client, std::string name, std::string action = "CREATE",
                              std::string method = "POST") {
  domain::Webhook w;
  w.Id = id;
  w.ClientId = std::move(client);
  w.Name = std::move(name);
  w.ResourceType = "user";
  w.Action = std::move(action);
  w.Method = std::move(method);
  w.Url = "http://receiver/{{$$.Name$$}}";
  w.Headers = domain::StringJSON(R"({"X-A":"1"})");
  w.RequestParameter = domain::StringJSON(R"({"n":"{{$$.Name$$}}"})");
  return w;
}

// Counterpart of StoredWebhook for delivery records. The webhook name is derived from the id, so
// id 3 gives "hook-3", while the webhook id is 7 for each record.
domain::WebhookRecord StoredRecord(int64_t id, std::string client, int64_t statusCode, std::string method = "POST") {
  domain::WebhookRecord r;
  r.Id = id;
  r.ClientId = std::move(client);
  r.WebhookId = 7;
  r.WebhookName = "hook-" + std::to_string(id);
  r.ResourceType = "user";
  r.Action = "LOGIN";
  r.Method = std::move(method);
  r.Url = "http://receiver/x";
  r.StatusCode = statusCode;
  r.EventData = domain::StringJSON(R"({"n":"a"})");
  r.Request = domain::StringJSON(R"({"method":"POST"})");
  r.Response = domain::StringJSON(R"({"status":"404 Not Found"})");
  return r;
}

// GoogleTest constructs a new fixture for each test, so each one starts with an empty service. The
// handler is built on the same service object that the test holds, so rows planted in service_ are
// visible to the handler and its calls can be read back. service_ must stay declared before
// handler_, because members are initialized in declaration order.
class WebhookHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryWebhookService> service_ = std::make_shared<MemoryWebhookService>();
  std::shared_ptr<WebhookHandler> handler_ = NewWebhookHandler(service_);
  Context ctx_ = Context::Background();

  // Returns a request that passes validation: the three texts set here are the ones that must not
  // be empty. The enumerations keep their zero values, which convert to known domain texts, so a
  // test only edits the field it is about.
  whpb::CreateWebhookRequest Create(std::string name = "n", std::string client = "c1", std::string url = "u") {
    whpb::CreateWebhookRequest req;
    req.set_name(std::move(name));
    req.set_client_id(std::move(client));
    req.set_url(std::move(url));
    return req;
  }
};

// ---------------------------------------------------------------------------
// Creating and updating

TEST_F(WebhookHandlerTest, CreateStoresTheConvertedWebhookAndReadsItBack) {
  auto req = Create("hook", "c1", "http://r/{{$$.ID$$}}");
  req.set_action(whpb::action_logout);
  req.set_method(whpb::method_patch);
  req.set_headers(R"({"X-Token":"t"})");
  req.set_request_parameter("");  // stored empty, not required to be JSON here
  auto created = handler_->CreateWebhook(ctx_, req);
  ASSERT_TRUE(created) << created.error().text();

  ASSERT_EQ(service_->webhooks.size(), 1u);
  const domain::Webhook& stored = service_->webhooks[0];
  EXPECT_EQ(stored.Name, "hook");
  EXPECT_EQ(stored.ClientId, "c1");
  // The request never sets a resource type; "user" is what the enumeration's zero value converts
  // to.
  EXPECT_EQ(stored.ResourceType, "user");
  EXPECT_EQ(stored.Action, "LOGOUT");
  EXPECT_EQ(stored.Method, "PATCH");
  EXPECT_EQ(stored.Url, "http://r/{{$$.ID$$}}");
  EXPECT_EQ(stored.Headers.text(), R"({"X-Token":"t"})");
  EXPECT_EQ(stored.RequestParameter.text(), "");

  whpb::GetWebhookRequest get;
  // The id was assigned by the service during the create, so it is taken from the stored row. The
  // cast is needed because the request's id is 32 bits wide and the domain's is 64.
  get.set_id(static_cast<int32_t>(stored.Id));
  get.set_client_id("c1");
  auto read = handler_->GetWebhook(ctx_, get);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->webhook_info().method(), whpb::method_patch);
  EXPECT_EQ(read->webhook_info().action(), whpb::action_logout);
  EXPECT_EQ(read->webhook_info().headers(), R"({"X-Token":"t"})");
}

// Each case edits an otherwise valid create request and names the exact refusal. The same
// enumeration values are then sent through an update, so one table covers both methods.
TEST_F(WebhookHandlerTest, RefusedCreatesAndUpdatesStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(whpb::CreateWebhookRequest&)> edit;
    std::string refusal;
  };
  const std::string min1 = "value length must be at least 1 runes";
  const Case cases[] = {
      {"every text missing",
       [](auto& r) {
         // With three rules broken at once, the message lists all of them, joined by "; " in the
         // order name, client id, url, instead of stopping at the first.
         r.clear_name();
         r.clear_client_id();
         r.clear_url();
       },
       "invalid CreateWebhookRequest.Name: " + min1 + "; invalid CreateWebhookRequest.ClientId: " + min1 +
           "; invalid CreateWebhookRequest.Url: " + min1},
      {"action 9", [](auto& r) { r.set_action(static_cast<whpb::Action>(9)); }, "unknown webhookAction: 9"},
      {"negative action", [](auto& r) { r.set_action(static_cast<whpb::Action>(-1)); }, "unknown webhookAction: -1"},
      {"resource type 1", [](auto& r) { r.set_resource_type(static_cast<whpb::ResourceType>(1)); },
       "unknown webhookResourceType: 1"},
      {"method 5", [](auto& r) { r.set_method(static_cast<whpb::Method>(5)); }, "unknown webhookMethod: 5"},
      // Resource type first, then action, then method.
      {"all three unknown",
       [](auto& r) {
         // The fields are set in the reverse of the order in which they are checked, so the
         // reported one depends on the handler's order alone. Unlike the text rules, the
         // conversions stop at the first failure.
         r.set_method(static_cast<whpb::Method>(5));
         r.set_action(static_cast<whpb::Action>(9));
         r.set_resource_type(static_cast<whpb::ResourceType>(2));
       },
       "unknown webhookResourceType: 2"},
      {"action and method unknown",
       [](auto& r) {
         r.set_method(static_cast<whpb::Method>(5));
         r.set_action(static_cast<whpb::Action>(9));
       },
       "unknown webhookAction: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Create();
    c.edit(req);
    EXPECT_EQ(Refusal(handler_->CreateWebhook(ctx_, req)), c.refusal);

    // The update has no rules; its conversions refuse the same way.
    whpb::UpdateWebhookRequest update;
    update.set_id(1);
    update.set_resource_type(req.resource_type());
    update.set_action(req.action());
    update.set_method(req.method());
    auto updated = handler_->UpdateWebhook(ctx_, update);
    // Only the case with the missing texts has a refusal starting with "invalid ". Its
    // enumerations are still valid, so the update, which accepts empty texts, goes through.
    if (c.refusal.starts_with("invalid ")) {
      EXPECT_TRUE(updated) << updated.error().text();
    } else {
      EXPECT_EQ(Refusal(updated), c.refusal);
    }
  }
  // The accepted update names id 1, which is not in the empty store. The memory service treats
  // that as success and inserts nothing, so the list must still be empty.
  EXPECT_TRUE(service_->webhooks.empty());
  for (const auto& call : service_->calls) EXPECT_EQ(call, "UpdateWebhook") << "only the accepted update ran";
}

// An update replaces the whole row and does not merge: a field left out of the request overwrites
// the stored text with an empty one.
TEST_F(WebhookHandlerTest, UpdateOverwritesWithEmptyTextsAndTheRequestId) {
  service_->webhooks.push_back(StoredWebhook(4, "c1", "old"));
  service_->webhooks.push_back(StoredWebhook(5, "c1", "other"));
  whpb::UpdateWebhookRequest req;
  req.set_id(4);
  req.set_client_id("c1");
  req.set_method(whpb::method_delete);
  auto r = handler_->UpdateWebhook(ctx_, req);
  ASSERT_TRUE(r) << r.error().text();
  const domain::Webhook& w = service_->webhooks[0];
  EXPECT_EQ(w.Id, 4);
  EXPECT_EQ(w.Name, "");
  EXPECT_EQ(w.Url, "");
  EXPECT_EQ(w.Method, "DELETE");
  // This value comes from the request, not from the old row: the unset action is the enumeration's
  // zero value, which converts to CREATE.
  EXPECT_EQ(w.Action, "CREATE");
  EXPECT_EQ(w.Headers.text(), "");
  // The second row has the same client, so its unchanged name shows that the update matches by id.
  EXPECT_EQ(service_->webhooks[1].Name, "other");
}

// A planted failure is used up by the call that meets it, so fail_with has to be set again before
// each handler call. Without that, the next call would succeed and Refusal would return its
// success marker.
TEST_F(WebhookHandlerTest, StoreErrorsAreInvalidArgumentWithTheirText) {
  const Error storeFailure("StringJSON cannot be formatted to json: {x");
  service_->fail_with = storeFailure;
  EXPECT_EQ(Refusal(handler_->CreateWebhook(ctx_, Create())), storeFailure.text());
  service_->fail_with = Error("database is down");
  // An empty update request is enough here, since no text is required and the zero enumeration
  // values convert, so the call gets as far as the service.
  EXPECT_EQ(Refusal(handler_->UpdateWebhook(ctx_, whpb::UpdateWebhookRequest())), "database is down");
  service_->fail_with = Error("database is down");
  whpb::DeleteWebhookRequest del;
  del.set_id(3);
  EXPECT_EQ(Refusal(handler_->DeleteWebhook(ctx_, del)), "database is down");
  service_->fail_with = Error("database is down");
  whpb::ListWebhookRecordsByClientIdRequest list;
  // A client id is required for lists. Leaving it out would produce a validation refusal before
  // the planted failure could be met.
  list.set_client_id("c");
  EXPECT_EQ(Refusal(handler_->ListWebhookRecordsByClientId(ctx_, list)), "database is down");
}

TEST_F(WebhookHandlerTest, DeleteOfAMissingIdSucceedsAndKeepsTheRecords) {
  service_->webhooks.push_back(StoredWebhook(1, "c1", "a"));
  service_->records.push_back(StoredRecord(2, "c1", 200));
  whpb::DeleteWebhookRequest req;
  req.set_id(99);
  EXPECT_TRUE(handler_->DeleteWebhook(ctx_, req));
  req.set_id(1);
  EXPECT_TRUE(handler_->DeleteWebhook(ctx_, req));
  EXPECT_TRUE(service_->webhooks.empty());
  EXPECT_EQ(service_->records.size(), 1u);
  // The log entry carries the id, which shows that the delete of the missing id 99 also reached
  // the service and was not answered earlier.
  EXPECT_EQ(service_->calls, (std::vector<std::string>{"DeleteWebhook:99", "DeleteWebhook:1"}));
}

// ---------------------------------------------------------------------------
// Single reads

TEST_F(WebhookHandlerTest, SingleReadsNeedAPositiveIdAndAreScopedByClient) {
  // Webhooks and records are planted with the same ids and clients, so each case below can run
  // against both single reads with the same expectation.
  service_->webhooks.push_back(StoredWebhook(1, "c1", "mine"));
  service_->webhooks.push_back(StoredWebhook(2, "c2", "theirs"));
  service_->records.push_back(StoredRecord(1, "c1", 200));
  service_->records.push_back(StoredRecord(2, "c2", 200));
  struct Case {
    int32_t id;
    std::string client;
    // The "%s" in a refusal stands for the request's message name, the only part that differs
    // between the webhook read and the record read.
    std::string refusal;  // empty: read succeeds
  };
  const Case cases[] = {
      {1, "c1", ""},
      {2, "c1", "record not found"},  // another client's id is not found
      {3, "c1", "record not found"},
      {0, "c1", "invalid %s.Id: value must be greater than 0"},
      {-1, "c1", "invalid %s.Id: value must be greater than 0"},
      {1, "", "invalid %s.ClientId: value length must be at least 1 runes"},
      {0, "",
       "invalid %s.Id: value must be greater than 0; invalid %s.ClientId: value length must be at least 1 runes"},
  };
  // Replaces each "%s" in turn, which the last case needs because it has two. The search restarts
  // from the beginning each time, so the loop ends only because the message names contain no "%s"
  // themselves.
  auto fill = [](std::string text, const std::string& message) {
    for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s")) text.replace(at, 2, message);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " of " + c.client);
    // The log is emptied for each case so that the check for no calls below sees only this case's
    // two reads.
    service_->calls.clear();
    whpb::GetWebhookRequest get;
    get.set_id(c.id);
    get.set_client_id(c.client);
    auto webhook = handler_->GetWebhook(ctx_, get);
    whpb::GetWebhookRecordRequest getRecord;
    getRecord.set_id(c.id);
    getRecord.set_client_id(c.client);
    auto record = handler_->GetWebhookRecord(ctx_, getRecord);
    if (c.refusal.empty()) {
      ASSERT_TRUE(webhook) << webhook.error().text();
      EXPECT_EQ(webhook->webhook_info().name(), "mine");
      ASSERT_TRUE(record) << record.error().text();
      EXPECT_EQ(record->webhook_record_info().client_id(), "c1");
    } else {
      EXPECT_EQ(Refusal(webhook), fill(c.refusal, "GetWebhookRequest"));
      EXPECT_EQ(Refusal(record), fill(c.refusal, "GetWebhookRecordRequest"));
    }
    // Validation refusals never reach the store; reads carry id and client.
    if (c.refusal.starts_with("invalid ")) {
      EXPECT_TRUE(service_->calls.empty());
    } else {
      // Both patterns are optional and are dereferenced below, so a missing one must end the test
      // here. They are recorded even when the row is not found, which lets the "record not found"
      // cases check them too.
      ASSERT_TRUE(service_->lastPattern && service_->lastRecordPattern);
      EXPECT_EQ(service_->lastPattern->Id, c.id);
      EXPECT_EQ(service_->lastPattern->ClientId, c.client);
      EXPECT_EQ(service_->lastRecordPattern->ClientId, c.client);
    }
  }
}

// Calls the conversion directly, with no handler or store in between, so a failure here points at
// the rendering itself.
TEST_F(WebhookHandlerTest, WebhookInfoRendersEveryField) {
  domain::Webhook w = StoredWebhook(12, "c1", "hook", "DELETE", "PUT");
  // Times are rendered as decimal text in milliseconds. UpdatedAt is left unset, and an unset time
  // is rendered as "0", not as an empty string.
  w.CreatedAt = types::Time::NewTimeMS(1700000000123);
  auto info = wi::webhookInfo(w);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->id(), 12);
  EXPECT_EQ(info->name(), "hook");
  EXPECT_EQ(info->client_id(), "c1");
  EXPECT_EQ(info->resource_type(), whpb::resource_type_user);
  EXPECT_EQ(info->action(), whpb::action_delete);
  EXPECT_EQ(info->method(), whpb::method_put);
  EXPECT_EQ(info->url(), "http://receiver/{{$$.Name$$}}");
  EXPECT_EQ(info->headers(), R"({"X-A":"1"})");
  EXPECT_EQ(info->request_parameter(), R"({"n":"{{$$.Name$$}}"})");
  EXPECT_EQ(info->created_at(), "1700000000123");
  EXPECT_EQ(info->updated_at(), "0");
}

TEST_F(WebhookHandlerTest, RecordInfoRendersEveryFieldWithTheResponseQuoted) {
  domain::WebhookRecord r = StoredRecord(3, "c1", 404, "PATCH");
  r.EventTime = types::Time::NewTimeMS(1);
  r.RequestedAt = types::Time::NewTimeMS(1700000000000);
  // The angle brackets and ampersand are there because quoting rewrites them. The plain text
  // fields of the record are expected back unchanged.
  r.Response = domain::StringJSON(R"({"body":"<b>&</b>"})");
  r.ErrMessage = "a; b";
  auto info = wi::webhookRecordInfo(r);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->id(), 3);
  EXPECT_EQ(info->webhook_id(), 7);
  EXPECT_EQ(info->webhook_name(), "hook-3");
  EXPECT_EQ(info->action(), whpb::action_login);
  EXPECT_EQ(info->method(), whpb::method_patch);
  EXPECT_EQ(info->url(), "http://receiver/x");
  EXPECT_EQ(info->status_code(), 404);
  // The outcome is not stored; it is derived from the status code, here 404, which falls in the
  // failed range.
  EXPECT_EQ(info->status(), whpb::response_failed);
  EXPECT_EQ(info->event_time(), "1");
  EXPECT_EQ(info->requested_at(), "1700000000000");
  EXPECT_EQ(info->responded_at(), "0");
  // Request and event data unquoted, the response as a JSON string.
  EXPECT_EQ(info->event_data(), R"({"n":"a"})");
  EXPECT_EQ(info->request(), R"({"method":"POST"})");
  EXPECT_EQ(info->response(), R"("{\"body\":\"\u003cb\u003e\u0026\u003c/b\u003e\"}")");
  EXPECT_EQ(info->err_message(), "a; b");
}

TEST(WebhookConversions, QuotedJsonEscapesForPages) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"{}", R"("{}")"},
      {"a\"b\\c\n\t", R"("a\"b\\c\n\t")"},
      {"<&>", R"("\u003c\u0026\u003e")"},
      {"\x01", R"("\u0001")"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"\xff", "\"\xef\xbf\xbd\""},  // invalid UTF-8 becomes U+FFFD
      {"名", "\"名\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(wi::quotedJson(in), want) << in;
}

// The pairs 199/200 and 399/400 pin the borders: 200 to 399 is successful and 400 upwards failed.
// Code 0 is the exception among the low values: it counts as failed, while 150 and -1 are unknown.
TEST(WebhookConversions, OutcomeByStatusCode) {
  const std::pair<int64_t, whpb::StatusResponse> cases[] = {
      {0, whpb::response_failed},        {150, whpb::response_unknown},   {199, whpb::response_unknown},
      {-1, whpb::response_unknown},      {200, whpb::response_successful}, {302, whpb::response_successful},
      {399, whpb::response_successful},  {400, whpb::response_failed},     {404, whpb::response_failed},
      {599, whpb::response_failed},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(wi::statusResponse(code), want) << code;
}

// Each pair is converted in both directions, so a text that is written by one conversion and not
// recognized by the other shows up here.
TEST(WebhookConversions, EveryDomainTextBothWaysAndRefusals) {
  const std::pair<whpb::Action, const char*> actions[] = {{whpb::action_create, "CREATE"},
                                                          {whpb::action_update, "UPDATE"},
                                                          {whpb::action_delete, "DELETE"},
                                                          {whpb::action_login, "LOGIN"},
                                                          {whpb::action_logout, "LOGOUT"}};
  for (const auto& [value, text] : actions) {
    EXPECT_EQ(*wi::actionToDomain(value), text);
    EXPECT_EQ(*wi::actionToEnum(text), value);
  }
  const std::pair<whpb::Method, const char*> methods[] = {{whpb::method_get, "GET"},
                                                          {whpb::method_post, "POST"},
                                                          {whpb::method_put, "PUT"},
                                                          {whpb::method_delete, "DELETE"},
                                                          {whpb::method_patch, "PATCH"}};
  for (const auto& [value, text] : methods) {
    EXPECT_EQ(*wi::methodToDomain(value), text);
    EXPECT_EQ(*wi::methodToEnum(text), value);
  }
  EXPECT_EQ(*wi::resourceTypeToEnum("user"), whpb::resource_type_user);
  // Stored texts are compared exactly and printed as stored.
  EXPECT_EQ(wi::actionToEnum("create").error().text(), "unknown WebhookAction: create");
  // An empty stored text is refused as well and has no default. Note the capital W in this
  // message: the opposite direction says "webhookAction", whereas methods and resource types use
  // the same spelling both ways. The comparisons are exact, so the difference must be kept.
  EXPECT_EQ(wi::actionToEnum("").error().text(), "unknown WebhookAction: ");
  EXPECT_EQ(wi::methodToEnum("TRACE").error().text(), "unknown webhookMethod: TRACE");
  EXPECT_EQ(wi::resourceTypeToEnum("group").error().text(), "unknown webhookResourceType: group");

  // The status filter is the one conversion without a refusal: 1 and 2 pass through, and other
  // values, negative ones included, become 0, which means no filter.
  const std::pair<int, domain::WebhookStatus> statuses[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {5, 0}, {-1, 0}};
  for (const auto& [value, want] : statuses) EXPECT_EQ(wi::statusToDomain(static_cast<whpb::Status>(value)), want);
}

// The rows are planted directly because the handler would not have accepted these values. The
// service finds them without trouble; the failure comes when they are converted for the reply, and
// it still reaches the caller as InvalidArgument.
TEST_F(WebhookHandlerTest, AnUnconvertibleStoredRowFailsItsReadAndEveryPageWithIt) {
  service_->webhooks.push_back(StoredWebhook(1, "c1", "good"));
  service_->webhooks.push_back(StoredWebhook(2, "c1", "bad", "RENAME"));
  service_->records.push_back(StoredRecord(3, "c1", 200));
  service_->records.push_back(StoredRecord(4, "c1", 200, "TRACE"));

  whpb::GetWebhookRequest get;
  get.set_id(2);
  get.set_client_id("c1");
  EXPECT_EQ(Refusal(handler_->GetWebhook(ctx_, get)), "unknown WebhookAction: RENAME");
  whpb::GetWebhookRecordRequest getRecord;
  getRecord.set_id(4);
  getRecord.set_client_id("c1");
  EXPECT_EQ(Refusal(handler_->GetWebhookRecord(ctx_, getRecord)), "unknown webhookMethod: TRACE");

  whpb::ListWebhooksByClientIdRequest list;
  list.set_client_id("c1");
  list.set_page(1);
  // Page 1 with size -1 asks for all rows, so the bad one is included. One row that cannot be
  // converted fails the whole reply; it is not skipped.
  list.set_page_size(-1);
  EXPECT_EQ(Refusal(handler_->ListWebhooksByClientId(ctx_, list)), "unknown WebhookAction: RENAME");
  list.set_page_size(1);  // the first page holds only the good one
  auto first = handler_->ListWebhooksByClientId(ctx_, list);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->items_size(), 1);
  // The total counts the matching rows before paging, so the bad row is counted although it was
  // never converted.
  EXPECT_EQ(first->pagination().total(), 2);

  whpb::ListWebhookRecordsByClientIdRequest records;
  records.set_client_id("c1");
  records.set_page(1);
  records.set_page_size(-1);
  EXPECT_EQ(Refusal(handler_->ListWebhookRecordsByClientId(ctx_, records)), "unknown webhookMethod: TRACE");
}

// ---------------------------------------------------------------------------
// Lists

TEST_F(WebhookHandlerTest, ListsPassTheirArgumentsAndEchoThePaging) {
  for (int i = 1; i <= 3; ++i) service_->webhooks.push_back(StoredWebhook(i, "c1", "hook-" + std::to_string(i)));
  // The name also contains "hook", so this row would show up in the ids or totals if the lists
  // were not limited to client c1.
  service_->webhooks.push_back(StoredWebhook(9, "c2", "hook-9"));
  struct Case {
    const char* search;
    int32_t page;
    int32_t pageSize;
    std::vector<int32_t> ids;
    int32_t total;
  };
  // In the second case, page 2 with size 2 skips 2 * (2 - 1) = 2 rows, leaving id 3, while the
  // total stays 3. A search reduces the total as well, as the third case shows with 1.
  const Case cases[] = {
      {"", 1, -1, {1, 2, 3}, 3},
      {"", 2, 2, {3}, 3},
      {"hook-2", 1, 10, {2}, 1},
      {"none", 1, 10, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.search) + " " + std::to_string(c.page) + "/" + std::to_string(c.pageSize));
    whpb::ListWebhooksByClientIdRequest req;
    req.set_client_id("c1");
    req.set_search(c.search);
    req.set_page(c.page);
    req.set_page_size(c.pageSize);
    auto r = handler_->ListWebhooksByClientId(ctx_, req);
    ASSERT_TRUE(r) << r.error().text();
    std::vector<int32_t> ids;
    for (const auto& item : r->items()) ids.push_back(item.id());
    EXPECT_EQ(ids, c.ids);
    // The reply repeats the paging as it was requested, so a size of -1 comes back as -1 and not
    // as the number of rows returned.
    EXPECT_EQ(r->pagination().page(), c.page);
    EXPECT_EQ(r->pagination().page_size(), c.pageSize);
    EXPECT_EQ(r->pagination().total(), c.total);
    ASSERT_TRUE(service_->lastList);
    EXPECT_EQ(service_->lastList->clientId, "c1");
    EXPECT_EQ(service_->lastList->search, c.search);
    EXPECT_EQ(service_->lastList->page, c.page);
    EXPECT_EQ(service_->lastList->pageSize, c.pageSize);
  }
  // Emptying the log here makes the final check cover only the two refused lists that follow.
  service_->calls.clear();
  EXPECT_EQ(Refusal(handler_->ListWebhooksByClientId(ctx_, whpb::ListWebhooksByClientIdRequest())),
            "invalid ListWebhooksByClientIdRequest.ClientId: value length must be at least 1 runes");
  EXPECT_EQ(Refusal(handler_->ListWebhookRecordsByClientId(ctx_, whpb::ListWebhookRecordsByClientIdRequest())),
            "invalid ListWebhookRecordsByClientIdRequest.ClientId: value length must be at least 1 runes");
  EXPECT_TRUE(service_->calls.empty());
}

TEST_F(WebhookHandlerTest, RecordListFiltersByTheMappedStatus) {
  // One code for each kind of outcome. 150 is neither successful nor failed, so it appears only in
  // the unfiltered cases.
  const int64_t codes[] = {0, 150, 200, 302, 404, 500};
  for (size_t i = 0; i < std::size(codes); ++i) {
    service_->records.push_back(StoredRecord(static_cast<int64_t>(i + 1), "c1", codes[i]));
  }
  service_->records.push_back(StoredRecord(50, "c2", 200));
  struct Case {
    // Kept as a plain int so that the table can hold values outside the enumeration, such as 5 and
    // -3. The field below is what the service must receive after mapping.
    int status;
    domain::WebhookStatus passed;
    std::vector<int32_t> codes;
  };
  const Case cases[] = {
      {0, 0, {0, 150, 200, 302, 404, 500}},
      {1, 1, {200, 302}},
      {2, 2, {0, 404, 500}},  // no answer counts as failed
      {5, 0, {0, 150, 200, 302, 404, 500}},
      {-3, 0, {0, 150, 200, 302, 404, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    whpb::ListWebhookRecordsByClientIdRequest req;
    req.set_client_id("c1");
    req.set_status(static_cast<whpb::Status>(c.status));
    req.set_page(1);
    req.set_page_size(-1);
    auto r = handler_->ListWebhookRecordsByClientId(ctx_, req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(service_->lastList->status, c.passed);
    std::vector<int32_t> got;
    for (const auto& item : r->items()) got.push_back(item.status_code());
    // The comparison includes the order: records come back in the order they were planted.
    EXPECT_EQ(got, c.codes);
    // The total is counted after the status filter, so status 1 gives 2 and not 6.
    EXPECT_EQ(r->pagination().total(), static_cast<int32_t>(c.codes.size()));
  }
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
