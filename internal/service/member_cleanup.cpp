/*
 * Brings this system's records in line with a user or group that was deleted, disabled or enabled
 * elsewhere. The user entry points change the shared account state first, then ask for the
 * member's lock and run the store steps under it. Deleting and disabling collect step failures and
 * carry on, while enabling skips the keys once the tokens have failed. Bindings go through
 * deleteBindings, which also wakes the authorization mirrors when rows were removed.
 */
#include "internal/service/member_cleanup.h"

#include <vector>

#include "internal/domain/role.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"
#include "internal/service/account_groups.h"
#include "internal/service/member_guard.h"
#include "pkg/base/gofmt.h"

namespace orvane::service {
namespace member_cleanup {

// The root of the folder tree: bindings may have been on any node.
constexpr int64_t kCleanupRootFolderId = 1;

// The steps that failed, joined into one error.
class FailedSteps {
 public:
  // Records a failure under the step's label and returns nothing, so the caller simply goes on to
  // its next step. A successful result leaves no trace.
  void Check(const char* step, const Result<void>& r) {
    if (!r) failed_.push_back(gofmt::Sprintf("%s: %v", step, r.error()));
  }
  bool None() const { return failed_.empty(); }
  // Only the text of the step errors is passed on. With "clean up deleted group g1" and a bindings
  // step that failed with "timeout", the error reads "clean up deleted group g1; bindings:
  // timeout".
  Result<void> Outcome(const std::string& what) const {
    if (failed_.empty()) return Ok();
    std::string text = what;
    for (const auto& f : failed_) text += "; " + f;
    return Fail(text);
  }

