// Changes made in the identity server itself count on a running system. A
// user or group deleted through the identity server's admin API loses its
// bindings and tokens within the comparison interval (set to one second
// here; no event listener is configured, so only the comparison can see
// it), and a newcomer with the same name holds nothing of it. A user
// disabled there has its ID token and its personal access tokens refused
// within five seconds, over REST and direct gRPC, and auth-token says no.
#include <grpcpp/grpcpp.h>

#include "api/protogen/v1alpha1/user/user.grpc.pb.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace member_identity_e2e {

using namespace std::chrono_literals;

// The bound of the account check: a change made elsewhere counts within it.
constexpr auto kAccountBound = 5s;
// The comparison runs every second; the mirrors then rebuild.
constexpr auto kCleanupBound = 15s;
constexpr auto kMirrorBound = 30s;

class MemberIdentityE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    api_env_["ORVANE_MEMBER_SYNC_INTERVAL_SECONDS"] = "1";
  }

  grpc::StatusCode GrpcGetUser(const std::string& token, const std::string& id) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
    auto stub = ::v1alpha1::user::Users::NewStub(channel);
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    ::v1alpha1::user::GetUserRequest req;
    req.set_id(id);
    ::v1alpha1::user::GetUserResponse resp;
    return stub->GetUser(&c, req, &resp).error_code();
  }
  // What IAM Owner allows, on both doors.
  bool Allowed(const std::string& token, const std::string& someUser) {
    return Send("GET", Api("users/" + someUser), "", token).status == 200 &&
           GrpcGetUser(token, someUser) == grpc::StatusCode::OK;
  }
  // Refused: 403 (PermissionDenied), or 401 (Unauthenticated) once the
  // account itself is disabled or gone.
  bool Refused(const std::string& token, const std::string& someUser) {
    const int rest = Send("GET", Api("users/" + someUser), "", token).status;
    const grpc::StatusCode direct = GrpcGetUser(token, someUser);
    return (rest == 403 || rest == 401) &&
           (direct == grpc::StatusCode::PERMISSION_DENIED || direct == grpc::StatusCode::UNAUTHENTICATED);
  }
  std::string Count(const std::string& sql) {
    auto n = db_->QueryText(sql);
    return n ? *n : "error: " + n.error().text();
  }
  Reply IdentityAdmin(const std::string& method, const std::string& path, const std::string& body = "") {
    return Send(method, Identity("/auth/admin/realms/orvane/" + path), body, MasterToken());
  }
  // A personal access token of the token's own user.
  std::string PersonalToken(const std::string& userToken, const std::string& name) {
    Reply created = Send("POST", Api("current-user/accesstoken"), Json{{"name", name}}.dump(), userToken);
    EXPECT_EQ(created.status, 200) << created.body;
    return created.json().value("token", "");
  }
  int AuthToken(const std::string& token) {
    return Send("GET", Api("auth-token"), "", token).status;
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

TEST_F(MemberIdentityE2E, AUserDeletedInTheIdentityServerLeavesNothingToANewcomerOfItsName) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  const std::string witness = CreateUser("mem-witness");
  const std::string oldId = CreateUser("mem-mira");
  ASSERT_EQ(Send("PUT", Api("users/" + oldId + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);
  const std::string oldToken = UserToken("mem-mira");
  ASSERT_TRUE(Eventually([&] { return Allowed(oldToken, witness); }, kMirrorBound)) << cm_.Log();
  const std::string personal = PersonalToken(oldToken, "laptop");
  ASSERT_FALSE(personal.empty());
  EXPECT_TRUE(Allowed(personal, witness));
  EXPECT_EQ(AuthToken(personal), 200);

  // Deleted in the identity server, not through this system.
  ASSERT_EQ(IdentityAdmin("DELETE", "users/" + oldId).status, 204);
  EXPECT_TRUE(Eventually([&] { return Refused(oldToken, witness) && Refused(personal, witness); }, kAccountBound));
  EXPECT_NE(AuthToken(personal), 200);
  EXPECT_TRUE(Eventually(
      [&] {
        return Count("SELECT COUNT(*) FROM members_roles WHERE member_id = '" + oldId + "'") == "0" &&
               Count("SELECT COUNT(*) FROM access_token_infos WHERE user_id = '" + oldId + "'") == "0";
      },
      kCleanupBound))
      << api_.Log();

  // A new account of the same name holds none of it.
  const std::string newId = CreateUser("mem-mira");
  ASSERT_NE(newId, oldId);
  const std::string newToken = UserToken("mem-mira");
  EXPECT_TRUE(Eventually([&] { return Refused(newToken, witness); }, kMirrorBound));
  std::this_thread::sleep_for(2s);  // a later comparison and mirror rebuild change nothing
  EXPECT_TRUE(Refused(newToken, witness));
  Reply roles = Send("GET", Api("users/" + newId + "/roles?page=1&pageSize=20&authorized=true"), "", admin);
  ASSERT_EQ(roles.status, 200) << roles.body;
  EXPECT_EQ(roles.json()["items"].size(), 0u) << roles.body;
}

TEST_F(MemberIdentityE2E, AGroupDeletedInTheIdentityServerTakesItsRightsAlong) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  const std::string witness = CreateUser("mem-witness");
  const std::string gusId = CreateUser("mem-gus");
  Reply group = Send("POST", Api("groups"), R"({"name":"mem-crew","description":"e2e"})", admin);
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string oldGroup = group.json().value("id", "");
  ASSERT_EQ(Send("POST", Api("groups/" + oldGroup + "/members/" + gusId), "", admin).status, 200);
  ASSERT_EQ(Send("PUT", Api("groups/" + oldGroup + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);
  const std::string before = UserToken("mem-gus");
  ASSERT_TRUE(Eventually([&] { return Allowed(before, witness); }, kMirrorBound)) << cm_.Log();

  ASSERT_EQ(IdentityAdmin("DELETE", "groups/" + oldGroup).status, 204);
  EXPECT_TRUE(Eventually(
      [&] { return Count("SELECT COUNT(*) FROM members_roles WHERE member_id = '" + oldGroup + "'") == "0"; },
      kCleanupBound))
      << api_.Log();

  // A new group of the same name, made in the identity server, holds nothing.
  Reply made = IdentityAdmin("POST", "groups", R"({"name":"mem-crew"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string location = made.headers["location"];
  const std::string newGroup = location.substr(location.find_last_of('/') + 1);
  ASSERT_NE(newGroup, oldGroup);
  ASSERT_EQ(IdentityAdmin("PUT", "users/" + gusId + "/groups/" + newGroup).status / 100, 2);
  const std::string after = UserToken("mem-gus");
  EXPECT_TRUE(Eventually([&] { return Refused(after, witness); }, kMirrorBound));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Refused(after, witness));
}

TEST_F(MemberIdentityE2E, AUserDisabledInTheIdentityServerIsRefusedWithinSeconds) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  const std::string witness = CreateUser("mem-witness");
  const std::string id = CreateUser("mem-dora");
  ASSERT_EQ(Send("PUT", Api("users/" + id + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);
  const std::string idToken = UserToken("mem-dora");
  ASSERT_TRUE(Eventually([&] { return Allowed(idToken, witness); }, kMirrorBound)) << cm_.Log();
  const std::string personal = PersonalToken(idToken, "ci");
  ASSERT_FALSE(personal.empty());
  ASSERT_EQ(AuthToken(personal), 200);

  ASSERT_EQ(IdentityAdmin("PUT", "users/" + id, R"({"enabled":false})").status, 204);
  const auto changed = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return Refused(idToken, witness) && Refused(personal, witness); }, kAccountBound));
  EXPECT_LE(std::chrono::steady_clock::now() - changed, kAccountBound);
  EXPECT_NE(AuthToken(personal), 200);
  // The comparison disables the records too.
  EXPECT_TRUE(Eventually(
      [&] {
        return Count("SELECT COUNT(*) FROM access_token_infos WHERE user_id = '" + id + "' AND enabled = TRUE") == "0";
      },
      kCleanupBound));

  // Enabled again through this system's API: the account's tokens work again.
  Reply enabled = Send("PUT", Api("users/" + id), R"({"enabled":true})", admin);
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_TRUE(Eventually([&] { return Allowed(idToken, witness) && AuthToken(personal) == 200; }, kAccountBound));
}

}  // namespace member_identity_e2e
}  // namespace orvane::e2e
