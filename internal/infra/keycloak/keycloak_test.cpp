#include "internal/infra/keycloak/keycloak.h"

#include <gtest/gtest.h>

#include "internal/infra/keycloak/testing/transports.h"

namespace orvane::keycloak {
namespace keycloak_test {
namespace {

const Context ctx = Context::Background();
using Json = nlohmann::json;

Config ProductConfig() {
  Config c;
  c.url = testing::kStandinBase;
  c.adminUsername = "admin";
  c.adminPassword = "admin";
  c.orvaneClient = config::OrvaneClient{"orvane", ""};
  config::OrvaneRealmRepresentation realm;
  realm.realm = "orvane";
  realm.supportedLocales = {"zh-CN", "en-US"};
  realm.defaultLocale = "zh-CN";
  realm.attributes = {{"frontendUrl", "https://console.example.org:8443/path?q=1"}};
  c.orvaneRealmRepresentation = realm;
  return c;
}

// Each test gets its own server and client, so faults, users and revoked tokens do not carry over
// from one test to the next.
class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::identity::Options o;
    // A key pair of this size is much quicker to generate than a 2048-bit one, which counts
    // because a server is started for each test.
    o.rsa_bits = 1024;
    server_ = std::make_unique<standins::identity::IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
    transport_ = std::make_shared<testing::StandinTransport>(*server_);
    Settings s;
    s.clientOptions = {kv::WithTransport(transport_)};
    // Building the client sends nothing, and Init is left to the tests, so that one of them can
    // observe the client before it has an admin session.
    kc_ = NewKeycloakClient(ProductConfig(), s).value();
  }
  // Runs while server_ and transport_ still exist, so the refresh task is stopped before the
  // things it would talk to are destroyed.
  void TearDown() override { kc_->Close(); }

  // Speaks to the server directly and not through transport_, so it neither uses the admin token
  // nor is touched by drop_next. The tests also rely on control calls staying out of the request
  // log: one expects an empty log right after clearing and reading it.
  http::Response Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return testing::StandinControl(*server_, method, path, body);
  }
  // Makes the next `times` requests with this method and path get the given answer; after that the
  // server answers normally again. Faults on the same path are used up in the order they were
  // added, so 401 twice and then 500 once gives 401, 401, 500.
  void Fault(const std::string& method, const std::string& path, int status, const std::string& body, int times) {
    Control("POST", "/_standin/faults",
            {{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"times", times}});
  }
  Json Log() { return Json::parse(Control("GET", "/_standin/requests").body); }
  void ClearLog() { Control("DELETE", "/_standin/requests"); }
  // Compares the path exactly; the query is a separate field of a log entry, so a path given with
  // "?..." would count zero.
  int Count(const Json& log, const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& e : log) n += e["method"] == method && e["path"] == path;
    return n;
  }

  // Members are destroyed in reverse order: the client goes first, then the transport built on the
  // server, then the server. Keep this order when adding members.
  std::unique_ptr<standins::identity::IdentityServer> server_;
  std::shared_ptr<testing::StandinTransport> transport_;
  std::shared_ptr<KeycloakClient> kc_;
  // Admin logins go to the master realm, so the number of POSTs here is the number of logins, and
  // zero shows that no retry took place.
  const std::string token_path_ = "/auth/realms/master/protocol/openid-connect/token";
};

