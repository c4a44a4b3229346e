// The store of resource bindings: table workspaces_resources, one row per
// resource bound to a workspace. A cluster bound to one workspace alone has
// type "cluster"; a cluster shared by several workspaces has one row of type
// "shared-cluster" per workspace, each with that workspace's hard quota.
// Sub-resources (a cluster's namespaces, a mesh's namespaces) name their
// parent in ResourceScope.
//
// An exclusive binding ("cluster", "cluster-namespace", "mesh",
// "mesh-namespace") is unique over all workspaces by (name, type, scope): a
// unique key refuses a second one. Other rows may repeat; the deletions by
// (name, type, scope) remove every one of them.
//
// Writes that depend on what is already bound (a bind, a new hard quota) run
// their checks inside the write's transaction, with the workspace's node
// locked: see SaveGuarded and SetQuotaHardGuarded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/workspace_resource.h"
#include "internal/infra/types/quota_list.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/status.h"

namespace orvane::domain {

// What Find and FindCluster fail with when no row matches: the text "record
// not found", the same as the database layer's not-found error. Test for it
// with Error::Is.
inline const Error& ErrWorkspaceResourceRecordNotFound() {
  static const Error e("record not found");
  return e;
}

// Delete of a binding without an id: a delete must name its row.
inline const Error& ErrWorkspaceResourceMissingCondition() {
  static const Error e("WHERE conditions required");
  return e;
}

// ListExclusiveResourcesByWorkspaceId asked for a shared type.
inline const Error& ErrNotMatchedExclusiveResourceType() {
  static const Error e("not matched exclusive resource type");
  return e;
}

// SetQuotaHard without a binding id.
inline const Error& ErrWorkspaceResourceIdEmpty() {
  static const Error e("WorkspaceResource id cannot be empty");
  return e;
}

// A guarded write whose workspace node does not exist or is a folder.
inline const Error& ErrWorkspaceResourceNoWorkspace() {
  static const Error e("workspace does not exist");
  return e;
}

// The unique key of exclusive bindings refused an insert: another
// workspace's transaction bound the same resource first. Wraps the
// database's error.
inline const Error& ErrWorkspaceResourceExclusiveTaken() {
  static const Error e("resource is already bound");
  return e;
}

// A text with a NUL character, which the databases cannot keep (PostgreSQL
// refuses it, MariaDB cuts the text there). Carries InvalidArgument.
inline Error ErrWorkspaceResourceNulText(std::string_view field) {
  std::string text = "invalid " + std::string(field) + ": text contains a NUL character";
  rpc::Status status{rpc::Code::kInvalidArgument, text, {}};
  return Error::WithPayload(std::move(text), std::move(status));
}

// Reads of the binding table for the checks of a guarded write: inside its
// transaction, after the workspace's node was locked, so they see every
// committed row and every row of a write that held the lock before.
class IWorkspaceResourceReader {
 public:
  virtual ~IWorkspaceResourceReader() = default;
  // The row with the smallest id matching the example;
  // ErrWorkspaceResourceRecordNotFound when none does.
  virtual Result<WorkspaceResource> Find(const WorkspaceResource& example) = 0;
  // Every row matching the example, by ascending id.
  virtual Result<std::vector<WorkspaceResource>> ListAll(const WorkspaceResource& example) = 0;
};

// The checks of a guarded write; an error stops the write and is returned.
using WorkspaceResourceGuard = std::function<Result<void>(IWorkspaceResourceReader& rows)>;

// A page of bindings and the number of rows matching before the page was cut.
struct WorkspaceResourcePage {
  std::vector<WorkspaceResource> Resources;
  int64_t Total = 0;
};

// Workspace id -> the kind names of the resources bound to it (names of the
// workspace API's resource-kind enumeration), each once.
using WorkspaceResourceKinds = std::map<int64_t, std::vector<std::string>>;

// Filters "by example" take the non-zero fields of a binding (non-empty texts,
// non-zero numbers and times) as equality conditions joined by AND; a zero
// field adds no condition.
//
// Paging of the listings: page counts from 1; page 1 with pageSize -1 reads
// every row; otherwise at most pageSize rows after pageSize * (page - 1) (a
// negative pageSize does not limit, a negative offset skips nothing). Total
// is counted under the same conditions, before the page is cut. Listings come
// in ascending id order.
class IWorkspaceResourceRepository {
 public:
  virtual ~IWorkspaceResourceRepository() = default;

