// A fixed set of threads running submitted tasks in order of arrival. The
// gRPC server runs here the handlers that may block of calls its generic
// callback service received (methods added after Start()), so that one that
// blocks (on a store, say) never holds one of gRPC's own callback threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::rpc {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // runs what is queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Run();

  std::mutex mu_;
  // A plain condition variable and a flag rather than a stop token: waiting
  // with a stop token registers and removes a stop callback on every wait,
  // on the path of every call handed over.
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  // Threads waiting for a task: a submit wakes one only when one waits.
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvane::rpc
