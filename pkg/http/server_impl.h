// The server's insides, shared by the files that implement it: the
// connection table, the loop threads taking events from one epoll set and
// the timer (server_loop.cpp), serving one connection
// (server_connection.cpp), and shutting down (server.cpp).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/blocking_hint.h"
#include "pkg/base/loop_fibers.h"
#include "pkg/http/connection_slot.h"
#include "pkg/http/server.h"

namespace orvane::http {

using Clock = SteadyClock;
struct LoopThread;

namespace server_internal {

// The loop thread the calling thread is (null on any other thread).
LoopThread*& CurrentLoopThread();

// Event tags of the server's own descriptors; connections use their slot index.
inline constexpr uint32_t kListenerIndex = UINT32_MAX;
inline constexpr uint32_t kStopIndex = UINT32_MAX - 1;
inline constexpr uint32_t kHandOverIndex = UINT32_MAX - 2;
inline constexpr size_t kMaxSlots = size_t{1} << 20;

// How often timers are checked and how long a handler must hold its thread
// before it counts as held (and a spare loop thread is started).
inline constexpr auto kTick = std::chrono::milliseconds(10);
// A loop thread beyond `loop_threads` ends after idling this long.
inline constexpr int kSpareIdleMs = 2000;
// After a refusal: how long, and how much, the client may still send.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr size_t kLingerBytes = 1 << 20;
inline constexpr size_t kReadBuffer = 64 * 1024;
// The largest reply-head buffer a loop thread keeps between requests.
inline constexpr size_t kKeptReplyHead = 16 * 1024;
// Events a loop thread takes from the set at once.
inline constexpr int kBatch = 16;
// Connections are edge-triggered: an event comes with each arrival, so a
// connection is never re-armed; the ownership mark catches one that arrives
// while a thread serves it.
inline constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

inline int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline uint64_t EventData(uint32_t tag, uint32_t index) { return (static_cast<uint64_t>(tag) << 32) | index; }

}  // namespace server_internal

// A thread that waits on the epoll set and serves what it takes.
struct LoopThread {
  // Since when it has been away from its wait on the set without a break
  // (steady nanoseconds), 0 while it waits or runs no work; 1 while a
  // handler of its waits aside (StepAside). Serving on fibers, it is held
  // from when it takes a batch or drains its fibers until it waits again
  // (MarkHeld, MarkFree): a handler parked meanwhile does not hold it.
  // Otherwise it is held while in a handler call.
  std::atomic<int64_t> handler_since{0};
  int handlers_running = 0;  // not on fibers; touched by this thread only
  // When it may next try to end as a spare under load (SpareMayRetire);
  // touched by this thread only.
  int64_t retire_try_ns = 0;
  // Read buffers of the connections it serves now (one each: a fiber that
  // parks keeps its own), and those kept for the next.
  std::vector<std::unique_ptr<char[]>> spare_buffers;
  // The fibers its connections are served on.
  LoopFibers fibers;
  // The head of the reply being written, kept from one request to the next.
  std::string reply_head;
  // The batch of events taken at once. Each is claimed by moving `next` on,
  // so that the timer can take the rest of the batch away (to other threads)
  // from a thread that a handler holds. `batch_mu` guards `count` and keeps
  // the array from being refilled while the timer copies from it.
  epoll_event events[server_internal::kBatch];
  std::mutex batch_mu;
  int count = 0;
  std::atomic<int> next{0};
  // Its handlers that said they are about to wait and stepped aside
  // (StepAside) and have not returned: on fibers, more than one may have
  // (one that stepped aside and then parked, another after it); touched
  // by this thread only.
  int stepped_aside = 0;
};

// Lets a handler that is about to wait give the loop thread's other
// connections to other threads (see Server::Impl::StepAside).
class StepAsideHook final : public BlockingHook {
 public:
  StepAsideHook(Server::Impl& server, LoopThread& thread);
  void WillBlock() noexcept override;
  // Whether this handler stepped aside: it steps back once it returns.
  bool stepped() const { return stepped_; }

 private:
  Server::Impl& server_;
  LoopThread& thread_;
  bool stepped_ = false;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions options;
  ReadLimits limits;
  size_t capacity = 0;     // slots, the connection limit
  size_t base_threads = 2;
  size_t max_aside = 2;  // handlers that may wait aside at once

  int epoll_fd = -1;
  int stop_fd = -1;       // readable once the loop threads are to end; never read
  int hand_over_fd = -1;  // a semaphore: one count per slot in `hand_overs`
  int listen_fd = -1;
  uint16_t listen_port = 0;
  std::atomic<bool> listener_paused{false};  // out of descriptors: re-armed by the timer

  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
  std::once_flag started;
  std::mutex shutdown_mu;
  bool shut_down = false;  // guarded by shutdown_mu

  // The connection table. Slots are made on first use and kept until the
  // server goes, so a pointer to one stays valid for every thread.
  std::unique_ptr<std::atomic<ConnectionSlot*>[]> table;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> free_slots;  // guarded by mu
  size_t used_slots = 0;             // guarded by mu
  size_t live = 0;                   // guarded by mu
  using PeerCounts = std::unordered_map<std::string, size_t>;
  PeerCounts per_peer;  // live connections by client address; guarded by mu
  bool cut_requests = false;         // guarded by mu

  std::mutex hand_over_mu;
  std::deque<ConnectionSlot*> hand_overs;  // owned connections for a loop thread to serve

