/*
 * Checks that a pool of four threads runs 1000 concurrently submitted tasks before its destructor
 * returns, and none of them on the test's own thread.
 */
#include "pkg/rpc/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace orvane::rpc::worker_pool_test {
namespace {

TEST(WorkerPool, RunsEveryTaskOnceOnItsThreadsAndDrainsOnDestruction) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  {
    WorkerPool pool(4);
    // 20 submitters released together, 50 tasks each; the pool goes out of
    // scope while many are still queued.
    std::atomic<bool> go{false};
    std::vector<std::thread> submitters;
    for (int i = 0; i < 20; ++i) {
      submitters.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int k = 0; k < 50; ++k) {
          pool.Submit([&] {
            ++ran;
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
          });
        }
      });
    }
    go = true;
    // The submitters use the pool by reference, so they must end before its scope does.
    for (auto& s : submitters) s.join();
  }
  EXPECT_EQ(ran.load(), 1000);
  // An upper bound only, since a thread may get no task at all.
  EXPECT_LE(threads.size(), 4u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace orvane::rpc::worker_pool_test
