// The first audit API schema as clients see it: the service and its five GET
// routes served by the gateway, the field numbers and names of the wire
// contract (the report rows with capital first letters), the enumerations,
// and the messages in their JSON form.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/audit/audit.grpc.pb.h"
#include "api/protogen/v1alpha1/audit/audit.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::audit_v1alpha1_schema_test {
namespace {

namespace au = v1alpha1::audit;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::EnumTable;
using testsupport::ErrorMessage;
using testsupport::FieldSignature;
using testsupport::MessageJson;

// Checks the audit schema from both ends: the generated descriptors are compared with tables in
// declaration order, and targets are sent through a gateway run in process. The route tests use
// members of their base fixture: Lookup asks for a route, Serve sends a request, calls_ then holds
// what the methods received, and fail_with_ makes a method answer an error. calls_ has to be
// cleared before a request whose calls are counted. The last test builds messages directly and
// compares their JSON text.
constexpr const char* kService = "v1alpha1.audit.Audit";
// Common start of the five routes. The tables hold just the rest, so /clear stands for
// /apis/orvane.io/v1alpha1/audits/clear.
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1/audits";

// The pool gives null for a name it does not know, which the first test asserts against.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

TEST(AuditV1Schema, ServiceMethodsInOrderWithTheirRoutes) {
  // Method name and path after kPrefix. Row i is compared with method i, so a method added,
  // removed or moved in the service needs the same change here.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GetAutoClearAuditTime", "/clear"},         {"GetLimitRangeTime", "/limit-range"},
      {"ExternalAudit", "/external"},              {"GetAuditUserReport", "/reports/users"},
      {"GetAuditResourceReport", "/reports/resources"},
  };
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(au::Audit::service_full_name(), std::string(kService));
  // Has to be fatal: the loop indexes want by method number, and a longer service would read past
  // the table.
  ASSERT_EQ(sd->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(m->name(), want[i].first);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    // Message names follow from the method's: GetLimitRangeTime takes GetLimitRangeTimeRequest and
    // returns GetLimitRangeTimeResponse, both in the service's package.
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.audit." + m->name() + "Request");
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.audit." + m->name() + "Response");
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.audit.Audit/" + m->name());
    // GetExtension gives a default rule when the option is absent, so presence is asserted first.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    // Every route is a GET without a body.
    EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kGet);
    EXPECT_EQ(rule.get(), std::string(kPrefix) + want[i].second);
    EXPECT_EQ(rule.body(), "");
    // An empty selector makes the whole response message the HTTP body, not one of its fields.
    EXPECT_EQ(rule.response_body(), "");
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
}

// Each row pairs a message with the text FieldSignature makes of its fields: name=number:type,
// with [] before the type of a repeated field. Renaming, renumbering, retyping or adding a field
// changes that text, and moving a message shifts it to another row.
TEST(AuditV1Schema, MessagesInDeclarationOrderWithTheirFields) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Pagination", "total=1:int32 page=2:int32 page_size=3:int32"},
      {"GetAutoClearAuditTimeRequest", ""},
      {"GetAutoClearAuditTimeResponse", "kube_days=1:int32 orvane_days=2:int32"},
      {"GetLimitRangeTimeRequest", ""},
      {"GetLimitRangeTimeResponse", "day=1:int32"},
      {"ExternalAuditRequest", "externalType=1:ExternalType resourceName=2:string code=3:int32"},
      {"ExternalAuditResponse", ""},
      {"UserReport", "UserName=1:string TotalCount=2:int32 SuccessCount=3:int32 FailedCount=4:int32"},
      {"ResourceReport", "ResourceType=1:string EventName=2:string Count=3:int32"},
      {"GetAuditUserReportRequest", "start=1:string end=2:string"},
      {"GetAuditResourceReportRequest", "start=1:string end=2:string"},
      {"GetAuditUserReportResponse", "items=1:[]UserReport"},
      {"GetAuditResourceReportResponse", "items=1:[]ResourceReport"},
  };
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.audit");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
  // The HTTP annotations are the only import.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/api/annotations.proto");
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  std::map<std::string, std::string> json_names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(d->full_name(), "v1alpha1.audit." + d->name());
    EXPECT_EQ(FieldSignature(d), want[i].second);
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      // A proto3 scalar has presence only when declared optional, and none may be. Message-typed
      // fields are let through because a singular one has presence by nature.
      EXPECT_FALSE(fd->has_presence() && fd->type() != FieldDescriptor::TYPE_MESSAGE) << fd->name();
      // No field sets json_name by hand, so the names collected here are derived by protobuf: an
      // underscore goes and the next letter is raised, kube_days to kubeDays, while a leading
      // capital stays.
      EXPECT_FALSE(fd->has_json_name()) << fd->name();
      json_names[d->name() + "." + fd->name()] = fd->json_name();
    }
  }
  // JSON names as clients spell them: the camel-case and capitalised field
  // names stay as they are.
  const std::map<std::string, std::string> spelled = {
      {"GetAutoClearAuditTimeResponse.kube_days", "kubeDays"},
      {"GetAutoClearAuditTimeResponse.orvane_days", "orvaneDays"},
      {"ExternalAuditRequest.externalType", "externalType"},
      {"ExternalAuditRequest.resourceName", "resourceName"},
      {"UserReport.UserName", "UserName"},
      {"UserReport.TotalCount", "TotalCount"},
      {"UserReport.SuccessCount", "SuccessCount"},
      {"UserReport.FailedCount", "FailedCount"},
      {"ResourceReport.ResourceType", "ResourceType"},
      {"ResourceReport.EventName", "EventName"},
      {"ResourceReport.Count", "Count"},
      {"Pagination.page_size", "pageSize"},
  };
  // Looking up a missing key gives an empty text, so a field that has vanished fails here instead
  // of being skipped.
  for (const auto& [field, json] : spelled) EXPECT_EQ(json_names[field], json) << field;
}

