// The workspace API of the real apiserver command, against the fixture's
// PostgreSQL and the Kubernetes and identity-server stand-ins: an
// administrator creates a folder and a workspace, reads, renames, moves and
// deletes them over REST.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/e2e/config_file.h"
#include "test/e2e/http_send.h"
#include "test/e2e/identity_accounts.h"
#include "test/e2e/process.h"
#include "test/support/test_databases.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// The same string names the role, the account and the binding's member. SeedAdminRole,
// BindAdminById and AdminToken must agree on it, or the binding points at a role or account that
// was never made.
constexpr const char* kAdmin = "e2e-admin";

class WorkspaceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testsupport::TestDatabase::Create(testsupport::Engine::kPostgres);
    ASSERT_TRUE(db) << db.error().text();
    db_.emplace(std::move(*db));
    // Port 0 lets the system pick a free port, so the real one is known only from
    // WaitForListening; a result of 0 counts as a failed start.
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
    values_.keycloak_url = "http://127.0.0.1:" + std::to_string(identity_port_);
    values_.kube_url = "http://127.0.0.1:" + std::to_string(kube_port_);
  }

  // A platform role granting every permission, held by kAdmin, as the
  // controller manager would have mirrored it into the role objects.
  void SeedAdminRole() {
    // The member list is seeded empty because the administrator's account id does not exist yet;
    // BindAdminById fills it in later.
    const std::string base = values_.kube_url + "/apis/orvane.io/v1alpha1/";
    struct Mirror {
      std::string collection;
      Json object;
      Json status;
    } mirrors[] = {
        {"namespaces/orvane-system/orvaneroleses",
         {{"apiVersion", "orvane.io/v1alpha1"},
          {"kind", "OrvaneRoles"},
          {"metadata", {{"name", "orvane-roles"}, {"namespace", "orvane-system"}}},
          {"spec", Json::object()}},
         {{"roles", {{{"name", kAdmin}, {"permissions", {"*.*.*"}}}}}}},
        {"membersroleses",
         {{"apiVersion", "orvane.io/v1alpha1"},
          {"kind", "MembersRoles"},
          {"metadata", {{"name", "members-roles"}}},
          {"spec", Json::object()}},
         {{"members", Json::array()}}},
    };
    // Each object takes two requests: a POST creates it, then a PUT to its status subresource
    // sends back the object from the create reply with the status added, so whatever metadata the
    // server set is kept.
    for (auto& m : mirrors) {
      Reply created = Send("POST", base + m.collection, m.object.dump());
      ASSERT_TRUE(created.status == 200 || created.status == 201) << created.status << " " << created.body;
      Json obj = created.json();
      obj["status"] = m.status;
      std::string name = obj["metadata"]["name"];
      Reply status = Send("PUT", base + m.collection + "/" + name + "/status", obj.dump());
      ASSERT_EQ(status.status, 200) << status.body;
    }
  }

  // kAdmin in the product realm, and an access token of theirs.
  // The platform binding of the administrator names its account's id
  // (made by AdminToken): a binding without one grants nothing.
  void BindAdminById() {
    const std::string url = values_.kube_url + "/apis/orvane.io/v1alpha1/membersroleses/members-roles";
    Reply current = Send("GET", url);
    ASSERT_EQ(current.status, 200) << current.body;
    Json obj = current.json();
    // This replaces the whole status, so the administrator becomes the only member. adminId_ must
    // already be set, otherwise the entry carries an empty id.
    obj["status"] = {{"members", {{{"memberName", kAdmin}, {"memberId", adminId_}, {"memberType", "user"},
                                   {"roles", {kAdmin}}}}}};
    Reply updated = Send("PUT", url + "/status", obj.dump());
    ASSERT_EQ(updated.status, 200) << updated.body;
  }

  // The administrator's account and a token of it; its id is what the
  // platform binding names.
  std::string AdminToken() {
    const std::string master = IdentityMasterToken(values_.keycloak_url, kE2EAdminPassword);
    // Storing the id is a side effect that BindAdminById relies on.
    adminId_ = CreateProductUser(values_.keycloak_url, master, kAdmin);
    return ProductUserToken(values_.keycloak_url, master, kAdmin);
  }

  // The path may carry a query string. The result is usable only after the test has set api_port_,
  // which starts at 0.
  std::string Api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(api_port_) + "/apis/orvane.io/v1alpha1/" + path;
  }

  // Members are destroyed in reverse order, so the processes declared below go before the database
  // they use and the directory holding their logs.
  TempDir dir_;
  std::optional<testsupport::TestDatabase> db_;
  Process kube_, identity_, api_;
  uint16_t kube_port_ = 0, identity_port_ = 0;
  int api_port_ = 0;
  ConfigValues values_;
  std::string adminId_;
};