TEST(Classifiers, MatchAnAnswerWithItsStatusAndAReasonNotItsText) {
  const Error nf = kv::StatusError(404, "User not found");
  EXPECT_EQ(nf.text(), "404 Not Found: User not found");
  EXPECT_TRUE(IsNotFound(nf));
  // The classifier looks through the wrapping error to its cause, so added context text does not
  // hide the status.
  EXPECT_TRUE(IsNotFound(Error("get user: " + nf.text(), nf)));
  EXPECT_FALSE(IsNotFound(kv::StatusError(404, "")));
  EXPECT_FALSE(IsNotFound(nullptr));
  // A text that reads like an answer is not one.
  EXPECT_FALSE(IsNotFound(Error("get user: 404 Not Found: User not found")));
  EXPECT_FALSE(IsAlreadyExists(Error("409 Conflict: x")));
  EXPECT_TRUE(IsAlreadyExists(kv::StatusError(409, "x")));
  EXPECT_FALSE(IsAlreadyExists(kv::StatusError(404, "x")));
  EXPECT_TRUE(IsBadRequest(kv::StatusError(400, "x")));
  EXPECT_FALSE(IsBadRequest(kv::StatusError(400, "")));
  // 500 and 401 are the two statuses the retry reacts to; 403 is refused because a new login would
  // not change what the admin may do.
  EXPECT_TRUE(IsUnauthorizedOrUnknownError(kv::StatusError(500, "x")));
  EXPECT_TRUE(IsUnauthorizedOrUnknownError(kv::StatusError(401, "x")));
  EXPECT_FALSE(IsUnauthorizedOrUnknownError(kv::StatusError(403, "x")));
  // The status alone, with a reason or without.
  EXPECT_EQ(AnswerStatus(kv::StatusError(400, "")), 400);
  // The 400 comes from the wrapped cause. The next check has a similar text but no cause and gives
  // 0.
  EXPECT_EQ(AnswerStatus(Error("refresh: 400 Bad Request", kv::StatusError(400, "invalid_grant"))), 400);
  EXPECT_EQ(AnswerStatus(Error("400 Bad Request")), 0);
  // Code 0 marks an exchange that failed before any answer came, so there is no status to report.
  EXPECT_EQ(AnswerStatus(kv::NewAPIError(0, "could not get token: connection refused", "")), 0);
  // The wait is half the argument, rounded down: 300 gives 150 and 59 gives 29. Half of 1 would
  // round to 0, so the result is held at 1 and the refresh cannot turn into a loop without a
  // pause.
  EXPECT_EQ(token::RefreshWait(300), 150);
  EXPECT_EQ(token::RefreshWait(59), 29);
  EXPECT_EQ(token::RefreshWait(1), 1);
}

// The error has code 401, yet it starts no login: the empty log shows that neither the user read
// nor a token request left the client.
TEST_F(Wrapper, BeforeInitEveryAdminCallFailsWithoutSending) {
  ClearLog();
  auto r = kc_->GetUserByID(ctx, "u");
  EXPECT_EQ(r.error().text(), "admin token not found");
  EXPECT_EQ(r.error().As<kv::APIError>()->Code, 401);
  EXPECT_TRUE(Log().empty());
}

// The expected traffic is GET (500), login, GET (the real answer), hence two reads and one login.
// The log is cleared after Init and CreateUser so that their own requests do not count.
TEST_F(Wrapper, A500ThenSuccessIsOneFreshLoginAndTwoCalls) {
  ASSERT_TRUE(kc_->Init());
  auto id = kc_->CreateUser(ctx, kv::User(Json{{"username", "ann"}})).value();
  const std::string path = "/auth/admin/realms/orvane/users/" + id;
  ClearLog();
  Fault("GET", path, 500, R"({"error":"unknown_error"})", 1);
  auto user = kc_->GetUserByID(ctx, id);
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->Username(), "ann");
  Json log = Log();
  EXPECT_EQ(Count(log, "GET", path), 2);
  EXPECT_EQ(Count(log, "POST", token_path_), 1);
}

// A login follows each classified failure, the last one included: GET 401, login, GET 401, login,
// GET 500, login. The caller gets the error of the third attempt, not the first.
TEST_F(Wrapper, ThreeFailuresAreThreeLoginsAndTheLastError) {
  ASSERT_TRUE(kc_->Init());
  const std::string path = "/auth/admin/realms/orvane/users/x";
  ClearLog();
  Fault("GET", path, 401, R"({"error":"HTTP 401 Unauthorized"})", 2);
  Fault("GET", path, 500, R"({"errorMessage":"third"})", 1);
  auto r = kc_->GetUserByID(ctx, "x");
  EXPECT_EQ(r.error().text(), "500 Internal Server Error: third");
  Json log = Log();
  EXPECT_EQ(Count(log, "GET", path), 3);
  EXPECT_EQ(Count(log, "POST", token_path_), 3);
}

