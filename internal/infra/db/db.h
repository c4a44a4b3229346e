// The database handle: a pool of connections to one MySQL or PostgreSQL
// database, opened by New from a database section of the configuration.
//
// Every repository holds the handle and leases a Session bound to the
// request's context for each call. Statements are written with SOCI, always
// with bound values (":name" placeholders), never with input in the text:
//
//   auto s = db->Session(ctx);
//   if (!s) return std::unexpected(s.error());
//   auto r = s->Run([&](soci::session& sql) {
//     sql << "SELECT locale FROM user_infos WHERE id = :id", soci::use(id), soci::into(locale);
//   });
//
//   db->Transaction(ctx, [&](db::Session& tx) -> Result<void> { ... });
//
// Times: internal/infra/db/soci_types.h lets types::Time (and bool) be bound and
// read directly (as UTC date-time text, with milliseconds).
#pragma once

#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/infra/config/config.h"
#include "internal/infra/db/deadline_watch.h"
#include "internal/infra/db/errors.h"
#include "internal/infra/db/read_together.h"
#include "internal/infra/db/statement_cache.h"
#include "internal/infra/db/statement_counts.h"
#include "internal/infra/db/text_binding.h"
#include "internal/infra/db/tracing.h"
#include "pkg/base/blocking_hint.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::db {

struct PoolOptions {
  int max_open = 0;  // 0: no limit
  int max_idle = 2;  // connections kept when returned
  std::chrono::seconds max_lifetime{0};  // 0: forever
  std::chrono::seconds max_idle_time{0};  // 0: forever
  bool debug = false;  // log every statement (its text, never its values)
};

class DB;

// A context value: the caller of this session notes the database as away
// itself, once it knows the call's outcome (an attempt of a transaction
// that may be run again).
struct UnreachableNotedByCaller {};

// Runs a one-time statement on `sql`: `bind(st)` exchanges its values and
// row variables, then it is sent with them (on PostgreSQL one round trip, not
// prepare, execute and deallocate) and `run(st)` executes it and reads its
// rows. A bound text holding NUL is refused before anything is sent. For use
// inside Session::Run, whose body turns the driver's exceptions into errors.
void RunOneTime(soci::session& sql, const std::string& text, const std::function<void(soci::statement&)>& bind,
                const std::function<void(soci::statement&)>& run);

// The statements the body of the Run in progress on this thread started
// (a thread runs one body at a time), told by the connection's statement
// guard: whether a body that failed may be run again.
struct BodyStatementCount {
  int started = 0;
  bool reads_only = true;  // every statement started so far only reads
  // The last statement started failed while it was being prepared on the
  // server: it never ran, whatever it would have written.
  bool last_unrun = false;
};
BodyStatementCount& BodyStatements() noexcept;

