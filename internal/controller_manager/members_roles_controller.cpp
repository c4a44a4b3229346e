#include "internal/controller_manager/members_roles_controller.h"

#include <map>

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/reconcile_common.h"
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
  return id.empty() ? gofmt::Sprintf("name:%s-%s", name, type) : gofmt::Sprintf("id:%s-%s", id, type);
}

}  // namespace

std::vector<crdv1::MemberRoles> transferMembersRolesStatus(const std::vector<domain::RoleSubject>& rows) {
  std::vector<crdv1::MemberRoles> out;
  std::map<std::string, size_t> place;
  for (const auto& row : rows) {
    const std::string& type = row.SubjectType.value;
    const std::string key = memberEntryKey(type, row.SubjectId, row.SubjectName);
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
    place.emplace(memberEntryKey(fresh[i].MemberType, fresh[i].MemberId, fresh[i].MemberName), i);
  }
  std::vector<crdv1::MemberRoles> out;
  out.reserve(fresh.size());
  std::vector<bool> taken(fresh.size(), false);
  for (const auto& entry : current) {
    auto it = place.find(memberEntryKey(entry.MemberType, entry.MemberId, entry.MemberName));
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
  const std::string name(crdv1::kMembersRolesName);
  auto api = client.OrvaneV1alpha1()->MembersRoleses();
  return retrySetup([&]() -> Result<void> {
    auto got = api.Get(ctx, name);
    if (!got) {
      if (!kube::IsNotFound(got.error())) return Fail(got.error());
      crdv1::MembersRoles fresh;
      fresh.ObjectMeta = kube::Object{{"name", name}};
      fresh.Spec.ChangeTriggeredTime = nowMillisText();
      if (auto created = api.Create(ctx, fresh); !created) return Fail(created.error());
      return Ok();
    }
    // Present: left as it is. Every reconcile recomputes every member
    // (whatever member the spec names), the first one when the controller
    // starts, and writes only when the members differ.
    return Ok();
  });
}

Result<void> MembersRolesReconciler::SetupWithManager(controller::Manager& mgr) {
  auto client = crd::client::Clientset::NewForConfig(mgr.GetConfig());
  if (!client) {
    log::Errorw("Failed to NewForConfig", "error", client.error());
    return Fail(client.error());
  }
  auto self = shared_from_this();
  return setupMirrorController(mgr, crdv1::MembersRolesResource(),
                               [self](const Context& ctx, const controller::Request& req) {
                                 return self->Reconcile(ctx, req);
                               },
                               [cs = *client](const Context& ctx) { return InitMembersRoles(ctx, *cs); },
                               "error initializing membersroles");
}

Result<controller::ReconcileResult> MembersRolesReconciler::Reconcile(const Context& ctx,
                                                                      const controller::Request& req) {
  auto got = Client->Get(ctx, gvkOf<crdv1::MembersRoles>(), req.ns, req.name);
  if (!got) {
    if (kube::IsNotFound(got.error())) return controller::ReconcileResult{};
    log::Errorw("Failed to get membersroles", "error", got.error());
    return Fail(got.error());
  }
  auto obj = fromObject<crdv1::MembersRoles>(*got);
  if (!obj) {
    log::Errorw("Failed to get membersroles", "error", obj.error());
    return Fail(obj.error());
  }
  const crdv1::MembersRolesStatus before = obj->Status;
  if (auto r = CalculateSelfStatus(ctx, *obj); !r) return Fail(r.error());
  if (sameStatus(before, obj->Status)) return controller::ReconcileResult{};  // nothing changed: no write
  auto written = Client->Status().Update(ctx, toObject(*obj));
  if (!written) {
    if (kube::IsConflict(written.error())) {
      log::Infow("update conflict", "Warning", written.error().text());
      return conflictRequeue();
    }
    log::Errorw("Failed to update membersroles", "error", written.error(), "MembersRoles.Name", obj->Name());
    return Fail(written.error());
  }
  return controller::ReconcileResult{};
}

Result<void> MembersRolesReconciler::CalculateSelfStatus(const Context& ctx, crdv1::MembersRoles& obj) {
  auto rows = MembersRolesRepo->ListAllMembersGlobalRoles(ctx);
  if (!rows) return Fail(rows.error());
  obj.Status.Members = mergeMembersRolesStatus(obj.Status.Members, transferMembersRolesStatus(*rows));
  return Ok();
}

}  // namespace orvane::controller_manager
