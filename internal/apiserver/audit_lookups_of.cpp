/*
 * Wraps four services as plain functions. Each closure holds its own shared pointer, so a service
 * lives at least as long as any copy of the look-ups that uses it.
 */
#include "internal/apiserver/audit_lookups_of.h"

namespace orvane::apiserver {

audit::AuditLookups LookupsOf(std::shared_ptr<domain::IUserService> users, std::shared_ptr<domain::IGroupService> groups,
                       std::shared_ptr<domain::IFolderService> folders,
                       std::shared_ptr<domain::IResourceService> resources) {
  audit::AuditLookups l;
  // Checked before binding, so a missing service yields an empty function that can be tested for,
  // not a closure over null.
  if (users) {
    l.GetUser = [users](const Context& ctx, const std::string& id) { return users->GetUser(ctx, id); };
  }
  if (groups) {
    l.GetGroup = [groups](const Context& ctx, const std::string& id) { return groups->GetGroup(ctx, id); };
  }
  if (folders) {
    l.GetFolder = [folders](const Context& ctx, const domain::Folder& filter) {
      return folders->GetFolder(ctx, filter);
    };
  }
  if (resources) {
    l.GetWorkspaceResource = [resources](const Context& ctx, const domain::WorkspaceResource& example) {
      return resources->GetWorkspaceResource(ctx, example);
    };
  }
  return l;
}

}  // namespace orvane::apiserver
