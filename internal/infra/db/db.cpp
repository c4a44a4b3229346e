#include "internal/infra/db/db.h"

#include <libpq-fe.h>
#include <poll.h>
#include <utility>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <vector>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>

#include "internal/infra/db/dialect.h"
#include "internal/infra/log/log.h"
#include "pkg/base/dependency_notes.h"
#include "pkg/base/gofmt.h"

namespace orvane::db {
namespace {

using Clock = std::chrono::steady_clock;

// Whether a statement only reads: its first word is SELECT or SHOW (after
// blanks and opening parentheses). Run again on another connection, such a
// statement changes nothing.
bool ReadsOnly(std::string_view query) {
  size_t i = 0;
  while (i < query.size() && (std::isspace(static_cast<unsigned char>(query[i])) != 0 || query[i] == '(')) ++i;
  auto starts = [&](std::string_view word) {
    if (query.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(query[i + k])) != word[k]) return false;
    }
    return query.size() - i == word.size() || std::isalnum(static_cast<unsigned char>(query[i + word.size()])) == 0;
  };
  return starts("SELECT") || starts("SHOW");
}

// Logs each statement's text (bound values are not part of it).
// The connection's logger: SOCI tells it of every statement as the
// statement is prepared, its values bound by then. A statement with a bound
// text holding NUL goes no further (see text_binding.h); with `debug` every
// statement's text is logged (never its values).
// Every statement announced here is counted on the handle.
class StatementGuard : public soci::logger_impl {
 public:
  StatementGuard(bool debug, std::shared_ptr<StatementCounters> counters)
      : debug_(debug), counters_(std::move(counters)) {}

  void start_query(const std::string& query) override {
    if (std::exchange(NulTextBound(), false)) throw soci::soci_error(std::string(kNulTextRefused));
    counters_->statements.fetch_add(1, std::memory_order_relaxed);
    BodyStatementCount& body = BodyStatements();
    ++body.started;
    if (body.reads_only && !ReadsOnly(query)) body.reads_only = false;
    if (debug_) log::Debugf("[sql] %s", query);
  }

 private:
  soci::logger_impl* do_clone() const override { return new StatementGuard(debug_, counters_); }
  bool debug_;
  std::shared_ptr<StatementCounters> counters_;
};

// The socket of a connection; -1 when it has none.
int SocketOf(Dialect dialect, soci::session& conn) {
  if (dialect == Dialect::kMysql) {
    auto* backend = static_cast<soci::mysql_session_backend*>(conn.get_backend());
    return backend == nullptr || backend->conn_ == nullptr ? -1 : static_cast<int>(mysql_get_socket(backend->conn_));
  }
  auto* backend = static_cast<soci::postgresql_session_backend*>(conn.get_backend());
  if (backend == nullptr || backend->conn_ == nullptr || PQstatus(backend->conn_) != CONNECTION_OK) return -1;
  return PQsocket(backend->conn_);
}

// Whether an idle connection is still open, seen without a round trip: the
// server sends nothing unasked to an idle connection of ours except its
// farewell (a terminated backend's last error, a killed connection's
// error) before it closes, so anything to read, or the end of the stream,
// means the connection is gone.
bool StillOpen(Dialect dialect, soci::session& conn) {
  const int fd = SocketOf(dialect, conn);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  if (n < 0) return errno == EINTR;  // interrupted: nothing learned
  return n == 0;
}

// One round trip on an idle connection: whether the server still serves it.
bool Confirm(Dialect dialect, soci::session& conn) {
  if (dialect == Dialect::kMysql) {
    auto* backend = static_cast<soci::mysql_session_backend*>(conn.get_backend());
    return backend != nullptr && backend->conn_ != nullptr && mysql_ping(backend->conn_) == 0;
  }
  auto* backend = static_cast<soci::postgresql_session_backend*>(conn.get_backend());
  if (backend == nullptr || backend->conn_ == nullptr) return false;
  PGresult* r = PQexec(backend->conn_, "");
  const bool ok = r != nullptr && PQresultStatus(r) == PGRES_EMPTY_QUERY;
  PQclear(r);
  return ok && PQstatus(backend->conn_) == CONNECTION_OK;
}

}  // namespace

