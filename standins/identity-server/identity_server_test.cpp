#include "standins/identity-server/identity_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "pkg/http/client.h"
#include "pkg/jwt/jwk.h"
#include "pkg/jwt/jwt.h"
#include "standins/identity-server/loopback_request_test_support.h"

namespace orvane::standins::identity::identity_server_test {
namespace {

// GoogleTest builds a new StandIn object for each test, so the realms, sessions, clock and
// recorded events of one test are not seen by another.
class StandIn : public ::testing::Test {
 protected:
  // Ends with an administrator's token in token_, which the default Send and Post depend on. A
  // failed assertion in SetUp makes GoogleTest skip the test body, so the tests need not check the
  // token again.
  void SetUp() override {
    Options o;
    // A small key keeps key generation short, which counts because a server is started anew for
    // each test.
    o.rsa_bits = 1024;
    // The lambda reads now_ when it is called, so a change made in the middle of a test takes
    // effect at the next request.
    o.now = [this] { return now_; };
    o.event_url = "http://127.0.0.1:1/apis/orvane.io/v1alpha1/keycloak-event";
    o.event_secret = "s3cret";
    // Takes the place of the real delivery: the event is parsed and recorded together with the
    // value of the secret header, so tests can check both. A body that is not JSON would throw
    // here.
    o.post_event = [this](const std::string& url, const std::string& body, const http::Headers& h) {
      events_.push_back({url, Json::parse(body), h.First(kEventSecretHeader)});
    };
    server_ = std::make_unique<IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
    // Form sends no authorization by default, which is needed here because token_ is still empty.
    admin_ = Form("POST", "/auth/realms/master/protocol/openid-connect/token",
                  "client_id=admin-cli&grant_type=password&username=admin&password=admin");
    ASSERT_EQ(admin_.status, 200) << admin_.body;
    token_ = Json::parse(admin_.body)["access_token"];
  }

  // The word "admin" as auth is a marker, replaced by "Bearer " plus the current token_. Any other
  // text is passed on as it stands, and an empty one stands for a caller who is not logged in. As
  // token_ is read at the time of the call, assigning a new token changes the later calls.
  http::Response Send(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& content_type = "application/json", const std::string& auth = "admin") {
    return server_->Handle(
        LoopbackRequest(method, target, body, content_type, auth == "admin" ? "Bearer " + token_ : auth));
  }
  // Unlike Send, this passes an empty auth by default, since clients of the token endpoint name
  // themselves in the form or with a Basic value given by the caller.
  http::Response Form(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& auth = "") {
    return Send(method, target, body, "application/x-www-form-urlencoded", auth);
  }
  // Goes through Send with its defaults, so the body is labelled JSON and the administrator's
  // token is attached; it fits the admin routes and the /_standin ones.
  http::Response Post(const std::string& target, const Json& body) { return Send("POST", target, body.dump()); }
  static Json Body(const http::Response& r) { return Json::parse(r.body); }

  // A realm "prod" with a confidential client "web" (secret "websecret") and user "alice".
  void SetUpProduct() {
    // The realm comes first because the client and the user are created under its path. Its id is
    // set to the same text as its name, which the component test relies on when it expects "prod"
    // as parentId.
    ASSERT_EQ(Post("/auth/admin/realms/", {{"realm", "prod"}, {"id", "prod"}}).status, 201);
    ASSERT_EQ(Post("/auth/admin/realms/prod/clients",
                   {{"clientId", "web"}, {"secret", "websecret"}, {"redirectUris", {"https://app/*"}}})
                  .status,
              201);
    // The name is given as "Alice" on purpose: it is stored in lower case, and later tests look
    // for "alice". The password has ten characters but a single digit, which matters in the
    // password policy test.
    auto u = Post("/auth/admin/realms/prod/users",
                  {{"username", "Alice"}, {"enabled", true}, {"email", "alice@example.org"},
                   {"credentials", {{{"type", "password"}, {"value", "pw-alice-1"}}}}});
    ASSERT_EQ(u.status, 201);
    std::string loc = u.headers.First("location");
    // The answer carries the new id only as the last segment of the Location header, so everything
    // after the final slash is taken. For ".../users/abc" that is "abc".
    alice_ = loc.substr(loc.rfind('/') + 1);
  }

