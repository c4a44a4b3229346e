/*
 * Holds the current objects by key, with their decoded forms and the secondary indexes kept in
 * step under one reader-writer lock. Writers run the decoder before taking the lock, then update
 * all three maps together, so a reader never sees half a change. Readers copy shared pointers out,
 * and these stay valid after an object is replaced or deleted. Index functions run under the
 * exclusive lock, so they must not call back into the same Indexer.
 */
#include "pkg/kube/indexer.h"

#include <mutex>

#include "pkg/base/gofmt.h"

namespace orvane::kube {

// Always one value, so an object without a namespace is filed under the empty string.
std::vector<std::string> MetaNamespaceIndexFunc(const Object& obj) { return {meta::Namespace(obj)}; }

Indexers NamespaceIndexers() { return {{kNamespaceIndex, MetaNamespaceIndexFunc}}; }

Indexer::Indexer(Indexers indexers, TypedDecoder decoder)
    : decoder_(std::move(decoder)), indexers_(std::move(indexers)) {}

std::shared_ptr<const void> Indexer::TypedByKey(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = typed_.find(key);
  return it == typed_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const void>> Indexer::TypedList(const std::vector<ObjectPtr>* only) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const void>> out;
  // Looks up the typed form by key under a fresh lock. An object deleted since `only` was gathered
  // is left out, and a replaced one appears in its newer form.
  if (only) {
    for (const auto& o : *only) {
      auto it = typed_.find(ObjectKey(*o));
      if (it != typed_.end()) out.push_back(it->second);
    }
    return out;
  }
  out.reserve(typed_.size());
  for (const auto& [k, v] : typed_) out.push_back(v);
  return out;
}

// Needs `mu_` held exclusively. A null `old_obj` means an insert, a null `new_obj` a removal. Old
// values go first, so one that both versions share is put back: moving "a/x" from value v1 to v2
// takes the key out of v1's set and adds it to v2's.
void Indexer::IndexLocked(const std::string& key, const Object* old_obj, const Object* new_obj) {
  for (const auto& [name, fn] : indexers_) {
    auto& index = indices_[name];
    if (old_obj) {
      for (const auto& v : fn(*old_obj)) {
        auto it = index.find(v);
        if (it == index.end()) continue;
        it->second.erase(key);
        // Dropping empty sets keeps the index from growing with values no object has any more.
        if (it->second.empty()) index.erase(it);
      }
    }
    if (new_obj) {
      for (const auto& v : fn(*new_obj)) index[v].insert(key);
    }
  }
}

void Indexer::Add(ObjectPtr obj) {
  if (!obj) return;
  std::string key = ObjectKey(*obj);
  std::shared_ptr<const void> typed = decoder_ ? decoder_(*obj) : nullptr;
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  // This copy keeps the previous object alive until its index values have been removed.
  ObjectPtr old = it != items_.end() ? it->second : nullptr;
  IndexLocked(key, old.get(), obj.get());
  items_[key] = std::move(obj);
  // An object that cannot be decoded loses its earlier typed form too, so typed readers do not get
  // a stale version.
  if (typed) typed_[key] = std::move(typed);
  else typed_.erase(key);
}

void Indexer::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  // An unknown key is ignored.
  if (it == items_.end()) return;
  IndexLocked(key, it->second.get(), nullptr);
  items_.erase(it);
  typed_.erase(key);
}

// Decodes everything before taking the lock, then swaps the content in one step, so readers see
// either the old set or the new one. Null entries are skipped.
void Indexer::Replace(std::vector<ObjectPtr> objects) {
  std::vector<std::shared_ptr<const void>> typed(objects.size());
  if (decoder_) {
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]) typed[i] = decoder_(*objects[i]);
    }
  }
  std::unique_lock lock(mu_);
  items_.clear();
  indices_.clear();
  typed_.clear();
  for (size_t i = 0; i < objects.size(); ++i) {
    auto& obj = objects[i];
    if (!obj) continue;
    std::string key = ObjectKey(*obj);
    // The indexes were just cleared, so there is no old object to remove.
    IndexLocked(key, nullptr, obj.get());
    items_[key] = std::move(obj);
    if (typed[i]) typed_[key] = std::move(typed[i]);
  }
}

ObjectPtr Indexer::GetByKey(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<ObjectPtr> Indexer::List() const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(v);
  return out;
}

std::vector<std::string> Indexer::ListKeys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

size_t Indexer::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

Result<std::vector<ObjectPtr>> Indexer::ByIndex(const std::string& name, const std::string& value) const {
  std::shared_lock lock(mu_);
  if (!indexers_.count(name)) return Fail(gofmt::Sprintf("Index with name %s does not exist", name));
  std::vector<ObjectPtr> out;
  auto idx = indices_.find(name);
  // An index that is registered but still has no entries, as after replacing with an empty list,
  // gives an empty result instead of an error.
  if (idx == indices_.end()) return out;
  auto keys = idx->second.find(value);
  if (keys == idx->second.end()) return out;
  for (const auto& k : keys->second) {
    auto it = items_.find(k);
    // The key set is ordered, so the objects come out sorted by key, unlike List, which follows
    // the hash map.
    if (it != items_.end()) out.push_back(it->second);
  }
  return out;
}

Result<void> Indexer::AddIndexers(const Indexers& more) {
  std::unique_lock lock(mu_);
  // All names are checked before anything is added, so a conflict leaves the indexers unchanged.
  for (const auto& [name, fn] : more) {
    if (indexers_.count(name)) return Fail(gofmt::Sprintf("indexer conflict: %v", name));
  }
  for (const auto& [name, fn] : more) {
    indexers_[name] = fn;
    auto& index = indices_[name];
    for (const auto& [key, obj] : items_) {
      for (const auto& v : fn(*obj)) index[v].insert(key);
    }
  }
  return Ok();
}

}  // namespace orvane::kube
