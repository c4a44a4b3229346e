// The four mirror controllers against the Kubernetes API server stand-in (in
// process) and the real databases: set-up of the singletons, spec changes
// that bring the status in line with the tables, the generation filter, the
// requeue after an update conflict and the recovery of a failing reconcile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/authz/authz_change_trigger_kubeclient.h"
#include "internal/controller_manager/controller_test_support.h"
#include "internal/controller_manager/folder_tree_controller.h"
#include "internal/controller_manager/folders_authz_controller.h"
#include "internal/controller_manager/members_roles_controller.h"
#include "internal/controller_manager/orvane_roles_controller.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/controller_manager/repositories.h"
#include "internal/infra/log/capture_stderr.h"
#include "pkg/base/gofmt.h"
#include "pkg/controller/leader_election.h"
#include "pkg/kube/client_set.h"
#include "pkg/kube/resource_client.h"
#include "pkg/kube/scheme.h"
#include "test/support/migrated_database_test.h"

namespace orvane::controller_manager {
namespace authz_mirror_controllers_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using cmtest::Eventually;
namespace crdv1 = ::orvane::crd::v1alpha1;

const std::string kNs = "orvane-system";

domain::Role MakeRole(std::string name, std::string scope, std::string type, std::string permissions) {
  domain::Role r;
  r.Name = std::move(name);
  r.AuthScope = std::move(scope);
  r.Type = std::move(type);
  r.Permissions = std::move(permissions);
  r.Description = "{}";
  return r;
}

class AuthzMirrorTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // The fixture's roles only, whatever the migrations seed.
    ASSERT_TRUE(tdb_->Execute("DELETE FROM roles"));
    repos_ = newRepositoriesOver(db_);
    for (const char* role : {"Folder Admin", "Folder Viewer", "Workspace Admin"}) {
      ASSERT_TRUE(repos_->Role->CreateRole(ctx_, MakeRole(role, "folder", "internal", "[\"orvane.folder.get\"]")));
    }
    for (const char* role : {"Admin", "IAM Owner"}) {
      ASSERT_TRUE(repos_->Role->CreateRole(ctx_, MakeRole(role, "platform", "internal", "[]")));
    }
  }

  int64_t NewNode(const std::string& alias, int64_t parent, bool workspace) {
    domain::Folder f;
    f.Name = alias;
    f.Alias = alias;
    f.IsWorkspace = workspace ? 1 : 0;
    auto made = repos_->FolderDB->Create(ctx_, f, parent);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->Id : 0;
  }
  void Bind(const std::string& name, const std::string& type, int64_t node, const std::string& role) {
    domain::MemberRoles m{"id-" + name, name, type, node, {role}};
    auto r = repos_->FolderAuthz->Authorize(ctx_, m);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Unbind(const std::string& name, const std::string& type, int64_t node, const std::string& role) {
    domain::MemberRoleFolder m;
    m.MemberName = name;
    m.MemberType = type;
    m.FolderId = node;
    m.RoleName = role;
    auto r = repos_->FolderAuthz->Deauthorize(ctx_, m);
    ASSERT_TRUE(r) << r.error().text();
  }

  std::shared_ptr<FoldersAuthzReconciler> FoldersAuthz() {
    auto r = std::make_shared<FoldersAuthzReconciler>();
    r->Client = &runner_.mgr().GetClient();
    r->Scheme = runner_.mgr().scheme();
    r->FolderAuthzRepo = repos_->FolderAuthz;
    r->FolderDBRepo = repos_->FolderDB;
    return r;
  }
  std::shared_ptr<FolderTreeReconciler> FolderTree() {
    auto r = std::make_shared<FolderTreeReconciler>();
    r->Client = &runner_.mgr().GetClient();
    r->FolderRepo = repos_->FolderDB;
    return r;
  }
  std::shared_ptr<OrvaneRolesReconciler> OrvaneRoles() {
    auto r = std::make_shared<OrvaneRolesReconciler>();
    r->Client = &runner_.mgr().GetClient();
    r->RolesRepo = repos_->Role;
    return r;
  }
  std::shared_ptr<MembersRolesReconciler> MembersRoles() {
    auto r = std::make_shared<MembersRolesReconciler>();
    r->Client = &runner_.mgr().GetClient();
    r->Scheme = runner_.mgr().scheme();
    r->MembersRolesRepo = repos_->MembersRoles;
    return r;
  }

  json FoldersAuthzStatus() {
    auto got = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
    return got ? json(got->Status) : json();
  }
  static const crd::meta::Condition* Cond(const std::optional<std::vector<crd::meta::Condition>>& conds,
                                          const std::string& type) {
    if (!conds) return nullptr;
    for (const auto& c : *conds) {
      if (c.type == type) return &c;
    }
    return nullptr;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<repositories> repos_;
  cmtest::KubeFront front_;
  cmtest::ManagerRunner runner_{front_};
};

TEST_P(AuthzMirrorTest, FoldersAuthzSetUpListsEveryFolderBindingAndAChangeKeepsUnchangedFoldersInPlace) {
  const int64_t f = NewNode("f", 1, false);
  const int64_t other = NewNode("other", 1, false);
  const int64_t ws = NewNode("ws", f, true);
  Bind("u", "user", f, "Folder Admin");
  Bind("g", "group", f, "Folder Viewer");
  Bind("o", "user", other, "Folder Admin");
  Bind("w", "user", ws, "Workspace Admin");  // on a workspace: not mirrored here

  auto rec = FoldersAuthz();
  ASSERT_TRUE(rec->SetupWithManager(runner_.mgr()));
  auto obj = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
  ASSERT_TRUE(obj) << obj.error().text();
  EXPECT_EQ(obj->Spec.ChangedFolderId, 1);
  EXPECT_EQ(obj->Status.MembersRolesFolders.size(), 3u) << json(obj->Status).dump();
  auto* init = Cond(obj->Status.Conditions, "Initialized");
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->reason, "Initialize");
  EXPECT_EQ(init->message, "When starting controller manager, initialize FoldersAuthz");

  runner_.Start();
  // The first reconcile handles the root and creates the workspace's object.
  ASSERT_TRUE(Eventually([&] { return bool(runner_.v1().Workspaces().Get(ctx_, std::to_string(ws))); }))
      << front_.Seen("POST").size();
  ASSERT_TRUE(Eventually([&] {
    auto s = FoldersAuthzStatus();
    return s.contains("conditions") && s["conditions"].dump().find("\"Calculated\"") != std::string::npos;
  }));
  auto ws0 = runner_.v1().Workspaces().Get(ctx_, std::to_string(ws));
  ASSERT_TRUE(ws0);
  EXPECT_EQ(ws0->Spec.Alias, "ws");

  // The folder loses both bindings: its entries go, the others stay.
  Unbind("u", "user", f, "Folder Admin");
  Unbind("g", "group", f, "Folder Viewer");
  auto cur = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
  ASSERT_TRUE(cur);
  cur->Spec.ChangedFolderId = f;
  cur->Spec.ChangeTriggeredTime = nowMillisText();
  ASSERT_TRUE(runner_.v1().FoldersAuthzes(kNs).Update(ctx_, *cur));
  ASSERT_TRUE(Eventually([&] {
    auto s = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
    auto* c = s ? Cond(s->Status.Conditions, "Calculated") : nullptr;
    return c && c->reason == "FolderDeleted" &&
           c->message == gofmt::Sprintf("Folder is modified (folder ID equals %d)", f);
  }));
  auto after = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
  ASSERT_TRUE(after);
  EXPECT_EQ(json(after->Status.MembersRolesFolders),
            json::parse(gofmt::Sprintf(R"([{"memberType":"user","memberName":"o","role":"Folder Admin","folderID":%d,"memberId":"id-o"}])",
                                       other)));
  EXPECT_EQ(Cond(after->Status.Conditions, "Calculated")->message,
            gofmt::Sprintf("Folder is modified (folder ID equals %d)", f));
  // The workspace below the folder was touched: its spec changed again.
  ASSERT_TRUE(Eventually([&] {
    auto w = runner_.v1().Workspaces().Get(ctx_, std::to_string(ws));
    return w && w->ObjectMeta.value("generation", int64_t{0}) >= 2;
  }));

  // Bindings come back: they are appended after the other folder's entry.
  Bind("u", "user", f, "Folder Admin");
  Bind("u", "user", f, "Folder Viewer");
  cur = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
  ASSERT_TRUE(cur);
  cur->Spec.ChangeTriggeredTime = std::to_string(std::stoll(nowMillisText()) + 1);
  ASSERT_TRUE(runner_.v1().FoldersAuthzes(kNs).Update(ctx_, *cur));
  ASSERT_TRUE(Eventually([&] {
    auto s = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
    return s && s->Status.MembersRolesFolders.size() == 3;
  }));
  after = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
  EXPECT_EQ(after->Status.MembersRolesFolders[0].MemberName, "o");
  EXPECT_EQ(after->Status.MembersRolesFolders[1].FolderID, f);
  EXPECT_EQ(after->Status.MembersRolesFolders[2].FolderID, f);
  EXPECT_EQ(Cond(after->Status.Conditions, "Calculated")->reason, "FolderModified");
}

