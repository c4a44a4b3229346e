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

// Decides which bindings store a hard quota. It is narrower than isTopLevelType below, which also
// takes in types that have no scope but carry no quota.
bool isClusterType(std::string_view type) {
  return type == domain::kResourceTypeCluster || type == domain::kResourceTypeSharedCluster;
}

}  // namespace

// The repositories must not be null: the methods below call through them without a test.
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

namespace {

// An error answered as InvalidArgument with its own text, as the checks of a
// bind request are.
Error invalid(std::string text) {
  // The status takes its copy of the text before the text is moved into the error; the other way
  // round it would carry an empty message.
  rpc::Status status{rpc::Code::kInvalidArgument, text, {}};
  return Error::WithPayload(std::move(text), std::move(status));
}
Error invalid(std::string text, Error cause) {
  // Also keeps the underlying error as the cause, so the request gets the plain text while the
  // origin is not lost.
  rpc::Status status{rpc::Code::kInvalidArgument, text, {}};
  return Error::WithPayload(std::move(text), std::move(status), std::move(cause));
}

// Tells "no such row" from a look-up that failed. The checks below read only the former as
// permission to go on.
bool isNotFound(const Error& e) { return e.Is(domain::ErrWorkspaceResourceRecordNotFound()); }

// A top-level resource has no parent, whatever the request said: its scope
// would make it a different key to the exclusive and duplicate checks.
bool isTopLevelType(std::string_view type) {
  return type == domain::kResourceTypeCluster || type == domain::kResourceTypeSharedCluster ||
         type == domain::kResourceTypeMesh || type == domain::kResourceTypeFentilor;
}

// Both bind methods pass the request through here first, so the checks and the insert work on the
// same key. A cluster sent with scope "x" is checked and stored with an empty scope; a namespace
// keeps its scope, which names its cluster.
domain::WorkspaceResource normalized(domain::WorkspaceResource binding) {
  if (isTopLevelType(binding.ResourceType)) binding.ResourceScope.clear();
  // A bind inserts a new row, so an id sent with the request must not reach the store.
  binding.Id = 0;
  return binding;
}

// The refusal of an identical binding.
Result<void> refuseIdentical(domain::IWorkspaceResourceReader& rows, const domain::WorkspaceResource& b) {
  // The example leaves out Id and QuotaHard: a binding that differs only in its quota still counts
  // as identical.
  domain::WorkspaceResource same;
  same.ResourceName = b.ResourceName;
  same.WorkspaceId = b.WorkspaceId;
  same.ResourceType = b.ResourceType;
  same.QProduct = b.QProduct;
  same.ResourceScope = b.ResourceScope;
  auto existing = rows.Find(same);
  if (existing) return Fail("resource is already exists");
  // A failed look-up is not proof that the binding is new: do not save on it.
  if (!isNotFound(existing.error())) return Fail(existing.error());
  return Ok();
}

// What the rows already bound forbid: an exclusive resource bound anywhere
// else, a cluster both shared and exclusive in one workspace, a shared
// cluster twice, any other resource twice in one workspace.
Result<void> refuseConflicts(domain::IWorkspaceResourceReader& rows, const domain::WorkspaceResource& b) {
  // Runs after refuseIdentical and inside the same guarded write. Which rows get in the way
  // depends on the type, so each group builds its own example, and a field left unset widens the
  // search.
  const std::string& type = b.ResourceType;
  if (type == domain::kResourceTypeClusterNamespace || type == domain::kResourceTypeMesh ||
      type == domain::kResourceTypeMeshNamespace) {
    // Exclusive: bound once over all workspaces.
    domain::WorkspaceResource same;
    // WorkspaceId stays unset on purpose, so a row in another workspace is found as well. The
    // scope is part of the key: namespace "web" of cluster "c1" does not block "web" of "c2".
    same.ResourceName = b.ResourceName;
    same.ResourceType = type;
    same.ResourceScope = b.ResourceScope;
    auto found = rows.Find(same);
    if (found) return Fail(invalid("resource is already bound"));
    if (!isNotFound(found.error())) return Fail(found.error());
    return Ok();
  }
  if (type == domain::kResourceTypeCluster || type == domain::kResourceTypeSharedCluster) {
    // The two look-ups differ in reach: the shared binding is sought in this workspace only, the
    // exclusive one in all workspaces. Several workspaces can therefore share a cluster, while
    // only one can hold it exclusively.
    domain::WorkspaceResource shared;
    shared.ResourceName = b.ResourceName;
    shared.ResourceType = std::string(domain::kResourceTypeSharedCluster);
    shared.WorkspaceId = b.WorkspaceId;
    auto sharedHere = rows.Find(shared);
    if (!sharedHere && !isNotFound(sharedHere.error())) {
      return Fail(invalid(gofmt::Sprintf("%v. cluster does not exist", sharedHere.error()), sharedHere.error()));
    }
    domain::WorkspaceResource exclusive;
    exclusive.ResourceName = b.ResourceName;
    exclusive.ResourceType = std::string(domain::kResourceTypeCluster);
    auto exclusiveAnywhere = rows.Find(exclusive);
    if (!exclusiveAnywhere && !isNotFound(exclusiveAnywhere.error())) {
      return Fail(invalid(gofmt::Sprintf("%v. cluster does not exist", exclusiveAnywhere.error()),
                          exclusiveAnywhere.error()));
    }
    // From here on a missing result means that there is no such row; look-ups that failed in
    // another way have returned above.
    const i18n::Values cluster{{"Cluster", b.ResourceName}};
    if (type == domain::kResourceTypeCluster) {
      // The test over all workspaces comes first, so a cluster already held exclusively gets this
      // answer even if it is shared here too.
      if (exclusiveAnywhere) return Fail(invalid("cluster has been bound by other workspace"));
      if (sharedHere) {
        return Fail(errs::NewI18nWithValue(errs::ErrType::BindClusterExistErr, rpc::Code::kInvalidArgument, cluster));
      }
    } else {
      if (sharedHere) return Fail(invalid("resource is already bound"));
      // Only an exclusive binding in the same workspace stands in the way. With "c1" exclusive in
      // workspace 1, sharing it into workspace 1 is refused here, while sharing it into workspace
      // 2 passes.
      if (exclusiveAnywhere && exclusiveAnywhere->WorkspaceId == b.WorkspaceId) {
        return Fail(
            errs::NewI18nWithValue(errs::ErrType::BindSharedClusterExistErr, rpc::Code::kInvalidArgument, cluster));
      }
    }
    return Ok();
  }
  // Any other type: an identical binding was refused before.
  return Ok();
}

// The errors of a guarded write that the store reports by sentinel, in the
// words a request gets.
Error bindFailure(const Error& e, const domain::WorkspaceResource& b) {
  // The store finds out while writing that the workspace is gone. The request gets the words of
  // the folder's not-found error, which is also the cause in place of the store's sentinel.
  if (e.Is(domain::ErrWorkspaceResourceNoWorkspace())) {
    return invalid(gofmt::Sprintf("%v. workspace does not exist", domain::ErrFolderRecordNotFound()),
                   domain::ErrFolderRecordNotFound());
  }
  // The store can refuse an exclusive resource itself, even when refuseConflicts found nothing.
  // The wording follows the type exactly as it does there, so the caller sees one message
  // whichever of the two refused.
  if (e.Is(domain::ErrWorkspaceResourceExclusiveTaken())) {
    if (b.ResourceType == domain::kResourceTypeCluster) return invalid("cluster has been bound by other workspace", e);
    return invalid("resource is already bound", e);
  }
  // Other errors keep their own text and payload, among them the refusals that the checks have
  // already worded.
  return e;
}

// The store's reads outside a transaction, for the quota test of a dry run.
class StoreReader : public domain::IWorkspaceResourceReader {
 public:
  // Holds the repository and the context by reference, so a reader must not outlive the call that
  // created it.
  StoreReader(domain::IWorkspaceResourceRepository& repo, const Context& ctx) : repo_(repo), ctx_(ctx) {}
  Result<domain::WorkspaceResource> Find(const domain::WorkspaceResource& example) override {
    return repo_.Find(ctx_, example);
  }
  Result<std::vector<domain::WorkspaceResource>> ListAll(const domain::WorkspaceResource& example) override {
    // Page 1 with size -1 asks for all rows at once; a limited page would make the committed use
    // look smaller than it is.
    auto page = repo_.List(ctx_, 1, -1, example);
    if (!page) return Fail(page.error());
    return std::move(page->Resources);
  }

