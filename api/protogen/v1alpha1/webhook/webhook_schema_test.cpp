// The webhook API schema as clients see it: the service and its seven REST
// routes served by the gateway in process, the field numbers and names of
// the wire contract, the enumerations, and the messages in JSON.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/webhook/webhook.grpc.pb.h"
#include "api/protogen/v1alpha1/webhook/webhook.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/protojson/protojson.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::webhook_schema_test {
namespace {

namespace wh = v1alpha1::webhook;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::EnumTable;
using testsupport::ErrorMessage;
using testsupport::FieldSignature;
using testsupport::HttpPath;
using testsupport::HttpVerb;
using testsupport::MessageJson;

// The fully qualified name, package first and without a leading dot, as the descriptor pool
// expects it. The route fixture is set up with the same name.
constexpr const char* kService = "v1alpha1.webhook.Webhook";
// The tables below list paths without this prefix; the tests put it in front before comparing or
// sending.
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1";

// Looks the service up by name among the schemas linked into the program. The result is null if
// none has that name, which the first test checks before using it.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

TEST(WebhookSchema, ServiceMethodsInOrderWithTheirRoutes) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(wh::Webhook::service_full_name(), std::string(kService));
  // method, request, response, verb, path (after the prefix), body
  const std::vector<std::vector<std::string>> want = {
      {"CreateWebhook", "CreateWebhookRequest", "CreateWebhookResponse", "POST", "/webhook", "*"},
      {"GetWebhook", "GetWebhookRequest", "GetWebhookResponse", "GET", "/webhook/{id}", ""},
      {"ListWebhooksByClientId", "ListWebhooksByClientIdRequest", "ListWebhooksByClientIdResponse", "GET",
       "/webhook", ""},
      {"UpdateWebhook", "UpdateWebhookRequest", "UpdateWebhookResponse", "PUT", "/webhook/{id}", "*"},
      {"DeleteWebhook", "DeleteWebhookRequest", "DeleteWebhookResponse", "DELETE", "/webhook/{id}", ""},
      {"GetWebhookRecord", "GetWebhookRecordRequest", "GetWebhookRecordResponse", "GET", "/webhook-record/{id}", ""},
      {"ListWebhookRecordsByClientId", "ListWebhookRecordsByClientIdRequest", "ListWebhookRecordsByClientIdResponse",
       "GET", "/webhook-record", ""},
  };
  // The counts must agree before the loop, which uses the method's index to pick its row. The
  // table is therefore tied to declaration order: swapping two methods in the schema fails even if
  // their routes stay the same.
  ASSERT_EQ(sd->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want[i][0]);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.webhook." + want[i][1]);
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.webhook." + want[i][2]);
    // The call name is a slash, the full service name, another slash and the method, for example
    // /v1alpha1.webhook.Webhook/GetWebhook.
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.webhook.Webhook/" + m->name());
    // Reading an extension that is not set gives a default instance rather than an error, so a
    // method without a route has to be caught here, before its empty rule is compared.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    EXPECT_EQ(HttpVerb(rule), want[i][3]);
    EXPECT_EQ(HttpPath(rule), kPrefix + want[i][4]);
    // A "*" means the whole HTTP body is decoded into the request message. An empty value means
    // the body is not bound, so the fields come from the path and the query.
    EXPECT_EQ(rule.body(), want[i][5]);
  }
}

TEST(WebhookSchema, EnumerationsAndTheirNumbers) {
  const FileDescriptor* file = Service()->file();
  // Each text is a value's name and number. The value 0 is what an omitted field reads as, so a
  // create request without an action means action_create. Value names share the scope of the
  // package, not of their enumeration, so Status and StatusResponse could not both declare
  // "failed".
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"ResourceType", {"resource_type_user=0"}},
      {"Action", {"action_create=0", "action_update=1", "action_delete=2", "action_login=3", "action_logout=4"}},
      {"Method", {"method_get=0", "method_post=1", "method_put=2", "method_delete=3", "method_patch=4"}},
      {"Status", {"all=0", "successful=1", "failed=2"}},
      {"StatusResponse", {"response_unknown=0", "response_successful=1", "response_failed=2"}},
  };
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(file->enum_type(i)->name(), want[i].first);
    EXPECT_EQ(EnumTable(file->enum_type(i)), want[i].second);
  }
}

