// The group service over the real stores: groups and memberships in the
// identity-server stand-in (in process), platform and folder bindings in
// PostgreSQL and MariaDB, and a recording stand-in of the change triggers
// that can be made to fail.
#include "internal/service/group_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/group_keycloak.h"
#include "internal/repository/members_roles_db.h"
#include "internal/repository/role_db.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// The tests prepare bindings through platform_ and folders_ directly when they want no
// announcement: only svc_ is given the recorder, so whatever triggers_ holds was sent by the
// service. Guard and Memberships stay null, so withLiveGroup reads the group straight from the
// store and takes no lock.
class GroupServiceTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failed base set-up has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    identity_.Start();
    if (HasFatalFailure()) return;
    kc_ = identity_.client();

    roles_ = std::make_shared<repository::RoleDBRepository>(db_);
    platform_ = std::make_shared<repository::MembersRolesDBRepository>(db_);
    folders_ = std::make_shared<repository::FolderAuthzDBRepository>(db_);
    triggers_ = std::make_shared<testsupport::TriggerRecorder>();
    // The factory takes the stores in another order than the constructor. The client set may be
    // null because no operation uses it.
    svc_ = NewGroupService(std::make_shared<repository::GroupKeycloak>(kc_), platform_, folders_, triggers_, nullptr);

    // Three platform roles and one folder role: the platform listings below count to three, and
    // "Folder Admin" serves both for folder bindings and as the role a platform binding must
    // refuse.
    SeedRoles({{"Admin", "internal", "platform"},
               {"IAM Owner", "internal", "platform"},
               {"auditor", "custom", "platform"},
               {"Folder Admin", "internal", "folder"}});
  }

  std::string NewUser(const std::string& name) {
    return kc_->CreateUser(ctx_, kv::User(Json{{"username", name}, {"enabled", true}})).value();
  }
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value; after a failure the test goes on with an empty id.
  std::string NewGroup(const std::string& name) {
    auto id = svc_->CreateGroup(ctx_, name, "");
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }
  // Platform bindings of a member as "name/type/role", sorted.
  Strings PlatformBindings(const std::string& memberName, const std::string& memberType) {
    auto rows = platform_->GetMemberGlobalRoles(ctx_, memberName, memberType).value();
    Strings out;
    for (const auto& r : rows) out.push_back(r.SubjectName + "/" + r.SubjectType.value + "/" + r.Role->Name);
    // Sorted byte by byte, so capitals come before small letters: "IAM Owner" stands before
    // "auditor" in the expected lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t FolderBindings(const std::string& memberName, const std::string& memberType) {
    int64_t n = 0;
    // Kept in a local, so that the list outlives the loop whatever value() returns for a temporary
    // result.
    const auto bindings = folders_->ListFolderAuthzByFolderId(ctx_, 1).value();
    for (const auto& b : bindings) {
      // The comparison adds 1 or 0. Name and type must both match, which keeps a user and a group
      // of the same name apart.
      n += b.MemberName == memberName && b.MemberType == memberType;
    }
    return n;
  }
  // Binds on folder 1, the root, which is the one folder that FolderBindings reads.
  void BindFolder(const std::string& id, const std::string& name, const std::string& type) {
    auto r = folders_->Authorize(ctx_, {id, name, type, 1, {"Folder Admin"}});
    ASSERT_TRUE(r) << r.error().text();
  }
  // The role names of a listing with their binding ids reduced to held (+) or not (-).
  static Strings Names(const domain::CheckedGlobalRolePage& page) {
    // The page's own order is kept, so a test that compares the result unsorted checks the order
    // of the listing too.
    Strings out;
    for (const auto& r : page.Roles) out.push_back((r.Authorized() ? "+" : "-") + r.Role->Name);
    return out;
  }

  const Context ctx_ = Context::Background();
  std::shared_ptr<keycloak::KeycloakClient> kc_;
  std::shared_ptr<repository::RoleDBRepository> roles_;
  std::shared_ptr<repository::MembersRolesDBRepository> platform_;
  std::shared_ptr<repository::FolderAuthzDBRepository> folders_;
  std::shared_ptr<testsupport::TriggerRecorder> triggers_;
  std::shared_ptr<GroupService> svc_;
};

