/*
 * Keeps computed id sets in a list ordered by use, with a map from key to list position, all under
 * one mutex. Both find and keep first call adopt, which empties the cache when the caller's
 * snapshots differ from the held ones, so sets of different snapshots never mix.
 */
#include "internal/authz/authz_list_set_cache.h"

namespace orvane::repository::authz {

listSetCache::listSetCache(size_t maxSets, size_t maxIds) : maxSets_(maxSets), maxIds_(maxIds) {}

std::string listSetCache::keyOf(char kind, std::string_view permission,
                                std::span<const domain::authzkey::hashedKey> keys) {
  // Each part with its length first, so that no two lists of texts give
  // the same key.
  auto add = [](std::string& out, std::string_view text) {
    // The texts "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc".
    out += std::to_string(text.size());
    out += ':';
    out += text;
  };
  std::string out(1, kind);
  size_t room = 1 + permission.size() + 8;
  for (const auto& k : keys) room += k.text.size() + 8;
  out.reserve(room);
  add(out, permission);
  for (const auto& k : keys) add(out, k.text);
  return out;
}

void listSetCache::adopt(const sources& from) {
  if (roles_.is(from.roles) && folders_.is(from.folders) && workspaces_.is(from.workspaces)) return;
  order_.clear();
  byKey_.clear();
  ids_ = 0;
  roles_ = {from.roles.get(), from.roles};
  folders_ = {from.folders.get(), from.folders};
  workspaces_ = {from.workspaces.get(), from.workspaces};
}

listSetCache::idSet listSetCache::find(const sources& from, const std::string& key) {
  std::lock_guard lock(mu_);
  adopt(from);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return nullptr;
  // Splicing moves the node without invalidating the iterator that byKey_ holds.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->set;
}

void listSetCache::keep(const sources& from, const std::string& key, idSet set) {
  if (!set || set->size() > maxIds_) return;
  std::lock_guard lock(mu_);
  adopt(from);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    // The replaced set's ids leave the total before the new ones are added.
    ids_ -= it->second->set->size();
    order_.erase(it->second);
    byKey_.erase(it);
  }
  ids_ += set->size();
  order_.push_front({key, std::move(set)});
  byKey_.emplace(key, order_.begin());
  // Eviction starts at the back; the new set is in front and within maxIds_ by itself, so the id
  // bound never drops it.
  while (!order_.empty() && (order_.size() > maxSets_ || ids_ > maxIds_)) {
    ids_ -= order_.back().set->size();
    byKey_.erase(order_.back().key);
    order_.pop_back();
  }
}

size_t listSetCache::sets() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace orvane::repository::authz