  // The server's clock in seconds. It stands still unless a test adds to it, so requests in a row
  // happen in the same second and nothing expires by itself.
  int64_t now_ = 1'800'000'000;
  std::unique_ptr<IdentityServer> server_;
  http::Response admin_;
  // token_ is the bare token without "Bearer ", and a test has to replace it after moving the
  // clock past its life. alice_ is the server's id for the user, not the username, and stays empty
  // until SetUpProduct has run.
  std::string token_, alice_;
  // One recorded delivery: where it was to go, its parsed body and the secret header that came
  // with it.
  struct Event {
    std::string url;
    Json body;
    std::string secret;
  };
  std::vector<Event> events_;
};

TEST_F(StandIn, CreatesAnswer201WithLocationAndConflictsAnswer409WithABody) {
  SetUpProduct();
  auto g = Post("/auth/admin/realms/prod/groups", {{"name", "dev"}});
  EXPECT_EQ(g.status, 201);
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test. What follows the prefix is the new id, which is not known beforehand.
  EXPECT_EQ(g.headers.First("location").rfind("http://127.0.0.1:8080/auth/admin/realms/prod/groups/", 0), 0u);

  struct Case {
    std::string target;
    Json body;
    std::string message;
  } cases[] = {
      {"/auth/admin/realms/prod/users", {{"username", "ALICE"}}, "User exists with same username"},
      {"/auth/admin/realms/prod/users", {{"username", "bob"}, {"email", "Alice@example.org"}},
       "User exists with same email"},
      {"/auth/admin/realms/prod/groups", {{"name", "dev"}}, "Top level group named 'dev' already exists."},
      {"/auth/admin/realms/prod/clients", {{"clientId", "web"}}, "Client web already exists"},
      {"/auth/admin/realms/", {{"realm", "prod"}}, "Conflict detected. See logs for details"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.target, c.body);
    EXPECT_EQ(r.status, 409) << c.target;
    EXPECT_EQ(r.headers.First("content-type"), "application/json");
    // Conflicts carry their text under "errorMessage", while the unknown objects in the next test
    // use "error"; a client has to read the right member for each.
    EXPECT_EQ(Body(r)["errorMessage"], c.message);
  }
}

// Each kind of object has its own wording, so the texts are compared in full. The realm is looked
// up first: an unknown one is reported as such, and the other cases use the existing realm "prod"
// with an id that was never given out.
TEST_F(StandIn, UnknownObjectsAnswer404WithAnErrorBody) {
  SetUpProduct();
  struct Case {
    std::string target, error;
  } cases[] = {
      {"/auth/admin/realms/nope", "Realm not found."},
      {"/auth/admin/realms/prod/users/x", "User not found"},
      {"/auth/admin/realms/prod/groups/x", "Could not find group by id"},
      {"/auth/admin/realms/prod/clients/x", "Could not find client"},
      {"/auth/admin/realms/prod/components/x", "Could not find component"},
  };
  for (const auto& c : cases) {
    auto r = Send("GET", c.target);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(Body(r)["error"], c.error);
  }
  EXPECT_EQ(Send("DELETE", "/auth/admin/realms/prod/sessions/none").status, 404);
}

TEST_F(StandIn, AdminCallsNeedAValidMasterTokenAndRevocationForcesARelogin) {
  SetUpProduct();
  // A missing, a malformed, a foreign, a revoked and an expired token all have to give this same
  // answer, so the check is shared.
  auto unauthorized = [&](const http::Response& r) {
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Body(r)["error"], "HTTP 401 Unauthorized");
  };
  unauthorized(Send("GET", "/auth/admin/realms/prod", "", "", ""));
  unauthorized(Send("GET", "/auth/admin/realms/prod", "", "", "Bearer not.a.token"));
  // A token of the product realm is no admin token.
  auto user = Form("POST", "/auth/realms/prod/protocol/openid-connect/token",
                   "grant_type=password&client_id=web&client_secret=websecret&username=alice&password=pw-alice-1");
  ASSERT_EQ(user.status, 200);
  // This token is valid in its own realm, which makes the case different from the malformed one
  // above: it is refused for the realm that issued it.
  unauthorized(Send("GET", "/auth/admin/realms/prod", "", "", "Bearer " + Body(user)["access_token"].get<std::string>()));

  EXPECT_EQ(Send("GET", "/auth/admin/realms/prod").status, 200);
  EXPECT_EQ(Send("POST", "/_standin/revoke-tokens").status, 204);
  unauthorized(Send("GET", "/auth/admin/realms/prod"));
  // Because the clock stands still, a login made right away would fall in the same second as the
  // revocation. Moving on by two seconds puts the new token clearly after it.
  now_ += 2;
  token_ = Body(Form("POST", "/auth/realms/master/protocol/openid-connect/token",
                     "client_id=admin-cli&grant_type=password&username=admin&password=admin"))["access_token"];
  EXPECT_EQ(Send("GET", "/auth/admin/realms/prod").status, 200);

