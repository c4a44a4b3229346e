// What the audit stores share about the two record tables: their names and
// columns, reading a row, the conditions of a query, and the clean-up of
// texts before they are stored. Platform rows (domain::Audit) have one
// column more than Kubernetes rows (q_product); the rest is the same.
#pragma once

#include <soci/soci.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/domain/audit_store.h"
#include "internal/infra/db/db.h"
#include "internal/infra/db/soci_types.h"
#include "internal/repository/sql_args.h"

namespace orvane::repository::audit_db {

template <class Row>
inline constexpr bool kHasProduct = std::is_same_v<Row, domain::Audit>;

template <class Row>
std::string_view TableOf() {
  return kHasProduct<Row> ? "audits" : "kube_audits";
}

// "user" is reserved in PostgreSQL and quoted on both dialects.
inline std::string UserColumn(db::Dialect d) { return d == db::Dialect::kPostgres ? "\"user\"" : "`user`"; }

// The columns of a list or export (no detail), in the order Read takes them.
template <class Row>
std::string ListColumns(db::Dialect d) {
  std::string cols = "id, audit_name, resource_type, resource_name, cluster_name, status, " + UserColumn(d) +
                     ", client, ip, ";
  if constexpr (kHasProduct<Row>) cols += "q_product, ";
  return cols + "created_at";
}

// Reads the columns of ListColumns (and detail with `withDetail`) into one
// reused buffer; Take copies the current row out.
template <class Row>
class RowReader {
 public:
  explicit RowReader(bool withDetail) : withDetail_(withDetail) {}

  void Bind(soci::statement& st) {
    st.exchange(soci::into(id_));
    st.exchange(soci::into(row_.AuditName));
    st.exchange(soci::into(row_.ResourceType));
    st.exchange(soci::into(row_.ResourceName));
    st.exchange(soci::into(row_.ClusterName));
    st.exchange(soci::into(status_));
    st.exchange(soci::into(row_.User));
    st.exchange(soci::into(row_.Client));
    st.exchange(soci::into(row_.Ip));
    if constexpr (kHasProduct<Row>) st.exchange(soci::into(row_.QProduct));
    st.exchange(soci::into(row_.CreatedAt));
    if (withDetail_) st.exchange(soci::into(row_.Detail));
  }
  Row Take() {
    Row out = row_;
    out.Id = static_cast<int64_t>(id_);
    out.Status = status_;
    return out;
  }

 private:
  bool withDetail_;
  long long id_ = 0;
  int status_ = 0;
  Row row_;
};

// Runs a query of Row columns and collects its rows, in the query's order.
// Only the first `keep` rows are kept; `fetched` (when given) receives the
// number of rows the query gave, kept or not.
template <class Row>
Result<std::vector<Row>> QueryRows(db::Session& s, const std::string& text, const sql::Args& args,
                                   bool withDetail, size_t keep = static_cast<size_t>(-1), size_t* fetched = nullptr) {
  std::vector<Row> out;
  size_t seen = 0;
  auto r = s.Run([&](soci::session& session) {
    RowReader<Row> reader(withDetail);
    soci::statement st(session);
    args.BindTo(st);
    reader.Bind(st);
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    if (st.execute(true)) {
      do {
        if (seen++ < keep) out.push_back(reader.Take());
      } while (st.fetch());
    }
  });
  if (fetched) *fetched = seen;
  if (!r) return std::unexpected(r.error());
  return out;
}

// The first column of the only row as an integer.
inline Result<long long> QueryNumber(db::Session& s, const std::string& text, const sql::Args& args) {
  long long n = 0;
  auto r = s.Run([&](soci::session& session) {
    soci::statement st(session);
    args.BindTo(st);
    st.exchange(soci::into(n));
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    st.execute(true);
  });
  if (!r) return std::unexpected(r.error());
  return n;
}

// The first column of every row as an integer.
inline Result<std::vector<long long>> QueryNumbers(db::Session& s, const std::string& text, const sql::Args& args) {
  std::vector<long long> out;
  auto r = s.Run([&](soci::session& session) {
    long long n = 0;
    soci::statement st(session);
    args.BindTo(st);
    st.exchange(soci::into(n));
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    if (st.execute(true)) {
      do out.push_back(n);
      while (st.fetch());
    }
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// "col IN (:n, ...)" over the ids.
inline std::string IdsIn(const std::vector<long long>& ids, sql::Args& args) {
  std::string text = "id IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += args.Add(ids[i]);
  }
  return text + ")";
}

// The current time in UTC minus `days` days, at the columns' precision.
types::Time DaysAgo(int64_t days);

// " WHERE ..." of a list or export of Row: the time window, the product
// code (platform rows), the status and the text conditions. `textSet` tells
// whether a text condition was added (the fuzzy cap depends on it).
template <class Row>
std::string QueryWhere(db::Dialect d, const domain::AuditQuery& q, sql::Args& args, bool& textSet);

// The window of the reports: [start, end] in Unix seconds, or the last day
// when either is 0.
std::string ReportWhere(int64_t start, int64_t end, sql::Args& args);

// The text as the column keeps it: bytes that are no UTF-8 become U+FFFD,
// NUL characters are dropped (PostgreSQL text cannot hold them), and at most
// `maxChars` characters are kept (0: no limit).
std::string CleanText(std::string_view text, size_t maxChars);

}  // namespace orvane::repository::audit_db
