// The OIDC facade's handler served as the API server serves it (REST in
// process, gRPC through the server), over a recording fake of the service:
// the token route's rules and pass-through, the bearer-token readings of
// user info and logout, and the product client's settings, which the
// handler itself refuses to anyone but verified readers of client
// applications (no REST authorization step and no direct-call check run in
// this frame, so every refusal seen here is the handler's).
#include "internal/apiserver/handler/oidc_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "api/protogen/v1alpha1/oidc/oidc.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/handler/realm_keys_test_support.h"
#include "internal/infra/utils/token.h"
#include "internal/infra/utils/token_verifier.h"
#include "internal/infra/keycloak/testing/answer_errors.h"
#include "pkg/jwt/jwt.h"

namespace orvane::apiserver::handler {
namespace {

using keycloak::testing::AnswerError;

using json = nlohmann::json;
using ::testing::_;
using ::testing::Invoke;
using testing::Reply;
namespace op = ::v1alpha1::oidc;

using testing::kNow;
using testing::kRealm;
using testing::RealmKey;
using testing::RealmKeys;

// A realm token of `name`; with a session unless `session` is empty.
std::string OidcTokenOf(const std::string& name, const std::string& session = "sess-1") {
  // The times are counted from kNow, the fixed clock that the fixture also gives the verifier, so
  // the token is ten seconds old with an hour left whenever the test runs. "ann" gives sub
  // "id-ann" and preferred_username "ann".
  json claims{{"iss", kRealm},  {"exp", kNow + 3600},  {"iat", kNow - 10},
              {"typ", "Bearer"}, {"sub", "id-" + name}, {"preferred_username", name}};
  // With an empty `session` the claim is left out altogether, not set to "". Logout answers such a
  // token with "jwt token does not exist session_state".
  if (!session.empty()) claims["session_state"] = session;
  return *jwt::SignRS256(claims.dump(), RealmKey(), "realm-1");
}

// Records what the handler hands on; answers with what the test sets.
class FakeOIDCService : public domain::IOIDCService {
 public:
  Result<void> DeleteUserSession(const Context&, const std::string& sessionState) override {
    // Noted before the failure switch is looked at, so Calls() also shows requests that were
    // answered with an error. The other methods keep the same order.
    Note("DeleteUserSession " + sessionState);
    if (deleteFails) return Fail(*deleteFails);
    return Ok();
  }
  Result<std::vector<std::string>> GetClientScopes(const Context&, const std::vector<std::string>& args) override {
    // Only the number of arguments is kept: "GetClientScopes 0" means the handler passed an empty
    // list.
    Note("GetClientScopes " + std::to_string(args.size()));
    if (scopesFail) return Fail(*scopesFail);
    return scopes;
  }
  Result<std::string> GetClientSecret(const Context&) override {
    Note("GetClientSecret");
    if (secretFails) return Fail(*secretFails);
    return secret;
  }
  Result<domain::OIDCTokenResponse> GetTokenInfo(const Context&, const domain::OIDCTokenRequest& r) override {
    // Nine fields in a fixed order with a separator, so one string comparison shows a field that
    // was lost or swapped with another on the way through the handler.
    Note("GetTokenInfo " + r.ClientId + "|" + r.GrantType + "|" + r.ClientSecret + "|" + r.Code + "|" + r.RedirectUri +
         "|" + r.Username + "|" + r.Password + "|" + r.RefreshToken + "|" + r.Scope);
    if (tokenFails) return Fail(*tokenFails);
    return token;
  }
  Result<domain::OIDCUserInfoResponse> GetUserInfo(const Context&, const std::string& t) override {
    // The token is kept exactly as received, which lets a test see that the "Bearer " scheme was
    // cut off before the call.
    Note("GetUserInfo " + t);
    return domain::OIDCUserInfoResponse{"id-ann", "ann", "", ""};
  }
  Result<domain::WellKnownResponse> GetWellKnownConfig(const Context&) override {
    Note("GetWellKnownConfig");
    if (discoveryFails) return Fail(*discoveryFails);
    // Most addresses stay empty on purpose of the discovery test, which expects empty members to
    // be listed too.
    return domain::WellKnownResponse{"https://idp/realms/p", "https://idp/auth", "", "", "", "", {"RS256"}, ""};
  }

  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, because the gRPC server runs handlers on its own threads
    // while the test thread reads.
    std::lock_guard l(mu);
    return calls;
  }
  void Note(std::string call) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
  }

