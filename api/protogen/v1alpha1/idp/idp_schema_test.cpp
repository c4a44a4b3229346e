// The identity-provider API schema as clients see it: the service and its
// seven REST routes served by the gateway (the literal wellknown-url route
// winning over {alias}), the field numbers and names of the wire contract,
// the enumerations, and the messages in JSON.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/idp/idp.grpc.pb.h"
#include "api/protogen/v1alpha1/idp/idp.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::idp_schema_test {
namespace {

namespace ip = v1alpha1::idp;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::ErrorMessage;
using testsupport::FieldSignature;
using testsupport::HttpPath;
using testsupport::HttpVerb;
using testsupport::MessageJson;

// Pins the provider API at three levels: descriptors (routes, field numbers, enumerations), the
// gateway (which method a verb and path reach, and with what request), and the JSON text of the
// responses. The descriptor tests start from Service() and its file, and the gateway tests send
// requests through the fixture and read back calls_. Expected values are exact strings, so a
// reordered field or a changed default fails a test even where clients would still parse the
// result. kPrefix is joined to each path, which the tables therefore give without it.
constexpr const char* kService = "v1alpha1.idp.IDP";
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1";

// Looks the service up by name in the pool of linked-in descriptors, which returns null for an
// unknown name; the first test asserts on that, the later ones dereference the result directly.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

TEST(IDPSchema, ServiceMethodsInOrderWithTheirMessagesAndRoutes) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  // Ties the literal used for descriptor lookups to the name compiled into the gRPC stubs.
  EXPECT_EQ(ip::IDP::service_full_name(), std::string(kService));
  // GetWellKnownUrl comes after GetIDP: registered later, its literal route wins.
  testsupport::ExpectUnaryRoutes(sd, "v1alpha1.idp", kPrefix, {
      {"CreateIDP", "POST", "/idp", "*"},
      {"GetIDP", "GET", "/idp/{alias}", ""},
      {"ListIDPs", "GET", "/idp", ""},
      {"GetRedirectUrl", "GET", "/idp/{alias}/redirect-url", ""},
      {"DeleteIDP", "DELETE", "/idp/{alias}", ""},
      {"UpdateIDP", "PUT", "/idp/{alias}", "*"},
      {"GetWellKnownUrl", "GET", "/idp/wellknown-url", ""},
  });
}

TEST(IDPSchema, MessagesInDeclarationOrderWithTheirFields) {
  // CreateIDPRequest, IDPInfo and UpdateIDPRequest share this one signature, so a field added to
  // one of them must be added to all three under the same number.
  const std::string provider =
      "display_name=1:string client_id=2:string client_secret=3:string "
      "client_authentications=4:ClientAuthentications provider_id=5:ProviderType authorization_url=6:string "
      "user_info_url=7:string token_url=8:string logout_url=9:string enable_auto_link_flow=10:bool alias=11:string "
      "enabled=12:bool";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"CreateIDPRequest", provider},
      {"CreateIDPResponse", ""},
      {"IDPInfo", provider},
      {"GetIDPRequest", "alias=1:string"},
      {"GetIDPResponse", "idp_info=1:IDPInfo"},
      {"ListIDPsRequest", ""},
      {"ListIDPsResponse", "items=1:[]IDPInfo"},
      {"GetRedirectUrlRequest", "alias=1:string"},
      {"GetRedirectUrlResponse", "url=1:string"},
      {"DeleteIDPRequest", "alias=1:string"},
      {"DeleteIDPResponse", ""},
      {"UpdateIDPRequest", provider},
      {"UpdateIDPResponse", "alias=1:string"},
      {"GetWellKnownUrlRequest", ""},
      {"GetWellKnownUrlResponse", "url=1:string"},
  };
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.idp");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->extension_count(), 0);
  // Fatal on purpose: the loop indexes want by message position, so a differing count could read
  // past its end.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(FieldSignature(d), want[i].second);
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      // Plain proto3 scalars have no presence, so an unset text and "" look the same to the
      // handler. An `optional` scalar would fail here; singular message fields such as idp_info
      // may have presence.
      EXPECT_FALSE(fd->has_presence() && fd->type() != FieldDescriptor::TYPE_MESSAGE) << fd->name();
      // No field sets its own json_name, so JSON names follow from the schema names by the
      // standard rule: client_id becomes clientId.
      EXPECT_FALSE(fd->has_json_name()) << fd->name();
    }
  }
}

