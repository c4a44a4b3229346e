// External identity providers and the OAuth2 provider on a fresh system, as
// the console manages them: the administrator imports a provider's
// endpoints from its discovery document (served by a small loopback server
// here), creates the provider, reads it back with the secret masked, changes
// it sending the mask back (the identity server keeps the secret), reads its
// redirect address and the system's discovery address, and deletes it; the
// same for the enterprise-messaging OAuth2 provider. Malformed discovery
// documents, unknown enumeration names and bad aliases are answered with
// their texts, and direct gRPC callers get the decisions of the REST routes.
#include <grpcpp/grpcpp.h>

#include <functional>
#include <mutex>

#include "api/protogen/v1alpha1/idp/idp.grpc.pb.h"
#include "api/protogen/v1alpha1/idp/idp_import.grpc.pb.h"
#include "api/protogen/v1alpha1/oauth2/oauth2.grpc.pb.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e::idp_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace ip = ::v1alpha1::idp;
namespace oa = ::v1alpha1::oauth;

constexpr auto kRefresh = 30s;
constexpr char kMask[] = "**********";
constexpr char kFrontendUrl[] = "https://console.e2e.example:8443/portal/";
const std::string kAliasCharacters =
    "alias must not contain blanks, control characters, \".\" or \"..\" alone, or any of :/?#@!$&()*+,;=[]\\";

// Serves discovery documents on loopback: a good one, and several that the
// identity server cannot use.
class DiscoveryServer {
 public:
  DiscoveryServer()
      : server_([this](const http::Request& r, http::ResponseWriter& w) {
          if (r.path == "/good/.well-known/openid-configuration") {
            const std::string base = url_ + "/good";
            Json doc{{"issuer", base},
                     {"authorization_endpoint", base + "/authorize"},
                     {"token_endpoint", base + "/token"},
                     {"userinfo_endpoint", base + "/userinfo"},
                     {"end_session_endpoint", base + "/logout"},
                     {"jwks_uri", base + "/jwks"}};
            w.Reply(200, "application/json", doc.dump());
          } else if (r.path == "/broken") {
            w.Reply(200, "application/json", "{\"issuer\": ");
          } else if (r.path == "/array") {
            w.Reply(200, "application/json", "[1,2,3]");
          } else if (r.path == "/no-endpoints") {
            w.Reply(200, "application/json", R"({"issuer":"https://x.example"})");
          } else {
            w.Reply(404, "text/plain", "not here");
          }
        }) {
    auto listening = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(listening) << listening.error().text();
    server_.Start();
    url_ = "http://127.0.0.1:" + std::to_string(server_.port());
  }
  ~DiscoveryServer() { server_.Shutdown(1000ms); }
  const std::string& url() const { return url_; }

 private:
  http::Server server_;
  std::string url_;
};

class IdpE2E : public SystemFixture {
 protected:
  // Starts the system with the product realm's frontendUrl configured and
  // waits until the administrator's binding lets the administrator through.
  std::string StartAndWaitForAdmin(const std::string& keycloakSettings = "") {
    std::string yaml = ConfigYaml(values_) + extra_yaml_;
    // The discovery documents of these tests are served on loopback, which
    // the import refuses unless the deployment allows it.
    if (allowLoopbackImports_) yaml += "webhook:\n  allowedHosts:\n    - 127.0.0.1\n";
    if (!keycloakSettings.empty()) {
      const size_t section = yaml.find("keycloak:\n");
      EXPECT_NE(section, std::string::npos);
      if (section != std::string::npos) yaml.insert(section + std::string("keycloak:\n").size(), keycloakSettings);
    }
    const std::string anchor = "    defaultRealmTheme: orvane\n";
    const size_t at = yaml.find(anchor);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return "";
    yaml.insert(at + anchor.size(), std::string("    attributes:\n      frontendUrl: \"") + kFrontendUrl + "\"\n");
    config_path_ = dir_.Write("config.yaml", yaml);
    auto env = api_env_;
    env["APISERVER_LISTEN_HOST"] = "127.0.0.1";
    EXPECT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_path_}, dir_.path() + "/api.log", env));
    EXPECT_TRUE(api_.WaitForLog("api server is ready", 60s)) << api_.Log();
    StartControllerManager();
    if (HasFailure()) return "";
    const std::string admin = AdminToken();
    EXPECT_TRUE(Eventually([&] { return Send("GET", Api("idp"), "", admin).status == 200; }, kRefresh)) << api_.Log();
    return admin;
  }
  Json StoredProvider(const std::string& alias) {
    Reply r = Send("GET", Identity("/auth/admin/realms/orvane/identity-provider/instances/" + alias), "", MasterToken());
    return r.status == 200 ? r.json() : Json();
  }
  Json StoredMappers(const std::string& alias) {
    Reply r = Send("GET", Identity("/auth/admin/realms/orvane/identity-provider/instances/" + alias + "/mappers"), "",
                   MasterToken());
    return r.status == 200 ? r.json() : Json::array();
  }
  static std::string Message(const Reply& r) { return r.json().value("message", ""); }
  // The identity stand-in's record of the requests it served.
  Json IdentityRequests(const std::string& method = "GET") {
    // The stand-in's own administrator, admin:admin-e2e-pass.
    const std::map<std::string, std::string> basic{{"Authorization", "Basic YWRtaW46YWRtaW4tZTJlLXBhc3M="}};
    return Send(method, Identity("/_standin/requests"), "", "", "application/json", basic).json();
  }

  bool allowLoopbackImports_ = true;
};

