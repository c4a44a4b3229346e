// The bound on audit exports running at once: each holds a database read
// and a file being written for as long as its client takes to download, so
// a few at a time are served and the rest wait a bounded time for a turn.
// As many may wait as may run; one more is refused at once, so that waiting
// exports never hold more than that many threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace orvane::apiserver::handler {

class AuditExportSlots {
 public:
  // `slots` of 0 is taken as 1.
  AuditExportSlots(size_t slots, std::chrono::milliseconds wait);

  // A turn; it ends when the lease goes.
  class Lease {
   public:
    explicit Lease(AuditExportSlots* owner) : owner_(owner) {}
    Lease(Lease&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    AuditExportSlots* owner_;
  };

  // A turn, waiting up to the configured time for one; none when no turn
  // came free within it, or when as many wait already as may run.
  std::optional<Lease> Acquire();

  size_t slots() const { return slots_; }
  std::chrono::milliseconds wait() const { return wait_; }
  // Those waiting for a turn now.
  size_t waiting() const;

 private:
  void Release();
  const size_t slots_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t running_ = 0;
  size_t waiting_ = 0;
};

}  // namespace orvane::apiserver::handler