 private:
  domain::IWorkspaceResourceRepository& repo_;
  const Context& ctx_;
};

}  // namespace

// Normalizes the request, runs the checks within the guarded insert, rewords what the store
// reports, and only then announces the change. If a check refuses, nothing is saved or announced.
Result<void> ResourceService::BindResourceToWorkspace(const Context& ctx, const domain::WorkspaceResource& resource) {
  domain::WorkspaceResource binding = normalized(resource);
  // The checks run inside the insert's transaction, with the workspace
  // locked: binds into one workspace take turns, and each sees what the
  // ones before it bound.
  auto saved = WorkspaceResourceRepo->SaveGuarded(ctx, binding, [&](domain::IWorkspaceResourceReader& rows) {
    // The empty list means that no new size is asked for, so quotaCheck tests the quota the
    // namespace is already registered with. For types other than a cluster namespace it passes at
    // once.
    if (auto checked = quotaCheck(rows, binding, types::QuotaList()); !checked) return checked;
    if (auto checked = refuseIdentical(rows, binding); !checked) return checked;
    return refuseConflicts(rows, binding);
  });
  if (!saved) return Fail(bindFailure(saved.error(), binding));
  triggerWorkspace(ctx, binding.WorkspaceId);
  return Ok();
}

Result<void> ResourceService::BindResourceAndSetQuotaHardToWorkspace(const Context& ctx,
                                                                     const domain::WorkspaceResource& resource,
                                                                     const types::QuotaList& quota) {
  // A null quota is refused before the store is touched, and it would be refused by
  // checkSetQuotaHard as well.
  if (quota.IsNull()) return Fail("resource.Quantity is nil");
  domain::WorkspaceResource binding = normalized(resource);
  // Only a cluster carries a hard quota; other types keep what they were given.
  if (isClusterType(binding.ResourceType)) binding.QuotaHard = quota.MarshalJSON();
  auto saved = WorkspaceResourceRepo->SaveGuarded(ctx, binding, [&](domain::IWorkspaceResourceReader& rows) {
    // The test here is whether the new hard quota covers what the workspace already uses of this
    // resource, read through the same rows as the conflict checks.
    if (auto checked = checkSetQuotaHard(rows, quota, binding.ResourceName, binding.ResourceType, binding.WorkspaceId);
        !checked) {
      return checked;
    }
    if (auto checked = refuseIdentical(rows, binding); !checked) return checked;
    return refuseConflicts(rows, binding);
  });
  if (!saved) return Fail(bindFailure(saved.error(), binding));
  triggerWorkspace(ctx, binding.WorkspaceId);
  return Ok();
}

