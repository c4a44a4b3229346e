// The audit log API schema as clients see it: the service and its 11 REST
// routes served by the gateway (the literal paths winning over the {id}
// routes), the field numbers and names of the wire contract, the
// enumerations, the messages in their JSON form, and the exports answering
// the file itself.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/protogen/v1alpha3/audit/audit.grpc.pb.h"
#include "api/protogen/v1alpha3/audit/audit.pb.h"
#include "google/api/annotations.pb.h"
#include "google/api/httpbody.pb.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::audit_v1alpha3_schema_test {
namespace {

namespace au = v1alpha3::audit;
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

// The service name serves three uses: the descriptor look-up, the check of the generated service's
// own name, and the fixture's base class. The literal "/v1alpha3.audit.Audit/" in the full method
// names below is written out separately and has to change with it.
constexpr const char* kService = "v1alpha3.audit.Audit";
// The tables below store paths without this prefix, so an empty path is the list route itself and
// "/kube" means /apis/orvane.io/v1alpha3/audits/kube.
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha3/audits";

// Finds the service through the descriptors linked into the test binary. The result is null when
// the name is not registered; the first test asserts on that, while the later ones dereference it
// directly.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

TEST(AuditV3Schema, ServiceMethodsInOrderWithTheirRoutes) {
  // The request type is not a column because it is derived from the method name: ListAudits takes
  // v1alpha3.audit.ListAuditsRequest. The output is a column because the two exports answer
  // google.api.HttpBody instead of a message of this package.
  struct Want {
    const char* name;
    const char* verb;
    const char* path;  // after the prefix
    const char* output;
  };
  // Registration order is the schema order: it decides which GET route wins.
  const Want want[] = {
      {"ListAudits", "GET", "", "v1alpha3.audit.ListAuditsResponse"},
      {"GetAuditDetail", "GET", "/{id}", "v1alpha3.audit.GetAuditDetailResponse"},
      {"ListKubeAudits", "GET", "/kube", "v1alpha3.audit.ListKubeAuditsResponse"},
      {"GetKubeAuditDetail", "GET", "/kube/{id}", "v1alpha3.audit.GetKubeAuditDetailResponse"},
      {"ExportKubeAudits", "GET", "/kube/export", "google.api.HttpBody"},
      {"ExportAudits", "GET", "/export", "google.api.HttpBody"},
      {"ClearKubeAuditsNow", "POST", "/kube/clear", "v1alpha3.audit.ClearKubeAuditsNowResponse"},
      {"SetAutoClearKubeAuditSetting", "PUT", "/set-auto-clear/kube",
       "v1alpha3.audit.SetAutoClearKubeAuditSettingResponse"},
      {"ClearAuditsNow", "POST", "/clear", "v1alpha3.audit.ClearAuditsNowResponse"},
      {"SetAutoClearAuditSetting", "PUT", "/set-auto-clear", "v1alpha3.audit.SetAutoClearAuditSettingResponse"},
      {"GetExportURI", "GET", "/export/uri", "v1alpha3.audit.GetExportURIResponse"},
  };
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(au::Audit::service_full_name(), std::string(kService));
  // The loop below indexes the table by method number, so a differing count has to stop the test
  // here, before it could read past the end of the table.
  ASSERT_EQ(sd->method_count(), static_cast<int>(std::size(want)));
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    const Want& w = want[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(m->name(), w.name);
    // Every method is unary: one request, one response, which is what a plain REST call can carry.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    EXPECT_EQ(m->input_type()->full_name(), std::string("v1alpha3.audit.") + w.name + "Request");
    EXPECT_EQ(m->output_type()->full_name(), w.output);
    EXPECT_EQ(rpc::FullMethodName(m), std::string("/v1alpha3.audit.Audit/") + w.name);
    // GetExtension on an unset option returns a default rule with empty paths. Stopping here
    // reports a missing annotation as such and not as a string of path mismatches.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    // One binding per method means no alias routes, and an empty response_body means that the
    // whole response message is the HTTP answer.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    EXPECT_EQ(rule.response_body(), "");
    const std::string path = std::string(kPrefix) + w.path;
    const std::string verb = w.verb;
    if (verb == "GET") {
      // The verb is a oneof in the rule, and the getter of an unset member returns an empty
      // string. Comparing get(), post() or put() with a non-empty path therefore checks the verb
      // and the path together.
      EXPECT_EQ(rule.get(), path);
      // With no body mapping, fields that are not in the path come from the query string. The "*"
      // in the other branches maps the whole JSON body onto the request message.
      EXPECT_EQ(rule.body(), "");
    } else if (verb == "POST") {
      EXPECT_EQ(rule.post(), path);
      EXPECT_EQ(rule.body(), "*");
    } else {
      // This branch takes whatever is neither GET nor POST, which in the table is PUT alone. A row
      // with another verb needs a branch of its own, or it would be compared with put().
      EXPECT_EQ(rule.put(), path);
      EXPECT_EQ(rule.body(), "*");
    }
  }
}

// The list and export requests number the same filters differently, and the
// platform shapes insert the product in the middle: the numbers are the contract.
TEST(AuditV3Schema, MessagesInDeclarationOrderWithTheirFields) {
  // Signatures read name=number:type, with [] marking a repeated field. This record has no
  // qproduct, so status is field 6 here but field 7 in AuditInfo, and the fields after it are
  // shifted by one as well.
  const std::string kube_info =
      "id=1:string audit_name=2:string resource_type=3:string resource_name=4:string cluster_name=5:string "
      "status=6:StatusType user=7:string client=8:string ip=9:string created_at=10:string";
  // Rows stand in the declaration order of the schema file, since they are matched by index. The
  // same filter can have different numbers: audit_name is 1 in ListAuditsRequest but 3 in
  // ExportAuditsRequest, where start and end come first. A message without fields has an empty
  // signature.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ListKubeAuditsResponse", "items=1:[]KubeAuditInfo pagination=2:Pagination"},
      {"KubeAuditInfo", kube_info},
      {"ListKubeAuditsRequest",
       "audit_name=1:string source_type=2:string source_name=3:string cluster_name=4:string status=5:StatusType "
       "search_type=6:SearchType search_user=7:string start=8:string end=9:string page=10:int32 page_size=11:int32"},
      {"AuditInfo",
       "id=1:string audit_name=2:string resource_type=3:string resource_name=4:string cluster_name=5:string "
       "qproduct=6:string status=7:StatusType user=8:string client=9:string ip=10:string created_at=11:string"},
      {"ListAuditsRequest",
       "audit_name=1:string source_type=2:string source_name=3:string cluster_name=4:string status=5:StatusType "
       "search_type=6:SearchType search_user=7:string qproduct=8:string start=9:string end=10:string "
       "page=11:int32 page_size=12:int32"},
      {"ListAuditsResponse", "items=1:[]AuditInfo pagination=2:Pagination"},
      {"GetAuditDetailRequest", "id=1:string"},
      {"GetKubeAuditDetailRequest", "id=1:string"},
      {"GetAuditDetailResponse", "audit=1:string"},
      {"GetKubeAuditDetailResponse", "audit=1:string"},
      {"Pagination", "total=1:int32 page=2:int32 page_size=3:int32"},
      {"ExportKubeAuditsRequest",
       "start=1:string end=2:string audit_name=3:string source_type=4:string source_name=5:string "
       "cluster_name=6:string status=7:StatusType search_type=8:SearchType search_user=9:string "
       "export_type=10:ExportTypes"},
      {"ExportAuditsRequest",
       "start=1:string end=2:string audit_name=3:string source_type=4:string source_name=5:string "
       "cluster_name=6:string qproduct=7:string status=8:StatusType search_type=9:SearchType "
       "search_user=10:string export_type=11:ExportTypes"},
      {"ClearAuditsNowRequest", "days=1:int32"},
      {"ClearAuditsNowResponse", ""},
      {"ClearKubeAuditsNowRequest", "days=1:int32"},
      {"ClearKubeAuditsNowResponse", ""},
      {"SetAutoClearAuditSettingRequest", "days=1:int32"},
      {"SetAutoClearAuditSettingResponse", ""},
      {"SetAutoClearKubeAuditSettingRequest", "days=1:int32"},
      {"SetAutoClearKubeAuditSettingResponse", ""},
      {"GetExportURIRequest", "module=1:Modules"},
      {"GetExportURIResponse", "uri=1:string method=2:RequestMethod"},
  };
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha3.audit");
  // In proto3 a plain scalar has no presence and an enumeration accepts undeclared numbers. The
  // JSON cases at the end of the file depend on both.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
  // The annotations, the HTTP body and the field rules, nothing of v1alpha1.
  std::vector<std::string> deps;
  for (int i = 0; i < file->dependency_count(); ++i) deps.push_back(file->dependency(i)->name());
  EXPECT_EQ(deps, (std::vector<std::string>{"google/api/annotations.proto", "google/api/httpbody.proto",
                                            "validate/validate.proto"}));
  // Guards the index into the table, as in the service test: a message added to the schema without
  // a row stops here.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(d->full_name(), "v1alpha3.audit." + d->name());
    // A single string comparison catches a field that was renamed, renumbered, retyped, moved,
    // added or removed.
    EXPECT_EQ(FieldSignature(d), want[i].second);
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    // An optional scalar in proto3 is stored as a synthetic oneof, which this count includes, so
    // zero rules out optional fields as well as declared oneofs.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      SCOPED_TRACE(fd->name());
      // Only a singular message field may tell unset from zero, as pagination does in the list
      // responses. For a scalar or an enumeration, a client cannot distinguish a missing value
      // from 0 or the empty string.
      EXPECT_FALSE(fd->has_presence() && fd->type() != FieldDescriptor::TYPE_MESSAGE);
      // No field overrides its JSON name, so the spelling is the default one derived from the
      // schema name: page_size becomes pageSize.
      EXPECT_FALSE(fd->has_json_name());
      // Enumerations and messages of this package only: each version keeps its own copies.
      if (fd->enum_type()) {
        // The type accessors return null for fields of other kinds, hence the test around each
        // check. Descriptors are unique within a pool, so comparing file pointers is enough to
        // show that the type is declared in this file.
        EXPECT_EQ(fd->enum_type()->file(), file);
      }
      if (fd->message_type()) {
        EXPECT_EQ(fd->message_type()->file(), file);
      }
    }
  }
  // JSON names as clients spell them.
  struct {
    // A sample of names with and without underscores. The loop dereferences the result of the
    // field look-up, which is null for an unknown name, so every row has to name an existing field
    // of its message.
    const Descriptor* d;
    const char* field;
    const char* json;
  } names[] = {
      {au::ListAuditsRequest::descriptor(), "page_size", "pageSize"},
      {au::ListAuditsRequest::descriptor(), "search_user", "searchUser"},
      {au::ListAuditsRequest::descriptor(), "qproduct", "qproduct"},
      {au::KubeAuditInfo::descriptor(), "created_at", "createdAt"},
      {au::ExportAuditsRequest::descriptor(), "export_type", "exportType"},
      {au::Pagination::descriptor(), "page_size", "pageSize"},
  };
  for (const auto& n : names) EXPECT_EQ(n.d->FindFieldByName(n.field)->json_name(), n.json) << n.field;
}

