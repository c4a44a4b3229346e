// A queue of distinct pending keys: producers never wait, a key that is
// already pending is not added twice, and no key offered is ever dropped.
// One consumer takes the keys one at a time in the order they first became
// pending. A burst of offers of one key thus costs one run of the work for
// that key, while offers of different keys each get their own run.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace orvane {

class PendingKeys {
 public:
  // False when `key` was already pending (it is then taken once).
  bool offer(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      if (!pending_.insert(key).second) return false;
      order_.push_back(key);
    }
    cv_.notify_one();
    return true;
  }

  // Waits for a pending key and takes it; nothing when stop was requested
  // first. A key offered again after it was taken is pending anew.
  std::optional<std::string> take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !order_.empty(); })) return std::nullopt;
    std::string key = std::move(order_.front());
    order_.pop_front();
    pending_.erase(key);
    return key;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> pending_;
  std::deque<std::string> order_;
};

}  // namespace orvane
