#include "internal/infra/db/read_together.h"

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>

#include <algorithm>
#include <cctype>
#include <stop_token>
#include <utility>

#include "internal/infra/db/db.h"
#include "internal/infra/db/errors.h"
#include "internal/infra/db/read_together_loop.h"
#include "pkg/base/blocking_hint.h"
#include "pkg/base/loop_fibers.h"

namespace orvane::db {

std::string NumberedPlaceholders(const std::string& text, int& count) {
  std::string out;
  out.reserve(text.size() + 8);
  count = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    if (c == ':' && i + 1 < text.size() && text[i + 1] == ':') {
      out += "::";
      ++i;
      continue;
    }
    const bool name_follows = c == ':' && i + 1 < text.size() &&
                              (std::isalnum(static_cast<unsigned char>(text[i + 1])) != 0 || text[i + 1] == '_');
    if (!name_follows) {
      out += c;
      continue;
    }
    while (i + 1 < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[i + 1])) != 0 || text[i + 1] == '_')) {
      ++i;
    }
    out += '$';
    out += std::to_string(++count);
  }
  return out;
}

TextRows RowsOfResult(const PGresult* r) {
  TextRows rows;
  const int n = PQntuples(r);
  rows.columns = PQnfields(r);
  rows.cells.reserve(static_cast<size_t>(n) * static_cast<size_t>(rows.columns));
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < rows.columns; ++col) {
      if (PQgetisnull(r, row, col) != 0) {
        rows.cells.emplace_back();
      } else {
        rows.cells.emplace_back(std::in_place, PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
      }
    }
  }
  return rows;
}

ReadTogether::ReadTogether(DB& db) : db_(db) {}

const ReadTogether::Statement& ReadTogether::StatementOf(const std::string& text) {
  auto it = statements_.find(text);
  if (it != statements_.end()) return *it->second;
  auto st = std::make_unique<Statement>();
  st->name = "orvane_together_" + std::to_string(statements_.size() + 1);
  st->server_text = NumberedPlaceholders(text, st->params);
  return *statements_.emplace(text, std::move(st)).first->second;
}

std::optional<Result<TextRows>> ReadTogether::Read(const Context& ctx, const std::string& text,
                                                   std::vector<std::string> values) {
  // What the ordinary path does besides reading (a span per statement, a
  // log line) is not done here: those reads go that way.
  if (db_.dialect() != Dialect::kPostgres || db_.StatementTracing() || db_.options_.debug) return std::nullopt;
  // The ordinary path refuses such a text with its own error.
  for (const auto& v : values) {
    if (v.find('\0') != std::string::npos) return std::nullopt;
  }
  if (ctx.Done()) return Result<TextRows>(Fail(ContextEndedError(ctx)));
  if (LoopFibers* fibers = LoopFibers::Current()) return ReadParked(*fibers, ctx, text, std::move(values));
  // A wait for the server, as leasing a session is (DB::Session).
  WillBlock();
  auto self = std::make_shared<Waiter>();
  self->values = std::move(values);
  std::unique_lock lock(mu_);
  self->statement = &StatementOf(text);
  if (static_cast<size_t>(self->statement->params) != self->values.size()) return std::nullopt;
  if (leaders_ < kMaxLeaders) {
    ++leaders_;
    return Lead(ctx, self, lock);
  }
  queue_.push_back(self);
  auto changed = [&] { return self->state == State::kDone || self->state == State::kOrdinary || self->state == State::kLead; };
  const std::stop_token token = ctx.stop_token();
  const auto deadline = ctx.Deadline();
  while (!changed() && !ctx.Done()) {
    if (deadline) {
      self->cv.wait_until(lock, token, *deadline, changed);
    } else {
      self->cv.wait(lock, token, changed);
    }
  }
  switch (self->state) {
    case State::kDone:
      return Result<TextRows>(std::move(self->rows));
    case State::kOrdinary:
      return std::nullopt;
    case State::kLead:
      return Lead(ctx, self, lock);
    case State::kQueued:
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == self) {
          queue_.erase(it);
          break;
        }
      }
      return Result<TextRows>(Fail(ContextEndedError(ctx)));
    case State::kSent:
      // The leader reads its rows still, and drops them.
      self->abandoned = true;
      return Result<TextRows>(Fail(ContextEndedError(ctx)));
  }
  return std::nullopt;
}