TEST_P(AuthzMirrorTest, FolderTreeMirrorsTheEdgesAndWritesBackAStatusEditedByHand) {
  const int64_t a = NewNode("a", 1, false);
  const int64_t b = NewNode("b", a, false);
  NewNode("ws", b, true);  // edges to workspaces are not mirrored
  ASSERT_TRUE(FolderTree()->SetupWithManager(runner_.mgr()));
  auto made = runner_.v1().FolderTrees(kNs).Get(ctx_, "folder-tree");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Spec.ChangedFolderId, 1);
  runner_.Start();

  const json want = json::parse(gofmt::Sprintf(
      R"([{"ancestorId":1,"descendantId":%d,"distance":1},{"ancestorId":%d,"descendantId":%d,"distance":1}])", a, a,
      b));
  auto nodes = [&] {
    auto t = runner_.v1().FolderTrees(kNs).Get(ctx_, "folder-tree");
    return t ? json(t->Status.FolderTreeNodes) : json();
  };
  ASSERT_TRUE(Eventually([&] { return nodes() == want; })) << nodes().dump();
  auto t = runner_.v1().FolderTrees(kNs).Get(ctx_, "folder-tree");
  auto* c = Cond(t->Status.Conditions, "FolderModified");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->reason, "Unknown");
  EXPECT_EQ(c->message, "Folder is modified (folder ID equals 1)");

  // A status someone else wrote is written back from the database.
  t->Status.FolderTreeNodes = {{7, 8, 1}};
  ASSERT_TRUE(runner_.v1().FolderTrees(kNs).UpdateStatus(ctx_, *t));
  EXPECT_TRUE(Eventually([&] { return nodes() == want; })) << nodes().dump();

  // A spec change does.
  t = runner_.v1().FolderTrees(kNs).Get(ctx_, "folder-tree");
  t->Spec.ChangedFolderId = b;
  t->Spec.ChangeTriggeredTime = nowMillisText();
  ASSERT_TRUE(runner_.v1().FolderTrees(kNs).Update(ctx_, *t));
  ASSERT_TRUE(Eventually([&] { return nodes() == want; })) << nodes().dump();
}

