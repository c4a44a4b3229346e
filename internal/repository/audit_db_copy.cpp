// Record batches written into PostgreSQL with COPY ... FROM STDIN in the
// text format, through libpq on the session's own connection: the rows go
// as one stream instead of statements with thousands of bound values. A
// batch that holds a repeat (an event id the table has) is refused whole by
// the id's key; it is then copied into a temporary table and moved from
// there, repeats skipped.
#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "internal/repository/audit_db_write.h"

namespace orvane::repository::audit_db {
namespace {

// The stream is handed to libpq in pieces of about this size, so a long
// batch is never held encoded whole.
constexpr size_t kCopyPieceBytes = 64 * 1024;

// SQLSTATEs for failures the server did not report itself.
constexpr char kCopyConnectionFailure[] = "08006";
constexpr char kCopyInternalError[] = "XX000";
// What a COPY that meets a stored event id fails with.
constexpr char kUniqueViolation[] = "23505";

struct CopyResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using CopyResult = std::unique_ptr<PGresult, CopyResultFree>;

// Appends one field in COPY's text format. Backslash, tab, line feed and
// carriage return become backslash sequences; every other byte stands for
// itself. So no value can end its field or its row early, and none reads as
// the NULL marker (\N) or the end-of-data line (\.): each of those needs a
// backslash of its own, and a stored backslash is always doubled.
void AppendCopyField(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char escaped = 0;
    switch (text[i]) {
      case '\\': escaped = '\\'; break;
      case '\t': escaped = 't'; break;
      case '\n': escaped = 'n'; break;
      case '\r': escaped = 'r'; break;
      default: continue;
    }
    out.append(text.substr(plain, i - plain));
    out.push_back('\\');
    out.push_back(escaped);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

// Whether CleanText would keep the text as it is: ASCII without NUL, no
// longer than its width. Most texts are; they go to the stream without
// being copied first.
bool StoresAsItIs(const StoredText& field) {
  if (field.maxChars != 0 && field.text.size() > field.maxChars) return false;
  for (const char c : field.text) {
    if (static_cast<unsigned char>(c) - 1u >= 0x7Fu) return false;
  }
  return true;
}

template <class Row>
void AppendCopyRow(std::string& out, const Row& row) {
  bool first = true;
  ForEachStoredField(row, [&](auto&& field) {
    if (!first) out.push_back('\t');
    first = false;
    using V = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<V, StoredText>) {
      if (StoresAsItIs(field)) {
        AppendCopyField(out, field.text);
      } else {
        AppendCopyField(out, CleanText(field.text, field.maxChars));
      }
    } else if constexpr (std::is_same_v<V, long long>) {
      out += std::to_string(field);
    } else if constexpr (std::is_same_v<V, StoredId>) {
      const StoredText id{field.text, kAuditEventIdChars};
      if (id.text.empty()) {
        out += "\\N";  // NULL: rows without an id never collide
      } else if (StoresAsItIs(id)) {
        AppendCopyField(out, id.text);
      } else {
        AppendCopyField(out, CleanText(id.text, id.maxChars));
      }
    } else {
      out += field.DbText();  // digits, '-', ':', '.' and one blank: nothing to escape
    }
  });
  out.push_back('\n');
}

// The server's failure as SOCI reports a statement's, so the session turns
// it into an Error with its SQLSTATE. Only the primary message is taken: the
// detail and context lines of a COPY error quote the row's values.
[[noreturn]] void ThrowCopyFailure(PGconn* conn, const PGresult* res) {
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string text = "Cannot copy rows. ";
  if (primary != nullptr) {
    text += primary;
  } else if (PQstatus(conn) != CONNECTION_OK) {
    // libpq's own text about the connection; it holds no data.
    text += PQerrorMessage(conn);
    state = kCopyConnectionFailure;
  } else {
    text += "the server ended the copy without a result";
  }
  if (state == nullptr || std::strlen(state) != 5) state = kCopyInternalError;
  throw soci::postgresql_soci_error(text, state);
}

// How a COPY ended when it did not fail otherwise.
enum class CopyEnd { kStored, kRepeat };

bool IsUniqueViolation(const PGresult* res) {
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr && std::strcmp(state, kUniqueViolation) == 0;
}

// Reads every result left after the end of the copy data, so the connection
// is idle again, and fails with the first one that is no success; a failure
// on a unique key is told as kRepeat when `repeat_allowed`.
CopyEnd FinishCopy(PGconn* conn, bool repeat_allowed) {
  CopyResult failed;
  bool any = false;
  while (CopyResult res{PQgetResult(conn)}) {
    any = true;
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK && !failed) failed = std::move(res);
  }
  if (failed && repeat_allowed && IsUniqueViolation(failed.get())) return CopyEnd::kRepeat;
  if (failed || !any) ThrowCopyFailure(conn, failed.get());
  return CopyEnd::kStored;
}

// Runs statements without rows (several, separated by ';', in one round
// trip) and fails as a COPY does.
void ExecOn(soci::session& sql, PGconn* conn, const std::string& statements) {
  sql.log_query(statements);
  CopyResult res{PQexec(conn, statements.c_str())};
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) ThrowCopyFailure(conn, res.get());
}

// Starts the COPY on the session's connection.
PGconn* StartCopy(soci::session& sql, const std::string& statement) {
  // Session::Run hands this only PostgreSQL sessions (the caller checked the
  // dialect); the backend's type information is not exported.
  auto* backend = static_cast<soci::postgresql_session_backend*>(sql.get_backend());
  PGconn* conn = backend->conn_;
  sql.log_query(statement);  // the statement logger and its trace see the COPY too
  CopyResult start{PQexec(conn, statement.c_str())};
  if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
    // Whatever follows the refusal is read away with it.
    while (CopyResult rest{PQgetResult(conn)}) {
    }
    ThrowCopyFailure(conn, start.get());
  }
  return conn;
}

