// The API server's reads of the record tables: pages, details, exports and
// the two reports.
#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <optional>

#include "internal/infra/errs/code_error.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/repository/audit_db.h"
#include "internal/repository/audit_db_rows.h"

namespace orvane::repository {
namespace {

using audit_db::ListColumns;
using audit_db::QueryNumber;
using audit_db::QueryNumbers;
using audit_db::QueryRows;
using audit_db::TableOf;

// Three statements share one session: the total, the ids of the page, then the full rows of those
// ids. Each one can fail on its own, and its error is returned at once. A negative size asks for
// all rows, and an offset of zero or less starts at the newest.
template <class Row>
Result<domain::AuditPage<Row>> ListAuditPage(db::DB& db, const Context& ctx, const domain::AuditQuery& q, int64_t offset,
                                        int64_t size) {
  auto s = db.Session(ctx);
  if (!s) return std::unexpected(s.error());
  const std::string table(TableOf<Row>());
  sql::Args args;
  // Set by QueryWhere. The cap on the total below applies only when the search is fuzzy and this
  // flag came back true.
  bool textSet = false;
  const std::string where = audit_db::QueryWhere<Row>(s->dialect(), q, args, textSet);

  std::string count = "SELECT COUNT(*) FROM " + table + where;
  // The filter's values are copied so that each statement adds its own LIMIT and OFFSET values to
  // its own list. Sharing one list would leave the count's cap among the arguments of the page
  // query.
  sql::Args countArgs = args;
  // The inner LIMIT stops the scan once the cap is reached, so the total is then a lower bound.
  // With a cap of 100, for example, 250 matches are reported as 100 and 40 matches as 40.
  if (q.SearchType == static_cast<int32_t>(domain::AuditSearchType::kFuzzy) && textSet) {
    count = "SELECT COUNT(*) FROM (SELECT 1 AS one FROM " + table + where + " LIMIT " +
            countArgs.Add(static_cast<long long>(domain::kFuzzyTotalCap)) + ") AS capped";
  }
  auto total = QueryNumber(*s, count, countArgs);
  if (!total) return std::unexpected(total.error());

  // The page's ids first, from the narrow index on created_at; only those
  // rows are then read.
  std::string page = "SELECT id FROM " + table + where + " ORDER BY created_at DESC, id DESC";
  sql::Args pageArgs = args;
  // A size of 0 still writes LIMIT 0, which finds no ids and ends in the empty page below.
  if (size >= 0) {
    page += " LIMIT " + pageArgs.Add(static_cast<long long>(size));
  } else if (offset > 0 && s->dialect() == db::Dialect::kMysql) {
    page += " LIMIT 18446744073709551615";  // MySQL takes OFFSET only after a LIMIT
  }
  if (offset > 0) page += " OFFSET " + pageArgs.Add(static_cast<long long>(offset));
  auto ids = QueryNumbers(*s, page, pageArgs);
  if (!ids) return std::unexpected(ids.error());
  // With no ids there is nothing to put in the IN list. A page past the last row therefore comes
  // back as a default page, without the total counted above.
  if (ids->empty()) return domain::AuditPage<Row>{};

  sql::Args rowArgs;
  // The order is stated again because an IN list does not return rows in the order of its ids.
  const std::string rows = "SELECT " + ListColumns<Row>(s->dialect()) + " FROM " + table + " WHERE " +
                           audit_db::IdsIn(*ids, rowArgs) + " ORDER BY created_at DESC, id DESC";
  // The last argument says whether the select list ends with the detail column. It must agree with
  // the text: false here, true only in AuditDetailRow.
  auto got = QueryRows<Row>(*s, rows, rowArgs, false);
  if (!got) return std::unexpected(got.error());
  return domain::AuditPage<Row>{.Rows = std::move(*got), .Total = *total};
}

// The rows of an export in batches, newest first. The matching rows are
// counted first, over at most one row past the limit, so that an export
// too large is refused before any row is read. Each batch is then its own
// statement, continuing below the last row of the previous one on the
// export's order (created_at, id): every batch costs the same however deep
// into the export it lies, which an offset would not, and rows stored while
// the export runs, newer than its first row, stay out of it. A connection is
// held only while a batch is read, not while the sink writes it.
template <class Row>
Result<void> ExportAuditBatches(db::DB& db, const Context& ctx, const domain::AuditQuery& q, int64_t rowLimit,
                                size_t batch, const domain::AuditBatchSink<Row>& sink) {
  const std::string table(TableOf<Row>());
  // A batch of 0 would ask for LIMIT 0, get no rows and end the loop as if the export were
  // complete.
  batch = std::max<size_t>(batch, 1);
  size_t take = static_cast<size_t>(rowLimit);
  {
    // This session ends with the block, before the first batch opens its own.
    auto s = db.Session(ctx);
    if (!s) return std::unexpected(s.error());
    sql::Args args;
    bool textSet = false;
    const std::string where = audit_db::QueryWhere<Row>(s->dialect(), q, args, textSet);
    // One row past the limit is enough to tell too many from just enough. With a limit of 1000 the
    // count stops at 1001: exactly 1000 matches pass, while 1001 or more are refused.
    const std::string count = "SELECT COUNT(*) FROM (SELECT 1 AS one FROM " + table + where + " LIMIT " +
                              args.Add(static_cast<long long>(rowLimit + 1)) + ") AS capped";
    auto total = QueryNumber(*s, count, args);
    if (!total) return std::unexpected(total.error());
    if (*total > rowLimit) return Fail(errs::NewI18n(errs::ErrType::AuditExportErr, rpc::Code::kInvalidArgument));
    // A fuzzy text search that passed the limit check is still cut to its newest kFuzzyTotalCap
    // rows, without an error. The refusal above comes first, so a result over the row limit fails
    // and is not cut.
    if (q.SearchType == static_cast<int32_t>(domain::AuditSearchType::kFuzzy) && textSet) {
      take = std::min(take, static_cast<size_t>(domain::kFuzzyTotalCap));
    }
  }
  // Time and id of the last row already read; empty until the first batch is in.
  std::optional<std::pair<types::Time, long long>> after;
  for (size_t sent = 0; sent < take;) {
    // The last batch shrinks to what is left: with 2500 rows to take and a batch of 1000, the loop
    // asks for 1000, 1000 and 500.
    const size_t want = std::min(batch, take - sent);
    std::vector<Row> rows;
    {
      auto s = db.Session(ctx);
      if (!s) return std::unexpected(s.error());
      sql::Args args;
      bool textSet = false;
      // The filter is built anew for every batch, since its placeholders belong to this
      // statement's args. The condition added below starts with AND, so it relies on QueryWhere
      // having written a WHERE clause.
      std::string text = "SELECT " + ListColumns<Row>(s->dialect()) + " FROM " + table +
                         audit_db::QueryWhere<Row>(s->dialect(), q, args, textSet);
      if (after) {
        // Written so that both dialects bound the index range on created_at.
        // Placeholders are numbered as they are added: one statement each.
        const std::string atMost = args.Add(after->first);
        const std::string before = args.Add(after->first);
        const std::string lowerId = args.Add(after->second);
        // The id decides between rows of the same time. After a last row at 10:00 with id 7, the
        // row at 10:00 with id 5 and one at 09:59 with id 12 follow, while ids 7 and 9 at 10:00
        // are left out. Without the id part, rows sharing a time would be lost or sent twice at a
        // batch border.
        text += " AND created_at <= " + atMost + " AND (created_at < " + before + " OR id < " + lowerId + ")";
      }
      text += " ORDER BY created_at DESC, id DESC LIMIT " + args.Add(static_cast<long long>(want));
      auto got = QueryRows<Row>(*s, text, args, false);
      if (!got) return std::unexpected(got.error());
      rows = std::move(*got);
    }
    // Reached when nothing matches, or when the previous batch was full and held the last row.
    if (rows.empty()) break;
    // The row count and the position are taken before the sink runs, because the sink may move the
    // rows out of the vector, as the one in ExportAuditRows does.
    const size_t n = rows.size();
    sent += n;
    after.emplace(rows.back().CreatedAt, static_cast<long long>(rows.back().Id));
    // A sink error stops the export and is returned as it is; batches handed over earlier are not
    // taken back.
    if (auto ok = sink(rows); !ok) return ok;
    if (n < want) break;  // a short batch was the last
  }
  return Ok();
}

// Collects the batches into one vector, so the whole export is in memory at once, bounded by
// rowLimit. If a later batch fails, the rows gathered so far are dropped and only the error is
// returned.
template <class Row>
Result<std::vector<Row>> ExportAuditRows(db::DB& db, const Context& ctx, const domain::AuditQuery& q,
                                         int64_t rowLimit) {
  std::vector<Row> out;
  auto ok = ExportAuditBatches<Row>(db, ctx, q, rowLimit, domain::kExportBatchRows, [&](std::vector<Row>& rows) {
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    return Ok();
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Looks a record up by its numeric id, given as text. Text that is no number gets the same
// not-found error as an id without a row, and does so before a connection is taken.
template <class Row>
Result<Row> AuditDetailRow(db::DB& db, const Context& ctx, const std::string& id) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // The whole text must be the number: "12a" parses as 12 but stops at the "a", and a value too
  // large for long long sets ec.
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) {
    return Fail(errs::New(std::string(domain::kAuditNotFoundCode), "audit not found"));
  }
  auto s = db.Session(ctx);
  if (!s) return std::unexpected(s.error());
  sql::Args args;
  const std::string text = "SELECT " + ListColumns<Row>(s->dialect()) + ", detail FROM " +
                           std::string(TableOf<Row>()) + " WHERE id = " + args.Add(n);
  auto rows = QueryRows<Row>(*s, text, args, true);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(errs::New(std::string(domain::kAuditNotFoundCode), "audit not found"));
  return std::move(rows->front());
}

// One group of a report query: two keys and a count.
template <class Second>
struct AuditReportGroup {
  std::string a;
  // Value-initialised, because the second key is an int status in the user report and a string in
  // the resource report.
  Second b{};
  long long count = 0;
};

// Runs a query whose select list must be exactly two keys and a count, in that order, since the
// columns are bound by position. No indicators are bound, so a NULL in a column makes SOCI throw.
template <class Second>
Result<std::vector<AuditReportGroup<Second>>> AuditGroups(db::Session& s, const std::string& text, const sql::Args& args) {
  std::vector<AuditReportGroup<Second>> out;
  auto r = s.Run([&](soci::session& session) {
    AuditReportGroup<Second> g;
    soci::statement st(session);
    // Arguments and targets have to be registered before define_and_bind, which ties them to the
    // prepared statement.
    args.BindTo(st);
    st.exchange(soci::into(g.a));
    st.exchange(soci::into(g.b));
    st.exchange(soci::into(g.count));
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    // execute(true) already fetches the first row, hence the loop that stores before it fetches.
    // Every fetch overwrites the same g, so a copy goes into the result.
    if (st.execute(true)) {
      do out.push_back(g);
      while (st.fetch());
    }
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

Result<domain::AuditPage<domain::Audit>> AuditOrvaneDBRepository::ListAudits(const Context& ctx,
                                                                             const domain::AuditQuery& q,
                                                                             int64_t offset, int64_t size) {
  return ListAuditPage<domain::Audit>(*db_, ctx, q, offset, size);
}

Result<domain::AuditPage<domain::KubeAudit>> AuditOrvaneDBRepository::ListKubeAudits(const Context& ctx,
                                                                                     const domain::AuditQuery& q,
                                                                                     int64_t offset, int64_t size) {
  return ListAuditPage<domain::KubeAudit>(*db_, ctx, q, offset, size);
}

// The repository's own row limit applies to all four export methods; callers cannot pass another.
Result<std::vector<domain::Audit>> AuditOrvaneDBRepository::ExportAudits(const Context& ctx,
                                                                        const domain::AuditQuery& q) {
  return ExportAuditRows<domain::Audit>(*db_, ctx, q, exportRowLimit_);
}

Result<std::vector<domain::KubeAudit>> AuditOrvaneDBRepository::ExportKubeAudits(const Context& ctx,
                                                                                const domain::AuditQuery& q) {
  return ExportAuditRows<domain::KubeAudit>(*db_, ctx, q, exportRowLimit_);
}

Result<void> AuditOrvaneDBRepository::ExportAuditsInBatches(const Context& ctx, const domain::AuditQuery& q,
                                                           size_t batch,
                                                           const domain::AuditBatchSink<domain::Audit>& sink) {
  return ExportAuditBatches<domain::Audit>(*db_, ctx, q, exportRowLimit_, batch, sink);
}

Result<void> AuditOrvaneDBRepository::ExportKubeAuditsInBatches(const Context& ctx, const domain::AuditQuery& q,
                                                               size_t batch,
                                                               const domain::AuditBatchSink<domain::KubeAudit>& sink) {
  return ExportAuditBatches<domain::KubeAudit>(*db_, ctx, q, exportRowLimit_, batch, sink);
}

Result<domain::Audit> AuditOrvaneDBRepository::GetAuditDetail(const Context& ctx, const std::string& id) {
  return AuditDetailRow<domain::Audit>(*db_, ctx, id);
}

Result<domain::KubeAudit> AuditOrvaneDBRepository::GetKubeAuditDetail(const Context& ctx, const std::string& id) {
  return AuditDetailRow<domain::KubeAudit>(*db_, ctx, id);
}

// Adds up both record tables per user name. Users appear in the order they are first met, those of
// kube_audits before those found only in audits.
Result<std::vector<domain::UserReport>> AuditOrvaneDBRepository::GetUserReport(const Context& ctx, int64_t start,
                                                                              int64_t end) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // The same expression is selected and grouped by, as the two must match for the query to be
  // valid.
  const std::string user = audit_db::UserColumn(s->dialect());
  std::vector<domain::UserReport> out;
  // Holds positions in out, not pointers, because out may reallocate as it grows.
  std::map<std::string, size_t> at;
  for (const char* table : {"kube_audits", "audits"}) {
    sql::Args args;
    const std::string text = "SELECT " + user + ", status, COUNT(*) FROM " + table +
                             audit_db::ReportWhere(start, end, args) + " GROUP BY " + user + ", status";
    auto groups = AuditGroups<int>(*s, text, args);
    if (!groups) return std::unexpected(groups.error());
    for (const auto& g : *groups) {
      // out.size() is the position the new report gets if the name is new; for a known name the
      // stored position stays.
      auto [it, added] = at.try_emplace(g.a, out.size());
      if (added) out.push_back({.UserName = g.a});
      auto& report = out[it->second];
      // Any status other than 1 counts as failed. Groups of 5 with status 1 and 2 with status 0 in
      // kube_audits, plus 3 with status 1 in audits, give a total of 10, with 8 successes and 2
      // failures.
      report.TotalCount += g.count;
      (g.b == 1 ? report.SuccessCount : report.FailedCount) += g.count;
    }
  }
  return out;
}

// Counts records per resource type and audit name over both tables. Both queries finish before
// merging starts, so the result can list the groups of audits first although kube_audits is read
// first.
Result<std::vector<domain::ResourceReport>> AuditOrvaneDBRepository::GetResourceReport(const Context& ctx,
                                                                                      int64_t start, int64_t end) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  std::vector<AuditReportGroup<std::string>> byTable[2];
  const char* tables[2] = {"kube_audits", "audits"};
  for (int i = 0; i < 2; ++i) {
    sql::Args args;
    const std::string text = std::string("SELECT resource_type, audit_name, COUNT(*) FROM ") + tables[i] +
                             audit_db::ReportWhere(start, end, args) + " GROUP BY resource_type, audit_name";
    auto groups = AuditGroups<std::string>(*s, text, args);
    if (!groups) return std::unexpected(groups.error());
    byTable[i] = std::move(*groups);
  }
  std::vector<domain::ResourceReport> out;
  // Keyed by audit name, then resource type, the reverse of the select list; the lookup below must
  // use the same order.
  std::map<std::pair<std::string, std::string>, size_t> at;
  // Index 1 is audits, as in tables above. GROUP BY returns a pair once, so each group gets its
  // own entry.
  for (const auto& g : byTable[1]) {
    at.emplace(std::make_pair(g.b, g.a), out.size());
    out.push_back({.ResourceType = g.a, .AuditName = g.b, .Count = g.count});
  }
  for (const auto& g : byTable[0]) {
    // A pair found in both tables becomes one entry: 4 in audits and 6 in kube_audits give 10.
    if (auto it = at.find({g.b, g.a}); it != at.end()) {
      out[it->second].Count += g.count;
      continue;
    }
    // Pairs found only in kube_audits go to the end. They need no entry in the map, as their own
    // query does not return them again.
    out.push_back({.ResourceType = g.a, .AuditName = g.b, .Count = g.count});
  }
  return out;
}

}  // namespace orvane::repository
