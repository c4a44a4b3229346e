// The workspace API (gRPC service v1alpha1.workspace.Workspace and its 35
// REST routes under /apis/orvane.io/v1alpha1/): folders and workspaces, the
// folder tree with the caller's rights, members and their roles at a node,
// and the resources bound to workspaces with their quotas.
//
// Every method validates its request, checks the caller's permission through
// the verify service, calls the folder or resource service and maps their
// errors to statuses: InvalidArgument for a request that breaks its rules,
// PermissionDenied "permission denied" for a refused caller, mostly Internal
// for store failures. The REST routes reach the methods through the in-process
// gRPC path, so both doors pass the same interceptor chain.
//
// The methods are split by concern over workspace_handler_nodes.cpp,
// workspace_handler_tree.cpp, workspace_handler_members.cpp and
// workspace_handler_resources.cpp.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/protogen/v1alpha1/workspace/workspace.pb.h"
#include "internal/apiserver/handler/permission_check.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/authz_verify.h"
#include "internal/domain/folder_service.h"
#include "internal/domain/resource_service.h"
#include "internal/domain/user_repository.h"
#include "internal/infra/config/config.h"
#include "internal/infra/errs/i18n_error.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {

namespace ws = ::v1alpha1::workspace;

// "v1alpha1.workspace.Workspace".
inline constexpr std::string_view kWorkspaceServiceName = "v1alpha1.workspace.Workspace";

// The candidate users of FolderListUsers: (search, offset, limit) -> one page
// of the identity server's users and the number of all matches. The user
// service's ListUsers.
using UserListFunc =
    std::function<Result<domain::UserPage>(const Context&, const std::string& search, int64_t offset, int64_t limit)>;
// The candidate groups of FolderListGroups: the group service's ListGroups.
using GroupListFunc =
    std::function<Result<domain::GroupPage>(const Context&, const std::string& search, int64_t offset, int64_t limit)>;
// Product name -> language -> display name of the product's navigation menu:
// the navigation service's GetQProductsLocalizedName.
using LocalizedNames = std::map<std::string, std::map<std::string, std::string>>;
using LocalizedNamesFunc = std::function<Result<LocalizedNames>(const Context&)>;

// What the handler is built from. The three function values stand for the
// user, group and navigation services; while one is empty, FolderListUsers
// (FolderListGroups) answers Unimplemented for the lists that need it, and
// the resource listings show no module names.
struct WorkspaceHandlerDeps {
  config::Config config;  // userIsolationMode
  std::shared_ptr<domain::IFolderService> FolderService;
  std::shared_ptr<domain::IAuthzVerifyService> AuthzVerifyService;
  std::shared_ptr<domain::IResourceService> Resource;
  UserListFunc UserService;
  GroupListFunc GroupService;
  LocalizedNamesFunc ProductNavService;
};

class WorkspaceHandler : public IHandler, public std::enable_shared_from_this<WorkspaceHandler> {
 public:
  explicit WorkspaceHandler(WorkspaceHandlerDeps deps);

  // Adds the 35 methods to the server's method table, then registers the
  // REST routes through the gRPC server's in-process path (GRPCDialOpt.server). A
  // failure of the routes is returned (the caller logs "register handler
  // error: %s"); the gRPC methods stay served. The handler must be held by a
  // shared_ptr: the method table keeps it alive.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // Nodes.
  Result<ws::CreateWorkspaceResponse> CreateWorkspace(const Context& ctx, const ws::CreateWorkspaceRequest& req);
  Result<ws::CreateFolderResponse> CreateFolder(const Context& ctx, const ws::CreateFolderRequest& req);
  Result<ws::GetWorkspaceResponse> GetWorkspace(const Context& ctx, const ws::GetWorkspaceRequest& req);
  Result<ws::GetFolderResponse> GetFolder(const Context& ctx, const ws::GetFolderRequest& req);
  Result<ws::DeleteWorkspaceResponse> DeleteWorkspace(const Context& ctx, const ws::DeleteWorkspaceRequest& req);
  Result<ws::DeleteFolderResponse> DeleteFolder(const Context& ctx, const ws::DeleteFolderRequest& req);
  Result<ws::UpdateFolderResponse> UpdateFolder(const Context& ctx, const ws::UpdateFolderRequest& req);
  Result<ws::MoveWorkspaceResponse> MoveWorkspace(const Context& ctx, const ws::MoveWorkspaceRequest& req);
  Result<ws::MoveWorkspaceFolderListResponse> MoveWorkspaceFolderList(const Context& ctx,
                                                                      const ws::MoveWorkspaceFolderListRequest& req);

