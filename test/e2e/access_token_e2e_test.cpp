// Personal access tokens on a running system. A token is honoured only while
// its record is live, wherever a token is read: the REST permission check,
// the request identity of a handler and the check of direct gRPC calls all
// refuse it once its record is disabled, deleted or expired. Over the token
// API: the user creates, lists, uses and deletes tokens; disabling the user
// withdraws them; a token can neither mint a token nor change a password.
// A token's groups are its user's current ones: leaving a group takes the
// group's folder rights from the token within the groups' refresh bound.
#include <grpcpp/grpcpp.h>

#include <ctime>

#include "api/protogen/v1alpha1/group/group.grpc.pb.h"
#include "api/protogen/v1alpha1/user/user.grpc.pb.h"
#include "api/protogen/v1alpha1/workspace/workspace.grpc.pb.h"
#include "internal/infra/db/db.h"
#include "internal/infra/openapi/signing_key.h"
#include "internal/repository/access_token_db.h"
#include "internal/repository/access_token_records.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kPersonalTokenRefusal[] =
    "a personal access token cannot change a password, e-mail address, phone number, SSH key or second factor, nor "
    "issue access tokens";

class AccessTokenE2E : public SystemFixture {
 protected:
  // The configured administrator's id in the product realm.
  std::string AdminId() {
    Reply users = Send("GET", Identity("/auth/admin/realms/orvane/users?username=" + values_.admin_username + "&exact=true"),
                       "", MasterToken());
    EXPECT_EQ(users.status, 200) << users.body;
    for (const auto& u : users.json()) {
      if (u.value("username", "") == values_.admin_username) return u.value("id", "");
    }
    return "";
  }
  grpc::StatusCode GrpcListGroups(const std::string& token) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
    auto stub = ::v1alpha1::group::Group::NewStub(channel);
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    ::v1alpha1::group::ListGroupsRequest req;
    req.set_page(1);
    req.set_page_size(10);
    ::v1alpha1::group::ListGroupsResponse resp;
    return stub->ListGroups(&c, req, &resp).error_code();
  }
  // The calls a token is used for: a permission-checked REST route, a route
  // whose handler reads the caller from the token, and a direct gRPC call.
  struct Uses {
    int groups = 0;
    int messages = 0;
    grpc::StatusCode grpc = grpc::StatusCode::UNKNOWN;
    bool all_ok() const { return groups == 200 && messages == 200 && grpc == grpc::StatusCode::OK; }
    // Refused: 403 (PermissionDenied), or 401 (Unauthenticated) when the
    // token itself has run out.
    bool none_ok() const {
      return (groups == 403 || groups == 401) && messages != 200 &&
             (grpc == grpc::StatusCode::PERMISSION_DENIED || grpc == grpc::StatusCode::UNAUTHENTICATED);
    }
  };
  Uses Use(const std::string& token) {
    Uses u;
    u.groups = Send("GET", Api("groups?page=1&page_size=10"), "", token).status;
    u.messages = Send("GET", Api("messages?page=1&page_size=10"), "", token).status;
    u.grpc = GrpcListGroups(token);
    return u;
  }
  // The system's own signing key (fixturePath/openapi/jwk.pem) and the record
  // store on its database: tokens issued as the user service issues them.
  void OpenStore() {
    auto key = openapi::SigningKey::GenJwk(dir_.path() + "/openapi/jwk.pem");
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
    auto handle = db::New(db_->Config(), false);
    ASSERT_TRUE(handle) << handle.error().text();
    store_ = std::make_shared<repository::AccessTokenDBRepository>(*handle);
  }
  std::string Issue(const std::string& uid, const std::string& id, int64_t recordExpiryMS, int64_t tokenExpiry = 0) {
    EXPECT_TRUE(store_->CreateUserAccessTokenInfo(Context::Background(), id, uid, "token " + id, recordExpiryMS, true));
    return key_->GenOpenApiUserToken(uid, values_.admin_username, id, {}, tokenExpiry).value();
  }

  std::shared_ptr<const openapi::SigningKey> key_;
  std::shared_ptr<repository::AccessTokenDBRepository> store_;
};

