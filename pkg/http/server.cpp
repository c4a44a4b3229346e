#include "pkg/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/base/gofmt.h"
#include "pkg/http/connection_slot.h"
#include "pkg/http/connection_writer.h"

namespace orvane::http {

using Clock = SteadyClock;

namespace {

// Event tags of the server's own descriptors; connections use their slot index.
constexpr uint32_t kListenerIndex = UINT32_MAX;
constexpr uint32_t kStopIndex = UINT32_MAX - 1;
constexpr uint32_t kHandOverIndex = UINT32_MAX - 2;
constexpr size_t kMaxSlots = size_t{1} << 20;

// How often timers are checked and how long a handler must hold its thread
// before it counts as held (and a spare loop thread is started).
constexpr auto kTick = std::chrono::milliseconds(10);
// A loop thread beyond `loop_threads` ends after idling this long.
constexpr int kSpareIdleMs = 2000;
// After a refusal: how long, and how much, the client may still send.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1 << 20;
constexpr size_t kReadBuffer = 64 * 1024;
// Events a loop thread takes from the set at once.
constexpr int kBatch = 16;
// Connections are edge-triggered: an event comes with each arrival, so a
// connection is never re-armed; the ownership mark catches one that arrives
// while a thread serves it.
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

uint64_t EventData(uint32_t tag, uint32_t index) { return (static_cast<uint64_t>(tag) << 32) | index; }

// "ip:port" of the peer ("[v6]:port" for IPv6), empty when it has none.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

std::string_view RefusalText(int status) {
  switch (status) {
    case 408: return "timed out reading the request header";
    case 413: return "request body too large";
    case 431: return "request header fields too large";
    case 505: return "HTTP version not supported";
    default: return "malformed HTTP request";
  }
}

// Answers a connection over the limit without blocking.
void RefuseBusy(int fd) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 20\r\n\r\nserver is too busy\r\n";
  (void)::send(fd, kReply.data(), kReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

// A thread that waits on the epoll set and serves what it takes.
struct LoopThread {
  // When its current handler call began (steady nanoseconds), 0 outside one.
  std::atomic<int64_t> handler_since{0};
  std::unique_ptr<char[]> buffer{new char[kReadBuffer]};
  // The batch of events taken at once. Each is claimed by moving `next` on,
  // so that the timer can take the rest of the batch away (to other threads)
  // from a thread that a handler holds. `batch_mu` guards `count` and keeps
  // the array from being refilled while the timer copies from it.
  epoll_event events[kBatch];
  std::mutex batch_mu;
  int count = 0;
  std::atomic<int> next{0};
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions options;
  ReadLimits limits;
  size_t capacity = 0;     // slots, the connection limit
  size_t base_threads = 2;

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
  bool cut_requests = false;         // guarded by mu

  std::mutex hand_over_mu;
  std::deque<ConnectionSlot*> hand_overs;  // owned connections for a loop thread to serve

  std::mutex threads_mu;
  std::condition_variable threads_cv;
  std::list<LoopThread> loop_threads;  // guarded by threads_mu
  std::thread timer;
  std::mutex timer_mu;
  std::condition_variable timer_cv;

  ~Impl() {
    for (size_t i = 0; table && i < capacity; ++i) delete table[i].load();
    for (int fd : {epoll_fd, stop_fd, hand_over_fd, listen_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void ReportError(std::string_view what) {
    if (!options.on_error) return;
    try {
      options.on_error(what);
    } catch (...) {
    }
  }

  void Init() {
    limits = ReadLimits{options.max_header_bytes, options.max_body_bytes};
    capacity = std::min(options.max_connections, kMaxSlots);
    table.reset(new std::atomic<ConnectionSlot*>[std::max<size_t>(capacity, 1)]);
    for (size_t i = 0; i < std::max<size_t>(capacity, 1); ++i) table[i].store(nullptr);
    base_threads = options.loop_threads;
    if (base_threads == 0) base_threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    hand_over_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    epoll_event stop{EPOLLIN, {.u64 = EventData(0, kStopIndex)}};
    epoll_event hand_over{EPOLLIN, {.u64 = EventData(0, kHandOverIndex)}};
    if (epoll_fd < 0 || stop_fd < 0 || hand_over_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd, &stop) != 0 ||
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, hand_over_fd, &hand_over) != 0) {
      ReportError(gofmt::Sprintf("event loop: %s", std::strerror(errno)));
    }
  }

  // The loop threads and the timer, once.
  void EnsureStarted() {
    std::call_once(started, [this] {
      {
        std::lock_guard lock(threads_mu);
        for (size_t i = 0; i < base_threads; ++i) SpawnLoopThread();
      }
      try {
        timer = std::thread([self = shared_from_this()] { self->TimerLoop(); });
      } catch (const std::system_error&) {
        ReportError("event loop: no timer thread");
      }
    });
  }

  // Under threads_mu.
  void SpawnLoopThread() {
    LoopThread& record = loop_threads.emplace_back();
    try {
      std::thread([self = shared_from_this(), &record] { self->LoopMain(record); }).detach();
    } catch (const std::system_error&) {
      loop_threads.pop_back();
      ReportError("event loop: no thread available");
    }
  }

  void LoopMain(LoopThread& self_record) {
    while (!stopped.load(std::memory_order_acquire)) {
      {
        std::lock_guard lock(self_record.batch_mu);
        self_record.count = 0;
      }
      int n = ::epoll_wait(epoll_fd, self_record.events, kBatch, kSpareIdleMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        ReportError(gofmt::Sprintf("event loop: %s", std::strerror(errno)));
        std::this_thread::sleep_for(kTick);
        continue;
      }
      if (n == 0) {
        if (MayEnd(self_record)) return;  // the record is gone
        continue;
      }
      {
        std::lock_guard lock(self_record.batch_mu);
        self_record.count = n;
        self_record.next.store(0, std::memory_order_relaxed);
      }
      for (int i; (i = self_record.next.fetch_add(1, std::memory_order_relaxed)) < n;) {
        Dispatch(self_record.events[i], self_record);
      }
    }
    std::lock_guard lock(threads_mu);
    loop_threads.remove_if([&](const LoopThread& t) { return &t == &self_record; });
    threads_cv.notify_all();
  }

  // A spare thread that idled ends while enough others stay free.
  bool MayEnd(LoopThread& self_record) {
    std::lock_guard lock(threads_mu);
    if (loop_threads.size() <= base_threads) return false;
    size_t free = 0;
    for (const auto& t : loop_threads) free += t.handler_since.load(std::memory_order_relaxed) == 0;
    if (free <= base_threads) return false;
    loop_threads.remove_if([&](const LoopThread& t) { return &t == &self_record; });
    threads_cv.notify_all();
    return true;
  }

  void Dispatch(const epoll_event& ev, LoopThread& thread) {
    const auto index = static_cast<uint32_t>(ev.data.u64);
    const auto tag = static_cast<uint32_t>(ev.data.u64 >> 32);
    if (index == kStopIndex) return;
    if (index == kListenerIndex) return Accept();
    if (index == kHandOverIndex) {
      uint64_t count = 0;
      if (::read(hand_over_fd, &count, sizeof count) != sizeof count) return;
      ConnectionSlot* c = nullptr;
      {
        std::lock_guard lock(hand_over_mu);
        if (hand_overs.empty()) return;
        c = hand_overs.front();
        hand_overs.pop_front();
      }
      // What event brought it is not known here: read until the socket is empty.
      return Serve(*c, thread, true);
    }
    if (index >= capacity) return;
    ConnectionSlot* c = table[index].load(std::memory_order_acquire);
    // A peer's end may come in the same event as its last bytes: then it
    // is read to its end, for no later event would tell of it.
    if (c != nullptr && c->TakeForEvent(tag)) Serve(*c, thread, (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
  }

  // An event taken away from a thread that a handler holds: its connection
  // goes to another loop thread.
  void Redirect(const epoll_event& ev) {
    const auto index = static_cast<uint32_t>(ev.data.u64);
    if (index == kListenerIndex) return ArmListener();  // fires again for what waits
    if (index >= capacity) return;  // the stop and hand-over counters stay readable
    ConnectionSlot* c = table[index].load(std::memory_order_acquire);
    if (c != nullptr && c->TakeForEvent(static_cast<uint32_t>(ev.data.u64 >> 32))) HandOver(*c);
  }

  // Gives an owned connection to a loop thread.
  void HandOver(ConnectionSlot& c) {
    {
      std::lock_guard lock(hand_over_mu);
      hand_overs.push_back(&c);
    }
    const uint64_t one = 1;
    (void)!::write(hand_over_fd, &one, sizeof one);
  }

  // Lets go of a connection owned outside the loop threads (by the timer,
  // Shutdown() or the thread handing a connection over).
  void ReleaseOrHandOver(ConnectionSlot& c) {
    if (!c.Release()) HandOver(c);
  }

  void Accept() {
    for (int i = 0; i < 64 && !stopping; ++i) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        AddConnection(fd, {});
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Re-armed by the timer: re-arming now would wake this thread again at once.
        listener_paused = true;
        return;
      }
      break;  // EAGAIN: all taken; anything else concerns one connection
    }
    ArmListener();
  }

  void ArmListener() {
    if (stopping || listen_fd < 0) return;
    epoll_event ev{EPOLLIN | EPOLLONESHOT, {.u64 = EventData(0, kListenerIndex)}};
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
  }

  void AddConnection(int fd, std::string initial) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly off TCP
    ConnectionSlot* c = nullptr;
    uint32_t tag = 0;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      if (live < capacity) {
        uint32_t index;
        if (!free_slots.empty()) {
          index = free_slots.back();
          free_slots.pop_back();
        } else {
          index = static_cast<uint32_t>(used_slots++);
        }
        c = table[index].load(std::memory_order_relaxed);
        if (c == nullptr) {
          c = new ConnectionSlot(index);
          table[index].store(c, std::memory_order_release);
        }
        tag = c->Claim();
        c->fd = fd;
        c->live = true;
        ++live;
      }
    }
    if (c == nullptr) {
      RefuseBusy(fd);
      ReportError("connection refused: too many connections");
      return;
    }
    EnsureStarted();
    const auto now = Clock::now();
    c->busy = false;
    c->forced = false;
    c->registered = false;
    c->first = true;
    c->lingering = false;
    c->sent_continue = false;
    c->drained = 0;
    c->pending = std::move(initial);
    c->reader.reset();
    c->remote = PeerAddress(fd);
    // The first request's header is due counting from the hand-over.
    c->header_deadline = now + options.header_timeout;
    c->deadline_ns.store(Nanos(c->header_deadline), std::memory_order_relaxed);
    if (!c->pending.empty()) return HandOver(*c);  // it may hold a whole request
    epoll_event ev{kConnectionEvents, {.u64 = EventData(tag, c->index)}};
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ReportError(gofmt::Sprintf("connection failed: %s", std::strerror(errno)));
      return Close(*c);
    }
    c->registered = true;
    ReleaseOrHandOver(*c);
  }

