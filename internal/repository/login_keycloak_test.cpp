#include "internal/repository/login_keycloak.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/transports.h"
#include "pkg/http/server.h"
#include "standins/identity-server/identity_server.h"

namespace orvane::repository {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
using namespace std::chrono_literals;
const Context loginCtx = Context::Background();
const std::string kToken = "/auth/realms/orvane/protocol/openid-connect/token";
const std::string kLoginClients = "/auth/admin/realms/orvane/clients";

class LoginStore : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::identity::Options o;
    o.rsa_bits = 1024;
    server_ = std::make_unique<standins::identity::IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
    http_ = std::make_unique<http::Server>(
        [this](const http::Request& r, http::ResponseWriter& w) {
          // Only the token path waits here. The client lookup and other admin calls still get
          // through, so a silenced login stalls at its token POST and not earlier.
          if (r.path == kToken) {
            // A silent token endpoint, when a test asks for one: holds the
            // call until the test ends.
            std::unique_lock l(silence_mu_);
            silence_cv_.wait(l, [this] { return !silent_; });
          }
          w.Reply(server_->Handle(r));
        });
    // Port 0 lets the system pick a free port; port() is read for the URL below, so the listen
    // must come first.
    ASSERT_TRUE(http_->Listen("127.0.0.1", 0));
    http_->Start();

    config::KeycloakConfig c;
    c.url = "http://127.0.0.1:" + std::to_string(http_->port());
    c.adminUsername = "admin";
    c.adminPassword = "admin";
    c.orvaneClient = config::OrvaneClient{"orvane", ""};
    config::OrvaneRealmRepresentation realm;
    realm.realm = "orvane";
    c.orvaneRealmRepresentation = realm;
    config_ = c;
    kc_ = keycloak::NewKeycloakClient(c).value();
    auto init = kc_->Init();
    ASSERT_TRUE(init) << init.error().text();
    // Only the store gets the slashes. Were they kept, its requests would start with "///auth" and
    // neither the front server's check nor Calls(kToken) would match them.
    config::KeycloakConfig with_slashes = c;
    with_slashes.url += "//";  // the store drops trailing slashes
    store_ = std::make_unique<LoginKeycloakRepository>(kc_, with_slashes);

    kv::User u;
    u.SetUsername("ann");
    u.SetEnabled(true);
    const std::string uid = kc_->CreateUser(loginCtx, u).value();
    ASSERT_TRUE(kc_->SetPassword(loginCtx, uid, "s3cret-Pass", false));
    ClearLog();
  }
  void TearDown() override {
    // Waiting handlers are let go first, since one still blocked on silence_cv_ could not finish
    // during the shutdown. The client is closed while the server can still answer it.
    Silence(false);
    kc_->Close();
    http_->Shutdown(500ms);
  }

  http::Response Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return keycloak::testing::StandinControl(*server_, method, path, body);
  }
  // Queues one answer for one matching call; a test that needs two failures in a row calls this
  // twice.
  void Fault(const std::string& method, const std::string& path, int status, const std::string& body) {
    Control("POST", "/_standin/faults",
            {{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"times", 1}});
  }
  void ClearLog() { Control("DELETE", "/_standin/requests"); }
  // The logged calls to `path`.
  std::vector<Json> Calls(const std::string& path) {
    // Matches by path alone, whatever the method, in the order the log gives.
    std::vector<Json> out;
    for (const auto& e : Json::parse(Control("GET", "/_standin/requests").body)) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }

  void Silence(bool on) {
    {
      // The flag changes under the mutex so that a handler between testing it and going to sleep
      // cannot miss the wake-up.
      std::lock_guard l(silence_mu_);
      silent_ = on;
    }
    silence_cv_.notify_all();
  }

  std::mutex silence_mu_;
  std::condition_variable silence_cv_;
  // Guarded by silence_mu_; true holds token calls back.
  bool silent_ = false;
  config::KeycloakConfig config_;
  std::unique_ptr<standins::identity::IdentityServer> server_;
  std::unique_ptr<http::Server> http_;
  std::shared_ptr<keycloak::KeycloakClient> kc_;
  std::unique_ptr<LoginKeycloakRepository> store_;
};

TEST_F(LoginStore, PasswordGrantAnswersTheTokensAndKeepsTheSecret) {
  for (int i = 0; i < 2; ++i) {
    auto tokens = store_->OpenidConnectToken(loginCtx, domain::GrantPassword{"ann", "s3cret-Pass"});
    ASSERT_TRUE(tokens) << tokens.error().text();
    // A signed JWT is header.payload.signature, so it has exactly two dots.
    EXPECT_EQ(std::count(tokens->IDToken.begin(), tokens->IDToken.end(), '.'), 2);
    EXPECT_FALSE(tokens->RefreshToken.empty());
  }
  // One look-up of the product client for both logins.
  EXPECT_EQ(Calls(kLoginClients).size(), 1u);
  auto posts = Calls(kToken);
  ASSERT_EQ(posts.size(), 2u);
  const Json& form = posts[0]["form"];
  EXPECT_EQ(form["response_type"], "code token");
  EXPECT_EQ(form["scope"], "openid");
  EXPECT_EQ(form["client_id"], "orvane");
  EXPECT_EQ(form["grant_type"], "password");
  EXPECT_EQ(form["username"], "ann");
  EXPECT_TRUE(form.contains("client_secret"));
}