// The reads a loop thread's fibers parked with since it last sent them.
class ReadTogether::ParkedReads final : public ParkedFlush {
 public:
  ParkedReads(ReadTogether& reads, LoopFibers& fibers) : reads_(reads), fibers_(fibers) {}
  void Add(WaiterPtr waiter, const Context& ctx, LoopFibers::Fiber* fiber) {
    parked_.push_back({std::move(waiter), &ctx, fiber});
  }
  void Run() noexcept override {
    // The reads run under the context of a caller still waiting: one whose
    // context ended would cancel the others'. With none, each leaves the
    // ordinary way, which answers its context's error.
    const Context* ctx = nullptr;
    for (const auto& p : parked_) {
      if (!p.ctx->Done()) {
        ctx = p.ctx;
        break;
      }
    }
    if (ctx == nullptr) return ResumeAll();
    auto* pipeline = static_cast<LoopPipeline*>(fibers_.WatchOf(&reads_));
    if (pipeline == nullptr) {
      std::optional<Error> failed;
      pipeline = LoopPipeline::Open(reads_, fibers_, *ctx, failed);
      if (pipeline == nullptr && !failed) return RunBlocking();
      if (pipeline == nullptr) {
        // Once the server is found unreachable, every parked read is
        // answered with that: on the ordinary way each would try to
        // connect in turn on this one thread, one connect timeout after
        // another.
        if (IsUnreachableError(*failed)) {
          for (auto& p : parked_) p.waiter->unreachable = failed;
        }
        return ResumeAll();
      }
    }
    for (size_t from = 0; from < parked_.size(); from += kMaxBatch) {
      const size_t to = std::min(parked_.size(), from + kMaxBatch);
      std::vector<ParkedRead> segment(parked_.begin() + static_cast<std::ptrdiff_t>(from),
                                      parked_.begin() + static_cast<std::ptrdiff_t>(to));
      if (!pipeline->Send(segment)) {
        // It resumed its own; the rest go the ordinary way.
        fibers_.RemoveWatch(pipeline);
        for (size_t i = to; i < parked_.size(); ++i) fibers_.Resume(parked_[i].fiber);
        return;
      }
    }
  }

 private:
  void ResumeAll() {
    for (auto& p : parked_) fibers_.Resume(p.fiber);
  }
  // On a connection that cannot be waited for beside the loop: the thread
  // waits for each batch's reply.
  void RunBlocking() {
    std::optional<Error> unreachable;
    for (size_t from = 0; from < parked_.size(); from += kMaxBatch) {
      const size_t to = std::min(parked_.size(), from + kMaxBatch);
      const Context* ctx = nullptr;
      std::vector<WaiterPtr> batch;
      batch.reserve(to - from);
      for (size_t i = from; i < to; ++i) {
        if (ctx == nullptr && !parked_[i].ctx->Done()) ctx = parked_[i].ctx;
        batch.push_back(parked_[i].waiter);
      }
      if (ctx != nullptr && !unreachable) reads_.Run(*ctx, batch, &unreachable);
      if (unreachable) {
        for (auto& w : batch) w->unreachable = unreachable;
      }
    }
    ResumeAll();
  }

  ReadTogether& reads_;
  LoopFibers& fibers_;
  std::vector<ParkedRead> parked_;
};

std::optional<Result<TextRows>> ReadTogether::ReadParked(LoopFibers& fibers, const Context& ctx,
                                                         const std::string& text, std::vector<std::string> values) {
  auto self = std::make_shared<Waiter>();
  self->values = std::move(values);
  {
    std::lock_guard lock(mu_);
    self->statement = &StatementOf(text);
  }
  if (static_cast<size_t>(self->statement->params) != self->values.size()) return std::nullopt;
  auto* parked = static_cast<ParkedReads*>(fibers.FlushOf(this));
  if (parked == nullptr) {
    auto made = std::make_unique<ParkedReads>(*this, fibers);
    parked = made.get();
    fibers.AddFlush(this, std::move(made));
  }
  parked->Add(self, ctx, fibers.Self());
  fibers.Park();
  // Its thread set the state (and rows) before it resumed this fiber.
  if (self->unreachable) return Result<TextRows>(Fail(DB::LeaseFailed(ctx, std::move(*self->unreachable))));
  if (self->state != State::kDone) return std::nullopt;
  return Result<TextRows>(std::move(self->rows));
}

std::optional<Result<TextRows>> ReadTogether::Lead(const Context& ctx, const WaiterPtr& self,
                                                   std::unique_lock<std::mutex>& lock) {
  if (ctx.Done()) {
    WaiterPtr next = PassLead();
    lock.unlock();
    if (next) next->cv.notify_one();
    return Result<TextRows>(Fail(ContextEndedError(ctx)));
  }
  std::vector<WaiterPtr> batch{self};
  while (!queue_.empty() && batch.size() < kMaxBatch) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  for (auto& w : batch) w->state = State::kSent;
  lock.unlock();
  Run(ctx, batch);
  lock.lock();
  WaiterPtr next = PassLead();
  lock.unlock();
  // Woken after the lock is let go, so that they do not wake only to wait for it.
  for (size_t i = 1; i < batch.size(); ++i) {
    if (!batch[i]->abandoned) batch[i]->cv.notify_one();
  }
  if (next) next->cv.notify_one();
  // Only this thread sets its own state now (Run did, under the lock).
  if (self->state != State::kDone) return std::nullopt;
  return Result<TextRows>(std::move(self->rows));
}

