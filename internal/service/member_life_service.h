// The steps that end or suspend a member, each run whole under the member's
// lock (see member_guard.h), so that no grant, token, key or certification
// write for the member lands between them:
//
//   DeleteUser             the user API's delete: the account's tokens are
//                          revoked, then its messages, bindings and the
//                          account go, then its SSH keys and certification
//                          data;
//   UpdateUser             the user API's update: the account is written and
//                          its tokens and SSH keys follow it; updates of one
//                          account take turns, so they end in the state the
//                          last one left the account in;
//   CleanUpDeletedUser     what a user deleted elsewhere (in the identity
//                          server itself) leaves behind: tokens, messages,
//                          bindings, SSH keys, certification data;
//   CleanUpDeletedGroup    the same for a group: its bindings;
//   MatchUserCredentials   a user enabled or disabled elsewhere: its tokens
//                          and SSH keys follow the account's state.
//
// The group API's delete and rename run in GroupService under the same lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/authz_cache.h"
#include "internal/domain/role_repository.h"
#include "internal/domain/member_life.h"
#include "internal/domain/message_repository.h"
#include "internal/domain/ssh_service.h"
#include "internal/domain/user_certify_service.h"
#include "internal/domain/user_service.h"
#include "internal/service/member_guard.h"

namespace orvane::service {

using domain::MemberStepFailure;
using domain::MemberStepFailures;
using domain::UserAccountFields;

struct MemberLifeDeps {
  std::shared_ptr<domain::IUserService> users;
  // For the clean-up of members that are gone already; the user API's own
  // delete goes through `users`.
  std::shared_ptr<domain::IMembersRolesRepository> bindings;
  std::shared_ptr<domain::IMessageRepository> messages;
  std::shared_ptr<domain::IAuthzCacheRepository> triggers;
  std::shared_ptr<domain::ISSHService> ssh;               // may be null: no SSH keys kept
  std::shared_ptr<domain::IUserCertifyService> certify;  // may be null: no certification data kept
  std::shared_ptr<const MemberGuard> guard;               // null: nothing serialized
};

class MemberLifeService : public domain::IMemberLifeService {
 public:
  explicit MemberLifeService(MemberLifeDeps deps) : deps_(std::move(deps)) {}

  // The user API's delete of account `id`. The account is read under the
  // lock first: an unknown (or already deleted) id gives that error and
  // changes nothing; `refuse` may veto the account as read (the configured
  // administrator). Otherwise the failed steps, empty when all went.
  Result<MemberStepFailures> DeleteUser(const Context& ctx, const std::string& id,
                                        const domain::MemberRefusal& refuse) override;
  // The user API's update of account `id`: the account is written first,
  // and an account write that fails is the error itself, with the tokens
  // and keys left as they were. Then disabling disables the tokens and the
  // keys, each step run even when the other failed; enabling enables them
  // and stops at the first failure (the one failure listed). `refuse` as
  // for DeleteUser, checked for every update against the account as read
  // under the lock.
  Result<MemberStepFailures> UpdateUser(const Context& ctx, const std::string& id, const UserAccountFields& fields,
                                        const domain::MemberRefusal& refuse) override;

  // Removes what user `id` (last known as `name`; may be empty) holds here:
  // access tokens, messages, platform and folder bindings, SSH keys and
  // certification data. For an account already deleted in the identity
  // server; the failed steps, empty when all went.
  MemberStepFailures CleanUpDeletedUser(const Context& ctx, const std::string& id, const std::string& name);
  // Removes the platform and folder bindings of group `id` (last known as
  // `name`; may be empty).
  Result<void> CleanUpDeletedGroup(const Context& ctx, const std::string& id, const std::string& name);
  // Sets user `id`'s access tokens and SSH keys to the account's enabled
  // state as the identity server holds it; an account that is gone gives
  // the identity server's error.
  Result<MemberStepFailures> MatchUserCredentials(const Context& ctx, const std::string& id);

 private:
  // Tokens and keys to `enabled`; the failures added to `failed`.
  void setCredentials(const Context& ctx, const std::string& id, bool enabled, MemberStepFailures& failed);
  Result<void> removeBindings(const Context& ctx, std::string_view memberType, const std::string& id,
                              const std::string& name);

  MemberLifeDeps deps_;
};

}  // namespace orvane::service
