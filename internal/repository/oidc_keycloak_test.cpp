#include "internal/repository/oidc_keycloak.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/infra/keycloak/keycloak.h"
#include "pkg/http/server.h"
#include "standins/identity-server/identity_server.h"

namespace orvane::repository {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
using namespace std::chrono_literals;
const Context oidcCtx = Context::Background();

// The stores that speak HTTP themselves, against the stand-in on a loopback port.
class OIDCStore : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::identity::Options o;
    // SetUp runs for each test, so a small key keeps the repeated key generation short.
    o.rsa_bits = 1024;
    server_ = std::make_unique<standins::identity::IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
    http_ = std::make_unique<http::Server>(
        [this](const http::Request& r, http::ResponseWriter& w) { w.Reply(server_->Handle(r)); });
    // Port 0 lets the system pick a free port, so the base address can be built only after
    // listening.
    ASSERT_TRUE(http_->Listen("127.0.0.1", 0));
    http_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(http_->port());

    conf_.keycloak.url = base_;
    conf_.keycloak.adminUsername = "admin";
    conf_.keycloak.adminPassword = "admin";
    conf_.keycloak.orvaneClient = config::OrvaneClient{"orvane", ""};
    config::OrvaneRealmRepresentation realm;
    realm.realm = "orvane";
    conf_.keycloak.orvaneRealmRepresentation = realm;
    // The store appends the discovery path to this value. It has to name the same realm as the
    // representation above, and the faults armed further down match on the resulting path.
    conf_.oidcProvider.orvane = base_ + "/auth/realms/orvane";
    kc_ = keycloak::NewKeycloakClient(conf_.keycloak).value();
    auto init = kc_->Init();
    ASSERT_TRUE(init) << init.error().text();
    store_ = std::make_unique<OIDCKeycloak>(kc_, conf_);

    kv::User u;
    u.SetUsername("ann");
    u.SetEnabled(true);
    u.SetEmail("ann@example.org");
    uid_ = kc_->CreateUser(oidcCtx, u).value();
    ASSERT_TRUE(kc_->SetPassword(oidcCtx, uid_, "s3cret-Pass", false));
    // The secret is read back from the server because PasswordGrant has to send it; an empty one
    // would make the token tests fail for the wrong reason.
    secret_ = kc_->GetClientByClientID(oidcCtx, "orvane").value().Secret().value_or("");
    ASSERT_FALSE(secret_.empty());
  }
  void TearDown() override {
    kc_->Close();
    http_->Shutdown(500ms);
  }

  // Only the password varies, so a wrong one is the single difference between a granted and a
  // refused request. The "openid" scope is what asks for an ID token.
  domain::OIDCTokenRequest PasswordGrant(const std::string& password) {
    domain::OIDCTokenRequest r;
    r.ClientId = "orvane";
    r.ClientSecret = secret_;
    r.GrantType = "password";
    r.Username = "ann";
    r.Password = password;
    r.Scope = "openid";
    return r;
  }
  // Arms one canned answer for `method` and `path`. "times" is 1, so it is used up by the next
  // matching request and must be armed again for each case.
  void Fault(const std::string& method, const std::string& path, int status, const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.path = "/_standin/faults";
    r.headers.Set("Content-Type", "application/json");
    r.body = Json{{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"times", 1}}.dump();
    server_->Handle(r);
  }

  std::unique_ptr<standins::identity::IdentityServer> server_;
  std::unique_ptr<http::Server> http_;
  std::string base_;
  config::Config conf_;
  std::shared_ptr<keycloak::KeycloakClient> kc_;
  std::unique_ptr<OIDCKeycloak> store_;
  std::string uid_, secret_;
};

