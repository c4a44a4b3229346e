// Fibers of an event-loop thread: work that waits for a reply (a database
// read) without holding the thread.
//
// A loop thread starts each piece of work (serving one connection) on a
// fiber of its own. Work that is about to wait for something another
// process sends may park its fiber instead of blocking the thread: it
// registers what is to be sent (a flush), parks, and the thread goes on
// with its other events. Once every fiber it started has ended or parked,
// the thread runs the flushes (one send serves every parked fiber that
// waits for the same peer), which resume the fibers they answered; those
// run on until they end or park again. So a thread serving many clients
// sleeps once for all their reads, not once for each.
//
// Fibers never move between threads: a fiber resumes on the thread that
// started it, so thread-local state stays the thread's. Work on a fiber
// must not park while it holds a lock that other work on its thread may
// take (the thread would wait for itself): such code opens a NoParking
// scope. The blocking hint's hook (blocking_hint.h) is kept per fiber.
//
// A flush need not wait for its reply: it may send and leave a watch on
// the descriptor the reply comes on. The thread then goes on serving its
// other clients, and waits for its loop's events and its watches at once;
// the watch resumes the fibers it answered when the reply is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace orvane {

namespace loop_fibers_internal {
struct StackPool;
}  // namespace loop_fibers_internal

// What parked fibers wait for, sent once the thread has nothing else to run.
class ParkedFlush {
 public:
  virtual ~ParkedFlush() = default;
  // Runs on the loop thread outside any fiber and resumes the fibers it
  // answered (LoopFibers::Resume); must not throw.
  virtual void Run() noexcept = 0;
};

// What parked fibers wait for that arrives on a descriptor: the reply to
// what a flush sent.
class FdWatch {
 public:
  virtual ~FdWatch() = default;
  // Runs on the loop thread outside any fiber with the descriptor's ready
  // events (epoll's) and resumes the fibers it answered; must not throw.
  // Returns false once it waits for nothing more: it is then removed and
  // destroyed.
  virtual bool Ready(uint32_t events) noexcept = 0;
};

class LoopFibers {
 public:
  struct Fiber;  // one piece of work's stack and state

  LoopFibers();
  ~LoopFibers();
  LoopFibers(const LoopFibers&) = delete;
  LoopFibers& operator=(const LoopFibers&) = delete;

  // Runs `work` on a fiber of this thread until it ends or parks. `work`
  // is moved onto the fiber's stack before anything else runs. Called on a
  // fiber, `work` runs inline.
  template <class F>
  void Start(F work) {
    StartRaw(
        [](void* p) {
          F local = std::move(*static_cast<F*>(p));
          local();
        },
        &work);
  }

  // Runs `work` on a new fiber of this thread later: the fiber is ready at
  // once and runs in the thread's next Drain (after the caller's fiber has
  // parked or ended, when called on one). For work that must not run on
  // the caller's fiber, such as one call among several of a connection
  // that its other calls must not wait behind.
  template <class F>
  void StartLater(F work) {
    auto* held = new F(std::move(work));
    QueueRaw(
        [](void* p) {
          F local = std::move(*static_cast<F*>(p));
          delete static_cast<F*>(p);
          local();
        },
        held);
  }

  // Runs the flushes of parked fibers and the fibers they resume, until
  // none is parked or ready. Called by the loop thread between batches.
  void Drain();
  // Whether something is to run now: a fiber ready, a flush, or a parked
  // fiber that no watch is left to resume.
  bool Busy() const {
    return !ready_.empty() || !flushes_.empty() || (!parked_.empty() && watches_.empty());
  }
  // Whether a watch waits for a reply (its fibers stay parked until then).
  bool Waiting() const { return !watches_.empty(); }
  // Waits up to `timeout_ms` (-1: without end) until a watched descriptor
  // or `loop_fd` (the loop's own epoll set; -1: none) is ready, and runs
  // the watches that are. Returns whether `loop_fd` is ready. Called by the
  // loop thread while Waiting().
  bool WaitWatched(int loop_fd, int timeout_ms);

  // --- for work running on a fiber ---

  // The calling thread's fibers when the caller runs on one and may park
  // (not inside a NoParking scope); null otherwise.
  static LoopFibers* Current() noexcept;
  // The fiber that calls.
  Fiber* Self() const noexcept { return running_; }
  // The flush registered for `owner` since the last Drain, or null.
  ParkedFlush* FlushOf(const void* owner) const noexcept;
  void AddFlush(const void* owner, std::unique_ptr<ParkedFlush> flush);
  // The watch registered for `owner`, or null.
  FdWatch* WatchOf(const void* owner) const noexcept;
  // Registers `watch` for `owner`, waiting for `events` (epoll's) on `fd`;
  // false (and the watch destroyed) when the descriptor cannot be waited for.
  // From a flush, on this thread.
  bool AddWatch(const void* owner, int fd, uint32_t events, std::unique_ptr<FdWatch> watch);
  // Removes and destroys a registered watch; not from a watch's Ready.
  void RemoveWatch(const FdWatch* watch);
  // Changes what a registered watch waits for.
  bool Rearm(const FdWatch* watch, uint32_t events);
  // Parks the calling fiber until a flush resumes it and the thread runs
  // it again. A fiber that no flush resumed is resumed once nothing else
  // is left to run: callers check what they waited for.
  void Park();
  // Makes a parked fiber ready to run; from a flush, on this thread.
  void Resume(Fiber* fiber);

 private:
  friend class NoParking;
  void StartRaw(void (*fn)(void*), void* arg);
  void QueueRaw(void (*fn)(void*), void* arg);
  Fiber* Make(void (*fn)(void*), void* arg);
  // Runs `fiber` until it parks or ends; frees it when it ended.
  void Run(Fiber* fiber);

  std::unique_ptr<loop_fibers_internal::StackPool> stacks_;
  Fiber* running_ = nullptr;
  std::vector<Fiber*> parked_;
  std::deque<Fiber*> ready_;
  std::vector<std::pair<const void*, std::unique_ptr<ParkedFlush>>> flushes_;
  struct Watched {
    const void* owner;
    int fd;
    std::unique_ptr<FdWatch> watch;
  };
  std::vector<Watched> watches_;
  int watch_set_ = -1;     // the epoll set of watched descriptors (and the loop's set)
  int watched_loop_ = -1;  // the loop's set, when it is in watch_set_
};

// While it lives, the calling fiber does not park: LoopFibers::Current()
// is null, and reads block the thread as on any other thread.
class NoParking {
 public:
  NoParking() noexcept;
  ~NoParking();
  NoParking(const NoParking&) = delete;
  NoParking& operator=(const NoParking&) = delete;

 private:
  LoopFibers::Fiber* fiber_;
};

}  // namespace orvane
