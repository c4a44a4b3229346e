/*
 * Hands string keys to workers and delays retries through rate limiters. An added key is marked in
 * dirty_ and placed in queue_; Get moves it to processing_, and Done queues it again if it was
 * marked meanwhile. AddAfter parks a key in waiting_ until the delay thread passes it to Add. mu_
 * guards the queue and its sets, delay_mu_ guards waiting_ and woken_, and the two are taken one
 * after the other, not nested.
 */
#include "pkg/controller/workqueue.h"

#include <algorithm>
#include <cmath>

namespace orvane::controller {

Duration ItemExponentialFailureRateLimiter::When(const std::string& key) {
  std::lock_guard lock(mu_);
  // The count is read before it is raised, so the first failure waits the plain base. From a base
  // of 5 ms the 18th call gives about 655 s, and the 19th would give about 1311 s, which a cap of
  // 1000 s cuts. Working in double avoids an integer overflow before the comparison.
  int exp = failures_[key]++;
  double d = static_cast<double>(base_.count()) * std::pow(2.0, exp);
  if (d > static_cast<double>(max_.count())) return max_;
  return Duration(static_cast<int64_t>(d));
}

void ItemExponentialFailureRateLimiter::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  failures_.erase(key);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  return it == failures_.end() ? 0 : it->second;
}

BucketRateLimiter::BucketRateLimiter(double qps, int burst)
    : qps_(qps), burst_(burst), tokens_(burst), last_(std::chrono::steady_clock::now()) {}

Duration BucketRateLimiter::When(const std::string&) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  double secs = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + secs * qps_);
  last_ = now;
  // The token is taken even when none is left, so later callers wait longer. At 10 a second with a
  // burst of 100, the 101st call in one instant leaves -1 and waits 0.1 s, the 102nd leaves -2 and
  // waits 0.2 s.
  tokens_ -= 1;
  if (tokens_ >= 0) return Duration(0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

Duration MaxOfRateLimiter::When(const std::string& key) {
  Duration d(0);
  // Every limiter is asked, even after a long delay was found, because When also counts the
  // failure or takes the token.
  for (auto& l : limiters_) d = std::max(d, l->When(key));
  return d;
}

void MaxOfRateLimiter::Forget(const std::string& key) {
  for (auto& l : limiters_) l->Forget(key);
}

int MaxOfRateLimiter::NumRequeues(const std::string& key) {
  int n = 0;
  for (auto& l : limiters_) n = std::max(n, l->NumRequeues(key));
  return n;
}

std::shared_ptr<ItemRateLimiter> DefaultControllerRateLimiter() {
  return std::make_shared<MaxOfRateLimiter>(std::vector<std::shared_ptr<ItemRateLimiter>>{
      std::make_shared<ItemExponentialFailureRateLimiter>(std::chrono::milliseconds(5), std::chrono::seconds(1000)),
      std::make_shared<BucketRateLimiter>(10, 100)});
}

RateLimitingQueue::RateLimitingQueue(std::shared_ptr<ItemRateLimiter> limiter, QueueHooks hooks)
    : limiter_(std::move(limiter)), hooks_(std::move(hooks)) {
  delay_thread_ = std::jthread([this](std::stop_token st) { DelayLoop(st); });
}

RateLimitingQueue::~RateLimitingQueue() {
  // The delay thread is only told to stop here. It is joined when delay_thread_ is destroyed,
  // which comes first because it is declared last, while the members it uses still exist.
  ShutDown();
  delay_thread_.request_stop();
  delay_cv_.notify_all();
}

void RateLimitingQueue::ReportDepthLocked() {
  // Called with mu_ held, as on_add is, so a hook that calls back into this queue would deadlock.
  if (hooks_.on_depth) hooks_.on_depth(queue_.size());
}

void RateLimitingQueue::AddLocked(const std::string& key) {
  if (shutting_down_) {
    if (held_set_.insert(key).second) held_.push_back(key);
    return;
  }
  if (dirty_.count(key)) return;
  dirty_.insert(key);
  if (hooks_.on_add) hooks_.on_add();
  // Marked but not queued: Done sees the mark and queues the key, so two workers do not hold it at
  // once.
  if (processing_.count(key)) return;
  queue_.push_back(key);
  ReportDepthLocked();
}

void RateLimitingQueue::Add(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    AddLocked(key);
  }
  cv_.notify_one();
}

