// The resource and quota cache's contract: the resources the product modules
// registered (QProductResource objects), their sub-resources with the quota
// each declares, and every resource binding of every workspace (as the
// Workspace objects' status mirrors table workspaces_resources), answered from
// an in-memory snapshot without calling the Kubernetes API.
//
// The snapshot is rebuilt whole after every change of a watched object and
// replaced atomically; it is empty until the first rebuild, and until then
// every operation but ListSharedResourceQuotaTypes fails with
// ErrResourceCacheNotRefreshed.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/infra/types/quota_list.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

// The workspace API's message (generated code, kept out of this header).
namespace v1alpha1::workspace {
class ListWorkspaceShareResourceQuotaTypesResponse;
}  // namespace v1alpha1::workspace

namespace orvane::domain {

// What every operation but ListSharedResourceQuotaTypes fails with before the
// first snapshot exists. Test for it with Error::Is.
inline const Error& ErrResourceCacheNotRefreshed() {
  static const Error e("qproduct resource is not refreshed");
  return e;
}

// ListSharedResourceQuotaTypes of a cluster that has no v1alpha2 product
// resource.
inline const Error& ErrResourceCacheResourceNotFound() {
  static const Error e("resource not found");
  return e;
}

// The key of a resource or of a binding. A product resource is keyed by name
// and type (empty scope, workspace 0); a sub-resource by its name, its type,
// the product resource's name as scope and workspace 0; a binding by all four.
struct ResourceIndex {
  std::string ResourceName;
  std::string ResourceType;
  std::string ResourceScope;
  int64_t WorkspaceId = 0;

  friend bool operator==(const ResourceIndex&, const ResourceIndex&) = default;
  friend auto operator<=>(const ResourceIndex&, const ResourceIndex&) = default;
};

// The sub-resources a product resource holds: their one type and their names
// in the order the object lists them.
struct ProductSubResource {
  std::string Type;
  std::vector<std::string> Names;
};

// A registered product resource (a cluster, a mesh, ...).
struct ProductResource {
  std::string Name;
  std::string Type;
  std::string QProduct;
  ProductSubResource SubResource;
  // Sub-resource key -> the quota the sub-resource declares; a null list when
  // its quota text was empty or invalid.
  std::map<ResourceIndex, types::QuotaList> Index;
};

// One binding of a workspace with its parsed hard quota (a null list when the
// text was empty or invalid).
struct WorkspaceResourceQuota {
  std::string ResourceName;
  int64_t WorkspaceId = 0;
  std::string ResourceType;
  std::string Qproduct;
  std::string ResourceScope;
  types::QuotaList QuotaHard;
};

// How much of a shared cluster a workspace has set, used and left. Setting
// and Allocatable are null lists when the workspace has no hard quota on the
// cluster; Used is always a list. All three are the caller's own.
struct WorkspaceResourceQuotaUsage {
  types::QuotaList Setting;
  types::QuotaList Allocatable;
  types::QuotaList Used;
  bool Exists = false;  // the cluster is a registered product resource
};

// A sub-resource's declared quota (a null list when it declares none or is
// not registered; a copy, the caller's own) and whether its key is registered
// under the product resource.
struct SubResourceQuota {
  types::QuotaList Quota;
  bool ResourceExists = false;
};

// Every registered product resource, and the (name, type, scope) of every
// binding of an exclusive type in any workspace (workspace id 0).
struct ResourceListing {
  // The snapshot's own records: read them, never change them. Each keeps its
  // snapshot alive for as long as it is held.
  std::vector<std::shared_ptr<const ProductResource>> Resources;
  std::set<ResourceIndex> Bound;
};

// The distinct non-empty product resource types and sub-resource types, each
// in descending byte order.
struct ResourceTypeLists {
  std::vector<std::string> ResourceTypes;
  std::vector<std::string> SubResourceTypes;
};

class IResourceCacheRepository {
 public:
  virtual ~IResourceCacheRepository() = default;

  // The quota workspaceId holds on the cluster resourceName of type
  // resourceType ("shared-cluster" looks up the registered "cluster"): the
  // hard quota set, what the namespaces bound to the workspace declare in
  // total, and the difference.
  virtual Result<WorkspaceResourceQuotaUsage> CalculateQuotaForWorkspaceResource(const std::string& resourceName,
                                                                                 const std::string& resourceType,
                                                                                 int64_t workspaceId) = 0;
  // The quota the sub-resource (resourceName, resourceType) of the product
  // resource (resourceScope, scopeResourceType) declares.
  virtual Result<SubResourceQuota> FindSubResourceWithQuota(const std::string& resourceName,
                                                            const std::string& resourceType,
                                                            const std::string& resourceScope,
                                                            const std::string& scopeResourceType) = 0;
  virtual Result<ResourceListing> ListResources(const Context& ctx) = 0;
  // The quota types the v1alpha2 product resource named resourceName
  // declares, for the types "cluster" and "shared-cluster"; any other type
  // gives no response (null) and no error. A resource that does not exist
  // fails with ErrResourceCacheResourceNotFound. Works before the first
  // snapshot.
  virtual Result<std::unique_ptr<::v1alpha1::workspace::ListWorkspaceShareResourceQuotaTypesResponse>>
  ListSharedResourceQuotaTypes(const Context& ctx, const std::string& resourceName,
                               const std::string& resourceType) = 0;
  virtual Result<ResourceTypeLists> ListTypes(const Context& ctx) = 0;
  // Whether (resourceName, resourceType) is a registered product resource
  // ("shared-cluster" looks up "cluster").
  virtual Result<bool> WorkspaceResourceExists(const std::string& resourceName, const std::string& resourceType) = 0;
};

}  // namespace orvane::domain