// The messages in declaration order with every field; the numbers are the
// wire contract (the update request shifts the create fields by one behind
// its id, the two list requests put the client id last and first).
TEST(WebhookSchema, MessagesInDeclarationOrderWithTheirFields) {
  // A field is written as name=number:type, with [] before the type of a repeated field, and an
  // empty text is a message without fields. Renumbering breaks clients already in use, whereas a
  // new field under an unused number is the compatible kind of change; either one needs this table
  // updated.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"CreateWebhookRequest",
       "name=1:string client_id=2:string resource_type=3:ResourceType action=4:Action url=5:string "
       "method=6:Method headers=7:string request_parameter=8:string"},
      {"CreateWebhookResponse", ""},
      {"GetWebhookRequest", "id=1:int32 client_id=2:string"},
      {"GetWebhookResponse", "webhook_info=1:WebhookInfo"},
      {"ListWebhooksByClientIdRequest", "search=1:string page_size=2:int32 page=3:int32 client_id=4:string"},
      {"ListWebhooksByClientIdResponse", "items=1:[]WebhookInfo pagination=2:Pagination"},
      {"UpdateWebhookRequest",
       "id=1:int32 name=2:string client_id=3:string resource_type=4:ResourceType action=5:Action url=6:string "
       "method=7:Method headers=8:string request_parameter=9:string"},
      {"UpdateWebhookResponse", ""},
      {"DeleteWebhookRequest", "id=1:int32"},
      {"DeleteWebhookResponse", ""},
      {"GetWebhookRecordRequest", "id=1:int32 client_id=2:string"},
      {"GetWebhookRecordResponse", "webhook_record_info=1:WebhookRecordInfo"},
      {"ListWebhookRecordsByClientIdRequest",
       "client_id=1:string search=2:string status=3:Status page_size=4:int32 page=5:int32"},
      {"ListWebhookRecordsByClientIdResponse", "items=1:[]WebhookRecordInfo pagination=2:Pagination"},
      {"WebhookInfo",
       "id=1:int32 name=2:string client_id=3:string resource_type=4:ResourceType action=5:Action url=6:string "
       "method=7:Method headers=8:string request_parameter=9:string created_at=10:string updated_at=11:string"},
      {"WebhookRecordInfo",
       "id=1:int32 client_id=2:string webhook_id=3:int32 webhook_name=4:string resource_type=5:ResourceType "
       "action=6:Action url=7:string method=8:Method event_time=9:string event_data=10:string "
       "status_code=11:int32 status=12:StatusResponse requested_at=13:string request=14:string "
       "responded_at=15:string response=16:string err_message=17:string"},
      {"Pagination", "page=1:int32 page_size=2:int32 total=3:int32"},
  };
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.webhook");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->extension_count(), 0);
  // The schema must not import other files of this API tree. Pagination, for example, is declared
  // in this file itself.
  for (int i = 0; i < file->dependency_count(); ++i) {
    EXPECT_FALSE(file->dependency(i)->name().starts_with("api/protogen/")) << file->dependency(i)->name();
  }
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(FieldSignature(d), want[i].second);
    // This also rules out map fields, because protobuf generates a nested entry type for each of
    // them.
    EXPECT_EQ(d->nested_type_count(), 0);
    // Proto3 "optional" fields count here too, as each is wrapped in a synthetic oneof. Without
    // any, a plain field that was left out cannot be told from one set to zero or to an empty
    // text.
    EXPECT_EQ(d->oneof_decl_count(), 0);
  }
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

class WebhookRoutes : public testsupport::GatewayRoutesTest {
 protected:
  // The tests below rely on state kept by the base class: calls_ collects the method name and the
  // request as JSON for each call that gets through, and fail_with_, when set, is the error the
  // method answers with.
  WebhookRoutes() : GatewayRoutesTest(kService, {.content_type = "text/plain"}) {}
};

