// The client-application API schema as clients see it: the service and its
// five REST routes, the field numbers and JSON names of the wire contract,
// how the gateway binds each route's request, and the exact texts of the
// field rules.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/client/client.grpc.pb.h"
#include "api/protogen/v1alpha1/client/client.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/method_table.h"
#include "pkg/validate/validate.h"
#include "test/support/schema_test_support.h"

namespace orvane::client_schema_test {
namespace {

namespace cl = v1alpha1::client;
using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::FieldSignature;
using testsupport::HttpPath;
using testsupport::HttpVerb;

// Fixes the client service's contract in three layers. Descriptor tests compare methods, routes
// and field numbers with tables; the fixture tests send requests through a gateway in process and
// read from calls_ what the method received; the last test runs the field rules directly on
// messages, without the gateway. Binding and validation are therefore checked apart: an empty
// client id reaches CreateClient in the route test, yet fails the rule check.
constexpr const char* kService = "v1alpha1.client.Client";

const ServiceDescriptor* Service() { return testsupport::FindService(kService); }

TEST(ClientSchema, ServiceMethodsInOrderWithTheirRoutes) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  // method, verb, path, body
  const std::vector<std::vector<std::string>> want = {
      {"CreateClient", "POST", "/apis/orvane.io/v1alpha1/clients", "*"},
      {"GetClient", "GET", "/apis/orvane.io/v1alpha1/clients/{id}", ""},
      {"ListClients", "GET", "/apis/orvane.io/v1alpha1/clients", ""},
      {"UpdateClient", "PUT", "/apis/orvane.io/v1alpha1/clients/{id}", "*"},
      {"DeleteClient", "DELETE", "/apis/orvane.io/v1alpha1/clients/{id}", ""},
  };
  // Fatal because the loop uses the method number as the row index into want.
  ASSERT_EQ(sd->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want[i][0]);
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.client." + want[i][0] + "Request");
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.client." + want[i][0] + "Response");
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.client.Client/" + m->name());
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    EXPECT_EQ(HttpVerb(rule), want[i][1]);
    EXPECT_EQ(HttpPath(rule), want[i][2]);
    // POST and PUT take the whole body through "*". GET and DELETE have an empty selector, so
    // their fields come from the path or, as with ListClients, from the query.
    EXPECT_EQ(rule.body(), want[i][3]);
  }
}

// The numbers (gaps included) and JSON names are the wire contract.
TEST(ClientSchema, MessagesWithTheirFieldNumbersAndJsonNames) {
  // Compared by position as well as by content, so a message moved within the schema fails even if
  // its fields are unchanged.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ClientInfo", "id=1:string client_id=2:string name=3:string secret=6:string base_url=7:string"},
      {"Pagination", "total=1:int32 page=2:int32 page_size=3:int32"},
      {"CreateClientRequest", "client_id=1:string base_url=2:string"},
      {"CreateClientResponse", ""},
      {"GetClientRequest", "id=1:string"},
      {"GetClientResponse", "client=1:ClientInfo"},
      {"ListClientsRequest", "client_id=1:string"},
      {"ListClientsResponse", "items=1:[]ClientInfo"},
      {"UpdateClientRequest", "id=1:string client_id=2:string name=3:string base_url=5:string"},
      {"UpdateClientResponse", ""},
      {"DeleteClientRequest", "id=1:string"},
      {"DeleteClientResponse", ""},
  };
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.client");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->enum_type_count(), 0);
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(FieldSignature(d), want[i].second);
    // The gaps, such as 4 and 5 in ClientInfo, carry no reserved statement. The table above is
    // what shows a field newly placed in one.
    EXPECT_EQ(d->reserved_range_count(), 0);
    EXPECT_EQ(d->reserved_name_count(), 0);
  }
  // Signatures hold the declared names only, so the derived JSON spellings are checked separately
  // for the names with an underscore.
  const Descriptor* info = cl::ClientInfo::descriptor();
  EXPECT_EQ(info->FindFieldByName("client_id")->json_name(), "clientId");
  EXPECT_EQ(info->FindFieldByName("base_url")->json_name(), "baseUrl");
  EXPECT_EQ(cl::Pagination::descriptor()->FindFieldByName("page_size")->json_name(), "pageSize");
}

class ClientRoutes : public testsupport::GatewayRoutesTest {
 protected:
  ClientRoutes() : GatewayRoutesTest(kService) {}
};