TEST_F(Wrapper, OnlyClassifiedFailuresAreRetried) {
  ASSERT_TRUE(kc_->Init());
  const std::string path = "/auth/admin/realms/orvane/users/x";
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {401, "", "401 Unauthorized"},  // no body: no colon, so no retry
      {403, R"({"error":"forbidden"})", "403 Forbidden: forbidden"},
      {404, "", "404 Not Found"},
  };
  // The single fault would be followed by a normal answer, so a wrong retry would show up both as
  // a different error text and as a login.
  for (const auto& c : cases) {
    ClearLog();
    Fault("GET", path, c.status, c.body, 1);
    EXPECT_EQ(kc_->GetUserByID(ctx, "x").error().text(), c.text);
    EXPECT_EQ(Count(Log(), "POST", token_path_), 0) << c.text;
  }
  // A dropped connection is returned at once too.
  ClearLog();
  // The dropped exchange has no status, so the classifiers reject it and the first error goes
  // straight to the caller.
  transport_->drop_next = 1;
  EXPECT_EQ(kc_->GetUserByID(ctx, "x").error().text(), "could not get user by id: connection reset by peer");
  EXPECT_EQ(Count(Log(), "POST", token_path_), 0);
}

// The caller sees the login's 503 and not the 401 that led to it, and the read is not sent a
// second time because there is no fresh token to send it with.
TEST_F(Wrapper, AFailedLoginEndsTheRetryWithTheLoginError) {
  ASSERT_TRUE(kc_->Init());
  const std::string path = "/auth/admin/realms/orvane/users/x";
  ClearLog();
  Fault("GET", path, 401, R"({"error":"HTTP 401 Unauthorized"})", 1);
  Fault("POST", token_path_, 503, R"({"error":"down"})", 1);
  EXPECT_EQ(kc_->GetUserByID(ctx, "x").error().text(), "503 Service Unavailable: down");
  EXPECT_EQ(Count(Log(), "GET", path), 1);
}

TEST_F(Wrapper, RevokedAdminTokensAreReplacedByAFreshLogin) {
  ASSERT_TRUE(kc_->Init());
  Control("POST", "/_standin/revoke-tokens");
  // The pause is longer than a second, so the next login falls in a later whole second than the
  // revocation, whenever within its second that happened.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new token needs a later "iat"
  // The client still holds its revoked token, so the first attempt is refused and the read
  // succeeds through the retry's login.
  auto realm = kc_->GetRealm(ctx, "orvane");
  ASSERT_TRUE(realm) << realm.error().text();
}