TEST_F(AccessTokenE2E, ARecordThatIsNoLongerLiveWithdrawsItsTokenEverywhere) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  OpenStore();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminId();
  ASSERT_FALSE(admin.empty());
  const Context ctx = Context::Background();

  const std::string token = Issue(admin, "11111111-1111-4111-8111-111111111111", 0);
  // The first use may wait for the authorization snapshot of a fresh system.
  ASSERT_TRUE(Eventually([&] { return Use(token).all_ok(); }, 30s));

  ASSERT_TRUE(store_->UpdateUserAccessTokenInfos(ctx, admin, false));
  Uses disabled = Use(token);
  EXPECT_TRUE(disabled.none_ok()) << disabled.groups << " " << disabled.messages << " " << disabled.grpc;
  ASSERT_TRUE(store_->UpdateUserAccessTokenInfos(ctx, admin, true));
  EXPECT_TRUE(Use(token).all_ok()) << "re-enabled at once: no cache between";

  ASSERT_TRUE(store_->DeleteUserAccessTokenInfo(ctx, admin, "11111111-1111-4111-8111-111111111111"));
  EXPECT_TRUE(Use(token).none_ok()) << "deleted";

  const int64_t now_ms = static_cast<int64_t>(std::time(nullptr)) * 1000;
  EXPECT_TRUE(Use(Issue(admin, "22222222-2222-4222-8222-222222222222", now_ms - 1000)).none_ok())
      << "the record expired while the token claims no expiry";
  EXPECT_TRUE(Use(Issue(admin, "33333333-3333-4333-8333-333333333333", 0, now_ms / 1000 - 1)).none_ok())
      << "the token's own expiry passed";
  // A record of another user never vouches for the token.
  ASSERT_TRUE(store_->CreateUserAccessTokenInfo(ctx, "44444444-4444-4444-8444-444444444444", "someone-else", "x", 0,
                                                true));
  EXPECT_TRUE(Use(key_->GenOpenApiUserToken(admin, values_.admin_username, "44444444-4444-4444-8444-444444444444", {},
                                            0)
                      .value())
                  .none_ok());
  EXPECT_TRUE(Use(Issue(admin, "55555555-5555-4555-8555-555555555555", 0)).all_ok());
}

