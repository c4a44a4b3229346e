// Work queues of the controllers: keys waiting to be reconciled. A key is
// queued at most once however often it is added; a key being processed is
// queued again only after Done. Keys can be added after a delay, or after a
// delay chosen by a rate limiter (per-key exponential back-off combined with
// an overall token bucket).
//
// A queue can be shut down and restarted (a controller whose manager lost
// its lease and leads again). Nothing asked for is lost across that: a key
// added, delayed or dirtied while it was processed, before or during the
// shut-down, is pending when the queue restarts, and the restarted queue
// holds each pending key once, queued (or, while still processed, queued
// again at Done), with no state of the old term left that could swallow a
// later Add.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvane::controller {

using Duration = std::chrono::nanoseconds;

class ItemRateLimiter {
 public:
  virtual ~ItemRateLimiter() = default;
  // How long `key` should wait before it is queued again.
  virtual Duration When(const std::string& key) = 0;
  // Forgets the failures of `key`.
  virtual void Forget(const std::string& key) = 0;
  virtual int NumRequeues(const std::string& key) = 0;
};

// base * 2^failures, capped at `max`.
class ItemExponentialFailureRateLimiter : public ItemRateLimiter {
 public:
  ItemExponentialFailureRateLimiter(Duration base, Duration max) : base_(base), max_(max) {}
  Duration When(const std::string& key) override;
  void Forget(const std::string& key) override;
  int NumRequeues(const std::string& key) override;

 private:
  std::mutex mu_;
  Duration base_, max_;
  std::unordered_map<std::string, int> failures_;
};

// An overall token bucket: the delay until a token of `qps`/`burst` is free.
class BucketRateLimiter : public ItemRateLimiter {
 public:
  BucketRateLimiter(double qps, int burst);
  Duration When(const std::string& key) override;
  void Forget(const std::string&) override {}
  int NumRequeues(const std::string&) override { return 0; }

 private:
  std::mutex mu_;
  double qps_;
  double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// The longest delay of several limiters.
class MaxOfRateLimiter : public ItemRateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::shared_ptr<ItemRateLimiter>> limiters) : limiters_(std::move(limiters)) {}
  Duration When(const std::string& key) override;
  void Forget(const std::string& key) override;
  int NumRequeues(const std::string& key) override;

 private:
  std::vector<std::shared_ptr<ItemRateLimiter>> limiters_;
};

// Per-key back-off from 5 ms doubling up to 1000 s, under an overall limit of
// 10 a second with a burst of 100.
std::shared_ptr<ItemRateLimiter> DefaultControllerRateLimiter();

// Observers of a queue (metrics).
struct QueueHooks {
  std::function<void(size_t depth)> on_depth;
  std::function<void()> on_add;
};

class RateLimitingQueue {
 public:
  explicit RateLimitingQueue(std::shared_ptr<ItemRateLimiter> limiter = DefaultControllerRateLimiter(),
                             QueueHooks hooks = {});
  ~RateLimitingQueue();
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;

  void Add(const std::string& key);
  void AddAfter(const std::string& key, Duration delay);
  void AddRateLimited(const std::string& key);
  void Forget(const std::string& key);
  int NumRequeues(const std::string& key);

  // The next key, blocking; none once the queue is shut down (keys still
  // queued then wait for Restart).
  std::optional<std::string> Get();
  // Marks `key` processed; a key added meanwhile is queued again (kept for
  // Restart when the queue is shut down).
  void Done(const std::string& key);
  // Hands out no more keys. Keys added from now on, and those queued or
  // waiting for their delay, are kept for Restart.
  void ShutDown();
  // Takes keys again after ShutDown (a controller that runs once more, when
  // its manager leads again): every key pending in any form is queued once,
  // at once (a delay of the old term is not waited for).
  void Restart();
  bool ShuttingDown() const;
  size_t Len() const;

 private:
  void DelayLoop(std::stop_token stop);
  void ReportDepthLocked();
  void AddLocked(const std::string& key);

  std::shared_ptr<ItemRateLimiter> limiter_;
  QueueHooks hooks_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::unordered_set<std::string> dirty_;
  std::unordered_set<std::string> processing_;
  // Asked for while shut down, in order: queued by Restart.
  std::vector<std::string> held_;
  std::unordered_set<std::string> held_set_;
  bool shutting_down_ = false;

  std::mutex delay_mu_;
  std::condition_variable_any delay_cv_;
  std::map<std::string, std::chrono::steady_clock::time_point> waiting_;  // key -> ready time
  bool woken_ = false;  // a key was added to waiting_ since the loop last looked
  std::jthread delay_thread_;
};

}  // namespace orvane::controller