  // Expiry: master tokens live 60 seconds.
  now_ += 61;
  unauthorized(Send("GET", "/auth/admin/realms/prod"));
}

// Covers the password, code and refresh grants, the two ways a client can present its secret, and
// the error name and status for each kind of failure.
TEST_F(StandIn, TokenGrantsAndTheirErrors) {
  SetUpProduct();
  const std::string token_path = "/auth/realms/prod/protocol/openid-connect/token";
  // The two extra fields, response_type and an empty code, do not belong to a password grant and
  // must not disturb it.
  auto ok = Form("POST", token_path,
                 "grant_type=password&client_id=web&client_secret=websecret&username=alice&password=pw-alice-1&"
                 "response_type=token&code=");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json jwt = Body(ok);
  for (const char* k : {"access_token", "id_token", "refresh_token", "expires_in", "refresh_expires_in", "token_type",
                        "not-before-policy", "session_state", "scope"}) {
    EXPECT_TRUE(jwt.contains(k)) << k;
  }

  // An empty error means that success is expected and the error member is not looked at. The
  // statuses differ by cause: a wrong client secret, an unknown client or a wrong user password
  // gives 401, while a bad code, a bad refresh token or an unknown grant type gives 400.
  struct Case {
    std::string body, auth;
    int status;
    std::string error;
  } cases[] = {
      {"grant_type=password&client_id=web&client_secret=wrong&username=alice&password=pw-alice-1", "", 401,
       "unauthorized_client"},
      {"grant_type=password&client_id=ghost&username=alice&password=x", "", 401, "invalid_client"},
      {"grant_type=password&client_id=web&client_secret=websecret&username=alice&password=nope", "", 401,
       "invalid_grant"},
      {"grant_type=authorization_code&client_id=web&client_secret=websecret&code=bogus", "", 400, "invalid_grant"},
      {"grant_type=refresh_token&client_id=web&client_secret=websecret&refresh_token=x.y.z", "", 400,
       "invalid_grant"},
      {"grant_type=device_code&client_id=web&client_secret=websecret", "", 400, "unsupported_grant_type"},
      // HTTP Basic client authentication: "web:websecret".
      {"grant_type=password&username=alice&password=pw-alice-1", "Basic d2ViOndlYnNlY3JldA==", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Form("POST", token_path, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Body(r)["error"], c.error) << c.body;
    }
  }

  // Refresh keeps the session; logout ends it, after which refresh fails.
  std::string refresh = jwt["refresh_token"];
  // The client is named in the form but proves itself in the Basic header, so the secret does not
  // have to be in the body.
  auto again = Form("POST", token_path, "grant_type=refresh_token&client_id=web&refresh_token=" + refresh,
                    "Basic d2ViOndlYnNlY3JldA==");
  ASSERT_EQ(again.status, 200) << again.body;
  // An equal session_state shows that the refresh continued the session instead of opening a
  // second one.
  EXPECT_EQ(Body(again)["session_state"], jwt["session_state"]);
  // The first refresh token is sent again although it has already been used for a refresh, so a
  // refresh must not use it up. The logout ends the session behind it, and the same token then
  // fails below with "Session not active".
  EXPECT_EQ(Form("POST", "/auth/realms/prod/protocol/openid-connect/logout",
                 "client_id=web&client_secret=websecret&refresh_token=" + refresh)
                .status,
            204);
  auto after = Form("POST", token_path, "grant_type=refresh_token&client_id=web&client_secret=websecret&refresh_token=" + refresh);
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(Body(after)["error_description"], "Session not active");
}

// Follows a sign-in from the browser redirect through the code exchange to a verified ID token,
// then checks that sessions, group claims and user info agree with it.
TEST_F(StandIn, AuthorizationCodeFlowAndTokensVerifyWithThePublishedKeys) {
  SetUpProduct();
  Post("/auth/admin/realms/prod/groups", {{"name", "dev"}});
  auto groups = Body(Send("GET", "/auth/admin/realms/prod/groups"));
  std::string gid = groups[0]["id"];
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/users/" + alice_ + "/groups/" + gid).status, 204);
  auto clients = Body(Send("GET", "/auth/admin/realms/prod/clients?clientId=web"));
  // The admin routes below need the client's internal id, not the clientId "web", so it has to be
  // looked up first.
  std::string cid = clients[0]["id"];
  // The mapper must exist before the tokens are issued, as it is what puts the groups claim into
  // them. With full.path set to "false" the claim holds "dev" and not "/dev".
  ASSERT_EQ(Post("/auth/admin/realms/prod/clients/" + cid + "/protocol-mappers/models",
                 {{"name", "groups"},
                  {"protocol", "openid-connect"},
                  {"protocolMapper", "oidc-group-membership-mapper"},
                  {"config", {{"claim.name", "groups"}, {"full.path", "false"}}}})
                .status,
            201);

  // The empty auth matters: without it Send would attach the administrator's token, which a
  // browser at the login address does not have.
  auto redirect = Send("GET",
                       "/auth/realms/prod/protocol/openid-connect/auth?client_id=web&response_type=code&"
                       "redirect_uri=https%3A%2F%2Fapp%2Fcb&state=somestate&username=alice&password=pw-alice-1",
                       "", "", "");
  ASSERT_EQ(redirect.status, 302) << redirect.body;
  std::string location = redirect.headers.First("location");
  EXPECT_EQ(location.rfind("https://app/cb?state=somestate&session_state=", 0), 0u) << location;
  // The code is the last parameter of the redirect, so everything after "code=" (five characters)
  // is taken without looking for an end.
  std::string code = location.substr(location.find("code=") + 5);
  // The code is good only with the redirect address it was issued for.
  auto other = Send("GET",
                    "/auth/realms/prod/protocol/openid-connect/auth?client_id=web&response_type=code&"
                    "redirect_uri=https%3A%2F%2Fapp%2Fcb&username=alice&password=pw-alice-1",
                    "", "", "");
  // This code is valid and unused, and the client secret is right; the exchange below leaves out
  // redirect_uri, and that alone makes it fail with 400.
  std::string other_code = other.headers.First("location").substr(other.headers.First("location").find("code=") + 5);
  EXPECT_EQ(Form("POST", "/auth/realms/prod/protocol/openid-connect/token",
                 "grant_type=authorization_code&client_id=web&client_secret=websecret&code=" + other_code)
                .status,
            400);
  // That sign-in's session ends here, so the counts below see one.
  const std::string other_location = other.headers.First("location");
  // "session_state=" has 14 characters, so this is the position of the value itself. Here another
  // parameter follows, and the session id is cut off at the next "&".
  const size_t sid_at = other_location.find("session_state=") + 14;
  EXPECT_EQ(Send("DELETE", "/auth/admin/realms/prod/sessions/" +
                               other_location.substr(sid_at, other_location.find('&', sid_at) - sid_at))
                .status,
            204);
  auto tokens = Form("POST", "/auth/realms/prod/protocol/openid-connect/token",
                     "grant_type=authorization_code&client_id=web&client_secret=websecret&redirect_uri=https%3A%2F%2Fapp%2Fcb&code=" +
                         code);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  // A code is good once.
  EXPECT_EQ(Form("POST", "/auth/realms/prod/protocol/openid-connect/token",
                 "grant_type=authorization_code&client_id=web&client_secret=websecret&code=" + code)
                .status,
            400);

  auto keys = jwt::DecodeJwkSet(Send("GET", "/auth/realms/prod/protocol/openid-connect/certs").body);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  auto key = jwt::PublicKeyFromJwk((*keys)[0]);
  ASSERT_TRUE(key);
  jwt::VerifyOptions o;
  // The tokens are stamped with the fixture's clock, so they have to be verified against the same
  // clock and not the time of day.
  o.now = now_;
  // Verify asks the callback for the key that fits the token. The test has a single published key
  // to offer, and it checks that the key id in the token's header names that key, as a client with
  // several keys would depend on it.
  auto id = jwt::Verify(Body(tokens)["id_token"].get<std::string>(),
                        [&](const jwt::Token& t) -> Result<jwt::RsaPublicKey> {
                          EXPECT_EQ(t.header.kid, (*keys)[0].kid);
                          return *key;
                        },
                        o);
  ASSERT_TRUE(id) << id.error().text();
  Json claims = Json::parse(id->payload_json);
  EXPECT_EQ(claims["sub"], alice_);
  EXPECT_EQ(claims["preferred_username"], "alice");
  EXPECT_EQ(claims["groups"], Json::array({"dev"}));
  EXPECT_EQ(claims["session_state"], Body(tokens)["session_state"]);
  EXPECT_EQ(claims["iss"], "http://127.0.0.1:8080/auth/realms/prod");

  // Sessions are counted per user and per client.
  EXPECT_EQ(Body(Send("GET", "/auth/admin/realms/prod/users/" + alice_ + "/sessions")).size(), 1u);
  EXPECT_EQ(Body(Send("GET", "/auth/admin/realms/prod/clients/" + cid + "/session-count"))["count"], 1);
  auto info = Send("GET", "/auth/realms/prod/protocol/openid-connect/userinfo", "", "",
                   "Bearer " + Body(tokens)["access_token"].get<std::string>());
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(Body(info)["preferred_username"], "alice");
  EXPECT_EQ(Body(info)["email"], "alice@example.org");
}

TEST_F(StandIn, UserSearchFiltersAndCounts) {
  SetUpProduct();
  Post("/auth/admin/realms/prod/users",
       {{"username", "alicia"}, {"firstName", "Ali"}, {"attributes", {{"phoneNumber", {"123"}}, {"company", {"x"}}}}});
  Post("/auth/admin/realms/prod/users", {{"username", "bob"}, {"attributes", {{"phoneNumber", {"1234"}}}}});
  // Returns the usernames in the order of the answer, so the comparisons below check the sorting
  // by name as well as the filter.
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& u : Body(Send("GET", "/auth/admin/realms/prod/users?" + query))) out.push_back(u["username"]);
    return out;
  };
  using V = std::vector<std::string>;
  // The inner parentheses are needed because the macro would otherwise split its arguments at the
  // comma between the two names.
  EXPECT_EQ(names("username=ali"), (V{"alice", "alicia"}));
  EXPECT_EQ(names("username=ali&exact=true"), V{});
  EXPECT_EQ(names("username=alice&exact=true"), V{"alice"});
  EXPECT_EQ(names("search=EXAMPLE"), V{"alice"});
  // An attribute has to match in full: "123" finds alicia, and bob's "1234" is left out although
  // it begins the same way.
  EXPECT_EQ(names("q=phoneNumber%3A123"), V{"alicia"});
  // The query decodes to "phoneNumber:123 company:x". Both pairs must hold, which is why the next
  // line, with company y, finds no one.
  EXPECT_EQ(names("q=phoneNumber%3A123+company%3Ax"), V{"alicia"});
  EXPECT_EQ(names("q=phoneNumber%3A123+company%3Ay"), V{});
  // first skips and max limits, over the list sorted by name. Of alice, alicia and bob, one is
  // skipped and one is taken, which leaves alicia.
  EXPECT_EQ(names("first=1&max=1"), V{"alicia"});
  EXPECT_EQ(names("max=0"), V{});
  // The user count is a bare number as the whole body, whereas the group count further down is an
  // object with a "count" member.
  EXPECT_EQ(Send("GET", "/auth/admin/realms/prod/users/count?search=ali").body, "2");
  EXPECT_EQ(Send("GET", "/auth/admin/realms/prod/users/count").body, "3");

  Post("/auth/admin/realms/prod/groups", {{"name", "Devs"}});
  Post("/auth/admin/realms/prod/groups", {{"name", "ops"}});
  EXPECT_EQ(Body(Send("GET", "/auth/admin/realms/prod/groups?search=dev")).size(), 1u);
  EXPECT_EQ(Body(Send("GET", "/auth/admin/realms/prod/groups/count?search=o"))["count"], 1);
  auto clients = [&](const std::string& query) { return Body(Send("GET", "/auth/admin/realms/prod/clients?" + query)).size(); };
  // By itself clientId must match in full, so "we" does not find "web"; with search=true a part of
  // the name is enough.
  EXPECT_EQ(clients("clientId=we"), 0u);
  EXPECT_EQ(clients("clientId=we&search=true"), 1u);
  EXPECT_EQ(clients("clientId=web"), 1u);
}