  // Guards `calls` alone. The answers and failure switches below are read without it, so change
  // them only between requests, as the tests do.
  std::mutex mu;
  std::vector<std::string> calls;
  std::string secret = "s3cr3t";
  std::vector<std::string> scopes = {"profile", "email", "roles"};
  // Filled by position, so the values must follow the member order of the struct. The token
  // route's test shows which is which: 300 comes back as expiresIn and 1800 as refreshExpiresIn.
  domain::OIDCTokenResponse token{"at", "it", 300, 1800, "rt", "Bearer", 0, "sess-1", "openid"};
  // Unset means the method succeeds. A set error is returned in place of the value until the test
  // clears it.
  std::optional<Error> deleteFails, scopesFail, secretFails, tokenFails, discoveryFails;
};

class OIDCHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verifier is shared by the whole process, not owned by the handler, so it is installed
    // before each test and taken out again in TearDown. Its clock is frozen at kNow to match the
    // tokens' times.
    utils::SetTokenVerifier(
        std::make_shared<utils::TokenVerifier>(nullptr, std::make_shared<RealmKeys>(), [] { return kNow; }));
    // A default action, not an expectation: the permission may be asked for any number of times,
    // or not at all, without failing a test.
    ON_CALL(verify_, VerifyGlobalPermission(_, _))
        .WillByDefault(Invoke([this](const Context& ctx, const types::Permission& p) -> Result<bool> {
          // The answer depends on the caller's token found in the context, so the tests choose the
          // outcome through the user name in the token alone.
          auto caller = utils::GetUserNameAndGroupByJwt(ctx);
          if (!caller) return std::unexpected(caller.error());
          // A check that breaks is an error, which differs from the plain `false` for a user
          // without the permission. The handler has to refuse in both cases.
          if (caller->username == "broken") return Fail("authorization cache unavailable");
          // The permission has to match as well as the user: if the handler asked about anything
          // but kClientConfigPermission, even "reader" would be refused.
          return caller->username == "reader" && p.String() == kClientConfigPermission;
        }));
  }
  void TearDown() override { utils::SetTokenVerifier(nullptr); }

  // Called by each test before its first request, not from SetUp, because the realm attributes
  // differ between tests and have to be in the configuration before the handler is built.
  void Serve(std::map<std::string, std::string> attributes = {}) {
    config::Config conf;
    // Only the client id is given here. The secret in the settings answer comes from the service,
    // as its expected value shows.
    conf.keycloak.orvaneClient = config::OrvaneClient{"product", ""};
    config::OrvaneRealmRepresentation realm;
    realm.realm = "orvane";
    realm.attributes = std::move(attributes);
    conf.keycloak.orvaneRealmRepresentation = realm;
    // The deleter does nothing because verify_ is a member of the fixture. An ordinary shared_ptr
    // would delete an object that was never allocated on its own.
    auto handler = std::make_shared<OIDCHandler>(conf, service_,
                                                 std::shared_ptr<domain::IAuthzVerifyService>(&verify_, [](auto*) {}));
    auto r = server_.Start(handler);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Asks for the settings over direct gRPC, the one way on which they are given out.
  grpc::Status Settings(const std::string& token, op::OrvaneClientConfigResponse* out) {
    auto stub = op::OIDC::NewStub(server_.Channel());
    grpc::ClientContext c;
    // A handler that hangs fails the test after ten seconds and does not block the run.
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // An empty token sends no authorization entry at all, which makes the caller anonymous. gRPC
    // requires metadata keys in lower case.
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    return stub->OrvaneClientConfig(&c, op::OrvaneClientConfigRequest(), out);
  }

  ::testing::NiceMock<testing::MockAuthzVerify> verify_;
  std::shared_ptr<FakeOIDCService> service_ = std::make_shared<FakeOIDCService>();
  // Declared last and so destroyed first, while the service and the permission mock that its
  // handler uses still exist.
  testing::ServedHandler server_;
};

