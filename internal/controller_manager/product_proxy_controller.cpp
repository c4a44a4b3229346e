#include "internal/controller_manager/product_proxy_controller.h"

#include <utility>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/infra/log/log.h"
#include "pkg/kube/conditions.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {

namespace {

const kube::GroupVersionKind kVirtualServiceKind{"networking.istio.io", "v1alpha3", "VirtualService"};
const kube::GroupVersionKind kEnvoyFilterKind{"networking.istio.io", "v1alpha3", "EnvoyFilter"};
const kube::GroupVersionKind kAuthorizationPolicyKind{"security.istio.io", "v1beta1", "AuthorizationPolicy"};

kube::GroupVersionKind ProductProxyKind() {
  auto info = crd::v1alpha1::QProductProxyResource();
  return {info.gvr.group, info.gvr.version, info.kind};
}

kube::ResourceInfo MeshResourceInfo(const kube::GroupVersionKind& gvk, const char* plural) {
  return {{gvk.group, gvk.version, plural}, gvk.kind, true, true};
}

// The filter's patches as the cluster holds them; null when it has none.
const nlohmann::json& PatchesOf(const kube::Object& filter) {
  static const nlohmann::json kNone;
  auto spec = filter.find("spec");
  if (spec == filter.end() || !spec->is_object()) return kNone;
  auto patches = spec->find("configPatches");
  return patches == spec->end() ? kNone : *patches;
}

// The texts one owned kind logs.
struct ProxyOwnedKindTexts {
  const char* kind;
  const char* buildFailed;
};

// Create or update one owned object: the desired object gets the proxy as
// its controlling owner; an existing one keeps its metadata and gets the
// desired spec.
QProductProxyReconciler::StepOutcome SyncProxyOwnedObject(controller::Client& client, const kube::Scheme& scheme,
                                               const kube::Object& proxy, Result<kube::Object> desired,
                                               const kube::GroupVersionKind& gvk, const ProxyOwnedKindTexts& texts,
                                               const Context& ctx) {
  const std::string nsKey = std::string(texts.kind) + ".Namespace";
  const std::string nameKey = std::string(texts.kind) + ".Name";
  if (!desired) {
    log::Errorw(texts.buildFailed, "error", desired.error());
    return {false, desired.error().text()};
  }
  if (auto owned = controller::SetControllerReference(proxy, *desired, scheme); !owned) {
    log::Errorw("Failed to SetControllerReference", "error", owned.error());
    return {false, owned.error().text()};
  }
  const std::string ns = kube::meta::Namespace(*desired), name = kube::meta::Name(*desired);
  auto existing = client.Get(ctx, gvk, ns, name);
  if (!existing && kube::IsNotFound(existing.error())) {
    // The cached proxy may be gone already: the delete events of its owned
    // objects requeue it before its own delete reaches the cache. Nothing
    // may be created for an owner uid that no longer exists, so confirm the
    // proxy (the same uid) with a live read first.
    auto live = client.GetDirect(ctx, ProductProxyKind(), "", kube::meta::Name(proxy));
    if (!live) {
      if (kube::IsNotFound(live.error())) return {false, "", true};
      log::Errorw("Failed to get QProductProxy", "error", live.error());
      return {false, live.error().text()};
    }
    if (kube::meta::UID(*live) != kube::meta::UID(proxy)) return {false, "", true};
    log::Infow((std::string("Creating a new ") + texts.kind).c_str(), nsKey.c_str(), ns, nameKey.c_str(), name);
    if (auto created = client.Create(ctx, *desired); !created) {
      log::Errorw((std::string("Failed to create new ") + texts.kind).c_str(), "error", created.error(),
                  nsKey.c_str(), ns, nameKey.c_str(), name);
      return {kube::IsConflict(created.error()), created.error().text()};
    }
    return {};
  }
  if (!existing) {
    log::Errorw((std::string("Failed to get ") + texts.kind).c_str(), "error", existing.error(), nsKey.c_str(), ns,
                nameKey.c_str(), name);
    return {false, existing.error().text()};
  }
  // An unchanged spec is not written again: the write would only bump the
  // object's version and wake its watchers for nothing.
  if (existing->contains("spec") && (*existing)["spec"] == (*desired)["spec"]) return {};
  kube::Object updated = *existing;
  updated["spec"] = (*desired)["spec"];
  if (auto written = client.Update(ctx, updated); !written) {
    if (kube::IsConflict(written.error())) {
      log::Infow("update conflict", "Warning", written.error().text());
      return {true, written.error().text()};
    }
    log::Errorw((std::string("Failed to update ") + texts.kind).c_str(), "error", written.error(), nsKey.c_str(),
                kube::meta::Namespace(updated), nameKey.c_str(), kube::meta::Name(updated));
    return {false, written.error().text()};
  }
  return {};
}

}  // namespace