TEST(AuditV3Schema, EnumerationTables) {
  using V = std::vector<std::string>;
  const FileDescriptor* file = Service()->file();
  struct {
    // The descriptor from the generated accessor is compared by pointer with the file's
    // enumeration at the same index. That ties the C++ type to the schema and fixes the
    // declaration order too.
    const EnumDescriptor* e;
    const char* name;
    V values;
  } want[] = {
      {au::ExportTypes_descriptor(), "ExportTypes", {"Csv=0", "Excel=1"}},
      {au::RequestMethod_descriptor(), "RequestMethod", {"GET=0", "POST=1", "PUT=3", "DELETE=4", "PATCH=5"}},
      {au::Modules_descriptor(), "Modules", {"audit=0", "kube_audit=1"}},
      {au::StatusType_descriptor(), "StatusType", {"all=0", "succeeded=1", "failed=2"}},
      {au::SearchType_descriptor(), "SearchType", {"fuzzy=0", "exact=1"}},
  };
  // Checked before the loop because the table is indexed by the file's enumeration count.
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(std::size(want)));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(file->enum_type(i), want[i].e);
    EXPECT_EQ(want[i].e->full_name(), std::string("v1alpha3.audit.") + want[i].name);
    EXPECT_EQ(EnumTable(want[i].e), want[i].values);
  }
  // RequestMethod has no value 2.
  EXPECT_FALSE(au::RequestMethod_IsValid(2));
  // Validity is membership in the declared set, not a range: 5 is accepted although the numbers
  // below it have a gap.
  EXPECT_TRUE(au::RequestMethod_IsValid(5));
  EXPECT_EQ(au::RequestMethod_Name(au::DELETE), "DELETE");
  EXPECT_EQ(au::Modules_Name(au::kube_audit), "kube_audit");
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