  // Deletes, in every workspace, the rows whose (ResourceName, ResourceType,
  // ResourceScope) is that of one of the given bindings; their other fields
  // are not looked at. An empty list does nothing. All or nothing.
  virtual Result<void> BatchDelete(const Context& ctx, const std::vector<WorkspaceResource>& resources) = 0;
  // Deletes the row resource.Id. Id 0 fails with
  // ErrWorkspaceResourceMissingCondition; a missing row is no error.
  virtual Result<void> Delete(const Context& ctx, const WorkspaceResource& resource) = 0;
  // The row with the smallest id matching the example;
  // ErrWorkspaceResourceRecordNotFound when none does.
  virtual Result<WorkspaceResource> Find(const Context& ctx, const WorkspaceResource& example) = 0;
  // The row with the smallest id named clusterName of type "cluster" or
  // "shared-cluster"; ErrWorkspaceResourceRecordNotFound when none.
  virtual Result<WorkspaceResource> FindCluster(const Context& ctx, const std::string& clusterName) = 0;
  // The number of bindings of the workspace (of every workspace for id 0).
  virtual Result<int64_t> GetResourcesCountByWorkspaceId(const Context& ctx, int64_t workspaceId) = 0;
  // The rows matching the example, paged.
  virtual Result<WorkspaceResourcePage> List(const Context& ctx, int page, int pageSize,
                                             const WorkspaceResource& example) = 0;
  // The workspace's bindings that are neither shared nor internal (registry
  // and project types), paged. A non-empty resourceType keeps that type only
  // (a shared type fails with ErrNotMatchedExclusiveResourceType); a
  // non-empty resourceName keeps names containing it (its own % and _
  // match only themselves; case as the database compares).
  virtual Result<WorkspaceResourcePage> ListExclusiveResourcesByWorkspaceId(const Context& ctx, int page,
                                                                            int pageSize, int64_t workspaceId,
                                                                            const std::string& resourceName,
                                                                            const std::string& resourceType) = 0;
  // The bindings, in every workspace, of the top-level resource resourceName
  // as a "cluster", "shared-cluster", "mesh" or "fentilor".
  virtual Result<std::vector<WorkspaceResource>> ListScopeResources(const Context& ctx,
                                                                    const std::string& resourceName) = 0;
  // The bindings, in every workspace, of sub-resources of type
  // subResourceType whose parent is scope.
  virtual Result<std::vector<WorkspaceResource>> ListScopeSubResources(const Context& ctx, const std::string& scope,
                                                                       const std::string& subResourceType) = 0;
  // The workspace's shared bindings, paged; resourceName filters as in
  // ListExclusiveResourcesByWorkspaceId.
  virtual Result<WorkspaceResourcePage> ListSharedResourcesByWorkspaceId(const Context& ctx, int page, int pageSize,
                                                                         int64_t workspaceId,
                                                                         const std::string& resourceName) = 0;
  // For every workspace with bindings, the kinds of its bound types:
  // "registry" -> "registry", "shared-cluster" -> "shared_resource",
  // "dravinel-registry" -> "dravinel_registry", "dravinel-project" ->
  // "dravinel_project", any other type -> "resource_group". Each kind once,
  // in the order of first appearance over the workspace's types in byte
  // order.
  virtual Result<WorkspaceResourceKinds> ListWorkspaceResourceKind(const Context& ctx) = 0;
  // Inserts the binding when its Id is 0 (then Id, CreatedAt and UpdatedAt of
  // the record are set), else writes every column of row Id and sets
  // UpdatedAt (a zero CreatedAt keeps the stored one). An empty QuotaHard
  // becomes "{}", in the record as well.
  virtual Result<void> Save(const Context& ctx, WorkspaceResource& resource) = 0;
  // Writes quota as JSON into quota_hard of row id (and updated_at). Id 0
  // fails with ErrWorkspaceResourceIdEmpty; a missing row is no error.
  virtual Result<void> SetQuotaHard(const Context& ctx, int64_t id, const types::QuotaList& quota) = 0;

  // Inserts a new binding (its Id is ignored; set with the other fields as
  // by Save) in one transaction that first locks the node of its workspace
  // and then runs guard. A missing node or a folder fails with
  // ErrWorkspaceResourceNoWorkspace, a refusal of guard is returned as it
  // is, and a second exclusive binding fails with
  // ErrWorkspaceResourceExclusiveTaken; nothing is written then. A
  // transaction that lost a deadlock is run again, guard included.
  virtual Result<void> SaveGuarded(const Context& ctx, WorkspaceResource& resource,
                                   const WorkspaceResourceGuard& guard) = 0;
  // SetQuotaHard in one transaction that first locks the node workspaceId
  // (ErrWorkspaceResourceNoWorkspace when it is none) and then runs guard.
  virtual Result<void> SetQuotaHardGuarded(const Context& ctx, int64_t id, int64_t workspaceId,
                                           const types::QuotaList& quota, const WorkspaceResourceGuard& guard) = 0;
};

}  // namespace orvane::domain