// The set-ups create what is missing and write nothing to an object that
// exists: the controllers' first reconciles recompute those.
TEST_P(AuthzMirrorTest, SetUpsCreateAMissingObjectAndLeaveAnExistingOneAsItIs) {
  crdv1::FolderTree ft;
  ft.ObjectMeta = json{{"name", "folder-tree"}, {"namespace", kNs}};
  ft.Spec.ChangedFolderId = 9;
  ASSERT_TRUE(runner_.v1().FolderTrees(kNs).Create(ctx_, ft));
  auto cs = crd::client::Clientset::NewForConfig(front_.Config());
  ASSERT_TRUE(cs);
  front_.Clear();
  ASSERT_TRUE(InitializeFolderTree(ctx_, **cs));
  auto got = runner_.v1().FolderTrees(kNs).Get(ctx_, "folder-tree");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Spec.ChangedFolderId, 9);
  EXPECT_EQ(got->ObjectMeta.value("generation", int64_t{0}), 1);

  ASSERT_TRUE(InitOrvaneRoles(ctx_, **cs));  // missing: created
  auto roles = runner_.v1().OrvaneRoleses(kNs).Get(ctx_, "orvane-roles");
  ASSERT_TRUE(roles);
  EXPECT_FALSE(roles->Spec.ChangeTriggeredTime.empty());
  ASSERT_TRUE(InitOrvaneRoles(ctx_, **cs));  // present: left alone
  ASSERT_TRUE(InitMembersRoles(ctx_, **cs));  // missing: created
  ASSERT_TRUE(InitMembersRoles(ctx_, **cs));  // present: left alone
  ASSERT_TRUE(InitializeFoldersAuthz(ctx_, **cs, *repos_->FolderAuthz));  // missing: created
  ASSERT_TRUE(InitializeFoldersAuthz(ctx_, **cs, *repos_->FolderAuthz));  // present: left alone
  EXPECT_EQ(runner_.v1().OrvaneRoleses(kNs).Get(ctx_, "orvane-roles")->ObjectMeta.value("generation", int64_t{0}), 1);
  // Three creations and the bindings' status of the new FoldersAuthz; nothing else.
  EXPECT_EQ(front_.Seen("POST").size(), 3u);
  EXPECT_EQ(front_.Seen("PUT").size(), 1u);
  EXPECT_TRUE(front_.Seen("PATCH").empty());
}

TEST_P(AuthzMirrorTest, OrvaneRolesListsEveryRoleAndFlagsUndecodablePermissions) {
  ASSERT_TRUE(repos_->Role->CreateRole(ctx_, MakeRole("empty", "workspace", "custom", "")));
  ASSERT_TRUE(repos_->Role->CreateRole(ctx_, MakeRole("bad", "workspace", "custom", "not json")));
  ASSERT_TRUE(OrvaneRoles()->SetupWithManager(runner_.mgr()));
  runner_.Start();
  auto status = [&] {
    auto r = runner_.v1().OrvaneRoleses(kNs).Get(ctx_, "orvane-roles");
    return r ? r->Status : crdv1::OrvaneRolesStatus{};
  };
  ASSERT_TRUE(Eventually([&] { return status().Roles.size() == 7; })) << json(status()).dump();
  json byName = json::object();
  for (const auto& r : json(status().Roles)) byName[r["name"].get<std::string>()] = r;
  EXPECT_EQ(byName["Folder Admin"], json::parse(R"({"name":"Folder Admin","authScope":"folder","type":"internal",
    "permissions":["orvane.folder.get"]})"));
  EXPECT_FALSE(byName["Admin"].contains("permissions"));  // "[]"
  EXPECT_FALSE(byName["empty"].contains("permissions"));
  EXPECT_FALSE(byName["bad"].contains("permissions"));
  auto s = status();
  auto* c = Cond(s.Conditions, "Calculated");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->status, "False");
  EXPECT_EQ(c->reason, "Initialize");
  EXPECT_EQ(c->message, "Roles is modified");
}