// Pages, counts and look-ups by username and e-mail read the users through
// indexes: their answers equal the model of what was stored, also after
// renames, e-mail changes, deletions and a service account, and a password
// grant finds a renamed user by the new name only.
TEST_F(StandIn, UserPagesAndLookUpsFollowRenamesDeletionsAndServiceAccounts) {
  SetUpProduct();
  // Username edits are switched on for the realm because the test renames two users further down.
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod", Json{{"editUsernameAllowed", true}}.dump()).status, 204);
  std::map<std::string, std::string> model;  // username -> id, as stored; alice from SetUpProduct
  model["alice"] = alice_;
  for (int i = 0; i < 30; ++i) {
    // Gives u1000, u993 and so on down to u797. The names are sorted as text, so u1000 comes
    // before u797, and neither the order of creation nor the order of the numbers gives the right
    // page by chance.
    const std::string name = "u" + std::to_string(1000 - i * 7);  // not created in name order
    // Every third user from the first on is disabled, which makes 10 of the 30; the counts and
    // pages with enabled=false below rest on this.
    auto r = Post("/auth/admin/realms/prod/users", {{"username", name}, {"email", name + "@example.org"},
                                                     {"enabled", i % 3 != 0}});
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string loc = r.headers.First("location");
    model[name] = loc.substr(loc.rfind('/') + 1);
  }
  // A service account: made by its first client-credentials grant, never listed.
  ASSERT_EQ(Post("/auth/admin/realms/prod/clients",
                 {{"clientId", "robot"}, {"secret", "robotsecret"}, {"serviceAccountsEnabled", true}})
                .status,
            201);
  // The second grant has to work with the account that the first one made. Were the account
  // listed, the comparison with the model would show it as an extra user.
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(Form("POST", "/auth/realms/prod/protocol/openid-connect/token",
                   "grant_type=client_credentials&client_id=robot&client_secret=robotsecret")
                  .status,
              200);
  }
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& u : Body(Send("GET", "/auth/admin/realms/prod/users?" + query))) out.push_back(u["username"]);
    return out;
  };
  // Compares the server with the model from several sides: pages, total count, exact look-up and
  // the refusal of a taken name. The map sorts its keys as text, which is the order the server has
  // to answer in. It can be called again after a change, because the creations it tries are
  // refused and so leave nothing behind.
  auto expectModel = [&](const std::string& when) {
    std::vector<std::string> all;
    for (const auto& [name, id] : model) all.push_back(name);
    struct Case {
      std::string query;
      size_t from, count;  // the slice of `all`
    };
    const size_t n = all.size();
    // A negative max means no limit and a negative first counts as 0. With the 31 users present at
    // the first call, "first=29" gives the last two, and "first=36" lies past the end and gives an
    // empty page, not an error.
    const std::vector<Case> cases = {{"", 0, n},           {"max=-1", 0, n},        {"first=0&max=5", 0, 5},
                                     {"first=5&max=5", 5, 5}, {"first=-3&max=2", 0, 2}, {"first=" + std::to_string(n - 2), n - 2, 2},
                                     {"first=" + std::to_string(n + 5), n, 0}, {"max=0", 0, 0}};
    for (const auto& c : cases) {
      // Both ends are held to n because a case may begin past the end of the list; an iterator
      // beyond end() would be undefined behaviour.
      std::vector<std::string> want(all.begin() + std::min(c.from, n), all.begin() + std::min(c.from + c.count, n));
      EXPECT_EQ(names(c.query), want) << when << ": " << c.query;
    }
    EXPECT_EQ(Send("GET", "/auth/admin/realms/prod/users/count").body, std::to_string(n)) << when;
    for (const auto& [name, id] : model) {
      auto found = Body(Send("GET", "/auth/admin/realms/prod/users?exact=true&username=" + name));
      ASSERT_EQ(found.size(), 1u) << when << ": " << name;
      EXPECT_EQ(found[0]["id"], id) << when;
      // A 409 shows that the name is still known as taken, so the check for duplicates follows
      // renames and deletions along with the listing.
      EXPECT_EQ(Post("/auth/admin/realms/prod/users", {{"username", name}}).status, 409) << when << ": " << name;
    }
  };
  expectModel("created");
  // A search stops as soon as its page is full, with the same answer.
  EXPECT_EQ(names("search=u9&max=2"), (std::vector<std::string>{"u902", "u909"}));
  // The disabled users sorted as text begin u1000, u811, u832. The first is skipped and the next
  // two are returned, so first counts matching users and not all users.
  EXPECT_EQ(names("enabled=false&first=1&max=2"), (std::vector<std::string>{"u811", "u832"}));
  EXPECT_EQ(Send("GET", "/auth/admin/realms/prod/users/count?enabled=false").body, "10");

  // Renamed, its e-mail moved; one deleted.
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/users/" + model["u1000"],
                 Json{{"username", "Renamed"}, {"email", "new@example.org"}}.dump())
                .status,
            204);
  // The new name is sent as "Renamed" but stored in lower case, so the model gets "renamed". The
  // id stays the same, and the old entry is removed after its id has been copied.
  model["renamed"] = model["u1000"];
  model.erase("u1000");
  ASSERT_EQ(Send("DELETE", "/auth/admin/realms/prod/users/" + model["u993"]).status, 204);
  model.erase("u993");
  expectModel("after a rename and a deletion");
  // The old name and the old e-mail are free again; the new e-mail is taken.
  ASSERT_EQ(Post("/auth/admin/realms/prod/users", {{"username", "u1000"}, {"email", "u1000@example.org"}}).status, 201);
  EXPECT_EQ(Post("/auth/admin/realms/prod/users", {{"username", "other"}, {"email", "NEW@example.org"}}).status, 409);
  EXPECT_EQ(Post("/auth/admin/realms/prod/users", {{"username", "u993"}, {"email", "u993@example.org"}}).status, 201);
  // The model has 30 entries after the deletion, and u1000 and u993 were created again without
  // being added to it, so 32 users are expected.
  EXPECT_EQ(Send("GET", "/auth/admin/realms/prod/users/count").body, std::to_string(model.size() + 2));

  // The password grant finds the renamed user by the new name only.
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/users/" + alice_, Json{{"username", "alice2"}}.dump()).status, 204);
  const std::string grant = "grant_type=password&client_id=web&client_secret=websecret&password=pw-alice-1&username=";
  EXPECT_EQ(Form("POST", "/auth/realms/prod/protocol/openid-connect/token", grant + "alice2").status, 200);
  EXPECT_NE(Form("POST", "/auth/realms/prod/protocol/openid-connect/token", grant + "alice").status, 200);
}

