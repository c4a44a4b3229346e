// The in-app message API schema as clients see it: the service and its seven
// REST routes through the gateway (the literal routes winning over
// messages/{id}), the binding of path, query and body, the JSON forms, and
// the field rules with their exact texts.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/message/message.grpc.pb.h"
#include "api/protogen/v1alpha1/message/message.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/protojson/protojson.h"
#include "pkg/rpc/method_table.h"
#include "pkg/validate/validate.h"
#include "test/support/schema_test_support.h"

namespace orvane::message_schema_test {
namespace {

namespace mp = v1alpha1::message;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::ErrorMessage;
using testsupport::FieldSignature;
using testsupport::MessageJson;

// Follows the message API from its descriptors through the gateway to its JSON text and field
// rules. The descriptor tests compare the schema with tables in declaration order, and the
// MessageRoutes tests send requests with Serve and read the bound message back from calls_.
// Binding and rules are tested apart: "/messages/-1" and a page size of 0 reach their methods in
// the route test, while the validation test calls the validator directly and sees the same values
// refused.
constexpr const char* kService = "v1alpha1.message.Message";
// Joined in front of the paths in the tables, which are written without it.
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1";

// Null when no service of that name is registered, which the first test asserts against.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// Table rows are read by position, 0 for the method up to 3 for the body, and row i must describe
// method i of the service.
TEST(MessageSchema, ServiceMethodsInOrderWithTheirRoutes) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(mp::Message::service_full_name(), std::string(kService));
  // method, verb, path, body
  const std::vector<std::vector<std::string>> want = {
      {"ListMessages", "GET", "/messages", ""},
      {"GetMessage", "GET", "/messages/{id}", ""},
      {"GetSystemMessage", "GET", "/messages/system/system-message", ""},
      {"ToggleUnreadMessage", "GET", "/messages/toggle-unread", ""},
      {"DeleteMessages", "POST", "/messages/delete", "*"},
      {"SetReadMessages", "POST", "/read-messages", "*"},
      {"GetMessagesCount", "GET", "/messages/count", ""},
  };
  // Ends the test on a mismatch, since want[i] is read for each method below.
  ASSERT_EQ(sd->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want[i][0]);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    // Message names are built from the method name, so ListMessages must take
    // v1alpha1.message.ListMessagesRequest. A method that shares or renames a message fails here.
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.message." + m->name() + "Request");
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.message." + m->name() + "Response");
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.message.Message/" + m->name());
    // A method without the annotation yields a default rule with no pattern set, not an error.
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(testsupport::HttpVerb(rule), want[i][1]);
    EXPECT_EQ(testsupport::HttpPath(rule), std::string(kPrefix) + want[i][2]);
    EXPECT_EQ(rule.body(), want[i][3]);
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
}

// Signatures put [] before the type of a repeated field and give messages and enums by their short
// names. They hold the schema's own spelling, which mixes unreadCount and readTotal with page_size
// and created_at.
TEST(MessageSchema, MessagesAndTheReadTypeEnumeration) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ListMessagesRequest", "unreadCount=1:bool search=2:string read=3:ReadType page=4:int32 page_size=5:int32"},
      {"ListMessagesResponse", "items=1:[]MessageInfo pagination=2:Pagination"},
      {"Pagination", "total=1:int32 page=2:int32 page_size=3:int32"},
      {"MessageInfo",
       "id=1:int32 type=2:string subject=3:string message=4:string read=5:ReadType created_at=6:string"},
      {"GetMessageRequest", "id=1:int32"},
      {"GetMessageResponse", "message=1:MessageInfo"},
      {"ToggleUnreadMessageRequest", "id=1:int32 next=2:bool"},
      {"ToggleUnreadMessageResponse", "message=1:MessageInfo"},
      {"DeleteMessagesRequest", "ids=1:[]int32"},
      {"DeleteMessagesResponse", ""},
      {"SetReadMessagesRequest", "all=1:bool ids=2:[]int32"},
      {"SetReadMessagesResponse", ""},
      {"GetMessagesCountRequest", ""},
      {"GetMessagesCountResponse", "total=1:int32 readTotal=2:int32 unreadTotal=3:int32"},
      {"GetSystemMessageRequest", ""},
      {"GetSystemMessageResponse", "message=1:string show=2:bool"},
  };
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.message");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    // The table name is used for the trace, so a misplaced message is reported under the name that
    // was expected there.
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(file->message_type(i)->name(), want[i].first);
    EXPECT_EQ(FieldSignature(file->message_type(i)), want[i].second);
  }
  ASSERT_EQ(file->enum_type_count(), 1);
  // Zero is the proto3 default, so a request that leaves out read means "all".
  EXPECT_EQ(testsupport::EnumTable(file->enum_type(0)), (std::vector<std::string>{"all=0", "read=1", "unread=2"}));
  // The default JSON name drops the underscore and raises the next letter, page_size to pageSize,
  // while a name without underscores, such as readTotal below, stays as it is.
  EXPECT_EQ(mp::ListMessagesRequest::descriptor()->FindFieldByName("page_size")->json_name(), "pageSize");
  EXPECT_EQ(mp::MessageInfo::descriptor()->FindFieldByName("created_at")->json_name(), "createdAt");
  EXPECT_EQ(mp::GetMessagesCountResponse::descriptor()->FindFieldByName("readTotal")->json_name(), "readTotal");
}

