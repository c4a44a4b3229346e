/*
 * Turns lists of workspaces and product resources into one snapshot of maps and answers quota,
 * listing and existence questions from it. A change signal leads to refresh(), which lists three
 * sources, builds the maps and publishes them. A read of the snapshot loads its pointer once and
 * works on it to the end, so its answers agree with each other even if a refresh lands meanwhile;
 * before the first publication it fails. ListSharedResourceQuotaTypes differs: it asks the
 * v1alpha2 source directly and needs no snapshot.
 */
#include "internal/repository/resource_cache_mem.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <set>
#include <utility>

#include "api/protogen/v1alpha1/workspace/workspace.pb.h"
#include "internal/domain/lookup_tables.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/status_error.h"

namespace orvane::repository {

namespace rescache {
namespace {

// The two binding types whose hard quotas buildResources keeps in resourceQuotas; product lookups
// fold the second into the first through registeredType.
constexpr std::string_view kCluster = "cluster";
constexpr std::string_view kSharedCluster = "shared-cluster";

// A Workspace object's name as its workspace id: decimal digits with an
// optional sign, nothing else, within 64 bits.
bool parseWorkspaceId(const std::string& name, int64_t& id) {
  std::string_view digits = name;
  // std::from_chars accepts a leading minus but no plus, so a plus is removed first: "+12" gives
  // 12.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const char* first = digits.data();
  const char* last = first + digits.size();
  const char* body = (!digits.empty() && digits.front() == '-') ? first + 1 : first;
  // An empty name or a lone sign leaves no digits between body and last and is refused here.
  if (body == last || !std::all_of(body, last, [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [end, ec] = std::from_chars(first, last, id);
  // Digits alone are not enough: 9223372036854775808 is one past the int64 maximum, and ec reports
  // it.
  return ec == std::errc() && end == last;
}

// The sub-resources of one product resource: each entry's quota parsed (an
// invalid one logged and kept as none), keyed under the resource's name.
template <class Subresources>
domain::ProductSubResource buildSubResources(const Subresources& subresources, const std::string& scope,
                                             const std::string& objectName,
                                             std::map<domain::ResourceIndex, types::QuotaList>& index) {
  domain::ProductSubResource sub{.Type = subresources.Type, .Names = {}};
  for (const auto& object : subresources.Objects) {
    types::QuotaList quota;
    if (auto parsed = types::QuotaList::ParseQuota(object.Quota); parsed) {
      quota = std::move(*parsed);
    } else {
      log::Errorf("parse quota error: %s, raw: %s, cluster: %s, resource: %s", parsed.error().text(), object.Quota,
                  objectName, object.Name);
    }
    sub.Names.push_back(object.Name);
    // A declaration belongs to no workspace, so its key has workspace id 0;
    // CalculateQuotaForWorkspaceResource puts a real id into a copy of this key to look for a
    // binding. If an object name repeats, the last quota wins here while Names lists both.
    index[domain::ResourceIndex{object.Name, subresources.Type, scope, 0}] = std::move(quota);
  }
  return sub;
}

// Serves both API versions. The name passed in becomes the product's name and the scope in its
// sub-resources' keys; the object's own name goes only into the log line of a bad quota.
template <class K>
domain::ProductResource buildProduct(const K& object, std::string name) {
  domain::ProductResource product;
  product.Name = std::move(name);
  product.Type = object.Spec.Type;
  product.QProduct = object.Spec.Qproduct;
  product.SubResource = buildSubResources(object.Spec.Subresources, product.Name, object.Name(), product.Index);
  return product;
}

}  // namespace

std::shared_ptr<const resources> buildResources(const std::vector<Ref<crdv1::Workspace>>& workspaces,
                                                const std::vector<Ref<crdv1::QProductResource>>& resourcesV1,
                                                const std::vector<Ref<crdv2::QProductResource>>& resourcesV2) {
  auto out = std::make_shared<resources>();
  for (const auto& workspace : workspaces) {
    if (!workspace) continue;
    const std::string name = workspace->Name();
    int64_t workspaceId = 0;
    if (!parseWorkspaceId(name, workspaceId)) {
      log::Errorf("invalid workspace id: %+v", name);
      continue;
    }
    // Collected per workspace and moved into the snapshot at the end, so a workspace without
    // bindings still gets an entry, with an empty map.
    std::map<domain::ResourceIndex, domain::WorkspaceResourceQuota> bindings;
    for (const auto& binding : workspace->Status.Resources) {
      types::QuotaList quota;
      if (auto parsed = types::QuotaList::ParseQuota(binding.QuotaHard); parsed) {
        quota = std::move(*parsed);
      } else {
        log::Errorf("parse quota error: %s, raw: %s", parsed.error().text(), binding.QuotaHard);
      }
      domain::ResourceIndex key{binding.ResourceName, binding.ResourceType, binding.ResourceScope, workspaceId};
      // A cluster binding whose quota is empty or did not parse gets no entry, and
      // CalculateQuotaForWorkspaceResource then returns without a Setting or Allocatable for it.
      if ((binding.ResourceType == kCluster || binding.ResourceType == kSharedCluster) && !binding.QuotaHard.empty() &&
          !quota.IsNull()) {
        // The list was just parsed and is this snapshot's own.
        quota.CalcVGPUPower();
        out->resourceQuotas[key] = quota;
      }
      // Filled after CalcVGPUPower, so the QuotaHard of a cluster binding includes the computing
      // power too, while other types keep the list as parsed.
      bindings[key] = domain::WorkspaceResourceQuota{
          .ResourceName = binding.ResourceName,
          .WorkspaceId = workspaceId,
          .ResourceType = binding.ResourceType,
          .Qproduct = binding.QProduct,
          .ResourceScope = binding.ResourceScope,
          .QuotaHard = quota,
      };
    }
    out->workspaceResources[workspaceId] = std::move(bindings);
  }

  for (const auto& object : resourcesV1) {
    if (!object || object->Spec.Type != kCluster) continue;
    auto product = buildProduct(*object, object->Name());
    // The key takes its copies of name and type before product is moved from on the next line.
    domain::ResourceIndex key{product.Name, product.Type, "", 0};
    out->productResources[std::move(key)] = std::move(product);
  }
  // Must run after the v1alpha1 loop: the assignment overwrites, and for an equal name and type
  // the v1alpha2 record has to be the one that stays.
  for (const auto& object : resourcesV2) {
    if (!object) continue;
    auto product = buildProduct(*object, object->ResourceName());
    domain::ResourceIndex key{product.Name, product.Type, "", 0};
    out->productResources[std::move(key)] = std::move(product);
  }
  return out;
}

}  // namespace rescache

namespace {

// A shared cluster is registered as a cluster.
std::string registeredType(const std::string& type) {
  // A "shared-cluster" question about gpu-a thus looks for the product {gpu-a, cluster, "", 0}.
  // Use it for productResources only: resourceQuotas and workspaceResources are keyed by the
  // binding's own type.
  return type == rescache::kSharedCluster ? std::string(rescache::kCluster) : type;
}

// The sources' lists; a source that is not configured fails.
template <class K>
Result<std::vector<rescache::Ref<K>>> listAll(const ResourceCacheSources::ListFunc<K>& list) {
  // Calling an empty std::function would throw; a failure lets refresh log which list is missing
  // and stop there.
  if (!list) return Fail("no source is configured for this kind");
  return list();
}

}  // namespace

ResourceCacheSources ResourceCacheSources::FromListers(
    crd::client::listers::v1alpha1::WorkspaceLister workspaceLister,
    crd::client::listers::v1alpha1::QProductResourceLister resourceListerV1,
    crd::client::listers::v1alpha2::QProductResourceLister resourceLister) {
  ResourceCacheSources s;
  s.listWorkspaces = [l = std::move(workspaceLister)] { return l.List(); };
  s.listResourcesV1 = [l = std::move(resourceListerV1)] { return l.List(); };
  // Copied, not moved, because the next line still needs the same lister.
  s.listResources = [l = resourceLister] { return l.List(); };
  s.getResource = [l = std::move(resourceLister)](const std::string& name) { return l.Get(name); };
  return s;
}

IResourceCacheRepository::IResourceCacheRepository(ResourceCacheSources sources) : sources_(std::move(sources)) {}

// Members are destroyed in reverse order of declaration, so the task ends before the store and the
// sources that refresh() uses are gone.
IResourceCacheRepository::~IResourceCacheRepository() = default;

// The task holds a plain this: an owning pointer would make the cache keep itself alive. It stays
// valid because the destructor stops the task first.
void IResourceCacheRepository::Start() { refresher_.Start([this] { refresh(); }); }

void IResourceCacheRepository::Notify() { refresher_.Notify(); }

// Nothing is published until all three lists have succeeded, so a snapshot never lacks one kind
// because its listing failed. The lists are taken one after another, not at one instant.
void IResourceCacheRepository::refresh() {
  try {
    auto workspaces = listAll(sources_.listWorkspaces);
    if (!workspaces) {
      log::Errorf("list workspaces error: %v", workspaces.error());
      return;
    }
    auto resourcesV1 = listAll(sources_.listResourcesV1);
    if (!resourcesV1) {
      log::Errorf("list v1alpha1 qproductresources error: %v", resourcesV1.error());
      return;
    }
    auto resourcesV2 = listAll(sources_.listResources);
    if (!resourcesV2) {
      log::Errorf("list v1alpha2 qproductresources error: %v", resourcesV2.error());
      return;
    }
    // The only write to store_. Readers still using the previous snapshot keep it alive through
    // their own pointer.
    store_.store(rescache::buildResources(*workspaces, *resourcesV1, *resourcesV2));
  } catch (const std::exception& e) {
    // The task must outlive a bad build: keep the previous snapshot.
    log::Errorf("build qproduct resource snapshot error: %s", e.what());
  }
}

// --- reads

namespace {

// Fails only until the first successful refresh; later failures leave the last good snapshot in
// place. The caller must hold the returned pointer for as long as it uses references into the
// maps.
Result<std::shared_ptr<const rescache::resources>> loaded(
    const std::atomic<std::shared_ptr<const rescache::resources>>& store) {
  auto snapshot = store.load();
  if (!snapshot) return Fail(domain::ErrResourceCacheNotRefreshed());
  return snapshot;
}

// A list the caller may change: a copy, null staying null.
types::QuotaList ownCopy(const types::QuotaList& list) { return list.IsNull() ? types::QuotaList() : list.Copy(); }

}  // namespace

// Used adds up the declared quotas of those sub-resources of the product that the workspace has
// bound, Setting is the binding's hard quota, and Allocatable is Setting less Used. An
// unregistered product is not an error: Exists is false and Used stays empty.
Result<domain::WorkspaceResourceQuotaUsage> IResourceCacheRepository::CalculateQuotaForWorkspaceResource(
    const std::string& resourceName, const std::string& resourceType, int64_t workspaceId) {
  auto snapshot = loaded(store_);
  if (!snapshot) return Fail(snapshot.error());
  const rescache::resources& s = **snapshot;

  domain::WorkspaceResourceQuotaUsage out;
  // An empty list rather than a null one, so Used is a list even when nothing is bound.
  out.Used = types::QuotaList(types::QuotaList::Entries{});
  auto product = s.productResources.find({resourceName, registeredType(resourceType), "", 0});
  out.Exists = product != s.productResources.end();
  if (out.Exists) {
    auto bindings = s.workspaceResources.find(workspaceId);
    for (const auto& [key, quota] : product->second.Index) {
      // A null quota comes from a text that did not parse; such a sub-resource adds nothing.
      if (quota.IsNull() || bindings == s.workspaceResources.end()) continue;
      // For workspace 7 the declared key {a, queue, gpu-a, 0} becomes {a, queue, gpu-a, 7}, the
      // form in which bindings are stored; it counts only if that key is there.
      domain::ResourceIndex bound = key;
      bound.WorkspaceId = workspaceId;
      // Add builds a new list; the snapshot's lists stay as they are.
      if (bindings->second.contains(bound)) out.Used = out.Used.Add(quota);
    }
  }

  // Uses the type as given, because hard quotas are keyed by the binding's own type. The lookup
  // does not depend on Exists, and without an entry the result still carries Exists and Used.
  auto hard = s.resourceQuotas.find({resourceName, resourceType, "", workspaceId});
  if (hard == s.resourceQuotas.end()) return out;
  // Two copies, because Sub changes its list in place: it must alter neither Setting nor the
  // snapshot that other readers share.
  out.Setting = hard->second.Copy();
  out.Allocatable = hard->second.Copy();
  out.Allocatable.Sub(out.Used);

  // More virtual GPUs in use than set (Add takes the largest count and raises
  // it to cover the computing power): report the set count.
  if (out.Setting.HasVGPU() && out.Used.HasVGPU()) {
    // With 4 set and 6 in use, Used reports 4. This comes after Sub, so Allocatable was still
    // worked out from the 6.
    const auto* set = out.Setting.Find(types::kRequestsVGPU);
    const auto* used = out.Used.Find(types::kRequestsVGPU);
    if (used->Value() > set->Value()) out.Used.Set(types::kRequestsVGPU, *set);
  }
  return out;
}

// Looks up the product first, then the entry in its Index; resourceScope serves both as the
// product's name and as part of the entry's key. A miss at either step is a successful result with
// ResourceExists false. An entry whose quota did not parse has ResourceExists true and a null
// Quota.
Result<domain::SubResourceQuota> IResourceCacheRepository::FindSubResourceWithQuota(
    const std::string& resourceName, const std::string& resourceType, const std::string& resourceScope,
    const std::string& scopeResourceType) {
  auto snapshot = loaded(store_);
  if (!snapshot) return Fail(snapshot.error());
  const rescache::resources& s = **snapshot;

  auto product = s.productResources.find({resourceScope, registeredType(scopeResourceType), "", 0});
  if (product == s.productResources.end()) return domain::SubResourceQuota{};
  auto entry = product->second.Index.find({resourceName, resourceType, resourceScope, 0});
  if (entry == product->second.Index.end()) return domain::SubResourceQuota{};
  return domain::SubResourceQuota{.Quota = ownCopy(entry->second), .ResourceExists = true};
}

Result<domain::ResourceListing> IResourceCacheRepository::ListResources(const Context&) {
  auto snapshot = loaded(store_);
  if (!snapshot) return Fail(snapshot.error());
  const auto& s = *snapshot;

  domain::ResourceListing out;
  out.Resources.reserve(s->productResources.size());
  for (const auto& [key, product] : s->productResources) {
    // Shares ownership of the snapshot: the record stays valid after a refresh.
    out.Resources.emplace_back(s, &product);
  }
  const auto& exclusive = domain::ExclusiveResourceTypes();
  for (const auto& [workspaceId, bindings] : s->workspaceResources) {
    for (const auto& [key, binding] : bindings) {
      if (std::find(exclusive.begin(), exclusive.end(), key.ResourceType) == exclusive.end()) continue;
      // The workspace id is set back to 0, so the keys have the form of a product's Index keys and
      // a resource bound in two workspaces appears once.
      out.Bound.insert(domain::ResourceIndex{key.ResourceName, key.ResourceType, key.ResourceScope, 0});
    }
  }
  return out;
}

// Reads the object at call time, so the answer can be newer than the snapshot the other reads use.
Result<std::unique_ptr<::v1alpha1::workspace::ListWorkspaceShareResourceQuotaTypesResponse>>
IResourceCacheRepository::ListSharedResourceQuotaTypes(const Context&, const std::string& resourceName,
                                                       const std::string& resourceType) {
  using Response = ::v1alpha1::workspace::ListWorkspaceShareResourceQuotaTypesResponse;
  if (resourceType != rescache::kCluster && resourceType != rescache::kSharedCluster) {
    // Success with a null pointer, which callers must check before use; it differs from a response
    // with no GPU types.
    return std::unique_ptr<Response>();
  }
  if (!sources_.getResource) return Fail("no source is configured for this kind");
  auto object = sources_.getResource(resourceName);
  if (!object) {
    // Only not-found becomes the domain's own error; other failures pass through unchanged.
    if (kube::IsNotFound(object.error())) return Fail(domain::ErrResourceCacheResourceNotFound());
    return Fail(object.error());
  }
  auto out = std::make_unique<Response>();
  for (const auto& quotaType : (*object)->Spec.QuotaTypes) {
    auto* gpu = out->add_gpus();
    gpu->set_type(quotaType.Type);
    gpu->set_alias(quotaType.Alias);
    for (const auto& resource : quotaType.Resources) {
      auto* key = gpu->add_resource();
      key->set_key(resource.Key);
      key->set_alias(resource.Alias);
      key->set_alias_zh(resource.AliasCN);
    }
  }
  return out;
}

Result<domain::ResourceTypeLists> IResourceCacheRepository::ListTypes(const Context&) {
  auto snapshot = loaded(store_);
  if (!snapshot) return Fail(snapshot.error());

  // The sets drop duplicates and std::greater sorts descending, so "cluster" and "queue" are
  // returned as queue, cluster. Empty types are left out.
  std::set<std::string, std::greater<>> resourceTypes, subTypes;
  for (const auto& [key, product] : (*snapshot)->productResources) {
    if (!key.ResourceType.empty()) resourceTypes.insert(key.ResourceType);
    if (!product.SubResource.Type.empty()) subTypes.insert(product.SubResource.Type);
  }
  return domain::ResourceTypeLists{.ResourceTypes = {resourceTypes.begin(), resourceTypes.end()},
                                   .SubResourceTypes = {subTypes.begin(), subTypes.end()}};
}

// Answers whether the product is registered; whether a workspace has bound it plays no part.
Result<bool> IResourceCacheRepository::WorkspaceResourceExists(const std::string& resourceName,
                                                               const std::string& resourceType) {
  auto snapshot = loaded(store_);
  if (!snapshot) return Fail(snapshot.error());
  return (*snapshot)->productResources.contains({resourceName, registeredType(resourceType), "", 0});
}

// --- construction over the informers

std::shared_ptr<domain::IResourceCacheRepository> NewResourceCacheStoreRepository(
    crd::client::informers::SharedInformerFactory& factory) {
  auto resourcesV1 = factory.Orvane().V1alpha1().QProductResources();
  auto resources = factory.Orvane().V1alpha2().QProductResources();
  auto workspaces = factory.Orvane().V1alpha1().Workspaces();

  auto cache = std::make_shared<IResourceCacheRepository>(
      ResourceCacheSources::FromListers(workspaces.Lister(), resourcesV1.Lister(), resources.Lister()));
  // An owning capture would keep the cache and its task alive for as long as the informers hold
  // the handler.
  std::weak_ptr<IResourceCacheRepository> weak = cache;
  // The handler passes on no object, since refresh() lists everything again; a burst of events
  // while one signal is waiting therefore adds no further rebuilds.
  auto handler = kube::OnAnyChange([weak] {
    if (auto c = weak.lock()) c->Notify();
  });
  resourcesV1.Informer()->AddEventHandler(handler);
  resources.Informer()->AddEventHandler(handler);
  workspaces.Informer()->AddEventHandler(handler);
  cache->Start();
  return cache;
}

}  // namespace orvane::repository