TEST_P(AuthzMirrorTest, MembersRolesRecomputesEveryoneAtStartAndKeepsListedMembersInPlace) {
  ASSERT_TRUE(repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-a", "a", {"Admin", "IAM Owner"}, {}));
  ASSERT_TRUE(repos_->MembersRoles->UpdateGroupGlobalRoles(ctx_, "id-b", "b", {"IAM Owner"}, {}));
  // A stale object names a member: the first reconcile recomputes everyone all the same.
  crdv1::MembersRoles mr;
  mr.ObjectMeta = json{{"name", "members-roles"}};
  mr.Spec.ChangedMemberName = "b";
  mr.Spec.ChangedMemberType = "group";
  ASSERT_TRUE(runner_.v1().MembersRoleses().Create(ctx_, mr));
  ASSERT_TRUE(MembersRoles()->SetupWithManager(runner_.mgr()));
  auto got = runner_.v1().MembersRoleses().Get(ctx_, "members-roles");
  ASSERT_TRUE(got);
  runner_.Start();

  auto members = [&] {
    auto m = runner_.v1().MembersRoleses().Get(ctx_, "members-roles");
    return m ? m->Status.Members : std::vector<crdv1::MemberRoles>{};
  };
  ASSERT_TRUE(Eventually([&] { return members().size() == 2; }));
  for (const auto& m : members()) {
    if (m.MemberName == "a") {
      EXPECT_EQ(m.MemberType, "user");
      EXPECT_EQ(std::set<std::string>(m.Roles.begin(), m.Roles.end()), (std::set<std::string>{"Admin", "IAM Owner"}));
    } else {
      EXPECT_EQ(json(m), json::parse(R"({"memberType":"group","memberName":"b","roles":["IAM Owner"],"memberId":"id-b"})"));
    }
  }
  const std::string firstName = members()[0].MemberName;

  // A new member is appended, the others keep their places.
  ASSERT_TRUE(repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-c", "c", {"Admin"}, {}));
  got = runner_.v1().MembersRoleses().Get(ctx_, "members-roles");
  got->Spec.ChangedMemberName = "c";
  got->Spec.ChangedMemberType = "user";
  got->Spec.ChangeTriggeredTime = nowMillisText();
  ASSERT_TRUE(runner_.v1().MembersRoleses().Update(ctx_, *got));
  ASSERT_TRUE(Eventually([&] { return members().size() == 3; }));
  EXPECT_EQ(members()[0].MemberName, firstName);
  EXPECT_EQ(json(members()[2]), json::parse(R"({"memberType":"user","memberName":"c","roles":["Admin"],"memberId":"id-c"})"));

  // A member whose bindings are all gone is dropped.
  ASSERT_TRUE(repos_->MembersRoles->UpdateGroupGlobalRoles(ctx_, "id-b", "b", {}, {"IAM Owner"}));
  got = runner_.v1().MembersRoleses().Get(ctx_, "members-roles");
  got->Spec.ChangedMemberName = "b";
  got->Spec.ChangedMemberType = "group";
  got->Spec.ChangeTriggeredTime = nowMillisText() + "1";
  ASSERT_TRUE(runner_.v1().MembersRoleses().Update(ctx_, *got));
  ASSERT_TRUE(Eventually([&] { return members().size() == 2; }));
  for (const auto& m : members()) EXPECT_NE(m.MemberName, "b");
}

// A reconcile sees only the spec's last marker, however many triggers came
// before it: the status must still hold every change in the database.
TEST_P(AuthzMirrorTest, AReconcileRecomputesEveryFolderAndMemberWhateverTheSpecNames) {
  const int64_t a = NewNode("a", 1, false);
  const int64_t b = NewNode("b", 1, false);
  const int64_t wa = NewNode("wa", a, true);
  Bind("u", "user", a, "Folder Admin");
  Bind("g", "group", b, "Folder Viewer");
  ASSERT_TRUE(repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-x", "x", {"Admin"}, {}));
  ASSERT_TRUE(repos_->MembersRoles->UpdateGroupGlobalRoles(ctx_, "id-y", "y", {"IAM Owner"}, {}));
  auto cs = crd::client::Clientset::NewForConfig(front_.Config());
  ASSERT_TRUE(cs);
  ASSERT_TRUE(InitializeFoldersAuthz(ctx_, **cs, *repos_->FolderAuthz));
  ASSERT_TRUE(InitMembersRoles(ctx_, **cs));
  auto fa = FoldersAuthz();
  auto mr = MembersRoles();
  // The manager is not started: reconciles are called here, one at a time.
  ASSERT_TRUE(fa->Reconcile(ctx_, {kNs, "folders-authz"}));
  fa->Toucher->Drain(ctx_);
  ASSERT_TRUE(mr->Reconcile(ctx_, {"", "members-roles"}));
  auto wsGeneration = [&] {
    auto w = runner_.v1().Workspaces().Get(ctx_, std::to_string(wa));
    return w ? w->ObjectMeta.value("generation", int64_t{0}) : 0;
  };
  const int64_t touchedBefore = wsGeneration();
  ASSERT_GE(touchedBefore, 1);

  // Folder a loses its binding and b gains one, but the spec names b only.
  Unbind("u", "user", a, "Folder Admin");
  Bind("v", "user", b, "Folder Admin");
  auto obj = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
  ASSERT_TRUE(obj);
  obj->Spec.ChangedFolderId = b;
  obj->Spec.ChangeTriggeredTime = nowMillisText();
  ASSERT_TRUE(runner_.v1().FoldersAuthzes(kNs).Update(ctx_, *obj));
  auto r = fa->Reconcile(ctx_, {kNs, "folders-authz"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->requeue_after.count(), 0);
  EXPECT_EQ(fa->Toucher->Waiting(), 1u);  // handed over, not touched yet
  fa->Toucher->Drain(ctx_);
  EXPECT_EQ(fa->Toucher->Waiting(), 0u);
  std::set<std::string> entries;
  auto written = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
  ASSERT_TRUE(written);
  for (const auto& e : written->Status.MembersRolesFolders) {
    entries.insert(gofmt::Sprintf("%s-%s %s @%d", e.MemberName, e.MemberType, e.Role, e.FolderID));
  }
  EXPECT_EQ(entries, (std::set<std::string>{gofmt::Sprintf("g-group Folder Viewer @%d", b),
                                            gofmt::Sprintf("v-user Folder Admin @%d", b)}));
  // The workspace below the changed folder a was touched, though a was not named.
  EXPECT_GT(wsGeneration(), touchedBefore);
  EXPECT_TRUE(fa->PendingTouches().empty());

  // x loses its platform role and z gains one; the spec names z only.
  ASSERT_TRUE(repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-x", "x", {}, {"Admin"}));
  ASSERT_TRUE(repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-z", "z", {"Admin"}, {}));
  auto m = runner_.v1().MembersRoleses().Get(ctx_, "members-roles");
  ASSERT_TRUE(m);
  m->Spec.ChangedMemberName = "z";
  m->Spec.ChangedMemberType = "user";
  m->Spec.ChangeTriggeredTime = nowMillisText();
  ASSERT_TRUE(runner_.v1().MembersRoleses().Update(ctx_, *m));
  ASSERT_TRUE(mr->Reconcile(ctx_, {"", "members-roles"}));
  EXPECT_EQ(json(runner_.v1().MembersRoleses().Get(ctx_, "members-roles")->Status.Members), json::parse(R"([
    {"memberType":"group","memberName":"y","roles":["IAM Owner"],"memberId":"id-y"},
    {"memberType":"user","memberName":"z","roles":["Admin"],"memberId":"id-z"}])"));
}

// Many revocations at once, each followed by its trigger as the services
// send it, with the controllers running: once they have settled, no revoked
// binding is left in either mirror, and every workspace below a changed
// folder was touched.
TEST_P(AuthzMirrorTest, RevocationsReleasedTogetherAllLeaveTheMirrors) {
  constexpr int kChanges = 24;
  std::vector<int64_t> folders, workspaces;
  for (int i = 0; i < kChanges; ++i) {
    folders.push_back(NewNode("f" + std::to_string(i), 1, false));
    workspaces.push_back(NewNode("w" + std::to_string(i), folders.back(), true));
    Bind("u" + std::to_string(i), "user", folders.back(), "Folder Admin");
    ASSERT_TRUE(repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-p" + std::to_string(i), "p" + std::to_string(i),
                                                           {"Admin"}, {}));
  }
  Bind("keep", "group", 1, "Folder Viewer");
  ASSERT_TRUE(repos_->MembersRoles->UpdateGroupGlobalRoles(ctx_, "id-keep", "keep", {"IAM Owner"}, {}));
  ASSERT_TRUE(FoldersAuthz()->SetupWithManager(runner_.mgr()));
  ASSERT_TRUE(MembersRoles()->SetupWithManager(runner_.mgr()));
  runner_.Start();
  auto generation = [&](int64_t ws) {
    auto w = runner_.v1().Workspaces().Get(ctx_, std::to_string(ws));
    return w ? w->ObjectMeta.value("generation", int64_t{0}) : 0;
  };
  auto members = [&] {
    auto got = runner_.v1().MembersRoleses().Get(ctx_, "members-roles");
    return got ? got->Status.Members.size() : 0;
  };
  auto bindings = [&] {
    auto got = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
    return got ? got->Status.MembersRolesFolders.size() : 0;
  };
  ASSERT_TRUE(Eventually([&] { return members() == kChanges + 1 && bindings() == kChanges + 1; }));
  ASSERT_TRUE(Eventually([&] {
    for (int64_t ws : workspaces) {
      if (generation(ws) == 0) return false;
    }
    return true;
  }));
  std::vector<int64_t> before;
  for (int64_t ws : workspaces) before.push_back(generation(ws));

  auto cs = crd::client::Clientset::NewForConfig(front_.Config());
  ASSERT_TRUE(cs);
  repository::AuthzChangeTriggerKubeClient trigger(*cs);
  std::latch go(2 * kChanges);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kChanges; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      domain::MemberRoleFolder m;
      m.MemberName = "u" + std::to_string(i);
      m.MemberType = "user";
      m.FolderId = folders[i];
      m.RoleName = "Folder Admin";
      if (!repos_->FolderAuthz->Deauthorize(ctx_, m) || !trigger.TriggerFoldersAuthzChange(ctx_, folders[i])) ++failures;
    });
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      const std::string name = "p" + std::to_string(i);
      if (!repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-" + name, name, {}, {"Admin"}) ||
          !trigger.TriggerMembersRolesChange(ctx_, name, "user")) {
        ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);

  ASSERT_TRUE(Eventually([&] { return members() == 1 && bindings() == 1; }, 30s))
      << members() << " members, " << bindings() << " bindings";
  EXPECT_EQ(runner_.v1().MembersRoleses().Get(ctx_, "members-roles")->Status.Members[0].MemberName, "keep");
  EXPECT_EQ(runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz")->Status.MembersRolesFolders[0].MemberName,
            "keep");
  EXPECT_TRUE(Eventually([&] {
    for (int i = 0; i < kChanges; ++i) {
      if (generation(workspaces[i]) <= before[i]) return false;
    }
    return true;
  }, 30s));
}

TEST_P(AuthzMirrorTest, AnUpdateConflictRequeuesAfterTenSecondsWithoutError) {
  const int64_t f = NewNode("f", 1, false);
  const int64_t ws = NewNode("ws", f, true);
  // A platform binding, so that the MembersRoles reconcile has a status to write.
  ASSERT_TRUE(repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-a", "a", {"Admin"}, {}));
  auto cs = crd::client::Clientset::NewForConfig(front_.Config());
  ASSERT_TRUE(cs);
  ASSERT_TRUE(InitializeFoldersAuthz(ctx_, **cs, *repos_->FolderAuthz));
  ASSERT_TRUE(InitializeFolderTree(ctx_, **cs));
  ASSERT_TRUE(InitOrvaneRoles(ctx_, **cs));
  ASSERT_TRUE(InitMembersRoles(ctx_, **cs));
  crdv1::Workspace w;
  w.ObjectMeta = json{{"name", std::to_string(ws)}};
  ASSERT_TRUE(runner_.v1().Workspaces().Create(ctx_, w));

  // The manager is not started: the client reads straight from the server.
  struct Case {
    std::string name;
    controller::Request req;
    std::string conflictOn;
    std::function<Result<controller::ReconcileResult>(const Context&, const controller::Request&)> reconcile;
    int conflicts = 1;  // the folder bindings' status write is retried at once on a fresh read first
  };
  auto fa = FoldersAuthz();
  auto ft = FolderTree();
  auto orr = OrvaneRoles();
  auto mr = MembersRoles();
  const std::vector<Case> cases = {
      {"FoldersAuthz status", {kNs, "folders-authz"}, "/foldersauthzes/folders-authz/status",
       [&](auto& c, auto& r) { return fa->Reconcile(c, r); }, 1 + FoldersAuthzReconciler::kStatusConflictRetries},
      {"FolderTree", {kNs, "folder-tree"}, "/status", [&](auto& c, auto& r) { return ft->Reconcile(c, r); }},
      {"OrvaneRoles", {kNs, "orvane-roles"}, "/status", [&](auto& c, auto& r) { return orr->Reconcile(c, r); }},
      {"MembersRoles", {"", "members-roles"}, "/status", [&](auto& c, auto& r) { return mr->Reconcile(c, r); }},
  };
  for (const auto& c : cases) {
    front_.ConflictNextPuts(c.conflicts, c.conflictOn);
    log::testing::CaptureStderr logs;
    auto r = c.reconcile(ctx_, c.req);
    logs.Restore();
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->requeue_after, std::chrono::seconds(10)) << c.name;
    // A conflict is a warning at info level, never an error.
    EXPECT_NE(logs.Text().find("update conflict"), std::string::npos) << c.name << logs.Text();
    EXPECT_EQ(logs.Text().find("ERROR"), std::string::npos) << c.name << logs.Text();
    // Without a conflict the same request is done.
    auto again = c.reconcile(ctx_, c.req);
    ASSERT_TRUE(again) << c.name << ": " << again.error().text();
    EXPECT_EQ(again->requeue_after.count(), 0) << c.name;
  }
  // A conflict that does not last is written through at once: a revocation
  // must not wait for the requeue. A new binding gives the reconcile a
  // status to write (a current one is left alone).
  {
    Bind("late", "user", f, "Folder Viewer");
    front_.ConflictNextPuts(1, "/foldersauthzes/folders-authz/status");
    log::testing::CaptureStderr logs;
    auto r = fa->Reconcile(ctx_, {kNs, "folders-authz"});
    logs.Restore();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->requeue_after.count(), 0);
    EXPECT_NE(logs.Text().find("update conflict"), std::string::npos) << logs.Text();
  }
  // The workspace below was handed to the toucher: a touch that meets a
  // conflict stays queued (a warning, no error), the next pass touches it.
  ASSERT_EQ(fa->Toucher->Waiting(), 1u);
  front_.ConflictNextPuts(1, "/workspaces/" + std::to_string(ws));
  {
    log::testing::CaptureStderr logs;
    fa->Toucher->Drain(ctx_);
    logs.Restore();
    EXPECT_NE(logs.Text().find("update conflict"), std::string::npos) << logs.Text();
    EXPECT_EQ(logs.Text().find("ERROR"), std::string::npos) << logs.Text();
  }
  EXPECT_EQ(fa->Toucher->Waiting(), 1u);
  fa->Toucher->Drain(ctx_);
  EXPECT_EQ(fa->Toucher->Waiting(), 0u);

  // A missing object is done, not an error.
  auto gone = ft->Reconcile(ctx_, {kNs, "no-such-tree"});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->requeue_after.count(), 0);
}

// A trigger made before the process started was answered then, or falls to
// the workspace controller's pass over every workspace at its start: with
// that controller in the process, its workspaces are not handed over again.
TEST_P(AuthzMirrorTest, ATriggerOlderThanTheProcessIsLeftToTheWorkspaceControllersStartPass) {
  const int64_t f = NewNode("f", 1, false);
  NewNode("ws", f, true);
  auto cs = crd::client::Clientset::NewForConfig(front_.Config());
  ASSERT_TRUE(cs);
  ASSERT_TRUE(InitializeFoldersAuthz(ctx_, **cs, *repos_->FolderAuthz));
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto fa = FoldersAuthz();
  fa->Toucher = std::make_shared<WorkspaceToucher>(&runner_.mgr().GetClient());
  std::vector<std::string> recomputed;
  fa->Toucher->SetRecompute([&](const std::string& name) { recomputed.push_back(name); });
  fa->Started = later;  // as if the process began after the set-up's trigger
  ASSERT_TRUE(fa->Reconcile(ctx_, {kNs, "folders-authz"}));
  EXPECT_EQ(fa->Toucher->Waiting(), 0u);

  // A trigger made while the process runs is answered.
  auto obj = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
  ASSERT_TRUE(obj);
  obj->Spec.ChangedFolderId = f;
  obj->Spec.ChangeTriggeredTime = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>((later + std::chrono::minutes(1)).time_since_epoch()).count());
  ASSERT_TRUE(runner_.v1().FoldersAuthzes(kNs).Update(ctx_, *obj));
  ASSERT_TRUE(fa->Reconcile(ctx_, {kNs, "folders-authz"}));
  EXPECT_EQ(fa->Toucher->Waiting(), 1u);

  // Without a workspace controller in the process an old trigger is handed over.
  auto alone = FoldersAuthz();
  alone->Started = later + std::chrono::hours(1);
  ASSERT_TRUE(alone->Reconcile(ctx_, {kNs, "folders-authz"}));
  EXPECT_EQ(alone->Toucher->Waiting(), 1u);
}

