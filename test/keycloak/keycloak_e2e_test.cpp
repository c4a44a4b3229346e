// The wrapper against the stand-in executable over loopback HTTP: start-up
// set-up on an empty server and again after a restart from its state file,
// the event listener's callbacks, token verification, and failed exchanges.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/realm_key_source.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "test/keycloak/standin_process.h"

namespace orvane::keycloak::keycloak_e2e_test {
namespace {

using Json = nlohmann::json;
const Context ctx = Context::Background();

// Receives the identity server's event callbacks.
class EventSink {
 public:
  EventSink()
      : server_([this](const http::Request& r, http::ResponseWriter& w) {
          {
            std::lock_guard lock(mu_);
            events_.push_back({r.path, r.headers.First("x-orvane-event-secret"), r.body});
          }
          cv_.notify_all();
          w.Reply(204, "", "");
        }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    server_.Start();
  }
  ~EventSink() { server_.Shutdown(std::chrono::milliseconds(500)); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/apis/orvane.io/v1alpha1/keycloak-event";
  }
  struct Event {
    std::string path, secret, body;
  };
  std::vector<Event> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  http::Server server_;
};

Config ConfigFor(const std::string& url) {
  Config c;
  c.url = url;
  c.adminUsername = "root";
  c.adminPassword = "root-pass";
  c.orvaneClient = config::OrvaneClient{"orvane", ""};
  config::OrvaneRealmRepresentation realm;
  realm.realm = "orvane";
  realm.supportedLocales = {"zh-CN", "en-US"};
  realm.defaultLocale = "zh-CN";
  realm.attributes = {{"frontendUrl", "https://console.example.org"}};
  c.orvaneRealmRepresentation = realm;
  return c;
}

http::ClientOptions Direct() {
  http::ClientOptions o;
  o.proxy_from_environment = false;
  return o;
}

Json Requests(const std::string& base) {
  http::Client client(Direct());
  http::ClientRequest r;
  r.url = base + "/_standin/requests";
  // The log answers callers on a connection only with a credential.
  r.headers.Set("Authorization", "Bearer log-reader-token");
  auto resp = client.Do(ctx, r);
  return resp ? Json::parse(resp->body) : Json::array();
}

std::vector<std::string> Calls(const Json& log) {
  std::vector<std::string> out;
  for (const auto& e : log) out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
  return out;
}

class KeycloakE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::filesystem::temp_directory_path() / ("idp-state-" + std::to_string(getpid()) + ".json");
    std::filesystem::remove(state_);
  }
  void TearDown() override { std::filesystem::remove(state_); }
  std::unique_ptr<orvane::testing::StandinProcess> Launch() {
    return std::make_unique<orvane::testing::StandinProcess>(
        std::vector<std::string>{"--admin-user", "root", "--state", state_.string(), "--event-url", sink_.url()},
        std::vector<std::string>{"IDENTITY_STANDIN_ADMIN_PASSWORD=root-pass", "ORVANE_KEYCLOAK_EVENT_SECRET=evt-secret",
                                 "IDENTITY_STANDIN_CONTROL_TOKEN=log-reader-token"});
  }
  std::filesystem::path state_;
  EventSink sink_;
};