class MessageRoutes : public testsupport::GatewayRoutesTest {
 protected:
  MessageRoutes() : GatewayRoutesTest(kService) {}
};

// Sends each case through the gateway and compares the message the method received with the
// expected JSON text, in which unset fields are written with their zero values.
TEST_F(MessageRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    const char* method;
    const char* request;  // as protojson
  };
  // The cases also fix how values are read. "50%25" is unescaped to "50%", and read accepts the
  // name "unread" or its number 2. An id in the path wins over one in the query, so
  // "/messages/12?id=99" gives 12, and "0x0c" is read as hexadecimal, also 12. Unknown parameters
  // such as read_x are ignored, and repeated ids in a body keep their order and duplicates.
  const Case cases[] = {
      {"GET", "/messages?unreadCount=true&search=50%25&read=unread&page=2&page_size=10&x=1", "", "ListMessages",
       R"({"unreadCount":true,"search":"50%","read":"unread","page":2,"pageSize":10})"},
      {"GET", "/messages?read=2&pageSize=10", "", "ListMessages",
       R"({"unreadCount":false,"search":"","read":"unread","page":0,"pageSize":10})"},
      {"GET", "/messages?read=read&read_x=1", "", "ListMessages",
       R"({"unreadCount":false,"search":"","read":"read","page":0,"pageSize":0})"},
      // The literal routes are not taken for an id, and the query string of
      // the routes without query fields is not read.
      {"GET", "/messages/count?x=%zz", "", "GetMessagesCount", "{}"},
      {"GET", "/messages/toggle-unread?id=7&next=true", "", "ToggleUnreadMessage", R"({"id":7,"next":true})"},
      {"GET", "/messages/toggle-unread", "", "ToggleUnreadMessage", R"({"id":0,"next":false})"},
      {"GET", "/messages/system/system-message?x=1", "", "GetSystemMessage", "{}"},
      {"GET", "/messages/12?id=99", "", "GetMessage", R"({"id":12})"},
      {"GET", "/messages/0x0c", "", "GetMessage", R"({"id":12})"},
      {"GET", "/messages/-1", "", "GetMessage", R"({"id":-1})"},
      {"POST", "/messages/delete", R"({"ids":[3,1,3],"other":true})", "DeleteMessages", R"({"ids":[3,1,3]})"},
      {"POST", "/messages/delete", "", "DeleteMessages", R"({"ids":[]})"},
      {"POST", "/read-messages", R"({"all":true})", "SetReadMessages", R"({"all":true,"ids":[]})"},
      {"POST", "/read-messages", "", "SetReadMessages", R"({"all":false,"ids":[]})"},
  };
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // Keeps the count below to the calls made by this case.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    // Has to be fatal, because calls_[0] is read next.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // Seven keys, one per method of the service, show that no method was left without a case.
  EXPECT_EQ(reached.size(), 7u);
}