constexpr const char* kCsvType = "text/csv; charset=utf-8";
// Known bytes for the default export answer, compared whole in the route test. The line breaks and
// the comma would show up if the gateway wrapped or re-encoded the file.
constexpr const char* kCsv = "id,auditName\n1,create\n";

// Every method answers its empty response, except the exports, which answer
// a CSV file (or `file_` when set).
class AuditV3Routes : public testsupport::GatewayRoutesTest {
 protected:
  // The base class gets the service whose methods are to be served. The file starts as CSV, so a
  // test that does not care about the file type needs no setup.
  AuditV3Routes() : GatewayRoutesTest(kService, {.content_type = "text/plain"}) {
    file_.set_content_type(kCsvType);
    file_.set_data(kCsv);
  }

  // Decides by the output type and not by the method name, so both exports are covered by one
  // test. Returning null leaves the other methods with their empty response.
  std::unique_ptr<google::protobuf::Message> Reply(const Context&,
                                                   const google::protobuf::MethodDescriptor& m) override {
    if (m.output_type() != google::api::HttpBody::descriptor()) return nullptr;
    // Hands out a copy, so file_ keeps its value for the next request, and a change made by a test
    // applies from its next call on.
    return std::make_unique<google::api::HttpBody>(file_);
  }

  // Protected so that test bodies, which derive from the fixture, can replace it. Every test runs
  // on a new fixture, so a replaced file does not reach the next test.
  google::api::HttpBody file_;
};

