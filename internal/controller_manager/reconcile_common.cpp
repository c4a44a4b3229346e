/*
 * Wires reconcile functions into the manager and supplies the time and condition helpers their
 * statuses use. Registration wraps the caller's function in layers: the check for a deleted object
 * sits inside, and the exception guard is outermost, so it covers both. The functions share no
 * state; the wrappers own copies of what they capture, except the client, which is a pointer into
 * the manager and needs it alive.
 */
#include "internal/controller_manager/reconcile_common.h"

#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/conditions.h"
#include "pkg/kube/retry.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {

controller::ReconcileFunc recoverPanic(controller::ReconcileFunc reconcile) {
  return [reconcile = std::move(reconcile)](const Context& ctx,
                                            const controller::Request& req) -> Result<controller::ReconcileResult> {
    try {
      // An error returned normally passes through unchanged. Only a throw is converted: an
      // exception with the text "boom" becomes "panic: boom [recovered]".
      return reconcile(ctx, req);
    } catch (const std::exception& e) {
      return Fail(gofmt::Sprintf("panic: %s [recovered]", e.what()));
    } catch (...) {
      return Fail("panic: unknown exception [recovered]");
    }
  };
}

Result<void> setupMirrorController(controller::Manager& mgr, const kube::ResourceInfo& info,
                                   controller::ReconcileFunc reconcile,
                                   std::function<Result<void>(const Context&)> init, const char* initFailed,
                                   int workers) {
  auto builder = mgr.NewControllerManagedBy();
  builder.For(info)
      .WithEventFilter(controller::GenerationOrForeignStatusChangedPredicate(mgr.GetClient(), info.kind))
      .WithOptions(workers, controller::DefaultControllerRateLimiter());
  if (init) {
    // The object is the controller's own: deleted by anyone, it is made
    // again at once (its creation then queues the reconcile that fills it
    // from the database), rather than waiting for a change that needs it.
    controller::Client* client = &mgr.GetClient();
    const kube::GroupVersionKind gvk{info.gvr.group, info.gvr.version, info.kind};
    // `init` is copied here, not moved, because the start-up attempt below still needs it.
    reconcile = [reconcile = std::move(reconcile), init, client, gvk](
                    const Context& ctx, const controller::Request& req) -> Result<controller::ReconcileResult> {
      auto got = client->Get(ctx, gvk, req.ns, req.name);
      // Only a not-found answer leads to a new object. Any other read error goes on to the
      // reconcile, since it does not prove the object is gone.
      if (got || !kube::IsNotFound(got.error())) return reconcile(ctx, req);
      log::Infow("a mirrored object was deleted: making it again", "kind", gvk.kind, "name", req.name);
      if (auto made = init(ctx); !made) return Fail(made.error());
      return controller::ReconcileResult{};
    };
  }
  if (init) {
    // Copied into a string because the initializer may run long after this call, when the caller's
    // pointer need not be valid.
    const std::string failed = initFailed;
    auto logged = [init, failed](const Context& ctx) -> Result<void> {
      auto r = init(ctx);
      if (!r) log::Errorw(failed, "error", r.error());
      return r;
    };
    if (!logged(Context::Background())) builder.WithInitializer(logged);
  }
  // The guard also covers `init` when a reconcile calls it, but not the attempt made above during
  // registration.
  return builder.Complete(recoverPanic(std::move(reconcile)));
}

Result<void> retrySetup(const std::function<Result<void>()>& step) {
  // Any other error ends the loop at once. The step should read the object afresh on each run, or
  // it would send the same stale version and conflict again.
  return kube::OnError(
      kube::kDefaultRetry, [](const Error& e) { return kube::IsConflict(e) || kube::IsAlreadyExists(e); }, step);
}

std::string nowMillisText() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ms.count());
}

std::string nowConditionTime() { return kube::FormatTime(std::chrono::system_clock::now()); }

// With an entry of status True since 10:00, setting True at 10:05 refreshes its reason and message
// but keeps 10:00; setting False at 10:05 moves the time to 10:05.
void setCondition(std::optional<std::vector<crd::meta::Condition>>& conditions, crd::meta::Condition c) {
  if (!conditions) conditions.emplace();
  for (auto& existing : *conditions) {
    if (existing.type != c.type) continue;
    // Must come before the status is overwritten, or the two would always be equal and the time
    // would never move.
    if (existing.status != c.status) existing.lastTransitionTime = c.lastTransitionTime;
    existing.status = c.status;
    existing.reason = c.reason;
    existing.message = c.message;
    existing.observedGeneration = c.observedGeneration;
    return;
  }
  conditions->push_back(std::move(c));
}

}  // namespace orvane::controller_manager