// With a state file, changes are written shortly after, off the request's
// path, and at the latest when the server goes; a new server reads them.
TEST(StandInState, ChangesReachTheStateFileAndANewServerReadsThem) {
  // The process id in the name keeps test runs that go on at the same time from sharing a file. A
  // file left behind under this name is removed, so that the first server starts without old
  // state.
  const std::string path = ::testing::TempDir() + "/identity-state-" + std::to_string(::getpid()) + ".json";
  std::remove(path.c_str());
  Options o;
  o.rsa_bits = 1024;
  o.state_file = path;
  // Takes the server as an argument because the test works with two of them. Token requests are
  // recognised by their path and sent as a form; the rest goes out as JSON.
  auto send = [](IdentityServer& s, const std::string& method, const std::string& target, const std::string& body,
                 const std::string& auth) {
    return s.Handle(LoopbackRequest(method, target, body,
                                    method == "POST" && target.find("token") != std::string::npos
                                        ? "application/x-www-form-urlencoded"
                                        : "application/json",
                                    auth));
  };
  auto token = [&](IdentityServer& s) {
    auto r = send(s, "POST", "/auth/realms/master/protocol/openid-connect/token",
                  "client_id=admin-cli&grant_type=password&username=admin&password=admin", "");
    return "Bearer " + Json::parse(r.body)["access_token"].get<std::string>();
  };
  {
    IdentityServer first(o);
    ASSERT_TRUE(first.Start());
    const std::string auth = token(first);
    ASSERT_EQ(send(first, "POST", "/auth/admin/realms/", Json{{"realm", "kept"}}.dump(), auth).status, 201);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(send(first, "POST", "/auth/admin/realms/kept/users", Json{{"username", "k" + std::to_string(i)}}.dump(),
                     auth)
                    .status,
                201);
    }
  }  // gone: the last changes are written
  IdentityServer second(o);
  ASSERT_TRUE(second.Start());
  // The token is requested from the second server itself. The count of 20 shows that the realm and
  // the users made just before the first server went away have come back.
  auto count = send(second, "GET", "/auth/admin/realms/kept/users/count", "", token(second));
  EXPECT_EQ(count.body, "20");
  std::remove(path.c_str());
}

