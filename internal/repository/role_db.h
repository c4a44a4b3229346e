// The role store over table roles, and the statement helpers it shares with
// the platform bindings store (members_roles_db.cpp).
#pragma once

#include <soci/soci.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/domain/role_repository.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

class RoleDBRepository : public domain::IRoleRepository {
 public:
  explicit RoleDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<void> CreateRole(const Context& ctx, const domain::Role& param) override;
  Result<void> DeleteRole(const Context& ctx, const std::string& name) override;
  Result<domain::Role> GetRole(const Context& ctx, const domain::Role& param) override;
  Result<std::vector<domain::Role>> ListAllRoles(const Context& ctx) override;
  Result<domain::RoleNamePage> ListRoleNames(const Context& ctx, const std::string& search, int page, int pageSize,
                                             const std::string& authScope) override;
  Result<domain::RolePage> ListRoles(const Context& ctx, const std::string& roleType, const std::string& authScope,
                                     const std::string& search, int page, int pageSize) override;
  Result<void> UpdateRole(const Context& ctx, const domain::Role& param) override;

 private:
  db::DBPtr db_;
};

namespace roledb {

// Values bound to the placeholders of one statement. Add gives the named
// placeholder to write into the statement text, once; the value itself never
// becomes part of the text. Values live in a deque so that their addresses
// stay put while SOCI refers to them.
class Binds {
 public:
  std::string Add(std::string value);
  std::string Add(long long value);
  std::string Add(types::Time value);
  // Placeholders for every value, joined by ", " (for IN lists).
  std::string AddList(const std::vector<std::string>& values);
  void UseAll(soci::statement& st);

 private:
  std::string Next();
  static std::string Name(size_t i);
  std::deque<std::variant<std::string, long long, types::Time>> values_;
};

// Runs a statement with its bound values. `into` binds the row variables
// (may be empty for statements without rows); `reset` clears them before
// each row is read (a NULL read leaves a variable as it was) and `row` is
// called once per row read.
Result<void> Select(db::Session& s, const std::string& text, Binds& binds,
                    const std::function<void(soci::statement&)>& into, const std::function<void()>& reset,
                    const std::function<void()>& row);
// Select for a text that repeats from call to call (a fixed set of
// conditions, no lists of values): prepared once per connection where the
// driver allows it.
Result<void> SelectKept(db::Session& s, const std::string& text, Binds& binds,
                        const std::function<void(soci::statement&)>& into, const std::function<void()>& reset,
                        const std::function<void()>& row);
// The single number a counting statement gives.
Result<int64_t> Count(db::Session& s, const std::string& text, Binds& binds);
// Runs a statement that changes rows; gives how many it changed.
Result<int64_t> Change(db::Session& s, const std::string& text, Binds& binds);

// The roles among `names` that exist, name to scope, each row locked
// against a delete until tx ends (a shared lock: grants of one role do not
// wait for each other). A write that binds a role reads it here, inside its
// transaction, so that a role cannot be deleted between the check and the
// new binding. Names compare exactly. No names: an empty map, no statement.
Result<std::map<std::string, std::string>> LockRoles(db::Session& tx, const std::vector<std::string>& names);

// The end of an INSERT into a binding table that makes a row the table's
// unique key already holds a no-op instead of an error.
std::string IgnoreDuplicateBinding(db::Dialect d);

// The columns of roles, qualified, with NULL texts read as empty, in the
// order IntoRole reads them.
extern const std::string kRoleColumns;
void IntoRole(soci::statement& st, domain::Role& role);


// How a listing reads its page: the number of rows to skip and at most how
// many to read (negative: no limit).
struct Window {
  int64_t offset = 0;
  int64_t limit = -1;
};
// The window of a page number and size: page 1 with size -1 is every row;
// otherwise size * (page - 1) rows are skipped. A negative offset is taken as
// 0 and a negative size as no limit.
Window PageWindow(int page, int pageSize);
// The window of an offset and a limit passed as such.
Window OffsetWindow(int offset, int limit);
// " LIMIT ... OFFSET ..." with bound numbers ("" for the whole list).
std::string LimitClause(const Window& w, Binds& binds);

// The rows of an already read list that a window covers (a copy).
template <class T>
std::vector<T> Cut(const std::vector<T>& rows, const Window& w) {
  auto size = static_cast<int64_t>(rows.size());
  if (w.offset >= size) return {};
  int64_t end = w.limit < 0 ? size : std::min(size, w.offset + w.limit);
  return std::vector<T>(rows.begin() + w.offset, rows.begin() + end);
}

}  // namespace roledb
}  // namespace orvane::repository
