/*
 * Drives the Keycloak client and checks what it sends, how it reads answers and how it words
 * failures. Scripted hands the client answers queued beforehand and records the requests, so an
 * answer must be pushed before the call that consumes it and in call order. Live runs the client
 * against an in-process identity server that issues signed tokens and logs its requests, which the
 * cache and decode tests rely on. Error texts are compared in full or by prefix, so a change of
 * wording in the client shows up here.
 */
#include "internal/infra/keycloak/kelvoro/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/infra/keycloak/testing/transports.h"
#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwk.h"
#include "pkg/jwt/jwt.h"

namespace orvane::keycloak::kelvoro {
namespace client_test {
namespace {

using testing::ScriptedTransport;
const Context ctx = Context::Background();

// The test and the client share the transport: a test can push answers after the client is built
// and read the recorded requests once a call returns.
struct Scripted {
  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  std::shared_ptr<Kelvoro> c;
  explicit Scripted(std::string base = "http://kc.local", std::vector<Option> extra = {}) {
    // Added behind the caller's options, and the same object as `t`; with another one, pushed
    // answers would not reach the client.
    extra.push_back(WithTransport(t));
    c = NewClient(std::move(base), std::move(extra));
  }
};

// Null when the error holds no APIError, so the tests assert on the pointer before they read Code,
// Type or Message.
const APIError* Api(const Error& e) { return e.As<APIError>(); }

// Non-empty body members are joined to the status line with ": ", so invalid_grant plus a
// description gives three parts, while two empty members leave the bare "500 Internal Server
// Error". An HTML body adds nothing. A JSON body that does not parse or has the wrong shape is
// reported under the operation's message instead.
TEST(KelvoroErrors, TextHasTheStatusLineAndTheBodyPartsOrTheOperationMessage) {
  struct Case {
    ScriptedTransport::Answer answer;
    // 0 when the failure is not reported as an HTTP status. That covers a broken connection and
    // also an unparsable JSON body, even if it came with a 404.
    int code;
    std::string text;  // exact, or a prefix when `prefix`
    // For texts that end in the JSON parser's own wording, which the test does not pin down.
    bool prefix = false;
  } cases[] = {
      {{404, "application/json", R"({"error":"User not found"})"}, 404, "404 Not Found: User not found"},
      {{409, "application/json", R"({"errorMessage":"User exists with same username"})"}, 409,
       "409 Conflict: User exists with same username"},
      {{400, "application/json", R"({"error":"invalid_grant","error_description":"Invalid user credentials"})"}, 400,
       "400 Bad Request: invalid_grant: Invalid user credentials"},
      {{404, "", ""}, 404, "404 Not Found"},
      {{500, "application/json", R"({"error":"","errorMessage":""})"}, 500, "500 Internal Server Error"},
      {{401, "text/html", "<html>nope</html>"}, 401, "401 Unauthorized"},
      {{200, "application/json", "{not json"}, 0, "could not get user by id: ", true},
      {{404, "application/json", "{not json"}, 0, "could not get user by id: ", true},
      {{200, "application/json", "[]"}, 0, "could not get user by id: json: cannot unmarshal array", true},
      {{.error = "connection reset by peer"}, 0, "could not get user by id: connection reset by peer"},
  };
  for (const auto& c : cases) {
    // A new client and queue for each case, so no answer or state carries over to the next one.
    Scripted s;
    s.t->Push(c.answer);
    auto r = s.c->GetUserByID(ctx, "tok", "prod", "u1");
    ASSERT_FALSE(r) << c.text;
    if (c.prefix) {
      // rfind with position 0 can match only at the start, so a result of 0 means "begins with"
      // and anything else is npos.
      EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.text);
    }
    ASSERT_NE(Api(r.error()), nullptr);
    EXPECT_EQ(Api(r.error())->Code, c.code) << c.text;
    EXPECT_EQ(Api(r.error())->Message, r.error().text());
  }
}

// The type depends on the `error` member being exactly "invalid_grant", whether the status is 400
// or 401. A longer value such as "invalid_grant_type" does not count, nor does a transport error
// that merely contains the words.
TEST(KelvoroErrors, TheAnswersOAuthErrorMemberGivesTheType) {
  struct Case {
    ScriptedTransport::Answer answer;
    std::string type;
  } cases[] = {
      {{400, "application/json", R"({"error":"invalid_grant"})"}, "oauth: invalid grant"},
      {{401, "application/json", R"({"error":"invalid_grant","error_description":"Invalid user credentials"})"},
       "oauth: invalid grant"},
      {{400, "application/json", R"({"error":"unsupported_grant_type"})"}, "unknown"},
      // The member is read, not the text: the words elsewhere are no grant error.
      {{400, "application/json", R"({"errorMessage":"invalid_grant"})"}, "unknown"},
      {{400, "application/json", R"({"error":"invalid_grant_type"})"}, "unknown"},
      {{.error = "oauth2: invalid_grant"}, "unknown"},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.t->Push(c.answer);
    auto r = s.c->LoginAdmin(ctx, "admin", "pw", "master");
    ASSERT_FALSE(r);
    ASSERT_NE(Api(r.error()), nullptr);
    EXPECT_EQ(Api(r.error())->Type, c.type) << r.error().text();
  }
}

TEST(KelvoroRequests, UrlsHeadersAndEscaping) {
  // The trailing slashes must be dropped, or the expected URLs below would have "///" before
  // "/auth".
  Scripted s("http://kc.local///");
  // One empty 204 for each of the six calls. Calls that return data must also accept an empty body
  // as success.
  for (int i = 0; i < 6; ++i) s.t->Push({204, "", ""});
  ASSERT_TRUE(s.c->GetClientRole(ctx, "tok", "prod", "c1", "a+b c"));
  ASSERT_TRUE(s.c->CreateRealm(ctx, "tok", RealmRepresentation(Json{{"realm", "x"}})));
  ASSERT_TRUE(s.c->GetRealm(ctx, "tok", "prod"));
  ASSERT_TRUE(s.c->GetUsers(ctx, " ", "prod", {}));
  ASSERT_TRUE(s.c->GetWellKnownConfig(ctx, "prod"));
  GetUsersParams p;
  // Set to false, not left unset: the parameter still has to appear in the query as "exact=false".
  p.Exact = false;
  p.Username = "a+b";
  ASSERT_TRUE(s.c->GetUsers(ctx, "tok", "prod", p));
  auto& rq = s.t->requests;
  // In a path "+" is literal and stays, while a space becomes "%20". In the query checked last,
  // "+" must become "%2B", since form decoding would read a bare one as a space.
  EXPECT_EQ(rq[0].url, "http://kc.local/auth/admin/realms/prod/clients/c1/roles/a+b%20c");
  EXPECT_EQ(rq[0].headers.First("authorization"), "Bearer tok");
  EXPECT_EQ(rq[0].headers.First("content-type"), "application/json");
  // The collection URL keeps its trailing slash; the URL of a single realm has none.
  EXPECT_EQ(rq[1].url, "http://kc.local/auth/admin/realms/");
  EXPECT_EQ(rq[1].method, "POST");
  EXPECT_EQ(rq[2].url, "http://kc.local/auth/admin/realms/prod");
  EXPECT_FALSE(rq[3].headers.Has("authorization"));  // a blank token sends none
  EXPECT_EQ(rq[4].url, "http://kc.local/auth/realms/prod/.well-known/openid-configuration");
  EXPECT_FALSE(rq[4].headers.Has("authorization"));
  EXPECT_EQ(rq[5].url, "http://kc.local/auth/admin/realms/prod/users?exact=false&username=a%2Bb");
}

// A value that cannot stand as one path segment names nothing: it is
// answered as the identity server answers an unknown id of its collection,
// and nothing is sent (a ".." would otherwise reach the realm itself).
TEST(KelvoroRequests, ValuesThatAreNoPathSegmentAreNotFoundAndSendNothing) {
  Scripted s;
  // The escaped forms are refused like the plain ones: "%2E%2E" and "%2e." both decode to "..",
  // and "a%2Fb" to "a/b".
  for (const std::string bad : {"..", ".", "%2E%2E", "%2e.", "a/b", "a%2Fb", "/"}) {
    SCOPED_TRACE(bad);
    // The calls run while this array is being built; the loop below only inspects their results.
    // The expected text follows the place of the bad value: as a user id it gives "User not
    // found", as a group id "Could not find group by id".
    const struct {
      Result<void> result;
      const char* text;
    } cases[] = {
        {s.c->DeleteUser(ctx, "tok", "prod", bad), "404 Not Found: User not found"},
        {s.c->AddUserToGroup(ctx, "tok", "prod", bad, "g1"), "404 Not Found: User not found"},
        {s.c->DeleteUserFromGroup(ctx, "tok", "prod", "u1", bad), "404 Not Found: Could not find group by id"},
        {s.c->DeleteGroup(ctx, "tok", "prod", bad), "404 Not Found: Could not find group by id"},
        {s.c->DeleteClient(ctx, "tok", "prod", bad), "404 Not Found: Could not find client"},
        {s.c->DeleteRealm(ctx, "tok", bad), "404 Not Found: Realm not found."},
        {s.c->LogoutUserSession(ctx, "tok", "prod", bad), "404 Not Found: Session not found"},
    };
    for (const auto& c : cases) {
      ASSERT_FALSE(c.result);
      EXPECT_EQ(c.result.error().text(), c.text);
      ASSERT_NE(Api(c.result.error()), nullptr);
      // The code is 404 although no HTTP exchange took place, so callers can treat it like a
      // server's own 404.
      EXPECT_EQ(Api(c.result.error())->Code, 404);
    }
    // Outside the table because these calls return a value and do not fit its Result<void>.
    auto got = s.c->GetUserByID(ctx, "tok", "prod", bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "404 Not Found: User not found");
    auto token = s.c->GetToken(ctx, bad, TokenOptions{});
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), "404 Not Found: Realm not found.");
  }
  EXPECT_TRUE(s.t->requests.empty());
}

