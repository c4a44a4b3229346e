// Revoked rights leave the running system: the real apiserver and
// controller-manager commands against the fixture's PostgreSQL and the
// Kubernetes and identity-server stand-ins. A user's folder role and
// platform role are revoked while many other bindings change at the same
// moment, and the user's rights must be gone once the mirrors have caught
// up.
//
// Folder roles are granted and revoked through the served REST routes.
// Roles and platform bindings have no served route here: their rows are
// written in the database, and the platform-binding change is announced the
// way the user and group services announce it, with the JSON patch of the
// MembersRoles change marker.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/base/gofmt.h"
#include "pkg/http/client.h"
#include "test/e2e/config_file.h"
#include "test/e2e/identity_accounts.h"
#include "test/e2e/process.h"
#include "test/support/test_databases.h"

namespace orvane::e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kMirrorAdmin = "e2e-admin";
constexpr const char* kVictim = "e2e-victim";
constexpr int kOthers = 22;  // members whose bindings change at the same moment
// How long the mirrors may take: the workspace re-synchronisation period,
// well beyond a reconcile and a snapshot build.
constexpr auto kRefresh = 30s;

struct MirrorReply {
  int status = 0;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

MirrorReply MirrorSend(const std::string& method, const std::string& url, const std::string& body = "",
           const std::string& token = "", const std::string& contentType = "application/json") {
  http::ClientOptions options;
  options.timeout = 10000ms;
  http::Client client(options);
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers.Set("Content-Type", contentType);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return MirrorReply{0, resp.error().text()};
  return MirrorReply{resp->status, resp->body};
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

namespace controller_manager_e2e_time {
// Now as a Lease's time stamps carry it: RFC 3339 in UTC with microseconds.
std::string Now() {
  const auto t = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return gofmt::Sprintf("%s.%06dZ", std::string(buf), static_cast<int>(us % 1000000));
}
}  // namespace controller_manager_e2e_time

class AuthzMirrorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testsupport::TestDatabase::Create(engine_);
    ASSERT_TRUE(db) << db.error().text();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(kube_.Start("kube-apiserver-standin", {"--listen", "127.0.0.1:0"}, dir_.path() + "/kube.log"));
    kube_port_ = kube_.WaitForListening(10s);
    ASSERT_NE(kube_port_, 0) << kube_.Log();
    ASSERT_TRUE(identity_.Start("identity-server-standin", {"--listen", "127.0.0.1:0", "--rsa-bits", "1024"},
                                dir_.path() + "/identity.log",
                                {{"IDENTITY_STANDIN_ADMIN_PASSWORD", kE2EAdminPassword}}));
    identity_port_ = identity_.WaitForListening(10s);
    ASSERT_NE(identity_port_, 0) << identity_.Log();

    ASSERT_TRUE(PrepareFixturePath(dir_.path()));
    values_.fixture_path = dir_.path();
    values_.database_dsn = db_->dsn();
    values_.database_driver = std::string(testsupport::EngineName(engine_));
    values_.keycloak_url = "http://127.0.0.1:" + std::to_string(identity_port_);
    values_.kube_url = "http://127.0.0.1:" + std::to_string(kube_port_);
    values_.api_port = FreePort();
    // Room for every request of the burst below at once: a request that
    // has to wait for a pooled connection is not what this test is about.
    std::string yaml = ConfigYaml(values_);
    const std::string pool = "maxOpenConns: 10";
    ASSERT_NE(yaml.find(pool), std::string::npos);
    yaml.replace(yaml.find(pool), pool.size(), "maxOpenConns: 100");
    config_ = dir_.Write("config.yaml", yaml);
    kubeconfig_ = dir_.Write("kubeconfig", KubeconfigYaml(values_.kube_url));
  }

  void TearDown() override {
    for (Process* p : {&cm_, &api_}) {
      if (!p->Running()) continue;
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(20s).value_or(-1), 0) << p->Log();
    }
  }

  void Exec(const std::string& sql) {
    auto r = db_->Execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  void InsertRole(const std::string& name, const std::string& scope, const Json& permissions) {
    Exec("INSERT INTO roles (name, alias, description, type, auth_scope, qproduct, permissions, created_at, "
         "updated_at) VALUES (" +
         Quote(name) + ", " + Quote(name) + ", '{}', 'custom', " + Quote(scope) + ", 'orvane', " +
         Quote(permissions.dump()) + ", CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3))");
  }
  // Under the account's real id: the periodic comparison with the identity
  // server removes the bindings of ids it does not know.
  void GrantPlatformRole(const std::string& user, const std::string& role) {
    Exec("INSERT INTO members_roles (member_id, member_name, member_type, role_name, created_at, updated_at) "
         "VALUES (" +
         Quote(UserId(user)) + ", " + Quote(user) + ", 'user', " + Quote(role) +
         ", CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3))");
  }
  // The change marker of a member's platform roles, as the services send it.
  MirrorReply AnnounceMember(const std::string& user) {
    Json ops = Json::array({{{"op", "replace"}, {"path", "/spec/changedMemberName"}, {"value", user}},
                            {{"op", "replace"}, {"path", "/spec/changedMemberType"}, {"value", "user"}},
                            {{"op", "replace"},
                             {"path", "/spec/changeTriggeredTime"},
                             {"value", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count())}}});
    return MirrorSend("PATCH", values_.kube_url + "/apis/orvane.io/v1alpha1/membersroleses/members-roles", ops.dump(), "",
                "application/json-patch+json");
  }

  // A user of the product realm (made here unless UserId made it) and an
  // access token of theirs.
  std::string Token(const std::string& user) {
    const std::string kc = values_.keycloak_url;
    const std::string form = "application/x-www-form-urlencoded";
    MirrorReply master = MirrorSend("POST", kc + "/auth/realms/master/protocol/openid-connect/token",
                        "grant_type=password&client_id=admin-cli&username=admin&password=" +
                            std::string(kE2EAdminPassword),
                        "", form);
    EXPECT_EQ(master.status, 200) << master.body;
    Json account{{"username", user},
                 {"enabled", true},
                 {"credentials", {{{"type", "password"}, {"value", "E2e-Passw0rd!"}, {"temporary", false}}}}};
    MirrorReply created = MirrorSend("POST", kc + "/auth/admin/realms/orvane/users", account.dump(),
                         master.json().value("access_token", ""));
    // 409: UserId made the account already.
    EXPECT_TRUE(created.status == 201 || created.status == 409) << created.body;
    // Only tokens issued to the product client open the console.
    const std::string masterToken = master.json().value("access_token", "");
    MirrorReply clients = MirrorSend("GET", kc + "/auth/admin/realms/orvane/clients?clientId=orvane", "", masterToken);
    const Json list = clients.json();
    const std::string clientUuid = list.is_array() && !list.empty() ? list[0].value("id", "") : "";
    MirrorReply secret =
        MirrorSend("GET", kc + "/auth/admin/realms/orvane/clients/" + clientUuid + "/client-secret", "", masterToken);
    EXPECT_EQ(secret.status, 200) << secret.body;
    MirrorReply token = MirrorSend("POST", kc + "/auth/realms/orvane/protocol/openid-connect/token",
                       "grant_type=password&client_id=orvane&client_secret=" +
                           http::QueryEscape(secret.json().value("value", "")) + "&username=" + user +
                           "&password=E2e-Passw0rd%21",
                       "", form);
    EXPECT_EQ(token.status, 200) << token.body;
    return token.json().value("access_token", "");
  }

  std::string Api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(values_.api_port) + "/apis/orvane.io/v1alpha1/" + path;
  }
  int NewFolder(const std::string& alias, int parent = 1) {
    MirrorReply r =
        MirrorSend("POST", Api("folders"), Json{{"alias", alias}, {"parentFolderId", parent}}.dump(), adminToken_);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("folderId", 0);
  }
  // The identity-server id of a product-realm user, the account made first
  // when there is none: grants go only to members that exist.
  std::string UserId(const std::string& user) {
    if (auto it = ids_.find(user); it != ids_.end()) return it->second;
    const std::string kc = values_.keycloak_url;
    MirrorReply master = MirrorSend("POST", kc + "/auth/realms/master/protocol/openid-connect/token",
                                    "grant_type=password&client_id=admin-cli&username=admin&password=" +
                                        std::string(kE2EAdminPassword),
                                    "", "application/x-www-form-urlencoded");
    const std::string admin = master.json().value("access_token", "");
    const std::string search = kc + "/auth/admin/realms/orvane/users?exact=true&username=" + user;
    MirrorReply found = MirrorSend("GET", search, "", admin);
    if (found.json().empty()) {
      Json account{{"username", user},
                   {"enabled", true},
                   {"credentials", {{{"type", "password"}, {"value", "E2e-Passw0rd!"}, {"temporary", false}}}}};
      MirrorSend("POST", kc + "/auth/admin/realms/orvane/users", account.dump(), admin);
      found = MirrorSend("GET", search, "", admin);
    }
    EXPECT_EQ(found.json().size(), 1u) << found.body;
    const std::string id = found.json().empty() ? "" : found.json()[0].value("id", "");
    ids_[user] = id;
    return id;
  }

  MirrorReply Authorize(int folder, const std::string& user, const std::string& role) {
    return MirrorSend("POST", Api("folders/" + std::to_string(folder) + "/authorize"),
                Json{{"memberName", user}, {"memberType", "user"}, {"memberId", UserId(user)},
                     {"roleNames", {role}}}
                    .dump(),
                adminToken_);
  }
  MirrorReply Deauthorize(int folder, const std::string& user, const std::string& role) {
    return MirrorSend("PUT", Api("folders/" + std::to_string(folder) + "/deauthorize"),
                Json{{"memberName", user}, {"memberType", "user"}, {"memberId", UserId(user)}, {"roleName", role}}
                    .dump(),
                adminToken_);
  }
  // The caller's rights on a folder as the console reads them (-1: no answer).
  int RightsOn(int folder, const std::string& token) {
    MirrorReply r = MirrorSend("GET", Api("folders/" + std::to_string(folder) + "/permissions"), "", token);
    if (r.status != 200) return -1;
    Json body = r.json();
    return body.contains("permissions") && body["permissions"].is_array() ? int(body["permissions"].size()) : 0;
  }

  testsupport::Engine engine_ = testsupport::Engine::kPostgres;
  TempDir dir_;
  std::optional<testsupport::TestDatabase> db_;
  Process kube_, identity_, api_, cm_;
  uint16_t kube_port_ = 0, identity_port_ = 0;
  ConfigValues values_;
  std::string config_, kubeconfig_, adminToken_;
  std::map<std::string, std::string> ids_;  // UserId's answers; filled before requests run at once
};

