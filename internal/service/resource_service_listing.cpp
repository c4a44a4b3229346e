// Listings of the resource service: bindings, registered resources, the
// fixed type vocabularies and the clusters' running state.
#include "internal/service/resource_service.h"

#include "internal/domain/lookup_tables.h"

namespace orvane::service {

// Answers from the cluster cache alone and has no error path: whatever cannot be determined comes
// back as StatusUnknown inside a successful result.
Result<domain::ClusterStatus> ResourceService::GetClusterStatus(const Context&, const std::string& clusterName) {
  // The null test has to stay ahead of the cache call below; without a cache every name yields
  // StatusUnknown.
  if (clusterName.empty() || !ClusterCacheReop) return domain::ClusterStatus::StatusUnknown;
  const domain::ClusterRunning state = ClusterCacheReop->ClusterIsRunning(clusterName);
  // Tested before running, so a cluster the cache does not know is reported as unknown rather than
  // as stopped. With exist false, the value of running is ignored.
  if (!state.exist) return domain::ClusterStatus::StatusUnknown;
  return state.running ? domain::ClusterStatus::StatusRunning : domain::ClusterStatus::StatusNotRunning;
}

Result<domain::WorkspaceResource> ResourceService::GetWorkspaceResource(const Context& ctx,
                                                                        const domain::WorkspaceResource& example) {
  return WorkspaceResourceRepo->Find(ctx, example);
}

// The page numbers and the example go to the repository unchanged, so paging limits and matching
// rules are decided there. Its errors also reach the caller as they are.
Result<domain::WorkspaceResourcePage> ResourceService::ListWorkspaceResources(const Context& ctx, int page,
                                                                              int pageSize,
                                                                              const domain::WorkspaceResource& example) {
  return WorkspaceResourceRepo->List(ctx, page, pageSize, example);
}

Result<domain::WorkspaceResourcePage> ResourceService::ListExclusiveResourcesByWorkspaceId(
    const Context& ctx, int page, int pageSize, int64_t workspaceId, const std::string& resourceName,
    const std::string& resourceType) {
  return WorkspaceResourceRepo->ListExclusiveResourcesByWorkspaceId(ctx, page, pageSize, workspaceId, resourceName,
                                                                    resourceType);
}

// Unlike the exclusive listing, this takes no type filter; ListSharedResourceTypes offers just one
// type to choose from.
Result<domain::WorkspaceResourcePage> ResourceService::ListSharedResourcesByWorkspaceId(
    const Context& ctx, int page, int pageSize, int64_t workspaceId, const std::string& resourceName) {
  return WorkspaceResourceRepo->ListSharedResourcesByWorkspaceId(ctx, page, pageSize, workspaceId, resourceName);
}

Result<domain::WorkspaceResourceKinds> ResourceService::ListWorkspaceResourceKind(const Context& ctx) {
  return WorkspaceResourceRepo->ListWorkspaceResourceKind(ctx);
}

Result<std::vector<std::string>> ResourceService::ListExclusiveResourceTypes(const Context&) {
  return domain::ExclusiveResourceTypes();
}

// The list is built here, while the exclusive types come from the domain tables, so a new shared
// type has to be added in this method.
Result<std::vector<std::string>> ResourceService::ListSharedResourceTypes(const Context&) {
  return std::vector<std::string>{std::string(domain::kResourceTypeCluster)};
}

// CPU and memory each have a requests and a limits entry, whereas storage has requests only, next
// to the claims entry. Callers receive them in this fixed order.
Result<std::vector<std::string>> ResourceService::ListResourceQuotaTypes(const Context&) {
  return std::vector<std::string>{std::string(types::kRequestsCPU),     std::string(types::kLimitsCPU),
                                  std::string(types::kRequestsMemory),  std::string(types::kLimitsMemory),
                                  std::string(types::kRequestsStorage), std::string(types::kPersistentVolumeClaims)};
}

// Flattens the cache's two lists into one, main types first: {a, b} and {b, c} give a, b, b, c,
// since nothing is sorted or deduplicated.
Result<std::vector<std::string>> ResourceService::ListResourceTypes(const Context& ctx) {
  auto lists = ResourceCacheRepo->ListTypes(ctx);
  // The error is passed on before the value is touched; the lines below rely on lists holding one.
  if (!lists) return Fail(lists.error());
  // Moving avoids copying the strings and leaves SubResourceTypes intact for the append, but
  // lists->ResourceTypes must not be read after this.
  std::vector<std::string> out = std::move(lists->ResourceTypes);
  out.insert(out.end(), lists->SubResourceTypes.begin(), lists->SubResourceTypes.end());
  return out;
}

// Hands back the cache repository's result as is, errors included, without the merging done in
// ListResourceTypes.
Result<domain::ResourceListing> ResourceService::ListResources(const Context& ctx) {
  return ResourceCacheRepo->ListResources(ctx);
}

}  // namespace orvane::service
