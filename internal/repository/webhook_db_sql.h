// The SQL pieces the webhook and delivery-record stores share beyond
// sql_args.h: their paging clause, inserts that give the new id, and the
// refusal of NUL characters.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <soci/soci.h>

#include "internal/infra/db/db.h"
#include "internal/infra/db/dialect.h"
#include "internal/infra/db/soci_types.h"
#include "internal/repository/sql_args.h"

namespace orvane::repository::webhook_sql {

using sql::Args;
using sql::Count;
using sql::Execute;
using sql::Nullable;
using sql::Where;

// Page 1 of size -1 is every row; otherwise at most pageSize rows (a size of
// 0 or below: no limit) after pageSize * (page - 1) rows (0 or below: none).
// A negative LIMIT or OFFSET is a syntax error on both engines, hence the
// conditions.
inline std::string PageClause(long long page, long long pageSize, Args& args) {
  if (page == 1 && pageSize == -1) return "";
  std::string out;
  if (pageSize > 0) out += " LIMIT " + args.Add(pageSize);
  // The product of two 64-bit values could overflow: beyond any table size,
  // so an offset that large simply gives no rows.
  long long offset = 0;
  if (pageSize > 0 && page > 1) {
    offset = (page - 1) > (1LL << 40) / pageSize ? (1LL << 40) : pageSize * (page - 1);
  }
  if (pageSize > 0 && offset > 0) out += " OFFSET " + args.Add(offset);
  return out;
}

// Inserts with the given statement (columns without id) and gives the id
// the database assigned.
template <class Bind>
Result<long long> InsertReturningId(db::Session& s, const std::string& insert, Bind bind) {
  const bool postgres = s.dialect() == db::Dialect::kPostgres;
  long long id = 0;
  auto r = s.Run([&](soci::session& sql) {
    if (postgres) {
      soci::statement st(sql);
      bind(st);
      st.exchange(soci::into(id));
      st.alloc();
      st.prepare(insert + " RETURNING id");
      st.define_and_bind();
      st.execute(true);
      return;
    }
    soci::statement st(sql);
    bind(st);
    st.alloc();
    st.prepare(insert);
    st.define_and_bind();
    st.execute(true);
    // The id this connection's last insert was given.
    sql << "SELECT LAST_INSERT_ID()", soci::into(id);
  });
  if (!r) return std::unexpected(r.error());
  return id;
}

// Text that reaches the database must hold no NUL: PostgreSQL refuses it and
// MariaDB keeps only what comes before it.
inline Result<void> RefuseNul(std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  for (const auto& [name, text] : fields) {
    if (text->find('\0') != std::string::npos) return Fail(std::string(name) + " must not contain a NUL character");
  }
  return Ok();
}

}  // namespace orvane::repository::webhook_sql