// The realm path goes after the cleaned path of the address and before its query and fragment. For
// example "/a/../auth//x/." shrinks to "/auth/x", gets "/realms/orvane" added, and "?q=1#top"
// follows unchanged. Steps above the root, as in "/../..", are dropped.
TEST(RealmEndpoint, JoinsTheRealmPathUnderThePublicAddress) {
  struct {
    const char* frontend;
    const char* want;
  } cases[] = {
      {"https://idp.example.com", "https://idp.example.com/realms/orvane"},
      {"https://idp.example.com/", "https://idp.example.com/realms/orvane"},
      {"https://idp.example.com/auth/", "https://idp.example.com/auth/realms/orvane"},
      {"http://idp:8080/auth", "http://idp:8080/auth/realms/orvane"},
      {"https://idp.example.com/a/../auth//x/.?q=1#top", "https://idp.example.com/auth/x/realms/orvane?q=1#top"},
      {"https://idp.example.com/../..", "https://idp.example.com/realms/orvane"},
  };
  for (const auto& c : cases) {
    auto got = RealmEndpoint(c.frontend, "orvane");
    ASSERT_TRUE(got) << c.frontend << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.frontend;
  }
  // The bracket of the IPv6 host is never closed, so the address cannot be parsed. Only the start
  // of the message is compared, up to where the parser's own reason begins.
  auto bad = RealmEndpoint("http://[::1", "orvane");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("parse \"http://[::1\": ")) << bad.error().text();
}

