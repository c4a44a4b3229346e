// How the audit server's store writes a batch of records. Both ways store
// the same values: every text cleaned (CleanText) and cut to its column's
// width, the time in UTC.
//
//   CopyAuditRows          PostgreSQL: one COPY ... FROM STDIN of the whole
//                          batch, a single statement, so it is stored whole
//                          or not at all.
//   AppendCopyRows and     PostgreSQL: the same stream put together first
//   CopyEncodedAuditRows   (on the caller's thread) and then sent, several
//                          batches' streams in one COPY when the audit
//                          server merges them.
//   InsertAuditStatements  either engine: multi-row INSERT statements with
//                          bound values, kAuditInsertChunk rows each unless
//                          told otherwise; the caller runs them in one
//                          transaction when there is more than one.
//
// Each row carries its event's key (event_id, unique; NULL for a row without
// one) and a row whose key the table holds already is a repeat, skipped: the
// INSERT statements say so with ON CONFLICT DO NOTHING (PostgreSQL) or ON
// DUPLICATE KEY UPDATE (MySQL). COPY knows no such clause: a batch goes
// straight into the table, and only when that COPY fails on the id's key
// (a batch sent again, so rare) is it copied once more into a temporary
// table of the session and moved from there with INSERT ... SELECT ... ON
// CONFLICT DO NOTHING, in one transaction. So the usual batch costs what it
// did without ids but for the key, and a repeat is stored once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/repository/audit_db_rows.h"

namespace orvane::repository::audit_db {

// Column widths of the migrations, in characters.
inline constexpr size_t kAuditNameChars = 255;
inline constexpr size_t kAuditLongChars = 1024;
inline constexpr size_t kAuditEventIdChars = 64;

// Rows per insert statement. SOCI puts a MySQL statement together on the
// client, its values escaped into the text; past a few tens of rows that
// text outgrows what the allocator keeps at hand, and every statement pays
// for fresh pages while it is copied as it grows: a row costs more in a
// longer statement. Short statements in one transaction keep the cost of a
// row flat, far below the bound-value limits of both engines.
inline constexpr size_t kAuditInsertChunk = 25;

// The columns a write fills, in the order ForEachStoredValue gives them.
template <class Row>
std::string InsertColumns(db::Dialect d) {
  std::string cols =
      "audit_name, resource_type, resource_name, cluster_name, status, " + UserColumn(d) + ", client, ip, ";
  if constexpr (kHasProduct<Row>) cols += "q_product, ";
  return cols + "created_at, detail, event_id";
}

// A text column's value as the record holds it, before it is cleaned, and
// the column's width in characters (0: no limit).
struct StoredText {
  std::string_view text;
  size_t maxChars = 0;
};

// The event id as the record holds it: empty is stored as NULL (never as
// '', which would make every row without an id a repeat of the first).
struct StoredId {
  std::string_view text;
};

// Calls `f` with each field of `row` in InsertColumns order: the texts as
// they are with their widths (StoredText), the status (long long), the time
// in UTC (types::Time), the event id (StoredId).
template <class Row, class F>
void ForEachStoredField(const Row& row, F&& f) {
  f(StoredText{row.AuditName, kAuditNameChars});
  f(StoredText{row.ResourceType, kAuditNameChars});
  f(StoredText{row.ResourceName, kAuditLongChars});
  f(StoredText{row.ClusterName, kAuditNameChars});
  f(static_cast<long long>(row.Status));
  f(StoredText{row.User, kAuditNameChars});
  f(StoredText{row.Client, kAuditLongChars});
  f(StoredText{row.Ip, kAuditNameChars});
  if constexpr (kHasProduct<Row>) f(StoredText{row.QProduct, kAuditNameChars});
  f(row.CreatedAt.UTC());
  f(StoredText{row.Detail, 0});
  f(StoredId{row.EventId});
}

// Calls `f` with each stored value of `row` in InsertColumns order: the texts
// cleaned and cut (std::string), the status (long long), the time in UTC
// (types::Time), the event id cleaned and cut (std::optional<std::string>,
// none for NULL).
template <class Row, class F>
void ForEachStoredValue(const Row& row, F&& f) {
  ForEachStoredField(row, [&](auto&& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, StoredText>) {
      f(CleanText(field.text, field.maxChars));
    } else if constexpr (std::is_same_v<std::decay_t<decltype(field)>, StoredId>) {
      f(field.text.empty() ? std::nullopt : std::optional<std::string>(CleanText(field.text, kAuditEventIdChars)));
    } else {
      f(std::forward<decltype(field)>(field));
    }
  });
}

// PostgreSQL sessions only, outside a transaction (a repeat is moved in one
// of its own). The rows go to the server in pieces of bounded
// size; a context that ends meanwhile abandons the statement. A failure is
// the server's message (no value of a row) with its SQLSTATE.
template <class Row>
Result<void> CopyAuditRows(db::Session& s, std::span<const Row> rows);

// The rows in COPY's text format, appended to `out`: the stream
// CopyAuditRows sends for them.
template <class Row>
void AppendCopyRows(std::string& out, std::span<const Row> rows);

// PostgreSQL sessions only: one COPY of rows already in COPY's text format
// (AppendCopyRows), given as pieces of whole rows that are sent in order,
// so the pieces are stored all or none. Ends and fails as CopyAuditRows.
template <class Row>
Result<void> CopyEncodedAuditRows(db::Session& s, std::span<const std::string_view> pieces);

template <class Row>
Result<void> InsertAuditStatements(db::Session& s, std::span<const Row> rows,
                                   size_t rowsPerStatement = kAuditInsertChunk);

}  // namespace orvane::repository::audit_db
