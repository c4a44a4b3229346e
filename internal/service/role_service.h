// The role service: the permission catalogue and role permission trees in
// the caller's language, role listings, custom role writes and the members
// bound to a role. Every successful create, update and delete of a role
// ends with the role-change trigger (TriggerOrvaneRolesChange), which stamps
// the spec of the OrvaneRoles object "orvane-roles" in "orvane-system"; the
// controller manager then copies the roles into its status, from which the
// API server's role snapshot is rebuilt. A failed trigger is logged; the
// write stays and the call succeeds.
//
// The service keeps no state: every call reads the stores and the
// catalogue's current snapshots anew.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/domain/feature_gate.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/domain/permission_cache.h"
#include "internal/domain/product_nav.h"
#include "internal/domain/qproduct_version.h"
#include "internal/domain/role_repository.h"
#include "internal/domain/role_service.h"
#include "internal/domain/role_service_records.h"

namespace orvane::service {

// The operations-management product: without it the catalogue leaves out
// its categories.
inline constexpr std::string_view kTovrelaQProduct = "tovrela";
// Where the role-change trigger writes.
inline constexpr const char* kOrvaneRolesNamespace = "orvane-system";
inline constexpr const char* kOrvaneRolesObjectName = "orvane-roles";

class RoleService : public domain::IRoleService {
 public:
  RoleService(std::shared_ptr<const crd::client::Interface> orvaneClient,
              std::shared_ptr<domain::IRoleRepository> roleRepo,
              std::shared_ptr<domain::IMembersRolesRepository> membersRolesRepo,
              std::shared_ptr<domain::IFolderAuthzRepository> membersRolesFoldersRepo,
              std::shared_ptr<domain::IPermissionCacheRepository> permissionRepo,
              std::shared_ptr<domain::IProductNavRepository> productNavRepo,
              std::shared_ptr<domain::IQProductVersionRepository> qproductVersionRepo,
              std::shared_ptr<domain::IFeatureGateRepository> featureGateRepo)
      : orvaneClient(std::move(orvaneClient)),
        RoleRepo(std::move(roleRepo)),
        MembersRolesRepo(std::move(membersRolesRepo)),
        MembersRolesFoldersRepo(std::move(membersRolesFoldersRepo)),
        PermissionRepo(std::move(permissionRepo)),
        ProductNavRepo(std::move(productNavRepo)),
        QProductVersionRepo(std::move(qproductVersionRepo)),
        featureGateRepo(std::move(featureGateRepo)) {}

  Result<void> CreateRole(const Context& ctx, const domain::roleapi::CreateRoleRequest& req) override;
  Result<void> DeleteRole(const Context& ctx, const std::string& name) override;
  Result<domain::roleapi::GetRoleResponse> GetRole(const Context& ctx, const std::string& name) override;
  Result<domain::roleapi::GetRoleMemberCountResponse> GetRoleMemberCount(const Context& ctx,
                                                                         const std::string& name) override;
  Result<domain::roleapi::ListAllPermissionsResponse> ListAllPermissions(const Context& ctx) override;
  Result<domain::MembersRolesPage> ListMembersByPlatformRole(const Context& ctx, const std::string& name,
                                                             const std::string& search, int64_t page,
                                                             int64_t pageSize) override;
  Result<domain::MemberRoleFolderDetailPage> ListMembersFoldersByFolderRole(const Context& ctx,
                                                                            const std::string& name,
                                                                            const std::string& search, int64_t page,
                                                                            int64_t pageSize) override;
  Result<domain::MemberRoleFolderDetailPage> ListMembersWorkspacesByWorkspaceRole(const Context& ctx,
                                                                                  const std::string& name,
                                                                                  const std::string& search,
                                                                                  int64_t page,
                                                                                  int64_t pageSize) override;
  Result<domain::RoleNamePage> ListRoleNames(const Context& ctx, const std::string& search, int64_t page,
                                             int64_t pageSize, const std::string& authScope) override;
  Result<domain::RolePage> ListRoles(const Context& ctx, const std::string& roleType, const std::string& authScope,
                                     const std::string& search, int64_t page, int64_t pageSize) override;
  Result<void> UpdateRole(const Context& ctx, const domain::roleapi::UpdateRoleRequest& req) override;

  // Stamps /spec/changeTriggeredTime of "orvane-roles" with the current time
  // (decimal Unix milliseconds) by one JSON patch, creating the object when
  // it is missing; update conflicts are retried (5 attempts, 10 ms apart).
  Result<void> TriggerOrvaneRolesChange(const Context& ctx);

  // Per product, the resource groups that stored permissions stand for in
  // the scope: "*" parts expanded against the catalogue, and only what the
  // catalogue declares today for the scope kept. Exposed for tests.
  std::map<std::string, std::vector<domain::roleapi::ResourcePermissions>> dbPermissionToCrdPermission(
      const Context& ctx, const std::vector<std::string>& perms, const std::string& authScope);
  // The stored permission text of a request: a JSON array of
  // "product.resource.action" texts in request order.
  Result<std::string> customRolePermissionsToString(const std::vector<domain::roleapi::Permission>& perms);

  const std::shared_ptr<const crd::client::Interface> orvaneClient;
  const std::shared_ptr<domain::IRoleRepository> RoleRepo;
  const std::shared_ptr<domain::IMembersRolesRepository> MembersRolesRepo;
  const std::shared_ptr<domain::IFolderAuthzRepository> MembersRolesFoldersRepo;
  const std::shared_ptr<domain::IPermissionCacheRepository> PermissionRepo;
  const std::shared_ptr<domain::IProductNavRepository> ProductNavRepo;
  const std::shared_ptr<domain::IQProductVersionRepository> QProductVersionRepo;
  // Held for the assembly's sake; no operation consults it.
  const std::shared_ptr<domain::IFeatureGateRepository> featureGateRepo;

 private:
  // Fills display names and tips of a catalogue tree in the language.
  Result<void> transferAllPermsLocalizedName(const Context& ctx, domain::roleapi::ListAllPermissionsResponse& resp);
  // The resource types a stored part stands for ("*": all of the product's).
  Result<std::vector<std::string>> formatResource(const std::string& qproduct, const std::string& resource);
  // The candidate permission texts a stored action part stands for.
  std::vector<std::string> formatAction(const std::string& qproduct, const std::string& resource,
                                        const std::string& action, const std::string& authScope);
  // The dependency check and the stored text of a create or update.
  Result<std::string> checkedPermissions(const std::string& authScope,
                                         const std::vector<domain::roleapi::Permission>& perms);
  // The role, required to be of the given scope for a member listing.
  Result<domain::Role> roleOfScope(const Context& ctx, const std::string& name, std::string_view scope,
                                   const char* errorFormat);
};

// The stores in the order of the service's fields.
std::shared_ptr<RoleService> NewRoleService(std::shared_ptr<const crd::client::Interface> orvaneClient,
                                            std::shared_ptr<domain::IRoleRepository> roleRepo,
                                            std::shared_ptr<domain::IMembersRolesRepository> membersRolesRepo,
                                            std::shared_ptr<domain::IFolderAuthzRepository> membersRolesFoldersRepo,
                                            std::shared_ptr<domain::IPermissionCacheRepository> permissionRepo,
                                            std::shared_ptr<domain::IProductNavRepository> productNavRepo,
                                            std::shared_ptr<domain::IQProductVersionRepository> qproductVersionRepo,
                                            std::shared_ptr<domain::IFeatureGateRepository> featureGateRepo);

}  // namespace orvane::service
