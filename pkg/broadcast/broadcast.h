// In-process event fan-out: a Broadcaster hands every event written to it to
// each of its sinks; a Queue is a sink that never makes its writer wait and
// passes events, in order, from a task of its own to a destination sink; a
// Channel is a destination sink that hands each event to a receiving task.
//
//   auto out = std::make_shared<broadcast::Channel<Event>>();
//   auto queue = std::make_shared<broadcast::Queue<Event>>(out);
//   broadcast::Broadcaster<Event> hub;
//   hub.Add(queue);
//   hub.Write(event);                 // returns once the hub's loop took it
//   while (auto e = out->Receive()) { ... }   // ends when `out` is closed
//
// Closing the broadcaster closes its sinks; closing a queue lets it deliver
// what it already holds and then closes its destination; a closed sink
// refuses writes with ErrClosed(). Every blocking call also ends when the
// stop token it is given is requested.
//
// The tasks of queues and broadcasters take no stop signal (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT): one may be made before the process decides who waits for
// those signals (a broadcaster built while the process starts, say), and a
// signal delivered to it would end the process with the default action.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::broadcast {

// What a closed sink (or broadcaster) answers.
inline const Error& ErrClosed() {
  static const Error e("broadcast: sink closed");
  return e;
}
// What a write or an operation answers when its stop token was requested (or
// its deadline passed) before it could complete.
inline const Error& ErrStopped() {
  static const Error e("broadcast: wait stopped");
  return e;
}

// Something events can be written to.
// Blocks the stop signals for the calling thread.
inline void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

template <class T>
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one event; how long this waits is up to the sink. Fails with
  // ErrClosed() once the sink is closed, with ErrStopped() when `stop` is
  // requested first.
  virtual Result<void> Write(T event, std::stop_token stop) = 0;
  Result<void> Write(T event) { return Write(std::move(event), std::stop_token()); }
  // Closes the sink; later writes fail.
  virtual Result<void> Close() = 0;
};

// A rendezvous between writers and receivers: Write waits until a receiver
// has taken the event. Any number of writers and receivers may use it at once;
// each event is taken by exactly one receiver. Closing it is idempotent.
template <class T>
class Channel : public Sink<T> {
 public:
  using Clock = std::chrono::steady_clock;

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until a receiver takes `event`, the channel is closed (ErrClosed)
  // or `stop` is requested or `deadline` passes (ErrStopped); in the last two
  // cases the event is not delivered.
  Result<void> Send(T event, std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    // Wait for the single offer slot.
    if (!WaitFor(lock, stop, deadline, [&] { return closed_ || !offer_.has_value(); })) return Fail(ErrStopped());
    if (closed_) return Fail(ErrClosed());
    const uint64_t ticket = ++tickets_;
    offer_.emplace(std::move(event));
    offer_ticket_ = ticket;
    cv_.notify_all();
    // Offers resolve one after another (one slot), so once ours is taken
    // last_taken_ stays at or above our ticket.
    WaitFor(lock, stop, deadline, [&] { return last_taken_ >= ticket || closed_; });
    if (last_taken_ >= ticket) return Ok();
    // Not taken: withdraw the offer (only its writer removes an untaken offer).
    offer_.reset();
    cv_.notify_all();
    return Fail(closed_ ? ErrClosed() : ErrStopped());
  }

  Result<void> Write(T event, std::stop_token stop) override { return Send(std::move(event), std::move(stop)); }
  using Sink<T>::Write;

