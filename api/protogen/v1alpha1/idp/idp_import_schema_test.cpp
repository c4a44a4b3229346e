// The discovery-import schema beside the identity-provider API: its one
// method and route, the answer's JSON names (those of the provider fields, so
// that an import fills a create form), how the gateway binds the body, and
// the rule on the address.
#include <gtest/gtest.h>

#include <string>

#include "api/protogen/v1alpha1/idp/idp.pb.h"
#include "api/protogen/v1alpha1/idp/idp_import.grpc.pb.h"
#include "api/protogen/v1alpha1/idp/idp_import.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/method_table.h"
#include "pkg/validate/validate.h"
#include "test/support/schema_test_support.h"

namespace orvane::idp_import_schema_test {
namespace {

namespace ip = v1alpha1::idp;
using testsupport::FieldSignature;
using testsupport::HttpPath;
using testsupport::HttpVerb;

// Checks the import schema from two sides: the first test reads the generated descriptors and
// validates an empty request, while the second sends HTTP requests through the gateway fixture and
// compares status and bound request. Both find the service through kService, but each spells out
// the route, so a changed route must be edited in both tests.
constexpr const char* kService = "v1alpha1.idp.IDPImport";

TEST(IDPImportSchema, OneMethodOneRouteAndTheProviderFieldNames) {
  const auto* sd = testsupport::FindService(kService);
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->method_count(), 1);
  const auto* m = sd->method(0);
  EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.idp.IDPImport/ImportIDPConfig");
  const auto& rule = m->options().GetExtension(google::api::http);
  EXPECT_EQ(HttpVerb(rule), "POST");
  EXPECT_EQ(HttpPath(rule), "/apis/orvane.io/v1alpha1/idp/import-config");
  EXPECT_EQ(rule.body(), "*");
  EXPECT_EQ(FieldSignature(ip::ImportIDPConfigRequest::descriptor()), "from_url=1:string");
  EXPECT_EQ(FieldSignature(ip::ImportIDPConfigResponse::descriptor()),
            "issuer=1:string authorization_url=2:string token_url=3:string user_info_url=4:string "
            "logout_url=5:string jwks_url=6:string");
  // issuer and jwks_url are left out because IDPInfo has no fields of those names to compare with.
  for (const char* field : {"authorization_url", "token_url", "user_info_url", "logout_url"}) {
    EXPECT_EQ(ip::ImportIDPConfigResponse::descriptor()->FindFieldByName(field)->json_name(),
              ip::IDPInfo::descriptor()->FindFieldByName(field)->json_name());
  }
  // A fresh proto3 request holds from_url as "", which is zero runes long and so breaks the
  // minimum of one.
  ip::ImportIDPConfigRequest req;
  auto empty = validate::ValidateAll(&req);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid ImportIDPConfigRequest.FromUrl: value length must be at least 1 runes");
}

class IDPImportRoutes : public testsupport::GatewayRoutesTest {
 protected:
  IDPImportRoutes() : GatewayRoutesTest(kService) {}
};

TEST_F(IDPImportRoutes, TheBodyBindsAndOtherVerbsDoNotReachTheImport) {
  struct Case {
    const char* verb;
    const char* body;
    int status;
    const char* request;  // empty: the method is not reached
  } cases[] = {
      {"POST", R"({"fromUrl":"https://x/.well-known/openid-configuration","other":1})", 200,
       R"({"fromUrl":"https://x/.well-known/openid-configuration"})"},
      {"POST", R"({"from_url":"https://x"})", 200, R"({"fromUrl":"https://x"})"},
      {"POST", "", 200, R"({"fromUrl":""})"},
      {"POST", R"({"fromUrl":["a"]})", 400, ""},
      {"POST", "{not json", 400, ""},
      {"GET", "", 501, ""},
      {"PUT", "{}", 501, ""},
  };
  // The empty POST body expects 200 with fromUrl "", although ValidateAll rejects that same
  // request above: binding does not apply the length rule.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.body);
    // calls_ outlives an iteration; without this the second case would count two calls instead of
    // one.
    calls_.clear();
    http::Response r = Serve(c.verb, "/apis/orvane.io/v1alpha1/idp/import-config", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Rejected requests stop here, since there is no calls_[0] to read.
    if (std::string(c.request).empty()) {
      EXPECT_TRUE(calls_.empty());
      continue;
    }
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].request_json, c.request);
  }
}

}  // namespace
}  // namespace orvane::idp_import_schema_test