productproxy::MeshSettings MeshSettingsOf(const config::Config& conf) {
  return {conf.istio.namespace_, conf.istio.ingressLabel.app, conf.istio.ingressLabel.istio, conf.requireSSL};
}

Result<void> QProductProxyReconciler::SetupWithManager(controller::Manager& mgr) {
  // The controller keeps the reconciler alive: nothing else holds it once
  // registration is over.
  auto self = shared_from_this();
  return mgr.NewControllerManagedBy()
      .For(crd::v1alpha1::QProductProxyResource())
      .Owns(MeshResourceInfo(kVirtualServiceKind, "virtualservices"))
      .Owns(MeshResourceInfo(kAuthorizationPolicyKind, "authorizationpolicies"))
      .WithOptions(1, controller::DefaultControllerRateLimiter())
      .Complete(recoverPanic([self](const Context& ctx, const controller::Request& req) {
        return self->Reconcile(ctx, req);
      }));
}

QProductProxyReconciler::StepOutcome QProductProxyReconciler::syncVirtualServiceHandler(const Context& ctx,
                                                                                        const kube::Object& proxy) {
  return SyncProxyOwnedObject(*Client, *Scheme, proxy, productproxy::VirtualServiceFor(proxy, Mesh), kVirtualServiceKind,
                   {"VirtualService", "Failed to VirtualServiceForQProductProxy"}, ctx);
}

QProductProxyReconciler::StepOutcome QProductProxyReconciler::syncAuthorizationPolicyHandler(
    const Context& ctx, const kube::Object& proxy) {
  return SyncProxyOwnedObject(*Client, *Scheme, proxy, productproxy::AuthorizationPolicyFor(proxy, Mesh),
                   kAuthorizationPolicyKind, {"AuthorizationPolicy", "Failed to AuthorizationPolicyForQProductProxy"},
                   ctx);
}

QProductProxyReconciler::StepOutcome QProductProxyReconciler::syncEnvoyFilterHandler(const Context& ctx,
                                                                                     const std::string& proxyName,
                                                                                     std::string* refused) {
  auto proxies = Client->List(ctx, ProductProxyKind());
  if (!proxies) return {false, proxies.error().text()};
  std::vector<std::string> refusals;
  const auto lines = productproxy::CookieLines(*proxies, &refusals);
  if (refused) {
    for (const auto& r : refusals) {
      if (!proxyName.empty() && r.rfind(proxyName + ": ", 0) != 0) continue;
      *refused += (refused->empty() ? "" : "; ") + r;
    }
  }
  kube::Object desired =
      productproxy::EnvoyFilterFor(productproxy::SetCookieLuaCode(lines, Mesh.requireSSL),
                                   productproxy::DelCookieLuaCode(lines, Mesh.requireSSL), Mesh);
  // Read from the API server rather than the cache: the filter is not
  // watched, and a stale copy would only end in a conflict.
  auto existing = Client->GetDirect(ctx, kEnvoyFilterKind, Mesh.istioNamespace, productproxy::kEnvoyFilterName);
  if (!existing && kube::IsNotFound(existing.error())) {
    auto created = Client->Create(ctx, desired);
    if (!created) return {kube::IsConflict(created.error()) || kube::IsAlreadyExists(created.error()),
                          created.error().text()};
    return {};
  }
  if (!existing) return {false, existing.error().text()};
  // Only the patches are ours (the selector and priority stay as the cluster
  // has them); when they are already what the proxies render, every
  // reconcile would otherwise rewrite the filter and make the gateways load
  // it again.
  if (PatchesOf(*existing) == desired["spec"]["configPatches"]) return {};
  kube::Object updated = *existing;
  if (!updated["spec"].is_object()) updated["spec"] = nlohmann::json::object();
  updated["spec"]["configPatches"] = desired["spec"]["configPatches"];
  if (auto written = Client->Update(ctx, updated); !written) {
    if (kube::IsConflict(written.error())) {
      log::Infow("update conflict", "Warning", written.error().text());
      return {true, written.error().text()};
    }
    log::Errorw("Failed to update EnvoyFilter", "error", written.error(), "EnvoyFilter.Namespace",
                Mesh.istioNamespace, "EnvoyFilter.Name", productproxy::kEnvoyFilterName);
    return {false, written.error().text()};
  }
  return {};
}

