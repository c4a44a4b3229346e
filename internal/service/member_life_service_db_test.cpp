// One member's life under concurrent requests, over the real stores: users
// and groups in the identity-server stand-in (in process); platform and
// folder bindings, access-token records, SSH keys and the member locks in
// PostgreSQL and MariaDB. Each case releases its requests together and
// checks what is stored afterwards:
//
//   a deleted user or group keeps no binding, token or key, whatever grants,
//   role changes, token issues and key adds ran beside the delete, and a
//   newcomer with the old name holds nothing;
//   a renamed group keeps every grant made while it was renamed, under its
//   new name, and a new group with the old name holds nothing;
//   an account enabled and disabled by many requests at once ends with its
//   tokens and keys in the account's state.
#include "internal/service/member_life_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <random>
#include <thread>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/openapi/signing_key.h"
#include "internal/infra/utils/smtp_password_cipher.h"
#include "internal/infra/certify/data_cipher.h"
#include "internal/repository/access_token_db.h"
#include "internal/repository/certify_db.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/group_keycloak.h"
#include "internal/repository/members_roles_db.h"
#include "internal/repository/message_db.h"
#include "internal/repository/ssh_db.h"
#include "internal/repository/user_info_db.h"
#include "internal/repository/user_keycloak.h"
#include "internal/service/folder_service.h"
#include "internal/service/group_service.h"
#include "internal/service/member_guard.h"
#include "internal/service/ssh_service.h"
#include "internal/service/user_certify_service.h"
#include "internal/service/user_service.h"
#include "pkg/jwt/rsa_key.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace member_life_service_db_test {

using Strings = std::vector<std::string>;

// How many folder grants run beside each delete or rename.
constexpr int kGrants = 22;

std::string FolderRole(int i) { return "fr" + std::to_string(100 + i); }

std::shared_ptr<const openapi::SigningKey> TokenKey() {
  static const auto key = *openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  return key;
}

// A key as the SSH service takes it (the base64 of an authorized_keys line):
// one of four ed25519 keys that differ in their first byte.
std::string SSHKeyText(int i) {
  static const char* keys[] = {
      "AAAAC3NzaC1lZDI1NTE5AAAAIAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "AAAAC3NzaC1lZDI1NTE5AAAAIAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "AAAAC3NzaC1lZDI1NTE5AAAAIAMAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "AAAAC3NzaC1lZDI1NTE5AAAAIAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
  };
  return utils::Base64StdEncode(std::string("ssh-ed25519 ") + keys[i % 4] + " k" + std::to_string(i));
}

// Runs every task on its own thread, all released at once; waits for all.
void RunTogether(const std::vector<std::function<void()>>& tasks) {
  std::latch start(static_cast<std::ptrdiff_t>(tasks.size()));
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  for (const auto& task : tasks) {
    threads.emplace_back([&start, &task] {
      start.arrive_and_wait();
      task();
    });
  }
  for (auto& t : threads) t.join();
}

class MemberLifeTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    if (HasFatalFailure()) return;
    identity_.Start();
    if (HasFatalFailure()) return;
    kc_ = identity_.client();
    std::vector<testsupport::SeededRole> roles = {{"auditor", "custom", "platform"}};
    for (int i = 0; i < kGrants; ++i) roles.push_back({FolderRole(i), "custom", "folder"});
    SeedRoles(roles);
    if (HasFatalFailure()) return;

    const auto kconf = testsupport::ProductKeycloakConfig();
    auto userRepo = std::make_shared<repository::UserKeycloak>(kc_, kconf);
    auto groupRepo = std::make_shared<repository::GroupKeycloak>(kc_);
    platform_ = std::make_shared<repository::MembersRolesDBRepository>(db_);
    folders_ = std::make_shared<repository::FolderAuthzDBRepository>(db_);
    tokens_ = std::make_shared<repository::AccessTokenDBRepository>(db_);
    keys_ = std::make_shared<repository::SSHDBRepository>(db_);
    auto messages = std::make_shared<repository::MessageDBRepository>(db_);
    triggers_ = std::make_shared<testsupport::TriggerRecorder>();
    auto guard = MemberGuardOverDatabase(userRepo, groupRepo);

    users_ = NewUserService(userRepo, messages, platform_, folders_, triggers_, tokens_, nullptr, nullptr,
                            std::make_shared<repository::UserInfoDBRepository>(db_), nullptr, kconf, TokenKey());
    users_->Guard = guard;
    groups_ = NewGroupService(groupRepo, platform_, folders_, triggers_, nullptr);
    groups_->Guard = guard;
    folderSvc_ = NewFolderService(nullptr, folders_, nullptr, triggers_, nullptr, nullptr, userRepo, groupRepo);
    folderSvc_->Guard = guard;
    ssh_ = std::make_shared<SSHService>(keys_);
    ssh_->Guard = guard;
    life_ = std::make_shared<MemberLifeService>(MemberLifeDeps{.users = users_,
                                                               .bindings = platform_,
                                                               .messages = messages,
                                                               .triggers = triggers_,
                                                               .ssh = ssh_,
                                                               .guard = guard});
  }

  std::string NewUser(const std::string& name) { return identity_.NewUser(name); }
  std::string NewGroup(const std::string& name) {
    auto id = groups_->CreateGroup(ctx_, name, "");
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }

  // Every platform and folder binding as "<id>/<name>/<role>", sorted.
  Strings Bindings() {
    Strings out;
    const auto platform = platform_->ListAllMembersGlobalRoles(ctx_).value();
    for (const auto& r : platform) out.push_back(r.SubjectId + "/" + r.SubjectName + "/" + r.Role->Name);
    const auto folders = folders_->ListFolderAuthzByFolderId(ctx_, 1).value();
    for (const auto& b : folders) {
      out.push_back(b.MemberId + "/" + b.MemberName + "/" + b.RoleName);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The bindings held by a member id or carrying a name.
  Strings BindingsOf(const std::string& idOrName) {
    Strings out;
    for (const auto& b : Bindings()) {
      const auto first = b.find('/');
      const auto second = b.find('/', first + 1);
      if (b.substr(0, first) == idOrName || b.substr(first + 1, second - first - 1) == idOrName) out.push_back(b);
    }
    return out;
  }

  // The tasks of 22 folder grants of one member, each with a role of its own.
  std::vector<std::function<void()>> FolderGrants(const std::string& id, const std::string& name,
                                                  const std::string& type) {
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < kGrants; ++i) {
      tasks.push_back([this, id, name, type, i] {
        (void)folderSvc_->Authorize(ctx_, {id, name, type, 1, {FolderRole(i)}});
      });
    }
    return tasks;
  }

  const Context ctx_ = Context::Background();
  std::shared_ptr<keycloak::KeycloakClient> kc_;
  std::shared_ptr<repository::MembersRolesDBRepository> platform_;
  std::shared_ptr<repository::FolderAuthzDBRepository> folders_;
  std::shared_ptr<repository::AccessTokenDBRepository> tokens_;
  std::shared_ptr<repository::SSHDBRepository> keys_;
  std::shared_ptr<testsupport::TriggerRecorder> triggers_;
  std::shared_ptr<UserService> users_;
  std::shared_ptr<GroupService> groups_;
  std::shared_ptr<FolderService> folderSvc_;
  std::shared_ptr<SSHService> ssh_;
  std::shared_ptr<MemberLifeService> life_;
};

