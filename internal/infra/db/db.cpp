#include "internal/infra/db/db.h"

#include <libpq-fe.h>
#include <utility>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>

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
#include "pkg/base/gofmt.h"

namespace orvane::db {
namespace {

using Clock = std::chrono::steady_clock;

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
    if (debug_) log::Debugf("[sql] %s", query);
  }

 private:
  soci::logger_impl* do_clone() const override { return new StatementGuard(debug_, counters_); }
  bool debug_;
  std::shared_ptr<StatementCounters> counters_;
};

}  // namespace

struct DB::Pool {
  struct Idle {
    std::unique_ptr<soci::session> conn;
    // Declared after conn: its statements go before their connection.
    std::unique_ptr<StatementCache> kept;
    Clock::time_point created;
    Clock::time_point returned;
  };
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Idle> idle;  // the most recently returned last
  int open = 0;
  int waiting = 0;  // leases waiting for a connection
  bool closed = false;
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
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  ~Impl() {
    on_stop.reset();  // before the cancel handle goes
    if (cancel != nullptr) PQfreeCancel(cancel);
  }
};

Session::Guard::Guard(Session& s) {
  std::stop_token token = s.ctx_.stop_token();
  if (!token.stop_possible()) return;
  if (s.dialect() == Dialect::kMysql) {
    // MySQL stops a statement only when asked from another connection.
    auto* backend = static_cast<soci::mysql_session_backend*>(s.conn_->get_backend());
    if (backend == nullptr || backend->conn_ == nullptr) return;
    unsigned long thread_id = mysql_thread_id(backend->conn_);
    std::shared_ptr<DB> db = s.db_;
    impl_ = std::make_unique<Impl>();
    impl_->on_stop.emplace(token, std::function<void()>([db, thread_id] {
                             auto killer = db->Connect();
                             if (!killer) return;
                             try {
                               **killer << "KILL QUERY " + std::to_string(thread_id);
                             } catch (...) {
                               // The statement may have ended meanwhile.
                             }
                           }));
    return;
  }
  // The dialect says which backend this is (its type information is not exported).
  auto* backend = static_cast<soci::postgresql_session_backend*>(s.conn_->get_backend());
  if (backend == nullptr || backend->conn_ == nullptr) return;
  impl_ = std::make_unique<Impl>();
  impl_->cancel = PQgetCancel(backend->conn_);
  if (impl_->cancel == nullptr) return;
  PGcancel* cancel = impl_->cancel;
  impl_->on_stop.emplace(token, std::function<void()>([cancel] {
                           char buf[256];
                           PQcancel(cancel, buf, sizeof buf);
                         }));
}

Session::Guard::~Guard() = default;

Session::Session(std::shared_ptr<DB> db, std::unique_ptr<soci::session> conn, std::unique_ptr<StatementCache> kept,
                 Context ctx, Clock::time_point created)
    : db_(std::move(db)), conn_(std::move(conn)), kept_(std::move(kept)), ctx_(std::move(ctx)), created_(created) {}

Session::Session(Session&& other) noexcept
    : db_(std::move(other.db_)),
      conn_(std::move(other.conn_)),
      kept_(std::move(other.kept_)),
      ctx_(other.ctx_),
      created_(other.created_),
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
  db_->Return(std::move(conn_), std::move(kept_), created_, broken_);
}

Dialect Session::dialect() const { return db_->dialect(); }

StatementTrace Session::Trace() {
  return StatementTrace(db_->StatementTracing(), *conn_, ctx_, db_->Name(), db_->dialect());
}

Error Session::Failed(std::exception_ptr e) {
  Error err = ErrorFromException(e);
  // A lost connection is not put back into the pool.
  try {
    if (!conn_->is_connected()) broken_ = true;
  } catch (...) {
    broken_ = true;
  }
  if (ctx_.Done()) return Error(gofmt::Sprintf("%v: %v", ctx_.Err(), err), err);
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
      fresh->prepare(text);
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
  // Commit even when the context is done: the work is complete.
  try {
    conn_->commit();
    in_tx_ = false;
    return Ok();
  } catch (...) {
    in_tx_ = false;
    return Fail(Failed(std::current_exception()));
  }
}

Result<void> Session::Rollback() {
  try {
    conn_->rollback();
    in_tx_ = false;
    return Ok();
  } catch (...) {
    in_tx_ = false;
    broken_ = true;
    return Fail(Failed(std::current_exception()));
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
  try {
    std::unique_ptr<soci::session> conn;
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
    return Fail(gofmt::Sprintf("connect to %s database %q: %v", DialectName(), db_name_, cause), cause);
  }
}

Result<db::Session> DB::Session(const Context& ctx) {
  std::unique_lock lock(pool_->mu);
  while (true) {
    if (pool_->closed) return Fail("sql: database is closed");
    if (ctx.Done()) return Fail(ctx.Err());
    auto now = Clock::now();
    while (!pool_->idle.empty()) {
      // The most recently returned first: it is warm, and the ones at the
      // other end are left to age past the grace when there are too many.
      Pool::Idle item = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      bool expired = (options_.max_lifetime.count() > 0 && now - item.created >= options_.max_lifetime) ||
                     (options_.max_idle_time.count() > 0 && now - item.returned >= options_.max_idle_time);
      if (expired) {
        --pool_->open;
        lock.unlock();
        item.kept.reset();
        item.conn.reset();
        lock.lock();
        continue;
      }
      return db::Session(shared_from_this(), std::move(item.conn), std::move(item.kept), ctx, item.created);
    }
    if (options_.max_open <= 0 || pool_->open < options_.max_open) {
      ++pool_->open;
      lock.unlock();
      WillBlock();
      auto conn = Connect();
      if (!conn) {
        lock.lock();
        --pool_->open;
        pool_->cv.notify_one();
        return std::unexpected(conn.error());
      }
      return db::Session(shared_from_this(), std::move(*conn), nullptr, ctx, Clock::now());
    }
    // Wait until a connection is returned (or may be opened), the pool
    // closes, or the context ends; the loop above then takes it.
    if (BlockingHookPending()) {
      lock.unlock();
      WillBlock();
      lock.lock();
      continue;
    }
    auto leasable = [&] {
      return pool_->closed || !pool_->idle.empty() || pool_->open < options_.max_open;
    };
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
                bool broken) {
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
    pool_->idle.push_back({std::move(conn), std::move(kept), created, now});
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
  // Every waiter re-checks: one whose context ended meanwhile must not
  // swallow the only wake-up while others wait.
  pool_->cv.notify_all();
  lock.unlock();
  // The statements before their connection.
  kept.reset();
  conn.reset();
  for (auto& item : closing) {
    item.kept.reset();
    item.conn.reset();
  }
}

Result<void> DB::Transaction(const Context& ctx, const std::function<Result<void>(db::Session&)>& fn) {
  auto s = Session(ctx);
  if (!s) return std::unexpected(s.error());
  if (auto r = s->Begin(); !r) return r;
  auto r = fn(*s);
  if (!r) {
    if (auto rb = s->Rollback(); !rb) log::Warnf("rollback failed: %v", rb.error());
    return r;
  }
  return s->Commit();
}

Result<void> DB::RetryingTransaction(const Context& ctx, const std::function<Result<void>(db::Session&)>& fn,
                                     int attempts) {
  thread_local std::minstd_rand jitter{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    auto r = Transaction(ctx, fn);
    if (r || attempt >= attempts || !IsRetryableTransactionError(r.error()) || ctx.Done()) return r;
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

int DB::OpenConnections() const {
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
