/*
 * Turns store changes into the events one watch should see and hands them to its reader. Offer()
 * filters a change and queues the result, and Next() waits on cv_ and takes items off in order.
 * The queue, counters and flags are shared under mu_. Overflow empties the queue and is final,
 * whereas Close() lets queued items be read first.
 */
#include "standins/kube-apiserver/watcher.h"

namespace orvane::standins::kubeapiserver {

bool WatchFilter::Matches(const nlohmann::json& object) const {
  if (!namespace_.empty()) {
    const auto& meta = object.value("metadata", nlohmann::json::object());
    if (meta.value("namespace", "") != namespace_) return false;
  }
  return labels.Matches(object) && fields.Matches(object);
}

Watcher::State Watcher::Next(std::chrono::steady_clock::time_point until, WatchItem* out, uint64_t* progress) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return !queue_.empty() || overflow_ || closed_; });
  if (overflow_) return State::kOverflow;
  if (!queue_.empty()) {
    *out = std::move(queue_.front());
    queue_.pop_front();
    // Counting down on any item is right only while the initial items sit ahead of the live ones.
    if (initial_ > 0) --initial_;
    return State::kItem;
  }
  if (closed_) return State::kClosed;
  *progress = progress_;
  return State::kTimeout;
}

void Watcher::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void Watcher::Offer(const std::string& resource, const std::string& type, const ObjectPtr& object,
                    const ObjectPtr& old_object, uint64_t rv) {
  std::string seen;
  if (resource == filter_.resource) {
    if (type == "MODIFIED") {
      bool was = old_object && filter_.Matches(*old_object);
      bool is = filter_.Matches(*object);
      // An object moving into or out of the selection appears or disappears.
      if (was && is) seen = "MODIFIED";
      else if (is) seen = "ADDED";
      else if (was) seen = "DELETED";
    } else if (filter_.Matches(*object)) {
      seen = type;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!seen.empty()) PushLocked({seen, object});
    // Moves on even when the watch sees nothing, and under the same lock as the push, so a reader
    // is never given a version whose event is not queued yet.
    progress_ = rv;
  }
  if (!seen.empty()) cv_.notify_all();
}

void Watcher::PushInitial(WatchItem item) {
  std::lock_guard lock(mu_);
  item.initial = true;
  queue_.push_back(std::move(item));
  ++initial_;
}

void Watcher::SetProgress(uint64_t rv) {
  std::lock_guard lock(mu_);
  progress_ = rv;
}

void Watcher::PushLocked(WatchItem item) {
  if (overflow_ || closed_) return;
  // With capacity 2, three initial and two live items give 5 - 3 = 2, so the next live one
  // overflows. The return above keeps this unsigned subtraction from running once clear() has left
  // initial_ larger than the queue.
  if (queue_.size() - initial_ >= capacity_) {
    overflow_ = true;
    queue_.clear();
    return;
  }
  queue_.push_back(std::move(item));
}

}  // namespace orvane::standins::kubeapiserver