BodyStatementCount& BodyStatements() noexcept {
  static thread_local BodyStatementCount count;
  return count;
}

struct DB::Pool {
  struct Idle {
    std::unique_ptr<soci::session> conn;
    // Declared after conn: its statements go before their connection.
    std::unique_ptr<StatementCache> kept;
    Clock::time_point created;
    Clock::time_point returned;
    uint64_t confirmed = 0;  // the handle's failure count when last known good
  };
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Idle> idle;  // the most recently returned last
  int open = 0;
  int waiting = 0;  // leases waiting for a connection
  bool closed = false;
  // Whether a lease would find a connection now (under mu).
  bool Leasable(int max_open) const { return !idle.empty() || max_open <= 0 || open < max_open; }
};

namespace {

// Idle connections beyond max_idle are closed once they have idled this
// long. Closing them as they come back would close and reopen connections
// on every request while more requests run at once than max_idle allows (a
// connection costs milliseconds and a server process to open); one that is
// reused within the grace stays.
constexpr auto kSurplusIdleGrace = std::chrono::seconds(1);

}  // namespace

// ---------------------------------------------------------------- Session

struct Session::Guard::Impl {
  PGcancel* cancel = nullptr;
  std::function<void()> end_statement;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  DeadlineWatch::Hold on_deadline;
  ~Impl() {
    // Before the cancel handle goes; each waits for a call being made.
    on_stop.reset();
    on_deadline.Reset();
    if (cancel != nullptr) PQfreeCancel(cancel);
  }
};

Session::Guard::Guard(Session& s) {
  // The statement's round trip is a wait: told to an event-loop thread, it
  // lets the thread's other connections be served meanwhile, so that as
  // many statements are in flight as the loop lets handlers wait aside, not
  // one per loop thread. Told once per request, normally already when the
  // session was leased (DB::Session); then a no-op.
  WillBlock();
  // A statement the context's end finds running is ended by the driver's
  // cancel, made from another thread: on cancellation by the thread that
  // cancels, once the deadline passes by the handle's deadline watch.
  std::stop_token token = s.ctx_.stop_token();
  const auto deadline = s.ctx_.Deadline();
  if (!token.stop_possible() && !deadline) return;
  impl_ = std::make_unique<Impl>();
  if (s.dialect() == Dialect::kMysql) {
    // MySQL stops a statement only when asked from another connection.
    auto* backend = static_cast<soci::mysql_session_backend*>(s.conn_->get_backend());
    if (backend == nullptr || backend->conn_ == nullptr) return;
    unsigned long thread_id = mysql_thread_id(backend->conn_);
    // The session holds the handle while the guard lives.
    DB* db = s.db_.get();
    impl_->end_statement = [db, thread_id] {
      auto killer = db->Connect();
      if (!killer) return;
      try {
        **killer << "KILL QUERY " + std::to_string(thread_id);
      } catch (...) {
        // The statement may have ended meanwhile.
      }
    };
  } else {
    // The dialect says which backend this is (its type information is not exported).
    auto* backend = static_cast<soci::postgresql_session_backend*>(s.conn_->get_backend());
    if (backend == nullptr || backend->conn_ == nullptr) return;
    impl_->cancel = PQgetCancel(backend->conn_);
    if (impl_->cancel == nullptr) return;
    PGcancel* cancel = impl_->cancel;
    impl_->end_statement = [cancel] {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
    };
  }
  if (token.stop_possible()) impl_->on_stop.emplace(token, impl_->end_statement);
  if (deadline) impl_->on_deadline = s.db_->deadlines_->At(*deadline, impl_->end_statement);
}

Session::Guard::~Guard() = default;

Session::Session(std::shared_ptr<DB> db, Lease lease, Context ctx)
    : db_(std::move(db)),
      conn_(std::move(lease.conn)),
      kept_(std::move(lease.kept)),
      ctx_(std::move(ctx)),
      created_(lease.created),
      confirmed_(lease.confirmed) {}

