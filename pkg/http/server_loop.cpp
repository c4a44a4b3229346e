// The event loop: loop threads taking events from the epoll set, accepting,
// handing connections between threads, and the timer that sweeps deadlines
// and starts spare threads while handlers hold the others.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "pkg/base/gofmt.h"
#include "pkg/http/in_flight_looks.h"
#include "pkg/http/server_impl.h"

namespace orvane::http {

using namespace server_internal;

Server::Impl::~Impl() {
  for (size_t i = 0; table && i < capacity; ++i) delete table[i].load();
  for (int fd : {epoll_fd, stop_fd, hand_over_fd, listen_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

void Server::Impl::ReportError(std::string_view what) {
  if (!options.on_error) return;
  try {
    options.on_error(what);
  } catch (...) {
  }
}

void Server::Impl::Init() {
  limits = ReadLimits{options.max_header_bytes, options.max_body_bytes, options.body_limit ? &options.body_limit : nullptr};
  capacity = std::min(options.max_connections, kMaxSlots);
  table.reset(new std::atomic<ConnectionSlot*>[std::max<size_t>(capacity, 1)]);
  for (size_t i = 0; i < std::max<size_t>(capacity, 1); ++i) table[i].store(nullptr);
  base_threads = options.loop_threads;
  if (base_threads == 0) base_threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
  max_aside = options.max_waiting_aside == 0 ? base_threads : std::min(options.max_waiting_aside, capacity);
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

void Server::Impl::EnsureStarted() {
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

void Server::Impl::SpawnLoopThread() {
  LoopThread& record = loop_threads.emplace_back();
  try {
    std::thread([self = shared_from_this(), &record] { self->LoopMain(record); }).detach();
  } catch (const std::system_error&) {
    loop_threads.pop_back();
    ReportError("event loop: no thread available");
  }
  thread_count.store(loop_threads.size(), std::memory_order_relaxed);
}

LoopThread*& server_internal::CurrentLoopThread() {
  thread_local LoopThread* current = nullptr;
  return current;
}

void Server::Impl::LoopMain(LoopThread& self_record) {
  CurrentLoopThread() = &self_record;
  LoopFibers& fibers = self_record.fibers;
  InFlightLooks looks;
  while (!stopped.load(std::memory_order_acquire)) {
    {
      std::lock_guard lock(self_record.batch_mu);
      self_record.count = 0;
    }
    // With something to run, only what is ready already joins it: the
    // thread does not sleep before it has sent what its fibers wait for.
    // Parked handlers do not hold the thread; the drain that sends what
    // they wait for, and taking in the replies, do.
    const bool runnable = fibers.Busy();
    MarkFree(self_record);
    if (!runnable && !fibers.Waiting() && SpareMayRetire(self_record)) return;  // the record is gone
    int timeout = runnable ? 0 : kSpareIdleMs;
    if (fibers.Waiting()) {
      // Replies in flight: the thread waits for them and for the set's
      // events at once, and takes from the set only when it has some.
      if (timeout != 0 && looks.Look(Clock::now())) timeout = 0;
      const bool set_ready = fibers.WaitWatched(epoll_fd, timeout);
      MarkHeld(self_record);
      if (fibers.Busy()) {
        fibers.Drain();
        looks.Worked(Clock::now(), true);
      }
      if (!set_ready) continue;
      timeout = 0;
    }
    int n = ::epoll_wait(epoll_fd, self_record.events, kBatch, timeout);
    if (n > 0 || runnable) MarkHeld(self_record);
    if (n < 0) {
      if (errno == EINTR) continue;
      ReportError(gofmt::Sprintf("event loop: %s", std::strerror(errno)));
      if (fibers.Busy()) fibers.Drain();
      std::this_thread::sleep_for(kTick);
      continue;
    }
    if (n == 0) {
      if (fibers.Busy()) {
        fibers.Drain();
        continue;
      }
      if (fibers.Waiting()) continue;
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
    // What the batch's handlers parked for is sent at once: the thread
    // does not wait for the replies, and sending before taking more keeps
    // those parked first from waiting for later arrivals.
    if (fibers.Busy()) fibers.Drain();
    if (fibers.Waiting()) looks.Worked(Clock::now(), false);
  }
  // Replies still in flight are waited for: their fibers end first.
  while (fibers.Busy() || fibers.Waiting()) {
    if (fibers.Waiting()) fibers.WaitWatched(-1, kSpareIdleMs);
    fibers.Drain();
  }
  std::lock_guard lock(threads_mu);
  loop_threads.remove_if([&](const LoopThread& t) { return &t == &self_record; });
  thread_count.store(loop_threads.size(), std::memory_order_relaxed);
  threads_cv.notify_all();
}

bool Server::Impl::MayEnd(LoopThread& self_record) {
  std::lock_guard lock(threads_mu);
  if (loop_threads.size() <= base_threads) return false;
  // Free as Grow() counts them, so that it does not start again at once
  // the thread that ends here.
  const int64_t held_since = Nanos(Clock::now() - kTick);
  size_t free = 0;
  for (const auto& t : loop_threads) free += !HeldSince(t, held_since);
  if (free <= base_threads) return false;
  loop_threads.remove_if([&](const LoopThread& t) { return &t == &self_record; });
  thread_count.store(loop_threads.size(), std::memory_order_relaxed);
  threads_cv.notify_all();
  return true;
}

bool Server::Impl::HeldSince(const LoopThread& t, int64_t held_since) {
  const int64_t since = t.handler_since.load(std::memory_order_relaxed);
  return since != 0 && since <= held_since;
}

void Server::Impl::MarkHeld(LoopThread& t) {
  if (!options.serve_on_fibers || t.handler_since.load(std::memory_order_relaxed) != 0) return;
  t.handler_since.store(std::max<int64_t>(Nanos(Clock::now()), 1), std::memory_order_relaxed);
}

void Server::Impl::MarkFree(LoopThread& t) {
  // A handler that stepped aside and then parked holds the thread (and its
  // place among the handlers waiting aside) until it returns.
  if (!options.serve_on_fibers || t.stepped_aside > 0) return;
  if (t.handler_since.load(std::memory_order_relaxed) != 0) t.handler_since.store(0, std::memory_order_relaxed);
}

bool Server::Impl::SpareMayRetire(LoopThread& t) {
  if (thread_count.load(std::memory_order_relaxed) <= base_threads) return false;
  const int64_t now = Nanos(Clock::now());
  if (now < t.retire_try_ns) return false;
  constexpr int64_t kIdleNs = int64_t{kSpareIdleMs} * 1'000'000;
  if (now - last_held_ns.load(std::memory_order_relaxed) < kIdleNs) return false;
  // Refused (too few others free): not tried again on every batch.
  t.retire_try_ns = now + std::chrono::duration_cast<std::chrono::nanoseconds>(kTick).count();
  return MayEnd(t);
}

void Server::Impl::Dispatch(const epoll_event& ev, LoopThread& thread) {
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
    return ServeOnFiber(*c, thread, true);
  }
  if (index >= capacity) return;
  ConnectionSlot* c = table[index].load(std::memory_order_acquire);
  // A peer's end may come in the same event as its last bytes: then it
  // is read to its end, for no later event would tell of it.
  if (c != nullptr && c->TakeForEvent(tag)) {
    ServeOnFiber(*c, thread, (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
  }
}

void Server::Impl::ServeOnFiber(ConnectionSlot& c, LoopThread& thread, bool read_to_end) {
  if (!options.serve_on_fibers) return Serve(c, thread, read_to_end);
  thread.fibers.Start([this, c = &c, t = &thread, read_to_end] { Serve(*c, *t, read_to_end); });
}


void Server::Impl::Redirect(const epoll_event& ev) {
  const auto index = static_cast<uint32_t>(ev.data.u64);
  if (index == kListenerIndex) return ArmListener();  // fires again for what waits
  if (index >= capacity) return;  // the stop and hand-over counters stay readable
  ConnectionSlot* c = table[index].load(std::memory_order_acquire);
  if (c != nullptr && c->TakeForEvent(static_cast<uint32_t>(ev.data.u64 >> 32))) HandOver(*c);
}

void Server::Impl::HandOver(ConnectionSlot& c) {
  {
    std::lock_guard lock(hand_over_mu);
    hand_overs.push_back(&c);
  }
  const uint64_t one = 1;
  (void)!::write(hand_over_fd, &one, sizeof one);
}

void Server::Impl::ReleaseOrHandOver(ConnectionSlot& c) {
  if (!c.Release()) HandOver(c);
}

void Server::Impl::Accept() {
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

void Server::Impl::ArmListener() {
  if (stopping || listen_fd < 0) return;
  epoll_event ev{EPOLLIN | EPOLLONESHOT, {.u64 = EventData(0, kListenerIndex)}};
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
}

void Server::Impl::Grow() {
  const auto now = Clock::now();
  const int64_t held_since = Nanos(now - kTick);
  std::vector<epoll_event> taken;
  {
    std::lock_guard lock(threads_mu);
    size_t free = 0;
    for (auto& t : loop_threads) {
      if (!HeldSince(t, held_since)) {
        ++free;
        continue;
      }
      // Spares are still wanted.
      last_held_ns.store(Nanos(now), std::memory_order_relaxed);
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

bool Server::Impl::StepAside(LoopThread& thread) {
  // At most `max_aside` handlers wait aside: each holds a thread (and
  // whatever it waits for, a database connection say), so the bound is what
  // the waits are for. Beyond that a waiting handler keeps its thread as
  // before (the timer still starts spares for handlers that hold their
  // threads long).
  size_t waiting = stepped_aside.load(std::memory_order_relaxed);
  do {
    if (waiting >= max_aside) return false;
  } while (!stepped_aside.compare_exchange_weak(waiting, waiting + 1, std::memory_order_relaxed));
  ++waiting;
  // Held since long ago, as far as Grow() and MayEnd() can tell.
  thread.handler_since.store(1, std::memory_order_relaxed);
  last_held_ns.store(Nanos(Clock::now()), std::memory_order_relaxed);
  ++thread.stepped_aside;
  epoll_event taken[kBatch];
  int count = 0;
  {
    std::lock_guard batch(thread.batch_mu);
    for (int i = thread.next.exchange(thread.count, std::memory_order_relaxed); i < thread.count; ++i) {
      taken[count++] = thread.events[i];
    }
  }
  // Threads in a quick handler count as free, as in Grow(); those held by
  // a handler that did not say it waits are left to the timer.
  if (thread_count.load(std::memory_order_relaxed) < waiting + base_threads) {
    const int64_t held_since = Nanos(Clock::now() - kTick);
    std::lock_guard lock(threads_mu);
    size_t free = 0;
    for (const auto& t : loop_threads) free += !HeldSince(t, held_since);
    for (; free < base_threads && loop_threads.size() < base_threads + capacity; ++free) SpawnLoopThread();
  }
  for (int i = 0; i < count; ++i) Redirect(taken[i]);
  return true;
}

void Server::Impl::StepBack(LoopThread& thread) {
  // Serving on fibers, the thread is still away from its wait (until the
  // loop marks it free), but no longer since long ago once none of its
  // handlers waits aside.
  if (--thread.stepped_aside == 0 && options.serve_on_fibers) {
    thread.handler_since.store(Nanos(Clock::now()), std::memory_order_relaxed);
  }
  stepped_aside.fetch_sub(1, std::memory_order_relaxed);
}

void Server::Impl::TimerLoop() {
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

}  // namespace orvane::http
