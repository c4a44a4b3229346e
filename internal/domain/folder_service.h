// The folder service's contract: the life of the nodes of the tenancy tree
// (folders and workspaces), the reads of the tree, and the role bindings of
// members at a node. Every change is written through the folder and binding
// stores and then announced to the authorization mirror through the change
// triggers; a trigger failure is logged and never fails the operation.
//
// Errors of the stores are returned unchanged unless an operation says
// otherwise. Text holding a NUL character is refused with InvalidArgument
// before it reaches a store. Paging everywhere: page counts from 1; page 1 with pageSize -1
// reads every row; Total counts the matching rows before the page is cut.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/domain/folder.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/domain/folder_repository.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IFolderService {
 public:
  virtual ~IFolderService() = default;

  // Grants the member every role of param.RoleNames at param.FolderId that
  // it does not hold there yet (no role names: nothing happens). Fails with
  // ErrFolderOrWorkspaceNotFound or ErrRoleNotExists and then inserts none.
  virtual Result<void> Authorize(const Context& ctx, const MemberRoles& param) = 0;
  // Inserts the node (its Alias and IsWorkspace are used) under parentId
  // with its closure rows, in one transaction; returns it with its Id. The
  // rules are checked in that transaction with the parent locked: a missing
  // parent or a workspace parent fails with "parent folder does not exist"
  // for a workspace and the translatable ParentFolderDoesNotExistErr for a
  // folder; a folder also fails with FolderExistsErr when any node holds
  // its alias, FolderOrWorkspaceNotFoundErr when the parent is not below the
  // root and FolderDepthMaximumErr when the parent lies 4 levels down or more.
  virtual Result<Folder> CreateFolder(const Context& ctx, const Folder& node, int64_t parentId) = 0;
  // Removes the member's binding of param.RoleName at param.FolderId; a
  // binding that does not exist is no error.
  virtual Result<void> Deauthorize(const Context& ctx, const MemberRoleFolder& param) = 0;
  // Deletes node.Id; node.IsWorkspace chooses the change triggers. A node
  // with resource bindings (of either kind) fails with "the workspace
  // cannot be deleted because it has resources. workspace id is <id>"; a
  // node with children with the store's subfolders error; both are judged
  // inside the delete's transaction. The node's closure rows and member
  // bindings go with it.
  virtual Result<void> DeleteFolder(const Context& ctx, const Folder& node) = 0;
  // The node with the lowest id matching the filter's non-zero fields (Id,
  // Alias, IsWorkspace 1); ErrFolderRecordNotFound when none does.
  virtual Result<Folder> GetFolder(const Context& ctx, const Folder& filter) = 0;
  // The closure row from ancestorId down to folderId.
  virtual Result<FolderTree> GetFolderTree(const Context& ctx, int64_t folderId, int64_t ancestorId) = 0;
  // The id of the node's parent; ErrFolderRecordNotFound for the root.
  virtual Result<int64_t> GetParentFolder(const Context& ctx, int64_t folderId) = 0;
  // The distinct members of memberType (name, type, member id) bound at the
  // node or at any of its ancestors, names containing search when not empty.
  virtual Result<MemberRoleFolderPage> ListAllMembersByAncestor(const Context& ctx, int64_t folderId,
                                                                const std::string& memberType,
                                                                const std::string& search, int page,
                                                                int pageSize) = 0;
  // Every node with its parent id (0 for the root), by ascending id.
  virtual Result<FullFolderTreePage> ListFolderTree(const Context& ctx) = 0;
  // One page of the nodes matching the filter's non-zero fields, with
  // is_workspace equal to filter.IsWorkspace (a zero filter lists folders).
  virtual Result<FolderPage> ListFolders(const Context& ctx, int page, int pageSize, const Folder& filter) = 0;
  // One page of the nodes among ids whose is_workspace is isWorkspace.
  virtual Result<FolderPage> ListFoldersByIds(const Context& ctx, const std::vector<int64_t>& ids, int page,
                                              int pageSize, int32_t isWorkspace) = 0;
  // One page of a set of nodes of one kind the caller may see, as the
  // authorizer gives it: the page is cut from the ids in ascending order and
  // only its rows are read; the total is the number of distinct ids. The
  // same answer as ListFoldersByIds while every id is a node of that kind.
  virtual Result<FolderPage> ListFoldersInSet(const Context& ctx, const std::vector<int64_t>& ids, int page,
                                              int pageSize, int32_t isWorkspace) {
    return ListFoldersByIds(ctx, ids, page, pageSize, isWorkspace);
  }
  // The same for ids known to be ascending and distinct (an authorizer's
  // set): nothing is read of the ids but the page and their number.
  virtual Result<FolderPage> ListFoldersInAscendingSet(const Context& ctx, const std::vector<int64_t>& ids, int page,
                                                       int pageSize, int32_t isWorkspace) {
    return ListFoldersInSet(ctx, ids, page, pageSize, isWorkspace);
  }
  // One page of the nodes among ids with their parents, aliases containing
  // searchFolder when not empty, by ascending id. No ids: an empty page.
  virtual Result<FolderWithParentPage> ListFoldersWithParent(const Context& ctx, const std::vector<int64_t>& ids,
                                                             const std::string& searchFolder, int page,
                                                             int pageSize) = 0;
  // One page of the bindings equal to every non-empty field of filter whose
  // member name contains search when not empty.
  virtual Result<MemberRoleFolderPage> ListMembersRoles(const Context& ctx, int page, int pageSize,
                                                        const MemberRoleFolder& filter,
                                                        const std::string& search) = 0;
  // Folders never move: always fails with "cannot move folder".
  virtual Result<void> MoveFolder(const Context& ctx, const Folder& node, int64_t parentId) = 0;
  // Puts the workspace under destFolderId (its closure rows to the ancestors
  // are rewritten in one transaction); srcFolderId is its current parent,
  // whose mirror is refreshed too.
  virtual Result<void> MoveWorkspace(const Context& ctx, int64_t workspaceId, int64_t srcFolderId,
                                     int64_t destFolderId) = 0;
  // Replaces the member's binding of oldRoleName at param.FolderId by one of
  // param.RoleName, in one transaction: ErrFolderOrWorkspaceNotFound,
  // ErrMemberRoleNotFound or ErrRoleNotExists leave every row as it was.
  virtual Result<void> Reauthorize(const Context& ctx, const MemberRoleFolder& param,
                                   const std::string& oldRoleName) = 0;
  // The start-up repair: fills the member id of bindings that have none from
  // the identity server's user or group of that name. Fails only when the
  // bindings cannot be read; a member that cannot be found is logged and
  // skipped.
  virtual Result<void> SyncEmptyMemberId(const Context& ctx) = 0;
  // Gives node.Id the alias node.Alias (the alias only); a workspace's
  // mirror is refreshed. Id 0 fails with "folder id cannot be empty"; an
  // alias whose first holder is another node with FolderAliasExistsErr
  // (judged in the rename's transaction); a node that is gone with
  // ErrFolderRecordNotFound.
  virtual Result<void> UpdateFolder(const Context& ctx, const Folder& node) = 0;
};

}  // namespace orvane::domain