TEST(KelvoroRequests, PreRequestFailuresSendNothing) {
  Scripted s;
  auto a = s.c->GetUserByID(ctx, "tok", "prod", "");
  EXPECT_EQ(a.error().text(), "could not get user by id: userID shall not be empty");
  // This group has no id at all, while the client below has an empty one; both are refused before
  // sending.
  auto b = s.c->UpdateGroup(ctx, "tok", "prod", Group());
  EXPECT_EQ(b.error().text(), "could not update group: ID of a group required");
  auto c = s.c->UpdateClient(ctx, "tok", "prod", Client(Json{{"id", ""}}));
  EXPECT_EQ(c.error().text(), "could not update client: ID of a client required");
  EXPECT_TRUE(s.t->requests.empty());
}

TEST(KelvoroRequests, CountsAndEmptyAnswers) {
  Scripted s;
  // Count calls put the operation's message in front of the status line, whereas GetUserByID
  // returns the status line alone for a 404.
  s.t->Push({403, "application/json", R"({"error":"forbidden"})"});
  auto users = s.c->GetUserCount(ctx, "tok", "prod", {});
  EXPECT_EQ(users.error().text(), "could not get user count: 403 Forbidden: forbidden");
  s.t->Push({404, "application/json", R"({"error":"x"})"});
  EXPECT_EQ(s.c->GetGroupsCount(ctx, "tok", "prod", {}).error().text(), "could not get groups count: 404 Not Found: x");
  // An object without a count reads as 0, not as an error.
  s.t->Push({200, "application/json", R"({"other":1})"});
  EXPECT_EQ(s.c->GetGroupsCount(ctx, "tok", "prod", {}).value(), 0);
  s.t->Push({200, "application/json", R"({})"});
  EXPECT_EQ(s.c->GetUserGroupsCount(ctx, "tok", "prod", "u", {}).value(), 0);
  // The user count arrives as a bare number, unlike the objects given to the group counts above.
  s.t->Push({200, "application/json", "7"});
  EXPECT_EQ(s.c->GetUserCount(ctx, "tok", "prod", {}).value(), 7);
  // Creation succeeds with an empty id here, so a caller that needs the id must check for "".
  s.t->Push({201, "", ""});  // no Location
  EXPECT_EQ(s.c->CreateUser(ctx, "tok", "prod", User()).value(), "");
  s.t->Push({204, "application/json", ""});
  auto sync = s.c->SyncLdapUsers(ctx, "tok", "prod", "c");
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->json().empty());
  s.t->Push({200, "application/json", "[]"});
  EXPECT_TRUE(s.c->GetUserStorageMappers(ctx, "tok", "prod", "f")->empty());
  // The new id is the last path segment of Location: ".../users/abc" gives "abc".
  s.t->Push({201, "", "", "", [] {
               http::Headers h;
               h.Set("Location", "http://kc/auth/admin/realms/prod/users/abc");
               return h;
             }()});
  EXPECT_EQ(s.c->CreateUser(ctx, "tok", "prod", User()).value(), "abc");
  EXPECT_EQ(getID({}), "");
}

