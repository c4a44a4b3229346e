#include <gtest/gtest.h>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/transports.h"

namespace orvane::keycloak {
namespace init_test {
namespace {

using Json = nlohmann::json;
using Calls = std::vector<std::string>;

Config InitConfig() {
  Config c;
  c.url = testing::kStandinBase;
  c.adminUsername = "admin";
  c.adminPassword = "admin";
  c.orvaneClient = config::OrvaneClient{"orvane", ""};
  config::OrvaneRealmRepresentation realm;
  realm.realm = "orvane";
  realm.supportedLocales = {"zh-CN", "en-US"};
  realm.defaultLocale = "zh-CN";
  realm.attributes = {{"frontendUrl", "https://console.example.org:8443/portal?x=1"}};
  realm.defaultRealmTheme = "orvane";
  c.orvaneRealmRepresentation = realm;
  return c;
}

// gtest builds a new fixture for each TEST_F, so changes to realms and clients can't leak from one
// test into the next.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::identity::Options o;
    o.rsa_bits = 1024;
    server_ = std::make_unique<standins::identity::IdentityServer>(o);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(server_->Start());
  }
  std::shared_ptr<KeycloakClient> Start(Config config = InitConfig(), Settings s = {}) {
    s.clientOptions = {kv::WithTransport(std::make_shared<testing::StandinTransport>(*server_))};
    // Construction has to succeed even with a wrong password; the refusal is expected from Init,
    // as FailuresCarryTheStepsMessage checks.
    auto kc = NewKeycloakClient(config, s).value();
    // Kept here so that TearDown can close the client even when the test holds no pointer, as with
    // Start(wrong)->Init().
    clients_.push_back(kc);
    return kc;
  }
  void TearDown() override {
    for (auto& c : clients_) c->Close();
  }
  http::Response Control(const std::string& method, const std::string& path) {
    http::Request r;
    r.method = method;
    r.path = path;
    return server_->Handle(r);
  }
  // "METHOD path" of every logged request, with ids replaced by {id}.
  Calls Sequence(const std::string& client_id = "") {
    Calls out;
    for (const auto& e : Json::parse(Control("GET", "/_standin/requests").body)) {
      std::string path = e["path"];
      if (!client_id.empty()) {
        auto at = path.find(client_id);
        // Only the first occurrence in the path is masked, and the query is left alone. A path
        // ending in clients/<id>/client-secret becomes clients/{id}/client-secret, which can be
        // compared with a fixed list.
        if (at != std::string::npos) path.replace(at, client_id.size(), "{id}");
      }
      std::string q = e["query"];
      out.push_back(e["method"].get<std::string>() + " " + path + (q.empty() ? "" : "?" + q));
    }
    // Clearing after the read makes the next call return only what came later. A test that just
    // wants an empty log calls Sequence() and drops the result.
    Control("DELETE", "/_standin/requests");
    return out;
  }