TEST_F(AuthzMirrorE2E, RevokedFolderAndPlatformRolesLeaveWhileOtherBindingsChange) {
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  ASSERT_TRUE(api_.WaitForLog("api server is ready", 60s)) << api_.Log();  // migrated by now

  const Json folderRights = {"orvane.folder.create", "orvane.folder.update", "orvane.folder.get",
                             "orvane.folder.delete", "orvane.folder.authorize", "orvane.folder.createworkspace"};
  InsertRole("e2e-all", "platform", {"*.*.*"});
  InsertRole("e2e-viewer", "platform", {"orvane.folder.get"});
  InsertRole("e2e-folder-admin", "folder", folderRights);
  GrantPlatformRole(kMirrorAdmin, "e2e-all");
  GrantPlatformRole(kVictim, "e2e-viewer");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--leader-elect=false",
                         "--metrics-bind-address", "0", "--health-probe-bind-address", "0"},
                        dir_.path() + "/cm.log"));
  ASSERT_TRUE(cm_.WaitForLog("starting manager", 30s)) << cm_.Log();

  adminToken_ = Token(kMirrorAdmin);
  const std::string victimToken = Token(kVictim);
  ASSERT_FALSE(adminToken_.empty());
  ASSERT_FALSE(victimToken.empty());
  // The administrator's platform role has reached the API server.
  ASSERT_TRUE(Eventually([&] { return MirrorSend("GET", Api("folders/1"), "", adminToken_).status == 200; }, kRefresh))
      << cm_.Log();

  const int held = NewFolder("e2e-held");      // where the victim holds a folder role
  const int seen = NewFolder("e2e-seen");      // where only the platform role shows
  std::vector<int> others;
  for (int i = 0; i < kOthers; ++i) others.push_back(NewFolder("e2e-other-" + std::to_string(i)));
  // Every member's id is known before the requests run at once.
  UserId(kVictim);
  for (int i = 0; i < kOthers; ++i) UserId("e2e-other-" + std::to_string(i));
  ASSERT_EQ(Authorize(held, kVictim, "e2e-folder-admin").status, 200);
  for (int i = 0; i < kOthers; i += 2) {
    ASSERT_EQ(Authorize(others[i], "e2e-other-" + std::to_string(i), "e2e-folder-admin").status, 200);
  }
  ASSERT_TRUE(Eventually([&] { return RightsOn(held, victimToken) == 6 && RightsOn(seen, victimToken) == 1; },
                         kRefresh))
      << RightsOn(held, victimToken) << " " << RightsOn(seen, victimToken);

  // Everything at once: the victim's two revocations among the others'
  // grants and revocations of both kinds.
  std::latch go(2 + 2 * kOthers);
  std::vector<std::thread> changes;
  std::vector<MirrorReply> replies(2 + 2 * kOthers);
  changes.emplace_back([&] {
    go.arrive_and_wait();
    replies[0] = Deauthorize(held, kVictim, "e2e-folder-admin");
  });
  changes.emplace_back([&] {
    go.arrive_and_wait();
    auto r = db_->Execute("DELETE FROM members_roles WHERE member_name = " + Quote(kVictim));
    replies[1] = r ? AnnounceMember(kVictim) : MirrorReply{0, r.error().text()};
  });
  for (int i = 0; i < kOthers; ++i) {
    const std::string other = "e2e-other-" + std::to_string(i);
    changes.emplace_back([&, i, other] {
      go.arrive_and_wait();
      replies[2 + i] = i % 2 == 0 ? Deauthorize(others[i], other, "e2e-folder-admin")
                                  : Authorize(others[i], other, "e2e-folder-admin");
    });
    changes.emplace_back([&, i, other] {
      go.arrive_and_wait();
      GrantPlatformRole(other, "e2e-viewer");
      replies[2 + kOthers + i] = AnnounceMember(other);
    });
  }
  for (auto& t : changes) t.join();
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].status, 200) << i << ": " << replies[i].body;

  // Gone within the refresh time: no folder right on either folder.
  EXPECT_TRUE(Eventually([&] { return RightsOn(held, victimToken) == 0 && RightsOn(seen, victimToken) == 0; },
                         kRefresh))
      << "rights on the held folder: " << RightsOn(held, victimToken)
      << ", on the seen folder: " << RightsOn(seen, victimToken);
  // And the others' changes all arrived as well.
  const std::string otherToken = Token("e2e-other-1");
  EXPECT_TRUE(Eventually([&] { return RightsOn(others[1], otherToken) == 6 && RightsOn(seen, otherToken) == 1; },
                         kRefresh));
}

