#include "internal/auditserver/merged_writer.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stop_token>
#include <vector>

namespace orvane::auditserver {

Result<void> MergedWriter::Write(const Context& ctx, std::string_view batch) {
  Waiter me{&ctx, batch};
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  for (;;) {
    if (me.state == State::kDone) return std::move(me.result);
    if (me.state == State::kAlone) {
      lock.unlock();
      return write_(ctx, std::span<const std::string_view>(&batch, 1));
    }
    if (me.state == State::kQueued && ctx.Done()) {
      // Not taken by a write yet: taken back, nothing of it stored.
      queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
      return Fail(ctx.Err());
    }
    if (me.state == State::kWriting) {
      // In the write that runs: its outcome is this batch's, whatever the
      // context does meanwhile (the write itself ends with the context).
      changed_.wait(lock, [&] { return me.state != State::kWriting; });
      continue;
    }
    // Queued from here on.
    if (writing_ < max_writers_) {
      Lead(lock);
      continue;
    }
    // Queued: until a write ends (the next one may be this caller's to run)
    // or the context does.
    auto settled = [&] { return me.state != State::kQueued || writing_ < max_writers_; };
    if (auto deadline = ctx.Deadline()) {
      changed_.wait_until(lock, ctx.stop_token(), *deadline, settled);
    } else {
      changed_.wait(lock, ctx.stop_token(), settled);
    }
  }
}

size_t MergedWriter::waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void MergedWriter::Lead(std::unique_lock<std::mutex>& lock) {
  ++writing_;
  std::vector<Waiter*> group;
  size_t bytes = 0;
  while (!queue_.empty() && (group.empty() || bytes + queue_.front()->batch.size() <= max_bytes_)) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    w->state = State::kWriting;
    bytes += w->batch.size();
    group.push_back(w);
  }
  if (group.empty()) {  // nothing queued: only a queued caller leads, so never
    --writing_;
    return;
  }
  lock.unlock();
  Result<void> outcome = WriteGroup(group);
  lock.lock();
  // A failed merged write says nothing of each batch alone: they are
  // written again one by one, each by its own caller.
  const bool alone = !outcome && group.size() > 1;
  for (Waiter* w : group) {
    if (alone) {
      w->state = State::kAlone;
    } else {
      w->result = outcome;
      w->state = State::kDone;
    }
  }
  --writing_;
  changed_.notify_all();
}

Result<void> MergedWriter::WriteGroup(const std::vector<Waiter*>& group) {
  std::vector<std::string_view> pieces;
  pieces.reserve(group.size());
  for (const Waiter* w : group) pieces.push_back(w->batch);
  try {
    if (group.size() == 1) return write_(*group.front()->ctx, pieces);
    // Cancelled when any caller's context is, and ending by the earliest
    // deadline among them: the write runs only while all of them wait.
    auto [merged, cancel] = group.front()->ctx->WithCancel();
    std::optional<Context::Clock::time_point> earliest;
    std::deque<std::stop_callback<Context::CancelFunc>> on_cancel;
    for (const Waiter* w : group) {
      if (auto d = w->ctx->Deadline(); d && (!earliest || *d < *earliest)) earliest = d;
      on_cancel.emplace_back(w->ctx->stop_token(), cancel);
    }
    if (earliest) merged = merged.WithDeadline(*earliest);
    return write_(merged, pieces);
  } catch (const std::exception& e) {
    return Fail(std::string("the audit batches could not be written: ") + e.what());
  }
}

}  // namespace orvane::auditserver