TEST_P(GroupServiceTest, GroupsAndMembershipsLiveInTheIdentityServerAndFireNoTrigger) {
  const std::string dev = NewGroup("dev");
  ASSERT_TRUE(svc_->CreateGroup(ctx_, "ops", "operators"));
  auto taken = svc_->CreateGroup(ctx_, "dev", "");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text().find("already exists"), std::string::npos) << taken.error().text();
  // The store's wrapping keeps the identity server's answer for the handler.
  EXPECT_TRUE(keycloak::IsAlreadyExists(taken.error())) << taken.error().text();

  // "ann" is part of both ann and anna but not of bob, who is also taken out again before the
  // members are listed.
  const std::string ann = NewUser("ann"), anna = NewUser("anna"), bob = NewUser("bob");
  for (const auto& u : {ann, anna, bob}) ASSERT_TRUE(svc_->AddUserToGroup(ctx_, dev, u));
  ASSERT_TRUE(svc_->DeleteUserFromGroup(ctx_, dev, bob));

  auto members = svc_->GroupMembers(ctx_, dev, "ann", 1, 10).value();
  EXPECT_EQ(members.Total, 2);  // ann and anna pass the filter; the page skips one
  ASSERT_EQ(members.Users.size(), 1u);

  // The group has no bindings, so this rename moves no rows and announces nothing; that is why the
  // recorder can still be empty at the end of the test.
  ASSERT_TRUE(svc_->UpdateGroup(ctx_, dev, std::string("devs"), std::nullopt));
  // A nullopt leaves its field alone: the name stays "devs" here, as the description was left by
  // the call before. Without a name UpdateGroup returns before it touches the bindings.
  ASSERT_TRUE(svc_->UpdateGroup(ctx_, dev, std::nullopt, std::string("developers")));
  auto g = svc_->GetGroup(ctx_, dev).value();
  EXPECT_EQ(g.Name, "devs");
  EXPECT_EQ(g.Description, "developers");
  EXPECT_EQ(g.UserCount, 2u);

  // The search finds "devs" by a part of its name and leaves out "ops", in the rows and in the
  // total alike.
  auto listed = svc_->ListGroups(ctx_, "dev", 0, 10).value();
  ASSERT_EQ(listed.Groups.size(), 1u);
  EXPECT_EQ(listed.Groups[0].Id, dev);
  EXPECT_EQ(listed.Total, 1);

  // The identity server's errors come back as they are.
  EXPECT_EQ(svc_->GetGroup(ctx_, "ghost").error().text(), "404 Not Found: Could not find group by id");
  EXPECT_EQ(svc_->AddUserToGroup(ctx_, "ghost", ann).error().text(), "404 Not Found: Could not find group by id");
  EXPECT_TRUE(triggers_->Calls().empty());
}

TEST_P(GroupServiceTest, DeleteGroupRemovesItsBindingsFirstAndAnnouncesOnlyWhatWentAway) {
  struct Case {
    const char* name;
    bool platform, folder;
    Strings triggers;
  } cases[] = {
      {"no bindings", false, false, {}},
      {"platform only", true, false, {"members-roles g1 group"}},
      {"folder only", false, true, {"folders-authz 1"}},
      {"both", true, true, {"members-roles g3 group", "folders-authz 1"}},
  };
  // The number goes up with each case, which gives the names g0 to g3; the expected triggers of
  // "platform only" and "both" therefore name g1 and g3.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "g" + std::to_string(n++);
    const std::string id = NewGroup(name);
    // A user of the same name is another member: its bindings stay.
    BindFolder("u-" + name, name, "user");
    // Platform and folder bindings alike are given to the user under its own id "u-g0" and the
    // group's name "g0", so that a removal by name alone, without the member type, would show.
    ASSERT_TRUE(platform_->UpdateUserGlobalRoles(ctx_, "u-" + name, name, {"Admin"}, {}));
    if (c.platform) {
      // Two roles make two rows, yet one platform announcement is expected: DeleteGroup announces
      // a kind of binding once, not each row.
      ASSERT_TRUE(platform_->UpdateGroupGlobalRoles(ctx_, id, name, {"Admin", "auditor"}, {}));
    }
    if (c.folder) BindFolder(id, name, "group");
    // The recorder still holds the calls of the earlier cases, so each case compares only what was
    // added after this point.
    const auto before = triggers_->Calls().size();

    ASSERT_TRUE(svc_->DeleteGroup(ctx_, id, name));
    auto calls = triggers_->Calls();
    EXPECT_EQ(Strings(calls.begin() + before, calls.end()), c.triggers);
    EXPECT_TRUE(PlatformBindings(name, "group").empty());
    EXPECT_EQ(FolderBindings(name, "group"), 0);
    EXPECT_EQ(PlatformBindings(name, "user"), (Strings{name + "/user/Admin"}));
    EXPECT_EQ(FolderBindings(name, "user"), 1);
    EXPECT_FALSE(svc_->GetGroup(ctx_, id));
  }
}

