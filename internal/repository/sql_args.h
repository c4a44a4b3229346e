// Statements put together from fixed text with bound values, shared by the
// stores that build their conditions at run time: the bound values in
// placeholder order, a NULL-aware read of a text column, and running a
// statement without results. Input goes into the bound values only, never
// into the text.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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
  void BindTo(soci::statement& st) const {
    for (const Value& v : values_) std::visit([&st](const auto& x) { st.exchange(soci::use(x)); }, v);
  }

 private:
  std::deque<Value> values_;
};

// A text column read with its indicator: absent when the column is NULL.
inline std::optional<std::string> Nullable(const std::string& text, soci::indicator ind) {
  if (ind == soci::i_null) return std::nullopt;
  return text;
}

// Runs a statement without results.
inline Result<void> Execute(db::Session& s, const std::string& statement, const Args& args) {
  return s.Run([&](soci::session& session) {
    soci::statement st(session);
    args.BindTo(st);
    st.alloc();
    st.prepare(statement);
    st.define_and_bind();
    st.execute(true);
  });
}

}  // namespace orvane::repository::sql