void RateLimitingQueue::AddAfter(const std::string& key, Duration delay) {
  if (delay.count() <= 0) {
    Add(key);
    return;
  }
  {
    // While shut down a delay means nothing: the key is kept for Restart.
    std::lock_guard lock(mu_);
    if (shutting_down_) {
      AddLocked(key);
      return;
    }
  }
  auto ready = std::chrono::steady_clock::now() + delay;
  {
    std::lock_guard lock(delay_mu_);
    auto it = waiting_.find(key);
    // A key waiting already keeps the earlier of its two times.
    if (it == waiting_.end() || ready < it->second) waiting_[key] = ready;
    // The waiting loop tests this flag, so an earlier time makes it work out its wake-up again.
    woken_ = true;
  }
  delay_cv_.notify_all();
}

void RateLimitingQueue::AddRateLimited(const std::string& key) { AddAfter(key, limiter_->When(key)); }
void RateLimitingQueue::Forget(const std::string& key) { limiter_->Forget(key); }
int RateLimitingQueue::NumRequeues(const std::string& key) { return limiter_->NumRequeues(key); }

void RateLimitingQueue::DelayLoop(std::stop_token stop) {
  std::unique_lock lock(delay_mu_);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::string> ready;
    auto next = now + std::chrono::hours(1);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second <= now) {
        ready.push_back(it->first);
        it = waiting_.erase(it);
      } else {
        next = std::min(next, it->second);
        ++it;
      }
    }
    if (!ready.empty()) {
      // Add takes mu_, so delay_mu_ is let go first; waiting_ may change meanwhile, hence a fresh
      // scan instead of a wait.
      lock.unlock();
      for (const auto& k : ready) Add(k);
      lock.lock();
      continue;
    }
    delay_cv_.wait_until(lock, stop, next, [&] { return woken_; });
    woken_ = false;
  }
}

std::optional<std::string> RateLimitingQueue::Get() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || shutting_down_; });
  if (shutting_down_) return std::nullopt;  // what is queued waits for Restart
  std::string key = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(key);
  dirty_.erase(key);
  ReportDepthLocked();
  return key;
}

void RateLimitingQueue::Done(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    processing_.erase(key);
    if (!dirty_.count(key)) return;
    // Added while it was processed: queued again. During a shut-down it
    // stays queued (and marked) for Restart, which queues it once more;
    // leaving it marked but not queued would make every later Add of it a
    // no-op.
    queue_.push_back(key);
    ReportDepthLocked();
    if (shutting_down_) return;
  }
  cv_.notify_one();
}

void RateLimitingQueue::ShutDown() {
  {
    std::lock_guard lock(mu_);
    // Set before waiting_ is emptied, so that AddLocked puts the delayed keys in held_.
    shutting_down_ = true;
  }
  cv_.notify_all();
  // Keys waiting for their delay are kept for the next run, which takes
  // them at once.
  std::vector<std::string> delayed;
  {
    std::lock_guard lock(delay_mu_);
    for (const auto& [key, when] : waiting_) delayed.push_back(key);
    waiting_.clear();
  }
  if (delayed.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (const auto& key : delayed) AddLocked(key);
  }
  cv_.notify_all();
}

void RateLimitingQueue::Restart() {
  {
    std::lock_guard lock(mu_);
    if (!shutting_down_) return;
    // With a and b queued and a held, pending is a, b, a; AddLocked then queues a and b and drops
    // the second a. The flag must be down by then, or the keys would go back to held_.
    std::vector<std::string> pending(queue_.begin(), queue_.end());
    pending.insert(pending.end(), held_.begin(), held_.end());
    queue_.clear();
    held_.clear();
    held_set_.clear();
    // A key still being processed keeps its mark, so that its Done queues
    // it; every other mark belonged to the queue just cleared.
    std::unordered_set<std::string> still;
    for (const auto& key : dirty_) {
      if (processing_.count(key)) still.insert(key);
    }
    dirty_ = std::move(still);
    shutting_down_ = false;
    for (const auto& key : pending) AddLocked(key);
    ReportDepthLocked();
  }
  cv_.notify_all();
}

bool RateLimitingQueue::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

size_t RateLimitingQueue::Len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace orvane::controller