  // Declared before clients_, so it is destroyed after them; the transports were built from a
  // reference to this server.
  std::unique_ptr<standins::identity::IdentityServer> server_;
  std::vector<std::shared_ptr<KeycloakClient>> clients_;
};

const Context initCtx = Context::Background();

// The first start must create everything, the second must find it and keep what an operator
// changed in between.
TEST_F(InitTest, AgainstAnEmptyServerAndThenAgain) {
  auto first = Start();
  ASSERT_TRUE(first->Init());
  // The id is needed before the log is read, so that Sequence can mask it; the price is two extra
  // requests at the end of the list.
  auto client = first->GetClientByClientID(initCtx, "orvane").value();
  const std::string cid = *client.ID();
  Calls calls = Sequence(cid);
  const std::string A = "/auth/admin/realms/";
  // The whole order is compared, so an added, dropped or moved request fails the test. The two GET
  // and PUT pairs on master belong to the SSL requirement and the token lifespans, which the
  // settings test below switches off.
  Calls expected = {
      "POST /auth/realms/master/protocol/openid-connect/token",
      "GET " + A + "master",
      "PUT " + A + "master",
      "GET " + A + "master",
      "PUT " + A + "master",
      "GET " + A + "orvane",
      "POST " + A,
      "GET " + A + "orvane/clients?clientId=orvane",
      "POST " + A + "orvane/clients",
      "GET " + A + "orvane/clients?clientId=orvane",
      "GET " + A + "orvane/clients/{id}/client-secret",
      "POST " + A + "orvane/clients/{id}/protocol-mappers/models",
      "GET " + A + "orvane/authentication/flows",
      "POST " + A + "orvane/authentication/flows",
      "POST " + A + "orvane/authentication/flows/auto_link_flow/executions/execution",
      "POST " + A + "orvane/authentication/flows/auto_link_flow/executions/execution",
      "GET " + A + "orvane/authentication/flows/auto_link_flow/executions",
      "PUT " + A + "orvane/authentication/flows/auto_link_flow/executions",
      "PUT " + A + "orvane/authentication/flows/auto_link_flow/executions",
      "GET " + A + "orvane",
      "PUT " + A + "orvane",
      // the test's own look-up of the client:
      "GET " + A + "orvane/clients?clientId=orvane",
      "GET " + A + "orvane/clients/{id}/client-secret",
  };
  EXPECT_EQ(calls, expected);

  auto master = first->GetRealm(initCtx, "master").value();
  EXPECT_EQ(master.SslRequired(), "none");
  EXPECT_EQ(master.AccessTokenLifespan(), 86400);
  auto realm = first->GetRealm(initCtx, "orvane").value();
  EXPECT_EQ(realm.PasswordPolicy(), "length(8)");
  EXPECT_EQ(realm.AccessTokenLifespan(), 86400);
  // In seconds, 366 days: 366 * 86400 = 31622400. The access token lifespan above is one day.
  EXPECT_EQ(realm.SsoSessionMaxLifespan(), 31622400);
  EXPECT_EQ(realm.AccessCodeLifespanLogin(), 31622400);
  EXPECT_EQ(realm.SslRequired(), "none");
  EXPECT_EQ(realm.LoginTheme(), "orvane");
  EXPECT_EQ(realm.InternationalizationEnabled(), true);
  auto listeners = realm.EventsListeners().value();
  // Looks for each listener by name, so neither their order nor further listeners matter.
  EXPECT_NE(std::find(listeners.begin(), listeners.end(), "ext-event-webhook"), listeners.end());
  EXPECT_NE(std::find(listeners.begin(), listeners.end(), "jboss-logging"), listeners.end());
  EXPECT_EQ(client.RedirectURIs(), std::vector<std::string>{"*"});
  EXPECT_EQ(client.BaseURL(), "https://console.example.org:8443");
  // Registered as the console needs it from the first start: tokens only
  // through the code exchange, a confidential client.
  EXPECT_EQ(client.ImplicitFlowEnabled(), false);
  EXPECT_EQ(client.json()["standardFlowEnabled"], true);
  EXPECT_EQ(client.PublicClient(), false);
  EXPECT_EQ(client.ServiceAccountsEnabled(), true);
  EXPECT_EQ(client.Protocol(), "openid-connect");
  EXPECT_EQ(client.json()["protocolMappers"][0]["name"], "groups");
  EXPECT_EQ(client.json()["protocolMappers"][0]["config"]["full.path"], "false");
  auto execs = first->GetAuthenticationExecutions(initCtx, "auto_link_flow").value();
  // Must be fatal, because the next lines index both elements.
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0].ProviderID(), "idp-create-user-if-unique");
  EXPECT_EQ(execs[1].ProviderID(), "idp-auto-link");
  for (const auto& e : execs) EXPECT_EQ(e.Requirement(), "ALTERNATIVE");

  // An operator changes things between starts; the second start keeps them.
  realm.SetPasswordPolicy("length(12) and digits(1)");
  realm.SetAccessTokenLifespan(600);
  ASSERT_TRUE(first->UpdateRealm(initCtx, realm));
  client.Set("description", "set by the operator");
  // Unlike the description, the base URL is not the operator's to keep: the second start is
  // expected to put the configured one back.
  client.SetBaseURL("https://old");
  ASSERT_TRUE(first->UpdateClient(initCtx, client));
  execs[0].SetRequirement("REQUIRED");
  ASSERT_TRUE(first->UpdateAuthenticationExecution(initCtx, "auto_link_flow", execs[0]));
  // Drops the operator's own requests from the log, so the next list starts with the second
  // client's login.
  Sequence();

  auto second = Start();
  ASSERT_TRUE(second->Init());
  Calls again = Sequence(cid);
  // No POST creates a realm, client or flow this time. The protocol mapper is still posted on each
  // start, and Init must succeed although the first start already added it.
  Calls expected_again = {
      "POST /auth/realms/master/protocol/openid-connect/token",
      "GET " + A + "master",
      "PUT " + A + "master",
      "GET " + A + "master",
      "PUT " + A + "master",
      "GET " + A + "orvane",
      "GET " + A + "orvane",
      "PUT " + A + "orvane",
      "GET " + A + "orvane/clients?clientId=orvane",
      "GET " + A + "orvane/clients/{id}/client-secret",
      "PUT " + A + "orvane/clients/{id}",
      "POST " + A + "orvane/clients/{id}/protocol-mappers/models",
      "GET " + A + "orvane/authentication/flows",
      "GET " + A + "orvane",
  };
  EXPECT_EQ(again, expected_again);
  auto kept = second->GetRealm(initCtx, "orvane").value();
  EXPECT_EQ(kept.PasswordPolicy(), "length(12) and digits(1)");
  EXPECT_EQ(kept.AccessTokenLifespan(), 600);
  auto kept_client = second->GetClientByClientID(initCtx, "orvane").value();
  EXPECT_EQ(kept_client.json()["description"], "set by the operator");
  EXPECT_EQ(kept_client.BaseURL(), "https://console.example.org:8443");
  EXPECT_EQ(kept_client.Secret(), client.Secret());
  EXPECT_EQ(second->GetAuthenticationExecutions(initCtx, "auto_link_flow")->at(0).Requirement(), "REQUIRED");
}

