// The error queue of an audit client: the client's stages report delivery
// problems here, and the client's error handler takes them. A report waits
// for room, so a handler must keep taking for the life of the client.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "pkg/base/result.h"

namespace orvane::auditsdk::v1alpha1 {

class ErrorQueue {
 public:
  explicit ErrorQueue(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits for room and queues `e`; false (and `e` dropped) once closed.
  bool Put(Error e) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(e));
    ready_.notify_one();
    return true;
  }

  // Queues `e` only when there is room now; false (and `e` dropped) otherwise.
  bool TryPut(Error e) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(e));
    ready_.notify_one();
    return true;
  }

  // Waits for an error; nothing when the queue is closed and empty or when
  // `stop` is requested first.
  std::optional<Error> Take(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!ready_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    Error e = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return e;
  }

  // Wakes every waiter; later reports are dropped, queued ones can still be taken.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable_any ready_;
  std::deque<Error> items_;
  bool closed_ = false;
};

}  // namespace orvane::auditsdk::v1alpha1
