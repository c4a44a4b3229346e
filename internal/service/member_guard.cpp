/*
 * Runs work on one user or group under a lock named after its type and id. WithMember does the
 * locking, and the WithLive functions build on it by reading the member before the work starts.
 * The locks held travel in the context, so work must pass on the context it is given; with the
 * outer one, a nested call would ask for the same lock again.
 */
#include "internal/service/member_guard.h"

#include <algorithm>
#include <vector>

#include "internal/domain/role.h"

namespace orvane::service {
namespace member_guard {

// The member locks the work of a context holds, outermost first.
struct HeldMemberLocks {
  // Full lock names as LockName builds them, not bare ids.
  std::vector<std::string> names;
};

bool Holds(const Context& ctx, const std::string& name) {
  const auto* held = ctx.Value<HeldMemberLocks>();
  return held && std::find(held->names.begin(), held->names.end(), name) != held->names.end();
}

// Copies the outer list and extends the copy, so the caller's own context never claims the inner
// lock.
Context Holding(const Context& ctx, const std::string& name) {
  HeldMemberLocks held;
  if (const auto* outer = ctx.Value<HeldMemberLocks>()) held = *outer;
  held.names.push_back(name);
  return ctx.WithValue(std::move(held));
}

// Identity-server ids are UUIDs; the lock name must fit its column (128).
constexpr size_t kMaxMemberIdBytes = 100;

}  // namespace member_guard

MemberGuard::MemberGuard(std::shared_ptr<domain::IDistributedLockService> locks,
                         std::shared_ptr<domain::IUserRepository> users,
                         std::shared_ptr<domain::IGroupRepository> groups)
    : locks_(std::move(locks)), users_(std::move(users)), groups_(std::move(groups)) {}

std::string MemberGuard::LockName(std::string_view memberType, std::string_view memberId) {
  // The type keeps a user and a group with the same id apart: "user" and "42" give
  // "MEMBER/user/42".
  std::string name = "MEMBER/";
  name.append(memberType).append("/").append(memberId);
  return name;
}

Result<void> MemberGuard::WithMember(const Context& ctx, std::string_view memberType, const std::string& memberId,
                                     const MemberLockedFunc& fn) const {
  if (memberId.empty()) {
    // A user's id is refused with the store's own text, whichever comes first.
    if (memberType == domain::kMemberTypeUser) return Fail(domain::ErrUIDEmpty());
    return Fail(std::string(memberType) + " id is empty");
  }
  // Counted in bytes: 100 pass, 101 are refused. The longest group name is then 7 + 5 + 1 + 100 =
  // 113, within the column's 128.
  if (memberId.size() > member_guard::kMaxMemberIdBytes) return Fail(std::string(memberType) + " id is too long");
  const std::string name = LockName(memberType, memberId);
  if (member_guard::Holds(ctx, name)) return fn(ctx);
  const Context inner = member_guard::Holding(ctx, name);
  // The lock service gets the unmarked context; only fn sees the one that lists this lock.
  return locks_->WithLock(ctx, name, [&]() { return fn(inner); });
}

Result<void> MemberGuard::WithLiveUser(
    const Context& ctx, const std::string& userId, bool requireEnabled,
    const std::function<Result<void>(const Context&, const domain::User&)>& fn) const {
  return WithMember(ctx, domain::kMemberTypeUser, userId, [&](const Context& locked) -> Result<void> {
    // Read inside the lock, so no delete that takes the same lock can land between this read and
    // fn.
    auto user = users_->GetUser(locked, userId);
    if (!user) return Fail(user.error());
    // A distinct error, which lets UserEnabled tell a disabled account from a failed step.
    if (requireEnabled && !user->Enabled) return Fail(ErrMemberDisabled());
    return fn(locked, *user);
  });
}

Result<void> MemberGuard::WithLiveGroup(
    const Context& ctx, const std::string& groupId,
    const std::function<Result<void>(const Context&, const domain::Group&)>& fn) const {
  return WithMember(ctx, domain::kMemberTypeGroup, groupId, [&](const Context& locked) -> Result<void> {
    auto group = groups_->GetGroup(locked, groupId);
    if (!group) return Fail(group.error());
    return fn(locked, *group);
  });
}

Result<void> WithMemberLock(const std::shared_ptr<const MemberGuard>& guard, const Context& ctx,
                            std::string_view memberType, const std::string& memberId, const MemberLockedFunc& fn) {
  // The id checks of WithMember are skipped too, so even an empty id reaches fn.
  if (!guard) return fn(ctx);
  return guard->WithMember(ctx, memberType, memberId, fn);
}

}  // namespace orvane::service
