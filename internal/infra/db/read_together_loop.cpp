#include "internal/infra/db/read_together_loop.h"

#include <soci/postgresql/soci-postgresql.h>
#include <sys/epoll.h>

#include <algorithm>
#include <utility>

#include "internal/infra/db/errors.h"
#include "internal/infra/db/statement_cache.h"

namespace orvane::db {

ReadTogether::LoopPipeline* ReadTogether::LoopPipeline::Open(ReadTogether& reads, LoopFibers& fibers,
                                                             const Context& ctx, std::optional<Error>& failed) {
  auto lease = reads.db_.Lease(ctx);
  if (!lease) {
    failed.emplace(std::move(lease.error()));
    return nullptr;
  }
  auto* backend = static_cast<soci::postgresql_session_backend*>(lease->conn->get_backend());
  PGconn* pg = backend == nullptr ? nullptr : backend->conn_;
  const uint64_t seen = reads.db_.Failures();
  const bool sound = pg != nullptr && PQstatus(pg) == CONNECTION_OK && PQsocket(pg) >= 0 &&
                     PQsetnonblocking(pg, 1) == 0 && PQenterPipelineMode(pg) == 1;
  if (!lease->kept) lease->kept = std::make_unique<StatementCache>();
  if (!sound) {
    if (pg == nullptr || PQstatus(pg) != CONNECTION_OK) reads.db_.NoteLostConnection();
    reads.db_.Return(std::move(lease->conn), std::move(lease->kept), lease->created, lease->confirmed, true);
    return nullptr;
  }
  const int fd = PQsocket(pg);
  std::unique_ptr<LoopPipeline> made(new LoopPipeline(reads, fibers, std::move(lease->conn), std::move(lease->kept),
                                                      lease->created, lease->confirmed, pg, seen));
  LoopPipeline* pipeline = made.get();
  // On failure the watch is destroyed, and with it the lease (closed).
  if (!fibers.AddWatch(&reads, fd, EPOLLIN, std::move(made))) return nullptr;
  return pipeline;
}

ReadTogether::LoopPipeline::LoopPipeline(ReadTogether& reads, LoopFibers& fibers, std::unique_ptr<soci::session> conn,
                                         std::unique_ptr<StatementCache> kept,
                                         std::chrono::steady_clock::time_point created, uint64_t confirmed, PGconn* pg,
                                         uint64_t seen)
    : reads_(reads),
      fibers_(fibers),
      conn_(std::move(conn)),
      kept_(std::move(kept)),
      created_(created),
      confirmed_(confirmed),
      pg_(pg),
      cancel_(PQgetCancel(pg)),
      seen_(seen) {}

ReadTogether::LoopPipeline::~LoopPipeline() {
  // Only a pipeline that never sent anything ends without Break or its
  // last reply: its connection is closed, not handed on.
  if (!returned_) Break();
  FreeCancel();
}

void ReadTogether::LoopPipeline::FreeCancel() noexcept {
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  cancel_ = nullptr;
}

void ReadTogether::LoopPipeline::Resume(ParkedRead& read) {
  if (read.fiber != nullptr) fibers_.Resume(read.fiber);
  read.fiber = nullptr;
}

void ReadTogether::LoopPipeline::EndCancel(Expected& e) noexcept {
  // Each waits for a cancel being sent.
  e.on_stop.reset();
  e.on_deadline.Reset();
}

void ReadTogether::LoopPipeline::ResumeEnded() noexcept {
  for (auto& e : expected_) {
    if (e.kind != Kind::kRead || e.read.fiber == nullptr || !e.read.ctx->Done()) continue;
    EndCancel(e);
    Resume(e.read);
    e.read.ctx = nullptr;  // its caller's, gone once it is resumed
  }
}

bool ReadTogether::LoopPipeline::Send(std::vector<ParkedRead>& batch) {
  bool sent = true;
  size_t queued = 0;  // reads of the batch now expected
  for (auto& read : batch) {
    const Statement& st = *read.waiter->statement;
    // Each text is prepared once per connection, in the pipeline itself.
    if (!kept_->ServerPrepared(st.name) &&
        std::find(preparing_.begin(), preparing_.end(), st.name) == preparing_.end()) {
      if (PQsendPrepare(pg_, st.name.c_str(), st.server_text.c_str(), st.params, nullptr) != 1) {
        sent = false;
        break;
      }
      preparing_.push_back(st.name);
      expected_.push_back({Kind::kPrepare, st.name, {}, {}, {}});
    }
    const char* params[16];
    const int n = static_cast<int>(read.waiter->values.size());
    if (n > 16) {
      // Goes the ordinary way, as on a batch sent by a leader.
      Resume(read);
      ++queued;
      continue;
    }
    for (int k = 0; k < n; ++k) params[k] = read.waiter->values[static_cast<size_t>(k)].c_str();
    if (PQsendQueryPrepared(pg_, st.name.c_str(), n, params, nullptr, nullptr, 0) != 1) {
      sent = false;
      break;
    }
    expected_.push_back({Kind::kRead, {}, read, {}, {}});
    ++queued;
  }
  if (sent && PQpipelineSync(pg_) != 1) sent = false;
  if (!sent) {
    // Those not queued yet are resumed here, the rest by Break.
    for (size_t i = queued; i < batch.size(); ++i) Resume(batch[i]);
    Break();
    return false;
  }
  // A read whose caller's context ends cancels what the server runs: its
  // own read, or the one ahead of it that it waits behind (which then goes
  // the ordinary way, with the reads aborted behind it). The cancel's
  // reply wakes this connection's watch, which resumes every caller whose
  // context ended (ResumeEnded), whichever read the cancel hit.
  if (cancel_ != nullptr) {
    PGcancel* cancel = cancel_;
    std::function<void()> end = [cancel] {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
    };
    for (auto it = expected_.rbegin(); it != expected_.rend() && it->kind != Kind::kSync; ++it) {
      if (it->kind != Kind::kRead || it->read.fiber == nullptr) continue;
      const Context& ctx = *it->read.ctx;
      const std::stop_token token = ctx.stop_token();
      if (token.stop_possible() && !token.stop_requested()) {
        it->on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(token, end);
      }
      if (auto deadline = ctx.Deadline()) it->on_deadline = reads_.db_.deadlines_->At(*deadline, end);
    }
  }
  expected_.push_back({Kind::kSync, {}, {}, {}, {}});
  const int flushed = PQflush(pg_);
  if (flushed < 0) {
    Break();
    return false;
  }
  const bool writing = flushed == 1;
  if (writing != writing_) {
    writing_ = writing;
    fibers_.Rearm(this, writing ? EPOLLIN | EPOLLOUT : EPOLLIN);
  }
  return true;
}

bool ReadTogether::LoopPipeline::Ready(uint32_t events) noexcept {
  if (returned_) return false;
  if (writing_) {
    const int flushed = PQflush(pg_);
    if (flushed < 0) {
      Break();
      return false;
    }
    if (flushed == 0) {
      writing_ = false;
      fibers_.Rearm(this, EPOLLIN);
    }
  }
  // Those whose context ended first: a read resumed below to go the
  // ordinary way may hold the thread for as long as its statement takes.
  ResumeEnded();
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && PQconsumeInput(pg_) != 1) {
    Break();
    return false;
  }
  if (!TakeResults() || PQstatus(pg_) != CONNECTION_OK) {
    Break();
    return false;
  }
  if (!expected_.empty()) {
    ResumeEnded();
    return true;
  }
  // Nothing in flight: the connection goes back to the pool as it came.
  const bool clean = PQexitPipelineMode(pg_) == 1 && PQsetnonblocking(pg_, 0) == 0;
  if (clean) confirmed_ = seen_;
  returned_ = true;
  reads_.db_.Return(std::move(conn_), std::move(kept_), created_, confirmed_, !clean);
  return false;
}