// A folder role lists the workspaces and folders below its folder: a
// subfolder's too, each once in id order with the total, also when the role
// is bound on both the folder and its subfolder. The workspaces' status names
// their folder, so the listing takes them from the folder binding.
TEST_F(AuthzMirrorE2E, AFolderRoleListsTheWorkspacesAndFoldersBelowIt) {
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  ASSERT_TRUE(api_.WaitForLog("api server is ready", 60s)) << api_.Log();
  InsertRole("e2e-all", "platform", {"*.*.*"});
  InsertRole("e2e-folder-reader", "folder", {"orvane.folder.get", "orvane.workspace.get"});
  GrantPlatformRole(kMirrorAdmin, "e2e-all");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--leader-elect=false",
                         "--metrics-bind-address", "0", "--health-probe-bind-address", "0"},
                        dir_.path() + "/cm.log"));
  ASSERT_TRUE(cm_.WaitForLog("starting manager", 30s)) << cm_.Log();
  adminToken_ = Token(kMirrorAdmin);
  const std::string reader = Token(kVictim);
  ASSERT_TRUE(Eventually([&] { return MirrorSend("GET", Api("folders/1"), "", adminToken_).status == 200; }, kRefresh))
      << cm_.Log();

  auto newWorkspace = [&](const std::string& alias, int parent) {
    MirrorReply r = MirrorSend("POST", Api("workspaces"), Json{{"alias", alias}, {"parentFolderId", parent}}.dump(),
                               adminToken_);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("workspaceId", 0);
  };
  const int top = NewFolder("e2e-top"), sub = NewFolder("e2e-sub", top), aside = NewFolder("e2e-aside");
  std::vector<int> below{newWorkspace("e2e-ws-a", top), newWorkspace("e2e-ws-b", sub), newWorkspace("e2e-ws-c", top)};
  newWorkspace("e2e-ws-aside", aside);
  std::sort(below.begin(), below.end());
  ASSERT_EQ(Authorize(top, kVictim, "e2e-folder-reader").status, 200);
  ASSERT_EQ(Authorize(sub, kVictim, "e2e-folder-reader").status, 200);

  // The ids of a page and the total.
  auto page = [&](const std::string& path) {
    MirrorReply r = MirrorSend("GET", Api(path), "", reader);
    std::pair<std::vector<int>, int> out{{}, r.status == 200 ? 0 : -1};
    const Json body = r.json();
    if (body.is_object() && body.contains("items")) {
      for (const auto& item : body["items"]) out.first.push_back(item.value("id", 0));
    }
    if (body.is_object() && body.contains("pagination")) out.second = body["pagination"].value("total", 0);
    return out;
  };
  using Page = std::pair<std::vector<int>, int>;
  EXPECT_TRUE(Eventually([&] { return page("workspaces?page=1&pageSize=10") == Page{below, 3}; }, kRefresh))
      << page("workspaces?page=1&pageSize=10").second;
  EXPECT_EQ(page("workspaces?page=2&pageSize=2"), (Page{{below[2]}, 3}));
  EXPECT_EQ(page("workspaces?page=3&pageSize=2"), (Page{{}, 3}));  // past the end
  EXPECT_EQ(page("folders?page=1&pageSize=10"), (Page{{top, sub}, 2}));
}

// A controller manager started while the Kubernetes API is unreachable
// initialises its controllers once the API comes up, says which controller
// waits until then, and afterwards mirrors a grant and a revocation.
TEST_F(AuthzMirrorE2E, ControllersStartedWhileTheKubernetesApiIsDownRunOnceItComesUp) {
  // The stand-in keeps its objects in a file across the restarts below, on
  // the port the kubeconfig names.
  const std::vector<std::string> kubeArgs{"--listen", "127.0.0.1:" + std::to_string(kube_port_), "--state",
                                          dir_.path() + "/kube-state.json"};
  auto restartKube = [&](const std::string& log) {
    kube_.Signal(SIGTERM);
    ASSERT_TRUE(kube_.Wait(10s).has_value());
    ASSERT_TRUE(kube_.Start("kube-apiserver-standin", kubeArgs, dir_.path() + "/" + log));
    ASSERT_EQ(kube_.WaitForListening(10s), kube_port_) << kube_.Log();
  };
  restartKube("kube-1.log");
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  ASSERT_TRUE(api_.WaitForLog("api server is ready", 60s)) << api_.Log();
  const Json folderRights = {"orvane.folder.create", "orvane.folder.update", "orvane.folder.get",
                             "orvane.folder.delete", "orvane.folder.authorize", "orvane.folder.createworkspace"};
  InsertRole("e2e-all", "platform", {"*.*.*"});
  InsertRole("e2e-folder-admin", "folder", folderRights);
  GrantPlatformRole(kMirrorAdmin, "e2e-all");
  if (HasFatalFailure()) return;

  kube_.Signal(SIGTERM);
  ASSERT_TRUE(kube_.Wait(10s).has_value());
  const uint16_t probes = FreePort();
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--leader-elect=false",
                         "--metrics-bind-address", "0", "--health-probe-bind-address",
                         "127.0.0.1:" + std::to_string(probes)},
                        dir_.path() + "/cm.log"));
  const std::string probeUrl = "http://127.0.0.1:" + std::to_string(probes);
  ASSERT_TRUE(Eventually([&] { return HttpGet(probeUrl + "/healthz").status == 200; }, 30s)) << cm_.Log();
  // Ten seconds without the API: alive, never ready, naming what waits.
  const auto down = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - down < 10s) {
    ASSERT_NE(HttpGet(probeUrl + "/readyz").status, 200);
    // The check itself names what waits (the summary withholds reasons).
    auto ready = HttpGet(probeUrl + "/readyz/readyz");
    ASSERT_NE(ready.status, 200) << ready.body;
    EXPECT_NE(ready.body.find("waits for its initialization"), std::string::npos) << ready.body;
    EXPECT_EQ(HttpGet(probeUrl + "/healthz").status, 200);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(HttpGet(probeUrl + "/readyz/readyz").body.find("controller foldersauthz waits"), std::string::npos);

  ASSERT_TRUE(kube_.Start("kube-apiserver-standin", kubeArgs, dir_.path() + "/kube-2.log"));
  ASSERT_EQ(kube_.WaitForListening(10s), kube_port_) << kube_.Log();
  ASSERT_TRUE(Eventually([&] { return HttpGet(probeUrl + "/readyz").status == 200; }, 60s))
      << HttpGet(probeUrl + "/readyz").body << cm_.Log();
  EXPECT_NE(cm_.Log().find("Failed to InitializeFoldersAuthz"), std::string::npos);

  adminToken_ = Token(kMirrorAdmin);
  const std::string victimToken = Token(kVictim);
  ASSERT_TRUE(Eventually([&] { return MirrorSend("GET", Api("folders/1"), "", adminToken_).status == 200; }, kRefresh))
      << cm_.Log();
  const int held = NewFolder("e2e-held");
  ASSERT_EQ(Authorize(held, kVictim, "e2e-folder-admin").status, 200);
  EXPECT_TRUE(Eventually([&] { return RightsOn(held, victimToken) == 6; }, kRefresh)) << RightsOn(held, victimToken);
  ASSERT_EQ(Deauthorize(held, kVictim, "e2e-folder-admin").status, 200);
  EXPECT_TRUE(Eventually([&] { return RightsOn(held, victimToken) == 0; }, kRefresh)) << RightsOn(held, victimToken);
}

