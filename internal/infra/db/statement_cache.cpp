#include "internal/infra/db/statement_cache.h"

#include <utility>

namespace orvane::db {

soci::statement* StatementCache::Find(const std::string& text) {
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->statement.get();
}

soci::statement& StatementCache::Keep(const std::string& text, std::unique_ptr<soci::statement> st) {
  Drop(text);
  while (by_text_.size() >= kCapacity) {
    by_text_.erase(order_.back().text);
    order_.pop_back();  // deallocates it on the server
  }
  order_.push_front(Entry{text, std::move(st)});
  by_text_.emplace(text, order_.begin());
  return *order_.front().statement;
}

void StatementCache::Drop(const std::string& text) {
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return;
  order_.erase(it->second);
  by_text_.erase(it);
}

bool StatementCache::ServerPrepared(const std::string& name) const {
  for (const auto& n : server_prepared_) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace orvane::db
