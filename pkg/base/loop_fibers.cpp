#include "pkg/base/loop_fibers.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/base/blocking_hint.h"

namespace orvane {

namespace bctx = boost::context;

namespace loop_fibers_internal {

// Stacks of ended fibers, kept for the next ones: making one maps memory
// and a guard page below it, which is worth doing once, not per request.
struct StackPool {
  // Handlers run on these stacks: as much room as a thread's stack has by
  // default (a backtracking regex or a deep parser may need it all). Only
  // the pages touched take memory.
  static constexpr size_t kStackSize = size_t{8} << 20;
  static constexpr size_t kKept = 16;
  bctx::protected_fixedsize_stack make{kStackSize};
  std::vector<bctx::stack_context> free;
  ~StackPool() {
    for (auto& s : free) make.deallocate(s);
  }
};

}  // namespace loop_fibers_internal

namespace {

using loop_fibers_internal::StackPool;

// The allocator a fiber is made with: stacks come from, and go back to, its
// thread's pool (a fiber ends on the thread that started it).
struct PooledStack {
  StackPool* pool;
  bctx::stack_context allocate() {
    if (pool->free.empty()) return pool->make.allocate();
    bctx::stack_context s = pool->free.back();
    pool->free.pop_back();
    return s;
  }
  void deallocate(bctx::stack_context& s) noexcept {
    if (pool->free.size() < StackPool::kKept) {
      pool->free.push_back(s);
    } else {
      pool->make.deallocate(s);
    }
  }
};

// The fibers whose fiber runs on this thread now, if any.
thread_local LoopFibers* running_on = nullptr;

}  // namespace

struct LoopFibers::Fiber {
  bctx::fiber self;  // resumes the fiber; held while it is parked or ready
  bctx::fiber back;  // resumes the loop; held while the fiber runs
  // The fiber's blocking hook while another runs (see blocking_hint.h).
  BlockingHook* hook = nullptr;
  int no_park = 0;
  bool ended = false;
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};

LoopFibers::LoopFibers() : stacks_(std::make_unique<StackPool>()) {}

LoopFibers::~LoopFibers() {
  watches_.clear();
  if (watch_set_ >= 0) ::close(watch_set_);
  // Drain leaves none; a fiber still here is left as it is (its stack
  // unmapped with the pool only if it was returned).
  if (!parked_.empty() || !ready_.empty()) (void)stacks_.release();
}

LoopFibers* LoopFibers::Current() noexcept {
  LoopFibers* fibers = running_on;
  return fibers != nullptr && fibers->running_->no_park == 0 ? fibers : nullptr;
}

void LoopFibers::StartRaw(void (*fn)(void*), void* arg) {
  if (running_on != nullptr) return fn(arg);
  Run(Make(fn, arg));
}

void LoopFibers::QueueRaw(void (*fn)(void*), void* arg) { ready_.push_back(Make(fn, arg)); }

LoopFibers::Fiber* LoopFibers::Make(void (*fn)(void*), void* arg) {
  auto* f = new Fiber;
  f->fn = fn;
  f->arg = arg;
  f->self = bctx::fiber(std::allocator_arg, PooledStack{stacks_.get()}, [f](bctx::fiber&& back) {
    f->back = std::move(back);
    try {
      f->fn(f->arg);
    } catch (const bctx::detail::forced_unwind&) {
      throw;
    } catch (...) {
      // Work on a fiber handles its own failures; nothing may end the loop.
    }
    f->ended = true;
    return std::move(f->back);
  });
  return f;
}

void LoopFibers::Run(Fiber* f) {
  running_on = this;
  running_ = f;
  BlockingHook* loop_hook = std::exchange(blocking_internal::current_hook, f->hook);
  f->self = std::move(f->self).resume();
  f->hook = std::exchange(blocking_internal::current_hook, loop_hook);
  running_ = nullptr;
  running_on = nullptr;
  if (f->ended) delete f;
}

ParkedFlush* LoopFibers::FlushOf(const void* owner) const noexcept {
  for (const auto& [o, flush] : flushes_) {
    if (o == owner) return flush.get();
  }
  return nullptr;
}

void LoopFibers::AddFlush(const void* owner, std::unique_ptr<ParkedFlush> flush) {
  flushes_.emplace_back(owner, std::move(flush));
}

void LoopFibers::Park() {
  Fiber* f = running_;
  parked_.push_back(f);
  f->back = std::move(f->back).resume();
}

void LoopFibers::Resume(Fiber* f) {
  auto it = std::find(parked_.begin(), parked_.end(), f);
  if (it == parked_.end()) return;
  parked_.erase(it);
  ready_.push_back(f);
}

void LoopFibers::Drain() {
  for (;;) {
    while (!ready_.empty()) {
      Fiber* f = ready_.front();
      ready_.pop_front();
      Run(f);
    }
    if (!flushes_.empty()) {
      auto flushes = std::move(flushes_);
      flushes_.clear();
      for (auto& entry : flushes) entry.second->Run();
      continue;
    }
    // Those a watch waits for are resumed by it.
    if (parked_.empty() || !watches_.empty()) return;
    // Parked with nothing left that would resume them: they look again.
    for (Fiber* f : parked_) ready_.push_back(f);
    parked_.clear();
  }
}

FdWatch* LoopFibers::WatchOf(const void* owner) const noexcept {
  for (const auto& w : watches_) {
    if (w.owner == owner) return w.watch.get();
  }
  return nullptr;
}

bool LoopFibers::AddWatch(const void* owner, int fd, uint32_t events, std::unique_ptr<FdWatch> watch) {
  if (watch_set_ < 0) watch_set_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (watch_set_ < 0) return false;
  epoll_event ev{events, {.ptr = watch.get()}};
  if (::epoll_ctl(watch_set_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watches_.push_back({owner, fd, std::move(watch)});
  return true;
}

void LoopFibers::RemoveWatch(const FdWatch* watch) {
  auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watched& w) { return w.watch.get() == watch; });
  if (it == watches_.end()) return;
  ::epoll_ctl(watch_set_, EPOLL_CTL_DEL, it->fd, nullptr);
  watches_.erase(it);
}

bool LoopFibers::Rearm(const FdWatch* watch, uint32_t events) {
  for (const auto& w : watches_) {
    if (w.watch.get() != watch) continue;
    epoll_event ev{events, {.ptr = w.watch.get()}};
    return ::epoll_ctl(watch_set_, EPOLL_CTL_MOD, w.fd, &ev) == 0;
  }
  return false;
}

bool LoopFibers::WaitWatched(int loop_fd, int timeout_ms) {
  if (watch_set_ < 0) return false;
  // The loop's set is readable while it holds events: waited for beside
  // the watches, so that the thread sleeps once for both.
  if (loop_fd != watched_loop_) {
    if (watched_loop_ >= 0) ::epoll_ctl(watch_set_, EPOLL_CTL_DEL, watched_loop_, nullptr);
    watched_loop_ = -1;
    epoll_event ev{EPOLLIN, {.ptr = nullptr}};
    if (loop_fd >= 0 && ::epoll_ctl(watch_set_, EPOLL_CTL_ADD, loop_fd, &ev) == 0) watched_loop_ = loop_fd;
  }
  epoll_event events[16];
  const int n = ::epoll_wait(watch_set_, events, 16, timeout_ms);
  bool loop_ready = false;
  std::vector<const FdWatch*> done;
  for (int i = 0; i < n; ++i) {
    auto* watch = static_cast<FdWatch*>(events[i].data.ptr);
    if (watch == nullptr) {
      loop_ready = true;
      continue;
    }
    if (!watch->Ready(events[i].events)) done.push_back(watch);
  }
  // Removed once every event of the wait is handled: none names a watch gone.
  for (const FdWatch* watch : done) RemoveWatch(watch);
  return loop_ready;
}

NoParking::NoParking() noexcept : fiber_(running_on != nullptr ? running_on->running_ : nullptr) {
  if (fiber_ != nullptr) ++fiber_->no_park;
}

NoParking::~NoParking() {
  if (fiber_ != nullptr) --fiber_->no_park;
}

}  // namespace orvane