TEST(KelvoroRequests, BodiesThatAreAlwaysWritten) {
  Scripted s;
  for (int i = 0; i < 5; ++i) s.t->Push({204, "", ""});
  // The user id comes before the realm in this call, the reverse of the role call below.
  ASSERT_TRUE(s.c->SetPassword(ctx, "tok", "u1", "prod", "", false));
  ASSERT_TRUE(s.c->DeleteClientRoleFromUser(ctx, "tok", "prod", "c", "u", {Role(Json{{"name", "a"}}), Role(Json{{"name", "b"}})}));
  ASSERT_TRUE(s.c->UpdateAuthenticationExecution(ctx, "tok", "prod", "f",
                                                 ModifyAuthenticationExecutionRepresentation(Json{{"id", "e"}})));
  ASSERT_TRUE(s.c->CreateIdentityProviderMapper(ctx, "tok", "prod", "idp", IdentityProviderMapper()));
  ASSERT_TRUE(s.c->ImportIdentityProviderConfig(ctx, "tok", "prod", "http://x", ""));
  auto& rq = s.t->requests;
  // Bodies are compared as parsed JSON, so key order is irrelevant. The extra parentheses stop the
  // macro from splitting the braces at their commas. An empty password and a false flag must be
  // written, not left out.
  EXPECT_EQ(Json::parse(rq[0].body), (Json{{"type", "password"}, {"temporary", false}, {"value", ""}}));
  EXPECT_EQ(rq[1].method, "DELETE");
  EXPECT_EQ(Json::parse(rq[1].body), (Json::array({{{"name", "a"}}, {{"name", "b"}}})));
  // Members that were not set go out as explicit nulls, here and for the mapper's config.
  EXPECT_EQ(Json::parse(rq[2].body), (Json{{"id", "e"}, {"flowId", nullptr}, {"description", nullptr}}));
  EXPECT_EQ(Json::parse(rq[3].body), (Json{{"config", nullptr}}));
  EXPECT_EQ(Json::parse(rq[4].body), (Json{{"fromUrl", "http://x"}, {"providerId", ""}}));
}