TEST_F(ClientRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* target;
    const char* body;
    const char* method;
    const char* request;  // as the method got it, in JSON
  };
  // Both spellings of a key are read, clientId as well as base_url, in bodies and in queries. The
  // recorded request is always in camel case with unset fields written empty, and the unknown
  // member x is dropped.
  const Case cases[] = {
      {"POST", "/apis/orvane.io/v1alpha1/clients", R"({"clientId":"wiki","base_url":"https://w","x":1})",
       "CreateClient", R"({"clientId":"wiki","baseUrl":"https://w"})"},
      {"POST", "/apis/orvane.io/v1alpha1/clients", "", "CreateClient", R"({"clientId":"","baseUrl":""})"},
      {"GET", "/apis/orvane.io/v1alpha1/clients/4f1c-9", "", "GetClient", R"({"id":"4f1c-9"})"},
      {"GET", "/apis/orvane.io/v1alpha1/clients?clientId=wi", "", "ListClients", R"({"clientId":"wi"})"},
      {"GET", "/apis/orvane.io/v1alpha1/clients?client_id=wi", "", "ListClients", R"({"clientId":"wi"})"},
      {"GET", "/apis/orvane.io/v1alpha1/clients", "", "ListClients", R"({"clientId":""})"},
      // The path's id replaces the body's.
      {"PUT", "/apis/orvane.io/v1alpha1/clients/path-id", R"({"id":"body-id","clientId":"c","name":"n"})",
       "UpdateClient", R"({"id":"path-id","clientId":"c","name":"n","baseUrl":""})"},
      {"DELETE", "/apis/orvane.io/v1alpha1/clients/abc", "", "DeleteClient", R"({"id":"abc"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.target);
    calls_.clear();
    http::Response r = Serve(c.verb, c.target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    // Fatal, because the next lines read calls_[0]; a failure here leaves the remaining cases
    // unrun.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
  }
  // A body that is not JSON never reaches the method.
  calls_.clear();
  // The body breaks off inside an object, so decoding fails before there is a request to hand
  // over.
  http::Response bad = Serve("POST", "/apis/orvane.io/v1alpha1/clients", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(calls_.empty());
}

TEST(ClientValidation, EveryRuleWithItsText) {
  const std::string min1 = "value length must be at least 1 runes";
  // ValidateAll gathers the violations of the whole message instead of stopping at the first. A
  // message that passes gives an empty text.
  auto text = [](const google::protobuf::Message& m) {
    auto r = validate::ValidateAll(&m);
    return r ? std::string() : r.error().text();
  };
  // Only client_id is reported. base_url stays empty throughout these checks and brings no
  // violation, so a client may be created without it.
  cl::CreateClientRequest create;
  EXPECT_EQ(text(create), "invalid CreateClientRequest.ClientId: " + min1);
  create.set_client_id(" ");  // blanks pass
  EXPECT_EQ(text(create), "");
  // The rule counts code points, not bytes or visible characters.
  create.set_client_id("é");  // one code point, two bytes
  EXPECT_EQ(text(create), "");

  cl::GetClientRequest get;
  EXPECT_EQ(text(get), "invalid GetClientRequest.Id: " + min1);
  cl::DeleteClientRequest del;
  EXPECT_EQ(text(del), "invalid DeleteClientRequest.Id: " + min1);

  cl::UpdateClientRequest update;
  // Three violations in field order, joined by "; ". The request's fourth field, base_url, is
  // empty too and is not among them.
  EXPECT_EQ(text(update), "invalid UpdateClientRequest.Id: " + min1 + "; invalid UpdateClientRequest.ClientId: " +
                              min1 + "; invalid UpdateClientRequest.Name: " + min1);
  // Filling one field removes its violation and leaves the order of the others, so each rule works
  // by itself.
  update.set_client_id("c");
  EXPECT_EQ(text(update), "invalid UpdateClientRequest.Id: " + min1 + "; invalid UpdateClientRequest.Name: " + min1);
  update.set_id("i");
  update.set_name("n");
  EXPECT_EQ(text(update), "");

  // An empty client_id is accepted here, unlike in a create or an update: a listing may go without
  // the filter.
  EXPECT_EQ(text(cl::ListClientsRequest()), "");
}

}  // namespace
}  // namespace orvane::client_schema_test
