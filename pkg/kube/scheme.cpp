/*
 * Keeps a mutex-guarded map from group, version and kind to resource details, and looks entries up
 * by kind or by an object's own apiVersion and kind.
 */
#include "pkg/kube/scheme.h"

#include "pkg/base/gofmt.h"

namespace orvane::kube {

void Scheme::Add(const ResourceInfo& info) {
  std::lock_guard lock(mu_);
  // Adding the same group, version and kind again replaces the earlier entry.
  kinds_[{info.gvr.group, info.gvr.version, info.kind}] = info;
}

Result<ResourceInfo> Scheme::ForKind(const GroupVersionKind& gvk) const {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) {
    return Fail(gofmt::Sprintf("no kind is registered for the type %s in scheme", GroupVersion{gvk.group, gvk.version}.String() + ", Kind=" + gvk.kind));
  }
  // Returns a copy, so the caller holds nothing inside the map once the lock is released.
  return it->second;
}

Result<ResourceInfo> Scheme::ForObject(const Object& obj) const {
  auto gv = GroupVersion::Parse(meta::APIVersion(obj));
  std::string kind = meta::Kind(obj);
  if (kind.empty() || gv.version.empty()) return Fail("Object 'Kind' is missing in the object");
  // The lock is taken inside ForKind; mu_ is not recursive, so it must not be held here.
  return ForKind({gv.group, gv.version, kind});
}

std::vector<ResourceInfo> Scheme::All() const {
  std::lock_guard lock(mu_);
  std::vector<ResourceInfo> out;
  for (const auto& [k, v] : kinds_) out.push_back(v);
  return out;
}

ResourceInfo LeaseResource() { return {{"coordination.k8s.io", "v1", "leases"}, "Lease", true, false}; }
ResourceInfo NamespaceResource() { return {{"", "v1", "namespaces"}, "Namespace", false, true}; }
ResourceInfo ConfigMapResource() { return {{"", "v1", "configmaps"}, "ConfigMap", true, false}; }

}  // namespace orvane::kube