TEST_F(IdpE2E, TheAdministratorImportsCreatesReadsUpdatesAndDeletesAProvider) {
  DiscoveryServer discovery;
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(admin.empty());

  Reply imported = Send("POST", Api("idp/import-config"),
                        Json{{"fromUrl", discovery.url() + "/good/.well-known/openid-configuration"}}.dump(), admin);
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string base = discovery.url() + "/good";
  EXPECT_EQ(imported.json(), (Json{{"issuer", base},
                                   {"authorizationUrl", base + "/authorize"},
                                   {"tokenUrl", base + "/token"},
                                   {"userInfoUrl", base + "/userinfo"},
                                   {"logoutUrl", base + "/logout"},
                                   {"jwksUrl", base + "/jwks"}}));

  // The form filled from the import, as the console sends it.
  Json form = imported.json();
  form.erase("issuer");
  form.erase("jwksUrl");
  form.update(Json{{"alias", "corp"}, {"displayName", "Corp SSO"}, {"clientId", "orvane"},
                   {"clientSecret", "corp-s3cret"}, {"clientAuthentications", "client_secret_basic"},
                   {"providerId", "oidc"}, {"enabled", true}, {"enableAutoLinkFlow", true}});
  Reply created = Send("POST", Api("idp"), form.dump(), admin);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json(), Json::object());
  EXPECT_EQ(StoredProvider("corp")["config"]["clientSecret"], "corp-s3cret");
  ASSERT_EQ(StoredMappers("corp").size(), 1u);
  EXPECT_EQ(StoredMappers("corp")[0]["config"]["attribute.value"], "OIDC");

  Json want = form;
  want["clientSecret"] = kMask;
  Reply got = Send("GET", Api("idp/corp"), "", admin);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["idpInfo"], want);
  Reply list = Send("GET", Api("idp?alias=other"), "", admin);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json()["items"], Json::array({want}));

  // The console sends back what it read: the secret stays.
  Json changed = want;
  changed["displayName"] = "Corporate SSO";
  changed["enableAutoLinkFlow"] = false;
  changed["alias"] = "ignored";
  Reply updated = Send("PUT", Api("idp/corp"), changed.dump(), admin);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json(), (Json{{"alias", ""}}));
  const Json stored = StoredProvider("corp");
  EXPECT_EQ(stored["config"]["clientSecret"], "corp-s3cret");
  EXPECT_EQ(stored["displayName"], "Corporate SSO");
  EXPECT_EQ(stored["firstBrokerLoginFlowAlias"], "first broker login");
  EXPECT_TRUE(StoredProvider("ignored").is_null());

  Reply redirect = Send("GET", Api("idp/corp/redirect-url"), "", admin);
  ASSERT_EQ(redirect.status, 200) << redirect.body;
  EXPECT_EQ(redirect.json(),
            (Json{{"url", "https://console.e2e.example:8443/portal/realms/orvane/broker/corp/endpoint"}}));
  Reply wellKnown = Send("GET", Api("idp/wellknown-url"), "", admin);
  ASSERT_EQ(wellKnown.status, 200) << wellKnown.body;
  EXPECT_EQ(wellKnown.json(),
            (Json{{"url", "https://console.e2e.example:8443/portal/realms/orvane/.well-known/openid-configuration"}}));

  Reply deleted = Send("DELETE", Api("idp/corp"), "", admin);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(StoredProvider("corp").is_null());
  Reply gone = Send("GET", Api("idp/corp"), "", admin);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json(), (Json{{"idpInfo", nullptr}}));
  Reply again = Send("DELETE", Api("idp/corp"), "", admin);
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(Message(again), "404 Not Found: HTTP 404 Not Found");
}