// The zero JSON of the list requests, for the cases that set few fields.
std::string ListJson(const std::string& fields_before_page, int page, int page_size) {
  // The fields must be non-empty and end without a comma, because one is added here.
  // ListJson(kNoFilters, 0, 10) ends in ,"page":0,"pageSize":10}, with the numbers unquoted as
  // int32 fields are in JSON.
  return "{" + fields_before_page + ",\"page\":" + std::to_string(page) +
         ",\"pageSize\":" + std::to_string(page_size) + "}";
}
// The filters of ListAuditsRequest in field order, with the enumerations shown by the name of
// their zero value. The order matters because requests are compared as text.
constexpr const char* kNoFilters =
    R"("auditName":"","sourceType":"","sourceName":"","clusterName":"","status":"all","searchType":"fuzzy",)"
    R"("searchUser":"","qproduct":"","start":"","end":"")";
// The same without qproduct, which the kube list request does not have.
constexpr const char* kNoKubeFilters =
    R"("auditName":"","sourceType":"","sourceName":"","clusterName":"","status":"all","searchType":"fuzzy",)"
    R"("searchUser":"","start":"","end":"")";

TEST_F(AuditV3Routes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  // The path is a request as a client sends it, query included, while template_ is the route
  // expected to match it: /kube/42 goes with /kube/{id}.
  struct Case {
    const char* verb;
    std::string path;  // after the prefix
    const char* body;
    const char* method;
    const char* template_;  // after the prefix
    std::string request;    // the request the method got, as JSON
  };
  // Parameters unknown to the request type vanish from the expected JSON: qproduct=x on the kube
  // list and page=3 on an export. Binding does not judge ranges, so page=-1 and days=-1 reach the
  // method as they are. The broken escape %zz in the detail rows shows that their query is not
  // even parsed.
  const Case cases[] = {
      // Lists: every field from the query, by schema or JSON name; unknown
      // parameters ignored; enumerations by name or number.
      {"GET", "?page=0&pageSize=10", "", "ListAudits", "", ListJson(kNoFilters, 0, 10)},
      {"GET", "", "", "ListAudits", "", ListJson(kNoFilters, 0, 0)},
      {"GET",
       "?audit_name=create&sourceType=workspace&source_name=ws%201&clusterName=c1&status=succeeded"
       "&search_type=exact&searchUser=alice&qproduct=ghippo&start=1700000000000&end=1700000001000"
       "&page=2&page_size=20&lang=zh-CN",
       "", "ListAudits", "",
       R"({"auditName":"create","sourceType":"workspace","sourceName":"ws 1","clusterName":"c1",)"
       R"("status":"succeeded","searchType":"exact","searchUser":"alice","qproduct":"ghippo",)"
       R"("start":"1700000000000","end":"1700000001000","page":2,"pageSize":20})"},
      {"GET", "?status=1&searchType=1&pageSize=1", "", "ListAudits", "",
       ListJson(R"("auditName":"","sourceType":"","sourceName":"","clusterName":"","status":"succeeded",)"
                R"("searchType":"exact","searchUser":"","qproduct":"","start":"","end":"")",
                0, 1)},
      {"GET", "?status=all&page_size=5", "", "ListAudits", "", ListJson(kNoFilters, 0, 5)},
      {"GET", "/kube?status=failed&page=-1&page_size=0&qproduct=x", "", "ListKubeAudits", "/kube",
       ListJson(R"("auditName":"","sourceType":"","sourceName":"","clusterName":"","status":"failed",)"
                R"("searchType":"fuzzy","searchUser":"","start":"","end":"")",
                -1, 0)},
      {"GET", "/kube?pageSize=10", "", "ListKubeAudits", "/kube", ListJson(kNoKubeFilters, 0, 10)},
      // Details: the id from the path; the query string is not read.
      {"GET", "/42?id=7&page=%zz", "", "GetAuditDetail", "/{id}", R"({"id":"42"})"},
      {"GET", "/kube/42?x=%zz", "", "GetKubeAuditDetail", "/kube/{id}", R"({"id":"42"})"},
      // Literal words that are no GET route of their own are record ids.
      {"GET", "/clear", "", "GetAuditDetail", "/{id}", R"({"id":"clear"})"},
      {"GET", "/set-auto-clear", "", "GetAuditDetail", "/{id}", R"({"id":"set-auto-clear"})"},
      {"GET", "/kube/uri", "", "GetKubeAuditDetail", "/kube/{id}", R"({"id":"uri"})"},
      {"GET", "/kube/clear", "", "GetKubeAuditDetail", "/kube/{id}", R"({"id":"clear"})"},
      // Exports: every field from the query; the answer is the file.
      {"GET", "/kube/export?exportType=Excel&start=1&end=2&status=2&search_user=bob", "", "ExportKubeAudits",
       "/kube/export",
       R"({"start":"1","end":"2","auditName":"","sourceType":"","sourceName":"","clusterName":"",)"
       R"("status":"failed","searchType":"fuzzy","searchUser":"bob","exportType":"Excel"})"},
      {"GET", "/export?export_type=1&qproduct=ghippo&cluster_name=c&page=3", "", "ExportAudits", "/export",
       R"({"start":"","end":"","auditName":"","sourceType":"","sourceName":"","clusterName":"c",)"
       R"("qproduct":"ghippo","status":"all","searchType":"fuzzy","searchUser":"","exportType":"Excel"})"},
      {"GET", "/export", "", "ExportAudits", "/export",
       R"({"start":"","end":"","auditName":"","sourceType":"","sourceName":"","clusterName":"",)"
       R"("qproduct":"","status":"all","searchType":"fuzzy","searchUser":"","exportType":"Csv"})"},
      // Bodies: the whole request; the query string is not read; an empty body is an empty message.
      {"POST", "/kube/clear", R"({"days":7})", "ClearKubeAuditsNow", "/kube/clear", R"({"days":7})"},
      {"PUT", "/set-auto-clear/kube", R"({"days":30,"unknown":true})", "SetAutoClearKubeAuditSetting",
       "/set-auto-clear/kube", R"({"days":30})"},
      {"POST", "/clear?days=5", "", "ClearAuditsNow", "/clear", R"({"days":0})"},
      {"POST", "/clear", "{}", "ClearAuditsNow", "/clear", R"({"days":0})"},
      {"PUT", "/set-auto-clear?days=9", R"({"days":3})", "SetAutoClearAuditSetting", "/set-auto-clear",
       R"({"days":3})"},
      {"PUT", "/set-auto-clear", R"({"days":-1})", "SetAutoClearAuditSetting", "/set-auto-clear",
       R"({"days":-1})"},
      // The export look-up: the module by name or number, the platform log by default.
      {"GET", "/export/uri?module=kube_audit", "", "GetExportURI", "/export/uri", R"({"module":"kube_audit"})"},
      {"GET", "/export/uri?module=1", "", "GetExportURI", "/export/uri", R"({"module":"kube_audit"})"},
      {"GET", "/export/uri", "", "GetExportURI", "/export/uri", R"({"module":"audit"})"},
  };
  // Calls per method, kept to prove after the loop that the table leaves no method out.
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // The look-up takes the path alone. When there is no question mark, find returns npos and
    // substr keeps the whole target.
    auto found = Lookup(c.verb, target.substr(0, target.find('?')));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha3.audit.Audit/") + c.method);
    EXPECT_EQ(found->path_template, std::string(kPrefix) + c.template_);

    // One fixture serves all rows, so calls recorded for the previous row have to go before this
    // one is counted.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    // Matches ExportAudits and ExportKubeAudits. GetExportURI starts with Get and rightly counts
    // as a JSON answer.
    const bool file = std::string(c.method).starts_with("Export");
    EXPECT_EQ(r.headers.First("Content-Type"), file ? kCsvType : "application/json");
    if (file) {
      EXPECT_EQ(r.body, kCsv);
    }
    // Reported without ending the test, so the remaining rows still run. The continue keeps
    // calls_[0] from being read when nothing was recorded.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    // Compared as text, so an unexpected default, a changed field order or a number in place of an
    // enumeration name also fails.
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // The map has one key per method reached, so 11 means that each method of the service had at
  // least one row that got through.
  EXPECT_EQ(reached.size(), 11u);
}

