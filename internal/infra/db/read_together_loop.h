// The connection a loop thread keeps while reads its fibers parked with are
// in flight on it (see read_together.h).
//
// Reads go out in batches, each one pipeline segment ending in a sync; a
// batch is sent while those ahead of it are still being answered, and the
// connection waits for its replies as a watch of the thread's loop
// (LoopFibers::AddWatch), so the thread serves its other clients
// meanwhile. Results are taken as they come and each caller is resumed
// with its rows at once. Once nothing is in flight the connection leaves
// pipeline mode and goes back to the pool.
//
// As for every read sent together, only success is answered here: a read
// that failed or was aborted behind a failed one, or one in flight on a
// connection found lost, is resumed to run the ordinary way.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/infra/db/db.h"
#include "internal/infra/db/deadline_watch.h"
#include "internal/infra/db/read_together.h"
#include "internal/infra/db/statement_cache.h"

namespace orvane::db {

// The rows of a result that read.
TextRows RowsOfResult(const PGresult* r);

class ReadTogether::LoopPipeline final : public FdWatch {
 public:
  // A connection for the reads of `fibers`' thread, registered as its
  // watch; null when none could be had or waited on (then `failed` holds
  // the lease's error when there is one). `ctx` is that of a caller still
  // waiting.
  static LoopPipeline* Open(ReadTogether& reads, LoopFibers& fibers, const Context& ctx, std::optional<Error>& failed);
  ~LoopPipeline() override;

  // Sends `batch` as one segment. False when the connection broke: every
  // read in flight on it, and those of `batch`, were resumed to run the
  // ordinary way, and the caller removes the watch.
  bool Send(std::vector<ParkedRead>& batch);
  bool Ready(uint32_t events) noexcept override;

 private:
  enum class Kind { kPrepare, kRead, kSync };
  // What the server answers next, in the order it was sent.
  struct Expected {
    Kind kind;
    std::string name;  // kPrepare: the statement's
    ParkedRead read;   // kRead
    // A read whose caller's context can end: once it is cancelled or its
    // deadline passes, the statement the server runs is cancelled (as a
    // Session's is), until the read's result is in.
    std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop;
    DeadlineWatch::Hold on_deadline;
  };

  LoopPipeline(ReadTogether& reads, LoopFibers& fibers, std::unique_ptr<soci::session> conn,
               std::unique_ptr<StatementCache> kept, std::chrono::steady_clock::time_point created, uint64_t confirmed,
               PGconn* pg, uint64_t seen);
  // Takes the results that are in; false on anything out of order.
  bool TakeResults();
  // The end of the connection: every read in flight resumed to go the
  // ordinary way, the connection closed.
  void Break() noexcept;
  void EndCancel(Expected& e) noexcept;
  // Resumes the callers still parked whose context ended: each leaves with
  // its context's error (the ordinary way finds the context done), and its
  // read, still in flight, is read and dropped.
  void ResumeEnded() noexcept;
  // The connection's cancel handle, once every read's trigger is gone.
  void FreeCancel() noexcept;
  // Resumes the read's fiber once (a fiber resumed may park again on a
  // read of its own before this connection is done).
  void Resume(ParkedRead& read);

  ReadTogether& reads_;
  LoopFibers& fibers_;
  // The lease's connection and what goes with it in the pool.
  std::unique_ptr<soci::session> conn_;
  std::unique_ptr<StatementCache> kept_;
  std::chrono::steady_clock::time_point created_;
  uint64_t confirmed_;
  PGconn* pg_;
  // Cancels what the connection's server process runs; shared by the
  // triggers of the reads in flight.
  PGcancel* cancel_ = nullptr;
  uint64_t seen_;  // the failures known when it was leased
  std::deque<Expected> expected_;
  bool end_of_result_ = false;  // the front's result is taken; its end is next
  bool writing_ = false;        // waiting to send the rest of what is queued
  std::vector<std::string> preparing_;  // prepares sent, not answered yet
  bool returned_ = false;
};

}  // namespace orvane::db