TEST_F(StandIn, PasswordPolicyIsEnforcedOnResets) {
  SetUpProduct();
  // The policy is set after alice was created, so her old password stays although it has too few
  // digits.
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod",
                 Json{{"passwordPolicy", "length(8) and digits(2) and notUsername(undefined) and passwordHistory(2)"}}
                     .dump())
                .status,
            204);
  std::string path = "/auth/admin/realms/prod/users/" + alice_ + "/reset-password";
  // The cases build on each other and must stay in this order: the accepted "new-pass-12" becomes
  // the current password, and sending it again then fails on the history rule.
  struct Case {
    std::string password;
    int status;
    std::string error;
  } cases[] = {
      {"short1", 400, "invalidPasswordMinLengthMessage"},
      {"longenough1", 400, "invalidPasswordMinDigitsMessage"},
      {"pw-alice-1", 400, "invalidPasswordMinDigitsMessage"},
      {"alice", 400, "invalidPasswordMinLengthMessage"},
      {"new-pass-12", 204, ""},
      {"new-pass-12", 400, "invalidPasswordHistoryMessage"},
  };
  for (const auto& c : cases) {
    auto r = Send("PUT", path, Json{{"type", "password"}, {"temporary", false}, {"value", c.password}}.dump());
    EXPECT_EQ(r.status, c.status) << c.password << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Body(r)["error"], c.error) << c.password;
    }
  }
  EXPECT_EQ(Form("POST", "/auth/realms/prod/protocol/openid-connect/token",
                 "grant_type=password&client_id=web&client_secret=websecret&username=alice&password=new-pass-12")
                .status,
            200);
}

TEST_F(StandIn, UserEventsArePostedWithTheSecretOnlyWhenTheListenerIsListed) {
  SetUpProduct();
  // SetUpProduct has already created a user, so an empty list shows that nothing is posted while
  // the listener is missing from the realm's settings.
  EXPECT_TRUE(events_.empty());
  Send("PUT", "/auth/admin/realms/prod", Json{{"eventsListeners", {"jboss-logging", kEventListener}}}.dump());
  auto created = Post("/auth/admin/realms/prod/users", {{"username", "carol"}});
  std::string loc = created.headers.First("location");
  std::string id = loc.substr(loc.rfind('/') + 1);
  Send("PUT", "/auth/admin/realms/prod/users/" + id, Json{{"firstName", "C"}}.dump());
  Send("DELETE", "/auth/admin/realms/prod/users/" + id);
  // Self-registration is not an admin call and gives a different kind of event: type
  // "access.REGISTER" with the user under authDetails, and no resourceType.
  auto reg = Form("POST", "/auth/realms/prod/protocol/openid-connect/registrations",
                  "client_id=web&username=dave&password=dave-pass-1&email=dave%40example.org");
  ASSERT_EQ(reg.status, 201) << reg.body;
  // The exact number also shows that the realm update above posted nothing. It has to be an
  // assertion, because the lines below index into the list.
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[3].body["type"], "access.REGISTER");
  EXPECT_EQ(events_[3].body["realmId"], "prod");
  EXPECT_EQ(events_[3].body["authDetails"]["userId"], Body(reg)["id"]);
  EXPECT_FALSE(events_[3].body.contains("resourceType"));
  const char* ops[] = {"CREATE", "UPDATE", "DELETE"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events_[i].body["operationType"], ops[i]);
    EXPECT_EQ(events_[i].body["resourceType"], "USER");
    EXPECT_EQ(events_[i].body["realmId"], "prod");
    EXPECT_EQ(events_[i].body["details"]["userId"], id);
    EXPECT_EQ(events_[i].secret, "s3cret");
  }
}

TEST_F(StandIn, RequestLogKeepsRequestsButNoSecrets) {
  SetUpProduct();
  auto log = Body(Send("GET", "/_standin/requests"));
  // At least four entries are expected: the login in SetUp and the realm, client and user made by
  // SetUpProduct. The order is the order of arrival, so entry 0 is the login.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0]["path"], "/auth/realms/master/protocol/openid-connect/token");
  EXPECT_EQ(log[0]["form"]["username"], "admin");
  EXPECT_EQ(log[0]["form"]["password"], "***");
  std::string all = log.dump();
  for (const char* secret : {"pw-alice-1", "websecret", "\"admin\",\"password\":\"admin\""}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // Entry 1 is the first call with a token. The log keeps the scheme word and drops the token, and
  // the next line looks for the token in the whole log.
  EXPECT_EQ(log[1]["authorization"], "Bearer");
  EXPECT_EQ(all.find(token_), std::string::npos);
}

TEST_F(StandIn, FaultsAndUnservedRoutes) {
  SetUpProduct();
  // The fault is tied to a method and a path and is used up after "times" matches: the first GET
  // answers 500, and the second reaches the realm again and answers 200.
  ASSERT_EQ(Post("/_standin/faults", {{"method", "GET"}, {"path", "/auth/admin/realms/prod"}, {"status", 500},
                                      {"body", R"({"error":"unknown_error"})"}, {"times", 1}})
                .status,
            204);
  EXPECT_EQ(Send("GET", "/auth/admin/realms/prod").status, 500);
  EXPECT_EQ(Send("GET", "/auth/admin/realms/prod").status, 200);
  auto r = Send("POST", "/auth/admin/realms/prod/partialImport", "{}");
  EXPECT_EQ(r.status, 501);
  EXPECT_NE(Body(r)["error"].get<std::string>().find("not served"), std::string::npos);
  EXPECT_EQ(Send("POST", "/auth/admin/realms/prod/users", "{not json").status, 400);
}

TEST_F(StandIn, BuiltInBrowserFlowAndExecutionUpdates) {
  SetUpProduct();
  auto execs = Body(Send("GET", "/auth/admin/realms/prod/authentication/flows/browser/executions"));
  // Starts as null and stays so if no step has the name, which the assertion after the loop turns
  // into a clear failure.
  Json otp;
  for (const auto& e : execs) {
    if (e["displayName"] == "Browser - Conditional OTP") otp = e;
  }
  ASSERT_FALSE(otp.is_null());
  EXPECT_EQ(otp["requirement"], "CONDITIONAL");
  otp["requirement"] = "REQUIRED";
  // The record is sent back as it was read, with one member changed, so the server can tell which
  // step of the flow is meant. A requirement it does not know is refused with 400 below.
  EXPECT_EQ(Send("PUT", "/auth/admin/realms/prod/authentication/flows/browser/executions", otp.dump()).status, 204);
  otp["requirement"] = "BOGUS";
  EXPECT_EQ(Send("PUT", "/auth/admin/realms/prod/authentication/flows/browser/executions", otp.dump()).status, 400);
  // A new realm already has its browser flow, so creating one with that alias is a conflict even
  // though the test never made it.
  EXPECT_EQ(Post("/auth/admin/realms/prod/authentication/flows", {{"alias", "browser"}}).status, 409);
}

}  // namespace
}  // namespace orvane::standins::identity::identity_server_test