Result<void> ResourceService::UnbindResourceFromWorkspace(const Context& ctx,
                                                          const domain::WorkspaceResource& resource) {
  // The row to delete is chosen by Id alone, while the announcement goes to the WorkspaceId of the
  // request. The caller has to pass both from the same binding.
  domain::WorkspaceResource row;
  row.Id = resource.Id;
  if (auto deleted = WorkspaceResourceRepo->Delete(ctx, row); !deleted) return deleted;
  triggerWorkspace(ctx, resource.WorkspaceId);
  return Ok();
}

Result<void> ResourceService::SetQuotaHardForWorkspaceResource(const Context& ctx,
                                                               const domain::WorkspaceResource& resource,
                                                               const types::QuotaList& quota) {
  // Loaded up front for two uses: to refuse an id that is no workspace before anything is written,
  // and to announce the change at the end without a second look-up.
  auto workspace = FolderRepo->FindByIsWorkspace(ctx, resource.WorkspaceId);
  if (!workspace) return Fail(workspace.error());
  if (!workspace->FolderIsWorkspace()) return Fail("workspace does not exist");
  if (quota.IsNull()) return Fail("resource.Quantity is nil");
  // Checked and written with the workspace locked, so a namespace bound at
  // the same time is either counted here or tested against the new quota.
  auto stored = WorkspaceResourceRepo->SetQuotaHardGuarded(
      ctx, resource.Id, resource.WorkspaceId, quota, [&](domain::IWorkspaceResourceReader& rows) {
        return checkSetQuotaHard(rows, quota, resource.ResourceName, resource.ResourceType, resource.WorkspaceId);
      });
  if (!stored) {
    // The workspace was read before the lock was taken and may be gone by now. The answer is then
    // the same as for the early test, with the store's error kept as the cause.
    if (stored.error().Is(domain::ErrWorkspaceResourceNoWorkspace())) {
      return Fail(Error("workspace does not exist", stored.error()));
    }
    return stored;
  }
  // The quota is already stored, so a failed announcement is logged and the call still succeeds,
  // as in triggerWorkspace.
  if (auto triggered = AuthzCacheRepo->TriggerWorkspaceAuthzChange(ctx, *workspace); !triggered) {
    log::Errorf("trigger workspace authz change error: %v", triggered.error());
  }
  return Ok();
}

