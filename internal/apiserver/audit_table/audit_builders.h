// The builders of the audited services, one factory each.
#pragma once

#include <memory>

#include "internal/apiserver/audit_table/audit_lookups.h"
#include "internal/apiserver/audit_table/audit_manager.h"

namespace orvane::audit {

// "Users": the user created by name (sent encrypted or plain), the user of
// the request's id by name, or the calling user.
std::shared_ptr<const AuditBuilder> NewUserAudit(const AuditLookups& lookups);
// "Group": the group created by name, or the group of the request's id.
std::shared_ptr<const AuditBuilder> NewGroupAudit(const AuditLookups& lookups);
// "Role": the role's name from the request.
std::shared_ptr<const AuditBuilder> NewRoleAudit();
// "Account": always the calling user.
std::shared_ptr<const AuditBuilder> NewCurrentUserAudit();
// "Workspace": the folder, workspace or resource binding the call is about.
std::shared_ptr<const AuditBuilder> NewWorkspaceAudit(const AuditLookups& lookups);

// Builders whose records carry a fixed name, whatever the request holds:
// "SecurityPolicy", "SmtpSetting" ("Mail"), "Audit", "Ldap",
// "TopNavigator" ("TopNav") and "LoginPage".
std::shared_ptr<const AuditBuilder> NewSecurityPolicyAudit();
std::shared_ptr<const AuditBuilder> NewMailAudit();
std::shared_ptr<const AuditBuilder> NewAuditSvcV1alpha3();
std::shared_ptr<const AuditBuilder> NewLdapAudit();
std::shared_ptr<const AuditBuilder> NewTopNavAudit();
std::shared_ptr<const AuditBuilder> NewLoginPageAudit();

}  // namespace orvane::audit
