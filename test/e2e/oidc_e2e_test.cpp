// The OIDC facade on a running system. A client application registered in
// the identity server signs a user in with the openid-client package from
// npm (test/e2e/js): discovery, code exchange, user info and refresh through
// the facade, the code from the identity server's authorization endpoint,
// and an ID token whose signature holds under the key set the facade's
// discovery document names. Bad grants and codes come back with the identity
// server's reason; the product client's settings, which carry its secret,
// are served only to readers of client applications; and a direct gRPC
// caller gets the decision a REST caller gets, method by method.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "api/protogen/v1alpha1/oidc/oidc.grpc.pb.h"
#include "api/protogen/v1alpha1/securitypolicy/securitypolicy.grpc.pb.h"
#include "pkg/jwt/jwk.h"
#include "pkg/jwt/jwt.h"
#include "pkg/sshkey/base64.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

namespace op = ::v1alpha1::oidc;
using namespace std::chrono_literals;

constexpr char kRedirectBase[] = "http://127.0.0.1:9/rp";
constexpr char kRedirect[] = "http://127.0.0.1:9/rp/callback";

// The first executable `name` on PATH; empty when there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string RelyingPartyDir() { return SourceDir() + "/test/e2e/js"; }

// Runs `argv` in `cwd` with `env` added; output to `log`. The exit status,
// or nothing when it did not end within `timeout` (it is then killed).
std::optional<int> RunCommand(const std::vector<std::string>& argv, const std::string& cwd,
                              const std::map<std::string, std::string>& env, const std::string& log,
                              std::chrono::milliseconds timeout) {
  const pid_t pid = Spawn(argv, log, env, cwd);
  if (pid < 0) return std::nullopt;
  int status = 0;
  const bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OIDCFacadeE2E : public SystemFixture {
 protected:
  // openid-client refuses RSA keys below 2048 bits.
  OIDCFacadeE2E() { identity_rsa_bits_ = 2048; }

  // A client application of the product realm, registered by the
  // administrator through the client API with the relying party's base
  // address (its redirect address lies below it); its secret as the API
  // shows it to the administrator.
  std::string RegisterClientApplication(const std::string& clientId) {
    const std::string admin = AdminToken();
    // The administrator's binding reaches the authorization snapshot shortly
    // after the start.
    EXPECT_TRUE(Eventually([&] { return Send("GET", Api("clients"), "", admin).status == 200; }, 60s));
    Reply created =
        Send("POST", Api("clients"), Json{{"clientId", clientId}, {"baseUrl", std::string(kRedirectBase)}}.dump(), admin);
    EXPECT_EQ(created.status, 200) << created.body;
    Reply list = Send("GET", Api("clients"), "", admin);
    EXPECT_EQ(list.status, 200) << list.body;
    std::string id;
    for (const auto& item : list.json().value("items", Json::array())) {
      if (item.value("clientId", "") == clientId) id = item.value("id", "");
    }
    EXPECT_FALSE(id.empty()) << list.body;
    Reply got = Send("GET", Api("clients/" + id), "", admin);
    EXPECT_EQ(got.status, 200) << got.body;
    const std::string secret = got.json()["client"].value("secret", "");
    EXPECT_EQ(secret, ClientSecret(id));
    return secret;
  }
  std::string ClientSecret(const std::string& internalId) {
    Reply secret =
        Send("GET", Identity("/auth/admin/realms/orvane/clients/" + internalId + "/client-secret"), "", MasterToken());
    EXPECT_EQ(secret.status, 200) << secret.body;
    return secret.json().value("value", "");
  }
  std::string ProductClientSecret() {
    Reply clients = Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=orvane"), "", MasterToken());
    const Json list = clients.json();
    if (!list.is_array() || list.empty()) return "";
    return ClientSecret(list[0].value("id", ""));
  }
  size_t SessionsOf(const std::string& userId) {
    Reply r = Send("GET", Identity("/auth/admin/realms/orvane/users/" + userId + "/sessions"), "", MasterToken());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().is_array() ? r.json().size() : 0;
  }
  // A token answer of the product realm's password grant through the facade.
  Reply FacadePasswordGrant(const std::string& user) {
    Json body{{"clientId", "orvane"}, {"clientSecret", ProductClientSecret()}, {"grantType", "password"},
              {"username", user},     {"password", kE2EUserPassword},          {"scope", "openid"}};
    return Send("POST", Api("oidc/token"), body.dump());
  }
  std::unique_ptr<op::OIDC::Stub> Stub() {
    return op::OIDC::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
  }
};

// ---------------------------------------------------------------------------
// A relying party with openid-client

TEST_F(OIDCFacadeE2E, ClientApplicationSignsInWithOpenidClientThroughTheFacade) {
  const std::string node = FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed: the openid-client relying party cannot run";
  if (!std::filesystem::exists(RelyingPartyDir() + "/node_modules/openid-client")) {
    const std::string npm = FindOnPath("npm");
    ASSERT_FALSE(npm.empty()) << "node without npm: cannot install the relying party's packages";
    auto installed =
        RunCommand({npm, "ci", "--no-audit", "--no-fund"}, RelyingPartyDir(), {}, dir_.path() + "/npm.log", 300s);
    ASSERT_EQ(installed, 0) << ReadFile(dir_.path() + "/npm.log");
  }
  // With the controller manager: the administrator's binding, which the
  // client API asks for, reaches the authorization snapshot through it.
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string ritaId = CreateUser("rita");
  const std::string secret = RegisterClientApplication("shop-app");
  ASSERT_FALSE(secret.empty());

  const std::string result = dir_.path() + "/rp-result.json", log = dir_.path() + "/rp.log";
  auto exit = RunCommand({node, "relying_party.mjs"}, RelyingPartyDir(),
                         {{"FACADE_URL", Api("")},
                          {"RP_CLIENT_ID", "shop-app"},
                          {"RP_CLIENT_SECRET", secret},
                          {"RP_REDIRECT_URI", kRedirect},
                          {"RP_USERNAME", "rita"},
                          {"RP_PASSWORD", kE2EUserPassword},
                          {"RP_RESULT_FILE", result}},
                         log, 60s);
  const Json rp = Json::parse(ReadFile(result), nullptr, false);
  ASSERT_EQ(exit, 0) << ReadFile(log) << (rp.is_object() ? rp.value("error", "") : "");
  ASSERT_TRUE(rp.is_object()) << ReadFile(log);
  EXPECT_EQ(rp["steps"], (Json{"discovery", "authorization", "token", "userinfo", "refresh"}));

  // Discovery came from the facade, in its JSON form, with the identity
  // server's own addresses; the code came from that authorization endpoint.
  const Json& doc = rp["facadeDiscovery"];
  for (const char* member : {"issuer", "authorizationEndpoint", "tokenEndpoint", "jwksUri", "userinfoEndpoint",
                             "introspectionEndpoint", "idTokenSigningAlgValuesSupported", "endSessionEndpoint"}) {
    EXPECT_TRUE(doc.contains(member)) << member;
  }
  EXPECT_EQ(doc.value("issuer", ""), Identity("/auth/realms/orvane"));
  EXPECT_EQ(rp.value("authorizationEndpoint", ""), doc.value("authorizationEndpoint", ""));
  EXPECT_EQ(doc["idTokenSigningAlgValuesSupported"], (Json{"RS256"}));
  // The token exchanges and the user info went through the facade.
  const Json& requests = rp["requests"];
  auto requested = [&](const std::string& line) {
    return std::find(requests.begin(), requests.end(), line) != requests.end();
  };
  EXPECT_TRUE(requested("POST " + Api("oidc/token"))) << requests.dump();
  EXPECT_TRUE(requested("GET " + Api("oidc/userinfo"))) << requests.dump();
  EXPECT_TRUE(requested("GET " + doc.value("jwksUri", "?"))) << "openid-client checked the signature";
  EXPECT_FALSE(requested("POST " + doc.value("tokenEndpoint", "?"))) << "no exchange past the facade";
  // The exchange, the replayed code and the refresh: the forged state never
  // reached the token route.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST " + Api("oidc/token")), 3) << requests.dump();

  // openid-client's own checks: a forged state is refused before the
  // exchange, and a used code does not buy a second token.
  EXPECT_NE(rp.value("forgedState", ""), "accepted");
  EXPECT_NE(rp.value("forgedState", "").find("state"), std::string::npos) << rp.value("forgedState", "");
  EXPECT_NE(rp.value("replayedCode", "").find("Code not valid"), std::string::npos) << rp.value("replayedCode", "");

  const Json& claims = rp["idTokenClaims"];
  EXPECT_EQ(claims.value("sub", ""), ritaId);
  EXPECT_EQ(claims.value("aud", Json()).is_string() ? claims.value("aud", "") : claims["aud"][0].get<std::string>(),
            "shop-app");
  EXPECT_EQ(claims.value("preferred_username", ""), "rita");
  EXPECT_FALSE(claims.value("nonce", "").empty());
  EXPECT_EQ(rp["userInfo"].value("sub", ""), ritaId);
  EXPECT_EQ(rp["userInfo"].value("preferred_username", ""), "rita");
  EXPECT_EQ(rp.value("refreshedSubject", ""), ritaId);

  // The ID token verifies under the key set the facade's discovery names,
  // and under no other key.
  Reply certs = Send("GET", doc.value("jwksUri", ""));
  ASSERT_EQ(certs.status, 200) << certs.body;
  auto keys = jwt::DecodeJwkSet(certs.body);
  ASSERT_TRUE(keys) << keys.error().text();
  const std::string idToken = rp.value("idToken", "");
  auto lookup = [&](const jwt::Token& t) -> Result<jwt::RsaPublicKey> {
    for (const auto& k : *keys) {
      if (k.kid == t.header.kid) return jwt::PublicKeyFromJwk(k);
    }
    return Fail("no key " + t.header.kid);
  };
  auto verified = jwt::Verify(idToken, lookup);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->issuer, doc.value("issuer", ""));
  const std::string tampered =
      idToken.substr(0, idToken.rfind('.') + 1) + "AAAA" + idToken.substr(idToken.rfind('.') + 5);
  EXPECT_FALSE(jwt::Verify(tampered, lookup));
}

