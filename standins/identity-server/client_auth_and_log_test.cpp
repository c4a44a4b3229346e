// The stand-in behind a real HTTP server on 127.0.0.1, driven by the HTTP
// client: OAuth client authentication by HTTP Basic, and who may read the
// request log, how long it grows and what it hides.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "standins/identity-server/identity_server.h"

namespace orvane::standins::identity::client_auth_and_log_test {
namespace {

std::string Base64(std::string_view in) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
  // NUL, which its result does not count. For the 13 bytes of "web:websecret" that is a buffer of
  // 21, cut to 20 afterwards.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Basic(std::string_view user_and_password) { return "Basic " + Base64(user_and_password); }

// Runs each test against a fresh identity server behind a real listener, already logged in as the
// administrator. SetUp starts it with default options; a test that needs others calls Restart
// first, since that replaces the server, its data, base_ and token_.
class OverHttp : public ::testing::Test {
 protected:
  void Start(Options o) {
    // A smaller key than the default 2048 bits is quicker to generate, and every start needs new
    // ones.
    o.rsa_bits = 1024;
    // Copied before o is moved from, because the login below still needs it.
    std::string password = o.admin_password;
    identity_ = std::make_unique<IdentityServer>(std::move(o));
    ASSERT_TRUE(identity_->Start());
    server_ = std::make_unique<http::Server>(
        [this](const http::Request& req, http::ResponseWriter& w) { w.Reply(identity_->Handle(req)); });
    // Port 0 lets the system pick a free port, so base_ can be built only after Listen has
    // succeeded.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    server_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    // This login is the first request of every server and so the first entry of its log. The
    // password goes into the form unescaped, so tests must choose one without "&", "+" or "%".
    auto admin = Form("/auth/realms/master/protocol/openid-connect/token",
                      "client_id=admin-cli&grant_type=password&username=admin&password=" + password);
    ASSERT_EQ(admin.status, 200) << admin.body;
    token_ = Json::parse(admin.body)["access_token"];
  }
  void Restart(Options o) {
    // The old listener must stop before Start replaces identity_, because its handler reaches the
    // identity server through that member.
    server_->Shutdown(std::chrono::milliseconds(500));
    Start(std::move(o));
  }
  void SetUp() override { Start({}); }
  void TearDown() override { server_->Shutdown(std::chrono::milliseconds(500)); }

  // The auth argument has three forms: "admin" stands for the bearer token from Start, an empty
  // string sends no Authorization header, and anything else is sent as the header's value
  // unchanged.
  http::ClientResponse Send(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& content_type = "application/json", const std::string& auth = "admin") {
    http::ClientOptions o;
    // Keeps a proxy set in the environment from catching calls meant for the loopback address.
    o.proxy_from_environment = false;
    http::Client client(o);
    http::ClientRequest r;
    r.method = method;
    r.url = base_ + target;
    r.body = body;
    r.timeout = std::chrono::seconds(10);
    if (!body.empty()) r.headers.Set("Content-Type", content_type);
    if (auth == "admin") r.headers.Set("Authorization", "Bearer " + token_);
    else if (!auth.empty()) r.headers.Set("Authorization", auth);
    auto resp = client.Do(Context::Background(), r);
    // Only a failure to get an answer throws, which fails the test. An error status such as 401 is
    // returned for the caller to check.
    if (!resp) throw std::runtime_error(resp.error().text());
    return *resp;
  }
  // Sends no Authorization unless told to, unlike Send; Start relies on this, as it has no token
  // yet.
  http::ClientResponse Form(const std::string& target, const std::string& body, const std::string& auth = "") {
    return Send("POST", target, body, "application/x-www-form-urlencoded", auth);
  }
  // Needs the realm "prod", so SetUpProduct comes first. Service accounts are switched on for the
  // client_credentials grant.
  void CreateClient(const std::string& client_id, const std::string& secret) {
    ASSERT_EQ(Send("POST", "/auth/admin/realms/prod/clients",
                   Json{{"clientId", client_id}, {"secret", secret}, {"serviceAccountsEnabled", true}}.dump())
                  .status,
              201);
  }
  void SetUpProduct() {
    ASSERT_EQ(Send("POST", "/auth/admin/realms/", Json{{"realm", "prod"}}.dump()).status, 201);
    CreateClient("web", "websecret");
    // The extra braces around the credential make "credentials" an array holding one object.
    ASSERT_EQ(Send("POST", "/auth/admin/realms/prod/users",
                   Json{{"username", "alice"},
                        {"enabled", true},
                        {"credentials", {{{"type", "password"}, {"value", "pw-alice-1"}}}}}
                       .dump())
                  .status,
              201);
  }