namespace orvane::standins::identity::identity_server_test {
namespace {

TEST_F(StandIn, RealmMailSettingsAreReplacedWholeAsTextsAndReadBack) {
  SetUpProduct();
  // Returns nothing because an ASSERT macro leaves the function with a plain return, which works
  // only in one of type void.
  auto put = [&](const Json& smtp) {
    auto r = Send("PUT", "/auth/admin/realms/prod", Json{{"smtpServer", smtp}}.dump());
    ASSERT_EQ(r.status, 204) << r.body;
  };
  auto stored = [&] { return Body(Send("GET", "/auth/admin/realms/prod")).value("smtpServer", Json()); };

  put({{"host", "smtp.example.org"}, {"port", 587}, {"auth", true}, {"user", "mailer"}, {"password", "pw-1"},
       {"replyTo", "ops@example.org"}});
  // The number 587 and the value true were sent, but the settings are stored as texts and come
  // back as "587" and "true".
  EXPECT_EQ(stored(), (Json{{"host", "smtp.example.org"}, {"port", "587"}, {"auth", "true"}, {"user", "mailer"},
                            {"password", "pw-1"}, {"replyTo", "ops@example.org"}}));

  // The masked password keeps the stored one; a map without replyTo drops it.
  put({{"host", "smtp2.example.org"}, {"port", "25"}, {"password", "**********"}});
  // The mask was sent and "pw-1" is still there, while auth, user and replyTo are gone since the
  // second map did not name them. The password is therefore the one setting in which the old value
  // survives a replacement.
  EXPECT_EQ(stored(), (Json{{"host", "smtp2.example.org"}, {"port", "25"}, {"password", "pw-1"}}));
  put({{"host", "smtp3.example.org"}, {"password", "pw-2"}});
  EXPECT_EQ(stored()["password"], "pw-2");

  // An update without the map leaves it alone.
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod", Json{{"displayName", "Prod"}}.dump()).status, 204);
  EXPECT_EQ(stored()["host"], "smtp3.example.org");
}

// A component update as the real server applies it: members and settings
// the record leaves out are kept, named settings replaced, blank ones
// removed.
TEST_F(StandIn, ComponentUpdatesKeepWhatTheyOmit) {
  SetUpProduct();
  auto made = Post("/auth/admin/realms/prod/components",
                   {{"name", "ldap"}, {"providerId", "ldap"}, {"providerType", "org.keycloak.storage.UserStorageProvider"},
                    {"config", {{"a", {"1"}}, {"b", {"2"}}, {"c", {"3"}}, {"d", {""}}}}});
  ASSERT_EQ(made.status, 201);
  const std::string loc = made.headers.First("location");
  const std::string path = "/auth/admin/realms/prod/components/" + loc.substr(loc.rfind('/') + 1);
  const Json before = Body(Send("GET", path));
  // No parentId was sent on creation, so the server filled in the id of the realm. value() with a
  // default returns an empty text for a missing member, which fails the comparison instead of
  // throwing.
  ASSERT_EQ(before.value("parentId", ""), "prod");
  EXPECT_FALSE(before["config"].contains("d")) << "blank settings are not kept";
  // One update covers three cases: a gets a new value, b holds only a space and is removed, and c
  // is not named and keeps "3". providerId and providerType are left out and must survive too.
  auto put = Send("PUT", path, Json{{"name", "ldap-2"}, {"config", {{"a", {"10"}}, {"b", {" "}}}}}.dump());
  ASSERT_EQ(put.status, 204) << put.body;
  const Json after = Body(Send("GET", path));
  EXPECT_EQ(after.value("id", ""), before.value("id", ""));
  EXPECT_EQ(after.value("name", ""), "ldap-2");
  EXPECT_EQ(after.value("parentId", ""), "prod");
  EXPECT_EQ(after.value("providerType", ""), "org.keycloak.storage.UserStorageProvider");
  EXPECT_EQ(after["config"], (Json{{"a", {"10"}}, {"c", {"3"}}}));
}

// Identity-provider aliases with a blank or an RFC 3986 reserved character
// are refused on create, as the real server refuses them; the rest is taken.
TEST_F(StandIn, ProviderAliasesFollowTheServersRule) {
  SetUpProduct();
  const std::string idps = "/auth/admin/realms/prod/identity-provider/instances";
  // Percent signs and letters outside ASCII are taken, and so are the apostrophe, quotes, angle
  // brackets and braces in the last alias. They go in a JSON body here, so no escaping for an
  // address is involved.
  for (const std::string alias : {"a-b.c_d~e", "100%", "名前", "a'b\"c<d>{e}|f^g`h"}) {
    EXPECT_EQ(Post(idps, {{"alias", alias}, {"providerId", "oidc"}}).status, 201) << alias;
  }
  // Each alias breaks the rule in one way, apart from "a[b]" with its two brackets, so a failure
  // points to the character. The backslash is refused as well.
  for (const std::string alias : {"a b", "a/b", "a?b", "a#b", "a@b", "a!b", "a:b", "a;b", "a=b", "a[b]", "a\\b"}) {
    auto refused = Post(idps, {{"alias", alias}, {"providerId", "oidc"}});
    EXPECT_EQ(refused.status, 400) << alias;
  }
}

// The realm's brute-force settings hold for both ways of signing in: after
// `failureFactor` wrong passwords the account is refused, the right password
// included, until the wait has passed; a good sign-in clears the count.
TEST_F(StandIn, ALockedOutAccountIsRefusedUntilTheWaitHasPassed) {
  SetUpProduct();
  // Two failures lock the account for 60 seconds. As the clock stands still, the failures below
  // fall in one second and well within the 600 seconds of maxDeltaTimeSeconds. Dividing the status
  // by 100 accepts any answer from 200 to 299.
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod",
                 Json{{"bruteForceProtected", true}, {"failureFactor", 2}, {"waitIncrementSeconds", 60},
                      {"maxFailureWaitSeconds", 60}, {"maxDeltaTimeSeconds", 600}}
                     .dump())
                .status / 100,
            2);
  const std::string token = "/auth/realms/prod/protocol/openid-connect/token";
  auto password = [&](const std::string& pw) {
    return Form("POST", token, "grant_type=password&client_id=web&client_secret=websecret&username=alice&password=" + pw)
        .status;
  };
  auto browser = [&](const std::string& pw) {
    return Send("GET",
                "/auth/realms/prod/protocol/openid-connect/auth?client_id=web&response_type=code&"
                "redirect_uri=https%3A%2F%2Fapp%2Fcb&username=alice&password=" + pw,
                "", "", "")
        .status;
  };
  EXPECT_EQ(password("pw-alice-1"), 200) << "a first sign-in without any failure";
  EXPECT_EQ(password("wrong"), 401);
  EXPECT_EQ(password("pw-alice-1"), 200) << "one failure locks nothing, and a good sign-in clears it";
  EXPECT_EQ(password("wrong"), 401);
  // The second failure in a row comes by the other way of signing in, so the account is locked
  // here only if both ways share one count.
  EXPECT_EQ(browser("wrong"), 401);
  EXPECT_EQ(password("pw-alice-1"), 401) << "locked: the right password is refused too";
  EXPECT_EQ(browser("pw-alice-1"), 401);
  // One second more than the wait of 60. The administrator's token runs out with this step too,
  // which does not touch password(), as it sends no authorization.
  now_ += 61;
  EXPECT_EQ(password("pw-alice-1"), 200) << "the wait has passed";

