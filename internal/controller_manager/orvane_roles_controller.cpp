/*
 * Mirrors the repository's roles into the status of one OrvaneRoles object. A reconcile fetches
 * the object with getMirror, rebuilds the whole list in UpdateSelfStatus and ends in
 * writeMirrorStatus, whose outcome mirrorResult turns into the controller's answer. Start-up goes
 * through setupMirror, which is handed InitOrvaneRoles as its set-up step. Nothing is kept here
 * between passes, so a failed one can be repeated from the start.
 */
#include "internal/controller_manager/orvane_roles_controller.h"

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/mirror_reconcile.h"
#include "internal/infra/log/log.h"

namespace orvane::controller_manager {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

constexpr const char* kOrvaneRolesInitMessage = "When starting controller manager, initialize OrvaneRoles";
constexpr MirrorLogNames kOrvaneRolesLog{"Failed to get OrvaneRoles", "Failed to update OrvaneRoles", "OrvaneRoles.Name"};

}  // namespace

Result<void> InitOrvaneRoles(const Context& ctx, const crd::client::Clientset& client) {
  const std::string ns(crdv1::kSystemNamespace), name(crdv1::kOrvaneRolesName);
  return createMirrorIfMissing<crdv1::OrvaneRoles>(ctx, client.OrvaneV1alpha1()->OrvaneRoleses(ns), ns, name,
                                                   [](crdv1::OrvaneRoles& fresh) {
                                                     setCondition(fresh.Status.Conditions,
                                                                  {"Initialized", "True", 0, nowConditionTime(),
                                                                   "Initialize", kOrvaneRolesInitMessage});
                                                   });
}

Result<void> OrvaneRolesReconciler::SetupWithManager(controller::Manager& mgr) {
  return setupMirror(mgr, shared_from_this(), crdv1::OrvaneRolesResource(), InitOrvaneRoles,
                     "error initializing roles");
}

Result<controller::ReconcileResult> OrvaneRolesReconciler::Reconcile(const Context& ctx,
                                                                     const controller::Request& req) {
  auto obj = getMirror<crdv1::OrvaneRoles>(ctx, *Client, req, kOrvaneRolesLog);
  if (!obj) return Fail(obj.error());
  // The outer Result carries a failed read, the inner value a missing object: with no status to
  // fill, the pass ends without an error.
  if (!*obj) return controller::ReconcileResult{};
  return mirrorResult(UpdateSelfStatus(ctx, **obj), kOrvaneRolesLog);
}

Result<void> OrvaneRolesReconciler::UpdateSelfStatus(const Context& ctx, crdv1::OrvaneRoles& obj) {
  auto roles = RolesRepo->ListAllRoles(ctx);
  if (!roles) {
    log::Errorw("Failed to ListAllRoles", "error", roles.error());
    // Leaving before obj is touched keeps the last written list in the cluster instead of
    // replacing it with an empty one.
    return Fail(roles.error());
  }
  bool allDecoded = true;
  std::vector<crdv1::OrvaneRole> entries;
  entries.reserve(roles->size());
  for (const auto& role : *roles) {
    auto perms = role.GetPermissions();
    if (perms.error) {
      log::Errorw("failed to get permissions", "error", *perms.error, "role", role.Name);
      // The loop goes on: if the second of three roles fails, three entries are still written and
      // the one condition turns "False" for the whole object.
      allDecoded = false;
    }
    entries.push_back({role.Name, role.AuthScope, role.Type, std::move(perms.names)});
  }
  // Copy before Roles is replaced: writeMirrorStatus takes this as the old state, and a later copy
  // would already equal the new one.
  const crdv1::OrvaneRolesStatus before = obj.Status;
  obj.Status.Roles = std::move(entries);
  if (allDecoded) {
    setCondition(obj.Status.Conditions,
                 {"Calculated", "True", 0, nowConditionTime(), "OrvaneRolesModified", "Roles is modified"});
  } else {
    setCondition(obj.Status.Conditions, {"Calculated", "False", 0, nowConditionTime(), "Initialize", "Roles is modified"});
  }
  return writeMirrorStatus(ctx, *Client, obj, before, kOrvaneRolesLog);
}

}  // namespace orvane::controller_manager
