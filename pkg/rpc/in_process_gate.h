// The gate of a server's in-process calls: they run side by side while it
// is open, and closing it waits for those running. Each call counts itself
// in on its thread's counter, one of several on lines of their own, so that
// the calls of many threads do not all write one lock word (a shared mutex
// held shared is such a word: every reader writes it, twice).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvane::rpc {

class InProcessGate {
 public:
  // A call let in: it has left when the pass is gone.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : counter_(other.counter_) { other.counter_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_release);
    }
    explicit operator bool() const { return counter_ != nullptr; }

   private:
    friend class InProcessGate;
    explicit Pass(std::atomic<int64_t>* counter) : counter_(counter) {}
    std::atomic<int64_t>* counter_;
  };

  // Calls may enter.
  void Open() { open_.store(true, std::memory_order_seq_cst); }
  // No call enters from now on; returns once every call let in has left.
  void Close();
  // A pass when the gate is open; an empty one (the call must not run) when not.
  Pass Enter();

 private:
  static constexpr size_t kCounters = 16;
  struct alignas(64) Counter {
    std::atomic<int64_t> running{0};
  };
  std::array<Counter, kCounters> counters_;
  std::atomic<bool> open_{false};
};

}  // namespace orvane::rpc