  // Ends an owned connection. Its slot may serve another at once after.
  void Close(ConnectionSlot& c) {
    c.pending.clear();
    c.pending.shrink_to_fit();
    c.reader.reset();
    int fd;
    {
      // Forget the descriptor before closing it, so Shutdown() never touches
      // a number the system has handed out again.
      std::lock_guard lock(mu);
      fd = c.fd;
      c.fd = -1;
      c.live = false;
      // Ended with its request unfinished after Shutdown() cut it off.
      if (c.forced && c.busy) cut_requests = true;
      c.Retire();
      free_slots.push_back(c.index);
      --live;
      cv.notify_all();
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Serves an owned connection after an event or a hand-over until it
  // waits for the client again (released) or is closed.
  void Serve(ConnectionSlot& c, LoopThread& thread, bool read_to_end) {
    const uint32_t tag = c.tag();
    try {
      for (;;) {
        const Progress progress = Advance(c, thread, read_to_end);
        if (progress == Progress::kClosed) return;
        if (progress == Progress::kMore) continue;  // the read filled the buffer: read on
        if (stopping && !c.busy) return Close(c);
        if (!Arm(c, tag)) return Close(c);
        if (c.Release()) return;
      }
    } catch (const std::exception& e) {
      ReportError(gofmt::Sprintf("connection failed: %s", e.what()));
    } catch (...) {
      ReportError("connection failed");
    }
    // Still this connection's owner (nothing above throws once it is closed).
    if (c.tag() == tag) Close(c);
  }

  // Waits for the client again: the time limit of what the connection waits
  // for, and the socket in the set if it is not yet.
  bool Arm(ConnectionSlot& c, uint32_t tag) {
    const auto now = Clock::now();
    Clock::time_point due;
    if (c.lingering) due = c.linger_deadline;
    else if (c.reader && c.reader->state() == RequestReader::State::kBody) due = now + options.stall_timeout;
    else if (c.reader || c.first) due = c.header_deadline;
    else due = c.idle_since + options.idle_timeout;
    c.deadline_ns.store(Nanos(due), std::memory_order_relaxed);
    if (c.registered) return true;
    epoll_event ev{kConnectionEvents, {.u64 = EventData(tag, c.index)}};
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev) != 0) return false;
    c.registered = true;
    return true;
  }

