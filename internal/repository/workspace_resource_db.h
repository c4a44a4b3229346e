// The resource bindings of workspaces in the database (table
// workspaces_resources; exclusive bindings unique by name, type and scope).
// Texts with a NUL character are refused before they reach a statement.
#pragma once

#include <string_view>

#include "internal/domain/workspace_resource_repository.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

// Names of the workspace API's resource-kind enumeration, the labels that
// ListWorkspaceResourceKind gives bound types. Kept as texts here so the
// store does not depend on the API messages; the handler turns them into
// values by name.
inline constexpr std::string_view kWorkspaceResourceKindResourceGroup = "resource_group";
inline constexpr std::string_view kWorkspaceResourceKindSharedResource = "shared_resource";
inline constexpr std::string_view kWorkspaceResourceKindRegistry = "registry";
inline constexpr std::string_view kWorkspaceResourceKindDravinelRegistry = "dravinel_registry";
inline constexpr std::string_view kWorkspaceResourceKindDravinelProject = "dravinel_project";

// The kind name of a bound resource type; every type not named in the
// enumeration is a "resource_group".
std::string_view WorkspaceResourceKindName(std::string_view resourceType);

class WorkspaceResourceDBRepository : public domain::IWorkspaceResourceRepository {
 public:
  explicit WorkspaceResourceDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<void> BatchDelete(const Context& ctx, const std::vector<domain::WorkspaceResource>& resources) override;
  Result<void> Delete(const Context& ctx, const domain::WorkspaceResource& resource) override;
  Result<domain::WorkspaceResource> Find(const Context& ctx, const domain::WorkspaceResource& example) override;
  Result<domain::WorkspaceResource> FindCluster(const Context& ctx, const std::string& clusterName) override;
  Result<int64_t> GetResourcesCountByWorkspaceId(const Context& ctx, int64_t workspaceId) override;
  Result<domain::WorkspaceResourcePage> List(const Context& ctx, int page, int pageSize,
                                             const domain::WorkspaceResource& example) override;
  Result<domain::WorkspaceResourcePage> ListExclusiveResourcesByWorkspaceId(const Context& ctx, int page,
                                                                            int pageSize, int64_t workspaceId,
                                                                            const std::string& resourceName,
                                                                            const std::string& resourceType) override;
  Result<std::vector<domain::WorkspaceResource>> ListScopeResources(const Context& ctx,
                                                                    const std::string& resourceName) override;
  Result<std::vector<domain::WorkspaceResource>> ListScopeSubResources(const Context& ctx, const std::string& scope,
                                                                       const std::string& subResourceType) override;
  Result<domain::WorkspaceResourcePage> ListSharedResourcesByWorkspaceId(const Context& ctx, int page, int pageSize,
                                                                         int64_t workspaceId,
                                                                         const std::string& resourceName) override;
  Result<domain::WorkspaceResourceKinds> ListWorkspaceResourceKind(const Context& ctx) override;
  Result<void> Save(const Context& ctx, domain::WorkspaceResource& resource) override;
  Result<void> SetQuotaHard(const Context& ctx, int64_t id, const types::QuotaList& quota) override;
  Result<void> SaveGuarded(const Context& ctx, domain::WorkspaceResource& resource,
                           const domain::WorkspaceResourceGuard& guard) override;
  Result<void> SetQuotaHardGuarded(const Context& ctx, int64_t id, int64_t workspaceId, const types::QuotaList& quota,
                                   const domain::WorkspaceResourceGuard& guard) override;

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
