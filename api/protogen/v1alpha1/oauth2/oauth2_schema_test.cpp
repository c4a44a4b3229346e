// The OAuth2 provider API schema as clients see it: the service and its
// five REST routes, the field numbers of the wire contract, how the gateway
// binds each route's request (the DELETE query included) and the texts of
// the field rules.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "api/protogen/v1alpha1/oauth2/oauth2.grpc.pb.h"
#include "api/protogen/v1alpha1/oauth2/oauth2.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/method_table.h"
#include "pkg/validate/validate.h"
#include "test/support/schema_test_support.h"

namespace orvane::oauth2_schema_test {
namespace {

namespace oa = v1alpha1::oauth;
using google::protobuf::FileDescriptor;
using testsupport::FieldSignature;
using testsupport::HttpPath;
using testsupport::HttpVerb;

// Pins the OAuth2 provider API: its descriptors, the binding of its requests and the texts of its
// rules. The first test compares service, routes and messages with tables. The Oauth2Routes test
// sends requests through the gateway, clears calls_ before each, and reads from it either the one
// call expected or none. The last test hands messages straight to the validator, so the route
// cases can send empty texts that the rules would refuse and still expect 200.
constexpr const char* kService = "v1alpha1.oauth.Oauth2";

// Four of the five methods share the path /oauth2 and differ only in their verb. Request and
// response names are built from the method name, so CreateOauth2 must take
// v1alpha1.oauth.CreateOauth2Request.
TEST(Oauth2Schema, ServiceMessagesAndRoutes) {
  const auto* sd = testsupport::FindService(kService);
  // The descriptor is used without further checks from here on, so a missing service must end the
  // test.
  ASSERT_NE(sd, nullptr);
  const std::vector<std::vector<std::string>> routes = {
      {"GetOauth2RedirectDomain", "GET", "/apis/orvane.io/v1alpha1/oauth2/redirect-domain", ""},
      {"GetOauth2", "GET", "/apis/orvane.io/v1alpha1/oauth2", ""},
      {"CreateOauth2", "POST", "/apis/orvane.io/v1alpha1/oauth2", "*"},
      {"UpdateOauth2", "PUT", "/apis/orvane.io/v1alpha1/oauth2", "*"},
      {"DeleteOauth2", "DELETE", "/apis/orvane.io/v1alpha1/oauth2", ""},
  };
  // The loop reads routes[i], so the sizes have to agree before it starts.
  ASSERT_EQ(sd->method_count(), static_cast<int>(routes.size()));
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), routes[i][0]);
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.oauth." + routes[i][0] + "Request");
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.oauth." + routes[i][0] + "Response");
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.oauth.Oauth2/" + m->name());
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(HttpVerb(rule), routes[i][1]);
    EXPECT_EQ(HttpPath(rule), routes[i][2]);
    EXPECT_EQ(rule.body(), routes[i][3]);
  }
  // One signature for the get response and for the create and update requests, which therefore
  // have to keep the same field names, numbers and types.
  const std::string provider =
      "provider_type=1:ProviderType display_name=2:string client_id=3:string client_secret=4:string "
      "agent_id=5:string";
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"GetOauth2RedirectDomainRequest", ""},
      {"GetOauth2RedirectDomainResponse", "redirect_domain=1:string"},
      {"GetOauth2Request", ""},
      {"GetOauth2Response", provider},
      {"CreateOauth2Request", provider},
      {"CreateOauth2Response", ""},
      {"UpdateOauth2Request", provider},
      {"UpdateOauth2Response", ""},
      {"DeleteOauth2Request", "provider_type=1:ProviderType"},
      {"DeleteOauth2Response", ""},
  };
  const FileDescriptor* file = sd->file();
  // The directory is called oauth2 but the package is v1alpha1.oauth, so both names are checked.
  EXPECT_EQ(file->name(), "api/protogen/v1alpha1/oauth2/oauth2.proto");
  EXPECT_EQ(file->package(), "v1alpha1.oauth");
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i].first);
    EXPECT_EQ(FieldSignature(file->message_type(i)), messages[i].second) << messages[i].first;
  }
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(oa::ProviderType_Name(oa::wechatwork), "wechatwork");
  // The redirect domain has its own method and must not appear in the provider answer.
  EXPECT_EQ(oa::GetOauth2Response::descriptor()->FindFieldByName("redirect_domain"), nullptr);
  EXPECT_EQ(oa::GetOauth2RedirectDomainResponse::descriptor()->FindFieldByName("redirect_domain")->json_name(),
            "redirectDomain");
}

class Oauth2Routes : public testsupport::GatewayRoutesTest {
 protected:
  Oauth2Routes() : GatewayRoutesTest(kService) {}
};