TEST(KelvoroTokens, FormFieldsAndClientAuthentication) {
  Scripted s;
  for (int i = 0; i < 3; ++i) s.t->Push({200, "application/json", R"({"access_token":"a","expires_in":300})"});
  auto jwt = s.c->LoginAdmin(ctx, "admin", "pw", "master");
  ASSERT_TRUE(jwt);
  EXPECT_EQ(jwt->ExpiresIn, 300);
  TokenOptions o;
  o.ClientSecret = "sec";  // a secret without a client id: no Basic header
  // An empty code that was set is still sent, as "code=" with nothing behind it.
  o.Code = "";
  o.Scopes = {"openid", "email"};
  ASSERT_TRUE(s.c->GetToken(ctx, "prod", o));
  ASSERT_TRUE(s.c->RefreshToken(ctx, "rt", "web", "sec", "prod"));
  auto& rq = s.t->requests;
  EXPECT_EQ(rq[0].url, "http://kc.local/auth/realms/master/protocol/openid-connect/token");
  // Compared as one string, so the order of the form fields matters too.
  EXPECT_EQ(rq[0].body, "client_id=admin-cli&grant_type=password&password=pw&response_type=token&username=admin");
  EXPECT_FALSE(rq[0].headers.Has("authorization"));
  // The two scopes are joined by a space, which form encoding writes as "+". The secret does not
  // appear in the body either.
  EXPECT_EQ(rq[1].body, "code=&response_type=token&scope=openid+email");
  EXPECT_FALSE(rq[1].headers.Has("authorization"));
  EXPECT_EQ(rq[1].headers.First("content-type"), "application/x-www-form-urlencoded");
  // Base64 of client id, colon and secret. With both given, the secret travels only in this
  // header, while client_id is also in the body.
  EXPECT_EQ(rq[2].headers.First("authorization"), "Basic d2ViOnNlYw==");
  EXPECT_EQ(rq[2].body, "client_id=web&grant_type=refresh_token&refresh_token=rt&response_type=token");
}

