/*
 * Rebuilds the member list of one MembersRoles status from database rows on each reconcile.
 * Reconcile reads the object, keeps a copy of its status, lets CalculateSelfStatus overwrite the
 * list, and hands both versions to writeMirrorStatus, which writes only on a difference. In
 * between, transferMembersRolesStatus groups the rows by member and mergeMembersRolesStatus
 * restores the order already listed, so members merely read in another order cause no write.
 * Grouping and merging must agree on what one member is, so both take their key from
 * memberEntryKey.
 */
#include "internal/controller_manager/members_roles_controller.h"

#include <map>

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/mirror_reconcile.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

// One entry per member: by its id, the key the authorizer matches (a rename
// rewrites the name of every row of the id at once); rows without an id,
// which grant nothing, by their name.
std::string memberEntryKey(const std::string& type, const std::string& id, const std::string& name) {
  // The prefixes keep the two kinds of key apart: id "ann" gives "id:ann-user", while a row
  // without an id but named "ann" gives "name:ann-user". The type is in both, so a user and a
  // group of one name stay separate.
  return id.empty() ? gofmt::Sprintf("name:%s-%s", name, type) : gofmt::Sprintf("id:%s-%s", id, type);
}

constexpr MirrorLogNames kMembersRolesLog{"Failed to get membersroles", "Failed to update membersroles",
                                   "MembersRoles.Name"};

}  // namespace

std::vector<crdv1::MemberRoles> transferMembersRolesStatus(const std::vector<domain::RoleSubject>& rows) {
  std::vector<crdv1::MemberRoles> out;
  std::map<std::string, size_t> place;
  for (const auto& row : rows) {
    const std::string& type = row.SubjectType.value;
    const std::string key = memberEntryKey(type, row.SubjectId, row.SubjectName);
    // out.size() is the index the entry gets from the push below, so it has to be taken before
    // that push. For rows ann, bob, ann the third finds index 0 and only adds its role.
    auto [it, added] = place.try_emplace(key, out.size());
    if (added) {
      out.push_back({type, row.SubjectName, {row.Role->Name}, row.SubjectId});
    } else {
      out[it->second].Roles.push_back(row.Role->Name);
    }
  }
  return out;
}

std::vector<crdv1::MemberRoles> replaceMemberRolesStatus(const std::string& memberName, const std::string& memberType,
                                                         const std::vector<crdv1::MemberRoles>& current,
                                                         const std::vector<domain::RoleSubject>& rows) {
  std::vector<std::string> roles;
  roles.reserve(rows.size());
  for (const auto& row : rows) roles.push_back(row.Role->Name);
  const std::string memberId = rows.empty() ? std::string() : rows.front().SubjectId;
  std::vector<crdv1::MemberRoles> out;
  out.reserve(current.size() + 1);
  bool matched = false;
  for (const auto& entry : current) {
    if (entry.MemberName == memberName && entry.MemberType == memberType) {
      // Set even when the entry is dropped for lack of roles; it records that the member was
      // listed, so the code after the loop does not append it again.
      matched = true;
      if (!roles.empty()) out.push_back({memberType, memberName, roles, memberId});
      continue;
    }
    out.push_back(entry);
  }
  if (!matched && !roles.empty()) out.push_back({memberType, memberName, roles, memberId});
  return out;
}

std::vector<crdv1::MemberRoles> mergeMembersRolesStatus(const std::vector<crdv1::MemberRoles>& current,
                                                        std::vector<crdv1::MemberRoles> fresh) {
  std::map<std::string, size_t> place;  // key -> index into fresh
  for (size_t i = 0; i < fresh.size(); ++i) {
    // emplace keeps the first index of a repeated key; a later element with that key stays untaken
    // and is added by the last loop.
    place.emplace(memberEntryKey(fresh[i].MemberType, fresh[i].MemberId, fresh[i].MemberName), i);
  }
  std::vector<crdv1::MemberRoles> out;
  out.reserve(fresh.size());
  std::vector<bool> taken(fresh.size(), false);
  for (const auto& entry : current) {
    auto it = place.find(memberEntryKey(entry.MemberType, entry.MemberId, entry.MemberName));
    // A key missing from fresh means the member has no roles any more, so the entry is dropped.
    // The taken test keeps a repeated entry of current from pushing an element that has already
    // been moved out.
    if (it == place.end() || taken[it->second]) continue;
    taken[it->second] = true;
    out.push_back(std::move(fresh[it->second]));
  }
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(fresh[i]));
  }
  return out;
}

Result<void> InitMembersRoles(const Context& ctx, const crd::client::Clientset& client) {
  // Cluster-wide. Every reconcile recomputes every member (whatever member
  // the spec names), the first one when the controller starts.
  return createMirrorIfMissing<crdv1::MembersRoles>(ctx, client.OrvaneV1alpha1()->MembersRoleses(), "",
                                                    std::string(crdv1::kMembersRolesName), nullptr);
}

Result<void> MembersRolesReconciler::SetupWithManager(controller::Manager& mgr) {
  // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the reconciler. The callback
  // made in setupMirror holds the pointer it gets here, which keeps the reconciler alive as long
  // as the callback exists.
  return setupMirror(mgr, shared_from_this(), crdv1::MembersRolesResource(), InitMembersRoles,
                     "error initializing membersroles");
}

Result<controller::ReconcileResult> MembersRolesReconciler::Reconcile(const Context& ctx,
                                                                      const controller::Request& req) {
  auto obj = getMirror<crdv1::MembersRoles>(ctx, *Client, req, kMembersRolesLog);
  if (!obj) return Fail(obj.error());
  if (!*obj) return controller::ReconcileResult{};
  // Must be a copy taken before the calculation, which overwrites the status in place; compared
  // with itself, the status would look unchanged and no write would follow.
  const crdv1::MembersRolesStatus before = (*obj)->Status;
  if (auto r = CalculateSelfStatus(ctx, **obj); !r) return Fail(r.error());
  auto written = writeMirrorStatus(ctx, *Client, **obj, before, kMembersRolesLog);
  if (!written && kube::IsConflict(written.error())) return conflictRequeue();
  if (!written) return Fail(written.error());
  return controller::ReconcileResult{};
}

Result<void> MembersRolesReconciler::CalculateSelfStatus(const Context& ctx, crdv1::MembersRoles& obj) {
  auto rows = MembersRolesRepo->ListAllMembersGlobalRoles(ctx);
  if (!rows) return Fail(rows.error());
  // Reached only after a successful read, so a database error leaves the listed members as they
  // were instead of emptying them.
  obj.Status.Members = mergeMembersRolesStatus(obj.Status.Members, transferMembersRolesStatus(*rows));
  return Ok();
}

}  // namespace orvane::controller_manager