// Called by the bind and unbind methods once their write has succeeded. They hold only the
// workspace id, while the announcement needs the folder itself, hence the look-up. There is no
// result to return, so a caller cannot mistake a failure here for a failed write.
void ResourceService::triggerWorkspace(const Context& ctx, int64_t workspaceId) {
  // The change is stored: a failure from here on is only logged, never
  // answered as if nothing had been written.
  auto workspace = FolderRepo->FindByIsWorkspace(ctx, workspaceId);
  if (!workspace) {
    log::Errorf("trigger workspace authz change error: %v", workspace.error());
    return;
  }
  if (auto triggered = AuthzCacheRepo->TriggerWorkspaceAuthzChange(ctx, *workspace); !triggered) {
    log::Errorf("trigger workspace authz change error: %v", triggered.error());
  }
}

// --- quotas

Result<void> ResourceService::checkSetQuotaHard(domain::IWorkspaceResourceReader& rows, const types::QuotaList& quota,
                                                const std::string& name, const std::string& type,
                                                int64_t workspaceId) {
  if (quota.IsNull()) return Fail("resource.Quantity is nil");
  // The use is read through rows, so inside a guarded write it reflects what that transaction
  // sees.
  auto usage = committedUsage(rows, name, type, workspaceId);
  if (!usage) return Fail(usage.error());
  // Nothing is committed yet, so any quota will do, even a zero one.
  if (usage->Used.IsNull() || !usage->Exists) return Ok();
  // Walks the kinds of the new quota, so a kind that is in use but not named in it is not
  // compared. With 8 CPUs in use, a quota of 6 is refused and one of 8 passes, because equal is
  // enough. The first kind that falls short ends the test and is the one named.
  for (const auto& [quotaType, wanted] : quota.entries()) {
    const quantity::Quantity* used = usage->Used.Find(quotaType);
    if (used != nullptr && used->Cmp(wanted) > 0) {
      return Fail(gofmt::Sprintf("resource %s is insufficient", quotaType));
    }
  }
  return Ok();
}