// The JSON form writes unset fields too: texts as "", enumerations by the name of their value 0.
constexpr const char* kEmptyCreate =
    R"({"name":"","clientId":"","resourceType":"resource_type_user","action":"action_create","url":"",)"
    R"("method":"method_get","headers":"","requestParameter":""})";

TEST_F(WebhookRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;  // after the prefix
    const char* body;
    const char* method;
    const char* request;  // the request the method got, as JSON
  };
  // Path ids follow integer-literal syntax: 0x10 is 16, 012 is octal and gives 10, and the
  // underscore in -1_0 is a separator, so it gives -10. GET and DELETE do not bind a body, which
  // is why "{not json" does no harm there. status=failed and status=2 in the query lead to the
  // same request.
  const Case cases[] = {
      // An empty body is the empty request; the query string is not read.
      {"POST", "/webhook?name=x&x=%zz", "", "CreateWebhook", kEmptyCreate},
      // Enumerations by name or by number; a number outside the enumeration
      // passes to the handler; unknown members are ignored.
      {"POST", "/webhook",
       R"({"name":"n","client_id":"c","resourceType":0,"action":"action_login","url":"u","method":4,)"
       R"("headers":"{}","requestParameter":"{\"a\":1}","extra":[1]})",
       "CreateWebhook",
       R"({"name":"n","clientId":"c","resourceType":"resource_type_user","action":"action_login","url":"u",)"
       R"("method":"method_patch","headers":"{}","requestParameter":"{\"a\":1}"})"},
      {"POST", "/webhook", R"({"action":9,"resourceType":1})", "CreateWebhook",
       R"({"name":"","clientId":"","resourceType":1,"action":9,"url":"","method":"method_get","headers":"",)"
       R"("requestParameter":""})"},
      // Path ids in integer-literal form; the query fills the rest.
      {"GET", "/webhook/0x10?clientId=c1", "", "GetWebhook", R"({"id":16,"clientId":"c1"})"},
      {"GET", "/webhook/-1_0?client_id=c1", "", "GetWebhook", R"({"id":-10,"clientId":"c1"})"},
      {"GET", "/webhook/7", "{not json", "GetWebhook", R"({"id":7,"clientId":""})"},
      // Both spellings of a field name are one request; unknown keys are ignored.
      {"GET", "/webhook?client_id=c&search=s&page=2&page_size=-1&foo=1", "", "ListWebhooksByClientId",
       R"({"search":"s","pageSize":-1,"page":2,"clientId":"c"})"},
      {"GET", "/webhook?clientId=c&search=s&page=2&pageSize=-1", "", "ListWebhooksByClientId",
       R"({"search":"s","pageSize":-1,"page":2,"clientId":"c"})"},
      // Body first, then the path: the path's id wins.
      {"PUT", "/webhook/7", R"({"id":9,"name":"","method":"method_put"})", "UpdateWebhook",
       R"({"id":7,"name":"","clientId":"","resourceType":"resource_type_user","action":"action_create",)"
       R"("url":"","method":"method_put","headers":"","requestParameter":""})"},
      {"DELETE", "/webhook/012", "not JSON", "DeleteWebhook", R"({"id":10})"},
      {"GET", "/webhook-record/3?clientId=c", "", "GetWebhookRecord", R"({"id":3,"clientId":"c"})"},
      {"GET", "/webhook-record?clientId=c&status=failed", "", "ListWebhookRecordsByClientId",
       R"({"clientId":"c","search":"","status":"failed","pageSize":0,"page":0})"},
      {"GET", "/webhook-record?clientId=c&status=2", "", "ListWebhookRecordsByClientId",
       R"({"clientId":"c","search":"","status":"failed","pageSize":0,"page":0})"},
  };
  // Counts the successful calls for each method, so that the check after the loop can tell whether
  // the table left a route out.
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // The recorder keeps its entries between requests, so without clearing it the second case
    // would already see two calls.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    // A wrong number of calls is reported and the case skipped, not the whole test, so the
    // remaining routes are still tried. The skip also keeps calls_[0] from being read when nothing
    // was recorded.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    // Compared as text, so member order matters: fields come in declaration order, not in the
    // order of the query. For the webhook list that is search, pageSize, page, clientId.
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // Seven is the number of methods in the service; a method added to the schema needs a case above
  // and a new number here.
  EXPECT_EQ(reached.size(), 7u);
}

