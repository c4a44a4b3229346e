// The permission catalogue in memory, rebuilt whole from every
// QProductResourcePermissions object (as the informer's cache holds it)
// whenever one is added, changed or deleted.
//
// A rebuild lists every declaration, takes the non-custom ones first and the
// custom ones after (each group by object name, so that the result does not
// depend on the cache's order), builds six fresh indexes (resource types,
// actions, tips, permissions, categories, dependencies) and publishes them,
// then builds one catalogue tree per declaration, merges the trees of each
// product into the first one, and publishes the tree index. Each index is an
// immutable snapshot published with one atomic store and read without a
// lock; a reader may for a moment see the new indexes beside the previous
// trees. A failed listing publishes nothing.
//
// Rebuilds run on the informer's single delivery task, one at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/domain/permission_cache.h"
#include "pkg/kube/informer.h"

namespace orvane::repository {

class QProductResourcePermissionCacheRepository
    : public domain::IPermissionCacheRepository,
      public std::enable_shared_from_this<QProductResourcePermissionCacheRepository> {
 public:
  using Declaration = crd::v1alpha1::QProductResourcePermissions;
  using DeclarationList = std::vector<std::shared_ptr<const Declaration>>;
  // Every declaration; the informer's lister in service.
  using ListFunc = std::function<Result<DeclarationList>()>;

  // Nothing is built here: every snapshot starts not loaded.
  explicit QProductResourcePermissionCacheRepository(ListFunc list);

  std::shared_ptr<const domain::ActionCache> GetActionCache() override;
  std::string GetActionLocalizedName(const Context& ctx, const std::string& permStr) override;
  std::shared_ptr<const domain::ActionTipsCache> GetActionTipsCache() override;
  std::shared_ptr<const domain::CategoryCache> GetCategoryCache() override;
  Result<domain::catalogue::Action> GetQProductAction(const std::string& qproduct, const std::string& name) override;
  Result<domain::catalogue::Category> GetQProductCategoryByResourceName(const std::string& qproduct,
                                                                        const std::string& resourceName) override;
  Result<domain::catalogue::ResourceType> GetQProductResourceType(const std::string& qproduct,
                                                                  const std::string& resname) override;
  std::shared_ptr<const domain::PermCache> GetPermCache() override;
  std::shared_ptr<const domain::ResourceTypeCache> GetResourceTypeCache() override;
  std::string GetResourceTypeLocalizedName(const Context& ctx, const std::string& qproduct,
                                           const std::string& resourceName) override;
  Result<bool> IncludeDependPerms(const std::string& authScope,
                                  const std::vector<domain::roleapi::Permission>& perms) override;
  Result<domain::roleapi::ListAllPermissionsResponse> ListAllPermissions(const Context& ctx,
                                                                         bool tovrelaExists) override;
  Result<std::vector<domain::catalogue::ResourceType>> ListQProductResourceType(const std::string& qproduct) override;
  Result<std::vector<std::string>> ListQProducts() override;
  std::vector<std::string> ListPermCacheBy(const std::string& qproduct, const std::string& scope) override;

  // Rebuilds and publishes every snapshot from the current listing.
  void refresh();

  // The informer handlers: add and delete rebuild; an update rebuilds unless
  // both objects carry the same resourceVersion (a resync). The handlers
  // hold the store weakly.
  kube::ResourceEventHandler EventHandler();

 private:
  ListFunc list_;
  std::atomic<std::shared_ptr<const domain::PermCache>> permCache_;
  std::atomic<std::shared_ptr<const domain::ActionCache>> actionCache_;
  std::atomic<std::shared_ptr<const domain::ActionTipsCache>> actionTipsCache_;
  std::atomic<std::shared_ptr<const domain::ResourceTypeCache>> resourceTypeCache_;
  std::atomic<std::shared_ptr<const domain::QProductPermsCache>> qproductPermsCache_;
  std::atomic<std::shared_ptr<const domain::CategoryCache>> categoryCache_;
  std::atomic<std::shared_ptr<const domain::DependPermsCache>> dependPermsCache_;
};

// The store over the QProductResourcePermissions informer of factory, with
// its handlers registered; nothing is built until the factory is started and
// the informer delivers its events.
std::shared_ptr<QProductResourcePermissionCacheRepository> NewQProductResourcePermissionCacheRepository(
    crd::client::informers::SharedInformerFactory& factory);

}  // namespace orvane::repository
