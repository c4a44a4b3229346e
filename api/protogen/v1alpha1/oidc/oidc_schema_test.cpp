// The OIDC facade's schema as clients see it: six unary methods with their
// REST routes (only the token route has a body), and the rules of the token
// request, the schema's only ones.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/protogen/v1alpha1/oidc/oidc.grpc.pb.h"
#include "api/protogen/v1alpha1/oidc/oidc.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/method_table.h"
#include "pkg/validate/validate.h"
#include "test/support/schema_test_support.h"
#include "validate/validate.pb.h"

namespace orvane::oidc_schema_test {
namespace {

namespace op = v1alpha1::oidc;
using testsupport::HttpPath;
using testsupport::HttpVerb;

// Reads the service from the descriptors linked into the test binary, so no server runs. Each
// method is compared by position with a row of the route table.
TEST(OIDCSchema, SixMethodsWithTheirRoutes) {
  const auto* sd = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("v1alpha1.oidc.OIDC");
  // The lookup gives null when no linked schema declares this name, so the test must stop here
  // before the pointer is used.
  ASSERT_NE(sd, nullptr);
  struct Route {
    std::string method, request, response, verb, path, body;
  };
  const std::string v1 = "/apis/orvane.io/v1alpha1/";
  // Rows stand in the order in which the schema declares its methods. OIDCLogout and
  // RedirectFrontendLogout share the path oidc/logout and differ by verb alone, DELETE against
  // GET.
  const std::vector<Route> want = {
      {"OIDCToken", "OIDCTokenRequest", "OIDCTokenResponse", "POST", v1 + "oidc/token", "*"},
      {"WellKnown", "WellKnownRequest", "WellKnownResponse", "GET", v1 + ".well-known/openid-configuration", ""},
      {"OIDCUserInfo", "OIDCUserInfoRequest", "OIDCUserInfoResponse", "GET", v1 + "oidc/userinfo", ""},
      {"OIDCLogout", "OIDCLogoutRequest", "OIDCLogoutResponse", "DELETE", v1 + "oidc/logout", ""},
      {"RedirectFrontendLogout", "RedirectFrontendLogoutRequest", "RedirectFrontendLogoutResponse", "GET",
       v1 + "oidc/logout", ""},
      {"OrvaneClientConfig", "OrvaneClientConfigRequest", "OrvaneClientConfigResponse", "GET",
       v1 + "oidc/orvane-client-config", ""},
  };
  // A fatal check, because the loop runs to method_count() and indexes want with it; one method
  // more than rows would read past the end of the vector.
  ASSERT_EQ(sd->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want[i].method);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.oidc." + want[i].request);
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.oidc." + want[i].response);
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.oidc.OIDC/" + want[i].method);
    // For a method without the http option GetExtension returns an empty rule, so a lost route
    // shows up as a wrong verb and path rather than as a crash.
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(HttpVerb(rule), want[i].verb);
    EXPECT_EQ(HttpPath(rule), want[i].path);
    EXPECT_EQ(rule.body(), want[i].body);
  }
}

// Collects each ruled field of the file's top-level messages and compares the whole list, so a
// rule added to another of these messages fails as surely as one removed.
TEST(OIDCSchema, OnlyTheTokenRequestsThreeFieldsCarryRules) {
  const auto* file = op::OIDCTokenRequest::descriptor()->file();
  std::vector<std::string> ruled;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = file->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      if (d->field(f)->options().HasExtension(::validate::rules))
        ruled.push_back(d->name() + "." + d->field(f)->name());
    }
  }
  // Order counts here: messages and fields are visited in declaration order, which puts grant_type
  // between client_id and client_secret.
  EXPECT_EQ(ruled, (std::vector<std::string>{"OIDCTokenRequest.client_id", "OIDCTokenRequest.grant_type",
                                             "OIDCTokenRequest.client_secret"}));

  const std::string rule = ": value length must be at least 1 runes";
  // In the first row two fields are empty, so ValidateAll joins two texts with "; " while Validate
  // stops at the first, ClientId. The last row passes with a client_id of three bytes and a
  // grant_type of two, each a single character.
  struct {
    const char* client_id;
    const char* grant_type;
    const char* client_secret;
    std::string all;    // ValidateAll
    std::string first;  // Validate
  } cases[] = {
      {"", "", "s", "invalid OIDCTokenRequest.ClientId" + rule + "; invalid OIDCTokenRequest.GrantType" + rule,
       "invalid OIDCTokenRequest.ClientId" + rule},
      {"a", "", "", "invalid OIDCTokenRequest.GrantType" + rule + "; invalid OIDCTokenRequest.ClientSecret" + rule,
       "invalid OIDCTokenRequest.GrantType" + rule},
      // One character, however many bytes, is enough.
      {"\xe5\x90\x8d", "\xc3\xa9", "x", "", ""},
  };
  for (const auto& c : cases) {
    op::OIDCTokenRequest req;
    req.set_client_id(c.client_id);
    req.set_grant_type(c.grant_type);
    req.set_client_secret(c.client_secret);
    auto all = validate::ValidateAll(&req);
    auto first = validate::Validate(&req);
    // A result that tests true carries no error, so error() is read only on failure and success is
    // mapped to the empty text of the table.
    EXPECT_EQ(all ? "" : all.error().text(), c.all);
    EXPECT_EQ(first ? "" : first.error().text(), c.first);
  }
}

}  // namespace
}  // namespace orvane::oidc_schema_test