TEST_F(OIDCHandlerTest, ProductClientSettingsOnlyForVerifiedReadersOfClients) {
  // The trailing slash is deliberate: the endpoint expected below has a single slash before
  // "realms".
  Serve({{"frontendUrl", "https://login.example.com/auth/"}});
  // Names the permitted user, is unexpired and carries the realm's key id in its header, but was
  // signed with a freshly generated key. Trusting the name or the key id without checking the
  // signature would let it through.
  const std::string foreign = [] {
    auto other = *jwt::RsaPrivateKey::Generate(2048);
    json claims{{"iss", kRealm}, {"exp", kNow + 60}, {"sub", "id-reader"}, {"preferred_username", "reader"}};
    return *jwt::SignRS256(claims.dump(), other, "realm-1");
  }();
  struct {
    const char* who;
    std::string token;
  } refused[] = {
      {"anonymous", ""},
      {"a token signed by another key", foreign},
      {"a user without the permission", OidcTokenOf("ann")},
      {"a failing permission check", OidcTokenOf("broken")},
  };
  // All four callers get the same code and the same text, over gRPC and REST. The exact comparison
  // also proves that "authorization cache unavailable" does not reach the caller.
  for (const auto& c : refused) {
    op::OrvaneClientConfigResponse out;
    grpc::Status st = Settings(c.token, &out);
    EXPECT_EQ(st.error_code(), grpc::PERMISSION_DENIED) << c.who;
    EXPECT_EQ(st.error_message(), "permission denied") << c.who;
    Reply rest = server_.Call("GET", "oidc/orvane-client-config", "", c.token);
    EXPECT_EQ(rest.status, 403) << c.who;
    EXPECT_EQ(rest.body.find("czNjcjN0"), std::string::npos) << c.who;  // base64 of the secret
  }
  EXPECT_TRUE(service_->Calls().empty()) << "nothing is read for a refused caller";

  op::OrvaneClientConfigResponse out;
  grpc::Status st = Settings(OidcTokenOf("reader"), &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(out.client_id(), "product");
  EXPECT_EQ(out.endpoint(), "https://login.example.com/auth/realms/orvane");
  EXPECT_EQ(out.groups_claim(), "groups");
  EXPECT_EQ(out.name(), "keycloak");
  // The scope list becomes one string, joined with commas in the order in which the service
  // returned it.
  EXPECT_EQ(out.scope(), "profile,email,roles");
  EXPECT_EQ(out.user_claim(), "preferred_username");
  EXPECT_EQ(out.client_secret(), "czNjcjN0");
  // Exact equality fixes the order, secret before scopes, and relies on the refused calls above
  // having recorded nothing.
  EXPECT_EQ(service_->Calls(), (std::vector<std::string>{"GetClientSecret", "GetClientScopes 0"}));
  // Over REST the settings are refused to everyone, their readers included.
  Reply rest = server_.Call("GET", "oidc/orvane-client-config", "", OidcTokenOf("reader"));
  EXPECT_EQ(rest.status, 403) << rest.body;
  // 7 is the gRPC number of PERMISSION_DENIED. A body without a code would read as 0 and fail.
  EXPECT_EQ(rest.Json().value("code", 0), 7);
  EXPECT_EQ(rest.message(), "permission denied");
  EXPECT_EQ(rest.body.find("czNjcjN0"), std::string::npos);
  EXPECT_EQ(service_->Calls().size(), 2u) << "nothing more is read for a REST caller";
}

TEST_F(OIDCHandlerTest, ProductClientSettingsFailuresAndEmptyParts) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> attributes;
    // Applied to a new fake before it is served, so it may change answers as well as set failures.
    std::function<void(FakeOIDCService&)> arrange;
    // Written as an HTTP status but checked over gRPC: codeOf below translates it.
    int status;
    json want;  // the whole answer, or the message of a failure
  };
  const std::vector<Case> cases = {
      {"no public address, no secret, no scopes",
       {},
       [](FakeOIDCService& s) {
         // An empty secret and an empty scope list are valid answers: the call succeeds and both
         // members come back as empty strings.
         s.secret = "";
         s.scopes = {};
       },
       200,
       {{"clientId", "product"},
        {"endpoint", ""},
        {"groupsClaim", "groups"},
        {"name", "keycloak"},
        {"scope", ""},
        {"userClaim", "preferred_username"},
        {"clientSecret", ""}}},
      {"public address is not a URL",
       {{"frontendUrl", "http://[::1"}},
       [](FakeOIDCService&) {},
       500,
       "parse \"http://[::1\": "},
      {"secret lookup fails",
       {},
       [](FakeOIDCService& s) { s.secretFails = AnswerError("404 Not Found: not found client by ClientID"); },
       400,
       "404 Not Found: not found client by ClientID"},
      {"scope lookup fails",
       {},
       [](FakeOIDCService& s) { s.scopesFail = AnswerError("500 Internal Server Error"); },
       400,
       "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake and its own server, so a failure set for one case cannot leak
    // into the next. The configuration is built here again because Serve starts the one server of
    // the fixture.
    service_ = std::make_shared<FakeOIDCService>();
    c.arrange(*service_);
    testing::ServedHandler fresh;
    config::Config conf;
    conf.keycloak.orvaneClient = config::OrvaneClient{"product", ""};
    config::OrvaneRealmRepresentation realm;
    realm.realm = "orvane";
    realm.attributes = c.attributes;
    conf.keycloak.orvaneRealmRepresentation = realm;
    ASSERT_TRUE(fresh.Start(std::make_shared<OIDCHandler>(
        conf, service_, std::shared_ptr<domain::IAuthzVerifyService>(&verify_, [](auto*) {}))));
    // Served to direct gRPC callers only.
    auto stub = op::OIDC::NewStub(fresh.Channel());
    // A ClientContext may be used for one call only, so it is created inside the loop.
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    call.AddMetadata("authorization", "Bearer " + OidcTokenOf("reader"));
    op::OrvaneClientConfigResponse out;
    grpc::Status st = stub->OrvaneClientConfig(&call, op::OrvaneClientConfigRequest(), &out);
    // A failed lookup in the identity server arrives as INVALID_ARGUMENT, whereas a public address
    // that cannot be parsed arrives as UNKNOWN. A status missing from this map makes at() throw.
    const std::map<int, grpc::StatusCode> codeOf = {
        {200, grpc::OK}, {400, grpc::INVALID_ARGUMENT}, {500, grpc::UNKNOWN}};
    EXPECT_EQ(st.error_code(), codeOf.at(c.status)) << st.error_message();
    if (c.status == 200) {
      // The fallback "?" matters where the expected value is empty: a key missing from `want` then
      // fails the comparison, where a fallback of "" would pass unnoticed.
      EXPECT_EQ(out.client_id(), c.want.value("clientId", "?"));
      EXPECT_EQ(out.endpoint(), c.want.value("endpoint", "?"));
      EXPECT_EQ(out.scope(), c.want.value("scope", "?"));
      EXPECT_EQ(out.client_secret(), c.want.value("clientSecret", "?"));
    } else {
      // A prefix is enough, since the address case lists only the part before the parser's reason.
      EXPECT_TRUE(st.error_message().starts_with(c.want.get<std::string>())) << st.error_message();
    }
  }
}