TEST_F(LoginStore, ASilentTokenEndpointEndsTheLoginAtTheConfiguredLimit) {
  config::KeycloakConfig limited = config_;
  // The store reads the limit once, in its constructor, so this test builds its own. The shared
  // kc_ keeps the limit it was created with.
  limited.requestTimeoutSeconds = 1;
  LoginKeycloakRepository store(kc_, limited);
  Silence(true);
  auto r = store.OpenidConnectToken(loginCtx, domain::GrantPassword{"ann", "s3cret-Pass"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("timed out"));
  // Also frees the abandoned first call. The same store must then sign in, which shows that a
  // timeout leaves it usable.
  Silence(false);
  EXPECT_TRUE(store.OpenidConnectToken(loginCtx, domain::GrantPassword{"ann", "s3cret-Pass"}));
}

TEST_F(LoginStore, AFailedSecretLookupIsReturnedAndTriedAgain) {
  Fault("GET", kLoginClients, 403, R"({"error":"forbidden"})");
  auto r = store_->OpenidConnectToken(loginCtx, domain::GrantPassword{"ann", "s3cret-Pass"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "403 Forbidden: forbidden");
  EXPECT_TRUE(Calls(kToken).empty());
  EXPECT_TRUE(store_->OpenidConnectToken(loginCtx, domain::GrantPassword{"ann", "s3cret-Pass"}));
  // One failed lookup plus one good one: a failure stores nothing, so the next login asks again.
  EXPECT_EQ(Calls(kLoginClients).size(), 2u);
}

TEST_F(LoginStore, RefusalsAndIncompleteAnswers) {
  struct Case {
    const char* name;
    domain::LoginGrant grant;
    int fault_status;  // 0: the server answers itself
    std::string fault_body;
    std::string want;
  } cases[] = {
      {"wrong password", domain::GrantPassword{"ann", "wrong"}, 0, "", "401 Unauthorized"},
      {"unknown code", domain::GrantAuthorizationCode{"no-such-code", "s1", "https://console/cb", "st"}, 0, "",
       "400 Bad Request"},
      {"no id token", domain::GrantPassword{"ann", "s3cret-Pass"}, 200,
       R"({"access_token":"a","refresh_token":"r"})", "id_token not exist"},
      {"empty id token", domain::GrantPassword{"ann", "s3cret-Pass"}, 200,
       R"({"id_token":"","refresh_token":"r"})", "id_token not exist"},
      {"id token not a text", domain::GrantPassword{"ann", "s3cret-Pass"}, 200, R"({"id_token":1,"refresh_token":"r"})",
       "id_token not exist"},
      {"no refresh token", domain::GrantPassword{"ann", "s3cret-Pass"}, 200, R"({"id_token":"i"})",
       "refresh_token not exist"},
      {"server error", domain::GrantPassword{"ann", "s3cret-Pass"}, 502, "", "502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes one token call, which uses up its fault, so none is left for the next case.
    if (c.fault_status) Fault("POST", kToken, c.fault_status, c.fault_body);
    auto r = store_->OpenidConnectToken(loginCtx, c.grant);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The code grant's fields as sent.
  Json code_form;
  // One case uses the code grant, so at most one form matches. Without a match code_form stays
  // null and the checks below fail.
  for (const auto& e : Calls(kToken)) {
    if (e["form"]["grant_type"] == "authorization_code") code_form = e["form"];
  }
  EXPECT_EQ(code_form["code"], "***");  // sent; the log masks codes
  EXPECT_EQ(code_form["redirect_uri"], "https://console/cb");
  EXPECT_EQ(code_form["session_state"], "s1");
  EXPECT_EQ(code_form["state"], "st");
  EXPECT_FALSE(code_form.contains("username"));
}

TEST_F(LoginStore, ARotatedSecretIsReadAgainOnceAndAWrongPasswordIsNotRepeated) {
  // Makes the store keep the secret that is about to be replaced; otherwise its first lookup would
  // already find the new one and nothing would be refused.
  ASSERT_TRUE(store_->OpenidConnectToken(loginCtx, domain::GrantPassword{"ann", "s3cret-Pass"}));
  auto client = kc_->GetClientByClientID(loginCtx, "orvane");
  ASSERT_TRUE(client);
  ASSERT_TRUE(kc_->ResetSecret(loginCtx, client->ID().value_or("")));
  // The test's own client lookup above is logged under the same path and would spoil the count of
  // 1 below.
  ClearLog();

  auto after = store_->OpenidConnectToken(loginCtx, domain::GrantPassword{"ann", "s3cret-Pass"});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(Calls(kLoginClients).size(), 1u) << "the secret is read again once";
  EXPECT_EQ(Calls(kToken).size(), 2u) << "the refused call and its repeat";

  ClearLog();
  auto wrong = store_->OpenidConnectToken(loginCtx, domain::GrantPassword{"ann", "wrong"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "401 Unauthorized");
  EXPECT_EQ(Calls(kToken).size(), 1u) << "a refused password is not tried twice (lockout counts attempts)";
  EXPECT_TRUE(Calls(kLoginClients).empty());

  // A client refusal that persists is answered after one repeat.
  ClearLog();
  Fault("POST", kToken, 401, R"({"error":"unauthorized_client"})");
  Fault("POST", kToken, 401, R"({"error":"unauthorized_client"})");
  auto refused = store_->OpenidConnectToken(loginCtx, domain::GrantPassword{"ann", "s3cret-Pass"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "401 Unauthorized");
  EXPECT_EQ(Calls(kToken).size(), 2u);
}

// The secret is fetched before the grant is examined, hence one lookup even though a grant of
// neither kind sends nothing to the token endpoint.
TEST_F(LoginStore, NoGrantFailsAfterTheLookupWithoutATokenRequest) {
  auto r = store_->OpenidConnectToken(loginCtx, domain::LoginGrant{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown type <nil>");
  EXPECT_EQ(Calls(kLoginClients).size(), 1u);
  EXPECT_TRUE(Calls(kToken).empty());
}

}  // namespace
}  // namespace orvane::repository