  enum class Progress { kClosed, kWait, kMore };

  // Reads what has come and serves every request it completes. kMore when
  // more may be waiting: the read filled the buffer, or the socket is to be
  // read to its end; with edge-triggered events, no event would tell of it.
  Progress Advance(ConnectionSlot& c, LoopThread& thread, bool read_to_end) {
    char* buf = thread.buffer.get();
    if (c.lingering) return Drain(c, buf) ? Progress::kWait : Progress::kClosed;
    std::string_view input = c.pending;
    ssize_t n = ::recv(c.fd, buf, kReadBuffer, 0);
    if (n < 0 && errno == EINTR) return Progress::kMore;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      Close(c);
      return Progress::kClosed;
    }
    if (n > 0) {
      if (c.pending.empty()) {
        // The common case: parsed straight from the buffer, only a rest kept.
        input = std::string_view(buf, static_cast<size_t>(n));
        // The first bytes of a later request: its header is due from now.
        if (!c.reader && !c.first) c.header_deadline = Clock::now() + options.header_timeout;
      } else {
        c.pending.append(buf, static_cast<size_t>(n));
        input = c.pending;
      }
    }
    size_t used = 0;
    if (!ServeInput(c, thread, input, used)) return Progress::kClosed;
    if (c.lingering) c.pending.clear();
    else if (!c.pending.empty() && input.data() == c.pending.data()) c.pending.erase(0, used);
    else c.pending.assign(input.substr(used));
    const bool more = n == static_cast<ssize_t>(kReadBuffer) || (read_to_end && n > 0);
    return more || c.lingering ? Progress::kMore : Progress::kWait;
  }

