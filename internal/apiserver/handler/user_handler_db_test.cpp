// The user handler served over the real user service: accounts and
// credentials in the identity-server stand-in (in process), platform
// bindings and messages in PostgreSQL and MariaDB, the MFA service over the
// identity server's MFA store. An in-memory store keeps the access-token
// records; the authorization cache only records its change triggers.
//
// What this shows: the configured administrator keeps "Admin" however many
// requests try to take it away at once, a reset removes exactly the
// one-time-password credentials, and a deleted user leaves no bindings,
// messages, tokens or account behind; an e-mail address given to many
// accounts at once ends with one.
#include <grpcpp/grpcpp.h>

#include <latch>
#include <thread>

#include "api/protogen/v1alpha1/user/user.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/handler/user_handler.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/keycloak_convert.h"
#include "internal/repository/members_roles_db.h"
#include "internal/repository/message_db.h"
#include "internal/repository/mfa_keycloak.h"
#include "internal/repository/user_info_db.h"
#include "internal/repository/user_keycloak.h"
#include "internal/service/member_life_service.h"
#include "internal/service/mfa_service.h"
#include "internal/service/user_service.h"
#include "standins/identity-server/identity_server.h"
#include "test/support/service_db_test_support.h"

namespace orvane::apiserver::handler::testing {
namespace {

namespace kv = keycloak::kelvoro;
using Strings = std::vector<std::string>;

// Access-token records by user; thread-safe, since requests run at once.
class MemAccessTokens : public domain::IAccessTokenRepository {
 public:
  // The unnamed number is not kept, and ids are not checked for duplicates: a second row with the
  // same id is appended, and a lookup by id finds the first.
  Result<void> CreateUserAccessTokenInfo(const Context&, const std::string& id, const std::string& userId,
                                         const std::string& name, int64_t, bool enabled) override {
    std::lock_guard l(mu_);
    domain::AccessTokenInfo row;
    row.Id = id;
    row.UserId = userId;
    row.Name = name;
    row.Enabled = enabled;
    rows_.push_back(row);
    return Ok();
  }
  // Both user and id must match, so a token id paired with another user's id removes nothing.
  // Removing nothing is still a success.
  Result<void> DeleteUserAccessTokenInfo(const Context&, const std::string& userId, const std::string& id) override {
    std::lock_guard l(mu_);
    std::erase_if(rows_, [&](const auto& r) { return r.UserId == userId && r.Id == id; });
    return Ok();
  }
  Result<void> DeleteUserAccessTokenInfos(const Context&, const std::string& userId) override {
    std::lock_guard l(mu_);
    std::erase_if(rows_, [&](const auto& r) { return r.UserId == userId; });
    return Ok();
  }
  Result<domain::AccessTokenInfo> GetAccessTokenInfo(const Context&, const std::string& id) override {
    std::lock_guard l(mu_);
    for (const auto& r : rows_) {
      if (r.Id == id) return r;
    }
    return Fail("record not found");
  }
  // Rows are copied out under the lock, so the caller's list stays valid while other requests
  // change the store. A user without tokens gets an empty list, not an error.
  Result<std::vector<domain::AccessTokenInfo>> ListUserAccessTokenInfos(const Context&,
                                                                        const std::string& userId) override {
    std::lock_guard l(mu_);
    std::vector<domain::AccessTokenInfo> out;
    for (const auto& r : rows_) {
      if (r.UserId == userId) out.push_back(r);
    }
    return out;
  }
  Result<void> UpdateUserAccessTokenInfos(const Context&, const std::string& userId, bool enabled) override {
    std::lock_guard l(mu_);
    for (auto& r : rows_) {
      if (r.UserId == userId) r.Enabled = enabled;
    }
    return Ok();
  }