// A stand-in with realm "prod" and a user whose token the tests decode.
struct Live {
  standins::identity::Options options;
  // Declared before transport and client, so it is destroyed after them; the transport is built on
  // this object.
  std::unique_ptr<standins::identity::IdentityServer> server;
  std::shared_ptr<testing::StandinTransport> transport;
  std::shared_ptr<Kelvoro> client;
  std::string admin;

  // `now` sets the server's clock only. `ttl` is how long the client may reuse a realm's key set;
  // the default of ten minutes keeps expiry out of tests that are not about it.
  explicit Live(std::function<int64_t()> now = {}, std::chrono::milliseconds ttl = std::chrono::minutes(10)) {
    options.rsa_bits = 1024;
    options.now = std::move(now);
    server = std::make_unique<standins::identity::IdentityServer>(options);
    // EXPECT, because ASSERT macros return from the function and cannot be used in a constructor.
    EXPECT_TRUE(server->Start());
    transport = std::make_shared<testing::StandinTransport>(*server);
    client = NewClient(testing::kStandinBase, {WithTransport(transport), WithCertsInvalidateTime(ttl)});
    admin = client->LoginAdmin(ctx, "admin", "admin", "master").value().AccessToken;
  }
  // Counts the entries in the server's own request log whose path ends in `path_end`. The log is
  // read by calling the server directly, past the client and its transport.
  int Fetches(const std::string& path_end) {
    http::Request r;
    r.method = "GET";
    r.path = "/_standin/requests";
    int n = 0;
    for (const auto& e : Json::parse(server->Handle(r).body)) {
      std::string p = e["path"];
      // The size check must come first: for a shorter path the unsigned subtraction would wrap and
      // compare would throw out_of_range. The resulting bool adds 0 or 1.
      n += p.size() >= path_end.size() && p.compare(p.size() - path_end.size(), path_end.size(), path_end) == 0;
    }
    return n;
  }
};

TEST(KelvoroCerts, KeySetIsCachedFailuresAreNotAndEntriesExpire) {
  // The first two "master" lookups must fall within these 200 ms to share one fetch; the 250 ms
  // sleep then outlasts the entry.
  Live live({}, std::chrono::milliseconds(200));
  ASSERT_FALSE(live.client->GetCerts(ctx, "nope"));
  ASSERT_FALSE(live.client->GetCerts(ctx, "nope"));
  // Two failed lookups, two requests: a failure must not be remembered, or a realm created later
  // would stay unknown.
  EXPECT_EQ(live.Fetches("nope/protocol/openid-connect/certs"), 2);
  auto first = live.client->GetCerts(ctx, "master");
  ASSERT_TRUE(first);
  ASSERT_TRUE(live.client->GetCerts(ctx, "master"));
  EXPECT_EQ(live.Fetches("master/protocol/openid-connect/certs"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_TRUE(live.client->GetCerts(ctx, "master"));
  EXPECT_EQ(live.Fetches("master/protocol/openid-connect/certs"), 2);
  auto err = live.client->GetCerts(ctx, "nope").error().text();
  EXPECT_EQ(err, "could not get certs: 404 Not Found: Realm not found.");
}

TEST(KelvoroCerts, ConcurrentFirstLookupsFetchOnce) {
  Live live;
  std::vector<std::jthread> callers;
  // EXPECT suits a thread body; a failing ASSERT would only leave the lambda, not the test.
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { EXPECT_TRUE(live.client->GetCerts(ctx, "master")); });
  // Destroying a jthread joins it, so all six lookups are finished before the log is counted.
  callers.clear();
  EXPECT_EQ(live.Fetches("master/protocol/openid-connect/certs"), 1);
}

TEST(KelvoroDecode, VerifiesAgainstTheRealmKeySet) {
  Live live;
  auto token = live.client->LoginAdmin(ctx, "admin", "admin", "master").value().AccessToken;
  // The token may carry its "Bearer " prefix, as copied from an Authorization header.
  auto decoded = live.client->DecodeAccessToken(ctx, "Bearer " + token, "master");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->claims["preferred_username"], "admin");
  EXPECT_EQ(decoded->header.Alg, "RS256");

  // Same claims under a kid the realm does not publish.
  std::string header = jwt::Base64UrlEncode(R"({"alg":"RS256","kid":"other","typ":"JWT"})");
  // The substring starts at the first dot, so claims and signature stay and only the header
  // changes. The signature no longer fits, but the key lookup fails first, as the message shows.
  std::string forged = header + token.substr(token.find('.'));
  EXPECT_EQ(live.client->DecodeAccessToken(ctx, forged, "master").error().text(),
            "could not decode access token: cannot find a key to decode the token");

  std::string kid = decoded->header.Kid;
  // Uses the published kid, so the key is found and only the algorithm can be the reason for
  // refusal.
  std::string hs = jwt::Base64UrlEncode(R"({"alg":"HS256","kid":")" + kid + R"("})");
  // The prefix differs by stage: "access token" for failures in reading the header or finding the
  // key, "accessToken" for those in checking the token with that key.
  EXPECT_EQ(live.client->DecodeAccessToken(ctx, hs + token.substr(token.find('.')), "master").error().text(),
            "could not decode accessToken: unexpected signing method: HS256");

  // Signed by another key with the right kid.
  auto other = jwt::RsaPrivateKey::Generate(1024).value();
  auto wrong = jwt::SignRS256(R"({"sub":"x"})", other, kid).value();
  EXPECT_EQ(live.client->DecodeAccessToken(ctx, wrong, "master").error().text(),
            "could not decode accessToken: crypto/rsa: verification error");

  EXPECT_EQ(live.client->DecodeAccessToken(ctx, "%%%", "master").error().text().rfind(
                "could not decode access token: could not decode access token header: ", 0),
            0u);
}

