// Record batches written into PostgreSQL with COPY ... FROM STDIN in the
// text format, through libpq on the session's own connection: the rows go
// as one stream instead of statements with thousands of bound values.
#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>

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

template <class Row>
void AppendCopyRow(std::string& out, const Row& row) {
  bool first = true;
  ForEachStoredValue(row, [&](auto&& value) {
    if (!first) out.push_back('\t');
    first = false;
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, std::string>) {
      AppendCopyField(out, value);
    } else if constexpr (std::is_same_v<V, long long>) {
      out += std::to_string(value);
    } else {
      out += value.DbText();  // digits, '-', ':', '.' and one blank: nothing to escape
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

template <class Row>
void CopyRowsOn(soci::session& sql, const Context& ctx, std::span<const Row> rows, const std::string& statement) {
  // Session::Run hands this only PostgreSQL sessions (the caller checked the
  // dialect); the backend's type information is not exported.
  auto* backend = static_cast<soci::postgresql_session_backend*>(sql.get_backend());
  PGconn* conn = backend->conn_;
  sql.log_query(statement);  // the statement logger and its trace see the COPY too
  {
    CopyResult start{PQexec(conn, statement.c_str())};
    if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
      // Whatever follows the refusal is read away with it.
      while (CopyResult rest{PQgetResult(conn)}) {
      }
      ThrowCopyFailure(conn, start.get());
    }
  }
  std::string piece;
  piece.reserve(kCopyPieceBytes + kCopyPieceBytes / 4);
  const char* abandoned = nullptr;
  bool sent = true;
  for (size_t i = 0; i < rows.size() && sent; ++i) {
    AppendCopyRow(piece, rows[i]);
    if (piece.size() < kCopyPieceBytes && i + 1 < rows.size()) continue;
    if (ctx.Done()) {
      abandoned = "the batch was abandoned";
      break;
    }
    sent = PQputCopyData(conn, piece.data(), static_cast<int>(piece.size())) == 1;
    piece.clear();
  }
  // A failed send leaves the error on the connection; ending the copy and
  // reading its results reports it. A COPY that ends with an abandon message
  // fails on the server and stores nothing.
  PQputCopyEnd(conn, abandoned);
  FinishCopy(conn);
}

}  // namespace

template <class Row>
Result<void> CopyAuditRows(db::Session& s, std::span<const Row> rows) {
  if (rows.empty()) return Ok();
  const std::string statement =
      "COPY " + std::string(TableOf<Row>()) + " (" + InsertColumns<Row>(s.dialect()) + ") FROM STDIN";
  const Context& ctx = s.context();
  return s.Run([&](soci::session& sql) { CopyRowsOn(sql, ctx, rows, statement); });
}

template Result<void> CopyAuditRows<domain::Audit>(db::Session&, std::span<const domain::Audit>);
template Result<void> CopyAuditRows<domain::KubeAudit>(db::Session&, std::span<const domain::KubeAudit>);

}  // namespace orvane::repository::audit_db
