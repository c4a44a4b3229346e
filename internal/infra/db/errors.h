// Database errors: what the database itself reported, kept as a typed
// payload on orvane::Error so callers can classify an error (a duplicate key,
// say) however many times it was wrapped.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::db {

enum class Dialect { kMysql, kPostgres };

// The code the server gave: the MySQL error number or the PostgreSQL SQLSTATE.
struct DBErrorCode {
  Dialect dialect = Dialect::kMysql;
  uint32_t mysql_errno = 0;  // MySQL only
  std::string sqlstate;      // PostgreSQL only
};

inline constexpr uint32_t kMysqlDuplicateEntry = 1062;
inline constexpr std::string_view kPgUniqueViolation = "23505";

// True when `err` or an error it wraps is a MySQL 1062 (duplicate entry) or a
// PostgreSQL 23505 (unique violation).
bool IsUniqueViolationError(const Error& err);
template <class T>
bool IsUniqueViolationError(const Result<T>& r) {
  return !r.has_value() && IsUniqueViolationError(r.error());
}

inline constexpr uint32_t kMysqlLockWaitTimeout = 1205;
inline constexpr uint32_t kMysqlDeadlock = 1213;
inline constexpr std::string_view kPgSerializationFailure = "40001";
inline constexpr std::string_view kPgDeadlockDetected = "40P01";
inline constexpr std::string_view kPgLockNotAvailable = "55P03";

// True when `err` or an error it wraps says a statement gave up waiting for
// a lock another transaction held: a MySQL 1205 (lock wait timeout) or a
// PostgreSQL 55P03 (lock not available, as lock_timeout reports it).
bool IsLockTimeout(const Error& err);

// True when `err` or an error it wraps says the server rolled the
// transaction back because it met another one (a deadlock, a serialization
// failure, a lock wait that timed out): running the whole transaction again
// is the remedy.
bool IsRetryableTransactionError(const Error& err);

// The payload of an error meaning the database could not be reached: a
// connection could not be opened, or the one in use was lost. Its text is
// the driver's (for the log); callers answer kUnreachableText.
struct Unreachable {};

// What a caller is told while the database is away, instead of the
// driver's text (which names the server's address).
inline constexpr std::string_view kUnreachableText = "the database is not reachable";

// True when `err` or an error it wraps says the database could not be reached.
bool IsUnreachableError(const Error& err);

// The payload of an error meaning a commit was sent and its answer was
// lost with the connection: the server may have committed the work or not.
// Its text is kCommitUnknownText; the driver's goes to the log.
struct CommitOutcomeUnknown {};

// What a caller is told when its write's commit got no answer: not that
// the write failed (it may well be stored), nor that the database is away.
inline constexpr std::string_view kCommitUnknownText =
    "the database did not confirm the commit: the outcome of the write is unknown";

bool IsCommitOutcomeUnknown(const Error& err);

// The error of a commit whose answer was lost: kCommitUnknownText, with the
// gRPC status Unknown as its payload, so that the call is answered as an
// unknown outcome (not as a refused request or a failure of its own) by
// whatever layer passes it on; `cause` (the driver's error) is kept behind
// it for the log, never in its text.
Error CommitOutcomeUnknownError(const Error& cause);

// True when the server's error says it ended the connection without
// running the statement: the backend was terminated or the server is
// shutting down (PostgreSQL 57P01-57P03), the connection was killed or had
// gone before the statement was sent (MySQL 1927, 1053, 2006). A lost
// connection with any other error may have run the statement.
bool EndedBeforeRunning(const Error& err);

inline constexpr uint32_t kMysqlServerShutdown = 1053;
inline constexpr uint32_t kMysqlConnectionKilled = 1927;
inline constexpr uint32_t kMysqlServerGone = 2006;

// The error of a call whose context ended before the database answered it
// (a statement not started, or one ended by the driver's cancel): the
// context's text ("context deadline exceeded", "context canceled"), with
// the gRPC status of a deadline or a cancellation as its payload, so that
// the call is answered DeadlineExceeded or Canceled whatever the layers in
// between make of it; `cause` (a driver's error) is kept behind it for the
// log, never in its text.
Error ContextEndedError(const Context& ctx);
Error ContextEndedError(const Context& ctx, const Error& cause);

// Turns the exception being handled into an Error. The text is the server's
// message only: never the statement, its bound values or the connection
// string, which may hold secrets.
Error ErrorFromException(std::exception_ptr e);

}  // namespace orvane::db
