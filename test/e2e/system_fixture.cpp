#include "test/e2e/system_fixture.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/e2e/manifests.h"

namespace orvane::e2e {

namespace {
// How long a process of the system may take to listen and become ready: a
// bound for a busy two-core machine running other tests beside; a quiet
// one is ready in a second or two.
constexpr std::chrono::milliseconds kStartPatience = std::chrono::seconds(120);
}  // namespace

// A failed ASSERT returns from here at once, and GoogleTest then skips the test body but still
// calls TearDown, which copes because it looks at what is running.
void SystemFixture::SetUp() {
  auto db = testsupport::TestDatabase::Create(testsupport::Engine::kPostgres);
  ASSERT_TRUE(db) << db.error().text();
  db_.emplace(std::move(*db));

  // Port 0 lets the system pick a free port, so runs side by side don't collide; WaitForListening
  // gives the real one, and 0 counts as failure.
  std::vector<std::string> kubeArgs = {"--listen", "127.0.0.1:0"};
  if (kube_log_requests_) kubeArgs.push_back("--log-requests");
  ASSERT_TRUE(kube_.Start("kube-apiserver-standin", kubeArgs, dir_.path() + "/kube.log"));
  const uint16_t kubePort = kube_.WaitForListening(kStartPatience);
  ASSERT_NE(kubePort, 0) << kube_.Log();
  std::vector<std::string> identityArgs = {"--listen", "127.0.0.1:0", "--rsa-bits", std::to_string(identity_rsa_bits_)};
  identityArgs.insert(identityArgs.end(), identity_args_.begin(), identity_args_.end());
  auto identityEnv = identity_env_;
  // Assigned after the copy, so it replaces a value the test set: MasterToken signs in with this
  // same constant.
  identityEnv["IDENTITY_STANDIN_ADMIN_PASSWORD"] = kE2EAdminPassword;
  ASSERT_TRUE(identity_.Start("identity-server-standin", identityArgs, dir_.path() + "/identity.log", identityEnv));
  const uint16_t identityPort = identity_.WaitForListening(kStartPatience);
  ASSERT_NE(identityPort, 0) << identity_.Log();

  ASSERT_TRUE(PrepareFixturePath(dir_.path()));

  values_.fixture_path = dir_.path();
  values_.database_dsn = db_->dsn();
  values_.keycloak_url = "http://127.0.0.1:" + std::to_string(identityPort);
  values_.kube_url = "http://127.0.0.1:" + std::to_string(kubePort);
  values_.api_port = FreePort();

  // The orvane.io kinds as the installation defines them: the stand-in
  // serves that group from these definitions only from here on.
  auto definitions = ReadManifests(SourceDir() + "/deploy/crds");
  ASSERT_TRUE(definitions) << definitions.error().text();
  // Must come before the KubeCreate below, whose object belongs to the group these definitions
  // bring into being.
  auto defined = CreateAll(values_.kube_url, *definitions);
  ASSERT_TRUE(defined) << defined.error().text();

  // The system's own module declares its permissions, as an installation
  // applies them beside the system.
  std::ifstream catalogue(SourceDir() + "/deploy/orvane-permissions.json");
  std::stringstream text;
  text << catalogue.rdbuf();
  // Reading through rdbuf() leaves the stream's own state alone, so a file that failed to open
  // still shows its failbit here, before the text is parsed.
  ASSERT_TRUE(catalogue.good() || catalogue.eof()) << "deploy/orvane-permissions.json is missing";
  KubeCreate("/apis/orvane.io/v1alpha1/qproductresourcepermissionses", Json::parse(text.str()));
}

void SystemFixture::TearDown() {
  // The controller manager goes first, while the API server is still up; a process never started,
  // or already stopped by the test, is passed over.
  for (Process* p : {&cm_, &api_}) {
    if (p->Running()) Stop(*p);
  }
}

void SystemFixture::Stop(Process& p) {
  p.Signal(SIGTERM);
  const auto status = p.Wait(std::chrono::seconds(20));
  // An empty status means the process outlived the 20 seconds: it becomes -1, fails the check and
  // adds the stacks to the message. EXPECT rather than ASSERT lets TearDown go on to the next
  // process.
  EXPECT_EQ(status.value_or(-1), 0) << p.Log() << (status ? "" : "\nstill running:\n" + p.Stacks());
}

void SystemFixture::StartSystem(bool controllerManager) {
  StartApiServer();
  // An ASSERT that fails in StartApiServer leaves only that function, so the failure has to be
  // looked for here.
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
  // This wait and the readiness poll after it each have their own 120 seconds, so a start may take
  // up to 240 before it fails.
  ASSERT_TRUE(api_.WaitForLog("api server is listening on", kStartPatience)) << api_.Log();
  // Ready: the authorization snapshots are built, so requests are decided.
  ASSERT_TRUE(Eventually([&] { return Send("GET", "http://127.0.0.1:" + std::to_string(values_.api_port) +
                                                      "/readyz").status == 200; },
                         kStartPatience))
      << api_.Log();
}

void SystemFixture::StartControllerManager() {
  // A file written by StartApiServer is reused, so both processes read the same settings; one is
  // written here only when the controller manager starts first.
  if (config_path_.empty()) config_path_ = dir_.Write("config.yaml", ConfigYaml(values_) + extra_yaml_);
  kubeconfig_path_ = dir_.Write("kubeconfig", KubeconfigYaml(values_.kube_url));
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_path_, "--kubeconfig", kubeconfig_path_,
                         "--leader-elect=false", "--metrics-bind-address", "0", "--health-probe-bind-address", "0"},
                        dir_.path() + "/cm.log"));
  ASSERT_TRUE(cm_.WaitForLog("starting manager", kStartPatience)) << cm_.Log();
}

std::string SystemFixture::Api(const std::string& path, const std::string& version) const {
  return "http://127.0.0.1:" + std::to_string(values_.api_port) + "/apis/orvane.io/" + version + "/" + path;
}

std::string SystemFixture::MasterToken() { return IdentityMasterToken(values_.keycloak_url, kE2EAdminPassword); }

std::string SystemFixture::AdminToken() { return UserToken(values_.admin_username, values_.admin_password); }

std::string SystemFixture::CreateUser(const std::string& name) {
  return CreateProductUser(values_.keycloak_url, MasterToken(), name);
}

std::string SystemFixture::UserToken(const std::string& name, const std::string& password) {
  return ProductUserToken(values_.keycloak_url, MasterToken(), name, password);
}

void SystemFixture::UseAuditDatabase(const std::string& dsn, int maxOpenConns) {
  values_.audit_enabled = true;
  extra_yaml_ += "auditDatabase:\n  driver: postgres\n  dsn: \"" + dsn + "\"\n  maxOpenConns: " +
                 std::to_string(maxOpenConns) + "\n  maxIdleConns: 1\n";
}

// An unexpected status is a non-fatal failure, so the caller still gets the reply to inspect.
Reply SystemFixture::KubeCreate(const std::string& collection, const Json& object) {
  Reply r = Send("POST", Kube(collection), object.dump());
  EXPECT_TRUE(r.status == 200 || r.status == 201) << collection << ": " << r.status << " " << r.body;
  return r;
}

}  // namespace orvane::e2e