TEST_F(AuditV3Routes, BindingFailuresAnswer400WithoutCallingTheMethod) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    // Only the start of the message is compared. Rows ending in a colon leave the reason for the
    // bad integer open, and the empty prefix of the body rows accepts any text, so for those the
    // status and code decide. 2147483648 is one more than the largest int32, and the last row is
    // JSON cut off before its closing brace.
    const char* message_prefix;
  } cases[] = {
      // Enumerations take declared names and numbers only. The text names
      // the field by its schema name, whichever name the parameter used.
      {"GET", "?status=7", "", "parsing field \"status\": \"7\" is not a valid value"},
      {"GET", "/kube?status=Succeeded", "", "parsing field \"status\": \"Succeeded\" is not a valid value"},
      {"GET", "/kube?searchType=regex", "", "parsing field \"search_type\": \"regex\" is not a valid value"},
      {"GET", "/export?exportType=Pdf", "", "parsing field \"export_type\": \"Pdf\" is not a valid value"},
      {"GET", "/kube/export?export_type=2", "", "parsing field \"export_type\": \"2\" is not a valid value"},
      {"GET", "/export/uri?module=2", "", "parsing field \"module\": \"2\" is not a valid value"},
      // Integers: decimal within 32 bits.
      {"GET", "?page=abc", "", "parsing field \"page\": "},
      {"GET", "/kube?pageSize=2147483648", "", "parsing field \"page_size\": "},
      {"GET", "?page_size=1.5", "", "parsing field \"page_size\": "},
      // One value per field.
      {"GET", "?page_size=1&page_size=2", "", "too many values for field \"page_size\": 1, 2"},
      {"GET", "/kube/export?start=1&start=2", "", "too many values for field \"start\": 1, 2"},
      // Bodies: JSON of the message, days an integer.
      {"POST", "/clear", R"({"days":1.5})", ""},
      {"POST", "/kube/clear", R"({"days":"many"})", ""},
      {"PUT", "/set-auto-clear", "days=3", ""},
      {"PUT", "/set-auto-clear/kube", R"({"days":2147483648})", ""},
      {"POST", "/clear", R"({"days":7)", ""},
  };
  for (const auto& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target + " " + c.body);
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 400);
    // Code 3 is INVALID_ARGUMENT in the gRPC numbering, which the gateway answers with HTTP 400.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_TRUE(ErrorMessage(r).starts_with(c.message_prefix)) << ErrorMessage(r);
    // The request is rejected while it is being bound, so the service never sees a half-filled
    // message.
    EXPECT_TRUE(calls_.empty());
  }
}

