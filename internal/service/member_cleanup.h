// The clean-up that follows a member out of the platform when the identity
// server itself deleted or disabled it (its admin API or console, seen by the
// event intake or by the periodic comparison, MemberSync): the same records
// go as with this system's own delete or disable. An account enabled there
// again gets back what the disable switched off, as with this system's own
// enable.
//
//   user deleted:  the account's state (refused at once), its bindings
//                  (platform, folder and workspace: those of its id, and
//                  those under its name written before ids were recorded),
//                  access tokens, SSH keys, certification data, messages
//   user disabled: the account's state, its access tokens and SSH keys
//                  disabled
//   user enabled:  the account's state read again, its access tokens and
//                  then its SSH keys enabled (the first failure ends it),
//                  only while the identity server has the account enabled
//   group deleted: its bindings
//
// Every step runs even when an earlier one failed, and each step is safe to
// repeat, so a failed clean-up is finished by the next event or comparison.
// The steps call the repositories the API's own paths use, each clean-up
// holding the member's lock (member_guard.h) when a guard is given.
#pragma once

#include <memory>
#include <string>

#include "internal/domain/access_token_repository.h"
#include "internal/domain/authz_cache.h"
#include "internal/domain/member_cleanup.h"
#include "internal/domain/message_repository.h"
#include "internal/domain/role_repository.h"
#include "internal/domain/ssh_service.h"
#include "internal/domain/user_certify_service.h"
#include "internal/service/account_states.h"

namespace orvane::service {

class AccountGroups;
class MemberGuard;

struct MemberCleanupStores {
  std::shared_ptr<domain::IMembersRolesRepository> MembersRoles;
  std::shared_ptr<domain::IAuthzCacheRepository> AuthzCache;  // the change triggers; may be null
  std::shared_ptr<domain::IAccessTokenRepository> AccessTokens;
  std::shared_ptr<domain::ISSHRepository> SSHKeys;                  // may be null
  std::shared_ptr<domain::IUserCertifyRepository> Certify;         // may be null
  std::shared_ptr<domain::IMessageRepository> Messages;            // may be null
  std::shared_ptr<const AccountStates> Accounts;                   // may be null
  std::shared_ptr<const AccountGroups> Memberships;                // may be null
  // Serializes each clean-up with the member's other changes; may be null.
  std::shared_ptr<const MemberGuard> Guard;
};

class MemberCleanup : public domain::IMemberCleanup {
 public:
  explicit MemberCleanup(MemberCleanupStores stores) : stores_(std::move(stores)) {}

  // `username` may be empty (a deletion event names only the id). An empty
  // id does nothing. Fails naming every step that failed.
  Result<void> UserDeleted(const Context& ctx, const std::string& userId, const std::string& username) override;
  Result<void> UserDisabled(const Context& ctx, const std::string& userId) override;
  // With a guard the account is read again under its lock: one disabled or
  // deleted again meanwhile is left to those clean-ups, and nothing changes.
  Result<void> UserEnabled(const Context& ctx, const std::string& userId) override;
  Result<void> GroupDeleted(const Context& ctx, const std::string& groupId, const std::string& groupName) override;
  // Bindings written before ids were recorded, of a member of `memberType`
  // whose name no member carries any more.
  Result<void> UnkeyedBindingsLeft(const Context& ctx, const std::string& memberType,
                                   const std::string& memberName) override;

 private:
  Result<void> deleteBindings(const Context& ctx, const std::string& memberType, const std::string& memberId,
                              const std::string& memberName);

  MemberCleanupStores stores_;
};

}  // namespace orvane::service