TEST_P(GroupServiceTest, DeleteGroupSucceedsWhenTriggersFailAndReportsTheIdentityServersError) {
  const std::string id = NewGroup("dev");
  ASSERT_TRUE(platform_->UpdateGroupGlobalRoles(ctx_, id, "dev", {"Admin"}, {}));
  BindFolder(id, "dev", "group");
  // The recorder notes a call even when it is told to fail, so the list of calls below also proves
  // that the failed platform trigger did not keep the folder trigger from being sent.
  triggers_->FailTriggers(true);
  log::testing::CaptureStderr capture;
  auto r = svc_->DeleteGroup(ctx_, id, "dev");
  capture.Restore();
  // DeleteGroup only logs a trigger's error; its result is that of the group's own removal in the
  // identity server.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(capture.Text().find("trigger members roles change error: kube api unreachable"), std::string::npos)
      << capture.Text();
  EXPECT_NE(capture.Text().find("trigger folders authz change error: kube api unreachable"), std::string::npos)
      << capture.Text();
  EXPECT_EQ(triggers_->Calls(), (Strings{"members-roles dev group", "folders-authz 1"}));

  // Bindings left under the name of a group that is already gone are still
  // removed before the identity server's error is passed on; a repeat finds
  // nothing to remove or announce.
  triggers_->FailTriggers(false);
  // Written through the store, because the service would look the group up first and stop at the
  // 404.
  ASSERT_TRUE(platform_->UpdateGroupGlobalRoles(ctx_, id, "dev", {"IAM Owner"}, {}));
  EXPECT_EQ(svc_->DeleteGroup(ctx_, id, "dev").error().text(), "404 Not Found: Could not find group by id");
  EXPECT_TRUE(PlatformBindings("dev", "group").empty());
  const auto calls = triggers_->Calls().size();
  // The call still fails with the identity server's error, but no rows went away this time, so the
  // number of calls stays as it was.
  EXPECT_FALSE(svc_->DeleteGroup(ctx_, id, "dev"));
  EXPECT_EQ(triggers_->Calls().size(), calls);
}

