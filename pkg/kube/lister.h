// Generic listers: Get and List answered from an informer's cache, never from
// the server. Results are the shared cached objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/kube/indexer.h"
#include "pkg/kube/selector.h"
#include "pkg/kube/status_error.h"

namespace orvane::kube {

class GenericNamespaceLister {
 public:
  GenericNamespaceLister(std::shared_ptr<const Indexer> indexer, GroupResource resource, std::string ns)
      : indexer_(std::move(indexer)), resource_(std::move(resource)), ns_(std::move(ns)) {}
  // Objects of the namespace matching the selector; the empty namespace lists all.
  Result<std::vector<ObjectPtr>> List(const LabelSelector& selector = {}) const;
  // The object "namespace/name", or the not-found error of the group resource.
  Result<ObjectPtr> Get(const std::string& name) const;

 private:
  std::shared_ptr<const Indexer> indexer_;
  GroupResource resource_;
  std::string ns_;
};

class GenericLister {
 public:
  GenericLister(std::shared_ptr<const Indexer> indexer, GroupResource resource)
      : indexer_(std::move(indexer)), resource_(std::move(resource)) {}
  // Every cached object matching the selector, in no fixed order.
  Result<std::vector<ObjectPtr>> List(const LabelSelector& selector = {}) const;
  // The object keyed by `name` alone (cluster-scoped kinds).
  Result<ObjectPtr> Get(const std::string& name) const;
  GenericNamespaceLister ByNamespace(const std::string& ns) const { return {indexer_, resource_, ns}; }

 private:
  std::shared_ptr<const Indexer> indexer_;
  GroupResource resource_;
};

// Listers of a kind's C++ type over an indexer built with a decoder
// (InformerOptions::decoder = DecoderFor<T>()): the results are the shared
// decoded objects, made once per change, not per call.
template <class T>
class TypedNamespaceLister {
 public:
  TypedNamespaceLister(std::shared_ptr<const Indexer> indexer, GroupResource resource, std::string ns)
      : json_(indexer, resource, ns), indexer_(std::move(indexer)), resource_(std::move(resource)), ns_(std::move(ns)) {}
  Result<std::vector<std::shared_ptr<const T>>> List(const LabelSelector& selector = {}) const {
    auto objs = json_.List(selector);
    if (!objs) return std::unexpected(objs.error());
    return Typed(*indexer_, *objs);
  }
  Result<std::shared_ptr<const T>> Get(const std::string& name) const {
    auto obj = json_.Get(name);
    if (!obj) return std::unexpected(obj.error());
    auto typed = indexer_->GetTypedByKey<T>(ObjectKey(**obj));
    if (!typed) return Fail(NewNotFound(resource_, name));
    return typed;
  }

  static std::vector<std::shared_ptr<const T>> Typed(const Indexer& idx, const std::vector<ObjectPtr>& objs) {
    std::vector<std::shared_ptr<const T>> out;
    out.reserve(objs.size());
    for (const auto& o : objs) {
      if (auto t = idx.GetTypedByKey<T>(ObjectKey(*o))) out.push_back(std::move(t));
    }
    return out;
  }

 private:
  GenericNamespaceLister json_;
  std::shared_ptr<const Indexer> indexer_;
  GroupResource resource_;
  std::string ns_;
};

template <class T>
class TypedLister {
 public:
  TypedLister(std::shared_ptr<const Indexer> indexer, GroupResource resource)
      : json_(indexer, resource), indexer_(std::move(indexer)), resource_(std::move(resource)) {}
  Result<std::vector<std::shared_ptr<const T>>> List(const LabelSelector& selector = {}) const {
    auto objs = json_.List(selector);
    if (!objs) return std::unexpected(objs.error());
    return TypedNamespaceLister<T>::Typed(*indexer_, *objs);
  }
  // Cluster-scoped kinds: the object keyed by `name` alone.
  Result<std::shared_ptr<const T>> Get(const std::string& name) const {
    auto obj = json_.Get(name);
    if (!obj) return std::unexpected(obj.error());
    auto typed = indexer_->GetTypedByKey<T>(name);
    if (!typed) return Fail(NewNotFound(resource_, name));
    return typed;
  }
  TypedNamespaceLister<T> ByNamespace(const std::string& ns) const { return {indexer_, resource_, ns}; }

 private:
  GenericLister json_;
  std::shared_ptr<const Indexer> indexer_;
  GroupResource resource_;
};

}  // namespace orvane::kube