Session::Session(Session&& other) noexcept
    : db_(std::move(other.db_)),
      conn_(std::move(other.conn_)),
      kept_(std::move(other.kept_)),
      ctx_(other.ctx_),
      created_(other.created_),
      confirmed_(other.confirmed_),
      runs_(other.runs_),
      broken_(other.broken_),
      in_tx_(other.in_tx_) {
  other.in_tx_ = false;
}

Session::~Session() {
  if (!conn_ || !db_) return;
  if (in_tx_) {
    // A transaction left open by an early return: never hand it on.
    try {
      conn_->rollback();
    } catch (...) {
      broken_ = true;
    }
  }
  db_->Return(std::move(conn_), std::move(kept_), created_, confirmed_, broken_);
}

Dialect Session::dialect() const { return db_->dialect(); }

StatementTrace Session::Trace() {
  return StatementTrace(db_->StatementTracing(), *conn_, ctx_, db_->Name(), db_->dialect());
}

Error Session::Failed(std::exception_ptr e) {
  Error err = ErrorFromException(e);
  // The driver's text names tables, values and servers: never an answer.
  if (err.text() != kNulTextRefused) NoteRawText(ctx_, err.text());
  // A lost connection is not put back into the pool, and the others are
  // confirmed before their next use.
  bool lost = false;
  try {
    lost = !conn_->is_connected();
  } catch (...) {
    lost = true;
  }
  if (lost) {
    if (!broken_) db_->NoteLostConnection();
    broken_ = true;
    err = Error::WithPayload(err.text(), Unreachable{}, err);
  }
  // A statement the context's end cancelled (or one that failed as it
  // ended) answers as the context does.
  if (ctx_.Done()) return ContextEndedError(ctx_, err);
  return err;
}

void Session::Succeeded() {
  ++runs_;
  confirmed_ = db_->Failures();
}

bool Session::ReplaceLostConnection(const Error& err) {
  if (!broken_ || in_tx_ || runs_ > 0 || ctx_.Done()) return false;
  const BodyStatementCount ran = BodyStatements();
  if (ran.started > 1) return false;
  if (ran.started == 1 && !ran.reads_only && !ran.last_unrun && !EndedBeforeRunning(err)) return false;
  log::Infow("database connection lost; running the statement again on another one", "error", err);
  // The lost one goes first: it holds a place under the pool's limit.
  db_->Return(std::move(conn_), std::move(kept_), created_, confirmed_, true);
  auto fresh = db_->Lease(ctx_, /*fresh=*/true);
  if (!fresh) return false;  // the session stays without a connection (see LostError)
  conn_ = std::move(fresh->conn);
  kept_ = std::move(fresh->kept);
  created_ = fresh->created;
  confirmed_ = fresh->confirmed;
  broken_ = false;
  return true;
}

Error Session::LostError() const {
  return Error::WithPayload("the database connection was lost", Unreachable{});
}

Error Session::Reported(Error err) {
  if (IsUnreachableError(err) && ctx_.Value<UnreachableNotedByCaller>() == nullptr) {
    NoteUnavailable(ctx_, kUnreachableText);
  }
  return err;
}

void RunOneTime(soci::session& sql, const std::string& text, const std::function<void(soci::statement&)>& bind,
                const std::function<void(soci::statement&)>& run) {
  soci::statement st(sql);
  bind(st);
  RefuseBoundNulText();
  st.alloc();
  st.prepare(text, soci::details::st_one_time_query);
  st.define_and_bind();
  run(st);
}

Result<void> Session::RunOnce(const std::string& text, const std::function<void(soci::statement&)>& bind,
                              const std::function<void(soci::statement&)>& run) {
  return Run([&](soci::session& sql) { RunOneTime(sql, text, bind, run); });
}

