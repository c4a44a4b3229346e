/*
 * Lists the gRPC methods that are audited, one constant row per method, and turns the rows of one
 * service into a table keyed by method name. A row gives the bare service name, the method, the
 * source of the resource name, the verb and the resource type. The list is the only state and is
 * not changed after it is built; each table is a separate copy of its part. A method without a row
 * does not appear in any table, which is how it stays unaudited.
 */
#include "internal/apiserver/audit_table/audit_method_rows.h"

namespace orvane::audit {

// The list is built on the first call, which the language makes thread-safe, and lives until the
// program ends, so callers may keep the reference.
const std::vector<AuditMethodRow>& AuditMethodRows() {
  // All five columns are texts, so two swapped ones would still compile; keep their order. The
  // third is a request field in capitalised form, such as "WorkspaceId" for workspace_id, or
  // "Token" for the caller's name, or empty. It is not read the same way for every service: "Ldap"
  // and the account rows' "Id" do not lead to a request field's value.
  static const std::vector<AuditMethodRow> rows = {
      {"Users", "CreateUser", "Name", "Create", "User"},
      {"Users", "DeleteUser", "Id", "Delete", "User"},
      {"Users", "UpdateUser", "Id", "Update", "User"},
      {"Users", "UpdateUserRoles", "Id", "UpdateRoles", "User"},
      {"Users", "SetUserPassword", "Token", "UpdatePassword", "User"},
      {"Users", "CreateUserAccessToken", "Id", "CreateAccessKeys", "User"},
      {"Users", "DeleteUserAccessToken", "Id", "DeleteAccessKeys", "User"},
      {"SecurityPolicy", "SetPasswordPolicy", "Token", "UpdatePassword", "SecurityPolicy"},
      {"SecurityPolicy", "SetSessionTimeout", "Token", "UpdateSessionTimeout", "SecurityPolicy"},
      {"SecurityPolicy", "SetAccountLockoutPolicy", "Token", "UpdateAccountLockout", "SecurityPolicy"},
      {"SecurityPolicy", "SetLogoutPolicy", "Token", "UpdateLogout", "SecurityPolicy"},
      {"SmtpSetting", "SetSmtpServer", "", "Mail server", "SecurityPolicy"},
      {"Group", "CreateGroup", "Name", "Create", "Group"},
      {"Group", "DeleteGroup", "Id", "Delete", "Group"},
      {"Group", "UpdateGroup", "Id", "Update", "Group"},
      {"Group", "AddUserToGroup", "Id", "AddUserTo", "Group"},
      {"Group", "DeleteUserFromGroup", "Id", "RemoveUserFrom", "Group"},
      {"Group", "UpdateGroupRoles", "Id", "UpdateRoles", "Group"},
      // Only the v1alpha3 audit API's methods: the v1alpha1 API shares the
      // service name "Audit" and none of its methods is audited.
      {"Audit", "ExportAudits", "", "Export", "Audit"},
      {"Audit", "ExportKubeAudits", "", "Export", "Audit"},
      {"Audit", "ClearAuditsNow", "", "ManualCleanup", "Audit"},
      {"Audit", "ClearKubeAuditsNow", "", "ManualCleanup", "Audit"},
      {"Audit", "SetAutoClearAuditSetting", "", "AutoCleanup", "Audit"},
      {"Audit", "SetAutoClearKubeAuditSetting", "", "AutoCleanup", "Audit"},
      {"Ldap", "CreateLdap", "Ldap", "Create", "LDAP"},
      {"Ldap", "UpdateLdap", "Ldap", "Update", "LDAP"},
      {"Ldap", "DeleteLdap", "Ldap", "Delete", "LDAP"},
      {"Workspace", "CreateWorkspace", "Alias", "Create", "Workspace"},
      {"Workspace", "DeleteWorkspace", "WorkspaceId", "Delete", "Workspace"},
      {"Workspace", "UnbindResourceFromWorkspace", "ResourceType", "UnBindResource", "Workspace"},
      {"Workspace", "BindSharedResourceToWorkspace", "WorkspaceId", "BindShared", "Workspace"},
      {"Workspace", "BindSharedResourceAndSetQuotaHardToWorkspace", "WorkspaceId", "BindSharedResourceAndSetQuota",
       "Workspace"},
      {"Workspace", "SetQuotaHardForWorkspaceSharedResource", "WorkspaceResourceId", "SetQuota", "Workspace"},
      {"Workspace", "BindExclusiveResourceToWorkspace", "WorkspaceId", "BindResourceTo", "Workspace"},
      {"Workspace", "CreateFolder", "Alias", "Create", "Folder"},
      {"Workspace", "DeleteFolder", "FolderId", "Delete", "Folder"},
      {"Workspace", "UpdateFolder", "FolderId", "Update", "Folder"},
      {"Workspace", "Reauthorize", "FolderId", "UpdateAuthorize", "Folder"},
      {"Workspace", "Authorize", "FolderId", "Authorize", "Folder"},
      {"Workspace", "Deauthorize", "FolderId", "DeAuthorize", "Folder"},
      {"Account", "UpdateEmail", "Token", "UpdateEmail", "Account"},
      {"Account", "UpdatePassword", "Token", "UpdatePassword", "Account"},
      {"Account", "SetCurrentUserPassword", "Token", "UpdatePassword", "Account"},
      {"Account", "CreateAccessToken", "Id", "CreateAccessKeys", "Account"},
      {"Account", "DeleteAccessToken", "Id", "DeleteAccessKeys", "Account"},
      {"TopNavigator", "SetTopNav", "", "CustomAppearance", "SecurityPolicy"},
      {"LoginPage", "UpdateInfo", "", "CustomAppearance", "SecurityPolicy"},
      {"Role", "CreateRole", "Name", "Create", "CustomRole"},
      {"Role", "UpdateRole", "Name", "Update", "CustomRole"},
      {"Role", "DeleteRole", "Name", "Delete", "CustomRole"},
  };
  return rows;
}

// Compares the bare service name exactly, including case, and returns an empty table for a service
// without rows.
AuditMethodTable MethodTableOf(std::string_view service) {
  AuditMethodTable table;
  for (const auto& row : AuditMethodRows()) {
    if (row.Service != service) continue;
    // The texts are copied, so a caller may change its table without touching the rows. If a
    // method were listed twice for one service, emplace would keep the first row and ignore the
    // second.
    table.emplace(std::string(row.Method),
                  AuditGrpcMethodInfo{std::string(row.Field), std::string(row.Verb), std::string(row.ResourceType)});
  }
  return table;
}

}  // namespace orvane::audit