// A restarted API server serves nothing it cannot decide: until its
// authorization snapshots are built it answers 503 (readiness too), and
// the administrator's first request once it is ready is allowed.
TEST_F(AuthzMirrorE2E, AfterEachRestartTheFirstRequestOnceReadyIsDecidedRight) {
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  ASSERT_TRUE(api_.WaitForLog("api server is ready", 60s)) << api_.Log();
  InsertRole("e2e-all", "platform", {"*.*.*"});
  GrantPlatformRole(kMirrorAdmin, "e2e-all");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--leader-elect=false",
                         "--metrics-bind-address", "0", "--health-probe-bind-address", "0"},
                        dir_.path() + "/cm.log"));
  adminToken_ = Token(kMirrorAdmin);
  ASSERT_TRUE(Eventually([&] { return MirrorSend("GET", Api("folders/1"), "", adminToken_).status == 200; }, kRefresh))
      << cm_.Log();

  const std::string base = "http://127.0.0.1:" + std::to_string(values_.api_port);
  int refusedWhileStarting = 0;
  for (int round = 0; round < 20; ++round) {
    api_.Signal(SIGTERM);
    ASSERT_EQ(api_.Wait(20s).value_or(-1), 0) << api_.Log();
    ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                           {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
    // Probe as a kubelet would, and nothing else, until ready.
    const auto started = std::chrono::steady_clock::now();
    MirrorReply ready;
    while (std::chrono::steady_clock::now() - started < 60s) {
      ready = MirrorSend("GET", base + "/readyz");
      if (ready.status == 200) break;
      if (ready.status == 503) {
        EXPECT_EQ(ready.body, "the API server is starting: its authorization snapshots are not built yet");
        MirrorReply early = MirrorSend("GET", Api("folders/1"), "", adminToken_);
        if (early.status != 200) {
          // Before the snapshots: unavailable, never a refusal.
          EXPECT_EQ(early.status, 503) << round << ": " << early.body;
          ++refusedWhileStarting;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(ready.status, 200) << round << ": " << ready.body << api_.Log();
    MirrorReply first = MirrorSend("GET", Api("folders/1"), "", adminToken_);
    EXPECT_EQ(first.status, 200) << round << ": " << first.body;
    EXPECT_EQ(MirrorSend("GET", base + "/healthz").status, 200);
  }
  std::printf("[readiness] requests answered 503 while starting, over 20 restarts: %d\n", refusedWhileStarting);
}

// Counts the lines of `text` that hold `what`.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A controller manager that loses its lease (the Kubernetes API away longer
// than the lease, the process stalled) stops its controllers, says it is not
// ready, campaigns again and leads again: grants and revocations keep
// reaching the mirrors. The lease is kept short through the flags.
TEST_F(AuthzMirrorE2E, ALostLeaseIsCampaignedForAgainAndTheMirrorsKeepFollowing) {
  const std::vector<std::string> kubeArgs{"--listen", "127.0.0.1:" + std::to_string(kube_port_), "--state",
                                          dir_.path() + "/kube-state.json"};
  auto startKube = [&](const std::string& log) {
    ASSERT_TRUE(kube_.Start("kube-apiserver-standin", kubeArgs, dir_.path() + "/" + log));
    ASSERT_EQ(kube_.WaitForListening(10s), kube_port_) << kube_.Log();
  };
  kube_.Signal(SIGTERM);
  ASSERT_TRUE(kube_.Wait(10s).has_value());
  startKube("kube-1.log");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  ASSERT_TRUE(api_.WaitForLog("api server is ready", 60s)) << api_.Log();
  const Json folderRights = {"orvane.folder.create", "orvane.folder.update", "orvane.folder.get",
                             "orvane.folder.delete", "orvane.folder.authorize", "orvane.folder.createworkspace"};
  InsertRole("e2e-all", "platform", {"*.*.*"});
  InsertRole("e2e-folder-admin", "folder", folderRights);
  GrantPlatformRole(kMirrorAdmin, "e2e-all");
  if (HasFatalFailure()) return;
  const uint16_t metrics = FreePort(), probes = FreePort();
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--leader-elect=true",
                         "--leader-elect-lease-duration", "3", "--leader-elect-renew-deadline", "2",
                         "--leader-elect-retry-period", "0.5", "--metrics-bind-address",
                         "127.0.0.1:" + std::to_string(metrics), "--health-probe-bind-address",
                         "127.0.0.1:" + std::to_string(probes)},
                        dir_.path() + "/cm.log"));
  const std::string probeUrl = "http://127.0.0.1:" + std::to_string(probes);
  auto leading = [&] {
    auto page = HttpGet("http://127.0.0.1:" + std::to_string(metrics) + "/metrics");
    return page.status == 200 &&
           page.body.find("leader_election_master_status{name=\"orvane-controller-manager\"} 1") != std::string::npos;
  };
  auto leadsAndIsReady = [&] { return leading() && HttpGet(probeUrl + "/readyz").status == 200; };
  ASSERT_TRUE(Eventually(leadsAndIsReady, 60s)) << cm_.Log();
  adminToken_ = Token(kMirrorAdmin);
  const std::string victimToken = Token(kVictim);
  ASSERT_TRUE(Eventually([&] { return MirrorSend("GET", Api("folders/1"), "", adminToken_).status == 200; }, kRefresh))
      << cm_.Log();

  // The Kubernetes API away for longer than the lease.
  kube_.Signal(SIGTERM);
  ASSERT_TRUE(kube_.Wait(10s).has_value());
  EXPECT_TRUE(Eventually([&] { return !leading() && HttpGet(probeUrl + "/readyz").status != 200; }, 10s))
      << cm_.Log();
  std::this_thread::sleep_for(3s);
  startKube("kube-2.log");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Eventually(leadsAndIsReady, 30s)) << cm_.Log();

  // The process stalled for longer than the lease.
  cm_.Signal(SIGSTOP);
  std::this_thread::sleep_for(5s);
  cm_.Signal(SIGCONT);
  EXPECT_TRUE(Eventually([&] { return Occurrences(cm_.Log(), "leader election lost") >= 2; }, 10s)) << cm_.Log();
  EXPECT_TRUE(Eventually(leadsAndIsReady, 30s)) << cm_.Log();
  ASSERT_TRUE(cm_.Running()) << cm_.Log();
  EXPECT_GE(Occurrences(cm_.Log(), "successfully acquired lease"), 3u) << cm_.Log();

  // And the mirrors follow a grant, then its revocation.
  const int held = NewFolder("e2e-held");
  ASSERT_EQ(Authorize(held, kVictim, "e2e-folder-admin").status, 200);
  EXPECT_TRUE(Eventually([&] { return RightsOn(held, victimToken) == 6; }, kRefresh)) << RightsOn(held, victimToken);
  ASSERT_EQ(Deauthorize(held, kVictim, "e2e-folder-admin").status, 200);
  EXPECT_TRUE(Eventually([&] { return RightsOn(held, victimToken) == 0; }, kRefresh)) << RightsOn(held, victimToken);
}

