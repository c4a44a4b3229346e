// User administration on a fresh system, as the console does it: the
// administrator creates a user, sets the password (the user signs in through
// the identity server's token endpoint with the new one, not the old), gives
// and takes platform roles (the administrator's own "Admin" stays), lists
// users with search and paging, resets the one-time-password set-up and
// deletes the user. Direct gRPC callers get the decisions of the REST routes,
// and the public name check opens nothing beside itself.
#include <cctype>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <future>

#include "api/protogen/v1alpha1/user/user.grpc.pb.h"
#include "pkg/http/client.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace userpb = ::v1alpha1::user;

// One controller-manager reconcile and one snapshot build.
constexpr auto kUserAdminRefresh = 30s;
constexpr char kUserAdminDeniedBody[] = R"({"code":7,"message":"permission denied"})";
constexpr char kFirstPassword[] = "Erin-Passw0rd!";
constexpr char kSecondPassword[] = "Erin-N3w-Passw0rd!";

class UserAdminE2E : public SystemFixture {
 protected:
  // The status of a password sign-in through the product client.
  int SignInStatus(const std::string& name, const std::string& password) {
    const std::string master = MasterToken();
    Reply clients = Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=orvane"), "", master);
    const Json list = clients.json();
    if (!list.is_array() || list.empty()) return 0;
    Reply secret = Send("GET", Identity("/auth/admin/realms/orvane/clients/" + list[0].value("id", "") +
                                        "/client-secret"),
                        "", master);
    Reply token = Send("POST", Identity("/auth/realms/orvane/protocol/openid-connect/token"),
                       "grant_type=password&client_id=orvane&client_secret=" +
                           http::QueryEscape(secret.json().value("value", "")) +
                           "&username=" + http::QueryEscape(name) +
                           "&password=" + http::QueryEscape(password),
                       "", "application/x-www-form-urlencoded");
    return token.status;
  }

  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
  }
  grpc::StatusCode GrpcGetUser(const std::string& token, const std::string& id, std::string* name = nullptr) {
    auto stub = userpb::Users::NewStub(Channel());
    grpc::ClientContext c;
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    userpb::GetUserRequest req;
    req.set_id(id);
    userpb::GetUserResponse resp;
    grpc::Status st = stub->GetUser(&c, req, &resp);
    if (name) *name = resp.name();
    return st.error_code();
  }
  grpc::StatusCode GrpcListUserRoles(const std::string& token, const std::string& id) {
    auto stub = userpb::Users::NewStub(Channel());
    grpc::ClientContext c;
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    userpb::ListUserRolesRequest req;
    req.set_id(id);
    req.set_page(1);
    req.set_page_size(20);
    userpb::ListUserRolesResponse resp;
    return stub->ListUserRoles(&c, req, &resp).error_code();
  }
  // A call of a Users method with an empty request, by name: what matters
  // is whether the caller is let through, not the request.
  grpc::StatusCode GrpcCallEmpty(const std::string& token, const std::string& method) {
    grpc::GenericStub stub(Channel());
    grpc::ClientContext c;
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice nothing(std::string{});  // the wire form of an empty message
    grpc::ByteBuffer in(&nothing, 1), out;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&c, "/v1alpha1.user.Users/" + method, grpc::StubOptions(), &in, &out,
                   [&done](grpc::Status st) { done.set_value(std::move(st)); });
    return done.get_future().get().error_code();
  }
  // Whether the account has a one-time-password credential, as the identity
  // server reports it.
  bool HasOTP(const std::string& id) {
    Reply u = Send("GET", Identity("/auth/admin/realms/orvane/users/" + id), "", MasterToken());
    return u.json().value("totp", false);
  }
  std::vector<std::string> Names(const Reply& list) {
    std::vector<std::string> out;
    for (const auto& u : list.json().value("items", Json::array())) out.push_back(u.value("name", ""));
    return out;
  }
};

