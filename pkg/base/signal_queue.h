// A queue of capacity one that carries empty signals: producers never wait
// (a signal is dropped while one is already pending), and one consumer task
// takes them, so a burst of changes costs at most one more run of the work
// the signal stands for.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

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

// One task that runs its work once per signal it takes from its own queue,
// until it is destroyed (which stops and joins it). Declare it as the last
// member of its owner, so the task ends before the state the work reads.
class SignalledTask {
 public:
  // Starts the task; later calls do nothing.
  void Start(std::function<void()> work) {
    std::call_once(started_, [&] {
      task_ = std::jthread([this, work = std::move(work)](std::stop_token stop) {
        while (queue_.wait(stop)) work();
      });
    });
  }
  // Signals the task without waiting; false when a signal was already pending.
  bool Notify() { return queue_.notify(); }

 private:
  SignalQueue queue_;
  std::once_flag started_;
  std::jthread task_;
};

}  // namespace orvane
