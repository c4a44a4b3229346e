// Client spans for the statements a Session runs, made when the handle was
// opened with tracing on. SOCI tells its logger about every statement it is
// about to run; while one Session::Run is in progress the connection's logger
// is a tracing one that ends the previous statement's span and starts the
// next, so a Run body with several statements gives one span each.
//
// A span carries "db.system", "db.name" (the database name, never the
// connection string), "db.statement" (the text with its placeholders; bound
// values are not part of it) and, where the caller counted them,
// "db.rows_affected". Its parent is the span of the Session's context.
#pragma once

#include <soci/soci.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/infra/db/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::db {

// The instrumentation scope of the statement spans.
inline constexpr std::string_view kTraceScope = "otelgorm";

// The spans of one Session::Run. Inert, with no work at all, when `enabled`
// is false; never throws.
class StatementTrace {
 public:
  StatementTrace(bool enabled, soci::session& conn, const Context& ctx, const std::string& db_name,
                 Dialect dialect) noexcept;
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;
  // Ends a span still open and gives the connection its own logger back.
  ~StatementTrace();

  // The statements ran; `rows_affected`, when given, belongs to the last one.
  void Succeeded(const long long* rows_affected) noexcept;
  // The last statement started failed with `err`.
  void Failed(const Error& err) noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// "mysql" or "postgresql", as the span attribute "db.system" names them.
std::string_view TraceSystemName(Dialect d);

// The span name of a statement: its leading keyword in capitals ("SELECT"),
// followed by the database name when there is one.
std::string StatementSpanName(std::string_view statement, std::string_view db_name);

// An error text fit for a span status: servers quote the offending values in
// their messages ("Duplicate entry 'x'", a PostgreSQL DETAIL line, MySQL's
// "near '...'" with the values it put into the statement), so everything
// between the first and the last quote is replaced by "?" and a PostgreSQL
// DETAIL (and what follows) is dropped.
std::string SpanErrorText(std::string_view text);

}  // namespace orvane::db