  // The server is declared after the identity server it calls, so it is destroyed before it.
  std::unique_ptr<IdentityServer> identity_;
  std::unique_ptr<http::Server> server_;
  std::string base_, token_;
};

constexpr char kToken[] = "/auth/realms/prod/protocol/openid-connect/token";

TEST_F(OverHttp, BasicClientCredentialsAreFormDecodedAfterTheSplit) {
  SetUpProduct();
  // Characters a form encoder escapes, a ":" inside the id among them.
  CreateClient("svc:one two", "p@ss:w%rd+1/=");
  // The 401 rows differ in their error code: credentials that cannot be read give invalid_client,
  // while readable ones with a wrong secret give unauthorized_client. The first row splits at its
  // only raw colon, then "svc%3Aone+two" becomes "svc:one two".
  struct Case {
    const char* what;
    std::string auth;
    int status;
    const char* error;
  } cases[] = {
      {"encoded as the OAuth rules say", Basic("svc%3Aone+two:p%40ss%3Aw%25rd%2B1%2F%3D"), 200, ""},
      {"spaces as %20", Basic("svc%3Aone%20two:p%40ss%3Aw%25rd%2B1%2F%3D"), 200, ""},
      {"plain values need no escapes", Basic("web:websecret"), 200, ""},
      {"the scheme in lower case", "basic " + Base64("web:websecret"), 200, ""},
      {"a malformed escape", Basic("web:bad%zzsecret"), 401, "invalid_client"},
      {"no colon", Basic("websecret"), 401, "invalid_client"},
      {"not base64", "Basic ***", 401, "invalid_client"},
      {"a wrong secret after decoding", Basic("svc%3Aone+two:p%40ss"), 401, "unauthorized_client"},
  };
  for (const auto& c : cases) {
    auto r = Form(kToken, "grant_type=client_credentials", c.auth);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Rows that expect success have an empty error, and their bodies are not checked for one.
    if (*c.error) {
      EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.what;
    }
  }

  // Logout reads the client the same way: the session of a refresh token ends.
  CreateClient("a+b", "s%1");
  // Both values change when decoded: "a%2Bb" becomes "a+b" and "s%251" becomes "s%1". If a step
  // were skipped or done twice, no client would match.
  auto login = Form(kToken, "grant_type=password&username=alice&password=pw-alice-1", Basic("a%2Bb:s%251"));
  ASSERT_EQ(login.status, 200) << login.body;
  std::string refresh = Json::parse(login.body)["refresh_token"];
  EXPECT_EQ(Form("/auth/realms/prod/protocol/openid-connect/logout", "refresh_token=" + refresh, Basic("a%2Bb:s%251"))
                .status,
            204);
  // The client still authenticates here, so 400 rather than 401 shows that the refresh token
  // itself no longer works.
  EXPECT_EQ(Form(kToken, "grant_type=refresh_token&refresh_token=" + refresh, Basic("a%2Bb:s%251")).status, 400);
}

TEST_F(OverHttp, RequestLogNeedsTheAdministratorOrTheControlToken) {
  Options o;
  o.admin_password = "root-pass";
  o.control_token = "ctl-token-1";
  // Replaces the default password and sets a control token, so that the rows below can tell the
  // configured values from the defaults.
  Restart(o);

  // The prefix row guards against a comparison that stops at the shorter text. The last row's
  // "admin" is the keyword of Send, not a header value.
  struct Case {
    const char* what;
    std::string auth;
    int status;
  } cases[] = {
      {"no credentials", "", 401},
      {"the default password", Basic("admin:admin"), 401},
      {"another user's name", Basic("root:root-pass"), 401},
      {"a wrong control token", "Bearer ctl-token-2", 401},
      {"a prefix of the control token", "Bearer ctl-token", 401},
      {"the administrator", Basic("admin:root-pass"), 200},
      {"the administrator's name in another case", Basic("ADMIN:root-pass"), 200},
      {"the control token", "Bearer ctl-token-1", 200},
      {"an administrator's access token", "admin", 200},
  };
  for (const auto& c : cases) {
    auto r = Send("GET", "/_standin/requests", "", "", c.auth);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 401) {
      // The log already holds the login with client_id "admin-cli", so finding that text in a
      // refusal would mean that entries leaked.
      EXPECT_EQ(r.body.find("admin-cli"), std::string::npos) << c.what;
      // Clearing must be refused as well; the check after the loop depends on it.
      EXPECT_EQ(Send("DELETE", "/_standin/requests", "", "", c.auth).status, 401) << c.what;
    } else {
      EXPECT_TRUE(Json::parse(r.body).is_array()) << c.what;
    }
  }
  // Nothing above cleared the log: the administrator's login is still in it.
  auto log = Json::parse(Send("GET", "/_standin/requests", "", "", "Bearer ctl-token-1").body);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["form"]["client_id"], "admin-cli");
  EXPECT_EQ(Send("DELETE", "/_standin/requests", "", "", "Bearer ctl-token-1").status, 204);
  // An empty array also shows that the DELETE before it and this GET are not logged themselves.
  EXPECT_EQ(Json::parse(Send("GET", "/_standin/requests", "", "", Basic("admin:root-pass")).body), Json::array());
}

