// Batches of rows stored together: while the writes of a table run (two at
// once unless told), the batches that arrive wait, and the next write takes
// all of them (up to a bound of bytes) as one. Several intake calls writing the same table at
// once each add rows at the same end of its indexes and wait on one
// another there; one write after the other of the merged batches stores as
// many rows with a fraction of the waiting.
//
// Each batch keeps its own outcome. A merged write is one statement, all or
// nothing; it runs while every caller in it still waits (it is cancelled
// when any of their contexts ends, and ends by the earliest deadline), so no
// batch is stored after its caller stopped waiting. When a merged write
// fails, each of its batches is written again alone under its caller's own
// context, and its caller gets that write's outcome. A caller whose context
// ends while its batch still waits for a write takes it back and gets the
// context's error; nothing of it is stored.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::auditserver {

class MergedWriter {
 public:
  // Stores the pieces, in order, as one write: every one or none.
  using WriteFn = std::function<Result<void>(const Context& ctx, std::span<const std::string_view> pieces)>;

  // The bytes of batches one write takes at most (a longer batch is written alone).
  static constexpr size_t kDefaultMaxMergedBytes = size_t{16} << 20;

  // Writes running at once by default: while one is under way the next can
  // already start, so the table never waits for the next batches to be put
  // together, and no more writers than that meet at the table's end.
  static constexpr int kDefaultWriters = 2;

  explicit MergedWriter(WriteFn write, size_t max_merged_bytes = kDefaultMaxMergedBytes,
                        int writers = kDefaultWriters)
      : write_(std::move(write)), max_bytes_(max_merged_bytes), max_writers_(std::max(writers, 1)) {}

  // Stores `batch` (which must stay valid until this returns) in the next
  // write, or as a write of its own when fewer than the writers run;
  // returns the batch's outcome.
  Result<void> Write(const Context& ctx, std::string_view batch);

  // The batches waiting for a write now.
  size_t waiting();

 private:
  enum class State { kQueued, kWriting, kDone, kAlone };
  struct Waiter {
    const Context* ctx;
    std::string_view batch;
    State state = State::kQueued;
    Result<void> result;
  };

  // Takes the waiting batches and writes them; `lock` is released meanwhile.
  void Lead(std::unique_lock<std::mutex>& lock);
  Result<void> WriteGroup(const std::vector<Waiter*>& group);

  WriteFn write_;
  const size_t max_bytes_;
  const int max_writers_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Waiter*> queue_;  // waiting for a write, oldest first
  int writing_ = 0;            // writes running
};

}  // namespace orvane::auditserver
