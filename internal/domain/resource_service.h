// The resource service's contract: binding product resources (clusters,
// namespaces, meshes, ...) to workspaces, the hard quota a workspace holds on
// a shared cluster, the quota test a namespace must pass inside such a
// cluster, and the listings of bindings, registered resources and the fixed
// type vocabularies.
//
// Bindings live in table workspaces_resources (IWorkspaceResourceRepository);
// what the products registered, with their quotas, comes from the resource
// and quota cache (IResourceCacheRepository). Every change of a binding ends
// with the workspace's authorization-change trigger; a failed trigger is
// logged and never undoes the change.
//
// Every operation takes the request context first. The few that never fail
// (the fixed lists, GetClusterStatus) still answer a Result so that all
// operations read alike; GetWorkspaceResourceQuota runs detached from the
// request's deadline and cancellation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/lookup_tables.h"
#include "internal/domain/resource_cache.h"
#include "internal/domain/workspace_resource.h"
#include "internal/domain/workspace_resource_repository.h"
#include "internal/infra/types/quota_list.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

// The workspace API's message (generated code, kept out of this header).
namespace v1alpha1::workspace {
class ListWorkspaceShareResourceQuotaTypesResponse;
}  // namespace v1alpha1::workspace

namespace orvane::domain {

// Resource types of a binding.
inline constexpr std::string_view kResourceTypeCluster = "cluster";
inline constexpr std::string_view kResourceTypeSharedCluster = "shared-cluster";
inline constexpr std::string_view kResourceTypeClusterNamespace = "cluster-namespace";
inline constexpr std::string_view kResourceTypeMesh = "mesh";
inline constexpr std::string_view kResourceTypeMeshNamespace = "mesh-namespace";
inline constexpr std::string_view kResourceTypeFentilor = "fentilor";
inline constexpr std::string_view kResourceTypeFentilorNamespace = "fentilor-namespace";

// The product that names the container-management module in a request.
inline constexpr std::string_view kQProductLodmir = "lodmir";

// The running state of a cluster, with the values of the workspace API's
// enumeration.
enum class ClusterStatus : int32_t {
  StatusUnknown = 0,     // no cluster, or one the cluster cache does not know
  StatusRunning = 1,
  StatusNotRunning = 2,
};

// A workspace's quota on a cluster: the hard quota set, what is left of it,
// and what the workspace's namespaces there use. Each is the null list when
// absent (Setting and Allocatable when no hard quota is set). The lists are
// the caller's own.
struct WorkspaceResourceQuotas {
  types::QuotaList Setting;
  types::QuotaList Allocatable;
  types::QuotaList Used;
};

class IResourceService {
 public:
  virtual ~IResourceService() = default;

