// Threads for submitted tasks, started as the tasks need them: a task
// submitted while no thread of the pool waits starts one (up to
// `max_threads`; beyond, tasks wait their turn in order of arrival), and a
// thread that has waited `idle` for a task ends. An idle server keeps none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvane::rpc {

class ElasticPool {
 public:
  ElasticPool(size_t max_threads, std::chrono::milliseconds idle);
  // Runs what is queued, then waits for every thread to end. Not from a
  // task of the pool's own.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void Submit(std::function<void()> task);
  // Threads running now (waiting or working).
  size_t threads() const;

 private:
  void Run();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace orvane::rpc