Result<void> Session::RunKept(const std::string& text, const std::function<void(soci::statement&)>& bind,
                              const std::function<void(soci::statement&)>& run) {
  return Run([&](soci::session& sql) {
    if (dialect() == Dialect::kMysql) return RunOneTime(sql, text, bind, run);
    if (!kept_) kept_ = std::make_unique<StatementCache>();
    soci::statement* st = kept_->Find(text);
    if (st == nullptr) {
      auto fresh = std::make_unique<soci::statement>(sql);
      bind(*fresh);
      RefuseBoundNulText();
      fresh->alloc();
      try {
        fresh->prepare(text);
      } catch (...) {
        BodyStatements().last_unrun = true;
        throw;
      }
      db_->counters_->prepares.fetch_add(1, std::memory_order_relaxed);
      fresh->define_and_bind();
      st = &kept_->Keep(text, std::move(fresh));
    } else {
      try {
        bind(*st);
        RefuseBoundNulText();
        // Announced as a first run is: counted, traced.
        sql.log_query(text);
        st->define_and_bind();
      } catch (...) {
        kept_->Drop(text);
        throw;
      }
    }
    try {
      run(*st);
      // The row variables and values belong to this run's caller.
      st->bind_clean_up();
    } catch (...) {
      // Part way through: the statement's state is not known; prepare afresh next time.
      kept_->Drop(text);
      throw;
    }
  });
}

Result<void> Session::Begin() {
  auto r = Run([](soci::session& sql) { sql.begin(); });
  if (r) {
    in_tx_ = true;
    db_->counters_->transactions.fetch_add(1, std::memory_order_relaxed);
  }
  return r;
}

Result<void> Session::Commit() {
  if (!conn_) return Fail(Reported(LostError()));
  // Commit even when the context is done: the work is complete.
  try {
    conn_->commit();
    in_tx_ = false;
    return Ok();
  } catch (...) {
    in_tx_ = false;
    Error err = Failed(std::current_exception());
    if (!IsUnreachableError(err)) return Fail(Reported(std::move(err)));
    // The commit went out and the connection went before its answer came:
    // the server may have committed or not. Neither "failed" nor "away" is
    // true; the caller is told that the outcome is unknown (the driver's
    // text, kept as the cause, goes only to the log).
    log::Warnw("database connection lost during a commit; its outcome is unknown", "error", err);
    return Fail(CommitOutcomeUnknownError(err));
  }
}

bool Session::StillServed() {
  if (!conn_ || broken_) return false;
  if (StillOpen(dialect(), *conn_)) return true;
  db_->NoteLostConnection();
  broken_ = true;
  return false;
}

Result<void> Session::Rollback() {
  if (!conn_) return Fail(LostError());
  try {
    conn_->rollback();
    in_tx_ = false;
    return Ok();
  } catch (...) {
    in_tx_ = false;
    Error err = Failed(std::current_exception());
    broken_ = true;
    return Fail(Reported(std::move(err)));
  }
}

// --------------------------------------------------------------------- DB

DB::DB(Dialect dialect, std::string connect, std::string db_name, PoolOptions options)
    : dialect_(dialect),
      connect_(std::move(connect)),
      db_name_(std::move(db_name)),
      options_(options),
      pool_(std::make_unique<Pool>()) {}

DB::~DB() { Close(); }

std::shared_ptr<DB> DB::Open(Dialect dialect, std::string connect, std::string db_name, PoolOptions options) {
  return std::shared_ptr<DB>(new DB(dialect, std::move(connect), std::move(db_name), options));
}

std::string_view DB::DialectName() const { return db::DialectName(dialect_); }