// Pins the order of the three enumerations and their values as name=number. The value at 0 matters
// most: a request that leaves externalType out reads as loginFailed.
TEST(AuditV1Schema, EnumerationTables) {
  using V = std::vector<std::string>;
  const FileDescriptor* file = Service()->file();
  ASSERT_EQ(file->enum_type_count(), 3);
  // Comparing pointers is enough, since a generated enumeration has one descriptor in the pool.
  EXPECT_EQ(file->enum_type(0), au::StatusType_descriptor());
  EXPECT_EQ(file->enum_type(1), au::SearchType_descriptor());
  EXPECT_EQ(file->enum_type(2), au::ExternalType_descriptor());
  EXPECT_EQ(au::StatusType_descriptor()->full_name(), "v1alpha1.audit.StatusType");
  EXPECT_EQ(EnumTable(au::StatusType_descriptor()), (V{"all=0", "succeeded=1", "failed=2"}));
  EXPECT_EQ(EnumTable(au::SearchType_descriptor()), (V{"fuzzy=0", "exact=1"}));
  EXPECT_EQ(EnumTable(au::ExternalType_descriptor()), (V{"loginFailed=0", "forgetPassword=1", "resetPassword=2"}));
  EXPECT_FALSE(au::ExternalType_IsValid(3));
  EXPECT_EQ(au::ExternalType_Name(au::resetPassword), "resetPassword");
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

class AuditV1Routes : public testsupport::GatewayRoutesTest {
 protected:
  AuditV1Routes() : GatewayRoutesTest(kService, {.content_type = "text/plain"}) {}
};

// Each case is checked twice: the path alone must resolve to the expected method, then the whole
// target is served and the recorded call must carry that method and exactly this request JSON.
TEST_F(AuditV1Routes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* path;  // after the prefix
    const char* method;
    const char* request;  // the request the method got, as JSON
  };
  // Unset fields show their defaults, so externalType=1 alone gives forgetPassword with an empty
  // resourceName and code 0. Escapes are decoded: %E5%90%8D is the UTF-8 form of one character and
  // %20 a blank.
  const Case cases[] = {
      // Requests without fields: the query string is not read, even a malformed one.
      {"/clear", "GetAutoClearAuditTime", "{}"},
      {"/clear?kubeDays=5&x=%zz&x=1&x=2", "GetAutoClearAuditTime", "{}"},
      {"/limit-range?day=abc", "GetLimitRangeTime", "{}"},
      // Page events: the enumeration by name or number, unknown parameters ignored.
      {"/external?externalType=forgetPassword&resourceName=alice&code=401&lang=zh-CN", "ExternalAudit",
       R"({"externalType":"forgetPassword","resourceName":"alice","code":401})"},
      {"/external?externalType=1", "ExternalAudit", R"({"externalType":"forgetPassword","resourceName":"","code":0})"},
      {"/external?externalType=resetPassword&resourceName=%E5%90%8D%20x&code=-1", "ExternalAudit",
       R"({"externalType":"resetPassword","resourceName":"名 x","code":-1})"},
      {"/external", "ExternalAudit", R"({"externalType":"loginFailed","resourceName":"","code":0})"},
      // Reports: the bounds as texts, unchanged; either may be missing.
      {"/reports/users?start=1700000000&end=1700086400", "GetAuditUserReport",
       R"({"start":"1700000000","end":"1700086400"})"},
      {"/reports/users?start=1", "GetAuditUserReport", R"({"start":"1","end":""})"},
      {"/reports/users", "GetAuditUserReport", R"({"start":"","end":""})"},
      {"/reports/resources?end=0&start=abc", "GetAuditResourceReport", R"({"start":"abc","end":"0"})"},
  };
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(target);
    // The query is cut off for the lookup. Without a '?' find returns npos and substr keeps the
    // whole target.
    auto found = Lookup("GET", target.substr(0, target.find('?')));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha1.audit.Audit/") + c.method);

    calls_.clear();
    http::Response r = Serve("GET", target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.First("Content-Type"), "application/json");
    // Reports the case and goes on to the next, where a fatal assertion would end the test;
    // calls_[0] below is then never read from an empty list.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // One entry for each method of the service, so a new route without a case here does not go
  // unnoticed once the count is raised.
  EXPECT_EQ(reached.size(), 5u);
}

