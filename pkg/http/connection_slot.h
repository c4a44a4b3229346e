// One connection of the server's event loop and the rule of who may touch it.
// Internal to the server.
//
// A slot outlives the connections it holds: its state word carries a
// generation, bumped when a connection ends, so an event or a timer meant for
// an earlier connection in the same slot is recognised as stale and dropped.
// Exactly one thread owns a live connection at a time (reads from it, runs its
// handler, writes to it, closes it). An event that arrives while another
// thread owns the connection is left as a mark that the owner takes up before
// it lets go, so no readiness is lost between re-arming the socket and
// releasing it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/http/connection_protocol.h"
#include "pkg/http/request_reader.h"

namespace orvane::http {

using SteadyClock = std::chrono::steady_clock;

struct ConnectionSlot {
  static constexpr uint64_t kOwned = 1;
  static constexpr uint64_t kPending = 2;

  explicit ConnectionSlot(uint32_t i) : index(i) {}

  // The generation's low 32 bits: what the slot's epoll events carry.
  static uint32_t TagOf(uint64_t word) { return static_cast<uint32_t>(word >> 2); }
  uint32_t tag() const { return TagOf(word.load(std::memory_order_acquire)); }

  // For an event of generation `event_tag`: true when this thread now owns
  // the connection; false when the event is stale or another thread owns it
  // (which then sees the mark).
  bool TakeForEvent(uint32_t event_tag) {
    uint64_t w = word.load(std::memory_order_acquire);
    for (;;) {
      if (TagOf(w) != event_tag) return false;
      const uint64_t next = (w & kOwned) ? (w | kPending) : (w | kOwned);
      if (word.compare_exchange_weak(w, next, std::memory_order_acq_rel)) return !(w & kOwned);
    }
  }

  // For timers and shutdown: owns the connection if nobody does.
  bool TryTake() {
    uint64_t w = word.load(std::memory_order_acquire);
    while (!(w & kOwned)) {
      if (word.compare_exchange_weak(w, w | kOwned, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  // Lets go. False, with the mark cleared and the connection still owned,
  // when an event came in meanwhile: the owner must serve it.
  bool Release() {
    uint64_t w = word.load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t next = (w & kPending) ? (w & ~kPending) : (w & ~kOwned);
      if (word.compare_exchange_weak(w, next, std::memory_order_acq_rel)) return !(w & kPending);
    }
  }

  // The owner ends the connection: the next generation. A free slot reads as
  // owned, so that no timer or shutdown takes it; whoever claims it for the
  // next connection owns that one.
  void Retire() {
    word.store((((word.load(std::memory_order_relaxed) >> 2) + 1) << 2) | kOwned, std::memory_order_release);
  }

  // The tag of a free slot's generation, for the connection it now holds
  // (and its claimer owns).
  uint32_t Claim() const { return TagOf(word.load(std::memory_order_acquire)); }

  const uint32_t index;
  std::atomic<uint64_t> word{kOwned};  // free
  // When the connection is due to be timed out (steady clock, nanoseconds);
  // written by the owner before it lets go, read by the timer.
  std::atomic<int64_t> deadline_ns{0};
  // A request is in hand: from its first body byte (or its complete header)
  // until its response is written.
  std::atomic<bool> busy{false};
  // Shut down by Shutdown() at the end of the grace period while busy.
  std::atomic<bool> forced{false};
  // Since when it waits idle for its next request (steady nanoseconds), 0
  // while it does anything else; written by the owner before it lets go, read
  // by a new connection looking for one to close in its favour.
  std::atomic<int64_t> idle_since_ns{0};

  // The owner's alone, except `fd` and `live`, which change under the
  // server's connection lock (Shutdown() reads them there).
  int fd = -1;
  bool live = false;
  bool registered = false;  // added to the epoll set
  bool first = true;        // no request answered yet
  bool lingering = false;   // refused: draining what the client still sends before closing
  bool sent_continue = false;
  size_t drained = 0;
  std::string pending;  // received, not yet parsed
  std::optional<RequestReader> reader;  // from a request's first byte until it is whole
  // Served in another protocol than HTTP/1.1 (see connection_protocol.h).
  std::shared_ptr<ConnectionProtocol> proto;
  std::string remote;
  std::string peer;  // the client's address, as the limits per address count it
  SteadyClock::time_point header_deadline;
  SteadyClock::time_point body_since;  // when the current body began
  size_t body_bytes = 0;               // of it received since
  SteadyClock::time_point idle_since;
  SteadyClock::time_point linger_deadline;
};

}  // namespace orvane::http
