// The webhook handler served as the API server serves it, over a webhook
// service in memory: REST routes bound in process (the JSON the console
// reads and writes, binding and validation failures as HTTP 400) and the
// same methods reached by direct gRPC callers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/protogen/v1alpha1/webhook/webhook.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/handler/webhook_handler.h"
#include "internal/apiserver/handler/webhook_handler_test_support.h"

namespace orvane::apiserver::handler::testing {
namespace {

// Runs the real webhook handler behind a served API, with a service in memory in place of the
// store. A test sends REST calls through Rest or opens a gRPC stub on the server's channel, then
// compares the answers with what the service holds. The tests also reach into the service's
// webhooks and records directly, to seed rows or to prove that a refused call stored nothing.
// GoogleTest builds a new fixture for each test, so no rows carry over from one to the next.
class WebhookServed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = server_.Start(NewWebhookHandler(service_));
    // A fatal failure in SetUp keeps the test body from running against a server that did not
    // start.
    ASSERT_TRUE(r) << r.error().text();
  }

  Reply Rest(std::string method, std::string path, std::string body = "") {
    return server_.Call(std::move(method), std::move(path), std::move(body));
  }

  // Declared before server_, so it exists before the server and is destroyed after it. Keep this
  // order.
  std::shared_ptr<MemoryWebhookService> service_ = std::make_shared<MemoryWebhookService>();
  ServedHandler server_;
};

TEST_F(WebhookServed, TheConsoleManagesAWebhookOverRest) {
  // Catches a method that was added to the service but not bound, or the reverse.
  EXPECT_EQ(server_.methods().ServiceMethods("v1alpha1.webhook.Webhook").size(), 7u);

  // Leaves out resourceType on purpose; the read below shows it stored as user.
  Reply created = Rest("POST", "webhook",
                       R"({"name":"on login","clientId":"app","action":"action_login","url":"http://r/{{$$.ID$$}}",)"
                       R"("method":"method_post","headers":"{\"X-A\":\"1\"}","requestParameter":"{}"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, "{}");
  ASSERT_EQ(service_->webhooks.size(), 1u);
  // The create answer carries no id, so it is taken from the service's own row.
  const int64_t id = service_->webhooks[0].Id;
  // A fixed time makes the exact comparison below possible; updatedAt is left unset and reads "0".
  service_->webhooks[0].CreatedAt = types::Time::NewTimeMS(1700000000000);
  const std::string path = "webhook/" + std::to_string(id);

  Reply got = Rest("GET", path + "?clientId=app");
  ASSERT_EQ(got.status, 200) << got.body;
  // Compares the whole object, so a missing or additional member fails the test as well as a wrong
  // value.
  EXPECT_EQ(got.Json(), json::parse(R"({"webhookInfo":{"id":)" + std::to_string(id) + R"(,"name":"on login",)"
                                    R"("clientId":"app","resourceType":"resource_type_user","action":"action_login",)"
                                    R"("url":"http://r/{{$$.ID$$}}","method":"method_post",)"
                                    R"("headers":"{\"X-A\":\"1\"}",)"
                                    R"("requestParameter":"{}","createdAt":"1700000000000","updatedAt":"0"}})"));
  // Another client's page cannot read it.
  Reply foreign = Rest("GET", path + "?clientId=other");
  EXPECT_EQ(foreign.status, 400);
  // The text is the same as for an id that does not exist, so the answer does not reveal that the
  // webhook is there.
  EXPECT_EQ(foreign.message(), "record not found");

  // The path's id wins over the body's; the method is stored as PATCH.
  Reply updated = Rest("PUT", path, R"({"id":999,"name":"renamed","clientId":"app","method":"method_patch"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(service_->webhooks[0].Name, "renamed");
  EXPECT_EQ(service_->webhooks[0].Method, "PATCH");

  // Mixes client_id with pageSize to show that the query accepts both spellings of a field name.
  Reply list = Rest("GET", "webhook?client_id=app&page=1&pageSize=-1");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.Json()["items"].size(), 1u);
  EXPECT_EQ(list.Json()["items"][0]["method"], "method_patch");
  EXPECT_EQ(list.Json()["pagination"], json::parse(R"({"page":1,"pageSize":-1,"total":1})"));

  EXPECT_EQ(Rest("DELETE", path).body, "{}");
  EXPECT_TRUE(service_->webhooks.empty());
  // Without page and pageSize both read as 0 and are echoed so. The empty list still appears as []
  // instead of being left out.
  Reply empty = Rest("GET", "webhook?clientId=app");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Json(), json::parse(R"({"items":[],"pagination":{"page":0,"pageSize":0,"total":0}})"));
}