TEST_F(UserAdminE2E, TheAdministratorRunsAUsersWholeLife) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  ASSERT_FALSE(admin.empty());
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("users?page=1&pageSize=10"), "", admin).status == 200; },
                         kUserAdminRefresh))
      << api_.Log();

  // Created, and signed in with the first password.
  Reply created = Send("POST", Api("users"),
                       Json{{"name", " erin "}, {"password", kFirstPassword}, {"description", "e2e"}}.dump(), admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string erin = created.json().value("id", "");
  ASSERT_FALSE(erin.empty());
  EXPECT_EQ(Send("GET", Api("users/check/erin")).json().value("existed", false), true);
  Reply got = Send("GET", Api("users/" + erin), "", admin);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json().value("name", ""), "erin");
  EXPECT_EQ(got.json().value("source", ""), "local");
  EXPECT_EQ(got.json().value("updatedAt", ""), "0");
  EXPECT_EQ(SignInStatus("erin", kFirstPassword), 200);

  // A new password: the old one no longer signs in.
  Reply set = Send("PUT", Api("users/" + erin + "/password"), Json{{"password", kSecondPassword}}.dump(), admin);
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_NE(SignInStatus("erin", kFirstPassword), 200);
  const std::string token = UserToken("erin", kSecondPassword);
  ASSERT_FALSE(token.empty());

  // Without a platform role the user reads no user, over REST or gRPC; the
  // name check is public, and opens nothing beside itself.
  Reply refused = Send("GET", Api("users/" + erin), "", token);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.body, kUserAdminDeniedBody);
  EXPECT_EQ(GrpcGetUser(token, erin), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(GrpcGetUser("", erin), grpc::StatusCode::PERMISSION_DENIED);
  std::string name;
  EXPECT_EQ(GrpcGetUser(admin, erin, &name), grpc::StatusCode::OK);
  EXPECT_EQ(name, "erin");
  for (const std::string& path : std::vector<std::string>{"users/check/roles", "users/check/groups",
                                                          "users/check-user-email/accesstokens",
                                                          "users/" + erin + "/roles?page=1&pageSize=10"}) {
    Reply anonymous = Send("GET", Api(path));
    EXPECT_EQ(anonymous.status, 403) << path << ": " << anonymous.body;
  }
  EXPECT_EQ(GrpcListUserRoles("", erin), grpc::StatusCode::PERMISSION_DENIED);

  // Every account method decides alike on both doors for a user without a
  // platform role: only the two checks are open. Writes aim at an unknown
  // id, so a wrong decision could not hurt the users of this test.
  struct Door {
    std::string method, verb, path, body;
    bool open;
  };
  const std::vector<Door> doors = {
      {"ListUsers", "GET", "users?page=1&pageSize=10", "", false},
      {"CheckUser", "GET", "users/check/erin", "", true},
      {"CheckUserEmail", "GET", "users/check-user-email/erin@example.com", "", true},
      {"GetUser", "GET", "users/no-such-user", "", false},
      {"GetUserByName", "GET", "users/username/erin", "", false},
      {"CreateUser", "POST", "users", R"({"name":"never-made","password":"Never-Passw0rd!"})", false},
      {"CreateUserWithoutPassword", "POST", "users/without-password", R"({"name":"never-made"})", false},
      {"DeleteUser", "DELETE", "users/no-such-user", "", false},
      {"UpdateUser", "PUT", "users/no-such-user", "{}", false},
      {"SetUserPassword", "PUT", "users/no-such-user/password", R"({"password":"x"})", false},
      {"ResetUserMFA", "DELETE", "users/no-such-user/mfa", "", false},
      {"ListUserGroups", "GET", "users/no-such-user/groups?page=1&pageSize=10", "", false},
      {"ListUserRoles", "GET", "users/no-such-user/roles?page=1&pageSize=10", "", false},
      {"ListUserSubjects", "GET", "users/no-such-user/subjects?page=1&pageSize=10", "", false},
      {"UpdateUserRoles", "PUT", "users/no-such-user/roles", R"({"addRoles":["Admin"]})", false},
  };
  for (const auto& d : doors) {
    SCOPED_TRACE(d.method);
    Reply rest = Send(d.verb, Api(d.path), d.body, token);
    const grpc::StatusCode direct = GrpcCallEmpty(token, d.method);
    EXPECT_EQ(rest.status != 403, d.open) << rest.body;
    EXPECT_EQ(direct != grpc::StatusCode::PERMISSION_DENIED, d.open) << static_cast<int>(direct);
  }
  EXPECT_EQ(Send("GET", Api("users/check/never-made")).json().value("existed", true), false);

  // A platform role grants its permissions on both doors; taken away, they go.
  Reply granted = Send("PUT", Api("users/" + erin + "/roles"), R"({"addRoles":["IAM Owner"]})", admin);
  ASSERT_EQ(granted.status, 200) << granted.body;
  Reply held = Send("GET", Api("users/" + erin + "/roles?page=1&pageSize=20&authorized=true"), "", admin);
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.json()["items"].size(), 1u) << held.body;
  EXPECT_EQ(held.json()["items"][0].value("name", ""), "IAM Owner");
  EXPECT_TRUE(Eventually([&] { return Send("GET", Api("users/" + erin), "", token).status == 200; }, kUserAdminRefresh))
      << cm_.Log();
  EXPECT_EQ(GrpcGetUser(token, erin), grpc::StatusCode::OK);
  Reply revoked = Send("PUT", Api("users/" + erin + "/roles"), R"({"removeRoles":["IAM Owner"]})", admin);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_TRUE(Eventually([&] { return Send("GET", Api("users/" + erin), "", token).status == 403; }, kUserAdminRefresh));
  EXPECT_EQ(GrpcGetUser(token, erin), grpc::StatusCode::PERMISSION_DENIED);

  // The administrator's "Admin" stays, and the administrator stays.
  Reply adminUser = Send("GET", Api("users/username/admin"), "", admin);
  ASSERT_EQ(adminUser.status, 200) << adminUser.body;
  const std::string adminId = adminUser.json().value("id", "");
  Reply keep = Send("PUT", Api("users/" + adminId + "/roles"), R"({"removeRoles":["Admin"]})", admin);
  EXPECT_EQ(keep.status, 400) << keep.body;
  EXPECT_EQ(keep.json().value("message", ""), "cannot remove the admin role from the admin user");
  Reply stays = Send("DELETE", Api("users/" + adminId), "", admin);
  EXPECT_EQ(stays.status, 400);
  EXPECT_EQ(stays.json().value("message", ""), "super administrator cannot be deleted");
  EXPECT_EQ(Send("GET", Api("users?page=1&pageSize=10"), "", admin).status, 200) << "still an administrator";

  // Search and paging.
  for (const char* n : {"pager-1", "pager-2", "pager-3"}) {
    ASSERT_EQ(Send("POST", Api("users"), Json{{"name", n}, {"password", kFirstPassword}}.dump(), admin).status, 200);
  }
  Reply first = Send("GET", Api("users?search=pager&page=1&pageSize=2"), "", admin);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["pagination"], Json({{"page", 1}, {"pageSize", 2}, {"total", 3}}));
  Reply second = Send("GET", Api("users?search=pager&page=2&pageSize=2"), "", admin);
  ASSERT_EQ(second.status, 200) << second.body;
  std::vector<std::string> paged = Names(first);
  for (const auto& n : Names(second)) paged.push_back(n);
  std::sort(paged.begin(), paged.end());
  EXPECT_EQ(paged, (std::vector<std::string>{"pager-1", "pager-2", "pager-3"}));

  // The one-time-password set-up is reset.
  Reply otp = Send("POST", Identity("/auth/admin/realms/orvane/users/" + erin + "/credentials"), R"({"type":"otp"})",
                   MasterToken());
  ASSERT_EQ(otp.status / 100, 2) << otp.body;
  ASSERT_TRUE(HasOTP(erin));
  Reply reset = Send("DELETE", Api("users/" + erin + "/mfa"), "", admin);
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_FALSE(HasOTP(erin));
  EXPECT_EQ(SignInStatus("erin", kSecondPassword), 200) << "the password stays";

  // Deleted: gone from the API and from the identity server.
  Reply deleted = Send("DELETE", Api("users/" + erin), "", admin);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{}");
  Reply gone = Send("GET", Api("users/" + erin), "", admin);
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_NE(SignInStatus("erin", kSecondPassword), 200);
  EXPECT_EQ(Send("GET", Api("users/check/erin")).json().value("existed", true), false);
}