TEST(IDPSchema, EnumerationTables) {
  // Lists the values in declaration order as name=number, so a renamed, renumbered or reordered
  // value shows up in the comparison.
  auto table = [](const EnumDescriptor* e) {
    std::vector<std::string> out;
    for (int i = 0; i < e->value_count(); ++i) out.push_back(e->value(i)->name() + "=" + std::to_string(e->value(i)->number()));
    return out;
  };
  const FileDescriptor* file = Service()->file();
  ASSERT_EQ(file->enum_type_count(), 2);
  // Comparing pointers is enough, since a generated enumeration has a single descriptor in the
  // pool.
  EXPECT_EQ(file->enum_type(0), ip::ProviderType_descriptor());
  EXPECT_EQ(file->enum_type(1), ip::ClientAuthentications_descriptor());
  EXPECT_EQ(table(ip::ProviderType_descriptor()), (std::vector<std::string>{"oidc=0"}));
  EXPECT_EQ(table(ip::ClientAuthentications_descriptor()),
            (std::vector<std::string>{"client_secret_post=0", "client_secret_basic=1", "client_secret_jwt=2",
                                      "private_key_jwt=3"}));
  // The handler passes values on by their names.
  EXPECT_EQ(ip::ClientAuthentications_Name(ip::private_key_jwt), "private_key_jwt");
  EXPECT_EQ(ip::ProviderType_Name(ip::oidc), "oidc");
  ip::ClientAuthentications v{};
  EXPECT_TRUE(ip::ClientAuthentications_Parse("client_secret_jwt", &v));
  EXPECT_EQ(v, ip::client_secret_jwt);
  // Names must match exactly: hyphens in place of the underscores are refused.
  EXPECT_FALSE(ip::ClientAuthentications_Parse("client-secret-jwt", &v));
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process (the way the
// API server registers this service)

class IDPRoutes : public testsupport::GatewayRoutesTest {
 protected:
  IDPRoutes() : GatewayRoutesTest(kService) {}
};

// A provider with nothing set, all twelve fields in declaration order. Enumerations show their
// zero value by name, hence client_secret_post and oidc. It serves both as the request bound from
// an empty POST body and as the idpInfo of an empty provider in a response.
constexpr const char* kEmptyProvider =
    R"({"displayName":"","clientId":"","clientSecret":"","clientAuthentications":"client_secret_post",)"
    R"("providerId":"oidc","authorizationUrl":"","userInfoUrl":"","tokenUrl":"","logoutUrl":"",)"
    R"("enableAutoLinkFlow":false,"alias":"","enabled":false})";

TEST_F(IDPRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;  // after the prefix
    const char* body;
    const char* method;
    const char* template_;  // after the prefix
    // Compared as text, so field order and the written-out defaults count, not just the values.
    std::string request;    // the request the method got, as JSON
  };
  // The %zz in two of the queries is a malformed escape, so decoding the query would have a chance
  // to fail. DELETE accepts the body "not JSON" because its route binds no body. In the PUT case
  // the body says alias "corp" but the method gets "wellknown-url", while tokenUrl from the body
  // is kept.
  const Case cases[] = {
      // Schema and JSON names alike; enumerations by name or any number; unknown members dropped.
      {"POST", "/idp?alias=q",
       R"({"displayName":"Corp","client_id":"c","clientSecret":"s","client_authentications":"private_key_jwt",)"
       R"("providerId":0,"authorizationUrl":"https://a","user_info_url":"https://u","tokenUrl":"https://t",)"
       R"("logoutUrl":"https://l","enable_auto_link_flow":true,"alias":"corp","enabled":true,"extra":{"x":1}})",
       "CreateIDP", "/idp",
       R"({"displayName":"Corp","clientId":"c","clientSecret":"s","clientAuthentications":"private_key_jwt",)"
       R"("providerId":"oidc","authorizationUrl":"https://a","userInfoUrl":"https://u","tokenUrl":"https://t",)"
       R"("logoutUrl":"https://l","enableAutoLinkFlow":true,"alias":"corp","enabled":true})"},
      {"POST", "/idp", "", "CreateIDP", "/idp", kEmptyProvider},
      {"POST", "/idp", R"({"clientAuthentications":9,"providerId":-3})", "CreateIDP", "/idp",
       R"({"displayName":"","clientId":"","clientSecret":"","clientAuthentications":9,"providerId":-3,)"
       R"("authorizationUrl":"","userInfoUrl":"","tokenUrl":"","logoutUrl":"","enableAutoLinkFlow":false,)"
       R"("alias":"","enabled":false})"},
      // The query string is never read.
      {"GET", "/idp/corp?alias=other&x=%zz", "", "GetIDP", "/idp/{alias}", R"({"alias":"corp"})"},
      {"GET", "/idp?alias=x&page=%zz", "", "ListIDPs", "/idp", "{}"},
      {"GET", "/idp/corp/redirect-url?alias=x", "", "GetRedirectUrl", "/idp/{alias}/redirect-url",
       R"({"alias":"corp"})"},
      // The literal route wins over {alias} for GET only.
      {"GET", "/idp/wellknown-url?x=1", "", "GetWellKnownUrl", "/idp/wellknown-url", "{}"},
      {"GET", "/idp/wellknown-url/redirect-url", "", "GetRedirectUrl", "/idp/{alias}/redirect-url",
       R"({"alias":"wellknown-url"})"},
      {"DELETE", "/idp/wellknown-url", "", "DeleteIDP", "/idp/{alias}", R"({"alias":"wellknown-url"})"},
      {"DELETE", "/idp/corp?alias=x", "not JSON", "DeleteIDP", "/idp/{alias}", R"({"alias":"corp"})"},
      // Body, then path: the path's alias wins.
      {"PUT", "/idp/wellknown-url", R"({"alias":"corp","tokenUrl":"https://t"})", "UpdateIDP", "/idp/{alias}",
       R"({"displayName":"","clientId":"","clientSecret":"","clientAuthentications":"client_secret_post",)"
       R"("providerId":"oidc","authorizationUrl":"","userInfoUrl":"","tokenUrl":"https://t","logoutUrl":"",)"
       R"("enableAutoLinkFlow":false,"alias":"wellknown-url","enabled":false})"},
  };
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // Lookup takes the bare path, so the query is cut off: "/idp?alias=q" becomes "/idp". Without
    // a '?' find gives npos and substr keeps the whole target.
    auto found = Lookup(c.verb, target.substr(0, target.find('?')));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha1.idp.IDP/") + c.method);
    EXPECT_EQ(found->path_template, std::string(kPrefix) + c.template_);

    // Empties the fixture's record so that the count below belongs to this request alone.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    // A wrong count fails this case but lets the others run; the continue also keeps calls_[0]
    // from being read when nothing was recorded.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // The eleven cases must together cover all seven methods; a new method needs a case here and a
  // higher count.
  EXPECT_EQ(reached.size(), 7u);
}

TEST_F(IDPRoutes, UndecodableBodiesAnswer400WithoutCallingTheMethod) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
  } cases[] = {
      {"POST", "/idp", R"({"clientAuthentications":"client_secret"})"},  // an undeclared name
      {"POST", "/idp", R"({"providerId":"OIDC"})"},
      {"POST", "/idp", "[]"},
      {"POST", "/idp", R"({"enabled":"true"})"},
      {"PUT", "/idp/corp", "not JSON"},
      {"PUT", "/idp/corp", R"({"displayName":1})"},
  };
  // Each body fails for its own reason: enumeration names are case-sensitive and must be declared,
  // the top level must be an object, and neither "true" for a bool nor 1 for a string is
  // converted. The PUT cases show that a valid alias in the path does not make up for a bad body.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.path + " " + c.body);
    calls_.clear();
    http::Response r = Serve(c.verb, std::string(kPrefix) + c.path, c.body);
    EXPECT_EQ(r.status, 400);
    // Code 3 is gRPC's INVALID_ARGUMENT, which maps to HTTP 400. The message has only to be
    // non-empty, leaving the parser's wording open.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_NE(ErrorMessage(r), "");
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(IDPRoutes, MethodErrorsAndPathsWithoutARoute) {
  const std::string text = "invalid CreateIDPRequest.TokenUrl: value length must be at least 1 runes";
  // Makes the method answer with this error, so the request "{}" binds normally and the 400 comes
  // from the method's status.
  fail_with_ = rpc::StatusError(rpc::Code::kInvalidArgument, text);
  http::Response r = Serve("POST", std::string(kPrefix) + "/idp", "{}");
  EXPECT_EQ(r.status, 400);
  // The text goes in unescaped, which works because it holds no quotes or backslashes.
  EXPECT_EQ(r.body, R"({"code":3,"message":")" + text + R"(","details":[]})");
  // Left set, the error would turn a wrongly routed request below into a 400, which would still
  // pass the check for "not 200".
  fail_with_.reset();

  calls_.clear();
  struct {
    const char* verb;
    const char* path;
  } none[] = {{"POST", "/idp/corp"}, {"PUT", "/idp"},           {"DELETE", "/idp"},
              {"GET", "/idp/a/b"},  {"GET", "/idp/a/redirect-url/x"}, {"GET", "/idps"}};
  // Covers verbs missing on a known path, surplus segments, and "/idps", which merely begins like
  // a route. calls_ is not cleared between cases, so the single check after the loop speaks for
  // all of them.
  for (const auto& c : none) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.path);
    EXPECT_FALSE(Lookup(c.verb, std::string(kPrefix) + c.path));
    EXPECT_NE(Serve(c.verb, std::string(kPrefix) + c.path).status, 200);
  }
  EXPECT_TRUE(calls_.empty());
}

