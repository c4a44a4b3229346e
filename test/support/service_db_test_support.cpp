/*
 * Supplies what service tests over a real database need around them: a recorder in place of the
 * authorization triggers, an identity server with a client logged on to it, and a migrated
 * database whose roles the test chooses. The trigger methods of TriggerRecorder reduce their
 * arguments to one line of text and hand it to Record, under one mutex shared with the readers.
 * IdentityStandin has to be started before users are created and gives up its client in Close.
 * ServiceDbTest clears the roles in SetUp, after which SeedRoles adds the ones a test asks for.
 */
#include "test/support/service_db_test_support.h"

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/transports.h"
#include "internal/repository/distributed_lock_db.h"
#include "internal/repository/role_db.h"
#include "internal/service/distributed_lock.h"
#include "internal/service/member_guard.h"
#include "standins/identity-server/identity_server.h"

namespace orvane::testsupport {

namespace {

using Strings = std::vector<std::string>;

// Folder 7 reads "7/w" when it is a workspace and "7/f" when it is not, so a recorded call also
// shows which kind was passed.
std::string Node(const domain::Folder& f) { return std::to_string(f.Id) + (f.FolderIsWorkspace() ? "/w" : "/f"); }
Error Unused() { return Error("not used by this service"); }

}  // namespace

// ---- TriggerRecorder

Strings TriggerRecorder::Calls() const {
  // Returns a copy made under the lock, so the caller can inspect it while other threads go on
  // recording.
  std::lock_guard lock(mu_);
  return calls_;
}

// Reads and empties the list in one locked step: no call recorded in between is lost or returned
// twice. It lets a test drop the calls of its preparation and look at those of the next action
// alone.
Strings TriggerRecorder::TakeCalls() {
  std::lock_guard lock(mu_);
  return std::exchange(calls_, {});
}

// Stays in force until it is switched off again. It affects the trigger methods, not the
// permission queries below, which fail either way.
void TriggerRecorder::FailTriggers(bool fail) {
  std::lock_guard lock(mu_);
  fail_ = fail;
}

// The call is stored before the failure is returned, so a test can check both that the trigger was
// attempted and how the service handled its error.
Result<void> TriggerRecorder::Record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  if (fail_) return Fail("kube api unreachable");
  return Ok();
}

// The name "dev" with the type "group" is recorded as "members-roles dev group".
Result<void> TriggerRecorder::TriggerMembersRolesChange(const Context&, const std::string& name,
                                                        const std::string& type) {
  return Record("members-roles " + name + " " + type);
}
Result<void> TriggerRecorder::TriggerFoldersAuthzChange(const Context&, int64_t folderId) {
  return Record("folders-authz " + std::to_string(folderId));
}
Result<void> TriggerRecorder::TriggerFolderTreeChange(const Context&, int64_t folderId) {
  return Record("folder-tree " + std::to_string(folderId));
}
// The alias is added here but not in the other folder calls: workspace 7 with the alias "dev"
// gives "workspace 7/w dev".
Result<void> TriggerRecorder::TriggerWorkspaceAuthzChange(const Context&, const domain::Folder& f) {
  return Record("workspace " + Node(f) + " " + f.Alias);
}
Result<void> TriggerRecorder::TriggerWorkspaceAuthzDelete(const Context&, const domain::Folder& f) {
  return Record("workspace-delete " + Node(f));
}
// Recorded under a name of its own, without choosing between the workspace and the folder trigger;
// the suffix from Node tells which kind the service handed over.
Result<void> TriggerRecorder::TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context&, const domain::Folder& f) {
  return Record("workspace-or-folder " + Node(f));
}
Result<void> TriggerRecorder::TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context&, const domain::Folder& f) {
  return Record("workspace-or-folder-delete " + Node(f));
}

// From here on the queries return an error instead of an empty result, so a service that begins to
// depend on one meets a failure and not a plausible "no permissions".
Result<types::Permissions> TriggerRecorder::GetFolderPermissions(const std::string&, const Strings&, int64_t,
                                                                 const types::Permissions&) {
  return Fail(Unused());
}
Result<Strings> TriggerRecorder::GetUserGlobalRoles(const std::string&, const Strings&) { return Fail(Unused()); }
Result<types::Permissions> TriggerRecorder::GetWorkspacePermissions(const std::string&, const Strings&, int64_t,
                                                                    const types::Permissions&) {
  return Fail(Unused());
}
Result<std::vector<domain::AuthzFolder>> TriggerRecorder::ListFoldersByPermission(const std::string&, const Strings&,
                                                                                  const types::Permission&) {
  return Fail(Unused());
}
Result<domain::AuthzFoldersByPermission> TriggerRecorder::ListFoldersByPermissions(const std::string&,
                                                                                   const Strings&,
                                                                                   const types::Permissions&) {
  return Fail(Unused());
}
Result<std::vector<domain::AuthzFolder>> TriggerRecorder::ListVisibleFolders(const std::string&, const Strings&) {
  return Fail(Unused());
}
Result<std::vector<domain::AuthzFolder>> TriggerRecorder::ListWorkspacesByPermission(const std::string&,
                                                                                     const Strings&,
                                                                                     const types::Permission&) {
  return Fail(Unused());
}
Result<domain::AuthzFoldersByPermission> TriggerRecorder::ListWorkspacesByPermissions(const std::string&,
                                                                                      const Strings&,
                                                                                      const types::Permissions&) {
  return Fail(Unused());
}
Result<types::Permissions> TriggerRecorder::VerifyAndFilterGlobalRoles(const std::string&, const Strings&,
                                                                       const types::Permissions&) {
  return Fail(Unused());
}
// An error differs from a false result, which a service could take for an ordinary refusal and a
// test for a pass.
Result<bool> TriggerRecorder::VerifyFolderPermission(const std::string&, const Strings&, int64_t,
                                                     const types::Permission&) {
  return Fail(Unused());
}
Result<bool> TriggerRecorder::VerifyGlobalPermission(const std::string&, const Strings&, const types::Permission&) {
  return Fail(Unused());
}
Result<bool> TriggerRecorder::VerifyGlobalRoles(const std::string&, const Strings&,
                                                const std::vector<domain::GlobalRole>&, const types::VerifyMode&) {
  return Fail(Unused());
}
Result<bool> TriggerRecorder::VerifyMemberRoleFolderAndWorkspacePermissions(const std::string&, const Strings&,
                                                                            const types::Permissions&,
                                                                            const types::VerifyMode&) {
  return Fail(Unused());
}
Result<bool> TriggerRecorder::VerifyWorkspacePermission(const std::string&, const Strings&, int64_t,
                                                        const types::Permission&) {
  return Fail(Unused());
}