  // The next event; nothing once the channel is closed, `stop` is requested
  // or `deadline` has passed.
  std::optional<T> Receive(std::stop_token stop = {}, std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    if (!WaitFor(lock, stop, deadline, [&] { return closed_ || offer_.has_value(); })) return std::nullopt;
    if (closed_) return std::nullopt;
    std::optional<T> out = std::move(offer_);
    offer_.reset();
    last_taken_ = offer_ticket_;
    cv_.notify_all();
    return out;
  }

  Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Waits for `pred`; false when stopped or past the deadline first.
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::stop_token& stop, const std::optional<Clock::time_point>& deadline,
               Pred pred) {
    if (deadline) return cv_.wait_until(lock, stop, *deadline, pred);
    return cv_.wait(lock, stop, pred);
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
  std::optional<T> offer_;
  uint64_t tickets_ = 0;       // offers made so far
  uint64_t offer_ticket_ = 0;  // the ticket of offer_
  uint64_t last_taken_ = 0;    // the ticket of the offer taken last
};

// What a bounded queue answers for an event it dropped because it was full.
inline const Error& ErrQueueFull() {
  static const Error e("broadcast: queue full, event dropped");
  return e;
}

// The bound of a Queue: at most `capacity` events wait (0: no bound); an
// event written to a full queue is dropped and counted, and `on_drop` (when
// set) is called with the count so far, outside the queue's lock.
struct QueueLimit {
  size_t capacity = 0;
  std::function<void(uint64_t dropped)> on_drop;
};

// A first-in-first-out queue in front of a destination sink. Write never
// waits; the queue's own task writes the events to the destination one at a
// time, in order. An event is dropped when the destination refuses it (it
// is closed) or, for a bounded queue, when the queue is full. Close stops
// new writes; the task still delivers what was queued before, then closes
// the destination. Destroying the queue abandons what it still holds.
template <class T>
class Queue : public Sink<T> {
 public:
  explicit Queue(std::shared_ptr<Sink<T>> destination, QueueLimit limit = {})
      : dst_(std::move(destination)), limit_(std::move(limit)) {
    task_ = std::jthread([this](std::stop_token stop) {
      BlockStopSignals();
      Run(stop);
    });
  }
  ~Queue() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    task_.request_stop();
    task_.join();
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  Result<void> Write(T event, std::stop_token) override {
    uint64_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrClosed());
      if (limit_.capacity == 0 || events_.size() < limit_.capacity) {
        events_.push_back(std::move(event));
        cv_.notify_all();
        return Ok();
      }
      dropped = ++dropped_;
    }
    if (limit_.on_drop) limit_.on_drop(dropped);
    return Fail(ErrQueueFull());
  }
  using Sink<T>::Write;

  // Idempotent; does not wait for the remaining events to be delivered.
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }

  // Events not yet handed to the destination.
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Events dropped because the queue was full.
  uint64_t Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  void Run(std::stop_token stop) {
    for (;;) {
      std::optional<T> next;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return closed_ || !events_.empty(); })) return;  // destroyed
        if (events_.empty()) break;  // closed and delivered
        next.emplace(std::move(events_.front()));
        events_.pop_front();
      }
      // A refused event (closed destination) is dropped; a stop means the
      // queue is being destroyed.
      (void)dst_->Write(std::move(*next), stop);
      if (stop.stop_requested()) return;
    }
    (void)dst_->Close();
  }

  std::shared_ptr<Sink<T>> dst_;
  QueueLimit limit_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> events_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
  std::jthread task_;  // last: started after, and stopped before, the members it uses
};

// Fans every event out to its sinks, from a loop task of its own. Writes,
// additions and removals are taken by the loop one at a time, so the sinks
// see the events in the order the loop took them. A sink that answers
// ErrClosed() is dropped from the set. Write waits only until the loop takes
// the event, not for the sinks; give each slow receiver a Queue.
template <class T>
class Broadcaster : public Sink<T> {
 public:
  Broadcaster() {
    loop_ = std::jthread([this](std::stop_token stop) {
      BlockStopSignals();
      Loop(stop);
    });
  }
  ~Broadcaster() override {
    (void)Close();
    loop_.request_stop();
    loop_.join();
  }
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Waits until the loop takes the event (not until the sinks have it).
  Result<void> Write(T event, std::stop_token stop) override {
    Op op{Op::kWrite};
    op.event.emplace(std::move(event));
    return Submit(op, stop);
  }
  using Sink<T>::Write;

