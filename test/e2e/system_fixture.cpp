#include "test/e2e/system_fixture.h"

#include <signal.h>

#include <filesystem>

#include "pkg/base/context.h"
#include "pkg/http/client.h"

namespace orvane::e2e {
namespace {

const std::string kForm = "application/x-www-form-urlencoded";

}  // namespace

Reply Send(const std::string& method, const std::string& url, const std::string& body, const std::string& token,
           const std::string& contentType, const std::map<std::string, std::string>& headers) {
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(10000);
  http::Client client(options);
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers.Set("Content-Type", contentType);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return Reply{0, resp.error().text(), {}};
  Reply reply{resp->status, resp->body, {}};
  for (const auto& [k, values] : resp->headers.map()) {
    std::string name = k;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!values.empty()) reply.headers[name] = values.front();
  }
  return reply;
}

void SystemFixture::SetUp() {
  auto db = testsupport::TestDatabase::Create(testsupport::Engine::kPostgres);
  ASSERT_TRUE(db) << db.error().text();
  db_.emplace(std::move(*db));

  ASSERT_TRUE(kube_.Start("kube-apiserver-standin", {"--listen", "127.0.0.1:0"}, dir_.path() + "/kube.log"));
  const uint16_t kubePort = kube_.WaitForListening(std::chrono::seconds(10));
  ASSERT_NE(kubePort, 0) << kube_.Log();
  ASSERT_TRUE(identity_.Start("identity-server-standin", {"--listen", "127.0.0.1:0", "--rsa-bits", std::to_string(identity_rsa_bits_)},
                              dir_.path() + "/identity.log",
                              {{"IDENTITY_STANDIN_ADMIN_PASSWORD", kE2EAdminPassword}}));
  const uint16_t identityPort = identity_.WaitForListening(std::chrono::seconds(10));
  ASSERT_NE(identityPort, 0) << identity_.Log();

  ASSERT_TRUE(PrepareFixturePath(dir_.path()));

  values_.fixture_path = dir_.path();
  values_.database_dsn = db_->dsn();
  values_.keycloak_url = "http://127.0.0.1:" + std::to_string(identityPort);
  values_.kube_url = "http://127.0.0.1:" + std::to_string(kubePort);
  values_.api_port = FreePort();
}

void SystemFixture::TearDown() {
  for (Process* p : {&cm_, &api_}) {
    if (p->Running()) Stop(*p);
  }
}

void SystemFixture::Stop(Process& p) {
  p.Signal(SIGTERM);
  const auto status = p.Wait(std::chrono::seconds(20));
  EXPECT_EQ(status.value_or(-1), 0) << p.Log() << (status ? "" : "\nstill running:\n" + p.Stacks());
}

void SystemFixture::StartSystem(bool controllerManager) {
  StartApiServer();
  if (HasFatalFailure() || !controllerManager) return;
  StartControllerManager();
}

void SystemFixture::StartApiServer() {
  config_path_ = dir_.Write("config.yaml", ConfigYaml(values_) + extra_yaml_);
  auto env = api_env_;
  env["APISERVER_LISTEN_HOST"] = "127.0.0.1";
  // The console's address: sign-ins return only there (a test may set its own).
  env.emplace("ORVANE_CONSOLE_ADDRESSES", kE2EConsoleAddress);
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_path_}, dir_.path() + "/api.log", env));
  ASSERT_TRUE(api_.WaitForLog("api server is listening on", std::chrono::seconds(60))) << api_.Log();
  // Ready: the authorization snapshots are built, so requests are decided.
  ASSERT_TRUE(Eventually([&] { return Send("GET", "http://127.0.0.1:" + std::to_string(values_.api_port) +
                                                      "/readyz").status == 200; },
                         std::chrono::seconds(30)))
      << api_.Log();
}

void SystemFixture::StartControllerManager() {
  if (config_path_.empty()) config_path_ = dir_.Write("config.yaml", ConfigYaml(values_) + extra_yaml_);
  kubeconfig_path_ = dir_.Write("kubeconfig", KubeconfigYaml(values_.kube_url));
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_path_, "--kubeconfig", kubeconfig_path_,
                         "--leader-elect=false", "--metrics-bind-address", "0", "--health-probe-bind-address", "0"},
                        dir_.path() + "/cm.log"));
  ASSERT_TRUE(cm_.WaitForLog("starting manager", std::chrono::seconds(30))) << cm_.Log();
}

std::string SystemFixture::Api(const std::string& path, const std::string& version) const {
  return "http://127.0.0.1:" + std::to_string(values_.api_port) + "/apis/orvane.io/" + version + "/" + path;
}

std::string SystemFixture::MasterToken() {
  Reply master = Send("POST", Identity("/auth/realms/master/protocol/openid-connect/token"),
                      "grant_type=password&client_id=admin-cli&username=admin&password=" +
                          http::QueryEscape(kE2EAdminPassword),
                      "", kForm);
  EXPECT_EQ(master.status, 200) << master.body;
  return master.json().value("access_token", "");
}

std::string SystemFixture::AdminToken() { return UserToken(values_.admin_username, values_.admin_password); }

std::string SystemFixture::CreateUser(const std::string& name) {
  Json account{{"username", name},
               {"enabled", true},
               {"credentials", {{{"type", "password"}, {"value", kE2EUserPassword}, {"temporary", false}}}}};
  Reply created = Send("POST", Identity("/auth/admin/realms/orvane/users"), account.dump(), MasterToken());
  EXPECT_EQ(created.status, 201) << created.body;
  // The new account's address ends with its id.
  const std::string location = created.headers.count("location") ? created.headers["location"] : "";
  return location.substr(location.find_last_of('/') + 1);
}

std::string SystemFixture::UserToken(const std::string& name, const std::string& password) {
  // As the console signs in: through the product client, whose tokens carry
  // the user's groups (the realm set-up gives that client the groups mapper).
  const std::string master = MasterToken();
  Reply clients = Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=orvane"), "", master);
  EXPECT_EQ(clients.status, 200) << clients.body;
  const Json list = clients.json();
  if (!list.is_array() || list.empty()) return "";
  const std::string id = list[0].value("id", "");
  Reply secret = Send("GET", Identity("/auth/admin/realms/orvane/clients/" + id + "/client-secret"), "", master);
  EXPECT_EQ(secret.status, 200) << secret.body;
  Reply token = Send("POST", Identity("/auth/realms/orvane/protocol/openid-connect/token"),
                     "grant_type=password&client_id=orvane&client_secret=" +
                         http::QueryEscape(secret.json().value("value", "")) + "&username=" + http::QueryEscape(name) +
                         "&password=" + http::QueryEscape(password),
                     "", kForm);
  EXPECT_EQ(token.status, 200) << token.body;
  return token.json().value("access_token", "");
}

Reply SystemFixture::KubeCreate(const std::string& collection, const Json& object) {
  Reply r = Send("POST", Kube(collection), object.dump());
  EXPECT_TRUE(r.status == 200 || r.status == 201) << collection << ": " << r.status << " " << r.body;
  return r;
}

}  // namespace orvane::e2e