namespace {

// Turns {"cpu", "memory"} into "cpu,memory" for the error texts; no parts give an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

// The dry run of the quota test: it writes nothing and takes no lock. Its answer can be overtaken
// by another bind, which is why BindResourceToWorkspace repeats the test inside its transaction.
Result<void> ResourceService::BindResourceQuotaCheck(const Context& ctx, const domain::WorkspaceResource& resource,
                                                     const types::QuotaList& requested) {
  StoreReader rows(*WorkspaceResourceRepo, ctx);
  return quotaCheck(rows, resource, requested);
}

Result<void> ResourceService::quotaCheck(domain::IWorkspaceResourceReader& rows,
                                         const domain::WorkspaceResource& resource,
                                         const types::QuotaList& requested) {
  // Only a namespace of a cluster is held to the cluster's shared quota.
  if (resource.ResourceType != domain::kResourceTypeClusterNamespace) return Ok();

  domain::WorkspaceResource key;
  // The key has no workspace, so the namespace is found wherever it is bound. That row supplies
  // the workspace when the request names none, and decides below whether this is a resize.
  key.ResourceName = resource.ResourceName;
  key.ResourceType = resource.ResourceType;
  key.ResourceScope = resource.ResourceScope;
  auto existing = rows.Find(key);
  if (!existing && !isNotFound(existing.error())) return Fail(existing.error());
  const bool bound = existing.has_value();

  int64_t workspaceId = resource.WorkspaceId;
  if (workspaceId == 0 && bound) workspaceId = existing->WorkspaceId;
  // Neither named nor bound: there is no workspace whose quota could be
  // exceeded. The bind itself names its workspace and is tested then.
  if (workspaceId == 0) return Ok();

  // The scope of a namespace is the name of its cluster, so this reads the quota of that shared
  // cluster for the workspace. If no such usage exists, there is no shared quota to keep to and
  // the test passes.
  auto usage = committedUsage(rows, resource.ResourceScope, std::string(domain::kResourceTypeSharedCluster),
                              workspaceId);
  if (!usage) return Fail(usage.error());
  if (!usage->Exists) return Ok();

  // The namespace's own quota comes from the resource cache, not from rows. A namespace the cache
  // does not know cannot be measured and is refused.
  auto registered = ResourceCacheRepo->FindSubResourceWithQuota(
      resource.ResourceName, resource.ResourceType, resource.ResourceScope,
      std::string(domain::kResourceTypeSharedCluster));
  if (!registered) return Fail(registered.error());
  if (!registered->ResourceExists) return Fail("resource not found");

  types::QuotaList remaining = usage->Allocatable;
  // No hard quota on the cluster for this workspace: nothing to stay within.
  if (remaining.IsNull() || remaining.entries().empty()) return Ok();
  // AddExists and Sub below change the list in place, so they work on a copy and leave the usage
  // as it was read.
  remaining = remaining.Copy();

  const types::QuotaList& own = registered->Quota;
  types::QuotaList tested;
  // A size in the request takes precedence. Without one, the registered quota is tested, and a
  // namespace that has neither is refused, because its use could not be counted against the
  // cluster's quota.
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
  // Each kind the cluster limits must be limited on the namespace too. If CPU and memory remain
  // but only CPU is given, the answer names memory. Computing power need not be given, though it
  // still takes part in the subtraction below.
  for (const auto& [quotaType, q] : remaining.entries()) {
    if (quotaType == types::kComputingPower) continue;
    if (tested.Find(quotaType) == nullptr) missing.push_back(quotaType);
  }
  if (!missing.empty()) {
    return Fail(errs::NewI18nWithValue(errs::ErrType::NsNoKindQuotaErr, rpc::Code::kInvalidArgument,
                                       {{"Resource", join(missing)}, {"NSName", resource.ResourceName}}));
  }

  // Has to run before Sub, since it compares against what is left before the namespace is taken
  // off.
  std::vector<std::string> insufficient = remaining.CompareVGPU(tested).exceeded;
  remaining.Sub(tested);
  for (const auto& [quotaType, q] : remaining.entries()) {
    // Exactly using up the rest is allowed: 4 left and 4 asked gives 0 and passes, while 5 asked
    // gives -1 and is reported.
    if (q.Sign() >= 0) continue;
    // A kind CompareVGPU has already reported can also be negative after the subtraction; this
    // keeps it from being named twice.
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
  // The type the quota is calculated for. It can differ from the requested one: asking for a
  // cluster that is bound only as shared gives the shared quota, whereas asking for a shared
  // cluster does not fall back to an exclusive binding.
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
    // The type is left unset so that one listing brings both the exclusive and the shared bindings
    // of this name.
    key.ResourceName = name;
    key.WorkspaceId = workspaceId;
    auto page = WorkspaceResourceRepo->List(background, 1, -1, key);
    if (!page || page->Resources.empty()) return Fail("cluster not found");
    // Both flags are gathered over the whole page before deciding, so the result does not depend
    // on the order of the rows.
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

  // The figures come from the resource cache; the store was asked only how the cluster is bound.
  // The lists are moved out, as usage is not needed after this.
  auto usage = ResourceCacheRepo->CalculateQuotaForWorkspaceResource(name, boundType, workspaceId);
  if (!usage) return Fail(usage.error());
  return domain::WorkspaceResourceQuotas{
      .Setting = std::move(usage->Setting), .Allocatable = std::move(usage->Allocatable), .Used = std::move(usage->Used)};
}

Result<bool> ResourceService::CheckResourceRegistered(const Context&, const std::string& name, const std::string& type,
                                                      const std::string& scope, const std::string& scopeType) {
  // These types are looked up by name and type alone; scope and scopeType play no part for them.
  if (type == domain::kResourceTypeCluster || type == domain::kResourceTypeMesh ||
      type == domain::kResourceTypeSharedCluster) {
    return ResourceCacheRepo->WorkspaceResourceExists(name, type);
  }
  auto sub = ResourceCacheRepo->FindSubResourceWithQuota(name, type, scope, scopeType);
  if (!sub) return Fail(sub.error());
  // An unregistered sub-resource answers false here, while quotaCheck turns the same flag into an
  // error.
  return sub->ResourceExists;
}

Result<std::unique_ptr<::v1alpha1::workspace::ListWorkspaceShareResourceQuotaTypesResponse>>
ResourceService::ListSharedResourceQuotaTypes(const Context& ctx, const std::string& name, const std::string& type) {
  return ResourceCacheRepo->ListSharedResourceQuotaTypes(ctx, name, type);
}

}  // namespace orvane::service