// ---- the identity-server stand-in

config::KeycloakConfig ProductKeycloakConfig() {
  config::KeycloakConfig c;
  c.url = keycloak::testing::kStandinBase;
  c.adminUsername = "admin";
  c.adminPassword = "admin";
  c.orvaneClient = config::OrvaneClient{"orvane", ""};
  // Only the realm's name is set; its other settings keep the defaults of the representation.
  config::OrvaneRealmRepresentation realm;
  realm.realm = "orvane";
  c.orvaneRealmRepresentation = realm;
  return c;
}

IdentityStandin::IdentityStandin() = default;

// Needs a successful Start, as client_ is used without a check. A failure is reported as a test
// failure and gives "", so the caller continues with an id that matches no created user.
std::string IdentityStandin::NewUser(const std::string& name) const {
  keycloak::kv::User u;
  u.SetUsername(name);
  u.SetEnabled(true);
  auto id = client_->CreateUser(Context::Background(), u);
  EXPECT_TRUE(id) << id.error().text();
  return id.value_or("");
}

IdentityStandin::~IdentityStandin() { Close(); }

// May be called more than once: the reset leaves nothing to close the second time, which is how
// the destructor can call it after a test already has. The server itself stays until the object is
// destroyed.
void IdentityStandin::Close() {
  if (client_) client_->Close();
  client_.reset();
}

// The order matters: the server must exist and be started before the transport is built on it, and
// the client needs that transport from its construction. A failed step ends Start but not the
// calling test, which has to check HasFatalFailure().
void IdentityStandin::Start(const config::KeycloakConfig& conf) {
  standins::identity::Options o;
  o.rsa_bits = 1024;
  server_ = std::make_unique<standins::identity::IdentityServer>(o);
  auto started = server_->Start();
  ASSERT_TRUE(started) << started.error().text();
  keycloak::Settings s;
  s.clientOptions = {keycloak::kelvoro::WithTransport(std::make_shared<keycloak::testing::StandinTransport>(*server_))};
  auto client = keycloak::NewKeycloakClient(conf, s);
  ASSERT_TRUE(client) << client.error().text();
  // Stored before Init, so that Close still closes the client when Init fails.
  client_ = *client;
  auto init = client_->Init();
  ASSERT_TRUE(init) << init.error().text();
}

// ---- the database

void ServiceDbTest::SetUp() {
  MigratedDatabaseTest::SetUp();
  // A fatal failure in the base SetUp returns from that function only. Without this check the next
  // statement would use tdb_ although the database may not have been set up.
  if (HasFatalFailure()) return;
  // Removes whatever roles the migrations put in, so role names and counts in a test depend on its
  // own seeds alone.
  auto cleared = tdb_->Execute("DELETE FROM roles");
  ASSERT_TRUE(cleared) << cleared.error().text();
}

// Stops at the first role that cannot be created and names it in the failure; the ones before it
// remain in the table.
void ServiceDbTest::SeedRoles(const std::vector<SeededRole>& roles) {
  // Written through the repository and not with plain SQL, so the rows have the form that the code
  // under test reads back.
  repository::RoleDBRepository store(db_);
  for (const auto& seed : roles) {
    domain::Role r;
    r.Name = seed.name;
    r.Type = seed.type;
    r.AuthScope = seed.scope;
    auto created = store.CreateRole(Context::Background(), r);
    ASSERT_TRUE(created) << seed.name << ": " << created.error().text();
  }
}

// The guard's locks live in this test's database, through a lock service over db_, while users and
// groups come from the caller and may be fakes. Guards made by separate calls share no lock
// service object, just the database.
std::shared_ptr<const service::MemberGuard> ServiceDbTest::MemberGuardOverDatabase(
    std::shared_ptr<domain::IUserRepository> users, std::shared_ptr<domain::IGroupRepository> groups) {
  return std::make_shared<const service::MemberGuard>(
      std::make_shared<service::DistributedLockService>(std::make_shared<repository::DistributedLockDBRepository>(db_)),
      std::move(users), std::move(groups));
}

}  // namespace orvane::testsupport
