// Calls made when a deadline passes: a statement that runs past its
// context's deadline is ended by a call from this thread (the driver's
// cancel), since the thread that runs it waits inside the driver.
//
//   auto hold = watch.At(*ctx.Deadline(), [cancel] { PQcancel(...); });
//   ... the statement ...
//   // hold goes: the call is not made any more, and one being made is over
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace orvane::db {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // While it lives, its call is made once its deadline passes. Its end
  // takes the call back; when the call is being made meanwhile, the end
  // waits until it is over, so nothing it reaches is used after the hold.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : watch_(std::exchange(other.watch_, nullptr)), id_(other.id_) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        Reset();
        watch_ = std::exchange(other.watch_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~Hold() { Reset(); }
    void Reset();

   private:
    friend class DeadlineWatch;
    Hold(DeadlineWatch* watch, uint64_t id) : watch_(watch), id_(id) {}
    DeadlineWatch* watch_ = nullptr;
    uint64_t id_ = 0;
  };

  DeadlineWatch() = default;
  ~DeadlineWatch();  // no hold may outlive the watch
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // `call` is made on the watch's thread once `deadline` passes (at once
  // when it has), unless the hold ends first. The call must not wait long:
  // the calls after it wait for it.
  [[nodiscard]] Hold At(Clock::time_point deadline, std::function<void()> call);

 private:
  void Remove(uint64_t id);
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::condition_variable made_;  // a call was made (running_ is 0 again)
  std::map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> calls_;
  std::set<std::pair<Clock::time_point, uint64_t>> due_;
  uint64_t next_id_ = 1;
  uint64_t running_ = 0;  // the id of the call being made
  std::jthread thread_;   // started with the first hold
};

}  // namespace orvane::db
