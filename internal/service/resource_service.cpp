// Resource binding and hard quotas of the resource service.
#include "internal/service/resource_service.h"

#include <algorithm>
#include <utility>

#include "api/protogen/v1alpha1/workspace/workspace.pb.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::service {

namespace {

bool isClusterType(std::string_view type) {
  return type == domain::kResourceTypeCluster || type == domain::kResourceTypeSharedCluster;
}

}  // namespace

ResourceService::ResourceService(std::shared_ptr<domain::IWorkspaceResourceRepository> workspaceResourceRepo,
                                 std::shared_ptr<domain::IFolderRepository> folderRepo,
                                 std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
                                 std::shared_ptr<domain::IResourceCacheRepository> resourceCacheRepo,
                                 std::shared_ptr<crd::client::Clientset> clientset,
                                 std::shared_ptr<domain::ClusterMemRepository> clusterCacheReop)
    : WorkspaceResourceRepo(std::move(workspaceResourceRepo)),
      FolderRepo(std::move(folderRepo)),
      AuthzCacheRepo(std::move(authzCacheRepo)),
      ResourceCacheRepo(std::move(resourceCacheRepo)),
      Clientset(std::move(clientset)),
      ClusterCacheReop(std::move(clusterCacheReop)) {}

std::shared_ptr<ResourceService> NewResourceService(
    std::shared_ptr<domain::IWorkspaceResourceRepository> workspaceResourceRepo,
    std::shared_ptr<domain::IFolderRepository> folderRepo,
    std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
    std::shared_ptr<domain::IResourceCacheRepository> resourceCacheRepo,
    std::shared_ptr<crd::client::Clientset> clientset, std::shared_ptr<domain::ClusterMemRepository> clusterCacheReop) {
  return std::make_shared<ResourceService>(std::move(workspaceResourceRepo), std::move(folderRepo),
                                           std::move(authzCacheRepo), std::move(resourceCacheRepo),
                                           std::move(clientset), std::move(clusterCacheReop));
}

// --- binding

Result<void> ResourceService::BindResourceToWorkspace(const Context& ctx, const domain::WorkspaceResource& resource) {
  if (auto checked = BindResourceQuotaCheck(ctx, resource, types::QuotaList()); !checked) return checked;
  return saveAndTrigger(ctx, resource);
}

Result<void> ResourceService::BindResourceAndSetQuotaHardToWorkspace(const Context& ctx,
                                                                     const domain::WorkspaceResource& resource,
                                                                     const types::QuotaList& quota) {
  if (auto checked = checkSetQuotaHard(quota, resource.ResourceName, resource.ResourceType, resource.WorkspaceId);
      !checked) {
    return checked;
  }
  domain::WorkspaceResource binding = resource;
  // Only a cluster carries a hard quota; other types keep what they were given.
  if (isClusterType(binding.ResourceType)) binding.QuotaHard = quota.MarshalJSON();
  return saveAndTrigger(ctx, std::move(binding));
}

Result<void> ResourceService::UnbindResourceFromWorkspace(const Context& ctx,
                                                          const domain::WorkspaceResource& resource) {
  domain::WorkspaceResource row;
  row.Id = resource.Id;
  if (auto deleted = WorkspaceResourceRepo->Delete(ctx, row); !deleted) return deleted;
  return triggerWorkspace(ctx, resource.WorkspaceId);
}

Result<void> ResourceService::SetQuotaHardForWorkspaceResource(const Context& ctx,
                                                               const domain::WorkspaceResource& resource,
                                                               const types::QuotaList& quota) {
  auto workspace = FolderRepo->FindByIsWorkspace(ctx, resource.WorkspaceId);
  if (!workspace) return Fail(workspace.error());
  if (!workspace->FolderIsWorkspace()) return Fail("workspace does not exist");
  if (auto checked = checkSetQuotaHard(quota, resource.ResourceName, resource.ResourceType, resource.WorkspaceId);
      !checked) {
    return checked;
  }
  if (auto stored = WorkspaceResourceRepo->SetQuotaHard(ctx, resource.Id, quota); !stored) return stored;
  if (auto triggered = AuthzCacheRepo->TriggerWorkspaceAuthzChange(ctx, *workspace); !triggered) {
    log::Errorf("trigger workspace authz change error: %v", triggered.error());
  }
  return Ok();
}