TEST_F(IdpE2E, BadDocumentsEnumerationNamesAndAliasesAreRefusedWithTheirTexts) {
  DiscoveryServer discovery;
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(admin.empty());
  const std::string unreadable =
      "400 Bad Request: Could not import the identity provider configuration: the discovery document could not be "
      "read";
  const std::string unusable =
      "400 Bad Request: Could not import the identity provider configuration: not an OpenID discovery document";
  const Json ok{{"alias", "corp"}, {"displayName", "d"}, {"clientId", "c"}, {"clientSecret", "s"},
                {"authorizationUrl", "a"}, {"userInfoUrl", "u"}, {"tokenUrl", "t"}, {"logoutUrl", "l"}};
  auto with = [&](const Json& change) {
    Json j = ok;
    j.update(change);
    return j.dump();
  };
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;  // empty: only the status is checked
  } cases[] = {
      {"POST", "idp/import-config", Json{{"fromUrl", discovery.url() + "/broken"}}.dump(), 400, unreadable},
      {"POST", "idp/import-config", Json{{"fromUrl", discovery.url() + "/array"}}.dump(), 400, unusable},
      {"POST", "idp/import-config", Json{{"fromUrl", discovery.url() + "/no-endpoints"}}.dump(), 400, unusable},
      {"POST", "idp/import-config", Json{{"fromUrl", discovery.url() + "/missing"}}.dump(), 400, unreadable},
      {"POST", "idp/import-config", R"({"fromUrl":"file:///etc/passwd"})", 400, "fromUrl must be an http or https URL"},
      {"POST", "idp/import-config", R"({"fromUrl":7})", 400, ""},
      {"POST", "idp", with({{"clientAuthentications", "client_secret_magic"}}), 400, ""},
      {"POST", "idp", with({{"providerId", "saml"}}), 400, ""},
      {"POST", "idp", with({{"clientAuthentications", 9}}), 400, "unknown clientAuthentications: 9"},
      {"POST", "idp", with({{"alias", "corp sso"}}), 400, kAliasCharacters},
      {"POST", "idp", with({{"alias", "a/b"}}), 400, kAliasCharacters},
      {"POST", "idp", with({{"alias", ".."}}), 400, kAliasCharacters},
      {"POST", "idp", with({{"alias", "a\u2028\tb"}}), 400, kAliasCharacters},
      {"POST", "idp", with({{"alias", ""}}), 400, "invalid CreateIDPRequest.Alias: value length must be at least 1 runes"},
      {"POST", "idp", "{\"alias\":", 400, ""},
      {"GET", "idp/a%20b", "", 400, kAliasCharacters},
      {"GET", "idp/a%3Fb/redirect-url", "", 400, kAliasCharacters},
      {"PUT", "idp/a%23b", ok.dump(), 400, kAliasCharacters},
      {"DELETE", "idp/a%40b", "", 400, kAliasCharacters},
      {"POST", "oauth2", R"({"providerType":"dingtalk","displayName":"d","clientId":"c","clientSecret":"s"})", 400,
       ""},
      {"POST", "oauth2", R"({"providerType":3,"displayName":"d","clientId":"c","clientSecret":"s"})", 400,
       "unknown providerType: 3"},
      {"DELETE", "oauth2?provider_type=dingtalk", "", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = Send(c.method, Api(c.path), c.body, admin);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    }
  }
  EXPECT_EQ(Send("GET", Api("idp"), "", admin).json()["items"], Json::array());
  EXPECT_TRUE(StoredProvider("wechatwork").is_null());
  // The server is still there.
  EXPECT_EQ(Send("GET", Api("idp/wellknown-url"), "", admin).status, 200);
}

