#include "pkg/rpc/elastic_pool.h"

#include <thread>

namespace orvane::rpc {

ElasticPool::ElasticPool(size_t max_threads, std::chrono::milliseconds idle)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_time_(idle) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [&] { return live_ == 0; });
}

void ElasticPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  // More tasks waiting than threads waiting for them: one more thread.
  if (tasks_.size() > idle_ && live_ < max_threads_) {
    ++live_;
    try {
      std::thread([this] { Run(); }).detach();
      return;
    } catch (...) {
      --live_;  // no thread to be had: those running take the task in turn
    }
  }
  work_.notify_one();
}

size_t ElasticPool::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

void ElasticPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = work_.wait_for(lock, idle_time_, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woken) break;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
  // The last thing done with the pool: its destructor may go on once this
  // thread lets go of the lock.
  --live_;
  ended_.notify_all();
}

}  // namespace orvane::rpc