Result<void> ResourceService::saveAndTrigger(const Context& ctx, domain::WorkspaceResource resource) {
  domain::WorkspaceResource same;
  same.ResourceName = resource.ResourceName;
  same.WorkspaceId = resource.WorkspaceId;
  same.ResourceType = resource.ResourceType;
  same.QProduct = resource.QProduct;
  same.ResourceScope = resource.ResourceScope;
  auto existing = WorkspaceResourceRepo->Find(ctx, same);
  if (existing) return Fail("resource is already exists");
  // A failed look-up is not proof that the binding is new: do not save on it.
  if (!existing.error().Is(domain::ErrWorkspaceResourceRecordNotFound())) return Fail(existing.error());

  resource.Id = 0;
  if (auto saved = WorkspaceResourceRepo->Save(ctx, resource); !saved) return saved;
  return triggerWorkspace(ctx, resource.WorkspaceId);
}

Result<void> ResourceService::triggerWorkspace(const Context& ctx, int64_t workspaceId) {
  auto workspace = FolderRepo->FindByIsWorkspace(ctx, workspaceId);
  if (!workspace) return Fail(workspace.error());
  if (auto triggered = AuthzCacheRepo->TriggerWorkspaceAuthzChange(ctx, *workspace); !triggered) {
    log::Errorf("trigger workspace authz change error: %v", triggered.error());
  }
  return Ok();
}

// --- quotas

Result<void> ResourceService::checkSetQuotaHard(const types::QuotaList& quota, const std::string& name,
                                                const std::string& type, int64_t workspaceId) {
  if (quota.IsNull()) return Fail("resource.Quantity is nil");
  auto usage = ResourceCacheRepo->CalculateQuotaForWorkspaceResource(name, type, workspaceId);
  if (!usage) return Fail(usage.error());
  if (usage->Used.IsNull() || !usage->Exists) return Ok();
  for (const auto& [quotaType, wanted] : quota.entries()) {
    const quantity::Quantity* used = usage->Used.Find(quotaType);
    if (used != nullptr && used->Cmp(wanted) > 0) {
      return Fail(gofmt::Sprintf("resource %s is insufficient", quotaType));
    }
  }
  return Ok();
}

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

Result<void> ResourceService::BindResourceQuotaCheck(const Context& ctx, const domain::WorkspaceResource& resource,
                                                     const types::QuotaList& requested) {
  // Only a namespace of a cluster is held to the cluster's shared quota.
  if (resource.ResourceType != domain::kResourceTypeClusterNamespace) return Ok();

  domain::WorkspaceResource key;
  key.ResourceName = resource.ResourceName;
  key.ResourceType = resource.ResourceType;
  key.ResourceScope = resource.ResourceScope;
  auto existing = WorkspaceResourceRepo->Find(ctx, key);
  if (!existing && !existing.error().Is(domain::ErrWorkspaceResourceRecordNotFound())) return Fail(existing.error());
  const bool bound = existing.has_value();

  int64_t workspaceId = resource.WorkspaceId;
  if (workspaceId == 0 && bound) workspaceId = existing->WorkspaceId;
  // Neither named nor bound: there is no workspace whose quota could be
  // exceeded. The bind itself names its workspace and is tested then.
  if (workspaceId == 0) return Ok();

  auto usage = ResourceCacheRepo->CalculateQuotaForWorkspaceResource(
      resource.ResourceScope, std::string(domain::kResourceTypeSharedCluster), workspaceId);
  if (!usage) return Fail(usage.error());
  if (!usage->Exists) return Ok();

  auto registered = ResourceCacheRepo->FindSubResourceWithQuota(
      resource.ResourceName, resource.ResourceType, resource.ResourceScope,
      std::string(domain::kResourceTypeSharedCluster));
  if (!registered) return Fail(registered.error());
  if (!registered->ResourceExists) return Fail("resource not found");

  types::QuotaList remaining = usage->Allocatable;
  // No hard quota on the cluster for this workspace: nothing to stay within.
  if (remaining.IsNull() || remaining.entries().empty()) return Ok();
  remaining = remaining.Copy();

  const types::QuotaList& own = registered->Quota;
  types::QuotaList tested;
  if (!requested.IsNull() && !requested.entries().empty()) {
    tested = requested.Copy();
    tested.CalcVGPUPower();
    // A resize: the namespace's present quota is part of what this workspace
    // uses, so it is given back before the new size is tested. A binding in
    // another workspace is not counted in this one's use.
    if (bound && existing->WorkspaceId == workspaceId && !own.IsNull()) remaining.AddExists(own);
  } else if (!own.IsNull() && !own.entries().empty()) {
    tested = own.Copy();
  } else {
    return Fail(errs::NewI18nWithValue(errs::ErrType::NsNoQuotaErr, rpc::Code::kInvalidArgument,
                                       {{"NSName", resource.ResourceName}}));
  }

  std::vector<std::string> missing;
  for (const auto& [quotaType, q] : remaining.entries()) {
    if (quotaType == types::kComputingPower) continue;
    if (tested.Find(quotaType) == nullptr) missing.push_back(quotaType);
  }
  if (!missing.empty()) {
    return Fail(errs::NewI18nWithValue(errs::ErrType::NsNoKindQuotaErr, rpc::Code::kInvalidArgument,
                                       {{"Resource", join(missing)}, {"NSName", resource.ResourceName}}));
  }

  std::vector<std::string> insufficient = remaining.CompareVGPU(tested).exceeded;
  remaining.Sub(tested);
  for (const auto& [quotaType, q] : remaining.entries()) {
    if (q.Sign() >= 0) continue;
    if (std::find(insufficient.begin(), insufficient.end(), quotaType) == insufficient.end()) {
      insufficient.push_back(quotaType);
    }
  }
  if (!insufficient.empty()) {
    return Fail(errs::NewI18nWithValue(errs::ErrType::NsInsufficientQuotaErr, rpc::Code::kInvalidArgument,
                                       {{"Resource", join(insufficient)}, {"ClusterName", resource.ResourceScope}}));
  }
  return Ok();
}