// The identity server fetches an imported discovery address from inside the
// installation: loopback, private, link-local and reserved addresses, in
// every spelling, are refused before it is asked, so nothing internal is
// read or probed through it.
TEST_F(IdpE2E, ImportAddressesInsideTheInstallationAreRefusedBeforeTheIdentityServerIsAsked) {
  DiscoveryServer discovery;  // would answer, were it reachable
  allowLoopbackImports_ = false;
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(admin.empty());
  const std::string port = discovery.url().substr(discovery.url().rfind(':') + 1);
  const std::string doc = ":" + port + "/good/.well-known/openid-configuration";
  // The stand-in's log starts empty: what it serves from here on is ours.
  const std::map<std::string, std::string> basic{{"Authorization", "Basic YWRtaW46YWRtaW4tZTJlLXBhc3M="}};
  ASSERT_EQ(Send("DELETE", Identity("/_standin/requests"), "", "", "application/json", basic).status, 204);
  const std::string addresses[] = {
      discovery.url() + "/good/.well-known/openid-configuration",
      "http://127.1" + doc,
      "http://0x7f000001" + doc,
      "http://2130706433" + doc,
      "http://017700000001" + doc,
      "http://0177.0.0.1" + doc,
      "http://[::1]" + doc,
      "http://[::ffff:127.0.0.1]" + doc,
      "http://localhost" + doc,
      "http://LOCALHOST." + doc,
      "http://0.0.0.0" + doc,
      "http://[::]" + doc,
      "http://10.0.0.1/.well-known/openid-configuration",
      "http://172.16.0.1/.well-known/openid-configuration",
      "http://172.31.255.254:8080/x",
      "https://192.168.1.1/.well-known/openid-configuration",
      "http://169.254.169.254/latest/meta-data/",
      "http://100.64.0.1/x",
      "http://[fe80::1]/x",
      "http://[fc00::1]/x",
      "http://[fd12:3456::1]/x",
      "http://224.0.0.1/x",
      "http://user:pass@127.0.0.1" + doc,
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    Reply r = Send("POST", Api("idp/import-config"), Json{{"fromUrl", address}}.dump(), admin);
    EXPECT_EQ(r.status, 400) << r.body;
    // A name this machine cannot resolve ("localhost." on some) is refused
    // by its failed look-up; every other one by the address it names.
    if (!Message(r).starts_with("lookup ")) {
      EXPECT_TRUE(Message(r).starts_with("fromUrl refused: ")) << r.body;
      EXPECT_NE(Message(r).find("webhook.allowedHosts"), std::string::npos) << r.body;
    }
  }
  const Json served = IdentityRequests();
  ASSERT_TRUE(served.is_array()) << served.dump();
  for (const auto& entry : served) {
    EXPECT_EQ(entry.value("path", "").find("import-config"), std::string::npos) << entry.dump();
  }
}

