#include "internal/controller_manager/qproduct_resource_controller.h"

#include "api/crd/apis/orvane/v1alpha1/authz_types.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/domain/lookup_tables.h"
#include "internal/domain/resource_service.h"
#include "internal/infra/log/log.h"
#include "pkg/kube/retry.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;
namespace crdv2 = ::orvane::crd::v1alpha2;

template <class Sub>
std::set<std::pair<std::string, std::string>> subResourceSet(const Sub& sub) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& o : sub.Objects) out.emplace(o.Name, sub.Type);
  return out;
}

// The sub-resource type of a resource type; empty when it has none.
std::string subResourceTypeOf(const std::string& type) {
  const auto& table = domain::ScopeSubResourceType();
  auto it = table.find(type);
  return it == table.end() ? std::string() : it->second;
}

// Whether a top-level binding of this type belongs to a product resource of
// resourceType: its own type, and for a cluster its shared bindings too. A
// mesh and a cluster may carry the same name; the one's deletion must leave
// the other's bindings alone.
bool ownBindingType(const std::string& resourceType, const std::string& bindingType) {
  if (bindingType == resourceType) return true;
  return resourceType == domain::kResourceTypeCluster && bindingType == domain::kResourceTypeSharedCluster;
}

}  // namespace

QProductResourceChange transferV1alpha1ToQProductResource(const crdv1::QProductResource& r) {
  return {r.Name(), r.Spec.Type, subResourceSet(r.Spec.Subresources)};
}

QProductResourceChange transferV1alpha2ToQProductResource(const crdv2::QProductResource& r) {
  return {r.Spec.Name, r.Spec.Type, subResourceSet(r.Spec.Subresources)};
}

Result<std::shared_ptr<QProductResourceReconciler>> NewQProductResourceReconciler(
    const kube::RestConfig& config, controller::Client* client,
    std::shared_ptr<domain::IWorkspaceResourceRepository> repo) {
  auto cs = crd::client::Clientset::NewForConfig(config);
  if (!cs) return Fail(cs.error());
  auto r = std::make_shared<QProductResourceReconciler>();
  r->Config = config;
  r->Client = client;
  r->WorkspaceResourceRepo = std::move(repo);
  r->clientset_ = *cs;
  r->factory_ = crd::client::informers::NewSharedInformerFactoryWithOptions(*cs, std::chrono::nanoseconds(0));
  r->registerHandlers();
  return r;
}

void QProductResourceReconciler::registerHandlers() {
  std::weak_ptr<QProductResourceReconciler> weak = weak_from_this();
  // One handler set per version, differing only in how an object reduces.
  auto handlers = [weak](auto reduce) {
    auto sync = [weak, reduce](const kube::Object& obj, bool deleted) {
      auto self = weak.lock();
      if (!self) return;
      auto change = reduce(obj);
      if (!change) {
        log::Errorw("Failed to sync qproduct resource", "error", change.error());
        return;
      }
      if (auto r = self->syncResources(Context::Background(), *change, deleted); !r) {
        log::Errorw("Failed to sync qproduct resource", "error", r.error());
      }
    };
    kube::ResourceEventHandler h;
    h.on_add = [](const kube::ObjectPtr&, bool) {};
    h.on_update = [sync](const kube::ObjectPtr& oldObj, const kube::ObjectPtr& newObj) {
      if (kube::meta::ResourceVersion(*oldObj) == kube::meta::ResourceVersion(*newObj)) return;
      sync(*newObj, false);
    };
    // A deletion the watch missed carries the last state the cache knew:
    // that is the state whose bindings go.
    h.on_delete = [sync](const kube::ObjectPtr& obj, bool) { sync(*obj, true); };
    return h;
  };
  auto reduce1 = [](const kube::Object& obj) -> Result<QProductResourceChange> {
    auto r = fromObject<crdv1::QProductResource>(obj);
    if (!r) return Fail(r.error());
    return transferV1alpha1ToQProductResource(*r);
  };
  auto reduce2 = [](const kube::Object& obj) -> Result<QProductResourceChange> {
    auto r = fromObject<crdv2::QProductResource>(obj);
    if (!r) return Fail(r.error());
    return transferV1alpha2ToQProductResource(*r);
  };
  factory_->Orvane().V1alpha1().QProductResources().Informer()->AddEventHandler(handlers(reduce1));
  factory_->Orvane().V1alpha2().QProductResources().Informer()->AddEventHandler(handlers(reduce2));
}