TEST_F(Wrapper, OperationsWithLogicOfTheirOwn) {
  ASSERT_TRUE(kc_->Init());
  ClearLog();
  // The log must hold one request for each of these seven calls, in this order. With size -1,
  // GetUsers and GetClients send neither first nor max, while GetGroups passes both on as -1. With
  // a size of 5, an offset of 0 is sent as first=0. The exact flag appears next to a username but
  // not next to a search, and attributes join into one q value, "a:1 b:2" before encoding.
  ASSERT_TRUE(kc_->GetUsers(ctx, std::nullopt, "ann", true, 0, -1, {}));
  ASSERT_TRUE(kc_->GetUsers(ctx, "ann", std::nullopt, true, 5, 10, {{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(kc_->GetClients(ctx, std::nullopt, 0, -1));
  ASSERT_TRUE(kc_->GetClients(ctx, "orv", 0, 5));
  ASSERT_TRUE(kc_->GetGroups(ctx, std::nullopt, -1, -1));
  ASSERT_TRUE(kc_->GetUsersByUsername(ctx, "an"));
  ASSERT_TRUE(kc_->GetUserCount(ctx, std::nullopt, {{"phoneNumber", "1"}}));
  std::vector<std::string> queries;
  for (const auto& e : Log()) queries.push_back(e["query"]);
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "search=ann",
                         "exact=true&first=5&max=10&q=a%3A1+b%3A2&username=ann",
                         "",
                         "clientId=orv&first=0&max=5&search=true",
                         "briefRepresentation=false&first=-1&full=true&max=-1",
                         "username=an",
                         "q=phoneNumber%3A1",
                     }));

  // A lookup without a match is reported as a 404 with a reason, so callers can test it with
  // IsNotFound as they do for the server's own answers.
  auto missing = kc_->GetClientByClientID(ctx, "ghost");
  EXPECT_EQ(missing.error().text(), "404 Not Found: not found client by ClientID");
  EXPECT_TRUE(IsNotFound(missing.error()));
  auto product = kc_->GetClientByClientID(ctx, "orvane").value();
  EXPECT_FALSE(product.Secret().value_or("").empty());

  kv::Component comp(Json{{"name", "ldap"}});
  ASSERT_TRUE(kc_->CreateComponent(ctx, comp));
  EXPECT_EQ(comp.ParentID(), "orvane");  // the caller's record names the product realm

  // The record asks for a public client, but CreateClient overrides that and sets the flows and
  // protocol itself, so the stored client differs from the one passed in.
  auto id = kc_->CreateClient(ctx, kv::Client(Json{{"clientId", "app"}, {"publicClient", true}})).value();
  auto app = kc_->GetClientByID(ctx, id).value();
  EXPECT_EQ(app.PublicClient(), false);
  EXPECT_EQ(app.ServiceAccountsEnabled(), true);
  EXPECT_EQ(app.ImplicitFlowEnabled(), true);
  EXPECT_EQ(app.Protocol(), "openid-connect");
  auto secret = kc_->ResetSecret(ctx, id).value();
  EXPECT_EQ(kc_->GetClientByID(ctx, id)->Secret(), secret);
  // The realm argument does not change the outcome here: "any" gives as many scopes as "orvane".
  EXPECT_EQ(kc_->GetClientScopes(ctx, "any")->size(), kc_->GetClientScopes(ctx, "orvane")->size());
  EXPECT_EQ(kc_->GetClientSessionCount(ctx)->Count, 0);
  // Close must bear repeated calls: twice here and a third time in TearDown.
  kc_->Close();
  kc_->Close();
}

// The scripted answers are handed out in the order they were pushed, so the script is tied to the
// exact sequence of requests Init makes; adding, dropping or moving a start-up call shifts each
// later answer.
TEST(WrapperSecrets, ASecretOfAnotherTypeIsRefused) {
  auto t = std::make_shared<testing::ScriptedTransport>();
  Settings s;
  s.clientOptions = {kv::WithTransport(t)};
  // With these two steps off, Init sends no updates to the master realm, which would otherwise
  // take answers meant for the product realm.
  s.masterRealmSSLRequiredNone = false;
  s.refresher.set_master_lifespans = false;
  auto kc = NewKeycloakClient(ProductConfig(), s).value();
  t->Push({200, "application/json", R"({"access_token":"a","expires_in":3600})"});  // session login
  t->Push({404, "application/json", R"({"error":"Realm not found."})"});             // Init: product realm
  t->Push({500, "application/json", R"({"error":"boom"})"});                          // create: retried...
  // The login between the two attempts to create the realm; the 201 after it answers the second
  // attempt.
  t->Push({200, "application/json", R"({"access_token":"b","expires_in":3600})"});
  t->Push({201, "", ""});
  // The product client is found as "c1", so the next answer is the one to the read of its secret.
  t->Push({200, "application/json", R"([{"id":"c1","clientId":"orvane"}])"});
  // The credential has a value, but its type is "password" and not "secret", so Init stops with an
  // error and does not take "x" as the client's secret.
  t->Push({200, "application/json", R"({"type":"password","value":"x"})"});
  auto r = kc->Init();
  EXPECT_EQ(r.error().text(), "get orvane client orvane failed: not found cred secret");
  // Needed although Init failed: the admin login had succeeded before that, so there is a session
  // to stop.
  kc->Close();
}

}  // namespace
}  // namespace keycloak_test
}  // namespace orvane::keycloak