// Ends the COPY: `abandoned` (when not null) makes it fail on the server
// and store nothing. A failed send left the error on the connection; ending
// the copy and reading its results reports it.
CopyEnd EndCopy(PGconn* conn, const char* abandoned, bool repeat_allowed) {
  PQputCopyEnd(conn, abandoned);
  return FinishCopy(conn, repeat_allowed && abandoned == nullptr);
}

constexpr char kAbandoned[] = "the batch was abandoned";

// Sends the rows of a started COPY; returns the reason to abandon it, if any.
template <class Row>
const char* SendRows(PGconn* conn, const Context& ctx, std::span<const Row> rows) {
  std::string piece;
  piece.reserve(kCopyPieceBytes + kCopyPieceBytes / 4);
  bool sent = true;
  for (size_t i = 0; i < rows.size() && sent; ++i) {
    AppendCopyRow(piece, rows[i]);
    if (piece.size() < kCopyPieceBytes && i + 1 < rows.size()) continue;
    if (ctx.Done()) return kAbandoned;
    sent = PQputCopyData(conn, piece.data(), static_cast<int>(piece.size())) == 1;
    piece.clear();
  }
  return nullptr;
}

// The same for rows already in COPY's text format.
const char* SendPieces(PGconn* conn, const Context& ctx, std::span<const std::string_view> pieces) {
  bool sent = true;
  for (size_t p = 0; p < pieces.size() && sent; ++p) {
    // Handed over in slices of the piece size, as the rows of SendRows
    // are: libpq's own buffer never grows to a whole batch.
    for (std::string_view rest = pieces[p]; !rest.empty() && sent;) {
      if (ctx.Done()) return kAbandoned;
      const std::string_view slice = rest.substr(0, kCopyPieceBytes);
      sent = PQputCopyData(conn, slice.data(), static_cast<int>(slice.size())) == 1;
      rest.remove_prefix(slice.size());
    }
  }
  return nullptr;
}

template <class Row>
std::string StagingTable() {
  return std::string(TableOf<Row>()) + "_intake";
}

// Copies the batch (`send` writes it into a started COPY) into the table;
// when the table holds one of its event ids already, copies it into the
// session's staging table instead and moves the rows whose ids are new.
template <class Row, class Send>
void CopyOn(soci::session& sql, db::Dialect d, Send&& send) {
  auto* backend = static_cast<soci::postgresql_session_backend*>(sql.get_backend());
  PGconn* conn = backend->conn_;
  const std::string cols = InsertColumns<Row>(d);
  const std::string table(TableOf<Row>());
  {
    PGconn* c = StartCopy(sql, "COPY " + table + " (" + cols + ") FROM STDIN");
    if (EndCopy(c, send(c), /*repeat_allowed=*/true) == CopyEnd::kStored) return;
  }
  // The staging table lives as long as the connection and is emptied at
  // every commit; the notice that it exists already is not wanted.
  const std::string staging = StagingTable<Row>();
  try {
    ExecOn(sql, conn,
           "BEGIN; SET LOCAL client_min_messages = warning; CREATE TEMPORARY TABLE IF NOT EXISTS " + staging +
               " ON COMMIT DELETE ROWS AS SELECT " + cols + " FROM " + table + " WITH NO DATA");
    PGconn* c = StartCopy(sql, "COPY " + staging + " (" + cols + ") FROM STDIN");
    EndCopy(c, send(c), /*repeat_allowed=*/false);
    ExecOn(sql, conn,
           "INSERT INTO " + table + " (" + cols + ") SELECT " + cols + " FROM " + staging +
               " ON CONFLICT (event_id) DO NOTHING; COMMIT");
  } catch (...) {
    // The connection goes back to its pool idle, outside any transaction.
    CopyResult rolled{PQexec(conn, "ROLLBACK")};
    throw;
  }
}

}  // namespace

template <class Row>
Result<void> CopyAuditRows(db::Session& s, std::span<const Row> rows) {
  if (rows.empty()) return Ok();
  const Context& ctx = s.context();
  const db::Dialect d = s.dialect();
  return s.Run([&](soci::session& sql) {
    CopyOn<Row>(sql, d, [&](PGconn* conn) { return SendRows(conn, ctx, rows); });
  });
}

template <class Row>
void AppendCopyRows(std::string& out, std::span<const Row> rows) {
  for (const Row& row : rows) AppendCopyRow(out, row);
}

template <class Row>
Result<void> CopyEncodedAuditRows(db::Session& s, std::span<const std::string_view> pieces) {
  if (std::all_of(pieces.begin(), pieces.end(), [](std::string_view p) { return p.empty(); })) return Ok();
  const Context& ctx = s.context();
  const db::Dialect d = s.dialect();
  return s.Run([&](soci::session& sql) {
    CopyOn<Row>(sql, d, [&](PGconn* conn) { return SendPieces(conn, ctx, pieces); });
  });
}

template Result<void> CopyAuditRows<domain::Audit>(db::Session&, std::span<const domain::Audit>);
template Result<void> CopyAuditRows<domain::KubeAudit>(db::Session&, std::span<const domain::KubeAudit>);
template void AppendCopyRows<domain::Audit>(std::string&, std::span<const domain::Audit>);
template void AppendCopyRows<domain::KubeAudit>(std::string&, std::span<const domain::KubeAudit>);
template Result<void> CopyEncodedAuditRows<domain::Audit>(db::Session&, std::span<const std::string_view>);
template Result<void> CopyEncodedAuditRows<domain::KubeAudit>(db::Session&, std::span<const std::string_view>);

}  // namespace orvane::repository::audit_db