TEST_F(WebhookServed, RecordsReadOverRestWithNamesNumbersAndTheQuotedResponse) {
  domain::WebhookRecord r;
  r.Id = 5;
  r.ClientId = "app";
  r.WebhookId = 2;
  r.WebhookName = "hook";
  r.ResourceType = "user";
  r.Action = "CREATE";
  r.Method = "POST";
  // The case without an HTTP answer, which has to be shown as response_failed.
  r.StatusCode = 0;
  r.EventData = domain::StringJSON(R"({"Name":"a"})");
  r.Request = domain::StringJSON(R"({"method":"POST"})");
  r.Response = domain::StringJSON(R"({"body":"x"})");
  r.ErrMessage = "connection refused";
  // Placed in the service directly, since none of the handler's seven methods creates a record.
  service_->records.push_back(r);

  Reply got = Rest("GET", "webhook-record/5?clientId=app");
  ASSERT_EQ(got.status, 200) << got.body;
  const json info = got.Json()["webhookRecordInfo"];
  EXPECT_EQ(info["status"], "response_failed");
  EXPECT_EQ(info["statusCode"], 0);
  EXPECT_EQ(info["method"], "method_post");
  EXPECT_EQ(info["eventData"], R"({"Name":"a"})");
  EXPECT_EQ(info["request"], R"({"method":"POST"})");
  // One more level of quoting: the member's text is itself a JSON string.
  EXPECT_EQ(info["response"], R"("{\"body\":\"x\"}")");
  // One parse gives back the stored text, still a string and not an object.
  EXPECT_EQ(json::parse(info["response"].get<std::string>()), R"({"body":"x"})");
  EXPECT_EQ(info["eventTime"], "0");

  // The filter is given by name here and by number below; 1 stands for successful. The single
  // record has code 0, so the first count is 1 and the second 0.
  Reply failed = Rest("GET", "webhook-record?clientId=app&status=failed");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.Json()["pagination"]["total"], 1);
  Reply successful = Rest("GET", "webhook-record?clientId=app&status=1");
  ASSERT_EQ(successful.status, 200) << successful.body;
  EXPECT_EQ(successful.Json()["pagination"]["total"], 0);
  EXPECT_EQ(successful.Json()["items"], json::array());
}

TEST_F(WebhookServed, RefusalsAnswer400WithTheirText) {
  const std::string min1 = "value length must be at least 1 runes";
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string message;  // a prefix
  };
  // An empty message matches any text, so those rows check the status and the code alone. The
  // first row sends no body and expects the three violations joined in one message. In the row
  // with webhook/abc, the path value cannot be bound to the numeric id.
  const Case cases[] = {
      {"POST", "webhook", "",
       "invalid CreateWebhookRequest.Name: " + min1 + "; invalid CreateWebhookRequest.ClientId: " + min1 +
           "; invalid CreateWebhookRequest.Url: " + min1},
      {"POST", "webhook", R"({"name":"n","clientId":"c","url":"u","action":9})", "unknown webhookAction: 9"},
      {"POST", "webhook", R"({"name":"n","clientId":"c","url":"u","resourceType":1})",
       "unknown webhookResourceType: 1"},
      {"POST", "webhook", "not json", ""},
      {"GET", "webhook", "", "invalid ListWebhooksByClientIdRequest.ClientId: " + min1},
      {"GET", "webhook/abc?clientId=c", "", "type mismatch, parameter: id, error: "},
      {"GET", "webhook/0?clientId=c", "", "invalid GetWebhookRequest.Id: value must be greater than 0"},
      {"GET", "webhook/1", "", "invalid GetWebhookRequest.ClientId: " + min1},
      {"GET", "webhook-record/0?clientId=c", "", "invalid GetWebhookRecordRequest.Id: value must be greater than 0"},
      {"GET", "webhook-record/1?clientId=c", "", "record not found"},
      {"GET", "webhook-record?clientId=c&status=broken", "", ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    Reply r = Rest(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // 3 is the gRPC code INVALID_ARGUMENT, carried in the REST error body.
    EXPECT_EQ(r.Json()["code"], 3) << r.body;
    EXPECT_TRUE(r.message().starts_with(c.message)) << r.message();
  }
  // None of the refused POST requests reached the store.
  EXPECT_TRUE(service_->webhooks.empty());
}

TEST_F(WebhookServed, DirectGrpcCallersReachTheSameMethods) {
  // The number serves as both id and status code, giving one successful and one failed record.
  for (int64_t code : {200, 404}) {
    domain::WebhookRecord r;
    r.Id = code;
    r.ClientId = "app";
    r.ResourceType = "user";
    r.Action = "LOGOUT";
    r.Method = "DELETE";
    r.StatusCode = code;
    service_->records.push_back(r);
  }
  auto stub = whpb::Webhook::NewStub(server_.Channel());
  // A status outside the enumeration travels over gRPC and lists everything.
  whpb::ListWebhookRecordsByClientIdRequest req;
  req.set_client_id("app");
  // REST refuses an unknown status name such as "broken", but a gRPC caller can send any number. 5
  // has no case in statusToDomain, so both records are listed.
  req.set_status(static_cast<whpb::Status>(5));
  req.set_page(1);
  req.set_page_size(-1);
  whpb::ListWebhookRecordsByClientIdResponse out;
  grpc::ClientContext call;
  auto status = stub->ListWebhookRecordsByClientId(&call, req, &out);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(out.items_size(), 2);
  EXPECT_EQ(out.items(0).action(), whpb::action_logout);
  // The second record is the one with code 404.
  EXPECT_EQ(out.items(1).status(), whpb::response_failed);

  whpb::CreateWebhookRequest create;
  create.set_name("n");
  create.set_client_id("app");
  create.set_url("u");
  // Resource type and action stay unset and convert without a refusal, so the check reaches the
  // method. 7 lies outside its five entries.
  create.set_method(static_cast<whpb::Method>(7));
  whpb::CreateWebhookResponse created;
  // A grpc::ClientContext serves a single call, so the second call needs its own.
  grpc::ClientContext call2;
  status = stub->CreateWebhook(&call2, create, &created);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "unknown webhookMethod: 7");
  // The refusal came before the service was called, so nothing was stored.
  EXPECT_TRUE(service_->webhooks.empty());
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
