// The folder tree in the main database: tables folders and folder_tree (the
// closure table), and on delete the node's rows of members_roles_folders.
#pragma once

#include <memory>

#include "internal/domain/folder_repository.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

// Holds the shared database handle and nothing else; every call runs its
// statements on a session bound to the caller's context, and each change of
// more than one statement runs in one transaction.
class FolderDBRepository : public domain::IFolderRepository {
 public:
  explicit FolderDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<domain::Folder> Create(const Context& ctx, domain::Folder param, int64_t pid) override;
  Result<domain::Folder> Delete(const Context& ctx, domain::Folder params) override;
  Result<domain::Folder> Find(const Context& ctx, const domain::Folder& param) override;
  Result<domain::Folder> FindByIsWorkspace(const Context& ctx, int64_t workspaceId) override;
  Result<domain::FolderTree> GetFolderTree(const Context& ctx, int64_t folderId, int64_t parentId) override;
  Result<int64_t> GetParentFolder(const Context& ctx, int64_t folderId) override;
  Result<domain::FolderPage> List(const Context& ctx, int page, int pageSize, const domain::Folder& params) override;
  Result<std::vector<domain::Folder>> ListAllWorkspaces(const Context& ctx) override;
  Result<domain::FolderPage> ListByIds(const Context& ctx, const std::vector<int64_t>& ids, int page, int pageSize,
                                       int32_t isWorkspace) override;
  Result<domain::FolderPage> ListPageOfIds(const Context& ctx, const std::vector<int64_t>& ids, int page,
                                           int pageSize, int32_t isWorkspace) override;
  Result<std::vector<domain::FolderTree>> ListChildFolderTrees(const Context& ctx) override;
  Result<domain::FolderWithParentPage> ListFoldersWithParent(const Context& ctx, const std::vector<int64_t>& ids,
                                                             const std::string& searchFolder, int page,
                                                             int pageSize) override;
  Result<domain::FolderPage> ListSubWorkspaceByAncestor(const Context& ctx, int64_t ancestor) override;
  Result<domain::FullFolderTreePage> ListTree(const Context& ctx) override;
  Result<void> Move(const Context& ctx, const domain::Folder& params, int64_t pid) override;
  Result<void> MoveWorkspace(const Context& ctx, int64_t workspace, int64_t destFolder) override;
  Result<domain::Folder> Update(const Context& ctx, domain::Folder params) override;

  // The number of direct children (folders and workspaces) of ancestor.
  Result<int64_t> GetSonFolderCount(const Context& ctx, int64_t ancestor);

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
