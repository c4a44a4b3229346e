// What a workspace has set, uses and has left of a cluster's quota, counted
// from the bindings in the database. The quota checks of binds use it inside
// their transactions: the cache follows the table only after the mirror
// reconciled, so racing binds would each see the use before the others.
#include <set>
#include <utility>

#include "internal/domain/resource_service.h"
#include "internal/service/resource_service.h"

namespace orvane::service {

Result<domain::WorkspaceResourceQuotaUsage> ResourceService::committedUsage(domain::IWorkspaceResourceReader& rows,
                                                                            const std::string& name,
                                                                            const std::string& type,
                                                                            int64_t workspaceId) {
  domain::WorkspaceResourceQuotaUsage out;
  out.Used = types::QuotaList(types::QuotaList::Entries{});
  auto registered = ResourceCacheRepo->WorkspaceResourceExists(name, type);
  if (!registered) return Fail(registered.error());
  out.Exists = *registered;

  // Every binding of the workspace scoped to the cluster counts with the
  // quota its product registered for it, once per (name, type).
  if (out.Exists) {
    domain::WorkspaceResource scoped;
    scoped.WorkspaceId = workspaceId;
    scoped.ResourceScope = name;
    auto bound = rows.ListAll(scoped);
    if (!bound) return Fail(bound.error());
    std::set<std::pair<std::string, std::string>> counted;
    for (const auto& row : *bound) {
      if (row.ResourceScope != name || !counted.emplace(row.ResourceName, row.ResourceType).second) continue;
      auto sub = ResourceCacheRepo->FindSubResourceWithQuota(row.ResourceName, row.ResourceType, name, type);
      if (!sub) return Fail(sub.error());
      if (!sub->ResourceExists || sub->Quota.IsNull()) continue;
      out.Used = out.Used.Add(sub->Quota);
    }
  }

  // The hard quota: that of the workspace's binding of the cluster under
  // this type with no scope (the last one, should there be several).
  if (type != domain::kResourceTypeCluster && type != domain::kResourceTypeSharedCluster) return out;
  domain::WorkspaceResource binding;
  binding.ResourceName = name;
  binding.ResourceType = type;
  binding.WorkspaceId = workspaceId;
  auto clusters = rows.ListAll(binding);
  if (!clusters) return Fail(clusters.error());
  types::QuotaList hard;
  for (const auto& row : *clusters) {
    if (!row.ResourceScope.empty() || row.QuotaHard.empty()) continue;
    // A quota text that does not parse is no quota, as in the cache.
    auto parsed = types::QuotaList::ParseQuota(row.QuotaHard);
    if (!parsed || parsed->IsNull()) continue;
    hard = std::move(*parsed);
  }
  if (hard.IsNull()) return out;
  hard.CalcVGPUPower();
  out.Setting = hard.Copy();
  out.Allocatable = hard.Copy();
  out.Allocatable.Sub(out.Used);

  // More virtual GPUs in use than set (Add takes the largest count and raises
  // it to cover the computing power): report the set count.
  if (out.Setting.HasVGPU() && out.Used.HasVGPU()) {
    const auto* set = out.Setting.Find(types::kRequestsVGPU);
    const auto* used = out.Used.Find(types::kRequestsVGPU);
    if (used->Value() > set->Value()) out.Used.Set(types::kRequestsVGPU, *set);
  }
  return out;
}

}  // namespace orvane::service
