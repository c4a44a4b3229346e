// What the authorization reconcilers share: how their controllers are
// registered (generation-change filter, one request at a time, the
// framework's default back-off, a failure inside a reconcile turned into an
// error of that request), the requeue after an update conflict, conditions
// kept one per type, the trigger time text and the conversions between the
// typed kinds and the JSON objects of the framework's client.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/crd/apis/meta/object.h"
#include "api/crd/client/gen/codec.h"
#include "api/crd/client/gen/kind_traits.h"
#include "pkg/base/result.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/manager.h"
#include "pkg/kube/object.h"

namespace orvane::controller_manager {

// How long a request waits before it is redone after an update conflict.
inline constexpr std::chrono::seconds defaultConflictRetry{10};

// The result of a reconcile that hit an update conflict.
inline controller::ReconcileResult conflictRequeue() {
  controller::ReconcileResult r;
  r.requeue_after = defaultConflictRetry;
  return r;
}

// Runs `reconcile`, turning an exception escaping from it into an error of
// that request, so that the framework retries it with its back-off.
controller::ReconcileFunc recoverPanic(controller::ReconcileFunc reconcile);

// Registers a controller for the kind `info` on `mgr`: it watches every
// object of the kind, lets through creations, deletions, updates that
// change metadata.generation and status edits the manager did not make (a
// mirror edited by hand is written again from the database), runs one
// request at a time with the framework's default rate limiter and recovers
// failures of a reconcile.
//
// `init` (when given) makes sure the mirrored object exists, and makes it
// again whenever a reconcile finds it deleted. It is tried
// once here; when that fails (the Kubernetes API or the database not
// reachable yet) the controller is registered all the same and the manager
// retries `init` with back-off before the workers start, keeping the process
// not ready meanwhile. `initFailed` names the failure in the log.
// `workers` requests of different objects may run at once (one object is
// never reconciled twice at the same time).
Result<void> setupMirrorController(controller::Manager& mgr, const kube::ResourceInfo& info,
                                   controller::ReconcileFunc reconcile,
                                   std::function<Result<void>(const Context&)> init = nullptr,
                                   const char* initFailed = "", int workers = 1);

// Runs a set-up step again when another process wrote the same object at
// the same moment (an update conflict, or a creation that lost the race):
// at most 5 attempts 10 ms apart. Replicas start together, and a lost race
// must not leave a replica without its controller.
Result<void> retrySetup(const std::function<Result<void>()>& step);

// The current time as the trigger fields carry it: decimal Unix milliseconds.
std::string nowMillisText();
// The current time as conditions carry it (RFC 3339, whole seconds, UTC).
std::string nowConditionTime();

// Sets `c` among `conditions`, one entry per type: an entry of the same
// type gets c's status, reason, message and observedGeneration, and its
// lastTransitionTime only when its status changes; otherwise c is appended.
void setCondition(std::optional<std::vector<crd::meta::Condition>>& conditions, crd::meta::Condition c);

// Whether two statuses encode alike: a reconcile whose computed status
// equals the one its cache holds writes nothing (a restart over current
// mirrors then sends no request, rather than one per object at the client's
// rate).
template <class S>
bool sameStatus(const S& a, const S& b) {
  return nlohmann::json(a) == nlohmann::json(b);
}

// The object `k` as the framework's client sends it: JSON with apiVersion
// and kind of K.
template <class K>
kube::Object toObject(const K& k) {
  kube::Object o = k;
  const auto info = crd::gen::KindTraits<K>::Info();
  kube::meta::SetTypeMeta(o, info.APIVersion(), info.kind);
  return o;
}

// The JSON object `o` as kind K.
template <class K>
Result<K> fromObject(const kube::Object& o) {
  return crd::gen::FromJSON<K>(o);
}

// The group, version and kind of K, for the framework client's reads.
template <class K>
kube::GroupVersionKind gvkOf() {
  const auto info = crd::gen::KindTraits<K>::Info();
  return {info.gvr.group, info.gvr.version, info.kind};
}

}  // namespace orvane::controller_manager
