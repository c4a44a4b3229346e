// The product-proxy reconciler: for each QProductProxy its VirtualService and
// AuthorizationPolicy (owned by the proxy, so the cluster removes them with
// it) and the one shared EnvoyFilter rendered from every proxy; the outcome
// goes into the proxy's status. A deleted proxy's reconcile re-renders the
// shared filter, so its cookie lines do not outlive it. An update conflict on
// any object requeues the proxy after 10 seconds; other failures of the mesh
// steps are only written into the status.
#pragma once

#include <memory>
#include <string>

#include "internal/controller_manager/product_proxy_render.h"
#include "internal/infra/config/config.h"
#include "pkg/base/context.h"
#include "pkg/controller/client.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/manager.h"

namespace orvane::controller_manager {

class QProductProxyReconciler : public std::enable_shared_from_this<QProductProxyReconciler> {
 public:
  controller::Client* Client = nullptr;
  std::shared_ptr<kube::Scheme> Scheme;
  productproxy::MeshSettings Mesh;

  // Primary kind QProductProxy (every event, status changes included);
  // owned VirtualService and AuthorizationPolicy objects requeue their owner.
  Result<void> SetupWithManager(controller::Manager& mgr);
  Result<controller::ReconcileResult> Reconcile(const Context& ctx, const controller::Request& req);

  // Each step's outcome: empty text for success.
  struct StepOutcome {
    bool conflict = false;
    std::string error;
    bool proxyGone = false;  // the live read found the proxy deleted (or replaced)
  };
  // The proxy was deleted: nothing is created; the filter is rendered again.
  Result<controller::ReconcileResult> proxyDeleted(const Context& ctx);
  StepOutcome syncVirtualServiceHandler(const Context& ctx, const kube::Object& proxy);
  StepOutcome syncAuthorizationPolicyHandler(const Context& ctx, const kube::Object& proxy);
  // `refused` receives the refused cookie lines of `proxyName` (all proxies
  // when empty).
  StepOutcome syncEnvoyFilterHandler(const Context& ctx, const std::string& proxyName = "",
                                     std::string* refused = nullptr);
};

// The mesh settings of the process configuration.
productproxy::MeshSettings MeshSettingsOf(const config::Config& conf);

// Fills the status of `proxy` from the three steps' errors (empty: success):
// the "Synchronizing" condition and the two status words.
void setProxyStatus(kube::Object& proxy, const std::string& vsError, const std::string& apError,
                    const std::string& filterError);

}  // namespace orvane::controller_manager
