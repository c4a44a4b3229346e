// A queue of capacity one that carries empty signals: producers never wait
// (a signal is dropped while one is already pending), and one consumer task
// takes them, so a burst of changes costs at most one more run of the work
// the signal stands for.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace orvane {

class SignalQueue {
 public:
  // False when a signal was already pending (this one is dropped).
  bool notify() {
    {
      std::lock_guard lock(mu_);
      if (pending_) return false;
      pending_ = true;
    }
    cv_.notify_one();
    return true;
  }
  // Waits for a signal and takes it; false when stop was requested first.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace orvane
