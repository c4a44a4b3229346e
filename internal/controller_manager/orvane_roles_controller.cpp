#include "internal/controller_manager/orvane_roles_controller.h"

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/infra/log/log.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

constexpr const char* kOrvaneRolesInitMessage = "When starting controller manager, initialize OrvaneRoles";

}  // namespace

Result<void> InitOrvaneRoles(const Context& ctx, const crd::client::Clientset& client) {
  const std::string ns(crdv1::kSystemNamespace), name(crdv1::kOrvaneRolesName);
  auto api = client.OrvaneV1alpha1()->OrvaneRoleses(ns);
  return retrySetup([&]() -> Result<void> {
    auto got = api.Get(ctx, name);
    if (!got) {
      if (!kube::IsNotFound(got.error())) return Fail(got.error());
      crdv1::OrvaneRoles fresh;
      fresh.ObjectMeta = kube::Object{{"name", name}, {"namespace", ns}};
      fresh.Spec.ChangeTriggeredTime = nowMillisText();
      setCondition(fresh.Status.Conditions, {"Initialized", "True", 0, nowConditionTime(), "Initialize", kOrvaneRolesInitMessage});
      if (auto created = api.Create(ctx, fresh); !created) return Fail(created.error());
      return Ok();
    }
    // Present: left as it is. The controller reconciles it when it starts
    // and writes its status only when the roles differ from it.
    return Ok();
  });
}

Result<void> OrvaneRolesReconciler::SetupWithManager(controller::Manager& mgr) {
  auto client = crd::client::Clientset::NewForConfig(mgr.GetConfig());
  if (!client) {
    log::Errorw("Failed to NewForConfig", "error", client.error());
    return Fail(client.error());
  }
  auto self = shared_from_this();
  return setupMirrorController(mgr, crdv1::OrvaneRolesResource(),
                               [self](const Context& ctx, const controller::Request& req) {
                                 return self->Reconcile(ctx, req);
                               },
                               [cs = *client](const Context& ctx) { return InitOrvaneRoles(ctx, *cs); },
                               "error initializing roles");
}

Result<controller::ReconcileResult> OrvaneRolesReconciler::Reconcile(const Context& ctx,
                                                                     const controller::Request& req) {
  auto got = Client->Get(ctx, gvkOf<crdv1::OrvaneRoles>(), req.ns, req.name);
  if (!got) {
    if (kube::IsNotFound(got.error())) return controller::ReconcileResult{};
    log::Errorw("Failed to get OrvaneRoles", "error", got.error());
    return Fail(got.error());
  }
  auto obj = fromObject<crdv1::OrvaneRoles>(*got);
  if (!obj) {
    log::Errorw("Failed to get OrvaneRoles", "error", obj.error());
    return Fail(obj.error());
  }
  if (auto r = UpdateSelfStatus(ctx, *obj); !r) {
    if (kube::IsConflict(r.error())) return conflictRequeue();
    log::Errorw("Failed to update OrvaneRoles", "error", r.error());
    return Fail(r.error());
  }
  return controller::ReconcileResult{};
}

Result<void> OrvaneRolesReconciler::UpdateSelfStatus(const Context& ctx, crdv1::OrvaneRoles& obj) {
  auto roles = RolesRepo->ListAllRoles(ctx);
  if (!roles) {
    log::Errorw("Failed to ListAllRoles", "error", roles.error());
    return Fail(roles.error());
  }
  bool allDecoded = true;
  std::vector<crdv1::OrvaneRole> entries;
  entries.reserve(roles->size());
  for (const auto& role : *roles) {
    auto perms = role.GetPermissions();
    if (perms.error) {
      log::Errorw("failed to get permissions", "error", *perms.error, "role", role.Name);
      allDecoded = false;
    }
    entries.push_back({role.Name, role.AuthScope, role.Type, std::move(perms.names)});
  }
  const crdv1::OrvaneRolesStatus before = obj.Status;
  obj.Status.Roles = std::move(entries);
  if (allDecoded) {
    setCondition(obj.Status.Conditions,
                 {"Calculated", "True", 0, nowConditionTime(), "OrvaneRolesModified", "Roles is modified"});
  } else {
    setCondition(obj.Status.Conditions, {"Calculated", "False", 0, nowConditionTime(), "Initialize", "Roles is modified"});
  }
  if (sameStatus(before, obj.Status)) return Ok();  // nothing changed: no write
  auto written = Client->Status().Update(ctx, toObject(obj));
  if (!written) {
    if (kube::IsConflict(written.error())) {
      log::Infow("update conflict", "Warning", written.error().text());
    } else {
      log::Errorw("Failed to update OrvaneRoles", "error", written.error(), "OrvaneRoles.Name", obj.Name());
    }
    return Fail(written.error());
  }
  return Ok();
}

}  // namespace orvane::controller_manager