  // Without the protection nothing is counted (a fresh administrator's token:
  // the clock moved past the first one's life).
  token_ = Body(Form("POST", "/auth/realms/master/protocol/openid-connect/token",
                     "client_id=admin-cli&grant_type=password&username=admin&password=admin"))["access_token"];
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod", Json{{"bruteForceProtected", false}}.dump()).status / 100, 2);
  // Three failures are more than the failureFactor of 2, which is still set, so the good sign-in
  // that follows shows that the switch alone turns the lockout off.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(password("wrong"), 401);
  EXPECT_EQ(password("pw-alice-1"), 200);
}

// The browser flow asks for the one-time password the realm's conditional
// OTP step says: for users with one while CONDITIONAL, for everyone while
// REQUIRED, for no one while DISABLED.
TEST_F(StandIn, TheBrowserFlowAsksForTheOneTimePasswordTheRealmRequires) {
  SetUpProduct();
  // Returns the status alone: 302 is the redirect of a finished sign-in and 401 a refusal. The
  // name and password are right in each call, so the one-time password decides.
  auto browser = [&](const std::string& query) {
    return Send("GET",
                "/auth/realms/prod/protocol/openid-connect/auth?client_id=web&response_type=code&"
                "redirect_uri=https%3A%2F%2Fapp%2Fcb&username=alice&password=pw-alice-1" + query,
                "", "", "")
        .status;
  };
  auto setOtpStep = [&](const std::string& requirement) {
    auto execs = Body(Send("GET", "/auth/admin/realms/prod/authentication/flows/browser/executions"));
    // The loop takes a copy of each record, so the requirement can be changed and the whole record
    // sent back with the members the server gave it.
    for (auto e : execs) {
      if (e.value("displayName", "") != "Browser - Conditional OTP") continue;
      e["requirement"] = requirement;
      ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/authentication/flows/browser/executions", e.dump()).status / 100, 2);
    }
  };
  EXPECT_EQ(browser(""), 302) << "CONDITIONAL, and alice has no one-time password";
  // The value given here is compared with the totp parameter as a fixed code, so the test needs no
  // clock-based calculation: "314159" is accepted and "000000" is not.
  ASSERT_EQ(Post("/auth/admin/realms/prod/users/" + alice_ + "/credentials", {{"type", "otp"}, {"value", "314159"}})
                .status,
            201);
  auto creds = Body(Send("GET", "/auth/admin/realms/prod/users/" + alice_ + "/credentials"));
  EXPECT_EQ(creds.dump().find("314159"), std::string::npos) << "the secret is never listed";
  // The step is still CONDITIONAL; what has changed is that alice now has a one-time password, so
  // the request that gave 302 before is refused.
  EXPECT_EQ(browser(""), 401);
  EXPECT_EQ(browser("&totp=000000"), 401);
  EXPECT_EQ(browser("&totp=314159"), 302);
  setOtpStep("DISABLED");
  EXPECT_EQ(browser(""), 302);
  setOtpStep("REQUIRED");
  EXPECT_EQ(browser("&totp=314159"), 302);
  // Bob has a password and no one-time password. A second user is needed because alice has already
  // been given one.
  ASSERT_EQ(Post("/auth/admin/realms/prod/users", {{"username", "bob"}, {"enabled", true},
                                                   {"credentials", {{{"type", "password"}, {"value", "pw-bob-1"}}}}})
                .status,
            201);
  EXPECT_EQ(Send("GET",
                 "/auth/realms/prod/protocol/openid-connect/auth?client_id=web&response_type=code&"
                 "redirect_uri=https%3A%2F%2Fapp%2Fcb&username=bob&password=pw-bob-1",
                 "", "", "")
                .status,
            401)
      << "REQUIRED: a user without a one-time password cannot sign in here";
}

}  // namespace
}  // namespace orvane::standins::identity::identity_server_test