void setProxyStatus(kube::Object& proxy, const std::string& vsError, const std::string& apError,
                    const std::string& filterError) {
  if (!proxy["status"].is_object()) proxy["status"] = nlohmann::json::object();
  nlohmann::json& status = proxy["status"];
  kube::Condition c;
  c.type = "Synchronizing";
  c.reason = "ChangeIstioResources";
  if (vsError.empty() && apError.empty() && filterError.empty()) {
    c.status = "True";
    c.message = "Synchronization of istio resources succeeded";
  } else {
    c.status = "False";
    for (const auto* e : {&vsError, &apError, &filterError}) {
      if (!e->empty()) c.message += (c.message.empty() ? "" : "; ") + *e;
    }
  }
  c.last_transition_time = nowConditionTime();
  if (!status.contains("conditions") || !status["conditions"].is_array()) status["conditions"] = nlohmann::json::array();
  kube::SetStatusCondition(status["conditions"], c);
  status["virtualService"] = vsError.empty() ? "Success" : "Failure";
  status["authorizationPolicy"] = apError.empty() ? "Success" : "Failure";
}

Result<controller::ReconcileResult> QProductProxyReconciler::proxyDeleted(const Context& ctx) {
  log::Infow("QProductProxy resource not found. Ignoring since object must be deleted");
  // Its mesh objects go with it through their owner references; the shared
  // filter is rendered again without its cookie lines. (A proxy created
  // again under the same name has a new uid and is reconciled on its own
  // event.)
  auto filter = syncEnvoyFilterHandler(ctx);
  if (filter.conflict) return conflictRequeue();
  if (!filter.error.empty()) log::Errorw("Failed to sync EnvoyFilter", "error", filter.error);
  return controller::ReconcileResult{};
}

Result<controller::ReconcileResult> QProductProxyReconciler::Reconcile(const Context& ctx,
                                                                       const controller::Request& req) {
  auto proxy = Client->Get(ctx, ProductProxyKind(), "", req.name);
  if (!proxy) {
    if (!kube::IsNotFound(proxy.error())) {
      log::Errorw("Failed to get QProductProxy", "error", proxy.error());
      return Fail(proxy.error());
    }
    return proxyDeleted(ctx);
  }
  const auto vs = syncVirtualServiceHandler(ctx, *proxy);
  if (vs.conflict) return conflictRequeue();
  if (vs.proxyGone) return proxyDeleted(ctx);
  const auto ap = syncAuthorizationPolicyHandler(ctx, *proxy);
  if (ap.conflict) return conflictRequeue();
  if (ap.proxyGone) return proxyDeleted(ctx);
  std::string refused;
  auto filter = syncEnvoyFilterHandler(ctx, req.name, &refused);
  if (filter.conflict) return conflictRequeue();
  if (!refused.empty()) filter.error += (filter.error.empty() ? "" : "; ") + refused;

  kube::Object updated = *proxy;
  setProxyStatus(updated, vs.error, ap.error, filter.error);
  if (updated == *proxy) return controller::ReconcileResult{};  // nothing to write: no new event either
  if (auto written = Client->Status().Update(ctx, updated); !written) {
    if (kube::IsConflict(written.error())) return conflictRequeue();
    log::Errorw("Failed to update QProductProxy", "error", written.error(), "QProductProxy.Name", req.name);
    return Fail(written.error());
  }
  return controller::ReconcileResult{};
}

}  // namespace orvane::controller_manager
