// Record batches written into PostgreSQL with COPY ... FROM STDIN in the
// text format, through libpq on the session's own connection: the rows go
// as one stream instead of statements with thousands of bound values.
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

// Reads every result left after the end of the copy data, so the connection
// is idle again, and fails with the first one that is no success.
void FinishCopy(PGconn* conn) {
  CopyResult failed;
  bool any = false;
  while (CopyResult res{PQgetResult(conn)}) {
    any = true;
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK && !failed) failed = std::move(res);
  }
  if (failed || !any) ThrowCopyFailure(conn, failed.get());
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
void EndCopy(PGconn* conn, const char* abandoned) {
  PQputCopyEnd(conn, abandoned);
  FinishCopy(conn);
}

constexpr char kAbandoned[] = "the batch was abandoned";

template <class Row>
void CopyRowsOn(soci::session& sql, const Context& ctx, std::span<const Row> rows, const std::string& statement) {
  PGconn* conn = StartCopy(sql, statement);
  std::string piece;
  piece.reserve(kCopyPieceBytes + kCopyPieceBytes / 4);
  const char* abandoned = nullptr;
  bool sent = true;
  for (size_t i = 0; i < rows.size() && sent; ++i) {
    AppendCopyRow(piece, rows[i]);
    if (piece.size() < kCopyPieceBytes && i + 1 < rows.size()) continue;
    if (ctx.Done()) {
      abandoned = kAbandoned;
      break;
    }
    sent = PQputCopyData(conn, piece.data(), static_cast<int>(piece.size())) == 1;
    piece.clear();
  }
  EndCopy(conn, abandoned);
}

void CopyEncodedOn(soci::session& sql, const Context& ctx, std::span<const std::string_view> pieces,
                   const std::string& statement) {
  PGconn* conn = StartCopy(sql, statement);
  const char* abandoned = nullptr;
  bool sent = true;
  for (size_t p = 0; p < pieces.size() && sent && abandoned == nullptr; ++p) {
    // Handed over in slices of the piece size, as the rows of CopyRowsOn
    // are: libpq's own buffer never grows to a whole batch.
    for (std::string_view rest = pieces[p]; !rest.empty() && sent;) {
      if (ctx.Done()) {
        abandoned = kAbandoned;
        break;
      }
      const std::string_view slice = rest.substr(0, kCopyPieceBytes);
      sent = PQputCopyData(conn, slice.data(), static_cast<int>(slice.size())) == 1;
      rest.remove_prefix(slice.size());
    }
  }
  EndCopy(conn, abandoned);
}

template <class Row>
std::string CopyStatement(db::Dialect d) {
  return "COPY " + std::string(TableOf<Row>()) + " (" + InsertColumns<Row>(d) + ") FROM STDIN";
}

}  // namespace

template <class Row>
Result<void> CopyAuditRows(db::Session& s, std::span<const Row> rows) {
  if (rows.empty()) return Ok();
  const std::string statement = CopyStatement<Row>(s.dialect());
  const Context& ctx = s.context();
  return s.Run([&](soci::session& sql) { CopyRowsOn(sql, ctx, rows, statement); });
}

template <class Row>
void AppendCopyRows(std::string& out, std::span<const Row> rows) {
  for (const Row& row : rows) AppendCopyRow(out, row);
}

template <class Row>
Result<void> CopyEncodedAuditRows(db::Session& s, std::span<const std::string_view> pieces) {
  if (std::all_of(pieces.begin(), pieces.end(), [](std::string_view p) { return p.empty(); })) return Ok();
  const std::string statement = CopyStatement<Row>(s.dialect());
  const Context& ctx = s.context();
  return s.Run([&](soci::session& sql) { CopyEncodedOn(sql, ctx, pieces, statement); });
}

template Result<void> CopyAuditRows<domain::Audit>(db::Session&, std::span<const domain::Audit>);
template Result<void> CopyAuditRows<domain::KubeAudit>(db::Session&, std::span<const domain::KubeAudit>);
template void AppendCopyRows<domain::Audit>(std::string&, std::span<const domain::Audit>);
template void AppendCopyRows<domain::KubeAudit>(std::string&, std::span<const domain::KubeAudit>);
template Result<void> CopyEncodedAuditRows<domain::Audit>(db::Session&, std::span<const std::string_view>);
template Result<void> CopyEncodedAuditRows<domain::KubeAudit>(db::Session&, std::span<const std::string_view>);

}  // namespace orvane::repository::audit_db