TEST(KelvoroDecode, EveryRsaAlgorithmOfTheRealmKeyIsAccepted) {
  // A realm whose published key the test holds, so that it can sign with
  // each algorithm; the key set is fetched once and then cached.
  auto key = jwt::RsaPrivateKey::Generate(2048).value();
  Scripted s;
  // The only answer queued for this test, so the five decodes below must share one key set.
  s.t->Push({200, "application/json", jwt::EncodeJwkSet({jwt::JwkFromPublicKey(key.PublicKey(), "k1")})});
  // Expires 600 s from now, so expiry cannot cause any of the failures below.
  const std::string claims = R"({"sub":"u1","preferred_username":"ann","exp":)" +
                             std::to_string(jwt::UnixNow() + 600) + "}";
  for (const char* alg : {"RS256", "RS384", "RS512"}) {
    SCOPED_TRACE(alg);
    auto decoded = s.c->DecodeAccessToken(ctx, jwt::Sign(alg, claims, key, "k1").value(), "prod");
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->header.Alg, alg);
    EXPECT_EQ(decoded->claims["preferred_username"], "ann");
  }
  // The header's algorithm is the one checked: an RS512 header over an RS256
  // signature fails.
  const std::string input = jwt::Base64UrlEncode(R"({"alg":"RS512","kid":"k1"})") + "." + jwt::Base64UrlEncode(claims);
  // A valid SHA-256 signature over exactly this input, by the right key. Only the SHA-512 digest
  // named in the header makes it fail.
  const std::string mixed = input + "." + jwt::Base64UrlEncode(key.Sign(jwt::Digest::kSha256, input).value());
  EXPECT_EQ(s.c->DecodeAccessToken(ctx, mixed, "prod").error().text(),
            "could not decode accessToken: crypto/rsa: verification error");
  const std::string ps = jwt::Base64UrlEncode(R"({"alg":"PS256","kid":"k1"})") + "." + jwt::Base64UrlEncode(claims);
  // The signature part is a mere filler: the algorithm is refused before the signature matters.
  EXPECT_EQ(s.c->DecodeAccessToken(ctx, ps + ".c2ln", "prod").error().text(),
            "could not decode accessToken: unexpected signing method: PS256");
  // Three accepted and two refused tokens cost one request in total.
  EXPECT_EQ(s.t->requests.size(), 1u);
}

TEST(KelvoroDecode, ExpiredTokensAreRefused) {
  // Only the server's clock is set back. The token's expiry lies about 940 s in the past for the
  // client, while its key and signature are good, so expiry alone is tested.
  Live live([] { return jwt::UnixNow() - 1000; });  // tokens issued 1000 s ago live 60 s
  auto token = live.client->LoginAdmin(ctx, "admin", "admin", "master").value().AccessToken;
  EXPECT_EQ(live.client->DecodeAccessToken(ctx, token, "master").error().text(),
            "could not decode accessToken: token is expired");
}

}  // namespace
}  // namespace client_test
}  // namespace orvane::keycloak::kelvoro
