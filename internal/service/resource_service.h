// The resource service: resource bindings of workspaces and their quotas,
// over the binding store, the folder store (workspace look-ups), the
// authorization-change triggers, the resource and quota cache and the
// cluster cache. It holds no state of its own. The checks of a bind or of a
// new hard quota run inside the write's transaction, with the workspace's
// node locked (the store's guarded writes), and count what is bound from the
// database, not from the cache; the cache gives only what products
// registered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/domain/authz_cache.h"
#include "internal/domain/cluster_cache.h"
#include "internal/domain/folder_repository.h"
#include "internal/domain/resource_cache.h"
#include "internal/domain/resource_service.h"
#include "internal/domain/workspace_resource_repository.h"

namespace orvane::crd::client {
class Clientset;
}

namespace orvane::service {

class ResourceService : public domain::IResourceService {
 public:
  ResourceService(std::shared_ptr<domain::IWorkspaceResourceRepository> workspaceResourceRepo,
                  std::shared_ptr<domain::IFolderRepository> folderRepo,
                  std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
                  std::shared_ptr<domain::IResourceCacheRepository> resourceCacheRepo,
                  std::shared_ptr<crd::client::Clientset> clientset,
                  std::shared_ptr<domain::ClusterMemRepository> clusterCacheReop);

  Result<void> BindResourceAndSetQuotaHardToWorkspace(const Context& ctx, const domain::WorkspaceResource& resource,
                                                      const types::QuotaList& quota) override;
  Result<void> BindResourceQuotaCheck(const Context& ctx, const domain::WorkspaceResource& resource,
                                      const types::QuotaList& requested) override;
  Result<void> BindResourceToWorkspace(const Context& ctx, const domain::WorkspaceResource& resource) override;
  Result<bool> CheckResourceRegistered(const Context& ctx, const std::string& name, const std::string& type,
                                       const std::string& scope, const std::string& scopeType) override;
  Result<domain::ClusterStatus> GetClusterStatus(const Context& ctx, const std::string& clusterName) override;
  Result<domain::WorkspaceResource> GetWorkspaceResource(const Context& ctx,
                                                         const domain::WorkspaceResource& example) override;
  Result<domain::WorkspaceResourceQuotas> GetWorkspaceResourceQuota(const Context& ctx, const std::string& name,
                                                                    const std::string& type,
                                                                    int64_t workspaceId) override;
  Result<std::vector<std::string>> ListExclusiveResourceTypes(const Context& ctx) override;
  Result<domain::WorkspaceResourcePage> ListExclusiveResourcesByWorkspaceId(const Context& ctx, int page,
                                                                            int pageSize, int64_t workspaceId,
                                                                            const std::string& resourceName,
                                                                            const std::string& resourceType) override;
  Result<std::vector<std::string>> ListResourceQuotaTypes(const Context& ctx) override;
  Result<std::vector<std::string>> ListResourceTypes(const Context& ctx) override;
  Result<domain::ResourceListing> ListResources(const Context& ctx) override;
  Result<std::unique_ptr<::v1alpha1::workspace::ListWorkspaceShareResourceQuotaTypesResponse>>
  ListSharedResourceQuotaTypes(const Context& ctx, const std::string& name, const std::string& type) override;
  Result<std::vector<std::string>> ListSharedResourceTypes(const Context& ctx) override;
  Result<domain::WorkspaceResourcePage> ListSharedResourcesByWorkspaceId(const Context& ctx, int page, int pageSize,
                                                                         int64_t workspaceId,
                                                                         const std::string& resourceName) override;
  Result<domain::WorkspaceResourceKinds> ListWorkspaceResourceKind(const Context& ctx) override;
  Result<domain::WorkspaceResourcePage> ListWorkspaceResources(const Context& ctx, int page, int pageSize,
                                                               const domain::WorkspaceResource& example) override;
  Result<void> SetQuotaHardForWorkspaceResource(const Context& ctx, const domain::WorkspaceResource& resource,
                                                const types::QuotaList& quota) override;
  Result<void> UnbindResourceFromWorkspace(const Context& ctx, const domain::WorkspaceResource& resource) override;

  std::shared_ptr<domain::IWorkspaceResourceRepository> WorkspaceResourceRepo;
  std::shared_ptr<domain::IFolderRepository> FolderRepo;
  std::shared_ptr<domain::IAuthzCacheRepository> AuthzCacheRepo;
  std::shared_ptr<domain::IResourceCacheRepository> ResourceCacheRepo;
  // Kept for the callers that reach the custom resources through this
  // service; no operation here uses it.
  std::shared_ptr<crd::client::Clientset> Clientset;
  std::shared_ptr<domain::ClusterMemRepository> ClusterCacheReop;

 private:
  // The new hard quota may not fall below what the workspace already uses.
  Result<void> checkSetQuotaHard(domain::IWorkspaceResourceReader& rows, const types::QuotaList& quota,
                                 const std::string& name, const std::string& type, int64_t workspaceId);
  // The namespace quota test over the bindings that rows reads.
  Result<void> quotaCheck(domain::IWorkspaceResourceReader& rows, const domain::WorkspaceResource& resource,
                          const types::QuotaList& requested);
  // The workspace's hard quota on the cluster `name` bound as `type`, what
  // its namespaces there use and what is left, from the bindings that rows
  // reads and the quotas the products registered; the same figures as the
  // cache's CalculateQuotaForWorkspaceResource, without its delay.
  Result<domain::WorkspaceResourceQuotaUsage> committedUsage(domain::IWorkspaceResourceReader& rows,
                                                             const std::string& name, const std::string& type,
                                                             int64_t workspaceId);
  // Looks the workspace up and triggers its authorization change; after a
  // stored change, a failure of either is only logged.
  void triggerWorkspace(const Context& ctx, int64_t workspaceId);
};

std::shared_ptr<ResourceService> NewResourceService(
    std::shared_ptr<domain::IWorkspaceResourceRepository> workspaceResourceRepo,
    std::shared_ptr<domain::IFolderRepository> folderRepo,
    std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
    std::shared_ptr<domain::IResourceCacheRepository> resourceCacheRepo,
    std::shared_ptr<crd::client::Clientset> clientset, std::shared_ptr<domain::ClusterMemRepository> clusterCacheReop);

}  // namespace orvane::service