Result<std::unique_ptr<soci::session>> DB::Connect() const {
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<soci::session> conn;
    try {
      if (dialect_ == Dialect::kMysql) {
        conn = std::make_unique<soci::session>(soci::mysql, connect_);
        // Times are stored as UTC date-times; make the server's own clock
        // functions agree.
        *conn << "SET time_zone = '+00:00'";
      } else {
        conn = std::make_unique<soci::session>(soci::postgresql, connect_);
        // Server notices ("already exists, skipping") would go to stderr.
        auto* backend = static_cast<soci::postgresql_session_backend*>(conn->get_backend());
        PQsetNoticeProcessor(backend->conn_, [](void*, const char* message) { log::Debugf("%s", message); }, nullptr);
        *conn << "SET TIME ZONE 'UTC'";
      }
      conn->set_logger(new StatementGuard(options_.debug, counters_));
      return conn;
    } catch (...) {
      Error cause = ErrorFromException(std::current_exception());
      // Connected, and ended by the server before its setup ran: an
      // operator (or a pooler) ending every connection of the database
      // listed it as it came up. A connection opened now is not on that
      // list; one more is tried before the server counts as away.
      bool ended = false;
      if (conn) {
        try {
          ended = !conn->is_connected();
        } catch (...) {
          ended = true;
        }
      }
      if (ended && attempt == 0) {
        log::Debugf("a new %s database connection was ended during its setup; connecting again", DialectName());
        continue;
      }
      return Fail(Error::WithPayload(gofmt::Sprintf("connect to %s database %q: %v", DialectName(), db_name_, cause),
                                     Unreachable{}, cause));
    }
  }
}

Result<db::Session> DB::Session(const Context& ctx) { return SessionOn(ctx, /*fresh=*/false); }

Result<db::Session> DB::SessionOn(const Context& ctx, bool fresh) {
  // The session is leased for a statement, a wait: the thread's hook is
  // told now, before a connection is taken, so that handing the thread's
  // other clients on is not part of the time the connection is held (with
  // more requests than connections, that time bounds the rate).
  WillBlock();
  auto lease = Lease(ctx, fresh);
  if (!lease) return Fail(LeaseFailed(ctx, std::move(lease.error())));
  return db::Session(shared_from_this(), std::move(*lease), ctx);
}

Error DB::LeaseFailed(const Context& ctx, Error err) {
  if (IsUnreachableError(err)) {
    if (ctx.Value<UnreachableNotedByCaller>() == nullptr) NoteUnavailable(ctx, kUnreachableText);
    NoteRawText(ctx, err.text());
  }
  return err;
}

Result<db::Session::Lease> DB::Lease(const Context& ctx, bool fresh) {
  std::unique_lock lock(pool_->mu);
  while (true) {
    if (pool_->closed) return Fail("sql: database is closed");
    if (ctx.Done()) {
      // A wake-up meant for this lease goes to the next waiter.
      if (pool_->waiting > 0 && pool_->Leasable(options_.max_open)) pool_->cv.notify_one();
      return Fail(ContextEndedError(ctx));
    }
    if (!fresh && !pool_->idle.empty()) {
      // The most recently returned first: it is warm, and the ones at the
      // other end are left to age past the grace when there are too many.
      Pool::Idle item = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      lock.unlock();
      const auto now = Clock::now();
      const bool expired = (options_.max_lifetime.count() > 0 && now - item.created >= options_.max_lifetime) ||
                           (options_.max_idle_time.count() > 0 && now - item.returned >= options_.max_idle_time);
      bool usable = !expired && StillOpen(dialect_, *item.conn);
      if (usable && item.confirmed != Failures()) {
        // Another connection was lost since this one was last known good
        // (a restart of the server, say): one round trip says whether this
        // one survived.
        const uint64_t seen = Failures();
        usable = Confirm(dialect_, *item.conn);
        if (usable) item.confirmed = seen;
      }
      if (usable) return db::Session::Lease{std::move(item.conn), std::move(item.kept), item.created, item.confirmed};
      if (!expired) {
        NoteLostConnection();
        log::Debugf("closing a %s database connection the server ended", DialectName());
      }
      // The statements before their connection.
      item.kept.reset();
      item.conn.reset();
      lock.lock();
      --pool_->open;
      if (pool_->waiting > 0) pool_->cv.notify_one();
      continue;
    }
    if (options_.max_open <= 0 || pool_->open < options_.max_open) {
      ++pool_->open;
      lock.unlock();
      WillBlock();
      const uint64_t seen = Failures();
      auto conn = Connect();
      if (!conn) {
        lock.lock();
        --pool_->open;
        if (pool_->waiting > 0) pool_->cv.notify_one();
        return std::unexpected(conn.error());
      }
      return db::Session::Lease{std::move(*conn), nullptr, Clock::now(), seen};
    }
    if (fresh && !pool_->idle.empty()) {
      // At the limit: the idle connection returned longest ago gives its
      // place to the new one.
      Pool::Idle item = std::move(pool_->idle.front());
      pool_->idle.pop_front();
      --pool_->open;
      lock.unlock();
      item.kept.reset();
      item.conn.reset();
      lock.lock();
      continue;
    }
    // Wait until a connection is returned (or may be opened), the pool
    // closes, or the context ends; the loop above then takes it.
    if (BlockingHookPending()) {
      lock.unlock();
      WillBlock();
      lock.lock();
      continue;
    }
    auto leasable = [&] { return pool_->closed || pool_->Leasable(options_.max_open); };
    std::stop_token token = ctx.stop_token();
    ++pool_->waiting;
    if (auto deadline = ctx.Deadline()) {
      pool_->cv.wait_until(lock, token, *deadline, leasable);
    } else {
      pool_->cv.wait(lock, token, leasable);
    }
    --pool_->waiting;
  }
}