// Every alias the identity server accepts, hyphens and dots, "%", quotes,
// brackets and non-ASCII text included, is created, read, changed, sent to in
// the redirect address and deleted; one made directly in the identity server
// as well. The addresses carry it escaped, so it stays one path segment.
TEST_F(IdpE2E, EveryAliasTheIdentityServerAcceptsIsServedEscaped) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(admin.empty());
  const Json form{{"displayName", "d"}, {"clientId", "c"}, {"clientSecret", "s"}, {"authorizationUrl", "https://idp.example/a"},
                  {"userInfoUrl", "https://idp.example/u"}, {"tokenUrl", "https://idp.example/t"},
                  {"logoutUrl", "https://idp.example/l"}, {"providerId", "oidc"}};
  ASSERT_EQ(Send("POST", Identity("/auth/admin/realms/orvane/identity-provider/instances"),
                 Json{{"alias", "made-outside"},
                      {"providerId", "oidc"},
                      {"config",
                       {{"clientSecret", "x"},
                        {"authorizationUrl", "https://idp.example/a"},
                        {"userInfoUrl", "https://idp.example/u"},
                        {"tokenUrl", "https://idp.example/t"}}}}
                     .dump(),
                 MasterToken())
                .status,
            201);
  const std::vector<std::string> aliases = {
      "made-outside", "corp-sso", "a.b_c~d", "100%", "x..y", "-", "名前", "Ünïcødé",
      "a'b\"c<d>{e}|f^g`h", "wellknown-url-2", std::string(255, 'z')};
  // An alias that decodes to "/" would leave its path segment: refused.
  {
    Json create = form;
    create["alias"] = "%2F";
    Reply refused = Send("POST", Api("idp"), create.dump(), admin);
    EXPECT_EQ(refused.status, 400) << refused.body;
  }
  for (const std::string& alias : aliases) {
    SCOPED_TRACE(alias);
    const std::string path = "idp/" + http::PathEscape(alias);
    if (alias != "made-outside") {
      Json create = form;
      create["alias"] = alias;
      Reply created = Send("POST", Api("idp"), create.dump(), admin);
      ASSERT_EQ(created.status, 200) << created.body;
    }
    Reply got = Send("GET", Api(path), "", admin);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json()["idpInfo"].value("alias", ""), alias) << got.body;

    Json change = form;
    change["clientSecret"] = kMask;
    change["displayName"] = "changed";
    Reply updated = Send("PUT", Api(path), change.dump(), admin);
    EXPECT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(StoredProvider(http::PathEscape(alias)).value("displayName", ""), "changed");

    Reply redirect = Send("GET", Api(path + "/redirect-url"), "", admin);
    ASSERT_EQ(redirect.status, 200) << redirect.body;
    const std::string url = redirect.json().value("url", "");
    const std::string prefix = "https://console.e2e.example:8443/portal/realms/orvane/broker/";
    ASSERT_TRUE(url.starts_with(prefix) && url.ends_with("/endpoint")) << url;
    const std::string segment = url.substr(prefix.size(), url.size() - prefix.size() - std::string("/endpoint").size());
    EXPECT_EQ(segment.find_first_of("/?#\"<>{}|^` "), std::string::npos) << url;
    EXPECT_EQ(http::Unescape(segment, false).value_or(""), alias) << url;

    Reply deleted = Send("DELETE", Api(path), "", admin);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_TRUE(StoredProvider(http::PathEscape(alias)).is_null());
  }
  EXPECT_EQ(Send("GET", Api("idp"), "", admin).json()["items"], Json::array());
}

