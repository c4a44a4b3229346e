/*
 * Keeps the map from bare service name to resolver. Regist creates the builders and passes them to
 * regist, which stores a closure that shares ownership of its builder; Resolver then hands out
 * pointers into the map, so registration has to be finished before calls are served.
 */
#include "internal/apiserver/audit_table/audit_manager.h"

#include <mutex>

#include "internal/apiserver/audit_table/audit_builders.h"

namespace orvane::audit {

std::vector<std::shared_ptr<const AuditBuilder>> NewAuditBuilders(const AuditLookups& lookups) {
  return {NewUserAudit(lookups),  NewSecurityPolicyAudit(), NewMailAudit(),       NewGroupAudit(lookups),
          NewAuditSvcV1alpha3(),  NewLdapAudit(),           NewWorkspaceAudit(lookups), NewCurrentUserAudit(),
          NewTopNavAudit(),       NewLoginPageAudit(),      NewRoleAudit()};
}

void AuditManager::Regist(const AuditLookups& lookups) {
  // One at a time, as each builder has a service name of its own.
  for (auto& builder : NewAuditBuilders(lookups)) regist({builder});
}

void AuditManager::regist(const std::vector<std::shared_ptr<const AuditBuilder>>& builders) {
  std::unique_lock lock(mutex_);
  for (const auto& builder : builders) {
    // The map key comes from the builder itself, so a null entry has to be skipped first.
    if (!builder) continue;
    ResourceNameAndInfoFunc_[builder->GetGrpcServiceName()] =
        [builder](const Context& ctx, const rpc::Message& request, const rpc::UnaryServerInfo& info) {
          return builder->GetResourceNameAndInfo(ctx, request, info);
        };
  }
}

const ResourceNameAndInfoFunc* AuditManager::Resolver(std::string_view service) const {
  auto it = ResourceNameAndInfoFunc_.find(service);
  // Points at the stored function, so it is valid only while the manager lives.
  return it == ResourceNameAndInfoFunc_.end() ? nullptr : &it->second;
}

}  // namespace orvane::audit