// One table holds both accepted and refused requests. For a GET without request fields even
// providerType=nope is ignored. A DELETE reads its query, where the number 7 is refused although a
// PUT body may carry it, and giving provider_type twice is refused even when both values are
// equal.
TEST_F(Oauth2Routes, EveryRouteReachesItsMethodAndBadInputNever) {
  // Expected for a create body that names neither provider nor agent: the provider falls back to
  // value 0, which is wechatwork, and the agent id is written as "".
  const std::string all = R"({"providerType":"wechatwork","displayName":"D","clientId":"c","clientSecret":"s","agentId":""})";
  struct Case {
    const char* verb;
    // The target is the full path with its query; no prefix is added in this test.
    std::string target, body;
    int status;
    const char* method;  // empty: the method is not reached
    // The bound request as JSON text; left empty in the rows where no method is reached.
    std::string request;
  } cases[] = {
      {"GET", "/apis/orvane.io/v1alpha1/oauth2/redirect-domain?x=1", "", 200, "GetOauth2RedirectDomain", "{}"},
      {"GET", "/apis/orvane.io/v1alpha1/oauth2?providerType=nope", "", 200, "GetOauth2", "{}"},
      {"POST", "/apis/orvane.io/v1alpha1/oauth2", R"({"display_name":"D","clientId":"c","clientSecret":"s","x":1})",
       200, "CreateOauth2", all},
      {"POST", "/apis/orvane.io/v1alpha1/oauth2", R"({"providerType":0})", 200, "CreateOauth2",
       R"({"providerType":"wechatwork","displayName":"","clientId":"","clientSecret":"","agentId":""})"},
      // A number without a value is taken in a body, a name without one is not.
      {"PUT", "/apis/orvane.io/v1alpha1/oauth2", R"({"providerType":7})", 200, "UpdateOauth2",
       R"({"providerType":7,"displayName":"","clientId":"","clientSecret":"","agentId":""})"},
      {"POST", "/apis/orvane.io/v1alpha1/oauth2", R"({"providerType":"dingtalk"})", 400, "", ""},
      {"POST", "/apis/orvane.io/v1alpha1/oauth2", "{not json", 400, "", ""},
      {"DELETE", "/apis/orvane.io/v1alpha1/oauth2", "", 200, "DeleteOauth2", R"({"providerType":"wechatwork"})"},
      {"DELETE", "/apis/orvane.io/v1alpha1/oauth2?provider_type=0", "", 200, "DeleteOauth2",
       R"({"providerType":"wechatwork"})"},
      {"DELETE", "/apis/orvane.io/v1alpha1/oauth2?providerType=wechatwork", "", 200, "DeleteOauth2",
       R"({"providerType":"wechatwork"})"},
      {"DELETE", "/apis/orvane.io/v1alpha1/oauth2?provider_type=7", "", 400, "", ""},
      {"DELETE", "/apis/orvane.io/v1alpha1/oauth2?provider_type=0&provider_type=0", "", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.target + " " + c.body);
    calls_.clear();
    http::Response r = Serve(c.verb, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Converted to a string first, since comparing two const char pointers would compare
    // addresses. A refused request must leave calls_ empty, and there is then no call to look at.
    if (std::string(c.method).empty()) {
      EXPECT_TRUE(calls_.empty());
      continue;
    }
    // Fatal, because the lines below read the first call.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
  }
}

TEST(Oauth2Validation, CreateNeedsThreeTextsAndUpdateKeepsAnEmptySecret) {
  // Runes are characters, not bytes. A single blank is one rune and satisfies the rule.
  const std::string min1 = "value length must be at least 1 runes";
  // Gives the joined violations, or an empty string when the message passes.
  auto text = [](const google::protobuf::Message& m) {
    auto r = validate::ValidateAll(&m);
    return r ? std::string() : r.error().text();
  };
  oa::CreateOauth2Request create;
  // An empty create request breaks three rules, listed in field order. The agent id is not among
  // them, so it may stay empty.
  EXPECT_EQ(text(create), "invalid CreateOauth2Request.DisplayName: " + min1 + "; invalid CreateOauth2Request.ClientId: " +
                              min1 + "; invalid CreateOauth2Request.ClientSecret: " + min1);
  create.set_display_name("企");
  create.set_client_id(" ");
  // The one-character name and the blank client id now pass, which leaves the secret as the only
  // violation.
  EXPECT_EQ(text(create), "invalid CreateOauth2Request.ClientSecret: " + min1);
  oa::UpdateOauth2Request update;
  // For an update the empty secret is not reported, unlike for a create; only name and client id
  // are required.
  EXPECT_EQ(text(update),
            "invalid UpdateOauth2Request.DisplayName: " + min1 + "; invalid UpdateOauth2Request.ClientId: " + min1);
  update.set_display_name("D");
  update.set_client_id("c");
  EXPECT_EQ(text(update), "");
  // A delete request with nothing set passes, as its provider type is then value 0, a defined
  // provider.
  EXPECT_EQ(text(oa::DeleteOauth2Request()), "");
}

}  // namespace
}  // namespace orvane::oauth2_schema_test