// A call to the identity server that fails in transit answers the
// operation's text without the server's internal address; the address is
// in the API server's log for the operator.
TEST_F(IdpE2E, FailedIdentityServerCallsDoNotNameItsAddress) {
  const std::string admin = StartAndWaitForAdmin("  requestTimeoutSeconds: 1\n");
  ASSERT_FALSE(admin.empty());
  const std::string address = values_.keycloak_url.substr(values_.keycloak_url.find("://") + 3);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/auth/admin/realms/orvane/identity-provider/instances"},
           {"GET", "/auth/admin/realms/orvane/identity-provider/instances/corp"}}) {
    SCOPED_TRACE(method + " " + path);
    Json fault{{"method", method}, {"path", path}, {"status", 200}, {"delayMs", 2500}, {"times", 1}};
    ASSERT_EQ(Send("POST", Identity("/_standin/faults"), fault.dump(), MasterToken()).status, 204);
    Reply r = Send("GET", Api(path.ends_with("corp") ? "idp/corp" : "idp"), "", admin);
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_EQ(r.body.find(address), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("http://"), std::string::npos) << r.body;
    EXPECT_NE(Message(r).find("could not"), std::string::npos) << r.body;
    ASSERT_EQ(Send("DELETE", Identity("/_standin/faults"), "", MasterToken()).status, 204);
  }
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = api_.Log();
        const size_t line = log.find("identity server: could not");
        return line != std::string::npos && log.find(address, line) != std::string::npos;
      },
      5s))
      << api_.Log();
}

TEST_F(IdpE2E, TheAdministratorConfiguresReadsChangesAndRemovesTheOauth2Provider) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(admin.empty());
  const Json empty{{"providerType", "wechatwork"}, {"displayName", ""}, {"clientId", ""}, {"clientSecret", ""},
                   {"agentId", ""}};
  Reply before = Send("GET", Api("oauth2"), "", admin);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json(), empty);
  Reply domain = Send("GET", Api("oauth2/redirect-domain"), "", admin);
  EXPECT_EQ(domain.json(), (Json{{"redirectDomain", "console.e2e.example:8443"}})) << domain.body;

  // The first mapper step fails: the provider is made without its mapper.
  Json fault{{"method", "POST"}, {"path", "/auth/admin/realms/orvane/identity-provider/instances/wechatwork/mappers"},
             {"status", 400}, {"body", R"({"errorMessage":"injected"})"}, {"contentType", "application/json"},
             {"times", 1}};
  ASSERT_EQ(Send("POST", Identity("/_standin/faults"), fault.dump(), MasterToken()).status / 100, 2);
  Reply created = Send("POST", Api("oauth2"),
                       R"({"providerType":"wechatwork","displayName":"WeCom","clientId":"corp-id","clientSecret":"wx-s3cret","agentId":"1000002"})",
                       admin);
  EXPECT_EQ(created.status, 500) << created.body;
  EXPECT_EQ(Message(created), "create IDP mapper failed: 400 Bad Request: injected");
  EXPECT_EQ(StoredProvider("wechatwork")["config"]["clientSecret"], "wx-s3cret");
  EXPECT_TRUE(StoredMappers("wechatwork").empty());
  Reply twice = Send("POST", Api("oauth2"),
                     R"({"displayName":"WeCom","clientId":"corp-id","clientSecret":"other"})", admin);
  EXPECT_EQ(twice.status, 500) << twice.body;
  EXPECT_EQ(StoredProvider("wechatwork")["config"]["clientSecret"], "wx-s3cret");

  Reply got = Send("GET", Api("oauth2"), "", admin);
  EXPECT_EQ(got.json(), (Json{{"providerType", "wechatwork"}, {"displayName", "WeCom"}, {"clientId", "corp-id"},
                              {"clientSecret", kMask}, {"agentId", "1000002"}}))
      << got.body;
  // Updates without a secret, or with the mask, keep the secret; the first
  // puts the missing mapper in place.
  for (const std::string secret : {"", kMask}) {
    Reply updated = Send("PUT", Api("oauth2"),
                         Json{{"displayName", "WeCom Corp"}, {"clientId", "corp-id-2"}, {"clientSecret", secret},
                              {"agentId", "1000003"}}
                             .dump(),
                         admin);
    ASSERT_EQ(updated.status, 200) << updated.body;
    const Json stored = StoredProvider("wechatwork");
    EXPECT_EQ(stored["config"]["clientSecret"], "wx-s3cret") << "sent '" << secret << "'";
    EXPECT_EQ(stored["config"]["clientId"], "corp-id-2");
    EXPECT_EQ(stored["displayName"], "WeCom Corp");
  }
  ASSERT_EQ(StoredMappers("wechatwork").size(), 1u);
  EXPECT_EQ(StoredMappers("wechatwork")[0]["config"]["attribute.value"], "WeChatWork");
  Reply refused = Send("PUT", Api("oauth2"), R"({"clientSecret":"x"})", admin);
  EXPECT_EQ(refused.status, 400) << refused.body;

  Reply deleted = Send("DELETE", Api("oauth2?provider_type=wechatwork"), "", admin);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(StoredProvider("wechatwork").is_null());
  EXPECT_EQ(Send("GET", Api("oauth2"), "", admin).json(), empty);
  EXPECT_EQ(Send("DELETE", Api("oauth2"), "", admin).status, 500);
}

