// Typed listers: Get and List answered from an informer's cache, never from
// the server. Results are the cache's shared decoded objects (see
// NewFilteredInformer), not copies. A name that is not cached gives the
// not-found status error of the kind's resource word and group
// ("foldersauthz.orvane.io").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/crd/client/gen/codec.h"
#include "pkg/kube/lister.h"
#include "pkg/kube/status_error.h"

namespace orvane::crd::gen {

template <class K>
using Ref = std::shared_ptr<const K>;

template <class K>
kube::GroupResource NotFoundResource() {
  return {KindTraits<K>::Info().gvr.group, KindTraits<K>::Word()};
}

namespace detail {
// The typed form of a cached object: the indexer's shared decoded object
// when the informer decodes (made once per change), else decoded here.
template <class K>
Ref<K> TypedOf(const kube::Indexer& indexer, const kube::Scheme& scheme, const kube::Object& obj) {
  if (indexer.HasDecoder()) return indexer.GetTypedByKey<K>(kube::ObjectKey(obj));
  auto k = Decode<K>(scheme, obj);
  return k ? std::make_shared<const K>(std::move(*k)) : nullptr;
}
template <class K>
Result<std::vector<Ref<K>>> TypedAll(const kube::Indexer& indexer, const kube::Scheme& scheme,
                                     Result<std::vector<kube::ObjectPtr>> objs) {
  if (!objs) return Fail(objs.error());
  std::vector<Ref<K>> out;
  out.reserve(objs->size());
  for (const auto& o : *objs) {
    // An object that does not decode into the kind is not served.
    if (auto k = TypedOf<K>(indexer, scheme, *o)) out.push_back(std::move(k));
  }
  return out;
}
template <class K>
Result<Ref<K>> TypedOne(const kube::Indexer& indexer, const kube::Scheme& scheme, Result<kube::ObjectPtr> obj,
                        const std::string& name) {
  if (!obj) return Fail(obj.error());
  if (auto k = TypedOf<K>(indexer, scheme, **obj)) return k;
  return Fail(kube::NewNotFound(NotFoundResource<K>(), name));
}
}  // namespace detail

// The objects of one namespace (every namespace when it is empty).
template <class K>
class NamespaceLister {
 public:
  NamespaceLister(std::shared_ptr<const kube::Indexer> indexer, const kube::Scheme* scheme, std::string ns)
      : indexer_(indexer), lister_(std::move(indexer), NotFoundResource<K>(), std::move(ns)), scheme_(scheme) {}
  Result<std::vector<Ref<K>>> List(const kube::LabelSelector& selector = {}) const {
    return detail::TypedAll<K>(*indexer_, *scheme_, lister_.List(selector));
  }
  // The object keyed namespace "/" name.
  Result<Ref<K>> Get(const std::string& name) const {
    return detail::TypedOne<K>(*indexer_, *scheme_, lister_.Get(name), name);
  }

 private:
  std::shared_ptr<const kube::Indexer> indexer_;
  kube::GenericNamespaceLister lister_;
  const kube::Scheme* scheme_;
};

template <class K>
class Lister {
 public:
  Lister(std::shared_ptr<const kube::Indexer> indexer, const kube::Scheme* scheme)
      : indexer_(indexer), lister_(std::move(indexer), NotFoundResource<K>()), scheme_(scheme) {}
  // Every cached object whose labels match, in every namespace.
  Result<std::vector<Ref<K>>> List(const kube::LabelSelector& selector = {}) const {
    return detail::TypedAll<K>(*indexer_, *scheme_, lister_.List(selector));
  }
  // Cluster-scoped kinds: the object keyed by its name.
  Result<Ref<K>> Get(const std::string& name) const
    requires(!Namespaced<K>)
  {
    return detail::TypedOne<K>(*indexer_, *scheme_, lister_.Get(name), name);
  }
  // Namespaced kinds: the lister of one namespace.
  NamespaceLister<K> Namespace(const std::string& ns) const
    requires Namespaced<K>
  {
    return NamespaceLister<K>(indexer_, scheme_, ns);
  }

 private:
  std::shared_ptr<const kube::Indexer> indexer_;
  kube::GenericLister lister_;
  const kube::Scheme* scheme_;
};

}  // namespace orvane::crd::gen