Result<domain::WorkspaceResourceQuotas> ResourceService::GetWorkspaceResourceQuota(const Context&,
                                                                                  const std::string& name,
                                                                                  const std::string& type,
                                                                                  int64_t workspaceId) {
  // Detached from the request: a quota read is short and runs to its end.
  const Context background = Context::Background();
  std::string boundType;
  if (type == domain::kResourceTypeSharedCluster) {
    domain::WorkspaceResource key;
    key.ResourceName = name;
    key.ResourceType = type;
    key.WorkspaceId = workspaceId;
    if (!WorkspaceResourceRepo->Find(background, key)) return Fail("cluster not found");
    boundType = type;
  } else if (type == domain::kResourceTypeCluster) {
    domain::WorkspaceResource key;
    key.ResourceName = name;
    key.WorkspaceId = workspaceId;
    auto page = WorkspaceResourceRepo->List(background, 1, -1, key);
    if (!page || page->Resources.empty()) return Fail("cluster not found");
    bool exclusive = false, shared = false;
    for (const auto& binding : page->Resources) {
      exclusive = exclusive || binding.ResourceType == domain::kResourceTypeCluster;
      shared = shared || binding.ResourceType == domain::kResourceTypeSharedCluster;
    }
    // An exclusive binding wins over a shared one of the same name.
    if (exclusive) {
      boundType = domain::kResourceTypeCluster;
    } else if (shared) {
      boundType = domain::kResourceTypeSharedCluster;
    } else {
      return Fail("cluster not found");
    }
  } else {
    return Fail("cluster not found");
  }

  auto usage = ResourceCacheRepo->CalculateQuotaForWorkspaceResource(name, boundType, workspaceId);
  if (!usage) return Fail(usage.error());
  return domain::WorkspaceResourceQuotas{
      .Setting = std::move(usage->Setting), .Allocatable = std::move(usage->Allocatable), .Used = std::move(usage->Used)};
}

Result<bool> ResourceService::CheckResourceRegistered(const Context&, const std::string& name, const std::string& type,
                                                      const std::string& scope, const std::string& scopeType) {
  if (type == domain::kResourceTypeCluster || type == domain::kResourceTypeMesh ||
      type == domain::kResourceTypeSharedCluster) {
    return ResourceCacheRepo->WorkspaceResourceExists(name, type);
  }
  auto sub = ResourceCacheRepo->FindSubResourceWithQuota(name, type, scope, scopeType);
  if (!sub) return Fail(sub.error());
  return sub->ResourceExists;
}

Result<std::unique_ptr<::v1alpha1::workspace::ListWorkspaceShareResourceQuotaTypesResponse>>
ResourceService::ListSharedResourceQuotaTypes(const Context& ctx, const std::string& name, const std::string& type) {
  return ResourceCacheRepo->ListSharedResourceQuotaTypes(ctx, name, type);
}

}  // namespace orvane::service
