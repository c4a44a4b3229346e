// The statements one connection keeps prepared on its server, by text, so
// that a statement run again is only executed: no parse, no plan, and on
// PostgreSQL one round trip instead of prepare, execute and deallocate.
// The connection keeps the most recently used kCapacity texts; the least
// recently used one is dropped (deallocated) to make room.
//
// A kept statement holds no bindings between runs: each run exchanges its
// own values and row variables and clears them when it ends.
#pragma once

#include <soci/soci.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::db {

class StatementCache {
 public:
  static constexpr size_t kCapacity = 64;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The kept statement of `text`, now the most recently used; null when
  // none is kept.
  soci::statement* Find(const std::string& text);
  // Keeps a statement prepared from `text` (replacing one of the same text).
  soci::statement& Keep(const std::string& text, std::unique_ptr<soci::statement> st);
  // Drops the statement of `text`, after a run that failed part way.
  void Drop(const std::string& text);
  size_t size() const { return by_text_.size(); }

  // Statements prepared on the connection by name outside SOCI (see
  // read_together.h); they live as long as the connection.
  bool ServerPrepared(const std::string& name) const;
  void NoteServerPrepared(std::string name) { server_prepared_.push_back(std::move(name)); }

 private:
  struct Entry {
    std::string text;
    std::unique_ptr<soci::statement> statement;
  };
  // Most recently used first.
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_text_;
  std::vector<std::string> server_prepared_;
};

}  // namespace orvane::db