// The mirrors are the controller manager's own: one deleted by hand is made
// again from the database, one edited by hand to grant more than the
// database holds is written back.
TEST_F(AuthzMirrorE2E, MirrorsDeletedOrEditedByHandAreMadeAgainFromTheDatabase) {
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  ASSERT_TRUE(api_.WaitForLog("api server is ready", 60s)) << api_.Log();
  const Json folderRights = {"orvane.folder.create", "orvane.folder.update", "orvane.folder.get",
                             "orvane.folder.delete", "orvane.folder.authorize", "orvane.folder.createworkspace"};
  InsertRole("e2e-all", "platform", {"*.*.*"});
  InsertRole("e2e-folder-admin", "folder", folderRights);
  GrantPlatformRole(kMirrorAdmin, "e2e-all");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--leader-elect=false",
                         "--metrics-bind-address", "0", "--health-probe-bind-address", "0"},
                        dir_.path() + "/cm.log"));
  ASSERT_TRUE(cm_.WaitForLog("starting manager", 30s)) << cm_.Log();
  adminToken_ = Token(kMirrorAdmin);
  const std::string victimToken = Token(kVictim);
  ASSERT_TRUE(Eventually([&] { return MirrorSend("GET", Api("folders/1"), "", adminToken_).status == 200; }, kRefresh))
      << cm_.Log();
  const int held = NewFolder("e2e-held");
  ASSERT_GT(held, 0);

  // Deleted, with kubectl as an operator would (the HTTP API without it).
  const std::string roles = values_.kube_url + "/apis/orvane.io/v1alpha1/namespaces/orvane-system/orvaneroleses/orvane-roles";
  const std::string kubectl = "kubectl --kubeconfig " + kubeconfig_ +
                              " -n orvane-system delete orvaneroleses.orvane.io orvane-roles >/dev/null 2>&1";
  const auto deleted = std::chrono::steady_clock::now();
  if (std::system(kubectl.c_str()) != 0) {
    ASSERT_EQ(MirrorSend("DELETE", roles).status, 200);
  }
  // Made again, with the roles of the database in its status.
  EXPECT_TRUE(Eventually([&] { return MirrorSend("GET", roles).body.find("e2e-all") != std::string::npos; }, 30s))
      << cm_.Log();
  EXPECT_TRUE(Eventually([&] { return MirrorSend("GET", Api("folders/1"), "", adminToken_).status == 200; }, 30s))
      << cm_.Log();
  std::printf("[mirrors] the administrator allowed again %.3f s after orvane-roles was deleted\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - deleted).count());

  // Edited to grant more: the victim made a platform administrator in the
  // MembersRoles status, and Folder Admin of a folder in the FoldersAuthz
  // status, neither of which the database holds.
  struct Edit {
    std::string url;
    std::function<void(Json&)> grant;
  };
  const std::string base = values_.kube_url + "/apis/orvane.io/v1alpha1/";
  const std::string victimId = UserId(kVictim);
  const std::vector<Edit> edits = {
      {base + "membersroleses/members-roles",
       [&](Json& status) {
         status["members"].push_back(
             {{"memberName", kVictim}, {"memberType", "user"}, {"memberId", victimId}, {"roles", {"e2e-all"}}});
       }},
      {base + "namespaces/orvane-system/foldersauthzes/folders-authz",
       [&](Json& status) {
         status["membersRolesFolders"].push_back({{"memberType", "user"},
                                                  {"memberName", kVictim},
                                                  {"role", "e2e-folder-admin"},
                                                  {"folderID", held},
                                                  {"memberId", victimId}});
       }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.url);
    Json obj = MirrorSend("GET", e.url).json();
    ASSERT_TRUE(obj.is_object() && obj["status"].is_object()) << obj.dump();
    e.grant(obj["status"]);
    const auto edited = std::chrono::steady_clock::now();
    const MirrorReply put = MirrorSend("PUT", e.url + "/status", obj.dump());
    ASSERT_EQ(put.status, 200) << put.body;
    // Written back: the hand-made entry leaves the status, and the victim
    // holds no right on the folder.
    EXPECT_TRUE(Eventually([&] { return MirrorSend("GET", e.url).body.find(kVictim) == std::string::npos; }, 10s))
        << MirrorSend("GET", e.url).body;
    EXPECT_TRUE(Eventually([&] { return RightsOn(held, victimToken) == 0; }, 10s)) << RightsOn(held, victimToken);
    std::printf("[mirrors] a hand-made grant written back after %.3f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - edited).count());
  }
}

// A first start on a fresh database makes the administrator's platform
// binding, which reaches the API server's snapshots only through the
// controller manager's mirror: readiness waits for it, so the
// administrator's first request once /readyz answers 200 is allowed.
// ORVANE_E2E_FIRST_STARTS sets how many first starts (3 by default).
TEST_F(AuthzMirrorE2E, OnEachFirstStartTheAdministratorsFirstRequestOnceReadyIsAllowed) {
  int rounds = 3;
  if (const char* n = std::getenv("ORVANE_E2E_FIRST_STARTS")) rounds = std::max(1, std::atoi(n));
  const std::string base = "http://127.0.0.1:" + std::to_string(values_.api_port);
  int allowed = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("first start " + std::to_string(round + 1));
    if (round > 0) {
      // Everything fresh: the database, and the stand-ins' objects and accounts.
      auto db = testsupport::TestDatabase::Create(engine_);
      ASSERT_TRUE(db) << db.error().text();
      db_.emplace(std::move(*db));
      values_.database_dsn = db_->dsn();
      config_ = dir_.Write("config.yaml", ConfigYaml(values_));
      kube_.Signal(SIGTERM);
      identity_.Signal(SIGTERM);
      ASSERT_TRUE(kube_.Wait(10s).has_value());
      ASSERT_TRUE(identity_.Wait(10s).has_value());
      ASSERT_TRUE(kube_.Start("kube-apiserver-standin", {"--listen", "127.0.0.1:" + std::to_string(kube_port_)},
                              dir_.path() + "/kube.log"));
      ASSERT_EQ(kube_.WaitForListening(10s), kube_port_) << kube_.Log();
      ASSERT_TRUE(identity_.Start("identity-server-standin",
                                  {"--listen", "127.0.0.1:" + std::to_string(identity_port_), "--rsa-bits", "1024"},
                                  dir_.path() + "/identity.log",
                                  {{"IDENTITY_STANDIN_ADMIN_PASSWORD", kE2EAdminPassword}}));
      ASSERT_EQ(identity_.WaitForListening(10s), identity_port_) << identity_.Log();
    }
    // As the local run starts them: the controller manager first.
    ASSERT_TRUE(cm_.Start("orvane",
                          {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--leader-elect=false",
                           "--metrics-bind-address", "0", "--health-probe-bind-address", "0"},
                          dir_.path() + "/cm.log"));
    ASSERT_TRUE(cm_.WaitForLog("starting manager", 30s)) << cm_.Log();
    ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                           {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
    // The administrator exists once the API server listens.
    ASSERT_TRUE(api_.WaitForLog("api server is listening on", 90s)) << api_.Log();
    const std::string admin = ProductUserToken(values_.keycloak_url,
                                               IdentityMasterToken(values_.keycloak_url, kE2EAdminPassword),
                                               values_.admin_username, values_.admin_password);
    ASSERT_FALSE(admin.empty());
    ASSERT_TRUE(Eventually([&] { return MirrorSend("GET", base + "/readyz").status == 200; }, 60s)) << api_.Log();
    const MirrorReply roles = MirrorSend("GET", Api("roles?page=1&page_size=10"), "", admin);
    const MirrorReply ldaps = MirrorSend("GET", base + "/apis/orvane.io/v1alpha2/ldaps", "", admin);
    EXPECT_EQ(roles.status, 200) << roles.body;
    EXPECT_NE(ldaps.status, 403) << ldaps.body;
    allowed += roles.status == 200 && ldaps.status != 403;
    for (Process* p : {&api_, &cm_}) {
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(20s).value_or(-1), 0) << p->Log();
    }
  }
  std::printf("[first start] the administrator's first requests once ready allowed in %d of %d first starts\n",
              allowed, rounds);
}