// A user delete released together with 22 folder grants, a role change, 19
// token issues and 4 SSH key adds for the same account: afterwards the id
// holds nothing, and a newcomer with the same name holds nothing either.
TEST_P(MemberLifeTest, DeletedUserKeepsNothingOfWritesRacingItsDelete) {
  const std::string id = NewUser("ann");
  // Something to delete even if every write lands after the delete.
  ASSERT_TRUE(users_->UpdateUserRoles(ctx_, id, {"auditor"}, {}));

  auto tasks = FolderGrants(id, "ann", "user");
  tasks.push_back([&] { (void)users_->UpdateUserRoles(ctx_, id, {"auditor"}, {}); });
  for (int i = 0; i < 19; ++i) {
    tasks.push_back([&, i] { (void)users_->CreateUserAccessTokenInfo(ctx_, id, "t" + std::to_string(i), 0); });
  }
  for (int i = 0; i < 4; ++i) {
    tasks.push_back([&, i] {
      domain::SSHKey key;
      key.UserID = id;
      key.SSHKeyName = "k" + std::to_string(i);
      key.PublicKeyBase64 = SSHKeyText(i);
      key.Enabled = true;
      (void)ssh_->AddUserSSHKey(ctx_, key);
    });
  }
  // The delete starts among the first, so that most writes come after it.
  tasks.insert(tasks.begin() + 3, [&] {
    auto failed = life_->DeleteUser(ctx_, id, nullptr);
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_TRUE(failed->empty()) << failed->front().step << ": " << failed->front().error.text();
  });
  RunTogether(tasks);

  EXPECT_TRUE(keycloak::IsNotFound(kc_->GetUserByID(ctx_, id).error()));
  EXPECT_EQ(BindingsOf(id), Strings{});
  EXPECT_EQ(BindingsOf("ann"), Strings{});
  EXPECT_EQ(tokens_->ListUserAccessTokenInfos(ctx_, id).value().size(), 0u);
  EXPECT_EQ(keys_->ListUserSSHKeys(ctx_, id).value().size(), 0u);

  // The deleted id accepts nothing from now on.
  EXPECT_FALSE(users_->UpdateUserRoles(ctx_, id, {"auditor"}, {}));
  EXPECT_FALSE(users_->CreateUserAccessTokenInfo(ctx_, id, "late", 0));
  EXPECT_FALSE(folderSvc_->Authorize(ctx_, {id, "ann", "user", 1, {FolderRole(0)}}));
  EXPECT_EQ(BindingsOf(id), Strings{});
  EXPECT_EQ(tokens_->ListUserAccessTokenInfos(ctx_, id).value().size(), 0u);

  const std::string newcomer = NewUser("ann");
  EXPECT_EQ(BindingsOf(newcomer), Strings{});
  EXPECT_EQ(BindingsOf("ann"), Strings{});
}

// A group delete released together with 22 folder grants and a role change
// for the group: afterwards nothing is bound to its id or name, and a new
// group of that name holds nothing.
TEST_P(MemberLifeTest, DeletedGroupKeepsNothingOfGrantsRacingItsDelete) {
  const std::string id = NewGroup("devs");
  ASSERT_TRUE(groups_->UpdateGroupRoles(ctx_, id, {"auditor"}, {}));

  auto tasks = FolderGrants(id, "devs", "group");
  tasks.push_back([&] { (void)groups_->UpdateGroupRoles(ctx_, id, {"auditor"}, {}); });
  tasks.insert(tasks.begin() + 3, [&] {
    auto r = groups_->DeleteGroup(ctx_, id, "devs");
    EXPECT_TRUE(r) << r.error().text();
  });
  RunTogether(tasks);

  EXPECT_EQ(BindingsOf(id), Strings{});
  EXPECT_EQ(BindingsOf("devs"), Strings{});
  EXPECT_FALSE(groups_->UpdateGroupRoles(ctx_, id, {"auditor"}, {}));
  EXPECT_FALSE(folderSvc_->Authorize(ctx_, {id, "devs", "group", 1, {FolderRole(0)}}));

  const std::string newcomer = NewGroup("devs");
  EXPECT_EQ(BindingsOf(newcomer), Strings{});
  EXPECT_EQ(BindingsOf("devs"), Strings{});
}