// The export answer is the file as it is: binary data, its own content type,
// no JSON around it. A failed export answers the JSON error body instead.
TEST_F(AuditV3Routes, ExportsAnswerTheFileOrTheErrorBody) {
  const std::string xlsx_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  // The length is given because the data holds NUL bytes: without it the string would end after
  // the first four. The 11 bytes also include 0xff, which is not valid UTF-8, and a quote, braces
  // and a newline, which JSON encoding would alter.
  const std::string xlsx("PK\x03\x04\x00\x00\xff\"{}\n", 11);
  file_.set_content_type(xlsx_type);
  file_.set_data(xlsx);
  // The fixture ignores exportType when it answers; the content type comes from file_, which shows
  // that the gateway takes it from the message and not from the query.
  for (const char* path : {"/export?exportType=Excel", "/kube/export?exportType=Excel"}) {
    SCOPED_TRACE(path);
    http::Response r = Serve("GET", std::string(kPrefix) + path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.First("Content-Type"), xlsx_type);
    EXPECT_EQ(r.body, xlsx);
  }

  // From here on the method itself fails. start and end are string fields, so the request below
  // binds without trouble, and the exact message at the end shows that the 400 comes from the
  // method and not from binding.
  fail_with_ = rpc::StatusError(rpc::Code::kInvalidArgument, "time range exceeds 30 days");
  http::Response r = Serve("GET", std::string(kPrefix) + "/export?start=0&end=9999999999999");
  EXPECT_EQ(r.status, 400);
  // file_ still holds the spreadsheet, yet its content type must not leak into an error answer.
  EXPECT_EQ(r.headers.First("Content-Type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
  EXPECT_EQ(ErrorMessage(r), "time range exceeds 30 days");
}

TEST_F(AuditV3Routes, MethodErrorsAndUnknownPathsPassThroughTheGateway) {
  fail_with_ = rpc::StatusError(rpc::Code::kNotFound, "audit 42 not found");
  http::Response r = Serve("GET", std::string(kPrefix) + "/kube/42");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorMessage(r), "audit 42 not found");
  // Without this reset a 404 below could come from the prepared error instead of from a path that
  // has no route.
  fail_with_.reset();

  // Drops whatever the request above recorded, so the final check speaks for the requests below
  // alone.
  calls_.clear();
  // {id} stands for a single path segment, so one segment more matches no route.
  EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/kube/42/x").status, 404);
  EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/export/uri/x").status, 404);
  // These paths exist under other verbs, or match /{id} for GET. The tests require a refusal
  // without fixing its status, and the empty call list shows that no method ran.
  EXPECT_NE(Serve("DELETE", std::string(kPrefix) + "/42").status, 200);
  EXPECT_NE(Serve("POST", std::string(kPrefix) + "/kube").status, 200);
  EXPECT_NE(Serve("PUT", std::string(kPrefix) + "/clear", R"({"days":1})").status, 200);
  EXPECT_NE(Serve("POST", std::string(kPrefix) + "/set-auto-clear", R"({"days":1})").status, 200);
  EXPECT_TRUE(calls_.empty());
}

// ---------------------------------------------------------------------------
// JSON forms of the messages

TEST(AuditV3Json, ResponsesWriteEveryFieldUnderItsJsonName) {
  struct Case {
    const char* name;
    // A factory per row, since a message with fields set takes several statements to build. The
    // lambdas return pointers to concrete messages, which convert to the base pointer.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* json;
  };
  const Case cases[] = {
      {"record stored with status 0", [] { return std::make_unique<au::AuditInfo>(); },
       R"({"id":"","auditName":"","resourceType":"","resourceName":"","clusterName":"","qproduct":"",)"
       R"("status":"all","user":"","client":"","ip":"","createdAt":""})"},
      {"empty window: no items, the page asked for",
       [] {
         auto m = std::make_unique<au::ListAuditsResponse>();
         // Calling the mutable accessor is what makes pagination present. It then prints as an
         // object, with the untouched total as 0, whereas the next row leaves it unset and gets
         // null.
         m->mutable_pagination()->set_page(1);
         m->mutable_pagination()->set_page_size(10);
         return m;
       },
       R"({"items":[],"pagination":{"total":0,"page":1,"pageSize":10}})"},
      {"kube list without pagination", [] { return std::make_unique<au::ListKubeAuditsResponse>(); },
       R"({"items":[],"pagination":null})"},
      {"kube record",
       [] {
         auto m = std::make_unique<au::ListKubeAuditsResponse>();
         auto* item = m->add_items();
         item->set_id("42");
         item->set_audit_name("create");
         item->set_resource_type("pods");
         item->set_resource_name("web-0");
         item->set_cluster_name("c1");
         item->set_status(au::failed);
         item->set_user("alice");
         item->set_client("kubectl");
         item->set_ip("10.0.0.1");
         // Timestamps are string fields here, so they appear in quotes and a JavaScript client
         // loses no digits.
         item->set_created_at("1700000000000");
         m->mutable_pagination()->set_total(1);
         return m;
       },
       R"({"items":[{"id":"42","auditName":"create","resourceType":"pods","resourceName":"web-0",)"
       R"("clusterName":"c1","status":"failed","user":"alice","client":"kubectl","ip":"10.0.0.1",)"
       R"("createdAt":"1700000000000"}],"pagination":{"total":1,"page":0,"pageSize":0}})"},
      {"detail: the stored event as a JSON string",
       [] {
         auto m = std::make_unique<au::GetAuditDetailResponse>();
         // The audit field is a string that happens to contain JSON. Its quotes are escaped in the
         // answer, and a client has to parse the value a second time to read the event.
         m->set_audit(R"({"kind":"Event","verb":"create"})");
         return m;
       },
       R"({"audit":"{\"kind\":\"Event\",\"verb\":\"create\"}"})"},
      {"empty kube detail", [] { return std::make_unique<au::GetKubeAuditDetailResponse>(); }, R"({"audit":""})"},
      {"export route of the kube log",
       [] {
         auto m = std::make_unique<au::GetExportURIResponse>();
         // The method field is left alone: GET is its zero value and is written all the same.
         m->set_uri("/apis/orvane.io/v1alpha3/audits/kube/export");
         return m;
       },
       R"({"uri":"/apis/orvane.io/v1alpha3/audits/kube/export","method":"GET"})"},
      {"undeclared verb 2 as a number",
       [] {
         auto m = std::make_unique<au::GetExportURIResponse>();
         // A proto3 enumeration keeps a number it does not declare. With no name to print for 2,
         // the JSON form falls back to the bare number.
         m->set_method(static_cast<au::RequestMethod>(2));
         return m;
       },
       R"({"uri":"","method":2})"},
      {"clear response", [] { return std::make_unique<au::ClearAuditsNowResponse>(); }, "{}"},
      {"kube setting response", [] { return std::make_unique<au::SetAutoClearKubeAuditSettingResponse>(); }, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is built here, when its row is checked, and the temporary lives until the
    // comparison is done. The whole text has to match, including field order.
    EXPECT_EQ(MessageJson(*c.make()), c.json);
  }
}

}  // namespace
}  // namespace orvane::audit_v1alpha3_schema_test