void DB::Return(std::unique_ptr<soci::session> conn, std::unique_ptr<StatementCache> kept, Clock::time_point created,
                uint64_t confirmed, bool broken) {
  const auto now = Clock::now();
  std::vector<Pool::Idle> closing;
  std::unique_lock lock(pool_->mu);
  const int idle = static_cast<int>(pool_->idle.size());
  // Kept when idle connections are allowed at all (beyond max_idle only for
  // the grace, below), or when a lease waits for it.
  const bool wanted = options_.max_idle > 0 || pool_->waiting > idle;
  bool keep = !broken && !pool_->closed && wanted &&
              (options_.max_lifetime.count() <= 0 || now - created < options_.max_lifetime);
  if (keep) {
    pool_->idle.push_back({std::move(conn), std::move(kept), created, now, confirmed});
  } else {
    --pool_->open;
  }
  // The surplus that idled past the grace, and any that idled past
  // max_idle_time, oldest first.
  auto stale = [&](const Pool::Idle& item) {
    const bool surplus = static_cast<int>(pool_->idle.size()) > options_.max_idle &&
                         static_cast<int>(pool_->idle.size()) > pool_->waiting &&
                         now - item.returned >= kSurplusIdleGrace;
    return surplus || (options_.max_idle_time.count() > 0 && now - item.returned >= options_.max_idle_time);
  };
  while (!pool_->idle.empty() && stale(pool_->idle.front())) {
    closing.push_back(std::move(pool_->idle.front()));
    pool_->idle.pop_front();
    --pool_->open;
  }
  // One connection (or one place under the limit) came free: one waiter is
  // woken for it, after the lock is let go so that it does not wake only to
  // wait for the lock. A waiter whose context ends meanwhile passes the
  // wake-up on (see Lease); waking them all would have every waiter but one
  // go back to sleep.
  const bool wake = pool_->waiting > 0;
  const bool wake_all = !closing.empty();
  lock.unlock();
  if (wake_all) {
    pool_->cv.notify_all();
  } else if (wake) {
    pool_->cv.notify_one();
  }
  // The statements before their connection.
  kept.reset();
  conn.reset();
  for (auto& item : closing) {
    item.kept.reset();
    item.conn.reset();
  }
}

Result<void> DB::TransactionOnce(const Context& ctx, const std::function<Result<void>(db::Session&)>& fn,
                                 bool& rerun, bool fresh) {
  rerun = false;
  auto s = SessionOn(ctx, fresh);
  if (!s) return std::unexpected(s.error());
  // A connection lost at BEGIN is replaced there (see Session::Run); lost
  // on the replacement too, nothing of the transaction ran either.
  if (auto r = s->Begin(); !r) {
    rerun = s->broken_ || !s->conn_;
    return r;
  }
  auto r = fn(*s);
  // A connection found lost, or one the server ended while fn's work waited
  // for its commit (its farewell is waiting on the socket): the server
  // rolled the work back with it, whatever fn made of the failure, and
  // nothing of it is committed.
  if (s->broken_ || (r && !s->StillServed())) {
    s->in_tx_ = false;
    rerun = true;
    if (r) return Fail(s->Reported(s->LostError()));
    return r;
  }
  if (!r) {
    if (auto rb = s->Rollback(); !rb) log::Warnf("rollback failed: %v", rb.error());
    return r;
  }
  return s->Commit();
}

