/*
 * Answers Get and List from an Indexer alone. List takes the candidates, all of them or one
 * namespace's through the namespace index, and narrows them by label; Get turns its arguments into
 * a cache key and makes a miss a not-found error.
 */
#include "pkg/kube/lister.h"

#include "pkg/kube/status_error.h"

namespace orvane::kube {

namespace {
std::vector<ObjectPtr> Filter(std::vector<ObjectPtr> all, const LabelSelector& selector) {
  // An empty selector skips reading labels, which would build a map for each object.
  if (selector.Empty()) return all;
  std::vector<ObjectPtr> out;
  for (auto& o : all) {
    if (selector.Matches(meta::Labels(*o))) out.push_back(std::move(o));
  }
  return out;
}

Result<ObjectPtr> Lookup(const Indexer& indexer, const GroupResource& gr, const std::string& key,
                         const std::string& name) {
  ObjectPtr obj = indexer.GetByKey(key);
  // The error carries the plain name, not the "namespace/name" key.
  if (!obj) return Fail(NewNotFound(gr, name));
  return obj;
}
}  // namespace

Result<std::vector<ObjectPtr>> GenericLister::List(const LabelSelector& selector) const {
  return Filter(indexer_->List(), selector);
}

Result<ObjectPtr> GenericLister::Get(const std::string& name) const {
  return Lookup(*indexer_, resource_, name, name);
}

Result<std::vector<ObjectPtr>> GenericNamespaceLister::List(const LabelSelector& selector) const {
  if (ns_.empty()) return Filter(indexer_->List(), selector);
  auto objs = indexer_->ByIndex(kNamespaceIndex, ns_);
  // Fails when the indexer was built without the namespace index.
  if (!objs) return Fail(objs.error());
  return Filter(std::move(*objs), selector);
}

Result<ObjectPtr> GenericNamespaceLister::Get(const std::string& name) const {
  return Lookup(*indexer_, resource_, ns_ + "/" + name, name);
}

}  // namespace orvane::kube
