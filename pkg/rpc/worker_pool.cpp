/*
 * Worker threads loop in Run, taking tasks from the front of a shared queue under mu_ and running
 * them with the lock released, until stopping_ is set and the queue is empty.
 */
#include "pkg/rpc/worker_pool.h"

namespace orvane::rpc {

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // Read under mu_: a thread not counted in idle_ looks at the queue again before it waits, so a
    // skipped notify loses no task.
    wake = idle_ > 0;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) return;  // stopping and drained
      ++idle_;
      cv_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the next wait
    lock.lock();
  }
}

}  // namespace orvane::rpc