// Every method of both services (and the import), by REST and by direct
// gRPC, for the administrator, a user without platform rights and an
// anonymous caller: the same decision, and for admitted callers the same
// answer (the system's discovery address is public). Admitted calls change nothing: creates and updates fail their
// rules, deletes name nothing that exists.
TEST_F(IdpE2E, DirectGrpcCallsGetTheDecisionsOfTheRestRoutes) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(admin.empty());
  CreateUser("carol");
  const std::string carol = UserToken("carol");
  ASSERT_FALSE(carol.empty());

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
  auto idp = ip::IDP::NewStub(channel);
  auto import = ip::IDPImport::NewStub(channel);
  auto oauth2 = oa::Oauth2::NewStub(channel);
  struct Method {
    const char* name;
    std::string verb, path, body;
    std::function<grpc::Status(grpc::ClientContext*)> call;
    bool open = false;  // a public route: every caller is served
  };
  auto aliasOnly = [](auto req, const std::string& alias) {
    req.set_alias(alias);
    return req;
  };
  const std::vector<Method> methods = {
      {"CreateIDP", "POST", "idp", "{}",
       [&](grpc::ClientContext* c) {
         ip::CreateIDPResponse out;
         return idp->CreateIDP(c, ip::CreateIDPRequest(), &out);
       }},
      {"GetIDP", "GET", "idp/nobody", "",
       [&](grpc::ClientContext* c) {
         ip::GetIDPResponse out;
         return idp->GetIDP(c, aliasOnly(ip::GetIDPRequest(), "nobody"), &out);
       }},
      {"ListIDPs", "GET", "idp", "",
       [&](grpc::ClientContext* c) {
         ip::ListIDPsResponse out;
         return idp->ListIDPs(c, ip::ListIDPsRequest(), &out);
       }},
      {"GetRedirectUrl", "GET", "idp/nobody/redirect-url", "",
       [&](grpc::ClientContext* c) {
         ip::GetRedirectUrlResponse out;
         return idp->GetRedirectUrl(c, aliasOnly(ip::GetRedirectUrlRequest(), "nobody"), &out);
       }},
      {"DeleteIDP", "DELETE", "idp/nobody", "",
       [&](grpc::ClientContext* c) {
         ip::DeleteIDPResponse out;
         return idp->DeleteIDP(c, aliasOnly(ip::DeleteIDPRequest(), "nobody"), &out);
       }},
      {"UpdateIDP", "PUT", "idp/nobody", "{}",
       [&](grpc::ClientContext* c) {
         ip::UpdateIDPResponse out;
         return idp->UpdateIDP(c, aliasOnly(ip::UpdateIDPRequest(), "nobody"), &out);
       }},
      {"GetWellKnownUrl", "GET", "idp/wellknown-url", "",
       [&](grpc::ClientContext* c) {
         ip::GetWellKnownUrlResponse out;
         return idp->GetWellKnownUrl(c, ip::GetWellKnownUrlRequest(), &out);
       },
       true},
      {"ImportIDPConfig", "POST", "idp/import-config", R"({"fromUrl":"ftp://x"})",
       [&](grpc::ClientContext* c) {
         ip::ImportIDPConfigRequest req;
         req.set_from_url("ftp://x");
         ip::ImportIDPConfigResponse out;
         return import->ImportIDPConfig(c, req, &out);
       }},
      {"GetOauth2RedirectDomain", "GET", "oauth2/redirect-domain", "",
       [&](grpc::ClientContext* c) {
         oa::GetOauth2RedirectDomainResponse out;
         return oauth2->GetOauth2RedirectDomain(c, oa::GetOauth2RedirectDomainRequest(), &out);
       }},
      {"GetOauth2", "GET", "oauth2", "",
       [&](grpc::ClientContext* c) {
         oa::GetOauth2Response out;
         return oauth2->GetOauth2(c, oa::GetOauth2Request(), &out);
       }},
      {"CreateOauth2", "POST", "oauth2", "{}",
       [&](grpc::ClientContext* c) {
         oa::CreateOauth2Response out;
         return oauth2->CreateOauth2(c, oa::CreateOauth2Request(), &out);
       }},
      {"UpdateOauth2", "PUT", "oauth2", "{}",
       [&](grpc::ClientContext* c) {
         oa::UpdateOauth2Response out;
         return oauth2->UpdateOauth2(c, oa::UpdateOauth2Request(), &out);
       }},
      {"DeleteOauth2", "DELETE", "oauth2", "",
       [&](grpc::ClientContext* c) {
         oa::DeleteOauth2Response out;
         return oauth2->DeleteOauth2(c, oa::DeleteOauth2Request(), &out);
       }},
  };
  struct Caller {
    const char* who;
    std::string token;
    bool admitted;
  } callers[] = {{"administrator", admin, true}, {"carol", carol, false}, {"anonymous", "", false}};
  // The HTTP status of a gRPC code, as the gateway answers it.
  auto httpOf = [](grpc::StatusCode code) {
    switch (code) {
      case grpc::OK: return 200;
      case grpc::INVALID_ARGUMENT: return 400;
      case grpc::PERMISSION_DENIED: return 403;
      default: return 500;
    }
  };
  for (const auto& m : methods) {
    for (const auto& who : callers) {
      SCOPED_TRACE(std::string(m.name) + " as " + who.who);
      const Reply rest = Send(m.verb, Api(m.path), m.body, who.token);
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 10s);
      if (!who.token.empty()) c.AddMetadata("authorization", "Bearer " + who.token);
      const grpc::Status direct = m.call(&c);
      if (!who.admitted && !m.open) {
        EXPECT_EQ(rest.status, 403) << rest.body;
        EXPECT_EQ(direct.error_code(), grpc::StatusCode::PERMISSION_DENIED) << direct.error_message();
        continue;
      }
      EXPECT_NE(rest.status, 403) << rest.body;
      EXPECT_EQ(rest.status, httpOf(direct.error_code())) << rest.body << " / " << direct.error_message();
      if (!direct.ok()) {
        EXPECT_EQ(direct.error_message(), Message(rest));
      }
    }
  }
  EXPECT_EQ(Send("GET", Api("idp"), "", admin).json()["items"], Json::array());
  EXPECT_TRUE(StoredProvider("wechatwork").is_null());
}

}  // namespace
}  // namespace orvane::e2e::idp_e2e_test