// The value 2147483648 is one more than an int32 can hold, so it fails like "abc" does. Errors in
// the path begin with "type mismatch, parameter", those in the query with "parsing field", and a
// field given twice has a text of its own.
TEST_F(MessageRoutes, BindingFailuresAnswer400WithoutCallingTheMethod) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    // Left empty for the body errors, where starts_with then accepts any text.
    const char* message_prefix;
  } cases[] = {
      {"GET", "/messages/abc", "", "type mismatch, parameter: id, error: "},
      {"GET", "/messages/2147483648", "", "type mismatch, parameter: id, error: "},
      {"GET", "/messages?read=5", "", "parsing field \"read\": "},
      {"GET", "/messages?read=unseen", "", "parsing field \"read\": "},
      {"GET", "/messages?page_size=1&page_size=2", "", "too many values for field \"page_size\": 1, 2"},
      {"GET", "/messages?unreadCount=maybe", "", "parsing field \"unreadCount\": "},
      {"GET", "/messages/toggle-unread?id=x", "", "parsing field \"id\": "},
      {"POST", "/messages/delete", "{", ""},
      {"POST", "/messages/delete", R"({"ids":"1"})", ""},
      {"POST", "/read-messages", R"({"all":"yes"})", ""},
  };
  for (const auto& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // The body carries gRPC code 3, INVALID_ARGUMENT, beside the HTTP status 400.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_TRUE(ErrorMessage(r).starts_with(c.message_prefix)) << ErrorMessage(r);
    // The request has to be refused while it is being bound, before the method runs.
    EXPECT_TRUE(calls_.empty());
  }
}

TEST(MessageJson, ResponsesWriteEveryFieldWithEnumerationNames) {
  mp::ListMessagesResponse list;
  // An empty repeated field is written as [], but a message field that is not set is written as
  // null.
  EXPECT_EQ(MessageJson(list), R"({"items":[],"pagination":null})");
  // The list owns the new item; the pointer is only used to fill it in place.
  auto* info = list.add_items();
  info->set_id(5);
  info->set_type("alert");
  info->set_read(mp::unread);
  info->set_created_at("2024-05-06 08:30:12.5 +0000 UTC");
  // Calling mutable_pagination creates the submessage, so it is no longer null and its unset
  // fields appear as 0.
  list.mutable_pagination()->set_total(1);
  EXPECT_EQ(MessageJson(list),
            R"({"items":[{"id":5,"type":"alert","subject":"","message":"","read":"unread",)"
            R"("createdAt":"2024-05-06 08:30:12.5 +0000 UTC"}],"pagination":{"total":1,"page":0,"pageSize":0}})");
  EXPECT_EQ(MessageJson(mp::ToggleUnreadMessageResponse()), R"({"message":null})");
  EXPECT_EQ(MessageJson(mp::SetReadMessagesResponse()), "{}");
  EXPECT_EQ(MessageJson(mp::GetMessagesCountResponse()), R"({"total":0,"readTotal":0,"unreadTotal":0})");
  EXPECT_EQ(MessageJson(mp::GetSystemMessageResponse()), R"({"message":"","show":false})");
}

// Checks the limits and the exact error texts, including how several violations are joined.
TEST(MessageValidation, RulesAndTheirTexts) {
  constexpr const char* kGte0 = "value must be greater than or equal to 0";
  constexpr const char* kGte1 = "value must be greater than or equal to 1";
  // Returns the text of the violations found, or an empty string when the message passes.
  auto check = [](const google::protobuf::Message& m) {
    auto r = validate::ValidateAll(&m);
    return r ? std::string() : r.error().text();
  };
  mp::ListMessagesRequest list;
  // In a new message page and page_size are both 0. That is allowed for the page, which starts at
  // 0, but not for the size, which starts at 1.
  EXPECT_EQ(check(list), std::string("invalid ListMessagesRequest.PageSize: ") + kGte1);
  list.set_page(-1);
  // ValidateAll goes on after the first violation and joins the texts with "; ", page before page
  // size.
  EXPECT_EQ(check(list), std::string("invalid ListMessagesRequest.Page: ") + kGte0 +
                             "; invalid ListMessagesRequest.PageSize: " + kGte1);
  // Zero and one are the smallest values the two rules accept, so this tests the limits
  // themselves.
  list.set_page(0);
  list.set_page_size(1);
  list.set_read(static_cast<mp::ReadType>(7));  // an unknown number over gRPC carries no rule
  EXPECT_EQ(check(list), "");

  mp::GetMessageRequest get;
  get.set_id(-1);
  EXPECT_EQ(check(get), std::string("invalid GetMessageRequest.Id: ") + kGte0);
  mp::ToggleUnreadMessageRequest toggle;
  toggle.set_id(-5);
  EXPECT_EQ(check(toggle), std::string("invalid ToggleUnreadMessageRequest.Id: ") + kGte0);
  // An id of 0 passes, and that is also what a toggle request without an id is bound to.
  toggle.set_id(0);
  EXPECT_EQ(check(toggle), "");
  mp::DeleteMessagesRequest del;  // no rules: the store refuses an empty list
  EXPECT_EQ(check(del), "");
}

}  // namespace
}  // namespace orvane::message_schema_test
