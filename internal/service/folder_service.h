// The folder service: the nodes of the tenancy tree, their tree reads and
// their member bindings, over the folder, binding and resource-binding
// stores, with the authorization mirror's change triggers after each write.
// It holds no state of its own beyond the stores it was built with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/authz_cache.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/domain/folder_repository.h"
#include "internal/domain/folder_service.h"
#include "internal/domain/group_repository.h"
#include "internal/domain/resource_cache.h"
#include "internal/domain/user_repository.h"
#include "internal/service/member_guard.h"
#include "internal/domain/workspace_resource_repository.h"

namespace orvane::crd::client {
class Clientset;
}

namespace orvane::service {

class FolderService : public domain::IFolderService {
 public:
  FolderService(std::shared_ptr<domain::IFolderRepository> folderRepo,
                std::shared_ptr<domain::IFolderAuthzRepository> folderAuthzRepo,
                std::shared_ptr<domain::IWorkspaceResourceRepository> workspaceResourceRepo,
                std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
                std::shared_ptr<domain::IResourceCacheRepository> productResourceCacheRepo,
                std::shared_ptr<crd::client::Clientset> clientset,
                std::shared_ptr<domain::IUserRepository> userRepo,
                std::shared_ptr<domain::IGroupRepository> groupRepo);

  Result<void> Authorize(const Context& ctx, const domain::MemberRoles& param) override;
  Result<domain::Folder> CreateFolder(const Context& ctx, const domain::Folder& node, int64_t parentId) override;
  Result<void> Deauthorize(const Context& ctx, const domain::MemberRoleFolder& param) override;
  Result<void> DeleteFolder(const Context& ctx, const domain::Folder& node) override;
  Result<domain::Folder> GetFolder(const Context& ctx, const domain::Folder& filter) override;
  Result<domain::FolderTree> GetFolderTree(const Context& ctx, int64_t folderId, int64_t ancestorId) override;
  Result<int64_t> GetParentFolder(const Context& ctx, int64_t folderId) override;
  Result<domain::MemberRoleFolderPage> ListAllMembersByAncestor(const Context& ctx, int64_t folderId,
                                                                const std::string& memberType,
                                                                const std::string& search, int page,
                                                                int pageSize) override;
  Result<domain::FullFolderTreePage> ListFolderTree(const Context& ctx) override;
  Result<domain::FolderPage> ListFolders(const Context& ctx, int page, int pageSize,
                                         const domain::Folder& filter) override;
  Result<domain::FolderPage> ListFoldersByIds(const Context& ctx, const std::vector<int64_t>& ids, int page,
                                              int pageSize, int32_t isWorkspace) override;
  Result<domain::FolderPage> ListFoldersInSet(const Context& ctx, const std::vector<int64_t>& ids, int page,
                                              int pageSize, int32_t isWorkspace) override;
  Result<domain::FolderPage> ListFoldersInAscendingSet(const Context& ctx, const std::vector<int64_t>& ids, int page,
                                                       int pageSize, int32_t isWorkspace) override;
  Result<domain::FolderWithParentPage> ListFoldersWithParent(const Context& ctx, const std::vector<int64_t>& ids,
                                                             const std::string& searchFolder, int page,
                                                             int pageSize) override;
  Result<domain::MemberRoleFolderPage> ListMembersRoles(const Context& ctx, int page, int pageSize,
                                                        const domain::MemberRoleFolder& filter,
                                                        const std::string& search) override;
  Result<void> MoveFolder(const Context& ctx, const domain::Folder& node, int64_t parentId) override;
  Result<void> MoveWorkspace(const Context& ctx, int64_t workspaceId, int64_t srcFolderId,
                             int64_t destFolderId) override;
  Result<void> Reauthorize(const Context& ctx, const domain::MemberRoleFolder& param,
                           const std::string& oldRoleName) override;
  Result<void> SyncEmptyMemberId(const Context& ctx) override;
  Result<void> UpdateFolder(const Context& ctx, const domain::Folder& node) override;

  std::shared_ptr<domain::IFolderRepository> FolderRepo;
  std::shared_ptr<domain::IFolderAuthzRepository> FolderAuthzRepo;
  std::shared_ptr<domain::IWorkspaceResourceRepository> WorkspaceResourceRepo;
  std::shared_ptr<domain::IAuthzCacheRepository> AuthzCacheRepo;
  // Kept for the wiring; no operation of this service reads the resource
  // cache or the custom resources.
  std::shared_ptr<domain::IResourceCacheRepository> ProductResourceCacheRepo;
  std::shared_ptr<crd::client::Clientset> Clientset;
  std::shared_ptr<domain::IUserRepository> UserRepo;
  std::shared_ptr<domain::IGroupRepository> GroupRepo;
  // Serializes grants with the other changes of the same member (see
  // member_guard.h); null in assemblies that serialize nothing, where the
  // request's member id and name are stored as given.
  std::shared_ptr<const MemberGuard> Guard;

 private:
  // Runs fn under the member's lock with its id and current name, once the
  // identity server has the member (found by name when no id is given).
  Result<void> withLiveMember(const Context& ctx, std::string memberType, std::string memberId,
                              const std::string& memberName,
                              const std::function<Result<void>(const Context&, const std::string& id,
                                                               const std::string& name)>& fn);
};

std::shared_ptr<FolderService> NewFolderService(
    std::shared_ptr<domain::IFolderRepository> folderRepo,
    std::shared_ptr<domain::IFolderAuthzRepository> folderAuthzRepo,
    std::shared_ptr<domain::IWorkspaceResourceRepository> workspaceResourceRepo,
    std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
    std::shared_ptr<domain::IResourceCacheRepository> productResourceCacheRepo,
    std::shared_ptr<crd::client::Clientset> clientset, std::shared_ptr<domain::IUserRepository> userRepo,
    std::shared_ptr<domain::IGroupRepository> groupRepo);

}  // namespace orvane::service
