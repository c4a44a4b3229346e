// Statements put together from fixed text with bound values, shared by the
// stores that build their conditions at run time: the bound values in
// placeholder order, AND-joined conditions, the page cut of a listing, a
// NULL-aware read of a text column, counting rows and running a statement
// without results. Input goes into the bound values only, never into the
// text.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <soci/soci.h>

#include "internal/infra/db/db.h"
#include "internal/infra/db/dialect.h"
#include "internal/infra/db/soci_types.h"

namespace orvane::repository::sql {

// The bound values of one statement. Add returns the placeholder of the
// value it took; values stay at one address (a deque) until the Args goes.
class Args {
 public:
  using Value = std::variant<std::string, long long, types::Time>;

  std::string Add(Value v) {
    values_.push_back(std::move(v));
    return db::Placeholder(static_cast<int>(values_.size()));
  }
  // "(:1, :2, ...)" over the values; the lists passed here are never empty.
  template <class T>
  std::string AddList(const std::vector<T>& values) {
    std::string out = "(";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ", ";
      out += Add(Value(values[i]));
    }
    return out + ")";
  }
  void BindTo(soci::statement& st) const {
    for (const Value& v : values_) std::visit([&st](const auto& x) { st.exchange(soci::use(x)); }, v);
  }

 private:
  std::deque<Value> values_;
};

// Conditions joined by AND, with their bound values.
struct Where {
  Args args;
  std::vector<std::string> clauses;

  void Add(std::string clause) { clauses.push_back(std::move(clause)); }
  void Eq(const char* column, Args::Value v) { Add(std::string(column) + " = " + args.Add(std::move(v))); }
  // " WHERE a AND b ...", empty without conditions.
  std::string Sql() const {
    std::string out;
    for (size_t i = 0; i < clauses.size(); ++i) out += (i == 0 ? " WHERE " : " AND ") + clauses[i];
    return out;
  }
};

// LIMIT and OFFSET of a page, their values added to args. Page 1 of size -1
// is every row; any other pair reads at most pageSize rows after
// pageSize * (page - 1). A negative size sets no limit and an offset below 1
// skips nothing, so no pair of numbers makes the statement invalid (a
// negative LIMIT or OFFSET is a syntax error on both engines).
inline std::string PageClause(int page, int pageSize, Args& args) {
  if (page == 1 && pageSize == -1) return "";
  std::string out;
  if (pageSize >= 0) out += " LIMIT " + args.Add(static_cast<long long>(pageSize));
  const long long offset = static_cast<long long>(pageSize) * (static_cast<long long>(page) - 1);
  if (pageSize > 0 && offset > 0) out += " OFFSET " + args.Add(offset);
  return out;
}

// The part of an already ordered list that PageClause's page would read:
// page 1 with page size -1 is all of it; otherwise at most pageSize items
// (a negative size: no limit) after pageSize * (page - 1) (when positive).
template <class T>
std::span<T> PageOfList(std::span<T> all, int page, int pageSize) {
  if (page == 1 && pageSize == -1) return all;
  const auto size = static_cast<long long>(all.size());
  long long offset = static_cast<long long>(pageSize) * (static_cast<long long>(page) - 1);
  if (pageSize <= 0 || offset < 0) offset = 0;
  if (offset >= size) return {};
  const long long count = pageSize < 0 ? size - offset : std::min<long long>(pageSize, size - offset);
  return all.subspan(static_cast<size_t>(offset), static_cast<size_t>(count));
}

// A text column read with its indicator: absent when the column is NULL.
inline std::optional<std::string> Nullable(const std::string& text, soci::indicator ind) {
  if (ind == soci::i_null) return std::nullopt;
  return text;
}

// The number of rows of `table` that meet `w`.
inline Result<long long> Count(db::Session& s, const std::string& table, const Where& w) {
  long long n = 0;
  auto r = s.RunOnce(
      "SELECT COUNT(*) FROM " + table + w.Sql(),
      [&](soci::statement& st) {
        st.exchange(soci::into(n));
        w.args.BindTo(st);
      },
      [](soci::statement& st) { st.execute(true); });
  if (!r) return std::unexpected(r.error());
  return n;
}

// Runs a statement without results.
inline Result<void> Execute(db::Session& s, const std::string& statement, const Args& args) {
  return s.RunOnce(
      statement, [&](soci::statement& st) { args.BindTo(st); }, [](soci::statement& st) { st.execute(true); });
}

}  // namespace orvane::repository::sql