// One pooled connection leased for one call, bound to a context: a statement
// is not started once the context is done, and the driver's cancel ends a
// running one when the context is cancelled or its deadline passes (on
// MySQL a KILL QUERY from another connection); the call then fails with
// the context's error (ContextEndedError). Returned to the pool when
// destroyed.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  ~Session();

  Dialect dialect() const;
  const Context& context() const { return ctx_; }
  // The SOCI session; use it inside Run so its exceptions become errors.
  soci::session& sql() { return *conn_; }

  // Runs `body(sql())`; a database exception becomes an Error carrying the
  // server's code (see errors.h).
  // When the handle traces statements, each statement of the body becomes a
  // client span under the context's span (see tracing.h).
  template <class F>
  Result<void> Run(F&& body) {
    return RunCounted(std::forward<F>(body), nullptr);
  }

  // One statement with its bound values, in placeholder order:
  //   s.Exec("DELETE FROM t WHERE a = :a AND b = :b", a, b)
  template <class... A>
  Result<void> Exec(const std::string& statement, const A&... args) {
    return Run([&](soci::session& sql) { ((sql << statement), ..., soci::use(args)); });
  }

  // Like Exec, and gives the number of rows the statement changed.
  template <class... A>
  Result<long long> ExecCount(const std::string& statement, const A&... args) {
    long long n = 0;
    auto r = RunCounted(
        [&](soci::session& sql) {
          RunOneTime(
              sql, statement, [&](soci::statement& st) { (st.exchange(soci::use(args)), ...); },
              [&](soci::statement& st) {
                st.execute(true);
                n = st.get_affected_rows();
              });
        },
        &n);
    if (!r) return std::unexpected(r.error());
    return n;
  }

  // One statement of a fixed text, run the cheapest way the driver allows:
  // `bind(st)` exchanges this run's values and row variables (soci::use,
  // soci::into), `run(st)` executes it and reads its rows. On PostgreSQL the
  // connection prepares the text once and keeps it (see statement_cache.h),
  // so a rerun is one round trip; SOCI's MySQL backend prepares nothing on
  // the server (it sends the text with the values put in), so there the
  // statement is a one-time one. For texts that repeat from call to call;
  // texts built from lists of values go through Run.
  Result<void> RunKept(const std::string& text, const std::function<void(soci::statement&)>& bind,
                       const std::function<void(soci::statement&)>& run);
  // The same for a text built for this call (lists of values in it): a
  // one-time statement (see RunOneTime).
  Result<void> RunOnce(const std::string& text, const std::function<void(soci::statement&)>& bind,
                       const std::function<void(soci::statement&)>& run);

  Result<void> Begin();
  // A commit whose answer is lost with the connection fails with
  // CommitOutcomeUnknown (see errors.h), not as unreachable.
  Result<void> Commit();
  Result<void> Rollback();

 private:
  friend class DB;
  struct Pooled;
  // Watches the context while a statement runs; tells the thread's
  // blocking hook (pkg/base/blocking_hint.h) that it is about to wait.
  class Guard {
   public:
    explicit Guard(Session& s);
    ~Guard();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // A connection with what goes along with it in the pool.
  struct Lease {
    std::unique_ptr<soci::session> conn;
    std::unique_ptr<StatementCache> kept;
    std::chrono::steady_clock::time_point created;
    uint64_t confirmed = 0;
  };
  Session(std::shared_ptr<DB> db, Lease lease, Context ctx);
  Error Failed(std::exception_ptr e);
  // Run, with the number of rows the body counted (read once it returned)
  // for the trace of its statement. A body whose connection turns out lost
  // before anything it did could have taken effect runs once more, on
  // another connection (see ReplaceLostConnection).
  template <class F>
  Result<void> RunCounted(F&& body, const long long* rows_affected) {
    if (ctx_.Done()) return Fail(ContextEndedError(ctx_));
    if (!conn_) return Fail(Reported(LostError()));
    for (int attempt = 0;; ++attempt) {
      std::optional<Error> failed;
      {
        // The guard tells the thread that it is about to wait (WillBlock),
        // as opening a connection or waiting for one does (DB::Session).
        Guard guard(*this);
        StatementTrace trace = Trace();
        NulTextBound() = false;
        BodyStatements() = {};
        try {
          body(*conn_);
          // A statement prepared before its values were bound passed the guard.
          if (std::exchange(NulTextBound(), false)) throw soci::soci_error(std::string(kNulTextRefused));
          trace.Succeeded(rows_affected);
          Succeeded();
          return Ok();
        } catch (...) {
          Error err = Failed(std::current_exception());
          trace.Failed(err);
          failed.emplace(std::move(err));
        }
      }  // the guard and the trace let go of the connection before it may be replaced
      if (attempt > 0 || !ReplaceLostConnection(*failed)) return Fail(Reported(std::move(*failed)));
    }
  }
  // After a body that succeeded: the connection is confirmed.
  void Succeeded();
  // Whether the connection is still served, seen without a round trip
  // (see StillOpen in db.cpp); one that is not is marked broken.
  bool StillServed();
  // After a body that failed on a lost connection: when nothing it did can
  // have taken effect (no transaction open, nothing run before on this
  // lease, and the failed statement a read or one the server refused
  // before running it), takes a fresh connection for one more run: one
  // opened now, not an idle one, which whatever ended this connection
  // (a restart, an operator ending every connection) may be ending too.
  bool ReplaceLostConnection(const Error& err);
  // The failure of a session whose lost connection could not be replaced.
  Error LostError() const;
  // A failure about to be returned, noted on the context for the layer
  // that answers the call (see pkg/base/dependency_notes.h).
  Error Reported(Error err);
  StatementTrace Trace();

  std::shared_ptr<DB> db_;
  std::unique_ptr<soci::session> conn_;
  // The statements conn_ keeps prepared; goes back to the pool with it.
  std::unique_ptr<StatementCache> kept_;
  Context ctx_;
  std::chrono::steady_clock::time_point created_;
  // The handle's failure count when this connection was last known good.
  uint64_t confirmed_ = 0;
  // Bodies run to success on this lease.
  int runs_ = 0;
  bool broken_ = false;
  bool in_tx_ = false;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Opens a handle without connecting: a wrong address or password shows at
  // the first statement. `connect` is the client library's connection string.
  static std::shared_ptr<DB> Open(Dialect dialect, std::string connect, std::string db_name, PoolOptions options);
  ~DB();

  Dialect dialect() const { return dialect_; }
  // "mysql" or "postgres".
  std::string_view DialectName() const;
  // The database name (may be empty); safe to log.
  const std::string& Name() const { return db_name_; }

  // Whether every statement run through a Session becomes a client span of
  // the process-wide tracer. Off unless turned on (New does when asked to
  // trace, once the migrations are done).
  void SetStatementTracing(bool on) { trace_statements_.store(on, std::memory_order_relaxed); }
  bool StatementTracing() const { return trace_statements_.load(std::memory_order_relaxed); }

  // Leases a connection, waiting while the pool is at its limit (until the
  // context is done). A connection error is returned without the DSN.
  // An idle connection is handed out only when it is still open (the
  // server has not closed it meanwhile, seen without a round trip) and,
  // once any connection of the handle was found lost, after a round trip
  // has confirmed it; one that fails either is closed.
  Result<db::Session> Session(const Context& ctx);

  // Runs fn inside a transaction: committed when fn succeeds, rolled back
  // (and fn's error returned) when it fails. A transaction whose
  // connection is lost before its commit was sent (the server rolled its
  // work back) runs once more from the start on a connection opened for
  // that run (an idle one may be ending with the lost one), so fn
  // must be safe to run again: its effects belong in the transaction, not
  // outside it. A commit whose answer is lost with the connection fails
  // with kCommitUnknownText (CommitOutcomeUnknown): it is not run again.
  Result<void> Transaction(const Context& ctx, const std::function<Result<void>(db::Session&)>& fn);

  // Transaction, run again (up to `attempts` times in all, with a short
  // randomized pause) while it fails with a retryable error: a deadlock or
  // serialization failure between racing writers, or a connection lost
  // before the commit was sent (the server rolled the work back). fn must
  // be safe to run again from the start; its other errors are returned at
  // once.
  Result<void> RetryingTransaction(const Context& ctx, const std::function<Result<void>(db::Session&)>& fn,
                                   int attempts = 5);

  // Closes idle connections and refuses new leases; leased ones close when
  // returned.
  void Close();

  // Connections currently open (leased or idle), for tests.
  int OpenConnectionsForTest() const;

  // What this handle's sessions have run so far (see statement_counts.h);
  // tests take the difference around a call.
  StatementCounts Counts() const { return counters_->Read(); }

  // A read of a fixed text (":name" placeholders, `values` as text in their
  // order) sent on PostgreSQL together with the same kind of reads of other
  // callers at the time (see read_together.h): its rows as text, or the
  // context's error when it ends first. Nothing when the read must be run
  // through a Session instead: on MySQL, with statements traced or logged,
  // and after any failure, so that errors are always the Session's own.
  std::optional<Result<TextRows>> ReadSentTogether(const Context& ctx, const std::string& text,
                                                   std::vector<std::string> values) {
    return together_->Read(ctx, text, std::move(values));
  }

 private:
  friend class db::Session;
  friend class ReadTogether;
  struct Pool;
  DB(Dialect dialect, std::string connect, std::string db_name, PoolOptions options);
  Result<std::unique_ptr<soci::session>> Connect() const;
  // What a caller is answered when no connection could be leased for it:
  // the lease's error, noted on its context when the server is unreachable.
  static Error LeaseFailed(const Context& ctx, Error err);
  // A connection for a Session: an idle one that is confirmed (see
  // Session(ctx)), else a new one; with `fresh` always a new one (an idle
  // one is closed when the pool is at its limit), for a run again after a
  // lost connection.
  Result<db::Session::Lease> Lease(const Context& ctx, bool fresh = false);
  // A Session on a lease of Lease(ctx, fresh).
  Result<db::Session> SessionOn(const Context& ctx, bool fresh);
  void Return(std::unique_ptr<soci::session> conn, std::unique_ptr<StatementCache> kept,
              std::chrono::steady_clock::time_point created, uint64_t confirmed, bool broken);
  // One attempt of a transaction; `rerun` tells whether it failed in a
  // way that left nothing committed and may be run again (a lost
  // connection before the commit was sent, at BEGIN or after it). With
  // `fresh` it runs on a connection opened for it (see Lease).
  Result<void> TransactionOnce(const Context& ctx, const std::function<Result<void>(db::Session&)>& fn,
                               bool& rerun, bool fresh = false);
  // A connection was found lost: every idle one is confirmed before its
  // next use.
  void NoteLostConnection() { failures_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Failures() const { return failures_.load(std::memory_order_relaxed); }

  Dialect dialect_;
  std::string connect_;
  std::string db_name_;
  PoolOptions options_;
  std::atomic<bool> trace_statements_{false};
  std::shared_ptr<StatementCounters> counters_ = std::make_shared<StatementCounters>();
  std::unique_ptr<Pool> pool_;
  // Connections found lost so far (see NoteLostConnection).
  std::atomic<uint64_t> failures_{0};
  // Ends statements that run past their context's deadline (see Session::Guard).
  std::unique_ptr<DeadlineWatch> deadlines_ = std::make_unique<DeadlineWatch>();
  std::unique_ptr<ReadTogether> together_ = std::make_unique<ReadTogether>(*this);
};

using DBPtr = std::shared_ptr<DB>;

// Opens the database of a configuration section: the driver chooses the
// dialect ("mysql"; "postgres", "kingbase", "opengauss"), anything else fails
// with "not support storage driver: %s". With `migrate` the migrations under
// `sqlPath` are applied before the handle is returned.
Result<DBPtr> New(const config::DBConfig& conf, bool enable_trace);

// The pool settings of a configuration section (Go-style meanings: 0 open is
// unlimited, 0 idle keeps 2, a negative idle count keeps none).
PoolOptions PoolOptionsFrom(const config::DBConfig& conf);

}  // namespace orvane::db
