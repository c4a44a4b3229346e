// The steps every authorization mirror takes, for any mirror kind K
// (FolderTree, OrvaneRoles, MembersRoles, FoldersAuthz): create the object
// when it is missing, register its controller, read the object a request
// names, write its recomputed status only when it differs from the cached
// one, and turn a reconcile's outcome into the framework's result. What a
// mirror holds (how its status is computed from the database) stays in its
// own reconciler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/infra/log/log.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/manager.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {

// What a mirror's log lines call it.
struct MirrorLogNames {
  const char* getFailed;     // a read of the object failed
  const char* updateFailed;  // its status could not be written
  const char* nameKey;       // the log field of the object's name
};

// Creates the object `ns`/`name` as `fill` makes it when it does not exist;
// an existing one is left as it is (the controller's first reconcile
// recomputes it and writes only what differs). Retried as set-up steps are.
// `api` is the typed client of K (in its namespace, if namespaced).
template <class K, class Api>
Result<void> createMirrorIfMissing(const Context& ctx, Api api, const std::string& ns, const std::string& name,
                                   const std::function<void(K&)>& fill) {
  return retrySetup([&]() -> Result<void> {
    auto got = api.Get(ctx, name);
    if (got) return Ok();
    if (!kube::IsNotFound(got.error())) return Fail(got.error());
    K fresh;
    fresh.ObjectMeta = ns.empty() ? kube::Object{{"name", name}} : kube::Object{{"name", name}, {"namespace", ns}};
    fresh.Spec.ChangeTriggeredTime = nowMillisText();
    if (fill) fill(fresh);
    if (auto created = api.Create(ctx, fresh); !created) return Fail(created.error());
    return Ok();
  });
}

// Registers `self->Reconcile` for the kind `info`, with `init` (given the
// typed clients of the manager's configuration) making sure the mirror
// exists; `initFailed` names its failure in the log. `self` must be held by
// a shared_ptr.
template <class R>
Result<void> setupMirror(controller::Manager& mgr, std::shared_ptr<R> self, const kube::ResourceInfo& info,
                         std::function<Result<void>(const Context&, const crd::client::Clientset&)> init,
                         const char* initFailed) {
  auto client = crd::client::Clientset::NewForConfig(mgr.GetConfig());
  if (!client) {
    log::Errorw("Failed to NewForConfig", "error", client.error());
    return Fail(client.error());
  }
  return setupMirrorController(
      mgr, info, [self](const Context& ctx, const controller::Request& req) { return self->Reconcile(ctx, req); },
      [cs = *client, init = std::move(init)](const Context& ctx) { return init(ctx, *cs); }, initFailed);
}

// The object `req` names, read through the manager's cache; none when it is
// gone (nothing to reconcile). A failed read is logged as `names.getFailed`.
template <class K>
Result<std::optional<K>> getMirror(const Context& ctx, controller::Client& client, const controller::Request& req,
                                   const MirrorLogNames& names) {
  auto got = client.Get(ctx, gvkOf<K>(), req.ns, req.name);
  if (!got) {
    if (kube::IsNotFound(got.error())) return std::optional<K>();
    log::Errorw(names.getFailed, "error", got.error());
    return Fail(got.error());
  }
  auto obj = fromObject<K>(*got);
  if (!obj) {
    log::Errorw(names.getFailed, "error", obj.error());
    return Fail(obj.error());
  }
  return std::optional<K>(std::move(*obj));
}

// Writes `obj`'s status unless it equals `before` (the status of the cached
// copy it was computed on): a restart over current mirrors sends no write.
// A conflict is logged as a warning and returned as it is, for the caller
// to requeue; any other failure is logged as `names.updateFailed`.
template <class K, class S>
Result<void> writeMirrorStatus(const Context& ctx, controller::Client& client, const K& obj, const S& before,
                               const MirrorLogNames& names) {
  if (sameStatus(before, obj.Status)) return Ok();
  auto written = client.Status().Update(ctx, toObject(obj));
  if (!written) {
    if (kube::IsConflict(written.error())) {
      log::Infow("update conflict", "Warning", written.error().text());
    } else {
      log::Errorw(names.updateFailed, "error", written.error(), names.nameKey, obj.Name());
    }
    return Fail(written.error());
  }
  return Ok();
}

// The framework's result of a reconcile whose status step gave `r`: a
// conflict is redone after defaultConflictRetry, any other failure is logged
// as `names.updateFailed` and retried with the framework's back-off.
inline Result<controller::ReconcileResult> mirrorResult(const Result<void>& r, const MirrorLogNames& names) {
  if (r) return controller::ReconcileResult{};
  if (kube::IsConflict(r.error())) return conflictRequeue();
  log::Errorw(names.updateFailed, "error", r.error());
  return Fail(r.error());
}

}  // namespace orvane::controller_manager