ReadTogether::WaiterPtr ReadTogether::PassLead() {
  if (queue_.empty()) {
    --leaders_;
    return nullptr;
  }
  WaiterPtr next = std::move(queue_.front());
  queue_.pop_front();
  next->state = State::kLead;
  return next;
}

void ReadTogether::Run(const Context& ctx, const std::vector<WaiterPtr>& batch, std::optional<Error>* unreachable) {
  // Every read goes the ordinary way unless it is answered below.
  std::vector<State> outcome(batch.size(), State::kOrdinary);
  auto settle = [&] {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->state = outcome[i];
  };
  auto lease = db_.Lease(ctx);
  if (!lease) {
    if (unreachable != nullptr && IsUnreachableError(lease.error())) unreachable->emplace(std::move(lease.error()));
    return settle();
  }
  auto* backend = static_cast<soci::postgresql_session_backend*>(lease->conn->get_backend());
  PGconn* pg = backend == nullptr ? nullptr : backend->conn_;
  bool sound = pg != nullptr && PQstatus(pg) == CONNECTION_OK;
  if (!lease->kept) lease->kept = std::make_unique<StatementCache>();
  const uint64_t seen = db_.Failures();

  // Each text is prepared once per connection.
  for (size_t i = 0; sound && i < batch.size(); ++i) {
    const Statement& st = *batch[i]->statement;
    if (lease->kept->ServerPrepared(st.name)) continue;
    PGresult* r = PQprepare(pg, st.name.c_str(), st.server_text.c_str(), st.params, nullptr);
    const bool prepared = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!prepared) {
      // A text the server refuses fails on the ordinary path with its own error.
      sound = PQstatus(pg) == CONNECTION_OK;
      if (sound) {
        db_.Return(std::move(lease->conn), std::move(lease->kept), lease->created, lease->confirmed, false);
        return settle();
      }
      break;
    }
    lease->kept->NoteServerPrepared(st.name);
    db_.counters_->prepares.fetch_add(1, std::memory_order_relaxed);
  }

  // The leader's context cancelled, or its deadline passed, cancels what
  // runs (as a Session's statement is); the reads it stops go the ordinary
  // way, where each answers as its own context says.
  PGcancel* cancel = nullptr;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  DeadlineWatch::Hold on_deadline;
  const std::stop_token token = ctx.stop_token();
  const auto deadline = ctx.Deadline();
  if (sound && (token.stop_possible() || deadline)) {
    cancel = PQgetCancel(pg);
    if (cancel != nullptr) {
      std::function<void()> end = [cancel] {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
      };
      if (token.stop_possible()) on_stop.emplace(token, end);
      if (deadline) on_deadline = db_.deadlines_->At(*deadline, end);
    }
  }

  // Whether the connection stays in a known state (out of pipeline mode,
  // nothing left to read).
  bool clean = false;
  if (sound && PQenterPipelineMode(pg) == 1) {
    bool sent = true;
    const char* params[16];
    for (size_t i = 0; sent && i < batch.size(); ++i) {
      const Waiter& w = *batch[i];
      const int n = static_cast<int>(w.values.size());
      if (n > 16) {
        sent = false;
        break;
      }
      for (int k = 0; k < n; ++k) params[k] = w.values[static_cast<size_t>(k)].c_str();
      sent = PQsendQueryPrepared(pg, w.statement->name.c_str(), n, params, nullptr, nullptr, 0) == 1;
    }
    if (sent && PQpipelineSync(pg) == 1) {
      bool in_order = true;
      for (size_t i = 0; in_order && i < batch.size(); ++i) {
        PGresult* r = PQgetResult(pg);
        if (r == nullptr) {
          in_order = false;
          break;
        }
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
          if (!batch[i]->abandoned) batch[i]->rows = RowsOfResult(r);
          outcome[i] = State::kDone;
          db_.counters_->statements.fetch_add(1, std::memory_order_relaxed);
        }
        PQclear(r);
        // The end of this read's results.
        r = PQgetResult(pg);
        if (r != nullptr) {
          PQclear(r);
          in_order = false;
        }
      }
      if (in_order) {
        PGresult* r = PQgetResult(pg);
        in_order = r != nullptr && PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
      }
      clean = in_order && PQexitPipelineMode(pg) == 1 && PQstatus(pg) == CONNECTION_OK;
    }
  }
  on_stop.reset();
  on_deadline.Reset();
  if (cancel != nullptr) PQfreeCancel(cancel);

  const bool lost = pg == nullptr || PQstatus(pg) != CONNECTION_OK;
  if (lost) db_.NoteLostConnection();
  if (clean) lease->confirmed = seen;
  // A connection left in an unknown state is closed, never handed on.
  db_.Return(std::move(lease->conn), std::move(lease->kept), lease->created, lease->confirmed, !clean);
  settle();
}

}  // namespace orvane::db
