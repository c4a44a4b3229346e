// A hint from code about to wait for another process (a database session
// leased for its statements, an outgoing request) to the thread it runs on.
// Waits that never leave the process are better not told: handing clients
// to another thread costs a wake-up of that thread for each.
//
// A thread that serves many clients in turn, such as an event-loop thread,
// sets a hook while it runs one client's work. Code that is about to wait
// calls WillBlock() first: the hook then lets the thread's other clients
// move on to another thread at once, instead of waiting behind this one
// until a timer notices that the thread is held. The hook is told once per
// scope; on any other thread WillBlock() costs a thread-local read.
#pragma once

#include <utility>

namespace orvane {

class BlockingHook {
 public:
  // Runs on the thread about to wait; must not throw.
  virtual void WillBlock() noexcept = 0;

 protected:
  ~BlockingHook() = default;
};

namespace blocking_internal {
inline thread_local BlockingHook* current_hook = nullptr;
}  // namespace blocking_internal

// The calling thread's hook while the scope lives (the one before it after).
class ScopedBlockingHook {
 public:
  explicit ScopedBlockingHook(BlockingHook& hook) : previous_(std::exchange(blocking_internal::current_hook, &hook)) {}
  ~ScopedBlockingHook() { blocking_internal::current_hook = previous_; }
  ScopedBlockingHook(const ScopedBlockingHook&) = delete;
  ScopedBlockingHook& operator=(const ScopedBlockingHook&) = delete;

 private:
  BlockingHook* previous_;
};

// Whether WillBlock() would tell a hook now (to let go of a lock first).
inline bool BlockingHookPending() noexcept { return blocking_internal::current_hook != nullptr; }

// Tells the calling thread's hook, the first time in its scope, that the
// thread is about to wait.
inline void WillBlock() noexcept {
  if (BlockingHook* hook = std::exchange(blocking_internal::current_hook, nullptr)) hook->WillBlock();
}

}  // namespace orvane
