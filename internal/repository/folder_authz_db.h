// The folder and workspace role bindings in the main database: table
// members_roles_folders, read together with folders, folder_tree and roles,
// and two reads of workspaces_resources for the workspace reconciler.
#pragma once

#include <memory>

#include "internal/domain/folder_authz_repository.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

// Holds the shared database handle and nothing else; every call runs its
// statements on a session bound to the caller's context.
class FolderAuthzDBRepository : public domain::IFolderAuthzRepository {
 public:
  // Takes the handle by value and moves it into db_, so a caller that still needs its own pointer
  // passes a copy.
  explicit FolderAuthzDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  // Inserts the roles the member lacks on the node, in one transaction; Changed is false when they
  // were all held. An empty role list succeeds without a Folder, even for an unknown node.
  Result<domain::FolderAuthzChange> Authorize(const Context& ctx, const domain::MemberRoles& param) override;
  Result<bool> CheckMemberExist(const Context& ctx, const std::string& roleName) override;
  // Having nothing to revoke is no error: Changed is false and Folder is still filled. A missing
  // node is an error.
  Result<domain::FolderAuthzChange> Deauthorize(const Context& ctx, const domain::MemberRoleFolder& param) override;
  Result<int64_t> DeleteMemberRolesFoldersByMember(const Context& ctx, const std::string& memberName,
                                                   const std::string& memberType) override;
  // Looks at bindings on the node itself, not its ancestors, and answers per binding: a member
  // with two roles there comes back twice.
  Result<std::vector<domain::Member>> FilterMembers(const Context& ctx, int64_t folderId,
                                                    const std::vector<domain::Member>& members) override;
  Result<domain::MemberCount> GetMemberCountByRoleName(const Context& ctx, const std::string& roleName) override;
  // Compares member ids, not names; an empty id matches nobody, even where a binding has no id
  // recorded.
  Result<bool> HasWorkspacePermission(const Context& ctx, const std::string& userId,
                                      const std::vector<std::string>& groupIds) override;
  Result<std::vector<domain::MemberRoleFolder>> ListAllFolderAuthz(const Context& ctx) override;
  // A pageSize of -1 turns paging off. Total counts the matches over all pages, so a page past the
  // end is empty but keeps the same Total.
  Result<domain::MemberRoleFolderPage> ListAllMembersByAncestor(const Context& ctx, int64_t folderId,
                                                                const std::string& memberType,
                                                                const std::string& search, int page,
                                                                int pageSize) override;
  // Folder roles come back as their workspace counterparts, for example Folder Viewer as Workspace
  // Viewer; FolderId and MemberId stay unset.
  Result<std::vector<domain::MemberRoleFolder>> ListAllMembersRolesByAncestor(const Context& ctx,
                                                                              int64_t workspaceId) override;
  Result<std::vector<domain::WorkspaceResource>> ListAllResourcesByWorkspaceId(const Context& ctx,
                                                                               int64_t workspaceId) override;
  Result<std::vector<domain::MemberRoleFolder>> ListFolderAuthzByFolderId(const Context& ctx,
                                                                          int64_t ancestor) override;
  Result<domain::MemberRoleFolderDetailPage> ListMembersFoldersByRole(const Context& ctx, const std::string& roleName,
                                                                      const std::string& search, int page,
                                                                      int pageSize) override;
  Result<domain::MemberRoleFolderPage> ListMembersRoles(const Context& ctx, int page, int pageSize,
                                                        const domain::MemberRoleFolder& param,
                                                        const std::string& search) override;
  Result<std::vector<domain::MemberRoleFolder>> ListMembersRolesForEmptyMemberId(const Context& ctx) override;
  Result<std::vector<domain::WorkspaceResource>> ListResourcesWithoutInternalByWorkspaceId(
      const Context& ctx, int64_t workspaceId) override;
  // param carries the new role, oldRoleName the one to remove. If the new role is already held,
  // the old binding just goes.
  Result<domain::Folder> Reauthorize(const Context& ctx, const domain::MemberRoleFolder& param,
                                     const std::string& oldRoleName) override;
  // Name and type together pick the rows, so a group of the same name keeps its id.
  Result<void> UpdateMemberId(const Context& ctx, const std::string& memberId, const std::string& memberName,
                             const std::string& memberType) override;

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
