// Reads of fixed texts that concurrent callers send together on PostgreSQL.
//
// A caller that finds fewer batches in flight than kMaxLeaders leads one: it
// leases a connection, sends its own read and those queued meanwhile in one
// pipeline (prepared once per connection, one flush, one sync), reads their
// rows and hands each caller its own; then the first caller queued since leads the next batch. Callers
// queued behind a batch in flight wait on their own condition variable and
// are woken with their rows. One send, one wake-up of the server's backend
// and one read serve the whole batch, and the server plans nothing.
//
// A caller on a loop thread's fiber (pkg/base/loop_fibers.h) does not wait
// on a condition variable: it parks, and once the thread has served what
// is ready, it sends the reads its fibers parked with in one pipeline on
// the connection it keeps while its reads are in flight (LoopPipeline),
// and goes on serving its other clients. Each caller is resumed as soon as
// its rows are in; reads parked meanwhile follow on the same connection
// without waiting for those ahead. No other thread is woken.
//
// Only success is answered here. A read that failed, one aborted behind a
// failed one, a lost connection, a lease that could not be had: each caller
// concerned is told to run its read the ordinary way (a Session), which
// gives exactly the answer or error the read has on its own. A caller whose
// context ends while it waits leaves with the context's error; a read it
// had in flight is still read and dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/loop_fibers.h"
#include "pkg/base/result.h"

namespace orvane::db {

class DB;

// Rows of a read as the server's text: `columns` cells a row, row after row;
// a NULL cell is absent.
struct TextRows {
  int columns = 0;
  std::vector<std::optional<std::string>> cells;
  size_t rows() const { return columns == 0 ? 0 : cells.size() / static_cast<size_t>(columns); }
  const std::optional<std::string>& at(size_t row, int column) const {
    return cells[row * static_cast<size_t>(columns) + static_cast<size_t>(column)];
  }
};

class ReadTogether {
 public:
  // Reads of one batch at most; the rest wait for the next.
  static constexpr size_t kMaxBatch = 64;
  // Batches in flight at once, each on its own connection: with one, every
  // read waits for the batch ahead of it however idle the server is; more
  // make smaller batches.
  static constexpr int kMaxLeaders = 2;

  explicit ReadTogether(DB& db);

  // The rows of `text` (":name" placeholders) with `values` bound in
  // placeholder order; the context's error when it ends first; nothing when
  // the caller must run the read the ordinary way.
  std::optional<Result<TextRows>> Read(const Context& ctx, const std::string& text, std::vector<std::string> values);

 private:
  // A text as prepared on the server: its name and its text with $n placeholders.
  struct Statement {
    std::string name;
    std::string server_text;
    int params = 0;
  };
  enum class State { kQueued, kSent, kDone, kOrdinary, kLead };
  struct Waiter {
    const Statement* statement = nullptr;
    std::vector<std::string> values;
    State state = State::kQueued;
    std::atomic<bool> abandoned{false};  // its caller left; its rows go nowhere
    TextRows rows;
    // Parked reads only: the server could not be reached for its batch.
    std::optional<Error> unreachable;
    std::condition_variable_any cv;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  const Statement& StatementOf(const std::string& text);  // under mu_
  // A read parked on a loop thread's fiber until its rows are in.
  struct ParkedRead {
    WaiterPtr waiter;
    const Context* ctx;  // the parked caller's, alive while it is parked
    LoopFibers::Fiber* fiber;
  };
  class ParkedReads;
  class LoopPipeline;
  // Read, parked on the calling fiber until its thread sends the reads of
  // its fibers together.
  std::optional<Result<TextRows>> ReadParked(LoopFibers& fibers, const Context& ctx, const std::string& text,
                                             std::vector<std::string> values);
  // Leads batches from `self` on, until the queue is empty; gives self's answer.
  std::optional<Result<TextRows>> Lead(const Context& ctx, const WaiterPtr& self, std::unique_lock<std::mutex>& lock);
  // Sends the batch on a leased connection and sets each waiter's state
  // (kDone with its rows, or kOrdinary); not under mu_.
  // When no connection could be had because the server is unreachable,
  // `unreachable` (if given) gets that error.
  void Run(const Context& ctx, const std::vector<WaiterPtr>& batch, std::optional<Error>* unreachable = nullptr);
  // Hands the lead to the first queued caller (to be woken once mu_ is let
  // go), or ends this lead (under mu_).
  WaiterPtr PassLead();

  DB& db_;
  std::mutex mu_;
  std::deque<WaiterPtr> queue_;
  int leaders_ = 0;  // batches being led now
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

// "SELECT ... WHERE a = :1 AND b = :name" as "... a = $1 AND b = $2", with
// the number of placeholders; text in quotes and "::" casts stay as they are.
std::string NumberedPlaceholders(const std::string& text, int& count);

}  // namespace orvane::db