  // The tree and the caller's rights.
  Result<ws::ListWorkspacesResponse> ListWorkspaces(const Context& ctx, const ws::ListWorkspacesRequest& req);
  Result<ws::ListFoldersResponse> ListFolders(const Context& ctx, const ws::ListFoldersRequest& req);
  Result<ws::ListFolderTreeResponse> ListFolderTree(const Context& ctx, const ws::ListFolderTreeRequest& req);
  Result<ws::FolderListPermissionsResponse> FolderListPermissions(const Context& ctx,
                                                                  const ws::FolderListPermissionsRequest& req);

  // Members.
  Result<ws::AuthorizeResponse> Authorize(const Context& ctx, const ws::AuthorizeRequest& req);
  Result<ws::DeauthorizeResponse> Deauthorize(const Context& ctx, const ws::DeauthorizeRequest& req);
  Result<ws::ReauthorizeResponse> Reauthorize(const Context& ctx, const ws::ReauthorizeRequest& req);
  Result<ws::ListMembersRolesByWorkspaceResponse> ListMembersRolesByWorkspace(
      const Context& ctx, const ws::ListMembersRolesByWorkspaceRequest& req);
  Result<ws::ListMembersRolesByFolderResponse> ListMembersRolesByFolder(const Context& ctx,
                                                                        const ws::ListMembersRolesByFolderRequest& req);
  Result<ws::FolderListUsersResponse> FolderListUsers(const Context& ctx, const ws::FolderListUsersRequest& req);
  Result<ws::FolderListGroupsResponse> FolderListGroups(const Context& ctx, const ws::FolderListGroupsRequest& req);

  // Resource bindings and quotas.
  Result<ws::BindExclusiveResourceToWorkspaceResponse> BindExclusiveResourceToWorkspace(
      const Context& ctx, const ws::BindExclusiveResourceToWorkspaceRequest& req);
  Result<ws::BindSharedResourceToWorkspaceResponse> BindSharedResourceToWorkspace(
      const Context& ctx, const ws::BindSharedResourceToWorkspaceRequest& req);
  Result<ws::BindSharedResourceAndSetQuotaHardToWorkspaceResponse> BindSharedResourceAndSetQuotaHardToWorkspace(
      const Context& ctx, const ws::BindSharedResourceAndSetQuotaHardToWorkspaceRequest& req);
  Result<ws::UnbindResourceFromWorkspaceResponse> UnbindResourceFromWorkspace(
      const Context& ctx, const ws::UnbindResourceFromWorkspaceRequest& req);
  Result<ws::SetQuotaHardForWorkspaceSharedResourceResponse> SetQuotaHardForWorkspaceSharedResource(
      const Context& ctx, const ws::SetQuotaHardForWorkspaceSharedResourceRequest& req);
  Result<ws::GetWorkspaceSharedResourceQuotaResponse> GetWorkspaceSharedResourceQuota(
      const Context& ctx, const ws::GetWorkspaceSharedResourceQuotaRequest& req);
  Result<ws::UpdateQuotaCheckResponse> UpdateQuotaCheck(const Context& ctx, const ws::UpdateQuotaCheckRequest& req);
  Result<ws::ListWorkspaceShareResourceQuotaTypesResponse> ListWorkspaceShareResourceQuotaTypes(
      const Context& ctx, const ws::ListWorkspaceShareResourceQuotaTypesRequest& req);

