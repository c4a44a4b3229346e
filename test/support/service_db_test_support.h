// What the service tests over the fixture's databases share: a migrated
// database holding only the roles a case seeds, the identity-server stand-in
// in process with the product's client over it, and a recorder of the
// authorization change triggers.
//
//   class MyServiceTest : public testsupport::ServiceDbTest {
//     void SetUp() override {
//       ServiceDbTest::SetUp();
//       if (HasFatalFailure()) return;
//       identity_.Start();                 // when the service needs accounts
//       if (HasFatalFailure()) return;
//       SeedRoles({{"Admin", "internal", "platform"}});
//       svc_ = NewMyService(..., identity_.client(), triggers_);
//     }
//   };
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/domain/authz_cache.h"
#include "internal/domain/group_repository.h"
#include "internal/domain/user_repository.h"
#include "internal/infra/config/config.h"
#include "test/support/migrated_database_test.h"

namespace orvane::keycloak {
class KeycloakClient;
}  // namespace orvane::keycloak

namespace orvane::service {
class MemberGuard;
}  // namespace orvane::service

namespace orvane::standins::identity {
class IdentityServer;
}  // namespace orvane::standins::identity

namespace orvane::testsupport {

// Records every change trigger as one text, in call order:
//   "members-roles <name> <type>"  "folders-authz <id>"  "folder-tree <id>"
//   "workspace <node> <alias>"     "workspace-delete <node>"
//   "workspace-or-folder <node>"   "workspace-or-folder-delete <node>"
// where <node> is "<id>/w" for a workspace and "<id>/f" for a folder. With
// FailTriggers(true) each trigger still records, then fails. The permission
// questions fail ("not used by this service"); a subclass answers those its
// service asks. Safe to call from several threads.
class TriggerRecorder : public domain::IAuthzCacheRepository {
 public:
  std::vector<std::string> Calls() const;
  // The calls so far, forgetting them.
  std::vector<std::string> TakeCalls();
  void FailTriggers(bool fail);

  Result<void> TriggerMembersRolesChange(const Context&, const std::string& name, const std::string& type) override;
  Result<void> TriggerFoldersAuthzChange(const Context&, int64_t folderId) override;
  Result<void> TriggerFolderTreeChange(const Context&, int64_t folderId) override;
  Result<void> TriggerWorkspaceAuthzChange(const Context&, const domain::Folder& f) override;
  Result<void> TriggerWorkspaceAuthzDelete(const Context&, const domain::Folder& f) override;
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context&, const domain::Folder& f) override;
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context&, const domain::Folder& f) override;

  Result<types::Permissions> GetFolderPermissions(const std::string&, const std::vector<std::string>&, int64_t,
                                                  const types::Permissions&) override;
  Result<std::vector<std::string>> GetUserGlobalRoles(const std::string&, const std::vector<std::string>&) override;
  Result<types::Permissions> GetWorkspacePermissions(const std::string&, const std::vector<std::string>&, int64_t,
                                                     const types::Permissions&) override;
  Result<std::vector<domain::AuthzFolder>> ListFoldersByPermission(const std::string&,
                                                                   const std::vector<std::string>&,
                                                                   const types::Permission&) override;
  Result<domain::AuthzFoldersByPermission> ListFoldersByPermissions(const std::string&,
                                                                    const std::vector<std::string>&,
                                                                    const types::Permissions&) override;
  Result<std::vector<domain::AuthzFolder>> ListVisibleFolders(const std::string&,
                                                              const std::vector<std::string>&) override;
  Result<std::vector<domain::AuthzFolder>> ListWorkspacesByPermission(const std::string&,
                                                                      const std::vector<std::string>&,
                                                                      const types::Permission&) override;
  Result<domain::AuthzFoldersByPermission> ListWorkspacesByPermissions(const std::string&,
                                                                       const std::vector<std::string>&,
                                                                       const types::Permissions&) override;
  Result<types::Permissions> VerifyAndFilterGlobalRoles(const std::string&, const std::vector<std::string>&,
                                                        const types::Permissions&) override;
  Result<bool> VerifyFolderPermission(const std::string&, const std::vector<std::string>&, int64_t,
                                      const types::Permission&) override;
  Result<bool> VerifyGlobalPermission(const std::string&, const std::vector<std::string>&,
                                      const types::Permission&) override;
  Result<bool> VerifyGlobalRoles(const std::string&, const std::vector<std::string>&,
                                 const std::vector<domain::GlobalRole>&, const types::VerifyMode&) override;
  Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const std::string&, const std::vector<std::string>&,
                                                             const types::Permissions&,
                                                             const types::VerifyMode&) override;
  Result<bool> VerifyWorkspacePermission(const std::string&, const std::vector<std::string>&, int64_t,
                                         const types::Permission&) override;

 protected:
  Result<void> Record(std::string call);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  bool fail_ = false;
};

// The product's view of the identity server: realm "orvane", client
// "orvane", the stand-in's administrator.
config::KeycloakConfig ProductKeycloakConfig();

// The identity-server stand-in (small keys, so it starts fast) and an
// initialized product client talking to it in process. Start() reports a
// failure as a fatal test failure; the client is closed on destruction.
class IdentityStandin {
 public:
  IdentityStandin();
  ~IdentityStandin();
  IdentityStandin(const IdentityStandin&) = delete;
  IdentityStandin& operator=(const IdentityStandin&) = delete;

  void Start(const config::KeycloakConfig& conf = ProductKeycloakConfig());
  void Close();

  const std::shared_ptr<keycloak::KeycloakClient>& client() const { return client_; }
  standins::identity::IdentityServer& server() const { return *server_; }

  // Creates an enabled user of the product realm; its id ("" after a
  // failure, which is a test failure).
  std::string NewUser(const std::string& name) const;

 private:
  std::unique_ptr<standins::identity::IdentityServer> server_;
  std::shared_ptr<keycloak::KeycloakClient> client_;
};

struct SeededRole {
  std::string name;
  std::string type;   // "internal" or "custom"
  std::string scope;  // "platform", "folder", "workspace" or ""
};

// A fresh migrated database per case (both engines) whose roles table holds
// only what the case seeds, whatever the migrations put there; the
// identity-server stand-in when the case starts it.
class ServiceDbTest : public MigratedDatabaseTest {
 protected:
  void SetUp() override;
  // Adds roles through the role store; a failure is a fatal test failure.
  void SeedRoles(const std::vector<SeededRole>& roles);

  // The member locks of the services, as rows of this database; members are
  // read from `users` and `groups` (either may be null when not asked for).
  std::shared_ptr<const service::MemberGuard> MemberGuardOverDatabase(
      std::shared_ptr<domain::IUserRepository> users, std::shared_ptr<domain::IGroupRepository> groups = nullptr);

  // Started by the cases that need accounts and groups.
  IdentityStandin identity_;
};

}  // namespace orvane::testsupport