namespace {

// The context of one attempt of a transaction that may be run again: a
// connection lost in an attempt that is followed by another is not the
// call's answer, so the attempt does not note the database as away; the
// last attempt's outcome decides (NoteLastAttempt).
Context AttemptContext(const Context& ctx) { return ctx.WithValue(UnreachableNotedByCaller{}); }

Result<void> NoteLastAttempt(const Context& ctx, Result<void> r, bool lost) {
  if (!r && (lost || IsUnreachableError(r.error()))) NoteUnavailable(ctx, kUnreachableText);
  return r;
}

}  // namespace

Result<void> DB::Transaction(const Context& ctx, const std::function<Result<void>(db::Session&)>& fn) {
  const Context attempt = AttemptContext(ctx);
  bool lost = false;
  auto r = TransactionOnce(attempt, fn, lost);
  if (r || !lost || ctx.Done()) return NoteLastAttempt(ctx, std::move(r), lost);
  // Lost before its commit: once more on a new connection (a second loss
  // in a row says the server is away).
  log::Infow("database connection lost inside a transaction; running it again on another one", "error", r.error());
  r = TransactionOnce(attempt, fn, lost, /*fresh=*/true);
  return NoteLastAttempt(ctx, std::move(r), lost);
}

Result<void> DB::RetryingTransaction(const Context& ctx, const std::function<Result<void>(db::Session&)>& fn,
                                     int attempts) {
  thread_local std::minstd_rand jitter{std::random_device{}()};
  const Context attempt_ctx = AttemptContext(ctx);
  bool rerun_after_loss = false;
  bool fresh = false;
  for (int attempt = 1;; ++attempt) {
    bool lost = false;
    auto r = TransactionOnce(attempt_ctx, fn, lost, std::exchange(fresh, false));
    if (r || ctx.Done()) return NoteLastAttempt(ctx, std::move(r), lost);
    if (lost) {
      // Once, on a new connection, even after the last attempt a race
      // allowed: a second loss says the server is away.
      if (std::exchange(rerun_after_loss, true)) return NoteLastAttempt(ctx, std::move(r), lost);
      log::Infow("database connection lost inside a transaction; running it again on another one", "error",
                 r.error());
      fresh = true;
      continue;
    }
    if (attempt >= attempts) return NoteLastAttempt(ctx, std::move(r), lost);
    if (!IsRetryableTransactionError(r.error())) return NoteLastAttempt(ctx, std::move(r), lost);
    // 5-20 ms, doubling: enough for the winner of the race to commit.
    std::uniform_int_distribution<int> pause_ms(5 << (attempt - 1), 20 << (attempt - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(jitter)));
  }
}

void DB::Close() {
  std::deque<Pool::Idle> idle;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
    pool_->cv.notify_all();
  }
}

int DB::OpenConnectionsForTest() const {
  std::lock_guard lock(pool_->mu);
  return pool_->open;
}

PoolOptions PoolOptionsFrom(const config::DBConfig& conf) {
  PoolOptions o;
  o.max_open = conf.maxOpenConns > 0 ? static_cast<int>(conf.maxOpenConns) : 0;
  o.max_idle = conf.maxIdleConns == 0 ? 2 : conf.maxIdleConns < 0 ? 0 : static_cast<int>(conf.maxIdleConns);
  if (o.max_open > 0 && o.max_idle > o.max_open) o.max_idle = o.max_open;
  o.max_lifetime = std::chrono::seconds(conf.connMaxLifetimeSeconds > 0 ? conf.connMaxLifetimeSeconds : 0);
  o.max_idle_time = std::chrono::seconds(conf.connMaxIdleSeconds > 0 ? conf.connMaxIdleSeconds : 0);
  o.debug = conf.debug;
  return o;
}

}  // namespace orvane::db
