#include "internal/infra/db/deadline_watch.h"

namespace orvane::db {

void DeadlineWatch::Hold::Reset() {
  if (watch_ != nullptr) watch_->Remove(id_);
  watch_ = nullptr;
}

DeadlineWatch::~DeadlineWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

DeadlineWatch::Hold DeadlineWatch::At(Clock::time_point deadline, std::function<void()> call) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  const uint64_t id = next_id_++;
  calls_.emplace(id, std::make_pair(deadline, std::move(call)));
  const bool first = due_.empty() || deadline < due_.begin()->first;
  due_.emplace(deadline, id);
  if (first) changed_.notify_one();
  return Hold(this, id);
}

void DeadlineWatch::Remove(uint64_t id) {
  std::function<void()> gone;  // destroyed after the lock is let go
  std::unique_lock lock(mu_);
  auto it = calls_.find(id);
  if (it != calls_.end()) {
    due_.erase({it->second.first, id});
    gone = std::move(it->second.second);
    calls_.erase(it);
    return;
  }
  made_.wait(lock, [&] { return running_ != id; });
}

void DeadlineWatch::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      changed_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const auto [deadline, id] = *due_.begin();
    if (Clock::now() < deadline) {
      changed_.wait_until(lock, stop, deadline, [&] { return due_.empty() || due_.begin()->first != deadline; });
      continue;
    }
    due_.erase(due_.begin());
    auto it = calls_.find(id);
    std::function<void()> call = std::move(it->second.second);
    calls_.erase(it);
    running_ = id;
    lock.unlock();
    try {
      call();
    } catch (...) {
      // A call that fails ends nothing; the statement runs on to its end.
    }
    call = nullptr;
    lock.lock();
    running_ = 0;
    made_.notify_all();
  }
}

}  // namespace orvane::db