TEST_F(WebhookRoutes, BindingFailuresAnswer400WithoutCallingTheMethod) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    // Matched against the start of the message only, so the conversion error that follows "error:
    // " is left open.
    const char* message_prefix;
  } cases[] = {
      {"GET", "/webhook/abc", "", "type mismatch, parameter: id, error: "},
      {"GET", "/webhook/2147483648", "", "type mismatch, parameter: id, error: "},
      {"PUT", "/webhook/1.5", "{}", "type mismatch, parameter: id, error: "},
      {"DELETE", "/webhook/-2147483649", "", "type mismatch, parameter: id, error: "},
      {"GET", "/webhook-record/x", "", "type mismatch, parameter: id, error: "},
      {"POST", "/webhook", "{", ""},
      {"POST", "/webhook", R"({"action":"action_rename"})", ""},
      {"POST", "/webhook", R"({"name":5})", ""},
      {"PUT", "/webhook/1", R"({"method":"TRACE"})", ""},
      {"GET", "/webhook-record?clientId=c&status=broken", "", ""},
      {"GET", "/webhook-record?clientId=c&status=5", "", ""},
      {"GET", "/webhook?clientId=a&clientId=b", "", "too many values for field \"client_id\": a, b"},
      {"GET", "/webhook?clientId=c&page=x", "", "parsing field \"page\": "},
  };
  // The path ids include the first values beyond each end of int32, 2147483648 and -2147483649. A
  // status of 5 in the query is refused, although an unknown number in a JSON body passes to the
  // method. The error for a repeated clientId names the field client_id, whichever spelling the
  // client used.
  for (const auto& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // Code 3 is gRPC's InvalidArgument, which the gateway answers as HTTP 400. The check also
    // fixes that the code is the first member of the error body.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_TRUE(ErrorMessage(r).starts_with(c.message_prefix)) << ErrorMessage(r);
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(WebhookRoutes, MethodErrorsPassThroughAndEmptyAnswersAreEmptyObjects) {
  http::Response ok = Serve("DELETE", std::string(kPrefix) + "/webhook/1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}");

  // An error from the method itself, unlike the binding failures above. The client sees the same
  // status 400 for this code, so only the message tells the two apart, and it must arrive
  // unchanged.
  fail_with_ = rpc::StatusError(rpc::Code::kInvalidArgument, "record not found");
  http::Response r = Serve("GET", std::string(kPrefix) + "/webhook/1?clientId=c");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorMessage(r), "record not found");
  // The fixture keeps the error until it is reset, and the calls until they are cleared. Both are
  // undone so that the last request starts fresh and the final check speaks of that request alone.
  fail_with_.reset();
  calls_.clear();
  // A known path with a verb it has no route for answers 501, not 404 or 405.
  EXPECT_EQ(Serve("POST", std::string(kPrefix) + "/webhook-record").status, 501);  // GET only
  EXPECT_TRUE(calls_.empty());
}

// ---------------------------------------------------------------------------
// JSON form of the answers