TEST_F(AccessTokenE2E, UsersCreateUseAndLoseTheirTokensOverRest) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string adminSession = AdminToken();
  const std::string tinaId = CreateUser("tina");
  const std::string tina = UserToken("tina");
  ASSERT_FALSE(tina.empty());
  // The administrator's platform rights apply once the authorization
  // snapshot, fed by the controller manager, holds the "Admin" binding.
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("users/" + tinaId), "", adminSession).status == 200; }, 30s));

  Reply created = Send("POST", Api("current-user/accesstoken"), R"({"name":"laptop"})", tina);
  if (created.status == 404) GTEST_SKIP() << "the current-user routes are not served by this build";
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string tokenId = created.json().value("id", "");
  const std::string token = created.json().value("token", "");
  ASSERT_EQ(tokenId.size(), 36u);
  ASSERT_FALSE(token.empty());

  Reply listed = Send("GET", Api("current-user/accesstokens"), "", tina);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json()["items"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.json()["items"][0].value("id", ""), tokenId);
  EXPECT_EQ(listed.json()["items"][0].value("expired_at", listed.json()["items"][0].value("expiredAt", "?")), "");
  EXPECT_EQ(listed.body.find(token), std::string::npos) << "the token text is shown only once";

  // Used: the token identifies tina.
  EXPECT_EQ(Send("GET", Api("current-user/accesstokens"), "", token).status, 200);

  // Neither a new token nor a password from a token.
  for (const auto& [method, path, body] :
       {std::tuple{"POST", Api("current-user/accesstoken"), R"({"name":"minted"})"},
        std::tuple{"PUT", Api("current-user/password"), R"({"password":"N3w-Passw0rd!"})"},
        std::tuple{"PUT", Api("current-user/set-password"),
                   R"({"old_password":"E2e-Passw0rd!","new_password":"N3w-Passw0rd!"})"},
        // Nor a recovery address or a lasting key.
        std::tuple{"PUT", Api("current-user/email"), R"({"email":"attacker@evil.example"})"},
        std::tuple{"PUT", Api("current-user/phone"), R"({"phone":"13800000000","code":"123456"})"},
        std::tuple{"POST", Api("current-user/sshkeys"),
                   R"({"name":"planted","publicKey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl planted"})"},
        std::tuple{"PUT", Api("current-user/sshkeys/1"), R"({"name":"renamed"})"},
        std::tuple{"DELETE", Api("current-user/sshkeys/1"), ""}}) {
    Reply refused = Send(method, path, body, token);
    EXPECT_EQ(refused.status, 403) << path << ": " << refused.body;
    EXPECT_NE(refused.body.find(kPersonalTokenRefusal), std::string::npos) << refused.body;
  }
  EXPECT_EQ(UserToken("tina").empty(), false) << "the password is unchanged";

  // An administrator's own token cannot issue tokens for others either.
  Reply adminIssued = Send("POST", Api("current-user/accesstoken"), R"({"name":"admin-cli"})", adminSession);
  ASSERT_EQ(adminIssued.status, 200) << adminIssued.body;
  const std::string adminToken = adminIssued.json().value("token", "");
  Reply minted = Send("POST", Api("users/" + tinaId + "/accesstoken"), R"({"name":"by-admin-token"})", adminToken);
  EXPECT_EQ(minted.status, 403) << minted.body;
  // Nor take another user's second factor away.
  Reply mfa = Send("DELETE", Api("users/" + tinaId + "/mfa"), "", adminToken);
  EXPECT_EQ(mfa.status, 403) << mfa.body;
  EXPECT_NE(mfa.body.find(kPersonalTokenRefusal), std::string::npos) << mfa.body;
  // Nor give an account (its own, or another's) a new recovery address, over
  // REST or direct gRPC: the account keeps its address.
  const std::string adminId = AdminId();
  for (const std::string& target : {tinaId, adminId}) {
    Reply email = Send("PUT", Api("users/" + target), R"({"enabled":true,"email":"attacker@evil.example"})",
                       adminToken);
    EXPECT_EQ(email.status, 403) << email.body;
    EXPECT_NE(email.body.find(kPersonalTokenRefusal), std::string::npos) << email.body;

    auto stub = ::v1alpha1::user::Users::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.AddMetadata("authorization", "Bearer " + adminToken);
    call.set_deadline(std::chrono::system_clock::now() + 10s);
    ::v1alpha1::user::UpdateUserRequest update;
    update.set_id(target);
    update.set_enabled(true);
    update.set_email("attacker@evil.example");
    ::v1alpha1::user::UpdateUserResponse updated;
    const grpc::Status st = stub->UpdateUser(&call, update, &updated);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
    EXPECT_NE(st.error_message().find(kPersonalTokenRefusal), std::string::npos) << st.error_message();

    Reply account = Send("GET", Identity("/auth/admin/realms/orvane/users/" + target), "", MasterToken());
    EXPECT_NE(account.json().value("email", ""), "attacker@evil.example") << account.body;
  }
  Reply adminMinted = Send("POST", Api("users/" + tinaId + "/accesstoken"), R"({"name":"by-admin"})", adminSession);
  EXPECT_EQ(adminMinted.status, 200) << adminMinted.body;

  // Disabling the user withdraws the token; enabling gives it back.
  Reply off = Send("PUT", Api("users/" + tinaId), R"({"enabled":false,"email":""})", adminSession);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_NE(Send("GET", Api("current-user/accesstokens"), "", token).status, 200);
  Reply on = Send("PUT", Api("users/" + tinaId), R"({"enabled":true,"email":""})", adminSession);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Send("GET", Api("current-user/accesstokens"), "", token).status, 200);

  // Deleted: refused.
  Reply deleted = Send("DELETE", Api("current-user/accesstokens/" + tokenId), "", tina);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_NE(Send("GET", Api("current-user/accesstokens"), "", token).status, 200);

  // Expired when issued: stored and listed, never honoured.
  const std::string past = std::to_string(static_cast<int64_t>(std::time(nullptr)) * 1000 - 1000);
  Reply expired = Send("POST", Api("current-user/accesstoken"), R"({"name":"old","expired_at":")" + past + R"("})", tina);
  ASSERT_EQ(expired.status, 200) << expired.body;
  EXPECT_NE(Send("GET", Api("current-user/accesstokens"), "", expired.json().value("token", "")).status, 200);

  // A malformed expiry is refused before anything is stored.
  Reply malformed = Send("POST", Api("current-user/accesstoken"), R"({"name":"bad","expired_at":"1e3"})", tina);
  EXPECT_EQ(malformed.status, 500) << malformed.body;
  EXPECT_NE(malformed.body.find("AT002"), std::string::npos) << malformed.body;

  // No token text ever reaches the server's log.
  const std::string log = api_.Log();
  for (const auto& t : {token, adminToken, expired.json().value("token", "")}) {
    EXPECT_EQ(log.find(t), std::string::npos);
    EXPECT_EQ(log.find(t.substr(t.rfind('.') + 1)), std::string::npos) << "nor its signature";
  }
}