  Result<void> Add(std::shared_ptr<Sink<T>> sink) {
    Op op{Op::kAdd};
    op.sink = std::move(sink);
    return Submit(op, {});
  }
  // Removing a sink that is not in the set succeeds.
  Result<void> Remove(const std::shared_ptr<Sink<T>>& sink) {
    Op op{Op::kRemove};
    op.sink = sink;
    return Submit(op, {});
  }

  // Stops the loop and closes every sink (before returning, unless called
  // from a sink inside the loop). A sink write the loop still waits on ends
  // with ErrStopped(). A second Close answers ErrClosed().
  Result<void> Close() override {
    {
      std::unique_lock lock(mu_);
      if (closed_) return Fail(ErrClosed());
      closed_ = true;
      cv_.notify_all();
      // Also ends a fan-out write that waits on a blocking sink.
      loop_.request_stop();
      if (std::this_thread::get_id() != loop_id_) cv_.wait(lock, [&] { return loop_done_; });
    }
    return Ok();
  }

 private:
  struct Op {
    enum Kind { kWrite, kAdd, kRemove } kind;
    std::optional<T> event;
    std::shared_ptr<Sink<T>> sink;
    bool done = false;
    Result<void> result;
  };

  Result<void> Submit(Op& op, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // One op at a time in the hand-off slot.
    if (!cv_.wait(lock, stop, [&] { return closed_ || pending_ == nullptr; })) return Fail(ErrStopped());
    if (closed_) return Fail(ErrClosed());
    pending_ = &op;
    cv_.notify_all();
    // Done, or still untaken when the broadcaster closes or the caller stops.
    // Once the loop holds the op it always finishes it, and `op` must outlive
    // that, so an op in the loop's hands is waited for whatever happens.
    auto settled = [&] { return op.done || (pending_ == &op && (closed_ || stop.stop_requested())); };
    cv_.wait(lock, stop, settled);
    cv_.wait(lock, settled);
    if (op.done) return std::move(op.result);
    pending_ = nullptr;
    cv_.notify_all();
    return Fail(closed_ ? ErrClosed() : ErrStopped());
  }

  void Loop(std::stop_token stop) {
    {
      std::lock_guard lock(mu_);
      loop_id_ = std::this_thread::get_id();
    }
    std::vector<std::shared_ptr<Sink<T>>> sinks;
    for (;;) {
      Op* op = nullptr;
      std::optional<T> event;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [&] { return closed_ || pending_ != nullptr; });
        if (closed_ || stop.stop_requested()) break;
        op = pending_;
        pending_ = nullptr;
        if (op->kind == Op::kWrite) {
          // Taken: the writer may go; the fan-out happens without it.
          event = std::move(op->event);
          op->done = true;
          op = nullptr;
        }
        cv_.notify_all();
      }
      if (event) {
        for (auto it = sinks.begin(); it != sinks.end();) {
          Result<void> r = (*it)->Write(*event, stop);
          if (!r && r.error().Is(ErrClosed())) {
            it = sinks.erase(it);
          } else {
            ++it;
          }
        }
        continue;
      }
      Result<void> result;
      if (op->kind == Op::kAdd) {
        bool present = false;
        for (const auto& s : sinks) present = present || s == op->sink;
        if (!present) sinks.push_back(op->sink);
      } else {
        std::erase(sinks, op->sink);
      }
      std::lock_guard lock(mu_);
      op->result = std::move(result);
      op->done = true;
      cv_.notify_all();
    }
    for (const auto& s : sinks) (void)s->Close();
    sinks.clear();
    std::lock_guard lock(mu_);
    loop_done_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  Op* pending_ = nullptr;
  bool closed_ = false;
  bool loop_done_ = false;
  std::thread::id loop_id_;
  std::jthread loop_;  // last: started after the members it uses
};

}  // namespace orvane::broadcast