TEST_F(WorkspaceE2E, AdministratorManagesAFolderAndAWorkspace) {
  SeedAdminRole();
  // A failed ASSERT inside a helper returns only from that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  // The port is chosen before the start because the configuration file has to name it, and Api()
  // needs the same number.
  values_.api_port = FreePort();
  api_port_ = values_.api_port;
  std::string config = dir_.Write("api.yaml", ConfigYaml(values_));
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config}, dir_.path() + "/api.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  ASSERT_TRUE(api_.WaitForLog("api server is ready", 60s)) << api_.Log();
  // The product realm exists once the API server has started.
  const std::string token = AdminToken();
  ASSERT_FALSE(token.empty());
  BindAdminById();
  if (HasFatalFailure()) return;

  // The role snapshot is built from the mirrors soon after start.
  Reply tree;
  // The binding was written while the server was already running, so access is polled: up to 100
  // tries with 100 ms between them, roughly ten seconds plus request time. The last reply is kept
  // for the assertions below.
  for (int i = 0; i < 100; ++i) {
    tree = Send("GET", Api("folders-tree"), "", token);
    if (tree.status == 200 && tree.json()["defaultId"] == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(tree.status, 200) << tree.body;
  ASSERT_EQ(tree.json()["folderTree"]["alias"], "root") << tree.body;

  // Without a token the check itself fails.
  EXPECT_EQ(Send("GET", Api("folders/1")).status, 403);
  // Also for the platform's inventory and a workspace's quota, and a
  // forwarded Grpc-Metadata-Authorization is no token.
  for (const std::string path : {"workspaces/1/available-exclusiveresources?page=1&page_size=-1",
                                 "workspaces/1/available-sharedresources?page=1&page_size=-1",
                                 "workspace-sharedresource-quota?workspaceId=1&resourceName=c1&resourceType=cluster"}) {
    EXPECT_EQ(Send("GET", Api(path)).status, 403) << path;
  }
  EXPECT_EQ(Send("POST", Api("update-quota-check"),
                 R"({"resourceName":"ns","resourceType":"cluster-namespace","qproduct":"p","resourceScope":"c1"})")
                .status,
            403);
  // The token argument is empty and the valid token travels only in the other header, so a 403
  // shows that the header is ignored, not that the token is bad.
  EXPECT_EQ(
      Send("GET", Api("folders/1"), "", "", "application/json", {{"Grpc-Metadata-Authorization", "Bearer " + token}})
          .status,
      403);
  // A valid token is sent, so the 400 comes from parsing the id and not from the access check.
  Reply mismatch = Send("GET", Api("workspaces/abc"), "", token);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.json()["message"],
            R"(type mismatch, parameter: workspace_id, error: strconv.ParseInt: parsing "abc": invalid syntax)");

  Reply folder = Send("POST", Api("folders"), R"({"alias":"e2e-folder","parentFolderId":1})", token);
  ASSERT_EQ(folder.status, 200) << folder.body;
  const int folderId = folder.json()["folderId"];
  Reply workspace = Send("POST", Api("workspaces"), R"({"alias":"e2e-ws","parentFolderId":1})", token);
  ASSERT_EQ(workspace.status, 200) << workspace.body;
  const int workspaceId = workspace.json()["workspaceId"];
  const std::string f = std::to_string(folderId), w = std::to_string(workspaceId);

  EXPECT_EQ(Send("GET", Api("folders/" + f), "", token).json()["folder"]["alias"], "e2e-folder");
  EXPECT_EQ(Send("GET", Api("workspaces/" + w), "", token).json()["workspace"]["alias"], "e2e-ws");
  // The alias is taken now.
  Reply again = Send("POST", Api("folders"), R"({"alias":"e2e-ws","parentFolderId":1})", token);
  // A folder is refused because a workspace under the same parent holds the alias; the message
  // says folder all the same.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["message"], "The folder already exists") << again.body;

  // The workspace is renamed through the folders route with its own id, then read back through the
  // workspaces route: both kinds share one id space.
  Reply renamed = Send("PUT", Api("folders/" + w), R"({"alias":"e2e-ws-renamed"})", token);
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Send("GET", Api("workspaces/" + w), "", token).json()["workspace"]["alias"], "e2e-ws-renamed");

  Reply moved = Send("POST", Api("workspaces/" + w + "/move"), "{\"destFolderId\":" + f + "}", token);
  EXPECT_EQ(moved.status, 200) << moved.body;
  // folder_tree holds a row for every ancestor, and distance 1 marks the direct parent. With
  // folder 2 and workspace 3, the move turns the parent row from (1, 3, 1) into (2, 3, 1), and the
  // root stays an ancestor at distance 2.
  auto parent = db_->QueryText("SELECT ancestor_id FROM folder_tree WHERE descendant_id = " + w + " AND distance = 1");
  ASSERT_TRUE(parent) << parent.error().text();
  EXPECT_EQ(*parent, f);
  // Repeating the move finds the workspace already under that folder; only the message is checked,
  // not the status.
  Reply same = Send("POST", Api("workspaces/" + w + "/move"), "{\"destFolderId\":" + f + "}", token);
  EXPECT_EQ(same.json()["message"], "not moved") << same.body;

  // The folder still contains the moved workspace, so it must be refused now and can go only after
  // the workspace is deleted.
  Reply blocked = Send("DELETE", Api("folders/" + f), "", token);
  EXPECT_EQ(blocked.status, 500);
  EXPECT_EQ(blocked.json()["message"],
            "the folder cannot be deleted because it has subfolders or workspaces. folder id is " + f);
  EXPECT_EQ(Send("DELETE", Api("workspaces/" + w), "", token).status, 200);
  EXPECT_EQ(Send("DELETE", Api("folders/" + f), "", token).status, 200);
  EXPECT_EQ(Send("GET", Api("folders/" + f), "", token).status, 400);
  // Workspaces are rows of this table too, so a count of 1 shows that both nodes are gone and only
  // the root remains.
  auto rows = db_->QueryText("SELECT count(*) FROM folders");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, "1");

  api_.Signal(SIGTERM);
  // No exit code within 20 seconds becomes -1, so a hang fails just like a nonzero exit.
  EXPECT_EQ(api_.Wait(20s).value_or(-1), 0) << api_.Log();
}

}  // namespace
}  // namespace orvane::e2e