TEST_F(OverHttp, FaultsAndRevocationsNeedTheAdministratorOrTheControlToken) {
  Options o;
  o.admin_password = "root-pass";
  o.control_token = "ctl-token-1";
  Restart(o);
  // Five uses are more than the test consumes, so only the DELETE further down can explain the
  // fault's end.
  const std::string fault = R"({"method":"GET","path":"/auth/realms/master","status":503,"times":5})";
  // No header, the default password and a wrong control token: each must be refused by all three
  // controls.
  for (const std::string& auth : {std::string(), Basic("admin:admin"), std::string("Bearer ctl-token-2")}) {
    SCOPED_TRACE(auth);
    EXPECT_EQ(Send("POST", "/_standin/faults", fault, "application/json", auth).status, 401);
    EXPECT_EQ(Send("DELETE", "/_standin/faults", "", "", auth).status, 401);
    EXPECT_EQ(Send("POST", "/_standin/revoke-tokens", "", "", auth).status, 401);
  }
  // Had a refused POST been stored anyway, this path would answer 503.
  EXPECT_NE(Send("GET", "/auth/realms/master").status, 503) << "no refused call planted a fault";
  EXPECT_EQ(Send("POST", "/_standin/faults", fault, "application/json", Basic("admin:root-pass")).status, 204);
  // Uses one of the five planted answers and leaves four for the DELETE to remove.
  EXPECT_EQ(Send("GET", "/auth/realms/master").status, 503);
  EXPECT_EQ(Send("DELETE", "/_standin/faults", "", "", "Bearer ctl-token-1").status, 204);
  EXPECT_NE(Send("GET", "/auth/realms/master").status, 503);
  // Comes last because it ends every token issued so far, the fixture's token_ included.
  EXPECT_EQ(Send("POST", "/_standin/revoke-tokens", "", "", "Bearer ctl-token-1").status, 204);
}

TEST_F(OverHttp, RequestLogKeepsTheNewestEntries) {
  Options o;
  o.request_log_entries = 3;
  Restart(o);
  // With the login from Restart, six requests meet a limit of three. The login, max=0 and max=1
  // drop out, leaving max=2 to max=4, oldest first.
  for (int i = 0; i < 5; ++i) Send("GET", "/auth/admin/realms/master/users?max=" + std::to_string(i));
  auto log = Json::parse(Send("GET", "/_standin/requests").body);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["query"], "max=2");
  EXPECT_EQ(log[2]["query"], "max=4");
}

