// A bounded first-in-first-out queue that several tasks put into and take
// from. Put waits while the queue is full; once the queue is closed, Put
// fails at once and Take hands out what is left, then nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace orvane::service::webhook_service {

template <class T>
class SendQueue {
 public:
  explicit SendQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue is (or becomes) closed, or `stop` is requested,
  // before there is room.
  bool Put(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // The next item; nothing once the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // The next item without waiting; nothing when the queue is empty.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    cv_.notify_all();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace orvane::service::webhook_service