TEST_F(OIDCHandlerTest, TokenRouteChecksItsRulesThenPassesEveryFieldOn) {
  Serve();
  const std::string rule = ": value length must be at least 1 runes";
  // Broken rules are reported together, joined by "; " in the order ClientId, GrantType,
  // ClientSecret: "{}" breaks three, a body with just the secret breaks two. The length counts
  // runes, so "é", two bytes in UTF-8, satisfies the minimum of one.
  struct {
    const char* body;
    std::string message;
  } invalid[] = {
      {"{}", "invalid OIDCTokenRequest.ClientId" + rule + "; invalid OIDCTokenRequest.GrantType" + rule +
                 "; invalid OIDCTokenRequest.ClientSecret" + rule},
      {R"({"clientSecret":"x"})",
       "invalid OIDCTokenRequest.ClientId" + rule + "; invalid OIDCTokenRequest.GrantType" + rule},
      {R"({"client_id":"é","grantType":"password"})", "invalid OIDCTokenRequest.ClientSecret" + rule},
  };
  for (const auto& c : invalid) {
    Reply r = server_.Call("POST", "oidc/token", c.body, "");
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.message(), c.message) << c.body;
  }
  // All three required fields are present here, so the refusal is due to the form encoding: the
  // route wants JSON.
  Reply form = server_.CallWithHeaders("POST", "oidc/token", "client_id=a&grant_type=b&client_secret=c", [] {
    http::Headers h;
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    return h;
  }());
  EXPECT_EQ(form.status, 400) << form.body;
  EXPECT_TRUE(service_->Calls().empty()) << "no identity-server call for a refused request";

  // Mixes "clientId" with "grant_type" because both spellings of a field are accepted, and adds an
  // unknown member, which has to be ignored and not refused.
  Reply ok = server_.Call("POST", "oidc/token",
                          R"({"clientId":"app","grant_type":"authorization_code","clientSecret":"cs","code":"c1",)"
                          R"("redirectUri":"https://app/cb","username":"u","password":"p","refreshToken":"r",)"
                          R"("scope":"openid","unknownMember":1})",
                          "");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The whole object is compared, so a member with a zero value, such as notBeforePolicy, has to
  // be written out as well.
  EXPECT_EQ(ok.Json(), (json{{"accessToken", "at"},
                             {"idToken", "it"},
                             {"expiresIn", 300},
                             {"refreshExpiresIn", 1800},
                             {"refreshToken", "rt"},
                             {"tokenType", "Bearer"},
                             {"notBeforePolicy", 0},
                             {"sessionState", "sess-1"},
                             {"scope", "openid"}}));
  EXPECT_EQ(service_->Calls(),
            (std::vector<std::string>{"GetTokenInfo app|authorization_code|cs|c1|https://app/cb|u|p|r|openid"}));

  // The handler has no list of grant types: "magic" passes its rules and reaches the service. The
  // service's error becomes status 500 with its text unchanged, although that text speaks of 401.
  service_->tokenFails = AnswerError("401 Unauthorized: unauthorized_client");
  Reply refused =
      server_.Call("POST", "oidc/token", R"({"clientId":"app","grantType":"magic","clientSecret":"x"})", "");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.message(), "401 Unauthorized: unauthorized_client");
}