// How fast a revocation arrives while a change on a large folder is being
// spread to the thousand workspaces below it, with other changes going on:
// a grant on the folder, then, half a second later, the revocation of a
// Folder Admin on a folder below it. The times are logged (measured from the
// revocation's answer to the first check that refuses); the test asserts
// only the outcome, with a generous wait.
class AuthzConvergenceE2E : public AuthzMirrorE2E, public ::testing::WithParamInterface<testsupport::Engine> {
 protected:
  AuthzConvergenceE2E() { engine_ = GetParam(); }

  // `count` workspaces below `parent`, written straight into the tables as
  // the folder store writes them (the node and its closure rows).
  void InsertWorkspaces(int parent, const std::string& prefix, int count) {
    std::string values;
    for (int i = 0; i < count; ++i) {
      const std::string name = Quote(prefix + std::to_string(i));
      values += std::string(i ? ", " : "") + "(" + name + ", 1, " + name + ", CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3))";
    }
    Exec("INSERT INTO folders (name, is_workspace, alias, created_at, updated_at) VALUES " + values);
    Exec("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) SELECT id, id, 0 FROM folders WHERE "
         "is_workspace = 1 AND name LIKE " + Quote(prefix + "%"));
    Exec("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) SELECT t.ancestor_id, f.id, t.distance + 1 "
         "FROM folders f, folder_tree t WHERE f.is_workspace = 1 AND f.name LIKE " + Quote(prefix + "%") +
         " AND t.descendant_id = " + std::to_string(parent));
  }
  // The name of the Workspace object whose alias is `alias` (empty: none yet).
  std::string WorkspaceNamed(const std::string& alias) {
    Json list = MirrorSend("GET", values_.kube_url + "/apis/orvane.io/v1alpha1/workspaces").json();
    if (!list.is_object() || !list["items"].is_array()) return "";
    for (const auto& w : list["items"]) {
      if (w["spec"].value("alias", "") == alias) return w["metadata"].value("name", "");
    }
    return "";
  }
  // Whether the Workspace object's status lists roles of `member`.
  bool MirroredIn(const std::string& workspace, const std::string& member) {
    Json w = MirrorSend("GET", values_.kube_url + "/apis/orvane.io/v1alpha1/workspaces/" + workspace).json();
    if (!w.is_object() || !w["status"].is_object() || !w["status"]["authz"].is_array()) return false;
    for (const auto& e : w["status"]["authz"]) {
      if (e.value("member_name", "") == member) return true;
    }
    return false;
  }
  size_t WorkspaceObjects() {
    MirrorReply r = MirrorSend("GET", values_.kube_url + "/apis/orvane.io/v1alpha1/workspaces");
    Json list = r.json();
    return list.is_object() && list["items"].is_array() ? list["items"].size() : 0;
  }
};

