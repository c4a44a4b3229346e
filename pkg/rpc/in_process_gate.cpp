#include "pkg/rpc/in_process_gate.h"

#include <chrono>
#include <thread>

namespace orvane::rpc {
namespace {

// Threads take the counters in turn, each keeping its own.
size_t ThisThreadsCounter(size_t counters) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % counters;
}

}  // namespace

InProcessGate::Pass InProcessGate::Enter() {
  std::atomic<int64_t>& running = counters_[ThisThreadsCounter(kCounters)].running;
  // Counted in before looking at the gate, and Close() shuts it before
  // reading the counts (both sequentially consistent): either this call
  // sees the gate shut, or Close() sees it counted and waits for it.
  running.fetch_add(1, std::memory_order_seq_cst);
  if (open_.load(std::memory_order_seq_cst)) return Pass(&running);
  running.fetch_sub(1, std::memory_order_release);
  return Pass(nullptr);
}

void InProcessGate::Close() {
  open_.store(false, std::memory_order_seq_cst);
  for (Counter& c : counters_) {
    // The calls running are the server's own handlers; they end by themselves.
    while (c.running.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace orvane::rpc