 private:
  // Guards `rows_`. Each method holds it to its end, and none may call another while holding it,
  // since std::mutex is not recursive.
  std::mutex mu_;
  std::vector<domain::AccessTokenInfo> rows_;
};

// Requests enter through `server_`, while the tests prepare and check state directly through
// `kc_`, `platform_`, `messages_` and `tokens_`. These are the very objects the user service works
// on, so a check sees what was really stored and not what a reply claims.
class UserHandlerDbTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    // A fatal assertion in a called function leaves only that function. Without this check, and
    // the ones after the next steps, SetUp would go on with a database or identity server that did
    // not start.
    if (HasFatalFailure()) return;
    identity_.Start();
    if (HasFatalFailure()) return;
    // Valid only after Start; the repositories below and the tests share this one client.
    kc_ = identity_.client();
    SeedRoles({{"Admin", "internal", "platform"}, {"IAM Owner", "internal", "platform"}, {"auditor", "custom", "platform"}});
    if (HasFatalFailure()) return;
    platform_ = std::make_shared<repository::MembersRolesDBRepository>(db_);
    messages_ = std::make_shared<repository::MessageDBRepository>(db_);
    tokens_ = std::make_shared<MemAccessTokens>();
    triggers_ = std::make_shared<testsupport::TriggerRecorder>();
    // One configuration goes to the repository, the service and the handler, so they agree on
    // which account is the configured administrator.
    const auto kconf = testsupport::ProductKeycloakConfig();
    users_ = service::NewUserService(std::make_shared<repository::UserKeycloak>(kc_, kconf), messages_, platform_,
                                     std::make_shared<repository::FolderAuthzDBRepository>(db_), triggers_, tokens_,
                                     nullptr, nullptr, std::make_shared<repository::UserInfoDBRepository>(db_),
                                     nullptr, kconf, nullptr);
    // Built on the same client as the user repository, so a reset acts on the credentials that
    // CredentialTypes reads.
    auto mfa = service::NewMFAService(std::make_shared<repository::MFAKeycloak>(kc_));
    // Member changes over the user service, serializing nothing.
    auto memberLife = std::make_shared<service::MemberLifeService>(service::MemberLifeDeps{.users = users_});
    // The null arguments are the login, SSH, certification and feature-gate services, in
    // constructor order. Tests added here must keep to account methods; certification and SSH
    // calls would need real services in those places.
    handler_ = std::make_shared<UserHandler>(users_, kconf, nullptr, mfa, nullptr, nullptr, nullptr, memberLife);
    server_ = std::make_unique<ServedHandler>();
    auto r = server_->Start(handler_);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The server goes first, so no request is being served when the identity server closes.
  // Resetting is harmless if SetUp stopped before creating it.
  void TearDown() override {
    server_.reset();
    identity_.Close();
  }