// The lease taken away by hand while grants, revocations and new folders
// flow, round after round: each time the manager leads again, a
// revocation is in force within two seconds and a grant arrives; while
// another holds the lease, /readyz is never 200 and says "standby", and
// the probe the Deployment asks passes. A lease deleted by hand is made
// again. The figures of each round go to the test's output.
TEST_P(AuthzConvergenceE2E, ALeaseTakenAwayUnderWritesNeverLeavesARevocationUnmirrored) {
  constexpr int kRounds = 20;
  constexpr auto kInForce = 2s;  // a revocation in force within this, in every round
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  ASSERT_TRUE(api_.WaitForLog("api server is ready", 90s)) << api_.Log();
  const Json folderRights = {"orvane.folder.create", "orvane.folder.update", "orvane.folder.get",
                             "orvane.folder.delete", "orvane.folder.authorize", "orvane.folder.createworkspace"};
  InsertRole("e2e-all", "platform", {"*.*.*"});
  InsertRole("e2e-folder-admin", "folder", folderRights);
  GrantPlatformRole(kMirrorAdmin, "e2e-all");
  if (HasFatalFailure()) return;
  const uint16_t probes = FreePort();
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--leader-elect=true",
                         "--leader-elect-lease-duration", "2", "--leader-elect-renew-deadline", "1.5",
                         "--leader-elect-retry-period", "0.25", "--metrics-bind-address", "0",
                         "--health-probe-bind-address", "127.0.0.1:" + std::to_string(probes)},
                        dir_.path() + "/cm.log"));
  const std::string probeUrl = "http://127.0.0.1:" + std::to_string(probes);
  auto ready = [&] { return HttpGet(probeUrl + "/readyz").status == 200; };
  ASSERT_TRUE(Eventually(ready, 60s)) << cm_.Log();
  adminToken_ = Token(kMirrorAdmin);
  const std::string victimToken = Token(kVictim);
  ASSERT_TRUE(Eventually([&] { return MirrorSend("GET", Api("folders/1"), "", adminToken_).status == 200; }, kRefresh))
      << cm_.Log();
  const int held = NewFolder("e2e-held");
  std::vector<int> busyFolders;
  for (int i = 0; i < 3; ++i) busyFolders.push_back(NewFolder("e2e-busy-" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) UserId("e2e-writer-" + std::to_string(i));
  UserId(kVictim);

  const std::string leaseUrl =
      values_.kube_url + "/apis/coordination.k8s.io/v1/namespaces/orvane-system/leases/orvane-controller-manager";
  // Writes the lease to `holder`, renewed now (retried over the manager's own renewals).
  auto holdLease = [&](const std::string& holder) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      Json lease = MirrorSend("GET", leaseUrl).json();
      if (!lease.is_object() || !lease.contains("spec")) continue;
      lease["spec"]["holderIdentity"] = holder;
      lease["spec"]["leaseDurationSeconds"] = 2;
      lease["spec"]["renewTime"] = controller_manager_e2e_time::Now();
      if (MirrorSend("PUT", leaseUrl, lease.dump()).status == 200) return true;
    }
    return false;
  };

  // Three writers: grants, revocations and new folders every 0.1 s.
  std::atomic<bool> stop{false};
  std::atomic<int> writeFailures{0};
  std::vector<std::jthread> writers;
  // However the test ends, the writers stop before what they use goes.
  struct StopWriters {
    std::atomic<bool>& stop;
    ~StopWriters() { stop = true; }
  } stopWriters{stop};
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      const std::string user = "e2e-writer-" + std::to_string(w);
      for (int n = 0; !stop.load(); ++n) {
        int status = 0;
        if (n % 3 == 0) status = Authorize(busyFolders[w], user, "e2e-folder-admin").status;
        if (n % 3 == 1) status = Deauthorize(busyFolders[w], user, "e2e-folder-admin").status;
        if (n % 3 == 2) {
          status = MirrorSend("POST", Api("folders"),
                              Json{{"alias", "e2e-new-" + std::to_string(w) + "-" + std::to_string(n)},
                                   {"parentFolderId", 1}}.dump(),
                              adminToken_)
                       .status;
        }
        if (status != 200) ++writeFailures;
        std::this_thread::sleep_for(100ms);
      }
    });
  }

  std::vector<double> lags;
  int standbySamples = 0, standbyReady = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    ASSERT_EQ(Authorize(held, kVictim, "e2e-folder-admin").status, 200);
    ASSERT_TRUE(Eventually([&] { return RightsOn(held, victimToken) == 6; }, kRefresh)) << cm_.Log();
    // Taken away for three seconds under the writes (the last round: deleted).
    const auto until = std::chrono::steady_clock::now() + 3s;
    if (round == kRounds - 1) {
      EXPECT_EQ(MirrorSend("DELETE", leaseUrl).status / 100, 2);
    } else {
      while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(holdLease("e2e-intruder"));
        // Once the manager has seen it, it stands by: never ready, and says why.
        auto page = HttpGet(probeUrl + "/readyz");
        if (page.body.find("standby") != std::string::npos) {
          ++standbySamples;
          if (page.status == 200) ++standbyReady;
          EXPECT_EQ(page.status, 503) << page.body;
          EXPECT_EQ(HttpGet(probeUrl + "/readyz/readyz").status, 200) << "a healthy standby passes the probe";
        }
        std::this_thread::sleep_for(250ms);
      }
    }
    // Leads again once the intruder's lease runs out.
    ASSERT_TRUE(Eventually(ready, 30s)) << cm_.Log();
    ASSERT_EQ(Deauthorize(held, kVictim, "e2e-folder-admin").status, 200);
    const auto revoked = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return RightsOn(held, victimToken) == 0; }, kRefresh))
        << "the revocation was not mirrored after the term ended\n" << cm_.Log();
    lags.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - revoked).count());
  }
  stop = true;
  writers.clear();

  double worst = 0;
  std::string figures;
  for (double l : lags) {
    worst = std::max(worst, l);
    char one[32];
    std::snprintf(one, sizeof one, "%.2f ", l);
    figures += one;
  }
  std::printf("lease taken away %d times under writes: revocation in force after [ %s] s (worst %.2f s); "
              "%d standby samples of /readyz, %d answered 200; %d writes failed\n",
              kRounds, figures.c_str(), worst, standbySamples, standbyReady, writeFailures.load());
  EXPECT_GT(standbySamples, 0);
  EXPECT_EQ(standbyReady, 0);
  for (size_t i = 0; i < lags.size(); ++i) {
    EXPECT_LE(lags[i], std::chrono::duration<double>(kInForce).count()) << "round " << i;
  }
}