Result<void> QProductResourceReconciler::Start(std::stop_token stop) {
  log::Infow("Starting qproduct resource sync");
  if (started_) {
    // A later term of leadership: the informers of the last one have ended
    // with it and run only once, so this term gets informers of its own.
    factory_ = crd::client::informers::NewSharedInformerFactoryWithOptions(clientset_, std::chrono::nanoseconds(0));
    registerHandlers();
  }
  started_ = true;
  factory_->Start(stop);
  return Ok();
}

Result<void> QProductResourceReconciler::syncResources(const Context& ctx, const QProductResourceChange& resource,
                                                       bool deleted) {
  std::set<int64_t> workspaces;
  std::vector<domain::WorkspaceResource> doomed;
  std::set<std::pair<std::string, std::string>> keep;
  if (deleted) {
    auto top = WorkspaceResourceRepo->ListScopeResources(ctx, resource.Name);
    if (!top) return Fail(top.error());
    for (auto& row : *top) {
      if (!ownBindingType(resource.Type, row.ResourceType)) continue;
      workspaces.insert(row.WorkspaceId);
      doomed.push_back(std::move(row));
    }
  } else {
    keep = resource.SubResources;
  }
  // Only a resource type with a sub-resource type has sub-resource bindings.
  if (const std::string subType = subResourceTypeOf(resource.Type); !subType.empty()) {
    auto subs = WorkspaceResourceRepo->ListScopeSubResources(ctx, resource.Name, subType);
    if (!subs) return Fail(subs.error());
    for (auto& row : *subs) {
      if (keep.contains({row.ResourceName, row.ResourceType})) continue;
      workspaces.insert(row.WorkspaceId);
      doomed.push_back(std::move(row));
    }
  }
  if (doomed.empty()) return Ok();
  if (auto r = WorkspaceResourceRepo->BatchDelete(ctx, doomed); !r) return r;
  return kube::RetryOnConflict(kube::kDefaultRetry, [&] { return UpdateWorkspaceSpecs(ctx, workspaces); });
}

Result<void> QProductResourceReconciler::UpdateWorkspaceSpecs(const Context& ctx,
                                                              const std::set<int64_t>& workspaceIds) {
  std::optional<Error> lastConflict;
  for (int64_t id : workspaceIds) {
    const std::string name = crdv1::WorkspaceObjectName(id);
    // Read from the server, not the cache: a retry after a conflict must
    // see the version that caused it.
    auto got = Client->GetDirect(ctx, gvkOf<crdv1::Workspace>(), "", name);
    if (!got) {
      log::Infow("Failed to get Workspace", "Workspace.Name", name, "detail", got.error());
      continue;
    }
    auto ws = fromObject<crdv1::Workspace>(*got);
    if (!ws) {
      log::Infow("Failed to get Workspace", "Workspace.Name", name, "detail", ws.error());
      continue;
    }
    setCondition(ws->Status.Conditions,
                 {"Calculated", "True", 0, nowConditionTime(), "FolderModified", "Workspace is modified"});
    ws->Spec.ChangeTriggeredTime = nowMillisText();
    if (auto updated = Client->Update(ctx, toObject(*ws)); !updated) {
      if (kube::IsConflict(updated.error())) {
        log::Infow("update conflict", "Warning", updated.error().text());
        lastConflict = updated.error();
      } else {
        log::Infow("Failed to update Workspace", "Workspace.Name", name, "detail", updated.error());
      }
    }
  }
  if (lastConflict) return Fail(*lastConflict);
  return Ok();
}

}  // namespace orvane::controller_manager
