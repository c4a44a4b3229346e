// The product-resource sync: watches the QProductResource objects (v1alpha1
// and v1alpha2) that product modules register. When one changes, the
// bindings of sub-resources it no longer lists are deleted; when one is
// deleted, the bindings of the resource itself (of its own type, and the
// shared bindings of a cluster) and of all its sub-resources go. The Workspace objects of the workspaces concerned are then touched so
// that the workspace controller rewrites their resources. Objects present
// when the informers start are not compared with the bindings.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "api/crd/apis/orvane/v1alpha1/product_types.h"
#include "api/crd/apis/orvane/v1alpha2/product_resource_types.h"
#include "api/crd/client/clientset/versioned/clientset.h"
#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/domain/workspace_resource_repository.h"
#include "pkg/base/context.h"
#include "pkg/controller/client.h"
#include "pkg/kube/rest_config.h"

namespace orvane::controller_manager {

// What the sync needs of a product resource: its name, its type and its
// sub-resources as (name, type) pairs.
struct QProductResourceChange {
  std::string Name;
  std::string Type;
  std::set<std::pair<std::string, std::string>> SubResources;
};

// v1alpha1 names the resource by the object's name.
QProductResourceChange transferV1alpha1ToQProductResource(const crd::v1alpha1::QProductResource& r);
// v1alpha2 names it by spec.name, as it stands (an empty one stays empty).
QProductResourceChange transferV1alpha2ToQProductResource(const crd::v1alpha2::QProductResource& r);

class QProductResourceReconciler : public std::enable_shared_from_this<QProductResourceReconciler> {
 public:
  kube::RestConfig Config;               // the manager's connection settings
  controller::Client* Client = nullptr;  // the manager's client
  std::shared_ptr<domain::IWorkspaceResourceRepository> WorkspaceResourceRepo;

  // Logs "Starting qproduct resource sync", starts the informers (they stop
  // with `stop`) and returns at once. Called once per term of leadership.
  Result<void> Start(std::stop_token stop);

  // Deletes the bindings the change makes vanish and touches the workspaces
  // that held them (the touch is retried on update conflicts: at most 5
  // runs, 10 ms apart). Stops at the first store error.
  Result<void> syncResources(const Context& ctx, const QProductResourceChange& resource, bool deleted);
  // Touches the Workspace object of each workspace id (a fresh trigger time
  // in its spec); a missing object is skipped. Returns the last update
  // conflict, if any; other failures are only logged.
  Result<void> UpdateWorkspaceSpecs(const Context& ctx, const std::set<int64_t>& workspaceIds);

  const std::shared_ptr<crd::client::informers::SharedInformerFactory>& factory() const { return factory_; }

 private:
  friend Result<std::shared_ptr<QProductResourceReconciler>> NewQProductResourceReconciler(
      const kube::RestConfig& config, controller::Client* client,
      std::shared_ptr<domain::IWorkspaceResourceRepository> repo);
  void registerHandlers();

  std::shared_ptr<crd::client::Clientset> clientset_;
  std::shared_ptr<crd::client::informers::SharedInformerFactory> factory_;
  bool started_ = false;
};

// Builds the reconciler with a client and an informer factory of its own (no
// periodic resync) and registers its handlers on both versions' informers.
// Fails only when the client cannot be built.
Result<std::shared_ptr<QProductResourceReconciler>> NewQProductResourceReconciler(
    const kube::RestConfig& config, controller::Client* client,
    std::shared_ptr<domain::IWorkspaceResourceRepository> repo);

}  // namespace orvane::controller_manager
