#include "pkg/rpc/cancel_watcher.h"

#include <grpcpp/server_context.h>

#include <vector>

namespace orvane::rpc {

CancelWatcher::Running::Running(CancelWatcher& watcher, const grpc::ServerContext& call, Context::CancelFunc cancel)
    : watcher_(watcher), call_(call), cancel_(std::move(cancel)) {
  watcher_.Add(this);
}

CancelWatcher::Running::~Running() { watcher_.Remove(this); }

CancelWatcher::CancelWatcher(std::chrono::milliseconds period,
                             std::function<void(const grpc::ServerContext&)> on_cancelled)
    : period_(period), on_cancelled_(std::move(on_cancelled)) {
  thread_ = std::thread([this] { Run(); });
}

CancelWatcher::~CancelWatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CancelWatcher::Add(Running* call) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    call->next_ = head_;
    if (head_ != nullptr) head_->prev_ = call;
    head_ = call;
    // At most one wake-up per idle spell: the thread looks again only after
    // a period, so this costs a wake-up per period at most, not one per call.
    wake = idle_;
    idle_ = false;
  }
  if (wake) cv_.notify_one();
}

void CancelWatcher::Remove(Running* call) {
  std::lock_guard lock(mu_);
  if (call->prev_ != nullptr) call->prev_->next_ = call->next_;
  else head_ = call->next_;
  if (call->next_ != nullptr) call->next_->prev_ = call->prev_;
}

void CancelWatcher::Run() {
  std::vector<Context::CancelFunc> due;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (head_ == nullptr) {
      idle_ = true;
      cv_.wait(lock, [this] { return stopping_ || !idle_; });
      continue;
    }
    cv_.wait_for(lock, period_, [this] { return stopping_; });
    for (Running* call = head_; call != nullptr; call = call->next_) {
      if (call->fired_ || !call->call_.IsCancelled()) continue;
      try {
        // While listed, the call's context is alive.
        if (on_cancelled_) on_cancelled_(call->call_);
        due.push_back(call->cancel_);  // a copy: the call may end before it runs
        call->fired_ = true;
      } catch (...) {
        // Out of memory: asked again after the next period.
      }
    }
    if (due.empty()) continue;
    lock.unlock();
    for (auto& cancel : due) {
      try {
        cancel();
      } catch (...) {
        // A cancellation that fails leaves the handler to its deadline.
      }
    }
    due.clear();
    lock.lock();
  }
}

}  // namespace orvane::rpc
