// Carries a client's cancellation (or its deadline's end, or the server's
// shutdown) to the handlers of synchronous gRPC calls. gRPC tells a
// synchronous handler of its call's end only when asked
// (ServerContext::IsCancelled), so running calls are listed here while
// their handlers run, and one thread looks them over every `period` and
// cancels the Context of those whose call has ended. It sleeps while no call
// runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/base/context.h"

namespace grpc {
class ServerContext;
}

namespace orvane::rpc {

class CancelWatcher {
 public:
  // One listed call, for as long as it lives (on its handler's stack): the
  // call's end cancels `cancel`.
  class Running {
   public:
    Running(CancelWatcher& watcher, const grpc::ServerContext& call, Context::CancelFunc cancel);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    friend class CancelWatcher;
    CancelWatcher& watcher_;
    const grpc::ServerContext& call_;
    Context::CancelFunc cancel_;
    bool fired_ = false;
    Running* prev_ = nullptr;
    Running* next_ = nullptr;
  };

  // `on_cancelled` (may be empty) hears of each call found ended, before
  // its cancellation runs; it must not wait.
  explicit CancelWatcher(std::chrono::milliseconds period,
                         std::function<void(const grpc::ServerContext&)> on_cancelled = nullptr);
  ~CancelWatcher();  // stops the thread; no call may be listed any more
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

 private:
  void Add(Running* call);
  void Remove(Running* call);
  void Run();

  const std::chrono::milliseconds period_;
  const std::function<void(const grpc::ServerContext&)> on_cancelled_;
  // Guards the list. Held while asking gRPC about each call (short, never
  // waits) and by Running's constructor and destructor, so a call is never
  // asked about once its handler has returned; never held while a
  // cancellation runs (that may wait: a store cancels its statement).
  std::mutex mu_;
  std::condition_variable cv_;
  Running* head_ = nullptr;
  // The thread waits for a first call rather than for the period.
  bool idle_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvane::rpc
