// One member's life, serialized. Deleting, disabling or enabling, renaming,
// granting and revoking roles or folder bindings, issuing access tokens,
// adding SSH keys and certification writes of one user or group take turns:
// each runs holding a database lock named after the member's identity-server
// id, which every API server process of the database shares (see
// IDistributedLockService::WithLock). A write that needs the member to exist
// reads it from the identity server while holding the lock, so once a delete
// has run under the lock, later writes for that id are refused with the
// identity server's not-found answer and store nothing.
//
// Locks nest: work that already holds a member's lock (its context says so)
// runs at once when asked for the same lock again, so the clean-up functions
// take the lock themselves and can still be called from inside a locked step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/distributed_lock.h"
#include "internal/domain/group_repository.h"
#include "internal/domain/member_life.h"
#include "internal/domain/user.h"
#include "internal/domain/user_repository.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::service {

// The work done under a member's lock; ctx is the caller's, marked as
// holding the lock.
using MemberLockedFunc = std::function<Result<void>(const Context& ctx)>;

class MemberGuard {
 public:
  // users and groups answer whether a member exists; either may be null when
  // its kind is never asked for.
  MemberGuard(std::shared_ptr<domain::IDistributedLockService> locks, std::shared_ptr<domain::IUserRepository> users,
              std::shared_ptr<domain::IGroupRepository> groups);

  // Runs fn holding the lock of the member (memberType "user" or "group").
  // An empty id, or one too long to be an identity-server id, is refused
  // before any lock is taken.
  Result<void> WithMember(const Context& ctx, std::string_view memberType, const std::string& memberId,
                          const MemberLockedFunc& fn) const;

  // Runs fn holding the user's lock, with the account as the identity server
  // has it now. A deleted or unknown id gives the identity server's
  // not-found error; with requireEnabled, a disabled account gives
  // ErrMemberDisabled. fn does not run then.
  Result<void> WithLiveUser(const Context& ctx, const std::string& userId, bool requireEnabled,
                            const std::function<Result<void>(const Context&, const domain::User&)>& fn) const;
  // The same for a group.
  Result<void> WithLiveGroup(const Context& ctx, const std::string& groupId,
                             const std::function<Result<void>(const Context&, const domain::Group&)>& fn) const;

  // The name of a member's lock row.
  static std::string LockName(std::string_view memberType, std::string_view memberId);

 private:
  std::shared_ptr<domain::IDistributedLockService> locks_;
  std::shared_ptr<domain::IUserRepository> users_;
  std::shared_ptr<domain::IGroupRepository> groups_;
};

// "user is disabled": a write that only an enabled account may make.
using domain::ErrMemberDisabled;

// Runs fn under guard's member lock; without a guard (an assembly that
// serializes nothing, as some tests build) fn runs at once.
Result<void> WithMemberLock(const std::shared_ptr<const MemberGuard>& guard, const Context& ctx,
                            std::string_view memberType, const std::string& memberId, const MemberLockedFunc& fn);

}  // namespace orvane::service