TEST_P(AuthzConvergenceE2E, ARevocationBelowAFolderOfAThousandWorkspacesArrivesInSeconds) {
  constexpr int kRounds = 5;
  constexpr auto kGenerous = 60s;
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  ASSERT_TRUE(api_.WaitForLog("api server is ready", 90s)) << api_.Log();
  const Json folderRights = {"orvane.folder.create", "orvane.folder.update", "orvane.folder.get",
                             "orvane.folder.delete", "orvane.folder.authorize", "orvane.folder.createworkspace"};
  InsertRole("e2e-all", "platform", {"*.*.*"});
  InsertRole("e2e-folder-admin", "folder", folderRights);
  GrantPlatformRole(kMirrorAdmin, "e2e-all");
  if (HasFatalFailure()) return;
  // Without the controller manager yet: the administrator's token works as
  // soon as its platform role is mirrored, so the folders are made after.
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--leader-elect=false",
                         "--metrics-bind-address", "0", "--health-probe-bind-address", "0"},
                        dir_.path() + "/cm.log"));
  ASSERT_TRUE(cm_.WaitForLog("starting manager", 30s)) << cm_.Log();
  adminToken_ = Token(kMirrorAdmin);
  const std::string victimToken = Token(kVictim);
  ASSERT_TRUE(Eventually([&] { return MirrorSend("GET", Api("folders/1"), "", adminToken_).status == 200; }, kRefresh))
      << cm_.Log();
  const int big = NewFolder("e2e-big");
  const int below = NewFolder("e2e-below", big);
  const int busy = NewFolder("e2e-busy");
  ASSERT_GT(below, 0);
  InsertWorkspaces(big, "e2e-ws-big-", 990);
  InsertWorkspaces(below, "e2e-ws-below-", 10);
  if (HasFatalFailure()) return;
  // Their objects come with the next re-synchronisation (at most 30 s).
  ASSERT_TRUE(Eventually([&] { return WorkspaceObjects() >= 1000; }, 120s)) << WorkspaceObjects();

  // One of the workspaces below the folder whose binding is revoked: its
  // mirror (the Workspace status) must lose the member too.
  const std::string watched = WorkspaceNamed("e2e-ws-below-0");
  ASSERT_FALSE(watched.empty());

  // Other changes all along: a member granted and revoked on another folder.
  // A jthread: a failed assertion below still stops and joins it.
  std::jthread others([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      if (i % 2 == 0) {
        Authorize(busy, "e2e-busy-member", "e2e-folder-admin");
      } else {
        Deauthorize(busy, "e2e-busy-member", "e2e-folder-admin");
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<double> seconds;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(Authorize(below, kVictim, "e2e-folder-admin").status, 200);
    ASSERT_TRUE(Eventually([&] { return RightsOn(below, victimToken) == 6; }, kGenerous)) << round;
    ASSERT_TRUE(Eventually([&] { return MirroredIn(watched, kVictim); }, kGenerous)) << round;
    // The grant on the large folder sends a touch to each of its workspaces.
    const MirrorReply granted = Authorize(big, "e2e-grantee-" + std::to_string(round), "e2e-folder-admin");
    ASSERT_EQ(granted.status, 200) << granted.body;
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(Deauthorize(below, kVictim, "e2e-folder-admin").status, 200);
    const auto answered = std::chrono::steady_clock::now();
    bool gone = false;
    while (std::chrono::steady_clock::now() - answered < kGenerous) {
      if (RightsOn(below, victimToken) < 6) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
    seconds.push_back(took);
    EXPECT_TRUE(gone) << round;
    // The workspace mirror, behind the touches of the thousand workspaces.
    EXPECT_TRUE(Eventually([&] { return !MirroredIn(watched, kVictim); }, kGenerous)) << round;
    const double mirrored = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
    std::printf("[convergence] %s round %d: revoked right gone %.3f s after the answer, from the workspace "
                "mirror %.3f s after it\n",
                std::string(testsupport::EngineName(engine_)).c_str(), round + 1, took, mirrored);
    EXPECT_TRUE(Eventually([&] { return RightsOn(below, victimToken) == 0; }, kGenerous)) << round;
  }
  others.request_stop();
  others.join();
  std::string all;
  for (double s : seconds) all += gofmt::Sprintf("%.3f ", s);
  RecordProperty("revocation_seconds", all);
  std::printf("[convergence] %s: %s\n", std::string(testsupport::EngineName(engine_)).c_str(), all.c_str());
}

// The requests of a Kubernetes stand-in log (--log-requests) that write:
// every method but GET.
size_t KubeWrites(const std::string& log) {
  size_t n = 0;
  for (const char* verb : {": POST ", ": PUT ", ": PATCH ", ": DELETE "}) n += Occurrences(log, verb);
  return n;
}

// The sum of a counter's series on a Prometheus page (0 when absent).
double CounterSum(const std::string& page, const std::string& name) {
  double sum = 0;
  size_t at = 0;
  while ((at = page.find(name, at)) != std::string::npos) {
    const bool lineStart = at == 0 || page[at - 1] == '\n';
    const size_t end = page.find('\n', at);
    const std::string line = page.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at += name.size();
    if (!lineStart || (line.size() > name.size() && line[name.size()] != '{' && line[name.size()] != ' ')) continue;
    sum += std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
  }
  return sum;
}

// A controller manager restarted over mirrors that are already current
// sends the Kubernetes API no write at all: the set-ups leave the existing
// objects alone and every reconcile finds the status it would write. The
// writes are counted twice: in the stand-in's request log (everything the
// process sends; no API server and no leader election run here) and in the
// manager's own counter.
TEST_P(AuthzConvergenceE2E, ARestartOverCurrentMirrorsWritesNothing) {
  constexpr int kWorkspaces = 50;
  const std::vector<std::string> kubeArgs{"--listen", "127.0.0.1:" + std::to_string(kube_port_), "--state",
                                          dir_.path() + "/kube-state.json", "--log-requests"};
  kube_.Signal(SIGTERM);
  ASSERT_TRUE(kube_.Wait(10s).has_value());
  ASSERT_TRUE(kube_.Start("kube-apiserver-standin", kubeArgs, dir_.path() + "/kube-logged.log"));
  ASSERT_EQ(kube_.WaitForListening(10s), kube_port_) << kube_.Log();
  // The API server migrates the database and makes the product realm; it
  // is stopped before the writes are counted.
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_}, dir_.path() + "/api.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  ASSERT_TRUE(api_.WaitForLog("api server is ready", 90s)) << api_.Log();
  InsertRole("e2e-all", "platform", {"*.*.*"});
  InsertRole("e2e-folder-admin", "folder", {"orvane.folder.get"});
  GrantPlatformRole(kMirrorAdmin, "e2e-all");
  InsertWorkspaces(1, "e2e-ws-", kWorkspaces);
  Exec("INSERT INTO folders (name, is_workspace, alias, created_at, updated_at) VALUES "
       "('e2e-parent', 0, 'e2e-parent', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3))");
  Exec("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) SELECT id, id, 0 FROM folders WHERE name = "
       "'e2e-parent'");
  Exec("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) SELECT 1, id, 1 FROM folders WHERE name = "
       "'e2e-parent'");
  if (HasFatalFailure()) return;

  auto startManager = [&](const std::string& log, uint16_t metrics, uint16_t probes) {
    ASSERT_TRUE(cm_.Start("orvane",
                          {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--leader-elect=false",
                           "--metrics-bind-address", "127.0.0.1:" + std::to_string(metrics),
                           "--health-probe-bind-address", "127.0.0.1:" + std::to_string(probes)},
                          dir_.path() + "/" + log));
  };
  auto calculated = [&] {
    Json list = MirrorSend("GET", values_.kube_url + "/apis/orvane.io/v1alpha1/workspaces").json();
    if (!list.is_object() || !list["items"].is_array()) return size_t{0};
    size_t n = 0;
    for (const auto& w : list["items"]) n += w.dump().find("\"Workspace is modified\"") != std::string::npos;
    return n;
  };
  const uint16_t metrics = FreePort(), probes = FreePort();
  startManager("cm-first.log", metrics, probes);
  if (HasFatalFailure()) return;
  // The first start creates the objects and writes their statuses.
  ASSERT_TRUE(Eventually([&] { return calculated() == size_t{kWorkspaces}; }, 60s)) << cm_.Log();
  const std::string metricsUrl = "http://127.0.0.1:" + std::to_string(metrics) + "/metrics";
  EXPECT_GE(CounterSum(HttpGet(metricsUrl).body, "controller_client_writes_total"), double(kWorkspaces));
  // Settled: no write for a second.
  size_t before = KubeWrites(kube_.Log());
  ASSERT_TRUE(Eventually([&] {
    std::this_thread::sleep_for(1s);
    const size_t now = KubeWrites(kube_.Log());
    const bool still = now == before;
    before = now;
    return still;
  }, 60s));
  EXPECT_GE(before, size_t{kWorkspaces});
  for (Process* p : {&cm_, &api_}) {
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(20s).value_or(-1), 0) << p->Log();
  }

  const size_t writesBefore = KubeWrites(kube_.Log());
  const uint16_t metrics2 = FreePort(), probes2 = FreePort();
  startManager("cm-restart.log", metrics2, probes2);
  if (HasFatalFailure()) return;
  const std::string metricsUrl2 = "http://127.0.0.1:" + std::to_string(metrics2) + "/metrics";
  // Settled: ready, every workspace and mirror reconciled once.
  ASSERT_TRUE(Eventually([&] {
    if (HttpGet("http://127.0.0.1:" + std::to_string(probes2) + "/readyz").status != 200) return false;
    const std::string page = HttpGet(metricsUrl2).body;
    return page.find("controller_runtime_reconcile_total{controller=\"workspace\"") != std::string::npos &&
           CounterSum(page, "controller_runtime_reconcile_total") >= kWorkspaces + 4;
  }, 60s)) << cm_.Log();
  // And a moment more for anything that would follow.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(KubeWrites(kube_.Log()), writesBefore) << kube_.Log().substr(kube_.Log().size() > 4000 ? kube_.Log().size() - 4000 : 0);
  EXPECT_EQ(CounterSum(HttpGet(metricsUrl2).body, "controller_client_writes_total"), 0.0);
  EXPECT_EQ(calculated(), size_t{kWorkspaces});
}

INSTANTIATE_TEST_SUITE_P(Engines, AuthzConvergenceE2E, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::e2e