  bool ServeInput(ConnectionSlot& c, LoopThread& thread, std::string_view input, size_t& used) {
    for (;;) {
      if (!c.reader) {
        if (used == input.size()) return true;
        c.reader.emplace(limits);
        c.sent_continue = false;
      }
      used += c.reader->Feed(input.substr(used));
      switch (c.reader->state()) {
        case RequestReader::State::kHeader: return true;
        case RequestReader::State::kBody:
          c.busy = true;
          if (!c.sent_continue && c.reader->expects_continue()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            FdStream stream(c.fd, options.stall_timeout);
            boost::system::error_code ec;
            size_t sent = 0;
            while (!ec && sent < kContinue.size()) {
              sent += stream.write_some(boost::asio::buffer(kContinue.data() + sent, kContinue.size() - sent), ec);
            }
            if (ec) {
              Close(c);
              return false;
            }
            c.sent_continue = true;
          }
          return true;
        case RequestReader::State::kFailed: {
          const int status = c.reader->failure_status();
          WriteSimple(FdStream(c.fd, options.stall_timeout), status, RefusalText(status));
          StartLingering(c);
          used = input.size();
          return true;
        }
        case RequestReader::State::kDone: break;
      }
      c.busy = true;
      const bool keep_alive = c.reader->keep_alive() && !stopping;
      Request request = c.reader->Take(c.remote);
      c.reader.reset();
      if (!RunHandler(c, thread, request, keep_alive) || stopping) {
        Close(c);
        return false;
      }
      c.busy = false;
      c.first = false;
      c.idle_since = Clock::now();
      // Pipelined bytes: the next request's header is due from now.
      if (used < input.size()) c.header_deadline = c.idle_since + options.header_timeout;
    }
  }