TEST_F(KeycloakE2E, InitOnAnEmptyServerThenAfterARestart) {
  auto standin = Launch();
  ASSERT_GT(standin->port(), 0);
  auto kc = NewKeycloakClient(ConfigFor(standin->url())).value();
  ASSERT_TRUE(kc->Init());
  auto calls = Calls(Requests(standin->url()));
  ASSERT_EQ(calls.size(), 21u);
  EXPECT_EQ(calls.front(), "POST /auth/realms/master/protocol/openid-connect/token");
  EXPECT_EQ(calls[6], "POST /auth/admin/realms/");
  EXPECT_EQ(calls.back(), "PUT /auth/admin/realms/orvane");
  auto client = kc->GetClientByClientID(ctx, "orvane").value();
  EXPECT_EQ(client.BaseURL(), "https://console.example.org");
  kc->Close();

  // Same state after a restart: nothing is created twice.
  standin->Stop();
  standin = Launch();
  ASSERT_GT(standin->port(), 0);
  auto again = NewKeycloakClient(ConfigFor(standin->url())).value();
  ASSERT_TRUE(again->Init());
  auto second = Calls(Requests(standin->url()));
  EXPECT_EQ(second.size(), 14u);
  for (const auto& c : second) {
    EXPECT_NE(c, "POST /auth/admin/realms/");
    EXPECT_NE(c, "POST /auth/admin/realms/orvane/authentication/flows");
  }
  auto same = again->GetClientByClientID(ctx, "orvane").value();
  EXPECT_EQ(same.ID(), client.ID());
  EXPECT_EQ(same.Secret(), client.Secret());
  auto flows = again->GetAuthenticationFlows(ctx).value();
  EXPECT_EQ(std::count_if(flows.begin(), flows.end(), [](const auto& f) { return f.Alias() == "auto_link_flow"; }), 1);

  // The listener is in place: user events come back with the shared secret.
  auto id = again->CreateUser(ctx, kv::User(Json{{"username", "ann"}, {"enabled", true}})).value();
  ASSERT_TRUE(again->DeleteUser(ctx, id));
  auto events = sink_.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].path, "/apis/orvane.io/v1alpha1/keycloak-event");
  EXPECT_EQ(events[0].secret, "evt-secret");
  EXPECT_EQ(Json::parse(events[0].body)["operationType"], "CREATE");
  EXPECT_EQ(Json::parse(events[1].body)["operationType"], "DELETE");
  EXPECT_EQ(Json::parse(events[1].body)["realmId"], "orvane");
  again->Close();
}

TEST_F(KeycloakE2E, TokensVerifyThroughTheRealmKeySource) {
  auto standin = Launch();
  auto kc = NewKeycloakClient(ConfigFor(standin->url())).value();
  ASSERT_TRUE(kc->Init());
  auto id = kc->CreateUser(ctx, kv::User(Json{{"username", "bob"}, {"enabled", true}})).value();
  ASSERT_TRUE(kc->SetPassword(ctx, id, "bob-pass-1", false));
  auto product = kc->GetClientByClientID(ctx, "orvane").value();
  kv::TokenOptions o;
  o.ClientID = "orvane";
  o.ClientSecret = *product.Secret();
  o.GrantType = "password";
  o.Username = "bob";
  o.Password = "bob-pass-1";
  auto jwt = kc->GetTokenInfo(ctx, o).value();

  utils::TokenVerifier verifier(nullptr, std::make_shared<RealmKeySource>(kc->admin_client(), "orvane"));
  auto claims = verifier.Verify(ctx, jwt.IDToken);
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ(Json::parse(*claims)["sub"], id);
  auto decoded = kc->VerifyAccessToken(ctx, "Bearer " + jwt.AccessToken);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->claims["groups"], Json::array());

  auto refreshed = kc->RefreshUserToken(ctx, jwt.RefreshToken);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->SessionState, jwt.SessionState);
  EXPECT_EQ(kc->GetClientSessionCount(ctx)->Count, 1);
  ASSERT_TRUE(kc->LogoutClientUser(ctx, "orvane", *product.Secret(), refreshed->RefreshToken));
  EXPECT_EQ(kc->GetClientSessionCount(ctx)->Count, 0);
  kc->Close();
}

TEST_F(KeycloakE2E, TimeoutsAndDroppedConnectionsAreNotRetried) {
  auto standin = Launch();
  auto kc = NewKeycloakClient(ConfigFor(standin->url())).value();
  ASSERT_TRUE(kc->Init());
  http::Client client(Direct());
  http::ClientRequest fault;
  fault.method = "POST";
  fault.url = standin->url() + "/_standin/faults";
  fault.headers.Set("Content-Type", "application/json");
  fault.headers.Set("Authorization", "Basic cm9vdDpyb290LXBhc3M=");  // the stand-in's administrator, root:root-pass
  fault.body = Json{{"method", "GET"}, {"path", "/auth/admin/realms/orvane/users/x"}, {"status", 0}, {"delayMs", 1500}}.dump();
  ASSERT_TRUE(client.Do(ctx, fault));
  auto slow = kc->GetUserByID(ctx.WithTimeout(std::chrono::milliseconds(300)), "x");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text().rfind("could not get user by id: ", 0), 0u) << slow.error().text();
  EXPECT_EQ(slow.error().As<kv::APIError>()->Code, 0);

  standin->Stop();
  auto gone = kc->GetUserByID(ctx, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text().rfind("could not get user by id: ", 0), 0u) << gone.error().text();
  kc->Close();
}

}  // namespace
}  // namespace orvane::keycloak::keycloak_e2e_test