  // Creates the account at the identity server directly, past the handler, so it starts without a
  // password or platform roles.
  std::string NewUser(const std::string& name) {
    kv::User u;
    u.SetUsername(name);
    u.SetEnabled(true);
    return kc_->CreateUser(ctx_, u).value();
  }
  // The search may return names that merely contain "admin", so only an exact match counts. The
  // account is created if there is none, and a later call then finds the same one.
  std::string AdminId() {
    const auto found = kc_->GetUsersByUsername(ctx_, "admin").value();
    for (const auto& u : found) {
      if (u.Username() == "admin") return u.ID().value();
    }
    return NewUser("admin");
  }
  // Bindings are looked up by user name, not by id, so this also works after the account is
  // deleted. Sorting makes the result comparable with a literal list whatever order the rows come
  // in.
  Strings PlatformRoles(const std::string& name) {
    Strings out;
    const auto rows = platform_->GetMemberGlobalRoles(ctx_, name, "user").value();
    for (const auto& r : rows) out.push_back(r.Role->Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The identity server's credential types of the account, in order.
  Strings CredentialTypes(const std::string& uid) {
    // Keeps the server's order, unlike PlatformRoles: the tests compare positions and look at the
    // last entry.
    Strings out;
    const auto credentials = kc_->GetCredentials(ctx_, uid).value();
    for (const auto& c : credentials) out.push_back(c.Type().value_or(""));
    return out;
  }
  // Builds the admin request by hand and passes it to the in-process server without a network
  // call. Each call adds one more credential, even of a type the account already has.
  void AddCredential(const std::string& uid, const std::string& type) {
    http::Request r;
    r.method = "POST";
    r.path = "/auth/admin/realms/orvane/users/" + uid + "/credentials";
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Authorization", "Bearer " + kc_->getAccessToken().value());
    r.body = json{{"type", type}}.dump();
    // Integer division accepts the whole success range: 201 / 100 and 204 / 100 are both 2.
    ASSERT_EQ(identity_.server().Handle(r).status / 100, 2);
  }

  const Context ctx_ = Context::Background();
  std::shared_ptr<keycloak::KeycloakClient> kc_;
  std::shared_ptr<repository::MembersRolesDBRepository> platform_;
  std::shared_ptr<repository::MessageDBRepository> messages_;
  std::shared_ptr<MemAccessTokens> tokens_;
  std::shared_ptr<testsupport::TriggerRecorder> triggers_;
  std::shared_ptr<service::UserService> users_;
  std::shared_ptr<UserHandler> handler_;
  std::unique_ptr<ServedHandler> server_;
};

// The configured administrator never loses "Admin": not by one request, not
// by many at once over both doors; other roles come and go.
TEST_P(UserHandlerDbTest, TheAdministratorKeepsAdminUnderConcurrentRemovals) {
  const std::string admin = AdminId();
  // Two roles to begin with, so the checks can also show that the role which may be removed
  // survived a refused request.
  ASSERT_TRUE(users_->UpdateUserRoles(ctx_, admin, {"Admin", "IAM Owner"}, {}));
  ASSERT_EQ(PlatformRoles("admin"), (Strings{"Admin", "IAM Owner"}));

  // "IAM Owner" stands before "Admin" on purpose of the check: code that removed roles while
  // walking the list would have dropped it before meeting the forbidden one.
  Reply refused = server_->Call("PUT", "users/" + admin + "/roles", R"({"removeRoles":["IAM Owner","Admin"]})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.message(), "cannot remove the admin role from the admin user");
  EXPECT_EQ(PlatformRoles("admin"), (Strings{"Admin", "IAM Owner"})) << "refused before any binding changed";

  constexpr int kCallers = 24;
  // Each thread counts down and then waits, so the requests are released together. The count must
  // equal the number of threads; with fewer threads they would wait forever.
  std::latch start(kCallers);
  std::atomic<int> succeeded{0}, refusedWithText{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // `i` is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because the threads are joined before those variables go out of scope.
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Both spellings: MariaDB compares role names without letter case.
      const std::string role = i % 3 == 0 ? "admin" : "Admin";
      // Parity picks the door and divisibility by 3 the spelling, so the 24 callers cover each
      // pairing: over REST 4 send "admin" and 8 "Admin", and over gRPC the same.
      if (i % 2 == 0) {
        // Adding "auditor" in the same request shows that a refusal covers the additions too: the
        // final list must not contain it.
        Reply r = server_->Call("PUT", "users/" + admin + "/roles",
                                json{{"addRoles", {"auditor"}}, {"removeRoles", {role}}}.dump());
        if (r.status == 200) ++succeeded;
        if (r.message() == "cannot remove the admin role from the admin user") ++refusedWithText;
      } else {
        auto stub = userpb::Users::NewStub(server_->Channel());
        grpc::ClientContext c;
        userpb::UpdateUserRolesRequest req;
        req.set_id(admin);
        req.add_remove_roles(role);
        userpb::UpdateUserRolesResponse resp;
        grpc::Status st = stub->UpdateUserRoles(&c, req, &resp);
        if (st.ok()) ++succeeded;
        // Code and text must both match, so a call that failed for another reason, such as a lost
        // connection, is not counted as a refusal.
        if (st.error_code() == grpc::StatusCode::INVALID_ARGUMENT &&
            st.error_message() == "cannot remove the admin role from the admin user") {
          ++refusedWithText;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(succeeded.load(), 0);
  // Zero successes alone would also hold if calls broke for unrelated reasons; 24 refusals with
  // the right text exclude that.
  EXPECT_EQ(refusedWithText.load(), kCallers);
  EXPECT_EQ(PlatformRoles("admin"), (Strings{"Admin", "IAM Owner"}));

  // Another user's "Admin" goes like any role.
  const std::string ann = NewUser("ann");
  // The rule protects the configured administrator's account, not the role, so the same removal
  // succeeds here and leaves "auditor" in place.
  ASSERT_EQ(server_->Call("PUT", "users/" + ann + "/roles", R"({"addRoles":["Admin","auditor"]})").status, 200);
  ASSERT_EQ(server_->Call("PUT", "users/" + ann + "/roles", R"({"removeRoles":["Admin"]})").status, 200);
  EXPECT_EQ(PlatformRoles("ann"), (Strings{"auditor"}));
}

// An address belongs to one account: administrators giving it to many
// accounts at once leave exactly one holder, the identity server's unique
// address being the only check, and every other update is refused whole.
TEST_P(UserHandlerDbTest, OneAddressGoesToOneAccountUnderConcurrentUpdates) {
  constexpr int kCallers = 24;
  std::vector<std::string> ids;
  for (int i = 0; i < kCallers; ++i) ids.push_back(NewUser("mailer" + std::to_string(i)));
  std::latch start(kCallers);
  // Sized up front: each thread writes only its own element, so no lock is needed as long as the
  // vector is not resized.
  std::vector<Reply> replies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Built before the latch to keep the released threads close together. The description
      // differs by account ("d0" to "d23") and travels with the address, so it would betray an
      // update that was written in part.
      const std::string body =
          json{{"email", "shared@example.com"}, {"description", "d" + std::to_string(i)}, {"enabled", true}}.dump();
      start.arrive_and_wait();
      replies[i] = server_->Call("PUT", "users/" + ids[i], body);
    });
  }
  for (auto& t : callers) t.join();
  int holders = 0;
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    // The stored account decides who holds the address, and the reply must agree with it: 200 for
    // the holder, 400 for the others.
    const auto user = kc_->GetUserByID(ctx_, ids[i]).value();
    const bool holds = user.Email().value_or("") == "shared@example.com";
    holders += holds;
    EXPECT_EQ(replies[i].status, holds ? 200 : 400) << replies[i].body;
    if (!holds) {
      // Nothing of a refused update was written.
      const auto attrs = user.Attributes().value_or(kv::MultiValuedMap{});
      EXPECT_FALSE(attrs.contains(repository::kAttrDescription)) << replies[i].body;
    }
  }
  // Zero would mean the competing updates cancelled each other out, and more than one that the
  // address was shared.
  EXPECT_EQ(holders, 1);
}

TEST_P(UserHandlerDbTest, ResetRemovesOnlyTheOneTimePasswordCredentials) {
  const std::string ann = NewUser("ann");
  ASSERT_TRUE(kc_->SetPassword(ctx_, ann, "Ann-Passw0rd!", false));
  // Two of them, so a reset that stopped after the first would leave one behind.
  AddCredential(ann, "otp");
  AddCredential(ann, "otp");
  ASSERT_EQ(CredentialTypes(ann), (Strings{"password", "otp", "otp"}));
  Reply r = server_->Call("DELETE", "users/" + ann + "/mfa");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(CredentialTypes(ann), (Strings{"password"}));

  // The administrator's second factor is theirs.
  const std::string admin = AdminId();
  // Gives the refused reset something to lose; without a credential the check after it would prove
  // nothing.
  AddCredential(admin, "otp");
  Reply guarded = server_->Call("DELETE", "users/" + admin + "/mfa");
  EXPECT_EQ(guarded.status, 400);
  EXPECT_EQ(guarded.message(), "super administrator MFA cannot be reset");
  // Only the last entry is compared, because the administrator's account may already hold other
  // credentials.
  EXPECT_EQ(CredentialTypes(admin).back(), "otp");

  Reply unknown = server_->Call("DELETE", "users/no-such-id/mfa");
  // The identity server's "not found" reaches the caller as 400 with its original text, not as a
  // 404.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.message(), "404 Not Found: User not found");
}

TEST_P(UserHandlerDbTest, CreateThenDeleteLeavesNothingBehind) {
  // The name carries spaces on both sides and must come back as "bob". The request leaves out
  // `enabled`, and the account is expected to be enabled all the same.
  Reply created =
      server_->Call("POST", "users", R"({"name":"  bob ","password":"Bob-Passw0rd!","description":"ops"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string bob = created.Json()["id"];
  Reply got = server_->Call("GET", "users/" + bob);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json()["name"], "bob");
  EXPECT_EQ(got.Json()["description"], "ops");
  EXPECT_EQ(got.Json()["enabled"], true);

  // One trace in each store the deletion has to clear: a role binding, a message and a token. The
  // last two are written straight to the stores under the account's id.
  ASSERT_EQ(server_->Call("PUT", "users/" + bob + "/roles", R"({"addRoles":["auditor"]})").status, 200);
  ASSERT_TRUE(messages_->CreateMessage(ctx_, bob, "system", "m-1", "hello", "text"));
  ASSERT_TRUE(tokens_->CreateUserAccessTokenInfo(ctx_, "t-1", bob, "ci", 0, true));

  Reply deleted = server_->Call("DELETE", "users/" + bob);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  // Read by name, so a binding left behind would pass to a later account called "bob".
  EXPECT_TRUE(PlatformRoles("bob").empty());
  EXPECT_TRUE(tokens_->ListUserAccessTokenInfos(ctx_, bob).value().empty());
  EXPECT_EQ(messages_->GetMessagesCount(ctx_, bob).value().Total, 0);
  EXPECT_FALSE(kc_->GetUserByID(ctx_, bob));

  // Gone is gone: a second deletion finds no account and touches nothing.
  Reply again = server_->Call("DELETE", "users/" + bob);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.message(), "404 Not Found: User not found");
}

// Runs each TEST_P above once for each engine and names the runs after it. The parameterized tests
// have no engine to run on without this.
INSTANTIATE_TEST_SUITE_P(Engines, UserHandlerDbTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::apiserver::handler::testing