TEST_P(GroupServiceTest, UpdateGroupRolesBindsUnderTheCurrentNameAndAlwaysTriggers) {
  const std::string id = NewGroup("dev");
  ASSERT_TRUE(svc_->UpdateGroupRoles(ctx_, id, {"Admin", "auditor"}, {}));
  EXPECT_EQ(PlatformBindings("dev", "group"), (Strings{"dev/group/Admin", "dev/group/auditor"}));

  // A rename carries the bindings along; later ones are made under the new
  // name.
  ASSERT_TRUE(svc_->UpdateGroup(ctx_, id, std::string("devs"), std::nullopt));
  // "auditor" was bound under the old name and came along with the rename, so it stands beside the
  // newly bound "IAM Owner" while "Admin" is gone.
  ASSERT_TRUE(svc_->UpdateGroupRoles(ctx_, id, {"IAM Owner"}, {"Admin"}));
  EXPECT_TRUE(PlatformBindings("dev", "group").empty());
  EXPECT_EQ(PlatformBindings("devs", "group"), (Strings{"devs/group/IAM Owner", "devs/group/auditor"}));

  // Named in both lists: inserted, then removed.
  ASSERT_TRUE(svc_->UpdateGroupRoles(ctx_, id, {"Admin"}, {"Admin"}));
  EXPECT_EQ(PlatformBindings("devs", "group"), (Strings{"devs/group/IAM Owner", "devs/group/auditor"}));

  // Nothing to change still reads the group and announces it.
  ASSERT_TRUE(svc_->UpdateGroupRoles(ctx_, id, {}, {}));
  // One call for the first binding, one for the rename with an empty name and an empty type (hence
  // the two blanks), then one for each of the three later role updates. No folder call, since the
  // group has no folder binding.
  EXPECT_EQ(triggers_->Calls(), (Strings{"members-roles dev group", "members-roles  ", "members-roles devs group",
                                         "members-roles devs group", "members-roles devs group"}));

  // An unknown group changes nothing and fires nothing.
  EXPECT_EQ(svc_->UpdateGroupRoles(ctx_, "ghost", {"Admin"}, {}).error().text(),
            "404 Not Found: Could not find group by id");
  EXPECT_EQ(triggers_->Calls().size(), 5u);
  // The listing does not look the group up: it matches bindings by id, so an unknown id gives an
  // empty page and not an error.
  EXPECT_EQ(svc_->ListGroupRoles(ctx_, "ghost", "", "", true, 1, -1)->Total, 0);

  // A failing trigger is logged; the bindings are written.
  triggers_->FailTriggers(true);
  log::testing::CaptureStderr capture;
  auto r = svc_->UpdateGroupRoles(ctx_, id, {"Admin"}, {});
  capture.Restore();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(capture.Text().find("failed to trigger members roles change: kube api unreachable"), std::string::npos)
      << capture.Text();
  // "Admin" is there although its trigger failed, because the bindings are written before the
  // trigger is sent and are not taken back.
  EXPECT_EQ(PlatformBindings("devs", "group"),
            (Strings{"devs/group/Admin", "devs/group/IAM Owner", "devs/group/auditor"}));
}

