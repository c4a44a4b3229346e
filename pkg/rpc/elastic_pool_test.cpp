#include "pkg/rpc/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::rpc {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Blocking tasks get a thread each up to the bound, the rest wait their
// turn; once the work is done the threads end; none runs before a task
// comes.
TEST(ElasticPool, ThreadsComeWithTheTasksUpToTheBoundAndGoWhenIdle) {
  ElasticPool pool(3, 50ms);
  EXPECT_EQ(pool.threads(), 0u);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, done{0};
  for (int i = 0; i < 7; ++i) {
    pool.Submit([&] {
      ++running;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return done.load() == 7; }));
  EXPECT_EQ(running.load(), 7);
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; })) << pool.threads() << " threads left";
  // And it starts again.
  std::atomic<bool> again{false};
  pool.Submit([&] { again = true; });
  EXPECT_TRUE(Eventually([&] { return again.load(); }));
}

// The destructor runs what is queued; a task that throws ends nothing.
TEST(ElasticPool, DestructorRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    ElasticPool pool(1, 10s);
    pool.Submit([] { throw std::runtime_error("task failed"); });
    for (int i = 0; i < 50; ++i) pool.Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace orvane::rpc