// The administrator's address is where their password-reset mail goes: an
// IAM Owner changes it (or the rest of the administrator's profile) under no
// spelling of the administrator's id, while the administrator does, and an
// update changes only the texts it names.
TEST_F(UserAdminE2E, OnlyTheAdministratorChangesTheAdministratorsProfile) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("users?page=1&pageSize=10"), "", admin).status == 200; },
                         kUserAdminRefresh))
      << api_.Log();
  const std::string adminId = Send("GET", Api("users/username/admin"), "", admin).json().value("id", "");
  ASSERT_FALSE(adminId.empty());
  auto account = [&](const std::string& id) {
    return Send("GET", Identity("/auth/admin/realms/orvane/users/" + id), "", MasterToken()).json();
  };
  // The administrator's own change: accepted, and the names it set stay when
  // a later update names only the address.
  Reply own = Send("PUT", Api("users/" + adminId),
                   R"({"enabled":true,"email":"root@example.com","firstname":"Ada","lastname":"Root","description":"ops"})",
                   admin);
  ASSERT_EQ(own.status, 200) << own.body;
  Reply address = Send("PUT", Api("users/" + adminId), R"({"enabled":true,"email":"root2@example.com"})", admin);
  ASSERT_EQ(address.status, 200) << address.body;
  Json held = account(adminId);
  EXPECT_EQ(held.value("email", ""), "root2@example.com");
  EXPECT_EQ(held.value("firstName", ""), "Ada");
  EXPECT_EQ(held.value("lastName", ""), "Root");
  EXPECT_EQ(Send("GET", Api("users/" + adminId), "", admin).json().value("description", ""), "ops");

  const std::string owner = CreateUser("iris");
  ASSERT_EQ(Send("PUT", Api("users/" + owner + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);
  const std::string iris = UserToken("iris");
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("users/" + adminId), "", iris).status == 200; },
                         kUserAdminRefresh));
  std::string upper = adminId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string id, body;
  } cases[] = {
      {"the address", adminId, R"({"enabled":true,"email":"iris@example.com"})"},
      {"the address and the names", adminId,
       R"({"enabled":true,"email":"iris@example.com","firstname":"","lastname":"","description":""})"},
      {"the names only", adminId, R"({"enabled":true,"firstname":"Iris"})"},
      {"the description only", adminId, R"({"enabled":true,"description":""})"},
      {"the id in upper case", upper, R"({"enabled":true,"email":"iris@example.com"})"},
      {"the id with blanks", "%20" + adminId + "%20", R"({"enabled":true,"email":"iris@example.com"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Send("PUT", Api("users/" + c.id), c.body, iris);
    EXPECT_EQ(r.status / 100, 4) << r.body;
    if (c.id == adminId) EXPECT_EQ(r.json().value("message", ""), "super administrator profile cannot be changed");
    Json now = account(adminId);
    EXPECT_EQ(now.value("email", ""), "root2@example.com");
    EXPECT_EQ(now.value("firstName", ""), "Ada");
    EXPECT_EQ(now.value("lastName", ""), "Root");
    EXPECT_TRUE(now.value("enabled", false));
  }
  // What changes nothing of the profile is no change of it: the same
  // address, and an update that names no text.
  EXPECT_EQ(Send("PUT", Api("users/" + adminId), R"({"enabled":true,"email":"root2@example.com"})", iris).status, 200);
  EXPECT_EQ(Send("PUT", Api("users/" + adminId), R"({"enabled":true})", iris).status, 200);
  EXPECT_EQ(account(adminId).value("firstName", ""), "Ada");
  // Another account's profile stays the IAM Owner's to change, one text at
  // a time.
  ASSERT_EQ(Send("PUT", Api("users/" + owner), R"({"enabled":true,"firstname":"Iris","lastname":"Owner"})", admin).status,
            200);
  ASSERT_EQ(Send("PUT", Api("users/" + owner), R"({"enabled":true,"email":"iris@example.com"})", iris).status, 200);
  EXPECT_EQ(account(owner).value("lastName", ""), "Owner");
  EXPECT_EQ(account(owner).value("email", ""), "iris@example.com");
}

}  // namespace
}  // namespace orvane::e2e
