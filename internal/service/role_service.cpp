/*
 * Serves role writes, role listings and member queries on top of the stores it was given, and
 * announces role changes to the cluster. Create and update share one path: check the requested
 * permissions, write the row, then fire the trigger; a failure at any step before the trigger
 * returns at once, so a refused write announces nothing. Delete looks the role up, lets the store
 * decide whether it may go, then fires the same trigger. Member listings first make sure the role
 * has the scope they serve, because the folder and workspace listings run the same store query.
 */
#include "internal/service/role_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <limits>

#include "internal/infra/log/log.h"
#include "internal/infra/types/time.h"
#include "internal/infra/utils/accept_language.h"
#include "internal/service/int_range.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/patch.h"
#include "pkg/kube/retry.h"
#include "pkg/kube/status_error.h"

namespace orvane::service {
namespace {

namespace roleapi = domain::roleapi;
namespace crdv1 = ::orvane::crd::v1alpha1;

// The operations as the marshal error names them: "[{op path value}]".
std::string describe(const std::vector<kube::PatchOperation>& ops) {
  std::string out = "[";
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{" + ops[i].op + " " + ops[i].path;
    // An operation without a value prints its op and path alone, as "{remove /a}"; one with a
    // value prints as "{replace /a x}".
    if (ops[i].value) {
      const auto& v = *ops[i].value;
      out += " ";
      // Strings go out bare, without JSON quotes. For other values the replace handler keeps dump
      // from throwing on invalid UTF-8, which matters because this text is built while a failed
      // dump is being reported.
      out += v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    out += "}";
  }
  return out + "]";
}

}  // namespace

// Takes shared ownership of its arguments, so the stores live at least as long as the service.
std::shared_ptr<RoleService> NewRoleService(std::shared_ptr<const crd::client::Interface> orvaneClient,
                                            std::shared_ptr<domain::IRoleRepository> roleRepo,
                                            std::shared_ptr<domain::IMembersRolesRepository> membersRolesRepo,
                                            std::shared_ptr<domain::IFolderAuthzRepository> membersRolesFoldersRepo,
                                            std::shared_ptr<domain::IPermissionCacheRepository> permissionRepo,
                                            std::shared_ptr<domain::IProductNavRepository> productNavRepo,
                                            std::shared_ptr<domain::IQProductVersionRepository> qproductVersionRepo,
                                            std::shared_ptr<domain::IFeatureGateRepository> featureGateRepo) {
  return std::make_shared<RoleService>(std::move(orvaneClient), std::move(roleRepo), std::move(membersRolesRepo),
                                       std::move(membersRolesFoldersRepo), std::move(permissionRepo),
                                       std::move(productNavRepo), std::move(qproductVersionRepo),
                                       std::move(featureGateRepo));
}

// --- Writes

Result<std::string> RoleService::checkedPermissions(const std::string& authScope,
                                                    const std::vector<roleapi::Permission>& perms) {
  // A failed check carries its own error text, while a plain false is answered with the general
  // one below. Both stop the write.
  auto included = PermissionRepo->IncludeDependPerms(authScope, perms);
  if (!included) return Fail(included.error());
  if (!*included) return Fail("permission dependency error");
  // Runs before the catalogue check, so its refusals win: an action the product does not have is
  // reported as "cannot match action" and not as undeclared.
  auto text = customRolePermissionsToString(perms);
  if (!text) return text;
  // A role grants only what the catalogue declares for its scope: the
  // product's action alone says nothing of the resource type or the scope.
  const auto declared = PermissionRepo->GetPermCache();
  // One snapshot, taken before the loop, judges the whole request, so a catalogue refresh halfway
  // cannot mix two states. With no snapshot the first permission is refused, while an empty list
  // passes because there is nothing to look up.
  for (const auto& perm : perms) {
    // Gives the catalogue's full action name, such as "orvane.user.get". If that is declared for
    // platform only, a workspace role asking for it is refused below.
    const std::string name = gofmt::Sprintf("%s.%s.%s", perm.qproduct, perm.resource_type, perm.action);
    if (!declared || !declared->Check(perm.qproduct, authScope, name)) {
      return Fail(gofmt::Sprintf("permission is not declared for authScope %s. permission: %v", authScope, perm));
    }
  }
  // The text made before the catalogue check is returned unchanged; an empty request gives "[]".
  return text;
}

// Creates a custom role. The name's uniqueness is left to the store, whose refusal is returned as
// it stands.
Result<void> RoleService::CreateRole(const Context& ctx, const roleapi::CreateRoleRequest& req) {
  const std::string scope(domain::AuthScopeName(req.scope));
  // A number outside the enumeration has no scope text: storing it would
  // leave a role that no reader can place.
  if (scope.empty()) return Fail(gofmt::Sprintf("undefined authScope: %v", static_cast<int32_t>(req.scope)));
  // Checked before the record is built, so a refused permission leaves neither a row nor a trigger
  // behind.
  auto permissions = checkedPermissions(scope, req.perms);
  if (!permissions) return Fail(permissions.error());

  domain::Role role;
  role.Name = req.name;
  role.Description = req.description;
  role.AuthScope = scope;
  // Fixed here and not taken from the request, so this call cannot make a system role.
  role.Type = std::string(domain::kRoleTypeCustom);
  role.Permissions = std::move(*permissions);
  if (auto r = RoleRepo->CreateRole(ctx, role); !r) return r;

  if (auto t = TriggerOrvaneRolesChange(ctx); !t) log::Errorf("trigger orvane roles change failed: %v", t.error());
  return Ok();
}

// Rewrites the description and permissions of a custom role. Both are replaced as a whole: an
// empty permission list stores "[]" and does not mean "keep the old ones".
Result<void> RoleService::UpdateRole(const Context& ctx, const roleapi::UpdateRoleRequest& req) {
  domain::Role key;
  key.Name = req.name;
  auto role = RoleRepo->GetRole(ctx, key);
  if (!role) return Fail(role.error());
  // Tested ahead of the permissions, so a system role is refused for what it is, whatever the
  // request contains.
  if (role->Type != domain::kRoleTypeCustom) return Fail("only update custom role");
  // The scope of a role never changes: check in the stored one.
  auto permissions = checkedPermissions(role->AuthScope, req.perms);
  if (!permissions) return Fail(permissions.error());

  // A fresh record with just the key and the two fields a caller may change; the stored type and
  // scope are not copied into it.
  domain::Role update;
  update.Name = role->Name;
  update.Description = req.description;  // empty clears it
  update.Permissions = std::move(*permissions);
  if (auto r = RoleRepo->UpdateRole(ctx, update); !r) return r;

  if (auto t = TriggerOrvaneRolesChange(ctx); !t) log::Errorf("trigger orvane roles change failed: %v", t.error());
  return Ok();
}

// Deletes a role by name. The lookup is there to report an unknown name; whether a bound or system
// role may go is decided in the store, not here.
Result<void> RoleService::DeleteRole(const Context& ctx, const std::string& name) {
  domain::Role key;
  key.Name = name;
  auto role = RoleRepo->GetRole(ctx, key);
  if (!role) return Fail(role.error());

  // The store checks for bindings of every table and deletes in one
  // transaction, so that no grant lands between the check and the delete.
  if (auto r = RoleRepo->DeleteRole(ctx, name); !r) return r;

  if (auto t = TriggerOrvaneRolesChange(ctx); !t) log::Errorf("trigger orvane roles change error: %v", t.error());
  return Ok();
}

// --- Reads

Result<domain::RolePage> RoleService::ListRoles(const Context& ctx, const std::string& roleType,
                                                const std::string& authScope, const std::string& search, int64_t page,
                                                int64_t pageSize) {
  // Filters go to the store as given, an empty one meaning no filter. Page numbers arrive as
  // 64-bit values and are narrowed to the int the store takes.
  return RoleRepo->ListRoles(ctx, roleType, authScope, search, toInt(page), toInt(pageSize));
}

Result<domain::RoleNamePage> RoleService::ListRoleNames(const Context& ctx, const std::string& search, int64_t page,
                                                        int64_t pageSize, const std::string& authScope) {
  // The empty role type lets system and custom roles both through, so a picker can offer either.
  auto roles = RoleRepo->ListRoles(ctx, "", authScope, search, toInt(page), toInt(pageSize));
  if (!roles) return Fail(roles.error());
  const std::string language = utils::GetDefaultLanguage(ctx);
  domain::RoleNamePage out;
  out.Total = roles->Total;  // still counts the roles left out below
  for (const auto& role : roles->Roles) {
    // A role whose stored scope is no known one is logged and skipped instead of failing the page.
    // With five stored roles and one such scope, the caller gets four names and a total of 5.
    auto scope = domain::ParseAuthScope(role.AuthScope);
    if (!scope) {
      log::Warnf("cannot match AuthScope: %s", role.AuthScope);
      continue;
    }
    domain::RoleName name;
    name.Name = role.Name;
    name.AuthScope = *scope;
    // An unreadable description costs the role its description, not its place in the list.
    if (auto description = role.GetTranslatedDescription(language)) {
      name.Description = std::move(*description);
    } else {
      log::Warn(description.error());
    }
    out.Roles.push_back(std::move(name));
  }
  return out;
}

// Loads a role and refuses it when its scope differs. errorFormat must hold one %s, which takes
// the role name.
Result<domain::Role> RoleService::roleOfScope(const Context& ctx, const std::string& name, std::string_view scope,
                                              const char* errorFormat) {
  domain::Role key;
  key.Name = name;
  auto role = RoleRepo->GetRole(ctx, key);
  if (!role) return Fail(role.error());
  // Comes after the lookup error, so an unknown name reads as not found and not as a role of the
  // wrong scope.
  if (role->AuthScope != scope) return Fail(gofmt::Sprintf(errorFormat, name));
  return role;
}

Result<domain::MembersRolesPage> RoleService::ListMembersByPlatformRole(const Context& ctx, const std::string& name,
                                                                        const std::string& search, int64_t page,
                                                                        int64_t pageSize) {
  // Without this check a folder role would get a listing of platform bindings instead of an
  // explanation.
  if (auto role = roleOfScope(ctx, name, domain::kAuthScopePlatform, "%s is not a platform roleName"); !role) {
    return Fail(role.error());
  }
  return MembersRolesRepo->ListMembersByRole(ctx, name, search, toInt(page), toInt(pageSize));
}

Result<domain::MemberRoleFolderDetailPage> RoleService::ListMembersWorkspacesByWorkspaceRole(
    const Context& ctx, const std::string& name, const std::string& search, int64_t page, int64_t pageSize) {
  // The scope check alone sets this listing apart from the folder one: both end in the same store
  // call, keyed by role name.
  if (auto role = roleOfScope(ctx, name, domain::kAuthScopeWorkspace, "%s is not a workspace role"); !role) {
    return Fail(role.error());
  }
  return MembersRolesFoldersRepo->ListMembersFoldersByRole(ctx, name, search, toInt(page), toInt(pageSize));
}

Result<domain::MemberRoleFolderDetailPage> RoleService::ListMembersFoldersByFolderRole(const Context& ctx,
                                                                                       const std::string& name,
                                                                                       const std::string& search,
                                                                                       int64_t page,
                                                                                       int64_t pageSize) {
  // Keeps workspace roles out, whose bindings the query below would return just as readily.
  if (auto role = roleOfScope(ctx, name, domain::kAuthScopeFolder, "%s is not a folder role"); !role) {
    return Fail(role.error());
  }
  return MembersRolesFoldersRepo->ListMembersFoldersByRole(ctx, name, search, toInt(page), toInt(pageSize));
}

// Adds up the platform and the folder bindings of the role name. The role itself is not looked up,
// so an unknown name counts 0 and 0 without an error.
Result<roleapi::GetRoleMemberCountResponse> RoleService::GetRoleMemberCount(const Context& ctx,
                                                                            const std::string& name) {
  auto platform = MembersRolesRepo->GetMemberCountByRoleName(ctx, name);
  if (!platform) return Fail(platform.error());
  auto folders = MembersRolesFoldersRepo->GetMemberCountByRoleName(ctx, name);
  if (!folders) return Fail(folders.error());
  roleapi::GetRoleMemberCountResponse out;
  // Sums bindings, not distinct people: a user bound to the role at two folders adds 2.
  out.user_count = toInt32(platform->Users + folders->Users);
  out.group_count = toInt32(platform->Groups + folders->Groups);
  return out;
}

// --- The role-change trigger

Result<void> RoleService::TriggerOrvaneRolesChange(const Context& ctx) {
  // The time is sent as a JSON string, not a number. It is taken once, so the retries below send
  // the same body.
  const std::vector<kube::PatchOperation> ops{
      {"replace", "/spec/changeTriggeredTime", nlohmann::json(types::Time::Now().String()), {}}};
  std::string body;
  // dump throws on text that is not valid UTF-8; the exception is turned into a Result here so
  // that none leaves the method.
  try {
    body = kube::ToJSON(ops).dump();
  } catch (const std::exception& e) {
    return Fail(gofmt::Sprintf("failed to marshal patch operations %s: %v", describe(ops), e.what()));
  }
  // Reported as an ordinary failure, so a service built without a client still stores roles and
  // merely logs this.
  if (!orvaneClient || !orvaneClient->OrvaneV1alpha1()) return Fail("the orvane.io client is not configured");
  const auto client = orvaneClient->OrvaneV1alpha1()->OrvaneRoleses(kOrvaneRolesNamespace);

  // One try: patch, and create when there is nothing to patch. It captures by reference, which
  // holds because the retry loop runs it before this method returns.
  auto attempt = [&]() -> Result<void> {
    auto patched = client.Patch(ctx, kOrvaneRolesObjectName, std::string(kube::kJSONPatchType), body);
    if (patched) return Ok();
    // Any other failure falls through to the wrapped error at the end.
    if (kube::IsNotFound(patched.error())) {
      crdv1::OrvaneRoles obj;
      obj.ObjectMeta["name"] = kOrvaneRolesObjectName;
      obj.ObjectMeta["namespace"] = kOrvaneRolesNamespace;
      // The new object already carries a trigger time, so no second patch follows its creation.
      obj.Spec.ChangeTriggeredTime = types::Time::Now().String();
      auto created = client.Create(ctx, obj);
      if (created) return Ok();
      return Fail(gofmt::Sprintf("failed to create orvaneroleses.orvane.io %s: %v", kOrvaneRolesObjectName,
                                 created.error()),
                  created.error());
    }
    // The error wraps the client's, so that a conflict is recognised.
    return Fail(gofmt::Sprintf("failed to apply patch %s on orvaneroleses.orvane.io: %v", body, patched.error()),
                patched.error());
  };
  // Only a conflict is tried again, and it is found through the wrapped cause. Two conflicts
  // followed by a success make three patches; a refusal such as 403 ends after one.
  return kube::RetryOnConflict(kube::kDefaultRetry, attempt, ctx);
}

}  // namespace orvane::service