TEST_F(OIDCStore, ClientScopesByProtocol) {
  auto all = kc_->GetClientScopes(oidcCtx, "orvane").value();
  std::vector<std::string> oidc, saml;
  // Everything that is not "saml" counts as oidc here, even a scope without a protocol. The
  // equality below therefore also requires that the realm holds no third kind, since the store
  // would leave it out.
  for (const auto& s : all) (s.Protocol() == "saml" ? saml : oidc).push_back(s.Name().value_or(""));
  ASSERT_FALSE(saml.empty());

  EXPECT_EQ(store_->GetClientScopes(oidcCtx, {}).value(), oidc);
  EXPECT_EQ(store_->GetClientScopes(oidcCtx, {"saml"}).value(), saml);
  auto both = store_->GetClientScopes(oidcCtx, {"saml", "openid-connect"}).value();
  // Asking for both protocols must return every scope once, whatever the order of the arguments.
  EXPECT_EQ(both.size(), all.size());
  EXPECT_TRUE(store_->GetClientScopes(oidcCtx, {"docker-v2"}).value().empty());
}

TEST_F(OIDCStore, TokenUserInfoAndSessionEnd) {
  EXPECT_EQ(store_->GetClientSecret(oidcCtx).value(), secret_);

  auto token = store_->GetTokenInfo(oidcCtx, PasswordGrant("s3cret-Pass"));
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_FALSE(token->AccessToken.empty());
  EXPECT_FALSE(token->IdToken.empty());
  EXPECT_FALSE(token->RefreshToken.empty());
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_GT(token->ExpiresIn, 0);
  EXPECT_GT(token->RefreshExpiresIn, 0);
  EXPECT_FALSE(token->SessionState.empty());
  // The server may grant more scopes than were asked for, so the text is searched rather than
  // compared.
  EXPECT_NE(token->Scope.find("openid"), std::string::npos);

  // The user was created without a locale, so the last member is empty.
  EXPECT_EQ(store_->GetUserInfo(oidcCtx, token->AccessToken).value(),
            (domain::OIDCUserInfoResponse{uid_, "ann", "ann@example.org", ""}));

  // The password grant above opened this session. Checking for exactly one first proves that the
  // deletion has something to remove.
  ASSERT_EQ(kc_->GetUserSessions(oidcCtx, uid_).value().size(), 1u);
  ASSERT_TRUE(store_->DeleteUserSession(oidcCtx, token->SessionState));
  EXPECT_TRUE(kc_->GetUserSessions(oidcCtx, uid_).value().empty());

  // The identity server's refusals pass through unchanged.
  auto refused = store_->GetTokenInfo(oidcCtx, PasswordGrant("wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "401 Unauthorized: invalid_grant: Invalid user credentials");
  // For a rejected token only the status part of the text is fixed; the rest is left open.
  auto info = store_->GetUserInfo(oidcCtx, "not-a-token");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().text().starts_with("401 Unauthorized")) << info.error().text();
}

TEST_F(OIDCStore, WellKnownConfigurationFromTheIssuer) {
  auto doc = store_->GetWellKnownConfig(oidcCtx);
  ASSERT_TRUE(doc) << doc.error().text();
  const std::string issuer = base_ + "/auth/realms/orvane";
  const std::string oidc = issuer + "/protocol/openid-connect";
  EXPECT_EQ(*doc, (domain::WellKnownResponse{issuer, oidc + "/auth", oidc + "/token", oidc + "/certs",
                                             oidc + "/userinfo", oidc + "/token/introspect", {"RS256"},
                                             oidc + "/logout"}));

  // Status texts alone for answers of 400 and above.
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {404, R"({"error":"Realm does not exist"})", "404 Not Found"},
      {503, "", "503 Service Unavailable"},
  };
  // The 404 case has a JSON error body and the 503 case an empty one, and neither body may
  // influence the text.
  for (const auto& c : cases) {
    Fault("GET", "/auth/realms/orvane/.well-known/openid-configuration", c.status, c.body);
    auto r = store_->GetWellKnownConfig(oidcCtx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The number 7 is not a string and reads as empty, while the valid "jwks_uri" beside it is still
  // taken and the missing algorithm list stays empty.
  Fault("GET", "/auth/realms/orvane/.well-known/openid-configuration", 200, R"({"issuer": 7, "jwks_uri": "k"})");
  auto sparse = store_->GetWellKnownConfig(oidcCtx).value();
  EXPECT_EQ(sparse.Issuer, "");
  EXPECT_EQ(sparse.JwksUri, "k");
  EXPECT_TRUE(sparse.IdTokenSigningAlgValuesSupported.empty());
}

}  // namespace
}  // namespace orvane::repository