// With both master settings off, Init must leave the master realm alone, and the given redirect
// list replaces the default "*".
TEST_F(InitTest, TheMasterRealmAndRedirectWeakeningsAreSettings) {
  Settings s;
  s.masterRealmSSLRequiredNone = false;
  s.refresher.set_master_lifespans = false;
  s.clientRedirectURIs = {"https://console.example.org/*"};
  Config c = InitConfig();
  c.orvaneRealmRepresentation->attributes = {{"frontendUrl", "console.example.org"}};  // no scheme
  auto kc = Start(c, s);
  ASSERT_TRUE(kc->Init());
  for (const auto& call : Sequence()) EXPECT_EQ(call.find("PUT /auth/admin/realms/master"), std::string::npos) << call;
  auto master = kc->GetRealm(initCtx, "master").value();
  EXPECT_EQ(master.SslRequired(), "external");
  EXPECT_EQ(master.AccessTokenLifespan(), 60);
  auto client = kc->GetClientByClientID(initCtx, "orvane").value();
  EXPECT_EQ(client.RedirectURIs(), std::vector<std::string>{"https://console.example.org/*"});
  // A frontendUrl without a scheme yields no base URL, yet Init above still succeeded; the field
  // is simply left unset.
  EXPECT_FALSE(client.BaseURL().has_value());
}

// Counterpart to the kept description: redirect addresses and flow switches are set again on each
// start, whatever was stored.
TEST_F(InitTest, AnExistingProductClientIsNarrowedToTheConsolesAddresses) {
  Settings s;
  s.clientRedirectURIs = {"https://console.example.org/*"};
  auto first = Start(InitConfig(), s);
  ASSERT_TRUE(first->Init());
  auto client = first->GetClientByClientID(initCtx, "orvane").value();
  // As an older start or an operator left it: any address, tokens in redirects.
  client.SetRedirectURIs({"*"});
  client.SetImplicitFlowEnabled(true);
  client.Set("standardFlowEnabled", false);
  ASSERT_TRUE(first->UpdateClient(initCtx, client));

  auto second = Start(InitConfig(), s);
  ASSERT_TRUE(second->Init());
  auto fixed = second->GetClientByClientID(initCtx, "orvane").value();
  EXPECT_EQ(fixed.RedirectURIs(), std::vector<std::string>{"https://console.example.org/*"});
  EXPECT_EQ(fixed.ImplicitFlowEnabled(), false);
  EXPECT_EQ(fixed.json()["standardFlowEnabled"], true);
}

TEST_F(InitTest, FailuresCarryTheStepsMessage) {
  auto kc = Start();
  http::Request fault;
  fault.method = "POST";
  fault.path = "/_standin/faults";
  fault.headers.Set("Content-Type", "application/json");
  // The fault hits only the look-up of the product realm, so the steps on master before it run
  // normally and the error names the realm step.
  fault.body = Json{{"method", "GET"}, {"path", "/auth/admin/realms/orvane"}, {"status", 403},
                    {"body", R"({"error":"forbidden"})"}}.dump();
  server_->Handle(fault);
  auto r = kc->Init();
  EXPECT_EQ(r.error().text(), "get keycloak realm orvane failed: 403 Forbidden: forbidden");

  Config wrong = InitConfig();
  wrong.adminPassword = "wrong";
  auto denied = Start(wrong)->Init();
  EXPECT_EQ(denied.error().text(),
            "failed to instantiate refresher: 401 Unauthorized: invalid_grant: Invalid user credentials");
}

// Covers a port that is kept, a path, query and fragment that are cut, and a scheme without a
// host, which is an error.
TEST(ProductBaseURL, SchemeAndHostOfFrontendUrl) {
  struct Case {
    std::string frontend;
    std::string want;  // empty: the error
  } cases[] = {
      {"https://console.example.org:8443/portal?x=1#f", "https://console.example.org:8443"},
      {"http://10.0.0.1/", "http://10.0.0.1"},
      {"console.example.org/path", ""},
      {"", ""},
      {"https://", ""},
  };
  for (const auto& c : cases) {
    config::OrvaneRealmRepresentation realm;
    realm.attributes["frontendUrl"] = c.frontend;
    auto r = ProductBaseURL(realm);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.frontend;
      EXPECT_EQ(r.error().text(), "cannot parse frontendUrl");
    } else {
      // value_or turns an unexpected error into a readable mismatch in the test output.
      EXPECT_EQ(r.value_or("<error>"), c.want) << c.frontend;
    }
  }
  // A realm with no frontendUrl attribute at all fails like one with an empty value.
  EXPECT_FALSE(ProductBaseURL(config::OrvaneRealmRepresentation{}));
}

}  // namespace
}  // namespace init_test
}  // namespace orvane::keycloak