TEST_P(GroupServiceTest, UpdateGroupRolesBindsPlatformRolesOnlyAndEachOnce) {
  const std::string id = NewGroup("dev");
  struct Case {
    Strings add;
    std::string error;
  } cases[] = {
      {{"Admin", "Folder Admin"}, "Folder Admin is not a platform roleName"},
      {{"ghost"}, "role is not exists"},
      {{"admin"}, "role is not exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = svc_->UpdateGroupRoles(ctx_, id, c.add, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(PlatformBindings("dev", "group").empty());
  // The trigger comes after the bindings are written, so a refused update returns before it.
  EXPECT_TRUE(triggers_->Calls().empty());

  // Repeats within one list and a second call for a role already held both leave a single row; a
  // second one would show up in the list of bindings below.
  ASSERT_TRUE(svc_->UpdateGroupRoles(ctx_, id, {"Admin", "Admin", "Admin"}, {}));
  ASSERT_TRUE(svc_->UpdateGroupRoles(ctx_, id, {"Admin"}, {}));
  EXPECT_EQ(PlatformBindings("dev", "group"), (Strings{"dev/group/Admin"}));
  EXPECT_EQ(svc_->ListGroupRoles(ctx_, id, "", "", false, 1, -1)->Authed, 1);
}

TEST_P(GroupServiceTest, ARenameCarriesTheBindingsAndANewGroupOfTheOldNameInheritsNothing) {
  const std::string id = NewGroup("dev");
  ASSERT_TRUE(svc_->UpdateGroupRoles(ctx_, id, {"Admin"}, {}));
  BindFolder(id, "dev", "group");
  auto before = triggers_->Calls().size();

  ASSERT_TRUE(svc_->UpdateGroup(ctx_, id, std::string("devs"), std::nullopt));
  auto calls = triggers_->Calls();
  // The platform mirror is computed whole (two names changed); the folder
  // one from the root.
  EXPECT_EQ(Strings(calls.begin() + before, calls.end()), (Strings{"members-roles  ", "folders-authz 1"}));
  EXPECT_TRUE(PlatformBindings("dev", "group").empty());
  EXPECT_EQ(PlatformBindings("devs", "group"), (Strings{"devs/group/Admin"}));
  EXPECT_EQ(FolderBindings("dev", "group"), 0);
  EXPECT_EQ(FolderBindings("devs", "group"), 1);

  // A new group under the old name holds nothing, by id or by name.
  const std::string fresh = NewGroup("dev");
  // Asked by the new id first, then by the old name below: the two ways in which the new group
  // could be taken for the old one.
  EXPECT_EQ(svc_->ListGroupRoles(ctx_, fresh, "", "", true, 1, -1)->Total, 0);
  EXPECT_TRUE(PlatformBindings("dev", "group").empty());
  EXPECT_EQ(FolderBindings("dev", "group"), 0);

  // A change of the description, or the same name again, moves nothing and
  // announces nothing.
  before = triggers_->Calls().size();
  ASSERT_TRUE(svc_->UpdateGroup(ctx_, id, std::nullopt, std::string("developers")));
  // Here the bindings are gone through again, but rows that already carry the name do not count as
  // moved, and a count of zero sends no trigger.
  ASSERT_TRUE(svc_->UpdateGroup(ctx_, id, std::string("devs"), std::string("developers")));
  EXPECT_EQ(triggers_->Calls().size(), before);

  // Deleting the renamed group removes every binding of it.
  ASSERT_TRUE(svc_->DeleteGroup(ctx_, id, "devs"));
  EXPECT_TRUE(PlatformBindings("devs", "group").empty());
  EXPECT_EQ(FolderBindings("devs", "group"), 0);
}

TEST_P(GroupServiceTest, ListGroupRolesAndSubjectsMatchBindingsByGroupId) {
  const std::string id = NewGroup("dev");
  const std::string other = NewGroup("ops");
  ASSERT_TRUE(svc_->UpdateGroupRoles(ctx_, id, {"IAM Owner", "auditor"}, {}));
  // Another group's role: it must show as "-Admin" in the first group's full listing and not at
  // all among the roles it holds.
  ASSERT_TRUE(svc_->UpdateGroupRoles(ctx_, other, {"Admin"}, {}));

  // The role type does not narrow either listing.
  for (const char* roleType : {"", "system", "custom"}) {
    SCOPED_TRACE(roleType);
    auto all = svc_->ListGroupRoles(ctx_, id, "", roleType, false, 1, -1).value();
    // Compared as listed, without sorting, so the order of the roles is checked as well.
    EXPECT_EQ(Names(all), (Strings{"-Admin", "+IAM Owner", "+auditor"}));  // platform roles only
    EXPECT_EQ(all.Total, 3);
    EXPECT_EQ(all.Authed, 2);

    auto held = svc_->ListGroupRoles(ctx_, id, "", roleType, true, 1, -1).value();
    Strings names = Names(held);
    // Only which roles are held matters here, not their order, so the names are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{"+IAM Owner", "+auditor"}));
    EXPECT_EQ(held.Total, 2);
    EXPECT_EQ(held.Authed, 2);
  }
  // The numbers are a page and its size: page 1 holds Admin and IAM Owner, so page 2 is left with
  // auditor alone.
  auto page = svc_->ListGroupRoles(ctx_, id, "", "", false, 2, 2).value();
  EXPECT_EQ(Names(page), (Strings{"+auditor"}));
  auto searched = svc_->ListGroupRoles(ctx_, id, "Own", "", false, 1, -1).value();
  EXPECT_EQ(Names(searched), (Strings{"+IAM Owner"}));
  // The search narrows the rows to one, while the count of held roles still covers both of the
  // group's bindings.
  EXPECT_EQ(searched.Authed, 2);

  auto subjects = svc_->ListGroupSubjects(ctx_, id, "", 0, 10).value();
  // One subject for each binding, not for each group: two roles give two rows that both name
  // "dev".
  EXPECT_EQ(subjects.Total, 2);
  ASSERT_EQ(subjects.Subjects.size(), 2u);
  for (const auto& s : subjects.Subjects) {
    EXPECT_EQ(s.SubjectId, id);
    EXPECT_EQ(s.SubjectName, "dev");
    EXPECT_EQ(s.SubjectType.value, "group");
  }
  // Here the number is an offset, unlike the page of the role listing: 1 skips one of the two
  // rows, and the total still counts both.
  auto skipped = svc_->ListGroupSubjects(ctx_, id, "", 1, 10).value();
  EXPECT_EQ(skipped.Total, 2);
  EXPECT_EQ(skipped.Subjects.size(), 1u);
}

// Runs every test of the fixture once for each engine, with the engine's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, GroupServiceTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::service