  std::mutex threads_mu;
  std::condition_variable threads_cv;
  std::list<LoopThread> loop_threads;  // guarded by threads_mu
  // loop_threads.size(), and how many of them wait in a handler that
  // stepped aside: read without the lock, so that a handler about to wait
  // takes it only when a spare thread is wanted.
  std::atomic<size_t> thread_count{0};
  std::atomic<size_t> stepped_aside{0};
  // When Grow() last found a thread held or a handler stepped aside (steady
  // nanoseconds): a spare ends once that is kSpareIdleMs ago, even while
  // its own waits never idle that long.
  std::atomic<int64_t> last_held_ns{0};
  std::thread timer;
  std::mutex timer_mu;
  std::condition_variable timer_cv;

  enum class Progress { kClosed, kWait, kMore };

  ~Impl();
  void ReportError(std::string_view what);
  void Init();
  // The loop threads and the timer, once.
  void EnsureStarted();
  // Under threads_mu.
  void SpawnLoopThread();
  void LoopMain(LoopThread& self_record);
  // A spare thread that idled ends while enough others stay free.
  bool MayEnd(LoopThread& self_record);
  // Whether `t` counts as held now: away from its wait since before `held_since`.
  static bool HeldSince(const LoopThread& t, int64_t held_since);
  // Serving on fibers: the thread leaves its wait to serve a batch or drain
  // its fibers (held from now, unless it is already), and goes back to it
  // (free, unless a handler of its waits aside).
  void MarkHeld(LoopThread& t);
  void MarkFree(LoopThread& t);
  // Between batches, with no fiber parked: a spare ends (true, its record
  // gone) once no thread was found held for kSpareIdleMs. Cheap while only
  // the base threads run.
  bool SpareMayRetire(LoopThread& t);
  void Dispatch(const epoll_event& ev, LoopThread& thread);
  // An event taken away from a thread that a handler holds: its connection
  // goes to another loop thread.
  void Redirect(const epoll_event& ev);
  // Gives an owned connection to a loop thread.
  void HandOver(ConnectionSlot& c);
  // Lets go of a connection owned outside the loop threads (by the timer,
  // Shutdown() or the thread handing a connection over).
  void ReleaseOrHandOver(ConnectionSlot& c);
  void Accept();
  void ArmListener();
  void AddConnection(int fd, std::string initial, ProtocolFactory* protocol = nullptr);
  // What the protocol of the connection in `c` (generation `tag`) is given.
  std::shared_ptr<ProtocolLink> MakeProtocolLink(ConnectionSlot& c, uint32_t tag);
  // The connection's protocol reads what came (server_protocol.cpp).
  Progress AdvanceProtocol(ConnectionSlot& c, char* buf, bool read_to_end);
  // Runs a protocol's call as a request handler runs: with the hook that
  // lets it step aside, on `thread`.
  void RunCallOn(LoopThread& thread, const std::function<void()>& work);
  // A free slot for a connection from `peer`, counted as live; null when a
  // bound is reached (in all, or for the peer). Under mu.
  ConnectionSlot* ClaimSlot(const std::string& peer);
  // True when `peer` (counted at `counted`) is at its bound; under mu.
  bool PeerFull(const std::string& peer, PeerCounts::const_iterator counted) const;
  // The connection from `peer` (any peer when null) that has waited idle
  // longest, null when none waits. Under mu.
  ConnectionSlot* LongestIdle(const std::string* peer) const;
  // Closes `c` if it still waits idle; true when it did.
  bool Evict(ConnectionSlot& c);
  // Ends an owned connection. Its slot may serve another at once after.
  void Close(ConnectionSlot& c);
  // Serves an owned connection after an event or a hand-over until it
  // waits for the client again (released) or is closed.
  void Serve(ConnectionSlot& c, LoopThread& thread, bool read_to_end);
  // Serve, on a fiber of the thread when the server serves on fibers.
  void ServeOnFiber(ConnectionSlot& c, LoopThread& thread, bool read_to_end);
  // Waits for the client again: the time limit of what the connection waits
  // for, and the socket in the set if it is not yet.
  bool Arm(ConnectionSlot& c, uint32_t tag);
  // Reads what has come and serves every request it completes. kMore when
  // more may be waiting: the read filled the buffer, or the socket is to be
  // read to its end; with edge-triggered events, no event would tell of it.
  Progress Advance(ConnectionSlot& c, LoopThread& thread, char* buf, bool read_to_end);
  bool ServeInput(ConnectionSlot& c, LoopThread& thread, std::string_view input, size_t& used);
  // True when the connection may carry another request.
  bool RunHandler(ConnectionSlot& c, LoopThread& thread, const Request& request, bool keep_alive);
  // After an error reply: stop sending and read off what the client still
  // sends for a moment, so that closing with unread bytes does not reset the
  // connection before the client has read the reply.
  void StartLingering(ConnectionSlot& c);
  bool Drain(ConnectionSlot& c, char* buf);
  // What a connection whose time ran out gets: a header under way is told
  // 408 (silence from the start is simply closed); a stalled body, an idle
  // connection or one done lingering is closed.
  void Expire(ConnectionSlot& c);
  std::vector<ConnectionSlot*> LiveConnections() const;
  // Times out connections whose deadline passed while nobody owned them.
  void Sweep();
  // Starts loop threads while handlers have held so many for a tick that
  // fewer than `base_threads` are free.
  void Grow();
  // What Grow() does for a thread whose handler is about to wait (see
  // WillBlock), at once: the thread counts as held, the rest of its
  // batch goes to other threads, and a spare starts if too few are free.
  // For at most `max_aside` handlers at a time.
  // Whether it stepped aside (then StepBack is owed once the handler returns).
  bool StepAside(LoopThread& thread);
  // After the handler of a thread that stepped aside returned.
  void StepBack(LoopThread& thread);
  void TimerLoop();
  bool Shutdown(std::chrono::milliseconds grace);
};

}  // namespace orvane::http