// A rename released together with 22 folder grants naming the group's id
// (and, as a console that read the group earlier would, its old name):
// every grant ends under the new name, none under the old one.
TEST_P(MemberLifeTest, RenamedGroupKeepsEveryGrantRacingTheRename) {
  const std::string id = NewGroup("ops");
  auto tasks = FolderGrants(id, "ops", "group");
  tasks.insert(tasks.begin() + 3, [&] {
    auto r = groups_->UpdateGroup(ctx_, id, std::string("ops-renamed"), std::nullopt);
    EXPECT_TRUE(r) << r.error().text();
  });
  RunTogether(tasks);

  Strings want;
  for (int i = 0; i < kGrants; ++i) want.push_back(id + "/ops-renamed/" + FolderRole(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(BindingsOf(id), want);
  EXPECT_EQ(BindingsOf("ops"), Strings{});

  const std::string newcomer = NewGroup("ops");
  EXPECT_EQ(BindingsOf(newcomer), Strings{});
  EXPECT_EQ(BindingsOf("ops"), Strings{});
}

// Rounds of 20 enable and disable updates of one account released together:
// after each round the account's tokens and SSH keys are all in the state
// the account ended in.
TEST_P(MemberLifeTest, CredentialsEndInTheAccountStateAfterRacingUpdates) {
  const std::string id = NewUser("bob");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(users_->CreateUserAccessTokenInfo(ctx_, id, "t" + std::to_string(i), 0));
  domain::SSHKey key;
  key.UserID = id;
  key.SSHKeyName = "k";
  key.PublicKeyBase64 = SSHKeyText(0);
  key.Enabled = true;
  ASSERT_TRUE(ssh_->AddUserSSHKey(ctx_, key));

  std::mt19937 random(7);
  for (int round = 0; round < 8; ++round) {
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 20; ++i) {
      const bool enabled = i % 2 == 0;
      tasks.push_back([this, id, enabled] {
        UserAccountFields fields;
        fields.email = "bob@example.com";
        fields.enabled = enabled;
        auto r = life_->UpdateUser(ctx_, id, fields, nullptr);
        EXPECT_TRUE(r) << r.error().text();
      });
    }
    std::shuffle(tasks.begin(), tasks.end(), random);
    RunTogether(tasks);

    const bool enabled = kc_->GetUserByID(ctx_, id).value().Enabled().value_or(false);
    const auto tokens = tokens_->ListUserAccessTokenInfos(ctx_, id).value();
    ASSERT_EQ(tokens.size(), 3u);
    for (const auto& t : tokens) EXPECT_EQ(t.Enabled, enabled) << "round " << round << " token " << t.Name;
    const auto keys = keys_->ListUserSSHKeys(ctx_, id).value();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.front().Enabled, enabled) << "round " << round;
  }
}

// A disabling update whose account write the identity server refuses (the
// e-mail address is another account's) is answered with that refusal and
// changes nothing: the account stays enabled, and so do its tokens and keys.
TEST_P(MemberLifeTest, ARefusedAccountWriteLeavesTokensAndKeysAsTheyWere) {
  const std::string holder = NewUser("holder");
  UserAccountFields holderFields;
  holderFields.email = "taken@example.com";
  ASSERT_TRUE(life_->UpdateUser(ctx_, holder, holderFields, nullptr));

  const std::string id = NewUser("dee");
  ASSERT_TRUE(users_->CreateUserAccessTokenInfo(ctx_, id, "t", 0));
  domain::SSHKey key;
  key.UserID = id;
  key.SSHKeyName = "k";
  key.PublicKeyBase64 = SSHKeyText(2);
  key.Enabled = true;
  ASSERT_TRUE(ssh_->AddUserSSHKey(ctx_, key));

  UserAccountFields off;
  off.email = "taken@example.com";
  off.enabled = false;
  auto refused = life_->UpdateUser(ctx_, id, off, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(keycloak::IsAlreadyExists(refused.error())) << refused.error().text();

  EXPECT_TRUE(kc_->GetUserByID(ctx_, id).value().Enabled().value_or(false));
  const auto tokens = tokens_->ListUserAccessTokenInfos(ctx_, id).value();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(tokens.front().Enabled);
  const auto keys = keys_->ListUserSSHKeys(ctx_, id).value();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys.front().Enabled);
}