TEST_F(AccessTokenE2E, LeavingAGroupTakesTheGroupsFolderRightsFromTheToken) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  const std::string ginaId = CreateUser("gina");
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("users/" + ginaId), "", admin).status == 200; }, 30s));

  // A folder whose viewers are the members of one group; gina is one.
  Reply folder = Send("POST", Api("folders"), R"({"alias":"e2e-group-folder","parentFolderId":1})", admin);
  ASSERT_EQ(folder.status, 200) << folder.body;
  const std::string folderId = std::to_string(folder.json().value("folderId", 0));
  Reply group = Send("POST", Api("groups"), R"({"name":"e2e-folder-viewers","description":"e2e"})", admin);
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string groupId = group.json().value("id", "");
  ASSERT_EQ(Send("POST", Api("groups/" + groupId + "/members/" + ginaId), "", admin).status, 200);
  Reply bound = Send("POST", Api("folders/" + folderId + "/authorize"),
                     Json{{"memberName", "e2e-folder-viewers"}, {"memberType", "group"}, {"memberId", groupId},
                          {"roleNames", {"Folder Viewer"}}}
                         .dump(),
                     admin);
  ASSERT_EQ(bound.status, 200) << bound.body;

  Reply created = Send("POST", Api("current-user/accesstoken"), R"({"name":"viewer"})", UserToken("gina"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string token = created.json().value("token", "");
  auto restGet = [&] { return Send("GET", Api("folders/" + folderId), "", token).status; };
  auto grpcGet = [&] {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
    auto stub = ::v1alpha1::workspace::Workspace::NewStub(channel);
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    ::v1alpha1::workspace::GetFolderRequest req;
    req.set_folder_id(std::stoi(folderId));
    ::v1alpha1::workspace::GetFolderResponse resp;
    return stub->GetFolder(&c, req, &resp).error_code();
  };
  // Allowed through the group once the binding reaches the authorization snapshot.
  ASSERT_TRUE(Eventually([&] { return restGet() == 200; }, 30s)) << restGet();
  EXPECT_EQ(grpcGet(), grpc::StatusCode::OK);

  // Out of the group: the same token, the same calls, refused within the
  // bound of the groups' refresh (and not later than a margin for slow runs).
  ASSERT_EQ(Send("DELETE", Api("groups/" + groupId + "/members/" + ginaId), "", admin).status, 200);
  const auto bound_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      repository::AccessTokenRecords::kGroupsTTL + 10s);
  EXPECT_TRUE(Eventually([&] { return restGet() == 403; }, bound_ms)) << restGet();
  EXPECT_EQ(grpcGet(), grpc::StatusCode::PERMISSION_DENIED);

  // Back in the group: the rights come back to the same token.
  ASSERT_EQ(Send("POST", Api("groups/" + groupId + "/members/" + ginaId), "", admin).status, 200);
  EXPECT_TRUE(Eventually([&] { return restGet() == 200; }, bound_ms)) << restGet();
}

}  // namespace
}  // namespace orvane::e2e