TEST_F(AuditV1Routes, BindingFailuresAnswer400WithoutCallingTheMethod) {
  // Enumeration names match by case, so ForgetPassword is refused though forgetPassword binds. The
  // number 3 is one past resetPassword=2, and 2147483648 is one above the largest int32. A
  // repeated parameter for a single-valued field is an error; neither value wins.
  struct Case {
    const char* path;
    // An empty prefix accepts any message, as for the malformed escape %zz.
    const char* message_prefix;
  } cases[] = {
      {"/external?externalType=forgot", "parsing field \"externalType\": "},
      {"/external?externalType=3", "parsing field \"externalType\": \"3\" is not a valid value"},
      {"/external?externalType=ForgetPassword", "parsing field \"externalType\": "},
      {"/external?code=abc", "parsing field \"code\": "},
      {"/external?code=2147483648", "parsing field \"code\": "},
      {"/external?resourceName=a&resourceName=b", "too many values for field \"resourceName\": a, b"},
      {"/reports/users?start=1&start=2", "too many values for field \"start\": 1, 2"},
      {"/reports/resources?end=%zz", ""},
  };
  for (const auto& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(target);
    calls_.clear();
    http::Response r = Serve("GET", target);
    EXPECT_EQ(r.status, 400);
    // Code 3 is gRPC's InvalidArgument, answered as HTTP 400.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_TRUE(ErrorMessage(r).starts_with(c.message_prefix)) << ErrorMessage(r);
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(AuditV1Routes, MethodErrorsAndUnknownPathsPassThroughTheGateway) {
  // The method itself now fails. Internal is gRPC code 13 and becomes HTTP 500, with the message
  // kept word for word.
  fail_with_ = rpc::StatusError(rpc::Code::kInternal, "audit database unavailable");
  http::Response r = Serve("GET", std::string(kPrefix) + "/reports/users");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorMessage(r), "audit database unavailable");
  EXPECT_TRUE(r.body.starts_with(R"({"code":13,)")) << r.body;
  // Ends the forced error, so the requests below are judged by routing alone.
  fail_with_.reset();

  calls_.clear();
  // Routes match whole paths: /reports is just the beginning of two routes, /reports/users/x has
  // one segment too many.
  EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/reports").status, 404);
  EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/reports/users/x").status, 404);
  EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/42").status, 404);
  // For a known path under another verb the test asks only that it does not succeed, leaving the
  // status open.
  EXPECT_NE(Serve("POST", std::string(kPrefix) + "/clear").status, 200);
  EXPECT_NE(Serve("PUT", std::string(kPrefix) + "/external").status, 200);
  EXPECT_TRUE(calls_.empty());
}

// ---------------------------------------------------------------------------
// JSON forms of the messages

TEST(AuditV1Json, ResponsesWriteEveryFieldUnderItsJsonName) {
  // The whole text is compared, so key order and fields at zero count as well.
  struct Case {
    const char* name;
    // Makes the message when its case runs. The lambdas build different types, which convert to
    // the common base pointer.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* json;
  };
  const Case cases[] = {
      {"retention periods at 0", [] { return std::make_unique<au::GetAutoClearAuditTimeResponse>(); },
       R"({"kubeDays":0,"orvaneDays":0})"},
      {"query window",
       [] {
         auto m = std::make_unique<au::GetLimitRangeTimeResponse>();
         m->set_day(30);
         return m;
       },
       R"({"day":30})"},
      {"empty user report", [] { return std::make_unique<au::GetAuditUserReportResponse>(); }, R"({"items":[]})"},
      {"user report rows with capital keys",
       [] {
         auto m = std::make_unique<au::GetAuditUserReportResponse>();
         auto* row = m->add_items();
         // Generated accessors are in lower case, username for UserName, while the JSON keys keep
         // their capitals.
         row->set_username("alice");
         row->set_totalcount(3);
         row->set_successcount(2);
         row->set_failedcount(1);
         // An untouched second row must still be written, with empty text and zeros.
         m->add_items();
         return m;
       },
       R"({"items":[{"UserName":"alice","TotalCount":3,"SuccessCount":2,"FailedCount":1},)"
       R"({"UserName":"","TotalCount":0,"SuccessCount":0,"FailedCount":0}]})"},
      {"resource report row",
       [] {
         auto m = std::make_unique<au::GetAuditResourceReportResponse>();
         auto* row = m->add_items();
         row->set_resourcetype("workspace");
         row->set_eventname("create");
         row->set_count(7);
         return m;
       },
       R"({"items":[{"ResourceType":"workspace","EventName":"create","Count":7}]})"},
      {"external audit response", [] { return std::make_unique<au::ExternalAuditResponse>(); }, "{}"},
      {"pagination", [] { return std::make_unique<au::Pagination>(); }, R"({"total":0,"page":0,"pageSize":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageJson(*c.make()), c.json);
  }
}

}  // namespace
}  // namespace orvane::audit_v1alpha1_schema_test
