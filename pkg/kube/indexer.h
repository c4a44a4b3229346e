// The thread-safe object cache behind informers and listers: objects keyed by
// "namespace/name" (or "name"), with named secondary indexes. Objects are
// shared, immutable snapshots: readers get the cached object itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/kube/object.h"

namespace orvane::kube {

using ObjectPtr = std::shared_ptr<const Object>;

using IndexFunc = std::function<std::vector<std::string>(const Object&)>;
using Indexers = std::map<std::string, IndexFunc>;

inline constexpr const char* kNamespaceIndex = "namespace";
// The object's metadata namespace (empty for cluster-scoped objects).
std::vector<std::string> MetaNamespaceIndexFunc(const Object& obj);
// The indexers every informer gets: the "namespace" index alone.
Indexers NamespaceIndexers();

// Turns a cached JSON object into a kind's C++ object, once per change, so
// typed listers hand out shared typed objects; null when it cannot decode.
using TypedDecoder = std::function<std::shared_ptr<const void>(const Object&)>;

class Indexer {
 public:
  explicit Indexer(Indexers indexers = {}, TypedDecoder decoder = nullptr);

  void Add(ObjectPtr obj);  // insert or replace under its key
  void Update(ObjectPtr obj) { Add(std::move(obj)); }
  void Delete(const std::string& key);
  // Replaces the whole content.
  void Replace(std::vector<ObjectPtr> objects);

  // The object under `key`, or null.
  ObjectPtr GetByKey(const std::string& key) const;
  std::vector<ObjectPtr> List() const;
  std::vector<std::string> ListKeys() const;
  size_t Size() const;
  // Objects whose index `name` yields `value`; unknown index: an error.
  Result<std::vector<ObjectPtr>> ByIndex(const std::string& name, const std::string& value) const;
  // Adds indexers; existing objects are indexed at once.
  Result<void> AddIndexers(const Indexers& more);

  // The decoded forms (with a decoder only; objects that did not decode are left out).
  template <class T>
  std::shared_ptr<const T> GetTypedByKey(const std::string& key) const {
    return std::static_pointer_cast<const T>(TypedByKey(key));
  }
  template <class T>
  std::vector<std::shared_ptr<const T>> ListTyped() const {
    return Cast<T>(TypedList(nullptr));
  }
  template <class T>
  Result<std::vector<std::shared_ptr<const T>>> ByIndexTyped(const std::string& name, const std::string& value) const {
    auto objs = ByIndex(name, value);
    if (!objs) return std::unexpected(objs.error());
    return Cast<T>(TypedList(&*objs));
  }
  bool HasDecoder() const { return decoder_ != nullptr; }

 private:
  template <class T>
  static std::vector<std::shared_ptr<const T>> Cast(std::vector<std::shared_ptr<const void>> in) {
    std::vector<std::shared_ptr<const T>> out;
    out.reserve(in.size());
    for (auto& p : in) out.push_back(std::static_pointer_cast<const T>(std::move(p)));
    return out;
  }
  std::shared_ptr<const void> TypedByKey(const std::string& key) const;
  // The decoded forms of `only` (all objects when null).
  std::vector<std::shared_ptr<const void>> TypedList(const std::vector<ObjectPtr>* only) const;
  void IndexLocked(const std::string& key, const Object* old_obj, const Object* new_obj);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ObjectPtr> items_;
  TypedDecoder decoder_;
  std::unordered_map<std::string, std::shared_ptr<const void>> typed_;
  Indexers indexers_;
  // index name -> value -> keys
  std::map<std::string, std::unordered_map<std::string, std::set<std::string>>> indices_;
};

}  // namespace orvane::kube
