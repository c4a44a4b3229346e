#include "internal/infra/db/errors.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "pkg/rpc/status.h"

namespace orvane::db {
namespace {

// Client libraries write multi-line messages ending in a newline; an error
// text is one line.
std::string OneLine(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      if (out.back() != ' ') out.push_back(' ');
      pending_space = false;
    }
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

bool IsUniqueViolationError(const Error& err) {
  const DBErrorCode* code = err.As<DBErrorCode>();
  if (code == nullptr) return false;
  if (code->dialect == Dialect::kMysql) return code->mysql_errno == kMysqlDuplicateEntry;
  return code->sqlstate == kPgUniqueViolation;
}

bool IsLockTimeout(const Error& err) {
  const DBErrorCode* code = err.As<DBErrorCode>();
  if (code == nullptr) return false;
  if (code->dialect == Dialect::kMysql) return code->mysql_errno == kMysqlLockWaitTimeout;
  return code->sqlstate == kPgLockNotAvailable;
}

bool IsRetryableTransactionError(const Error& err) {
  const DBErrorCode* code = err.As<DBErrorCode>();
  if (code == nullptr) return false;
  if (code->dialect == Dialect::kMysql) {
    return code->mysql_errno == kMysqlDeadlock || code->mysql_errno == kMysqlLockWaitTimeout;
  }
  return code->sqlstate == kPgSerializationFailure || code->sqlstate == kPgDeadlockDetected;
}

bool IsUnreachableError(const Error& err) { return err.As<Unreachable>() != nullptr; }

bool IsCommitOutcomeUnknown(const Error& err) { return err.As<CommitOutcomeUnknown>() != nullptr; }

Error CommitOutcomeUnknownError(const Error& cause) {
  const std::string text(kCommitUnknownText);
  // The cause's text only: its payloads (a lost connection's) would make
  // the call's answer "unreachable".
  return Error::WithPayload(text, CommitOutcomeUnknown{},
                            Error::WithPayload(text, rpc::Status{rpc::Code::kUnknown, text, {}}, Error(cause.text())));
}

bool EndedBeforeRunning(const Error& err) {
  const DBErrorCode* code = err.As<DBErrorCode>();
  if (code == nullptr) return false;
  if (code->dialect == Dialect::kMysql) {
    return code->mysql_errno == kMysqlConnectionKilled || code->mysql_errno == kMysqlServerShutdown ||
           code->mysql_errno == kMysqlServerGone;
  }
  // admin_shutdown, crash_shutdown, cannot_connect_now.
  return code->sqlstate == "57P01" || code->sqlstate == "57P02" || code->sqlstate == "57P03";
}

namespace {

rpc::Status StatusOfEnded(const Context& ctx) {
  const bool deadline = ctx.Err().Is(Context::DeadlineExceeded());
  return rpc::Status{deadline ? rpc::Code::kDeadlineExceeded : rpc::Code::kCanceled, ctx.Err().text(), {}};
}

}  // namespace

Error ContextEndedError(const Context& ctx) { return Error::WithPayload(ctx.Err().text(), StatusOfEnded(ctx)); }

Error ContextEndedError(const Context& ctx, const Error& cause) {
  // The cause's text only: its payloads (a lost connection's, say) would
  // make the call's answer something other than its context's.
  return Error::WithPayload(ctx.Err().text(), StatusOfEnded(ctx), Error(cause.text()));
}

Error ErrorFromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const soci::mysql_soci_error& ex) {
    DBErrorCode code{Dialect::kMysql, ex.err_num_, {}};
    return Error::WithPayload(OneLine(ex.get_error_message()), code);
  } catch (const soci::postgresql_soci_error& ex) {
    DBErrorCode code{Dialect::kPostgres, 0, ex.sqlstate()};
    return Error::WithPayload(OneLine(ex.get_error_message()), code);
  } catch (const soci::soci_error& ex) {
    return Error(OneLine(ex.get_error_message()));
  } catch (const std::exception& ex) {
    return Error(OneLine(ex.what()));
  } catch (...) {
    return Error("unknown database error");
  }
}

}  // namespace orvane::db
