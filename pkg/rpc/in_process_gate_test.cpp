// The gate of in-process calls: shut, it lets none in; closing it waits for
// every call let in, whichever thread's counter it took.
#include "pkg/rpc/in_process_gate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvane::rpc::in_process_gate_test {
namespace {

TEST(InProcessGate, LetsCallsInOnlyWhileOpen) {
  InProcessGate gate;
  EXPECT_FALSE(gate.Enter()) << "a gate starts shut";
  gate.Open();
  {
    auto a = gate.Enter(), b = gate.Enter();
    EXPECT_TRUE(a && b);
  }
  gate.Close();
  EXPECT_FALSE(gate.Enter());
}

// Threads (more than there are counters) call through the gate until it
// closes; once Close() returns, no call is inside and none gets in.
TEST(InProcessGate, CloseWaitsForEveryCallInside) {
  InProcessGate gate;
  gate.Open();
  std::atomic<int> inside{0}, calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      while (true) {
        auto pass = gate.Enter();
        if (!pass) break;
        inside.fetch_add(1);
        calls.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  while (calls.load() < 2000) std::this_thread::yield();
  gate.Close();
  EXPECT_EQ(inside.load(), 0);
  for (auto& th : threads) th.join();
  EXPECT_FALSE(gate.Enter());
}

}  // namespace
}  // namespace orvane::rpc::in_process_gate_test