TEST_F(OIDCHandlerTest, UserInfoAndLogoutReadTheCallersBearerToken) {
  Serve();
  // These errors arrive with the gRPC code spelled out inside the message itself, so the whole
  // text is compared.
  const std::string badBearer = "rpc error: code = InvalidArgument desc = bearer token not found or bad format";
  const std::string token = OidcTokenOf("ann");
  // The scheme is matched with its exact case, and the header must have exactly two parts. An
  // unset optional sends no header, which has a message of its own.
  struct {
    const char* name;
    std::optional<std::string> authorization;
    int status;
    std::string message;
  } userInfo[] = {
      {"no header", std::nullopt, 400, "rpc error: code = InvalidArgument desc = metadata does not have authorization"},
      {"lower-case scheme", "bearer " + token, 400, badBearer},
      {"three parts", "Bearer " + token + " more", 400, badBearer},
      {"good", "Bearer " + token, 200, ""},
  };
  for (const auto& c : userInfo) {
    http::Headers h;
    if (c.authorization) h.Set("Authorization", *c.authorization);
    Reply r = server_.CallWithHeaders("GET", "oidc/userinfo", "", h);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message) << c.name;
    }
  }
  // One entry for four requests: the three bad headers never reached the service, and the good one
  // was passed on without "Bearer ".
  EXPECT_EQ(service_->Calls(), (std::vector<std::string>{"GetUserInfo " + token}));

  // Logout is meant to leave no session behind, so "Session not found" from the identity server
  // counts as success. Other failures, such as the 503, become status 500 with their text kept.
  struct {
    const char* name;
    std::string token;
    std::optional<Error> fails;
    int status;
    std::string message;
  } logout[] = {
      {"ended", token, std::nullopt, 200, ""},
      {"already gone", token, AnswerError("404 Not Found: {\"error\":\"Session not found\"}"), 200, ""},
      {"identity server fails", token, AnswerError("503 Service Unavailable"), 500, "503 Service Unavailable"},
      {"token without a session", OidcTokenOf("ann", ""), std::nullopt, 500, "jwt token does not exist session_state"},
  };
  for (const auto& c : logout) {
    // Assigned in every round, so an empty value also clears the failure left by the case before.
    service_->deleteFails = c.fails;
    Reply r = server_.Call("DELETE", "oidc/logout", "", c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{}") << c.name;
    }
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message) << c.name;
    }
  }
  // The stub: nothing asked of the identity server, no redirect.
  const size_t before = service_->Calls().size();
  // The same path as the logout above, but with GET in place of DELETE.
  Reply stub = server_.Call("GET", "oidc/logout", "", token);
  EXPECT_EQ(stub.status, 200);
  EXPECT_EQ(stub.body, "{}");
  EXPECT_EQ(service_->Calls().size(), before);
}

TEST_F(OIDCHandlerTest, DiscoveryListsEveryMemberOrFailsAsInternal) {
  Serve();
  Reply r = server_.Call("GET", ".well-known/openid-configuration", "", "");
  ASSERT_EQ(r.status, 200) << r.body;
  // Addresses that the service left empty still appear as "" in the answer. Dropping empty members
  // would break this comparison.
  EXPECT_EQ(r.Json(), (json{{"issuer", "https://idp/realms/p"},
                            {"authorizationEndpoint", "https://idp/auth"},
                            {"tokenEndpoint", ""},
                            {"jwksUri", ""},
                            {"userinfoEndpoint", ""},
                            {"introspectionEndpoint", ""},
                            {"idTokenSigningAlgValuesSupported", {"RS256"}},
                            {"endSessionEndpoint", ""}}));
  // A 404 from the identity server is not handed on as 404: the caller gets 500, with the original
  // text as the message.
  service_->discoveryFails = AnswerError("404 Not Found");
  Reply failed = server_.Call("GET", ".well-known/openid-configuration", "", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.message(), "404 Not Found");
}

}  // namespace
}  // namespace orvane::apiserver::handler