  // Like BindResourceToWorkspace, but first checks that `quota` (not null)
  // does not fall below what the workspace already uses on the resource (as
  // bound in the database), and for "cluster" and "shared-cluster" stores it
  // as the binding's hard quota. No quota test of namespaces runs here.
  virtual Result<void> BindResourceAndSetQuotaHardToWorkspace(const Context& ctx, const WorkspaceResource& resource,
                                                              const types::QuotaList& quota) = 0;
  // The namespace quota test: a "cluster-namespace" inside a cluster shared
  // to the workspace with a hard quota must fit in what is left of it.
  // `requested` (may be null or empty) is the namespace's new quota; without
  // one the namespace's registered quota is tested. Every other type passes.
  // What is left is counted from the bindings in the database.
  // A refusal is an I18nError (NsNoQuotaErr, NsNoKindQuotaErr,
  // NsInsufficientQuotaErr) or "resource not found".
  virtual Result<void> BindResourceQuotaCheck(const Context& ctx, const WorkspaceResource& resource,
                                              const types::QuotaList& requested) = 0;
  // Runs the namespace quota test, refuses an identical binding ("resource
  // is already exists") and what the bound rows forbid (an exclusive
  // resource held by any workspace, a cluster both shared and exclusive in
  // one workspace, a resource bound twice), saves the binding and triggers
  // the workspace's authorization change. Checks and save are one
  // transaction with the workspace's node locked; a node that is no
  // workspace fails with "record not found. workspace does not exist" and
  // saves nothing. Top-level types ("cluster", "shared-cluster", "mesh",
  // "fentilor") are stored without a scope. Refusals of the binding rules
  // carry InvalidArgument.
  virtual Result<void> BindResourceToWorkspace(const Context& ctx, const WorkspaceResource& resource) = 0;
  // Whether a product registered the resource: "cluster", "mesh" and
  // "shared-cluster" (as "cluster") as product resources; any other type as
  // a sub-resource (name, type) of the product resource (scope, scopeType).
  virtual Result<bool> CheckResourceRegistered(const Context& ctx, const std::string& name, const std::string& type,
                                               const std::string& scope, const std::string& scopeType) = 0;
  // The state of the cluster in the cluster cache; StatusUnknown for an
  // empty name or an unknown cluster. Never fails.
  virtual Result<ClusterStatus> GetClusterStatus(const Context& ctx, const std::string& clusterName) = 0;
  // The first binding (by id) matching every non-empty field of the example;
  // ErrWorkspaceResourceRecordNotFound when none does.
  virtual Result<WorkspaceResource> GetWorkspaceResource(const Context& ctx, const WorkspaceResource& example) = 0;
  // The workspace's quota on the cluster `name` bound as `type` ("cluster"
  // prefers an exclusive binding over a shared one of the same name).
  // Fails with "cluster not found" when there is no such binding or the type
  // is not a cluster type.
  virtual Result<WorkspaceResourceQuotas> GetWorkspaceResourceQuota(const Context& ctx, const std::string& name,
                                                                    const std::string& type,
                                                                    int64_t workspaceId) = 0;
  // "cluster-namespace", "cluster", "mesh", "mesh-namespace". Never fails.
  virtual Result<std::vector<std::string>> ListExclusiveResourceTypes(const Context& ctx) = 0;
  // The workspace's bindings that are neither shared nor internal, paged
  // (the store's listing of the same name).
  virtual Result<WorkspaceResourcePage> ListExclusiveResourcesByWorkspaceId(const Context& ctx, int page, int pageSize,
                                                                            int64_t workspaceId,
                                                                            const std::string& resourceName,
                                                                            const std::string& resourceType) = 0;
  // The six quota types a hard quota is usually set on. Never fails.
  virtual Result<std::vector<std::string>> ListResourceQuotaTypes(const Context& ctx) = 0;
  // The cache's product resource types followed by its sub-resource types.
  virtual Result<std::vector<std::string>> ListResourceTypes(const Context& ctx) = 0;
  // Every registered product resource and the key of every exclusive
  // binding of any workspace.
  virtual Result<ResourceListing> ListResources(const Context& ctx) = 0;
  // The extra quota types the product declared for the cluster `name`; a
  // null message for types other than "cluster" and "shared-cluster".
  virtual Result<std::unique_ptr<::v1alpha1::workspace::ListWorkspaceShareResourceQuotaTypesResponse>>
  ListSharedResourceQuotaTypes(const Context& ctx, const std::string& name, const std::string& type) = 0;
  // "cluster". Never fails.
  virtual Result<std::vector<std::string>> ListSharedResourceTypes(const Context& ctx) = 0;
  // The workspace's shared bindings, paged.
  virtual Result<WorkspaceResourcePage> ListSharedResourcesByWorkspaceId(const Context& ctx, int page, int pageSize,
                                                                         int64_t workspaceId,
                                                                         const std::string& resourceName) = 0;
  // Workspace id -> the kinds of resources bound to it.
  virtual Result<WorkspaceResourceKinds> ListWorkspaceResourceKind(const Context& ctx) = 0;
  // The bindings matching every non-empty field of the example, paged.
  virtual Result<WorkspaceResourcePage> ListWorkspaceResources(const Context& ctx, int page, int pageSize,
                                                               const WorkspaceResource& example) = 0;
  // Replaces the hard quota of the binding resource.Id (its WorkspaceId,
  // ResourceName and ResourceType are read too) after checking that it does
  // not fall below the workspace's use, in one transaction with the
  // workspace's node locked; triggers the workspace's authorization change.
  virtual Result<void> SetQuotaHardForWorkspaceResource(const Context& ctx, const WorkspaceResource& resource,
                                                        const types::QuotaList& quota) = 0;
  // Deletes the binding resource.Id and triggers the authorization change of
  // resource.WorkspaceId (a failed look-up of the workspace is only logged:
  // the row is gone).
  virtual Result<void> UnbindResourceFromWorkspace(const Context& ctx, const WorkspaceResource& resource) = 0;
};

}  // namespace orvane::domain