bool ReadTogether::LoopPipeline::TakeResults() {
  while (!expected_.empty() && PQisBusy(pg_) == 0) {
    PGresult* r = PQgetResult(pg_);
    Expected& front = expected_.front();
    if (front.kind == Kind::kSync) {
      const bool synced = r != nullptr && PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      PQclear(r);
      if (!synced) return false;
      expected_.pop_front();
      continue;
    }
    if (end_of_result_) {
      // Each statement's results end with a null.
      if (r != nullptr) {
        PQclear(r);
        return false;
      }
      end_of_result_ = false;
      expected_.pop_front();
      continue;
    }
    if (r == nullptr) return false;
    const ExecStatusType status = PQresultStatus(r);
    if (front.kind == Kind::kPrepare) {
      if (status == PGRES_COMMAND_OK) {
        kept_->NoteServerPrepared(front.name);
        reads_.db_.counters_->prepares.fetch_add(1, std::memory_order_relaxed);
      }
      // One that failed is sent again with the next read of its text.
      std::erase(preparing_, front.name);
    } else {
      EndCancel(front);
      if (status == PGRES_TUPLES_OK) {
        front.read.waiter->rows = RowsOfResult(r);
        front.read.waiter->state = State::kDone;
        reads_.db_.counters_->statements.fetch_add(1, std::memory_order_relaxed);
      }
      Resume(front.read);
    }
    PQclear(r);
    end_of_result_ = true;
  }
  return true;
}

void ReadTogether::LoopPipeline::Break() noexcept {
  if (returned_) return;
  returned_ = true;
  for (auto& e : expected_) {
    EndCancel(e);
    if (e.kind == Kind::kRead) Resume(e.read);
  }
  expected_.clear();
  if (pg_ == nullptr || PQstatus(pg_) != CONNECTION_OK) reads_.db_.NoteLostConnection();
  // A connection left in an unknown state is closed, never handed on.
  reads_.db_.Return(std::move(conn_), std::move(kept_), created_, confirmed_, true);
}

}  // namespace orvane::db