// ---------------------------------------------------------------------------
// The token route, user info and logout over REST

TEST_F(OIDCFacadeE2E, BadGrantsCodesAndTokensAnswerClearly) {
  StartSystem(false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string uid = CreateUser("tom");
  const std::string secret = ProductClientSecret();
  ASSERT_FALSE(secret.empty());
  auto token = [&](const Json& body, const std::string& contentType = "application/json") {
    return Send("POST", Api("oidc/token"), body.is_string() ? body.get<std::string>() : body.dump(), "", contentType);
  };
  const std::string rule = ": value length must be at least 1 runes";

  struct Case {
    const char* name;
    Json body;
    int status;
    std::vector<std::string> inMessage;
  };
  const std::vector<Case> cases = {
      {"empty body",
       Json::object(),
       400,
       {"invalid OIDCTokenRequest.ClientId" + rule + "; invalid OIDCTokenRequest.GrantType" + rule +
        "; invalid OIDCTokenRequest.ClientSecret" + rule}},
      {"unknown grant type",
       {{"clientId", "orvane"}, {"clientSecret", secret}, {"grantType", "magic"}},
       500,
       {"400 Bad Request", "unsupported_grant_type"}},
      {"made-up code",
       {{"clientId", "orvane"},
        {"clientSecret", secret},
        {"grantType", "authorization_code"},
        {"code", "nope"},
        {"redirectUri", kRedirect}},
       500,
       {"400 Bad Request", "Code not valid"}},
      {"wrong client secret",
       {{"clientId", "orvane"},
        {"clientSecret", "not-it"},
        {"grantType", "password"},
        {"username", "tom"},
        {"password", kE2EUserPassword}},
       500,
       {"401 Unauthorized"}},
      {"forged refresh token",
       {{"clientId", "orvane"}, {"clientSecret", secret}, {"grantType", "refresh_token"}, {"refreshToken", "a.b.c"}},
       500,
       {"400 Bad Request", "Invalid refresh token"}},
  };
  for (const auto& c : cases) {
    Reply r = token(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const std::string message = r.json().value("message", "");
    for (const auto& part : c.inMessage) EXPECT_NE(message.find(part), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << c.name;
  }
  Reply form = token(Json("grant_type=password&client_id=orvane&client_secret=x"), "application/x-www-form-urlencoded");
  EXPECT_EQ(form.status, 400) << form.body;

  // A good grant: every member of the answer, in the facade's names.
  Reply granted = FacadePasswordGrant("tom");
  ASSERT_EQ(granted.status, 200) << granted.body;
  const Json answer = granted.json();
  for (const char* member : {"accessToken", "idToken", "expiresIn", "refreshExpiresIn", "refreshToken", "tokenType",
                             "notBeforePolicy", "sessionState", "scope"}) {
    EXPECT_TRUE(answer.contains(member)) << member;
  }
  EXPECT_EQ(answer.value("tokenType", ""), "Bearer");
  const std::string access = answer.value("accessToken", ""), id = answer.value("idToken", "");

  // User info: the scheme word is exact, and the identity server judges the token.
  const std::string badBearer = "rpc error: code = InvalidArgument desc = bearer token not found or bad format";
  for (const auto& [header, status, message] :
       std::vector<std::tuple<std::string, int, std::string>>{{"bearer " + access, 400, badBearer},
                                                              {"Bearer " + access + " extra", 400, badBearer},
                                                              {"Bearer not-a-token", 500, "401 Unauthorized"}}) {
    Reply r = Send("GET", Api("oidc/userinfo"), "", "", "application/json", {{"Authorization", header}});
    EXPECT_EQ(r.status, status) << header.substr(0, 10) << ": " << r.body;
    EXPECT_NE(r.json().value("message", "").find(message), std::string::npos) << r.body;
  }
  Reply info = Send("GET", Api("oidc/userinfo"), "", access);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json(), (Json{{"sub", uid}, {"preferredUsername", "tom"}, {"email", ""}, {"locale", ""}}));

  // GET on the logout path is a stub; DELETE ends the token's session, and
  // a session already gone counts as ended.
  ASSERT_EQ(SessionsOf(uid), 1u);
  Reply stub = Send("GET", Api("oidc/logout"), "", id);
  EXPECT_EQ(stub.status, 200);
  EXPECT_EQ(stub.body, "{}");
  EXPECT_EQ(stub.headers.count("location"), 0u);
  EXPECT_EQ(SessionsOf(uid), 1u);
  Reply ended = Send("DELETE", Api("oidc/logout"), "", id);
  EXPECT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(SessionsOf(uid), 0u);
  EXPECT_EQ(Send("DELETE", Api("oidc/logout"), "", id).status, 200) << "a second logout of the same session";
  Reply anonymous = Send("DELETE", Api("oidc/logout"));
  EXPECT_EQ(anonymous.status, 500) << anonymous.body;
  EXPECT_NE(anonymous.json().value("message", "").find("metadata does not have authorization"), std::string::npos)
      << anonymous.body;
}

// ---------------------------------------------------------------------------
// Who gets what: the product client's settings, REST and direct gRPC alike

TEST_F(OIDCFacadeE2E, ProductClientSettingsOnlyOverDirectGrpcAndOnlyForReadersOfClients) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  CreateUser("ursula");
  const std::string secret = ProductClientSecret();
  ASSERT_FALSE(secret.empty());
  auto stub = Stub();
  auto grpcCall = [&](const std::string& token, auto method, const auto& req, auto resp) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    grpc::Status st = ((*stub).*method)(&c, req, &resp);
    return std::make_pair(st.error_code(), resp.SerializeAsString());
  };
  auto clientConfig = [&](const std::string& token) {
    return grpcCall(token, &op::OIDC::Stub::OrvaneClientConfig, op::OrvaneClientConfigRequest(),
                    op::OrvaneClientConfigResponse());
  };
  // The administrator's rights apply once the authorization snapshot holds
  // the "Admin" binding. The settings are served to direct gRPC callers only.
  ASSERT_TRUE(Eventually([&] { return clientConfig(AdminToken()).first == grpc::OK; }, 60s));
  op::OrvaneClientConfigResponse settings;
  ASSERT_TRUE(settings.ParseFromString(clientConfig(AdminToken()).second));
  EXPECT_EQ(settings.client_id(), "orvane");
  EXPECT_EQ(settings.client_secret(), sshkey::Base64Encode(secret));
  EXPECT_EQ(settings.endpoint(), "") << "no frontendUrl is configured";
  EXPECT_EQ(settings.groups_claim(), "groups");
  EXPECT_EQ(settings.user_claim(), "preferred_username");
  EXPECT_EQ(settings.name(), "keycloak");
  // Over REST even the administrator is refused.
  Reply overRest = Send("GET", Api("oidc/orvane-client-config"), "", AdminToken());
  EXPECT_EQ(overRest.status, 403);
  EXPECT_EQ(overRest.json(), (Json{{"code", 7}, {"message", "permission denied"}}));

  // Each method by REST and by gRPC, anonymous, as a user without platform
  // rights and as the administrator: the same decision either way.
  enum Who { kAnonymous, kUser, kAdmin };
  auto tokenOf = [&](Who who) -> std::string {
    return who == kAnonymous ? "" : who == kUser ? UserToken("ursula") : AdminToken();
  };
  struct Method {
    const char* name;
    std::function<Reply(const std::string&)> rest;
    std::function<grpc::StatusCode(const std::string&)> grpc;
    std::map<Who, int> want;      // REST status per caller
    std::map<Who, int> grpcWant;  // the gRPC outcome where it differs
  };
  op::OIDCTokenRequest passwordGrant;
  passwordGrant.set_client_id("orvane");
  passwordGrant.set_client_secret(secret);
  passwordGrant.set_grant_type("password");
  passwordGrant.set_username("ursula");
  passwordGrant.set_password(kE2EUserPassword);
  const std::string passwordGrantJson = Json{
      {"clientId", "orvane"},
      {"clientSecret", secret},
      {"grantType", "password"},
      {"username", "ursula"},
      {"password", kE2EUserPassword}}.dump();
  const std::vector<Method> methods = {
      {"OIDCToken (valid)",
       [&](const std::string& t) { return Send("POST", Api("oidc/token"), passwordGrantJson, t); },
       [&](const std::string& t) {
         return grpcCall(t, &op::OIDC::Stub::OIDCToken, passwordGrant, op::OIDCTokenResponse()).first;
       },
       {{kAnonymous, 200}, {kUser, 200}, {kAdmin, 200}}},
      {"OIDCToken (empty)",
       [&](const std::string& t) { return Send("POST", Api("oidc/token"), "{}", t); },
       [&](const std::string& t) {
         return grpcCall(t, &op::OIDC::Stub::OIDCToken, op::OIDCTokenRequest(), op::OIDCTokenResponse()).first;
       },
       {{kAnonymous, 400}, {kUser, 400}, {kAdmin, 400}}},
      {"WellKnown",
       [&](const std::string& t) { return Send("GET", Api(".well-known/openid-configuration"), "", t); },
       [&](const std::string& t) {
         return grpcCall(t, &op::OIDC::Stub::WellKnown, op::WellKnownRequest(), op::WellKnownResponse()).first;
       },
       {{kAnonymous, 200}, {kUser, 200}, {kAdmin, 200}}},
      {"OIDCUserInfo",
       [&](const std::string& t) { return Send("GET", Api("oidc/userinfo"), "", t); },
       [&](const std::string& t) {
         return grpcCall(t, &op::OIDC::Stub::OIDCUserInfo, op::OIDCUserInfoRequest(), op::OIDCUserInfoResponse()).first;
       },
       {{kAnonymous, 400}, {kUser, 200}, {kAdmin, 200}}},
      {"RedirectFrontendLogout",
       [&](const std::string& t) { return Send("GET", Api("oidc/logout"), "", t); },
       [&](const std::string& t) {
         return grpcCall(t, &op::OIDC::Stub::RedirectFrontendLogout, op::RedirectFrontendLogoutRequest(),
                         op::RedirectFrontendLogoutResponse())
             .first;
       },
       {{kAnonymous, 200}, {kUser, 200}, {kAdmin, 200}}},
      {"OIDCLogout",
       [&](const std::string& t) { return Send("DELETE", Api("oidc/logout"), "", t); },
       [&](const std::string& t) {
         return grpcCall(t, &op::OIDC::Stub::OIDCLogout, op::OIDCLogoutRequest(), op::OIDCLogoutResponse()).first;
       },
       {{kAnonymous, 500}, {kUser, 200}, {kAdmin, 200}}},
      {"OrvaneClientConfig",
       [&](const std::string& t) { return Send("GET", Api("oidc/orvane-client-config"), "", t); },
       [&](const std::string& t) { return clientConfig(t).first; },
       {{kAnonymous, 403}, {kUser, 403}, {kAdmin, 403}},
       {{kAnonymous, 403}, {kUser, 403}, {kAdmin, 200}}},
  };
  const std::map<int, grpc::StatusCode> grpcOf = {
      {200, grpc::OK}, {400, grpc::INVALID_ARGUMENT}, {403, grpc::PERMISSION_DENIED}, {500, grpc::INTERNAL}};
  for (const auto& m : methods) {
    for (const auto& [who, status] : m.want) {
      SCOPED_TRACE(std::string(m.name) + " as " + (who == kAnonymous ? "anonymous" : who == kUser ? "user" : "admin"));
      // A fresh token for each call: a logout ends its session.
      Reply rest = m.rest(tokenOf(who));
      EXPECT_EQ(rest.status, status) << rest.body;
      if (status == 403) {
        EXPECT_EQ(rest.json(), (Json{{"code", 7}, {"message", "permission denied"}}));
      }
      const auto grpcStatus = m.grpcWant.count(who) ? m.grpcWant.at(who) : status;
      EXPECT_EQ(m.grpc(tokenOf(who)), grpcOf.at(grpcStatus));
      if (status != 200) {
        EXPECT_EQ(rest.body.find(sshkey::Base64Encode(secret)), std::string::npos);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Tokens of client applications open the facade, never the console

TEST_F(OIDCFacadeE2E, AnotherClientApplicationsTokensDoNotOpenTheConsole) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string secret = RegisterClientApplication("shop-app");
  ASSERT_FALSE(secret.empty());
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("securitypolicy/accountlockout"), "", admin).status == 200; },
                         60s));
  // The administrator signs in to the client application through the
  // facade's password grant: tokens issued to shop-app.
  Reply granted = Send("POST", Api("oidc/token"),
                       Json{{"clientId", "shop-app"}, {"clientSecret", secret}, {"grantType", "password"},
                            {"username", values_.admin_username}, {"password", values_.admin_password},
                            {"scope", "openid"}}
                           .dump());
  ASSERT_EQ(granted.status, 200) << granted.body;
  const std::string idToken = granted.json().value("idToken", "");
  const std::string accessToken = granted.json().value("accessToken", "");
  ASSERT_FALSE(idToken.empty());
  ASSERT_FALSE(accessToken.empty());

  auto securityPolicy = v1alpha1::securitypolicy::SecurityPolicy::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
  for (const auto& [kind, token] : {std::pair{"ID token", idToken}, std::pair{"access token", accessToken}}) {
    SCOPED_TRACE(kind);
    // The console's routes: reading and changing a security policy.
    Reply read = Send("GET", Api("securitypolicy/accountlockout"), "", token);
    EXPECT_EQ(read.status, 403) << read.body;
    Reply change = Send("PUT", Api("securitypolicy/sessionlimit/user"), R"({"enabled":true,"number":1})", token);
    EXPECT_EQ(change.status, 403) << change.body;
    EXPECT_NE(Send("GET", Api("current-user"), "", token).status, 200);
    // Direct gRPC.
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    c.AddMetadata("authorization", "Bearer " + token);
    v1alpha1::securitypolicy::GetAccountLockoutPolicyResponse out;
    auto st = securityPolicy->GetAccountLockoutPolicy(&c, {}, &out);
    EXPECT_EQ(st.error_code(), grpc::PERMISSION_DENIED) << st.error_message();
  }
  Reply limit = Send("GET", Api("securitypolicy/sessionlimit/user"), "", admin);
  EXPECT_FALSE(limit.json().value("enabled", false)) << "nothing was changed";

  // The facade's own routes serve the client application's tokens.
  EXPECT_EQ(Send("GET", Api("oidc/userinfo"), "", accessToken).status, 200);
  EXPECT_EQ(Send("DELETE", Api("oidc/logout"), "", idToken).status, 200);
}

}  // namespace
}  // namespace orvane::e2e