  // True when the connection may carry another request.
  bool RunHandler(ConnectionSlot& c, LoopThread& thread, const Request& request, bool keep_alive) {
    ConnectionWriter writer(FdStream(c.fd, options.stall_timeout), request, keep_alive, stopping);
    thread.handler_since.store(std::max<int64_t>(Nanos(Clock::now()), 1), std::memory_order_relaxed);
    try {
      handler(request, writer);
    } catch (const std::exception& e) {
      ReportError(gofmt::Sprintf("handler failed: %s", e.what()));
    } catch (...) {
      ReportError("handler failed");
    }
    writer.Finish();
    thread.handler_since.store(0, std::memory_order_relaxed);
    // A response that could not be written leaves the request unfinished.
    return !writer.broken() && writer.keep_alive();
  }

  // After an error reply: stop sending and read off what the client still
  // sends for a moment, so that closing with unread bytes does not reset the
  // connection before the client has read the reply.
  void StartLingering(ConnectionSlot& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.reader.reset();
    c.lingering = true;
    c.busy = false;
    c.drained = 0;
    c.linger_deadline = Clock::now() + kLingerTime;
  }

  bool Drain(ConnectionSlot& c, char* buf) {
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, kReadBuffer, 0);
      if (n > 0) {
        c.drained += static_cast<size_t>(n);
        if (c.drained < kLingerBytes) continue;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
      }
      Close(c);
      return false;
    }
  }

  // What a connection whose time ran out gets: a header under way is told
  // 408 (silence from the start is simply closed); a stalled body, an idle
  // connection or one done lingering is closed.
  void Expire(ConnectionSlot& c) {
    if (!c.lingering && c.reader && c.reader->state() == RequestReader::State::kHeader) {
      WriteSimple(FdStream(c.fd), 408, RefusalText(408));  // never waits: the timer serves everyone
      StartLingering(c);
      if (!Arm(c, c.tag())) return Close(c);
      return ReleaseOrHandOver(c);
    }
    Close(c);
  }

  std::vector<ConnectionSlot*> LiveConnections() const {
    std::vector<ConnectionSlot*> out;
    std::lock_guard lock(mu);
    out.reserve(live);
    for (size_t i = 0; i < used_slots; ++i) {
      ConnectionSlot* c = table[i].load(std::memory_order_relaxed);
      if (c != nullptr && c->live) out.push_back(c);
    }
    return out;
  }

  // Times out connections whose deadline passed while nobody owned them.
  void Sweep() {
    const int64_t now = Nanos(Clock::now());
    for (ConnectionSlot* c : LiveConnections()) {
      if (c->deadline_ns.load(std::memory_order_relaxed) > now) continue;
      if (!c->TryTake()) continue;
      // Owned now: the deadline read is the last owner's.
      if (c->deadline_ns.load(std::memory_order_relaxed) > now) {
        ReleaseOrHandOver(*c);
        continue;
      }
      Expire(*c);
    }
  }

  // Starts loop threads while handlers have held so many for a tick that
  // fewer than `base_threads` are free.
  void Grow() {
    const int64_t held_since = Nanos(Clock::now() - kTick);
    std::vector<epoll_event> taken;
    {
      std::lock_guard lock(threads_mu);
      size_t free = 0;
      for (auto& t : loop_threads) {
        const int64_t since = t.handler_since.load(std::memory_order_relaxed);
        if (since == 0 || since > held_since) {
          ++free;
          continue;
        }
        // The events of its batch still waiting for it go to other threads.
        std::lock_guard batch(t.batch_mu);
        for (int i = t.next.exchange(t.count, std::memory_order_relaxed); i < t.count; ++i) {
          taken.push_back(t.events[i]);
        }
      }
      for (; free < base_threads && loop_threads.size() < base_threads + capacity; ++free) SpawnLoopThread();
    }
    for (const auto& ev : taken) Redirect(ev);
  }

  void TimerLoop() {
    std::unique_lock lock(timer_mu);
    while (!stopped) {
      timer_cv.wait_for(lock, kTick, [&] { return stopped.load(); });
      if (stopped) break;
      lock.unlock();
      Sweep();
      Grow();
      if (listener_paused.exchange(false)) ArmListener();
      lock.lock();
    }
  }

  bool Shutdown(std::chrono::milliseconds grace) {
    std::lock_guard once(shutdown_mu);
    if (shut_down) return true;
    shut_down = true;
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    // Wakes a thread accepting; the descriptor is closed when all are gone.
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    // Idle connections are closed at once; busy ones get the grace period.
    for (ConnectionSlot* c : LiveConnections()) {
      if (!c->TryTake()) continue;
      if (!c->busy) Close(*c);
      else ReleaseOrHandOver(*c);
    }
    std::unique_lock lock(mu);
    const bool finished = cv.wait_for(lock, grace, [&] { return live == 0; });
    // Connections left now are idle ones still winding down, which lose
    // nothing, or requests still in hand. Those are cut off; whether one was
    // really cut shows when it ends: a response written just before the cut
    // (its connection not yet back to idle) is not.
    for (size_t i = 0; i < used_slots; ++i) {
      ConnectionSlot* c = table[i].load(std::memory_order_relaxed);
      if (c == nullptr || !c->live || c->fd < 0) continue;
      if (c->busy) c->forced = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
    cv.wait(lock, [&] { return live == 0; });
    const bool cut = cut_requests;
    lock.unlock();

    {
      std::lock_guard timer_lock(timer_mu);
      stopped = true;
    }
    timer_cv.notify_all();
    if (timer.joinable()) timer.join();
    const uint64_t one = 1;
    if (stop_fd >= 0) (void)!::write(stop_fd, &one, sizeof one);
    {
      std::unique_lock threads_lock(threads_mu);
      threads_cv.wait(threads_lock, [&] { return loop_threads.empty(); });
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
    }
    return finished || !cut;
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  impl_->Init();
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Result<void> Server::Listen(const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Fail(gofmt::Sprintf("listen %s:%d: invalid address", host, port));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return Fail(gofmt::Sprintf("listen tcp %s:%d: %s", host, port, std::strerror(err)));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  impl_->listen_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  return Ok();
}

uint16_t Server::port() const { return impl_->listen_fd >= 0 ? impl_->listen_port : 0; }

void Server::Start() {
  auto& impl = *impl_;
  if (impl.listen_fd < 0 || impl.stopping) return;
  impl.EnsureStarted();
  epoll_event ev{EPOLLIN | EPOLLONESHOT, {.u64 = EventData(0, kListenerIndex)}};
  ::epoll_ctl(impl.epoll_fd, EPOLL_CTL_ADD, impl.listen_fd, &ev);  // a second Start() finds it added
}

void Server::ServeFd(int fd, std::string initial) { impl_->AddConnection(fd, std::move(initial)); }

size_t Server::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live;
}

bool Server::Shutdown(std::chrono::milliseconds grace) { return impl_->Shutdown(grace); }

}  // namespace orvane::http