  // Resource listings.
  Result<ws::ListExclusiveResourcesByWorkspaceResponse> ListExclusiveResourcesByWorkspace(
      const Context& ctx, const ws::ListExclusiveResourcesByWorkspaceRequest& req);
  Result<ws::ListSharedResourcesByWorkspaceResponse> ListSharedResourcesByWorkspace(
      const Context& ctx, const ws::ListSharedResourcesByWorkspaceRequest& req);
  Result<ws::ListAvailableExclusiveResourcesByWorkspaceResponse> ListAvailableExclusiveResourcesByWorkspace(
      const Context& ctx, const ws::ListAvailableExclusiveResourcesByWorkspaceRequest& req);
  Result<ws::ListAvailableSharedResourcesByWorkspaceResponse> ListAvailableSharedResourcesByWorkspace(
      const Context& ctx, const ws::ListAvailableSharedResourcesByWorkspaceRequest& req);
  Result<ws::ListExclusiveResourceTypesResponse> ListExclusiveResourceTypes(
      const Context& ctx, const ws::ListExclusiveResourceTypesRequest& req);
  Result<ws::ListSharedResourceTypesResponse> ListSharedResourceTypes(const Context& ctx,
                                                                      const ws::ListSharedResourceTypesRequest& req);
  Result<ws::ListResourceQuotaTypesResponse> ListResourceQuotaTypes(const Context& ctx,
                                                                    const ws::ListResourceQuotaTypesRequest& req);

  // The record's fields, set once at construction.
  const config::Config config;
  const std::shared_ptr<domain::IFolderService> FolderService;
  const std::shared_ptr<domain::IAuthzVerifyService> AuthzVerifyService;
  const std::shared_ptr<domain::IResourceService> Resource;
  const UserListFunc UserService;
  const GroupListFunc GroupService;
  const LocalizedNamesFunc ProductNavService;

 private:
  // The node-kind permission of the member methods and UpdateFolder: the
  // workspace permission on a workspace, the folder one on a folder.
  Result<void> checkNodePermission(const Context& ctx, const domain::Folder& node, const types::Permission& folderPerm,
                                   const types::Permission& workspacePerm);
  // The shared first steps of the grant methods and the candidate lists:
  // look the node up (InvalidArgument "folder/workspace not found"), then
  // the authorize permission of its kind (PermissionDenied).
  Result<domain::Folder> authorizeFirstSteps(const Context& ctx, int64_t folderId);
  // The checks a candidate binding must pass before it is saved.
  Result<void> bindResourceCheck(const Context& ctx, const domain::WorkspaceResource& candidate);
  // The platform gate "lodmir.cluster.edit": refused with the I18nError
  // `refusal` (code PermissionDenied).
  Result<void> requireClusterEdit(const Context& ctx, errs::ErrType refusal);
  // A caller whose bearer token the verify service accepts, whatever their
  // rights; else PermissionDenied with the verifier's text.
  Result<void> requireCaller(const Context& ctx);

  NodePermissionVerifier verifyFolder_;
  NodePermissionVerifier verifyWorkspace_;
  GlobalPermissionVerifier verifyGlobal_;
};

std::shared_ptr<WorkspaceHandler> NewWorkspaceHandler(WorkspaceHandlerDeps deps);

// Helpers shared by the method files.
namespace workspace_internal {

// The paging rule: page 1 with page size -1 means everything; otherwise both
// must be positive, else InvalidArgument "data paging parameter error".
Result<void> CheckPaging(int32_t page, int32_t pageSize);
// A status error of `code` with `err`'s text.
Error Status(rpc::Code code, const Error& err);
Error Status(rpc::Code code, std::string text);
// `err` itself when it already carries a status or a translatable error (a
// refusal the service decided inside its transaction, such as a lost race for
// an exclusive binding or an alias), else a status error of `fallback` with
// its text.
Error StatusOr(rpc::Code fallback, const Error& err);
// The I18nError of `type` and code InvalidArgument, without values.
Error InvalidI18n(errs::ErrType type);

// The folder tree of ListFolderTree, built from every node (ascending id)
// and the resource kinds of each workspace; an empty message for no rows.
ws::FolderTree folderListToTree(const std::vector<domain::FullFolderTree>& rows,
                                const domain::WorkspaceResourceKinds& kinds);
// Every folder gets the six folder rights, every workspace the six workspace
// rights.
void markAllTreeWithPerm(ws::FolderTree& node);
// Appends to each node the rights the sets give it (folder sets for folders,
// workspace sets for workspaces; not below a workspace).
void markTree(ws::FolderTree& node, const domain::AuthzFoldersByPermission& folderSets,
              const domain::AuthzFoldersByPermission& workspaceSets);
// Prunes the subtrees without rights; a node with a right keeps its whole
// subtree.
void sweepTree(ws::FolderTree& node, bool flag);
// The first node (depth-first pre-order) carrying a right; null for none.
const ws::FolderTree* defaultNode(const ws::FolderTree& node);

}  // namespace workspace_internal

}  // namespace orvane::apiserver::handler