// Each mirror reconciled again over the status it wrote sends no write;
// a change in its table gives one.
TEST_P(AuthzMirrorTest, AReconcileOverACurrentMirrorWritesNothing) {
  const int64_t f = NewNode("f", 1, false);
  Bind("u", "user", f, "Folder Admin");
  ASSERT_TRUE(repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-a", "a", {"Admin"}, {}));
  auto cs = crd::client::Clientset::NewForConfig(front_.Config());
  ASSERT_TRUE(cs);
  ASSERT_TRUE(InitializeFoldersAuthz(ctx_, **cs, *repos_->FolderAuthz));
  ASSERT_TRUE(InitializeFolderTree(ctx_, **cs));
  ASSERT_TRUE(InitOrvaneRoles(ctx_, **cs));
  ASSERT_TRUE(InitMembersRoles(ctx_, **cs));
  auto fa = FoldersAuthz();
  auto ft = FolderTree();
  auto orr = OrvaneRoles();
  auto mr = MembersRoles();
  struct Case {
    std::string name;
    controller::Request req;
    std::function<Result<controller::ReconcileResult>(const Context&, const controller::Request&)> reconcile;
    std::function<void()> change;  // a change in the table this mirror follows
  };
  const std::vector<Case> cases = {
      {"FoldersAuthz", {kNs, "folders-authz"}, [&](auto& c, auto& r) { return fa->Reconcile(c, r); },
       [&] { Bind("v", "user", f, "Folder Viewer"); }},
      {"FolderTree", {kNs, "folder-tree"}, [&](auto& c, auto& r) { return ft->Reconcile(c, r); },
       [&] { NewNode("g", f, false); }},
      {"OrvaneRoles", {kNs, "orvane-roles"}, [&](auto& c, auto& r) { return orr->Reconcile(c, r); },
       [&] { ASSERT_TRUE(repos_->Role->CreateRole(ctx_, MakeRole("extra", "folder", "custom", "[]"))); }},
      {"MembersRoles", {"", "members-roles"}, [&](auto& c, auto& r) { return mr->Reconcile(c, r); },
       [&] { ASSERT_TRUE(repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-b", "b", {"Admin"}, {})); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.reconcile(ctx_, c.req)) << c.name;
    front_.Clear();
    ASSERT_TRUE(c.reconcile(ctx_, c.req)) << c.name;
    ASSERT_TRUE(c.reconcile(ctx_, c.req)) << c.name;
    EXPECT_TRUE(front_.Seen("PUT").empty()) << c.name;
    c.change();
    ASSERT_TRUE(c.reconcile(ctx_, c.req)) << c.name;
    ASSERT_TRUE(c.reconcile(ctx_, c.req)) << c.name;
    EXPECT_EQ(front_.Seen("PUT", "/status").size(), 1u) << c.name;
  }
}

// Terms of leadership cut again and again while grants, revocations and
// platform-role changes flow with their triggers, as the services send
// them: after each cut the manager leads again, and once the writes pause
// each mirror equals the database. A controller whose queue kept a key of
// the old term marked but not queued would never reconcile that key again,
// and its mirror would stay behind from then on.
TEST_P(AuthzMirrorTest, EveryTermMirrorsEveryChangeWhileTermsAreCutUnderWrites) {
  constexpr int kTerms = 150;
  constexpr int kFolders = 6;
  const std::string leaseName = "orvane-controller-manager-test";
  cmtest::ManagerRunner elected(front_, [&](controller::ManagerOptions& o) {
    o.leader_election = true;
    o.leader_election_id = leaseName;
    o.leader_election_namespace = kNs;
    o.leader_election_identity = "replica";
    o.lease_duration = 1000ms;
    o.renew_deadline = 400ms;
    o.retry_period = 20ms;
  });
  std::vector<int64_t> folders;
  for (int i = 0; i < kFolders; ++i) folders.push_back(NewNode("t" + std::to_string(i), 1, false));
  auto fa = std::make_shared<FoldersAuthzReconciler>();
  fa->Client = &elected.mgr().GetClient();
  fa->Scheme = elected.mgr().scheme();
  fa->FolderAuthzRepo = repos_->FolderAuthz;
  fa->FolderDBRepo = repos_->FolderDB;
  auto mr = std::make_shared<MembersRolesReconciler>();
  mr->Client = &elected.mgr().GetClient();
  mr->Scheme = elected.mgr().scheme();
  mr->MembersRolesRepo = repos_->MembersRoles;
  ASSERT_TRUE(fa->SetupWithManager(elected.mgr()));
  ASSERT_TRUE(mr->SetupWithManager(elected.mgr()));
  elected.Start();

  auto cs = crd::client::Clientset::NewForConfig(front_.Config());
  ASSERT_TRUE(cs);
  repository::AuthzChangeTriggerKubeClient trigger(*cs);
  auto rest = kube::RESTClientSet::NewForConfig(front_.Config());
  ASSERT_TRUE(rest);
  auto leaseRest = (*rest)->For({"coordination.k8s.io", "v1"});
  ASSERT_TRUE(leaseRest);
  kube::ResourceClient leases(*leaseRest, kube::LeaseResource(), kNs);
  auto setHolder = [&](const std::string& holder) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto lease = leases.Get(ctx_, leaseName);
      if (!lease) continue;
      (*lease)["spec"]["holderIdentity"] = holder;
      (*lease)["spec"]["leaseDurationSeconds"] = 1;
      (*lease)["spec"]["renewTime"] = controller::FormatMicroTime(std::chrono::system_clock::now());
      if (leases.Update(ctx_, *lease)) return true;  // else the replica renewed meanwhile
    }
    return false;
  };
  auto leadsAndRuns = [&] { return elected.mgr().IsLeader() && bool(elected.mgr().ControllersReady()); };

  // What each mirror should say: the folder bindings from the database; the
  // members holding a platform role, as written.
  std::mutex modelMu;
  std::set<std::string> platformMembers;
  auto folderRows = [&] {
    std::set<std::string> out;
    auto rows = repos_->FolderAuthz->ListAllFolderAuthz(ctx_);
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return out;
    for (const auto& r : *rows) out.insert(r.MemberName + "@" + std::to_string(r.FolderId) + ":" + r.RoleName);
    return out;
  };
  auto folderMirror = [&] {
    std::set<std::string> out;
    auto got = runner_.v1().FoldersAuthzes(kNs).Get(ctx_, "folders-authz");
    if (!got) return out;
    for (const auto& e : got->Status.MembersRolesFolders) {
      out.insert(e.MemberName + "@" + std::to_string(e.FolderID) + ":" + e.Role);
    }
    return out;
  };
  auto membersMirror = [&] {
    std::set<std::string> out;
    auto got = runner_.v1().MembersRoleses().Get(ctx_, "members-roles");
    if (!got) return out;
    for (const auto& m : got->Status.Members) {
      if (!m.Roles.empty()) out.insert(m.MemberName);
    }
    return out;
  };

  // The writers: each flips its member's folder binding and platform role,
  // sending the triggers, until paused for a comparison.
  std::atomic<bool> paused{false}, done{false};
  std::atomic<int> busy{0}, failures{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      bool held = false;
      int n = 0;
      while (!done.load()) {
        if (paused.load()) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        ++busy;
        if (!paused.load()) {
          const std::string name = "w" + std::to_string(w);
          // A grant, then its revocation, on one folder; then the next folder.
          const int64_t folder = folders[(w + n / 2) % kFolders];
          domain::MemberRoleFolder m;
          m.MemberName = name;
          m.MemberType = "user";
          m.FolderId = folder;
          m.RoleName = "Folder Viewer";
          bool ok = false;
          if (n % 2 == 0) {
            ok = bool(repos_->FolderAuthz->Authorize(ctx_, domain::MemberRoles{"id-" + name, name, "user", folder,
                                                                              {"Folder Viewer"}}));
          } else {
            ok = bool(repos_->FolderAuthz->Deauthorize(ctx_, m));
          }
          if (!ok || !trigger.TriggerFoldersAuthzChange(ctx_, folder)) ++failures;
          held = !held;
          auto r = held ? repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-" + name, name, {"Admin"}, {})
                        : repos_->MembersRoles->UpdateUserGlobalRoles(ctx_, "id-" + name, name, {}, {"Admin"});
          if (!r || !trigger.TriggerMembersRolesChange(ctx_, name, "user")) ++failures;
          std::lock_guard lock(modelMu);
          if (held) platformMembers.insert(name);
          else platformMembers.erase(name);
          ++n;
        }
        --busy;
      }
    });
  }

  // However the test ends, the writers stop before what they use goes.
  struct StopWriters {
    std::atomic<bool>& done;
    ~StopWriters() { done = true; }
  } stopWriters{done};

  ASSERT_TRUE(Eventually(leadsAndRuns, 30s));
  int behind = 0;
  for (int term = 0; term < kTerms && behind == 0; ++term) {
    // Let writes reach the running term, then cut it.
    const auto writesBefore = front_.Seen("PATCH").size() + front_.Seen("PUT").size();
    ASSERT_TRUE(Eventually([&] { return front_.Seen("PATCH").size() + front_.Seen("PUT").size() > writesBefore + 4; }));
    ASSERT_TRUE(setHolder("intruder")) << "term " << term;
    ASSERT_TRUE(Eventually([&] { return !elected.mgr().IsLeader(); }, 20s)) << "term " << term;
    ASSERT_TRUE(setHolder("")) << "term " << term;  // released: the replica takes it again
    ASSERT_TRUE(Eventually(leadsAndRuns, 20s)) << "term " << term;
    // Compare with the writes paused.
    paused = true;
    ASSERT_TRUE(Eventually([&] { return busy.load() == 0; }));
    std::set<std::string> wantMembers;
    {
      std::lock_guard lock(modelMu);
      wantMembers = platformMembers;
    }
    const auto wantFolders = folderRows();
    if (!Eventually([&] { return folderMirror() == wantFolders && membersMirror() == wantMembers; }, 20s)) {
      ++behind;
      ADD_FAILURE() << "after term " << term << " a mirror stays behind the database: folder bindings "
                    << json(folderMirror()).dump() << " for " << json(wantFolders).dump() << ", members "
                    << json(membersMirror()).dump() << " for " << json(wantMembers).dump();
    }
    paused = false;
    // Each term trims the request log the write count reads.
    front_.Clear();
  }
  done = true;
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, AuthzMirrorTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

// Roles whose first listing fails by throwing, as a fault inside a store would.
class ThrowingOnceRoles : public domain::IRoleRepository {
 public:
  std::atomic<int> calls{0};
  Result<void> CreateRole(const Context&, const domain::Role&) override { return Fail("unused"); }
  Result<void> DeleteRole(const Context&, const std::string&) override { return Fail("unused"); }
  Result<domain::Role> GetRole(const Context&, const domain::Role&) override { return Fail("unused"); }
  Result<std::vector<domain::Role>> ListAllRoles(const Context&) override {
    if (calls.fetch_add(1) == 0) throw std::runtime_error("store fault");
    return std::vector<domain::Role>{MakeRole("Admin", "platform", "internal", "[\"orvane.user.get\"]")};
  }
  Result<domain::RoleNamePage> ListRoleNames(const Context&, const std::string&, int, int,
                                             const std::string&) override {
    return Fail("unused");
  }
  Result<domain::RolePage> ListRoles(const Context&, const std::string&, const std::string&, const std::string&, int,
                                     int) override {
    return Fail("unused");
  }
  Result<void> UpdateRole(const Context&, const domain::Role&) override { return Fail("unused"); }
};

TEST(MirrorControllerRecovery, AReconcileThatThrowsIsRetriedAndTheManagerGoesOn) {
  cmtest::KubeFront front;
  cmtest::ManagerRunner runner(front);
  auto roles = std::make_shared<ThrowingOnceRoles>();
  auto rec = std::make_shared<OrvaneRolesReconciler>();
  rec->Client = &runner.mgr().GetClient();
  rec->RolesRepo = roles;
  ASSERT_TRUE(rec->SetupWithManager(runner.mgr()));
  runner.Start();
  ASSERT_TRUE(Eventually([&] {
    auto r = runner.v1().OrvaneRoleses(kNs).Get(Context::Background(), "orvane-roles");
    return r && r->Status.Roles.size() == 1;
  }));
  EXPECT_GE(roles->calls.load(), 2);
}

}  // namespace
}  // namespace authz_mirror_controllers_test
}  // namespace orvane::controller_manager