// A disabled account gets no new SSH key; once deleted, no key at all.
TEST_P(MemberLifeTest, KeysAreRefusedForDisabledAndDeletedAccounts) {
  const std::string id = NewUser("cy");
  UserAccountFields off;
  off.enabled = false;
  ASSERT_TRUE(life_->UpdateUser(ctx_, id, off, nullptr));
  domain::SSHKey key;
  key.UserID = id;
  key.SSHKeyName = "k";
  key.PublicKeyBase64 = SSHKeyText(1);
  auto refused = ssh_->AddUserSSHKey(ctx_, key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), ErrMemberDisabled().text());

  ASSERT_TRUE(life_->DeleteUser(ctx_, id, nullptr));
  auto gone = ssh_->AddUserSSHKey(ctx_, key);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(keycloak::IsNotFound(gone.error())) << gone.error().text();
  EXPECT_EQ(keys_->ListUserSSHKeys(ctx_, id).value().size(), 0u);
}

// Certification data is stored only for an account that is there and
// enabled: after a delete nothing is written for the id again.
TEST_P(MemberLifeTest, CertificationIsRefusedForDisabledAndDeletedAccounts) {
  auto cipher = certify::DataCipher::FromKeyText("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  ASSERT_TRUE(cipher) << cipher.error().text();
  auto repo = std::make_shared<repository::UserCertifyDBRepository>(db_, *cipher);
  UserCertifyService certify(nullptr, repo);
  certify.Guard =
      MemberGuardOverDatabase(std::make_shared<repository::UserKeycloak>(kc_, testsupport::ProductKeycloakConfig()));

  const std::string id = NewUser("eve");
  domain::UserCertifyInfo info;
  info.UserID = id;
  info.RealName = "Eve Example";
  info.IDCard = "110101199003070000";
  ASSERT_TRUE(certify.UpdateCertifyInfo(ctx_, info));
  EXPECT_EQ(repo->GetCertifyInfo(ctx_, id).value().RealName, "Eve Example");

  UserAccountFields off;
  off.enabled = false;
  ASSERT_TRUE(life_->UpdateUser(ctx_, id, off, nullptr));
  auto disabled = certify.UpdateCertifyInfo(ctx_, info);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), ErrMemberDisabled().text());

  ASSERT_TRUE(certify.DeleteUserCertifyData(ctx_, id));
  ASSERT_TRUE(life_->DeleteUser(ctx_, id, nullptr));
  auto gone = certify.UpdateCertifyInfo(ctx_, info);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(keycloak::IsNotFound(gone.error())) << gone.error().text();
  EXPECT_EQ(repo->GetCertifyInfo(ctx_, id).value().RealName, "");
}

// The clean-up of a user deleted in the identity server itself removes what
// the account left here; the same for a group.
TEST_P(MemberLifeTest, CleanUpsRemoveWhatMembersDeletedElsewhereLeft) {
  const std::string user = NewUser("dee");
  ASSERT_TRUE(users_->UpdateUserRoles(ctx_, user, {"auditor"}, {}));
  ASSERT_TRUE(folderSvc_->Authorize(ctx_, {user, "dee", "user", 1, {FolderRole(0)}}));
  ASSERT_TRUE(users_->CreateUserAccessTokenInfo(ctx_, user, "t", 0));
  const std::string group = NewGroup("crew");
  ASSERT_TRUE(groups_->UpdateGroupRoles(ctx_, group, {"auditor"}, {}));
  ASSERT_TRUE(kc_->DeleteUser(ctx_, user));
  ASSERT_TRUE(kc_->DeleteGroup(ctx_, group));

  EXPECT_TRUE(life_->CleanUpDeletedUser(ctx_, user, "dee").empty());
  EXPECT_TRUE(life_->CleanUpDeletedGroup(ctx_, group, "crew"));
  EXPECT_EQ(Bindings(), Strings{});
  EXPECT_EQ(tokens_->ListUserAccessTokenInfos(ctx_, user).value().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, MemberLifeTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace member_life_service_db_test
}  // namespace orvane::service