TEST_F(OverHttp, RequestLogMasksCredentialsAndTokensInBodiesAndQueries) {
  SetUpProduct();
  auto login =
      Form(kToken, "grant_type=password&client_id=web&client_secret=websecret&username=alice&password=pw-alice-1");
  ASSERT_EQ(login.status, 200) << login.body;
  Json tokens = Json::parse(login.body);
  // These are live values from the server, so the search below looks for real tokens and not only
  // for fixed text.
  std::string access = tokens["access_token"], refresh = tokens["refresh_token"], id = tokens["id_token"];
  // Drops the setup and login entries, so that log[0] is the first request below.
  Send("DELETE", "/_standin/requests");

  Form(kToken, "grant_type=refresh_token&client_id=web&client_secret=websecret&refresh_token=" + refresh);
  // Whether the code is accepted does not matter: the request is logged either way, and only the
  // log is checked.
  Form(kToken, "grant_type=authorization_code&client_id=web&client_secret=websecret&code=the-code-1&redirect_uri=x");
  // The empty last argument leaves out the Authorization header, so the token travels in the query
  // alone.
  Send("GET", "/auth/realms/prod/protocol/openid-connect/userinfo?access_token=" + access, "", "", "");
  Send("GET", "/auth/realms/prod/protocol/openid-connect/logout?id_token_hint=" + id + "&state=keep%20me", "", "", "");
  Send("GET",
       "/auth/realms/prod/protocol/openid-connect/auth?client_id=web&response_type=code&username=alice"
       "&password=pw-alice-1&redirect_uri=https%3A%2F%2Fapp%2Fcb",
       "", "", "");
  Send("POST", "/auth/realms/prod/protocol/openid-connect/token/introspect", "token=" + access + "&client_id=web",
       "application/x-www-form-urlencoded", "");
  // No user "x" was created and the status is ignored; the call is there to put a password into a
  // JSON body.
  Send("PUT", "/auth/admin/realms/prod/users/x/reset-password",
       Json{{"type", "password"}, {"value", "pw-new-12"}, {"temporary", false}}.dump());

  auto log = Json::parse(Send("GET", "/_standin/requests").body);
  // One entry for each of the seven calls since the clearing. The indexes below follow the order
  // of sending.
  ASSERT_EQ(log.size(), 7u);
  // Searching the whole dump also catches a secret that turns up in a field the later checks do
  // not name.
  std::string all = log.dump();
  for (const std::string& secret : {refresh, access, id, std::string("websecret"), std::string("the-code-1"),
                                    std::string("pw-alice-1"), std::string("pw-new-12")}) {
    // The message shows at most 12 characters, so a failure does not print a whole token.
    EXPECT_EQ(all.find(secret), std::string::npos) << secret.substr(0, 12);
  }
  EXPECT_EQ(log[0]["form"]["refresh_token"], "***");
  // Fields that are not secret must stay readable, or the log would be of no use to a test.
  EXPECT_EQ(log[0]["form"]["grant_type"], "refresh_token");
  EXPECT_EQ(log[1]["form"]["code"], "***");
  EXPECT_EQ(log[1]["form"]["redirect_uri"], "x");
  EXPECT_EQ(log[2]["query"], "access_token=***");
  // What is not secret keeps its encoding.
  EXPECT_EQ(log[3]["query"], "id_token_hint=***&state=keep%20me");
  // Only the password's value is replaced; the order of the parameters and the escapes in
  // redirect_uri stay as sent.
  EXPECT_EQ(log[4]["query"],
            "client_id=web&response_type=code&username=alice&password=***&redirect_uri=https%3A%2F%2Fapp%2Fcb");
  EXPECT_EQ(log[5]["form"]["token"], "***");
  // In a JSON body the password sits under the plain name "value", so that member has to be masked
  // too.
  EXPECT_EQ(log[6]["json"]["value"], "***");
}

}  // namespace
}  // namespace orvane::standins::identity::client_auth_and_log_test