 private:
  std::vector<std::string> failed_;
};

}  // namespace member_cleanup

Result<void> MemberCleanup::deleteBindings(const Context& ctx, const std::string& memberType,
                                           const std::string& memberId, const std::string& memberName) {
  auto removed = stores_.MembersRoles->DeleteMemberBindings(ctx, memberType, memberId, memberName);
  if (!removed) return Fail(removed.error());
  // The mirrors are rebuilt from the database; the triggers only wake them.
  if (removed->Platform > 0 && stores_.AuthzCache) {
    // A deletion may come without a name, so the id stands in for it. The rows are already gone
    // here, so a failed trigger is only logged and the step still counts as done.
    if (auto t = stores_.AuthzCache->TriggerMembersRolesChange(ctx, memberName.empty() ? memberId : memberName,
                                                               memberType);
        !t) {
      log::Errorf("trigger members roles change error: %v", t.error());
    }
  }
  if (removed->Folders > 0 && stores_.AuthzCache) {
    if (auto t = stores_.AuthzCache->TriggerFoldersAuthzChange(ctx, member_cleanup::kCleanupRootFolderId); !t) {
      log::Errorf("trigger folders authz change error: %v", t.error());
    }
  }
  // A repeated clean-up that finds no rows left logs nothing.
  if (removed->Platform > 0 || removed->Folders > 0) {
    log::Infow("bindings of a member gone from the identity server removed", "memberType", memberType, "memberId",
               memberId, "platform", removed->Platform, "folders", removed->Folders);
  }
  return Ok();
}

Result<void> MemberCleanup::UserDeleted(const Context& ctx, const std::string& userId, const std::string& username) {
  // Returning here keeps an empty id a success; WithMember would refuse it with an error.
  if (userId.empty()) return Ok();
  // Its tokens stop at once, before any record goes.
  if (stores_.Accounts) stores_.Accounts->Set(userId, AccountState::kDeleted);
  // Done before the lock is asked for, like the state above, so it takes effect even when the lock
  // cannot be had.
  if (stores_.Memberships) stores_.Memberships->Invalidate(userId);
  return WithMemberLock(stores_.Guard, ctx, domain::kMemberTypeUser, userId, [&](const Context& c) -> Result<void> {
    member_cleanup::FailedSteps failed;
    // AccessTokens and MembersRoles are used without a null check, so they must be given; the
    // other stores are optional.
    failed.Check("access tokens", stores_.AccessTokens->DeleteUserAccessTokenInfos(c, userId));
    failed.Check("bindings", deleteBindings(c, std::string(domain::kMemberTypeUser), userId, username));
    if (stores_.SSHKeys) failed.Check("SSH keys", stores_.SSHKeys->DeleteAllUserSSHKey(c, userId));
    if (stores_.Certify) failed.Check("certification", stores_.Certify->DeleteUserCertifyData(c, userId));
    if (stores_.Messages) failed.Check("messages", stores_.Messages->DeleteMessagesByUserID(c, userId));
    return failed.Outcome("clean up deleted user " + userId);
  });
}

Result<void> MemberCleanup::UserDisabled(const Context& ctx, const std::string& userId) {
  if (userId.empty()) return Ok();
  if (stores_.Accounts) stores_.Accounts->Set(userId, AccountState::kDisabled);
  return WithMemberLock(stores_.Guard, ctx, domain::kMemberTypeUser, userId, [&](const Context& c) -> Result<void> {
    member_cleanup::FailedSteps failed;
    // Tokens and keys are switched off rather than deleted, so UserEnabled can switch the same
    // ones on again.
    failed.Check("access tokens", stores_.AccessTokens->UpdateUserAccessTokenInfos(c, userId, false));
    if (stores_.SSHKeys) failed.Check("SSH keys", stores_.SSHKeys->UpdateUserSSHKeys(c, userId, false));
    return failed.Outcome("clean up disabled user " + userId);
  });
}

Result<void> MemberCleanup::UserEnabled(const Context& ctx, const std::string& userId) {
  if (userId.empty()) return Ok();
  // Its tokens are checked against the account afresh.
  if (stores_.Accounts) stores_.Accounts->Invalidate(userId);
  // The order of this system's own enable: the tokens, then the keys.
  auto enable = [&](const Context& c) -> Result<void> {
    member_cleanup::FailedSteps failed;
    failed.Check("access tokens", stores_.AccessTokens->UpdateUserAccessTokenInfos(c, userId, true));
    // If the tokens fail, the keys stay as they are and the error names the token step alone.
    if (stores_.SSHKeys && failed.None()) {
      failed.Check("SSH keys", stores_.SSHKeys->UpdateUserSSHKeys(c, userId, true));
    }
    return failed.Outcome("clean up enabled user " + userId);
  };
  // Without a guard the account is not read again, so the caller's word that it is enabled is
  // taken as it stands.
  if (!stores_.Guard) return enable(ctx);
  // The true asks for an enabled account. The account itself is dropped, since the steps need only
  // its id.
  auto r = stores_.Guard->WithLiveUser(ctx, userId, true,
                                       [&](const Context& c, const domain::User&) { return enable(c); });
  // Disabled or deleted again since the caller looked: those clean-ups follow.
  if (!r && (r.error().Is(ErrMemberDisabled()) || keycloak::IsNotFound(r.error()))) return Ok();
  return r;
}

Result<void> MemberCleanup::GroupDeleted(const Context& ctx, const std::string& groupId,
                                         const std::string& groupName) {
  if (groupId.empty()) return Ok();
  return WithMemberLock(stores_.Guard, ctx, domain::kMemberTypeGroup, groupId, [&](const Context& c) -> Result<void> {
    member_cleanup::FailedSteps failed;
    // The single step still goes through FailedSteps, so that its error carries the group's id.
    failed.Check("bindings", deleteBindings(c, std::string(domain::kMemberTypeGroup), groupId, groupName));
    return failed.Outcome("clean up deleted group " + groupId);
  });
}

Result<void> MemberCleanup::UnkeyedBindingsLeft(const Context& ctx, const std::string& memberType,
                                                const std::string& memberName) {
  // With neither an id nor a name there would be nothing to tell whose rows to remove.
  if (memberName.empty()) return Ok();
  // No id: DeleteMemberBindings then takes only the rows without one.
  return deleteBindings(ctx, memberType, "", memberName);
}

}  // namespace orvane::service