TEST(WebhookJson, AnswersWriteEveryFieldUnderItsJsonName) {
  struct Case {
    const char* name;
    // A factory rather than a finished message: each case builds its own object when the loop
    // reaches it, and the lambdas' pointers to different message types convert to the common base
    // type.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* json;
  };
  // An unset embedded message is written as null, an empty list as [], and a message without
  // fields as {}. Once an embedded message exists, its fields all appear, zeros included.
  const Case cases[] = {
      {"empty list", [] { return std::make_unique<wh::ListWebhooksByClientIdResponse>(); },
       R"({"items":[],"pagination":null})"},
      {"get without webhook", [] { return std::make_unique<wh::GetWebhookResponse>(); }, R"({"webhookInfo":null})"},
      {"empty create answer", [] { return std::make_unique<wh::CreateWebhookResponse>(); }, "{}"},
      {"webhook page",
       [] {
         auto m = std::make_unique<wh::ListWebhooksByClientIdResponse>();
         // Setting the total also creates the pagination object, which therefore appears with page
         // and pageSize 0 instead of as null.
         m->mutable_pagination()->set_total(1);
         auto* w = m->add_items();
         w->set_id(3);
         w->set_action(wh::action_logout);
         w->set_method(wh::method_patch);
         // The timestamp fields are texts in the schema, so this appears in the JSON as "0" with
         // quotes, not as a number.
         w->set_created_at("0");
         return m;
       },
       R"({"items":[{"id":3,"name":"","clientId":"","resourceType":"resource_type_user","action":"action_logout",)"
       R"("url":"","method":"method_patch","headers":"","requestParameter":"","createdAt":"0","updatedAt":""}],)"
       R"("pagination":{"page":0,"pageSize":0,"total":1}})"},
      {"record",
       [] {
         auto m = std::make_unique<wh::GetWebhookRecordResponse>();
         auto* r = m->mutable_webhook_record_info();
         r->set_id(1);
         r->set_webhook_id(2);
         r->set_method(wh::method_post);
         r->set_status_code(404);
         r->set_status(wh::response_failed);
         // The stored text has its own quotes and backslashes, and the writer escapes each of them
         // again: a quote becomes \", and the pair \" becomes \\\". The text is thus passed on as
         // a string and not embedded as JSON.
         r->set_response(R"("{\"a\":1}")");
         return m;
       },
       R"({"webhookRecordInfo":{"id":1,"clientId":"","webhookId":2,"webhookName":"",)"
       R"("resourceType":"resource_type_user","action":"action_create","url":"","method":"method_post",)"
       R"("eventTime":"","eventData":"","statusCode":404,"status":"response_failed","requestedAt":"",)"
       R"("request":"","respondedAt":"","response":"\"{\\\"a\\\":1}\"","errMessage":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact text comparison, so it also fixes the order of members and that no blanks are
    // written between them.
    EXPECT_EQ(MessageJson(*c.make()), c.json);
  }
}

TEST(WebhookJson, RequestBodiesDecodeNamesAndNumbers) {
  wh::CreateWebhookRequest create;
  // The body mixes the forms a client may send: a field by its proto name, one enumeration by name
  // and the other by number, where 3 is method_delete.
  ASSERT_TRUE(protojson::Unmarshal(R"({"request_parameter":"{}","action":"action_delete","method":3})", &create));
  EXPECT_EQ(create.request_parameter(), "{}");
  EXPECT_EQ(create.action(), wh::action_delete);
  EXPECT_EQ(create.method(), wh::method_delete);
  // A number outside the enumeration is kept as it is.
  ASSERT_TRUE(protojson::Unmarshal(R"({"action":9})", &create));
  EXPECT_EQ(static_cast<int>(create.action()), 9);
  wh::ListWebhookRecordsByClientIdRequest list;
  ASSERT_TRUE(protojson::Unmarshal(R"({"client_id":"c","status":"successful","pageSize":-1})", &list));
  EXPECT_EQ(list.client_id(), "c");
  EXPECT_EQ(list.status(), wh::successful);
  // Decoding does not check ranges, so a negative page size arrives as sent.
  EXPECT_EQ(list.page_size(), -1);
  // "failure" is not a value of Status, whose names are all, successful and failed. Decoding must
  // report it instead of falling back to the value 0, which would turn a misspelt filter into
  // "all".
  EXPECT_FALSE(protojson::Unmarshal(R"({"status":"failure"})", &list));
}

}  // namespace
}  // namespace orvane::webhook_schema_test
