// Rights are held by the member's identity-server id. A user or group
// deleted in the identity server itself, and at once replaced by a newcomer
// of the same name, leaves the newcomer nothing, even while the old member's
// bindings are still stored and mirrored: the periodic comparison that would
// remove them is set to run only once an hour here, and no event listener is
// configured, so only the match by id keeps the newcomer out. Both doors are
// tried: a platform route (IAM Owner reads other users) and a folder route
// (Folder Admin reads the folder).
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace member_rights_e2e {

using namespace std::chrono_literals;

constexpr auto kMirrorBound = 30s;
// How long a group name's id is kept (the account-state lifetime, set here).
constexpr auto kGroupNameLifetime = 1s;

class MemberRightsE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    api_env_["ORVANE_MEMBER_SYNC_INTERVAL_SECONDS"] = "3600";
    api_env_["ORVANE_ACCOUNT_STATE_SECONDS"] = "1";
  }

  Reply IdentityAdmin(const std::string& method, const std::string& path, const std::string& body = "") {
    return Send(method, Identity("/auth/admin/realms/orvane/" + path), body, MasterToken());
  }
  std::string Count(const std::string& sql) {
    auto n = db_->QueryText(sql);
    return n ? *n : "error: " + n.error().text();
  }
  std::string NewFolder(const std::string& admin, const std::string& alias) {
    Reply f = Send("POST", Api("folders"), Json{{"alias", alias}, {"parentFolderId", 1}}.dump(), admin);
    EXPECT_EQ(f.status, 200) << f.body;
    return std::to_string(f.json().value("folderId", 0));
  }
  void GrantFolderAdmin(const std::string& admin, const std::string& folder, const std::string& type,
                        const std::string& name, const std::string& id) {
    Reply r = Send("POST", Api("folders/" + folder + "/authorize"),
                   Json{{"memberName", name}, {"memberType", type}, {"memberId", id}, {"roleNames", {"Folder Admin"}}}
                       .dump(),
                   admin);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The statuses of the two doors for the token: the platform route, the folder route.
  std::pair<int, int> Doors(const std::string& token, const std::string& someUser, const std::string& folder) {
    return {Send("GET", Api("users/" + someUser), "", token).status,
            Send("GET", Api("folders/" + folder), "", token).status};
  }
  std::string StartAndWaitForAdmin() {
    StartSystem();
    if (HasFatalFailure()) return "";
    const std::string admin = AdminToken();
    EXPECT_TRUE(Eventually([&] { return Send("GET", Api("users?page=1&pageSize=1"), "", admin).status == 200; },
                           kMirrorBound))
        << api_.Log();
    return admin;
  }
};

const std::pair<int, int> kBothOpen{200, 200}, kBothRefused{403, 403};

TEST_F(MemberRightsE2E, ANewcomerWithADeletedUsersNameHoldsNothingOfItsRights) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  const std::string witness = CreateUser("rights-witness");
  const std::string folder = NewFolder(admin, "rights-user-folder");
  const std::string oldId = CreateUser("rights-rita");
  ASSERT_EQ(Send("PUT", Api("users/" + oldId + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);
  GrantFolderAdmin(admin, folder, "user", "rights-rita", oldId);
  const std::string oldToken = UserToken("rights-rita");
  ASSERT_TRUE(Eventually([&] { return Doors(oldToken, witness, folder) == kBothOpen; }, kMirrorBound)) << cm_.Log();
  Reply granted = Send("GET", Api("current-user/global-permissions"), "", oldToken);
  ASSERT_EQ(granted.status, 200) << granted.body;

  // Deleted in the identity server, not through this system, and a new
  // account of the same name made at once.
  ASSERT_EQ(IdentityAdmin("DELETE", "users/" + oldId).status, 204);
  const std::string newId = CreateUser("rights-rita");
  ASSERT_FALSE(newId.empty());
  ASSERT_NE(newId, oldId);
  const std::string newToken = UserToken("rights-rita");
  EXPECT_EQ(Doors(newToken, witness, folder), kBothRefused);
  // The old account's bindings are still there: nothing but the id kept the
  // newcomer out.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM members_roles WHERE member_id = '" + oldId + "'"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM members_roles_folders WHERE member_id = '" + oldId + "'"), "1");
  std::this_thread::sleep_for(2s);  // mirror rebuilds in between change nothing
  EXPECT_EQ(Doors(newToken, witness, folder), kBothRefused);
  // The console's permission listing agrees: the newcomer's is that of a
  // user without any binding.
  Reply listed = Send("GET", Api("current-user/global-permissions"), "", newToken);
  Reply bare = Send("GET", Api("current-user/global-permissions"), "", UserToken("rights-witness"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(listed.json(), bare.json());
  EXPECT_NE(listed.json(), granted.json()) << "the listing shows no binding at all";
}

TEST_F(MemberRightsE2E, AMemberOfANewGroupWithADeletedGroupsNameHoldsNothingOfItsRights) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  const std::string witness = CreateUser("rights-witness");
  const std::string folder = NewFolder(admin, "rights-group-folder");
  const std::string gusId = CreateUser("rights-gus");
  Reply group = Send("POST", Api("groups"), R"({"name":"rights-crew","description":"e2e"})", admin);
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string oldGroup = group.json().value("id", "");
  ASSERT_EQ(Send("POST", Api("groups/" + oldGroup + "/members/" + gusId), "", admin).status, 200);
  ASSERT_EQ(Send("PUT", Api("groups/" + oldGroup + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);
  GrantFolderAdmin(admin, folder, "group", "rights-crew", oldGroup);
  const std::string gusToken = UserToken("rights-gus");
  ASSERT_TRUE(Eventually([&] { return Doors(gusToken, witness, folder) == kBothOpen; }, kMirrorBound)) << cm_.Log();

  // The group deleted in the identity server and one of the same name made
  // there at once, with a new member.
  ASSERT_EQ(IdentityAdmin("DELETE", "groups/" + oldGroup).status, 204);
  Reply made = IdentityAdmin("POST", "groups", R"({"name":"rights-crew"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string location = made.headers["location"];
  const std::string newGroup = location.substr(location.find_last_of('/') + 1);
  ASSERT_NE(newGroup, oldGroup);
  const std::string nellId = CreateUser("rights-nell");
  ASSERT_EQ(IdentityAdmin("PUT", "users/" + nellId + "/groups/" + newGroup).status / 100, 2);
  const std::string nellToken = UserToken("rights-nell");
  ASSERT_NE(nellToken.find('.'), std::string::npos);
  // A group name's id is learnt again within its lifetime; from then on the
  // token's "rights-crew" is the new group.
  std::this_thread::sleep_for(kGroupNameLifetime + 500ms);
  EXPECT_EQ(Doors(nellToken, witness, folder), kBothRefused);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM members_roles WHERE member_id = '" + oldGroup + "'"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM members_roles_folders WHERE member_id = '" + oldGroup + "'"), "1");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Doors(nellToken, witness, folder), kBothRefused);
}

}  // namespace member_rights_e2e
}  // namespace orvane::e2e