// ---------------------------------------------------------------------------
// JSON forms

TEST(IDPJson, ResponsesWriteEveryFieldUnderItsJsonName) {
  struct Case {
    const char* name;
    // A factory, because the cases build different message types; each result converts to a
    // pointer to the common base class.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    std::string json;
  };
  const Case cases[] = {
      {"create", [] { return std::make_unique<ip::CreateIDPResponse>(); }, "{}"},
      {"delete", [] { return std::make_unique<ip::DeleteIDPResponse>(); }, "{}"},
      {"get without provider", [] { return std::make_unique<ip::GetIDPResponse>(); }, R"({"idpInfo":null})"},
      {"get with an empty provider: all twelve fields",
       [] {
         auto m = std::make_unique<ip::GetIDPResponse>();
         // Calling the mutable accessor is enough to mark the field as present: idpInfo changes
         // from null to an object of defaults.
         m->mutable_idp_info();
         return m;
       },
       std::string(R"({"idpInfo":)") + kEmptyProvider + "}"},
      {"list",
       [] {
         auto m = std::make_unique<ip::ListIDPsResponse>();
         auto* p = m->add_items();
         p->set_display_name("Corp");
         p->set_client_authentications(ip::client_secret_basic);
         p->set_alias("corp");
         p->set_enabled(true);
         // 7 is not declared, but proto3 enumerations are open: the number is kept and written as
         // a bare 7, where the first item shows a name.
         m->add_items()->set_client_authentications(static_cast<ip::ClientAuthentications>(7));
         return m;
       },
       R"({"items":[{"displayName":"Corp","clientId":"","clientSecret":"","clientAuthentications":"client_secret_basic",)"
       R"("providerId":"oidc","authorizationUrl":"","userInfoUrl":"","tokenUrl":"","logoutUrl":"",)"
       R"("enableAutoLinkFlow":false,"alias":"corp","enabled":true},{"displayName":"","clientId":"",)"
       R"("clientSecret":"","clientAuthentications":7,"providerId":"oidc","authorizationUrl":"","userInfoUrl":"",)"
       R"("tokenUrl":"","logoutUrl":"","enableAutoLinkFlow":false,"alias":"","enabled":false}]})"},
      {"empty list", [] { return std::make_unique<ip::ListIDPsResponse>(); }, R"({"items":[]})"},
      {"redirect url", [] { return std::make_unique<ip::GetRedirectUrlResponse>(); }, R"({"url":""})"},
      {"well-known url", [] { return std::make_unique<ip::GetWellKnownUrlResponse>(); }, R"({"url":""})"},
      {"update", [] { return std::make_unique<ip::UpdateIDPResponse>(); }, R"({"alias":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageJson(*c.make()), c.json);
  }
}

}  // namespace
}  // namespace orvane::idp_schema_test
