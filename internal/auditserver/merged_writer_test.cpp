#include "internal/auditserver/merged_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::auditserver {
namespace {

// A store that records every write's pieces and holds the first write until
// it is let go, so that the batches that arrive meanwhile queue behind it.
// Writes fail as `fails` says; a write whose context has ended fails with it.
class FakeStore {
 public:
  std::function<bool(std::span<const std::string_view>)> fails = [](auto) { return false; };

  MergedWriter::WriteFn Fn() {
    return [this](const Context& ctx, std::span<const std::string_view> pieces) -> Result<void> {
      std::unique_lock lock(mu_);
      const bool first = writes_.empty() && attempts_++ == 0;
      if (first) {
        first_started_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_ || ctx.Done(); });
      }
      if (ctx.Done()) return Fail(ctx.Err());
      if (fails(pieces)) return Fail("the write failed");
      writes_.emplace_back(pieces.begin(), pieces.end());
      return Ok();
    };
  }
  void WaitFirstStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return first_started_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::vector<std::string>> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool first_started_ = false, released_ = false;
  int attempts_ = 0;
  std::vector<std::vector<std::string>> writes_;
};

void WaitUntilWaiting(MergedWriter& w, size_t n) {
  while (w.waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

using Writes = std::vector<std::vector<std::string>>;

// One writer: "a" runs the first write alone; the batches given while it
// runs follow, in the order they arrived, `max` bytes a write at most.
struct Outcomes {
  std::vector<Result<void>> outcomes;  // a, then the others
  Writes writes;
};
Outcomes WriteBehindFirst(FakeStore& store, const std::vector<std::string>& later, size_t max = 1 << 20,
                     std::vector<Context> contexts = {}) {
  MergedWriter writer(store.Fn(), max, 1);
  const std::string first = "a";
  auto a = std::async(std::launch::async, [&] { return writer.Write(Context::Background(), first); });
  store.WaitFirstStarted();
  std::vector<std::future<Result<void>>> others;
  for (size_t i = 0; i < later.size(); ++i) {
    const Context ctx = i < contexts.size() ? contexts[i] : Context::Background();
    others.push_back(std::async(std::launch::async, [&writer, &later, i, ctx] { return writer.Write(ctx, later[i]); }));
    WaitUntilWaiting(writer, i + 1);  // queued in this order
  }
  store.Release();
  Outcomes run;
  run.outcomes.push_back(a.get());
  for (auto& f : others) run.outcomes.push_back(f.get());
  run.writes = store.writes();
  return run;
}

TEST(MergedWriter, BatchesGivenDuringAWriteGoTogetherInTheNextInArrivalOrder) {
  FakeStore store;
  Outcomes run = WriteBehindFirst(store, {"b", "c", "d"});
  for (const auto& r : run.outcomes) EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(run.writes, (Writes{{"a"}, {"b", "c", "d"}}));
}

TEST(MergedWriter, WithTwoWritersABatchIsWrittenAtOnceBesideARunningWrite) {
  FakeStore store;
  MergedWriter writer(store.Fn(), MergedWriter::kDefaultMaxMergedBytes, 2);
  const std::string a = "a", b = "b";
  auto fa = std::async(std::launch::async, [&] { return writer.Write(Context::Background(), a); });
  store.WaitFirstStarted();
  EXPECT_TRUE(writer.Write(Context::Background(), b));  // while "a" is still held
  store.Release();
  EXPECT_TRUE(fa.get());
  EXPECT_EQ(store.writes(), (Writes{{"b"}, {"a"}}));
}

TEST(MergedWriter, WithTwoWritersAMergedWriteOutlivesTheOtherAndEveryBatchIsStoredOnce) {
  // "a" and "c" are held; "b" ends at once. "d" and "e" queue behind "a" and
  // "c"; "a" let go frees a writer that takes "d" and "e" together while "c"
  // still runs; then "c" is let go.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> held = {{"a", true}, {"c", true}};
  std::vector<std::vector<std::string>> writes;
  int running = 0;
  MergedWriter writer(
      [&](const Context&, std::span<const std::string_view> pieces) -> Result<void> {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        const std::string first(pieces.front());
        cv.wait(lock, [&] { return !held[first]; });
        writes.emplace_back(pieces.begin(), pieces.end());
        --running;
        cv.notify_all();
        return Ok();
      },
      MergedWriter::kDefaultMaxMergedBytes, 2);
  auto write = [&](const std::string& batch) {
    return std::async(std::launch::async, [&writer, batch] { return writer.Write(Context::Background(), batch); });
  };
  auto wait_running = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == n; });
  };
  auto let_go = [&](const std::string& name) {
    std::lock_guard lock(mu);
    held[name] = false;
    cv.notify_all();
  };
  auto fa = write("a");
  wait_running(1);
  EXPECT_TRUE(write("b").get());
  auto fc = write("c");
  wait_running(2);
  auto fd = write("d");
  WaitUntilWaiting(writer, 1);
  auto fe = write("e");
  WaitUntilWaiting(writer, 2);
  let_go("a");
  EXPECT_TRUE(fa.get());
  EXPECT_TRUE(fd.get());
  EXPECT_TRUE(fe.get());
  let_go("c");
  EXPECT_TRUE(fc.get());
  EXPECT_EQ(writes, (Writes{{"b"}, {"a"}, {"d", "e"}, {"c"}}));
}

TEST(MergedWriter, AWriteTakesAtMostItsBoundOfBytesAndALongerBatchAlone) {
  FakeStore store;
  Outcomes run = WriteBehindFirst(store, {"bb", "cc", "dd", "eeeeee", "f"}, 5);
  for (const auto& r : run.outcomes) EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(run.writes, (Writes{{"a"}, {"bb", "cc"}, {"dd"}, {"eeeeee"}, {"f"}}));
}

TEST(MergedWriter, AFailedMergedWriteIsWrittenAgainBatchByBatchEachWithItsOwnOutcome) {
  FakeStore store;
  // Any write holding "bad" fails: merged, and alone.
  store.fails = [](std::span<const std::string_view> pieces) {
    return std::find(pieces.begin(), pieces.end(), "bad") != pieces.end();
  };
  Outcomes run = WriteBehindFirst(store, {"b", "bad", "d"});
  ASSERT_EQ(run.outcomes.size(), 4u);
  EXPECT_TRUE(run.outcomes[0]);
  EXPECT_TRUE(run.outcomes[1]);
  ASSERT_FALSE(run.outcomes[2]);
  EXPECT_EQ(run.outcomes[2].error().text(), "the write failed");
  EXPECT_TRUE(run.outcomes[3]);
  ASSERT_EQ(run.writes.size(), 3u);  // "a", then "b" and "d" alone, in either order
  EXPECT_EQ(run.writes[0], (std::vector<std::string>{"a"}));
  Writes alone(run.writes.begin() + 1, run.writes.end());
  std::sort(alone.begin(), alone.end());
  EXPECT_EQ(alone, (Writes{{"b"}, {"d"}}));
}

TEST(MergedWriter, ACallerThatStopsWaitingIsNeverStoredAndTheOthersAre) {
  // "c" is cancelled while it waits behind "a": it takes its batch back.
  // "e" ends by a deadline while it waits: the same.
  FakeStore store;
  auto [c_ctx, cancel_c] = Context::Background().WithCancel();
  const Context e_ctx = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  MergedWriter writer(store.Fn(), MergedWriter::kDefaultMaxMergedBytes, 1);
  const std::string a = "a", b = "b", c = "c", e = "e";
  auto fa = std::async(std::launch::async, [&] { return writer.Write(Context::Background(), a); });
  store.WaitFirstStarted();
  auto fb = std::async(std::launch::async, [&] { return writer.Write(Context::Background(), b); });
  WaitUntilWaiting(writer, 1);
  auto fc = std::async(std::launch::async, [&, ctx = c_ctx] { return writer.Write(ctx, c); });
  WaitUntilWaiting(writer, 2);
  cancel_c();
  auto rc = fc.get();
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().text(), Context::Canceled().text());
  auto re = writer.Write(e_ctx, e);
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().text(), Context::DeadlineExceeded().text());
  store.Release();
  EXPECT_TRUE(fa.get());
  EXPECT_TRUE(fb.get());
  EXPECT_EQ(store.writes(), (Writes{{"a"}, {"b"}}));
}

TEST(MergedWriter, AMergedWriteEndsWithAnyOfItsCallersAndTheRestAreStoredAlone) {
  // "b" and "c" are merged; "b" is cancelled while their write runs: the
  // merged write fails, "b" is not stored, "c" is, alone.
  FakeStore store;
  auto [b_ctx, cancel_b] = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool merged_started = false;
  MergedWriter writer([&](const Context& ctx, std::span<const std::string_view> pieces) -> Result<void> {
    if (pieces.size() > 1) {
      {
        std::lock_guard lock(mu);
        merged_started = true;
      }
      cv.notify_all();
      // Holds until its context ends: the one of "b" ends it.
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Fail(ctx.Err());
    }
    return store.Fn()(ctx, pieces);
  }, MergedWriter::kDefaultMaxMergedBytes, 1);
  const std::string a = "a", b = "b", c = "c";
  auto fa = std::async(std::launch::async, [&] { return writer.Write(Context::Background(), a); });
  store.WaitFirstStarted();
  auto fb = std::async(std::launch::async, [&, ctx = b_ctx] { return writer.Write(ctx, b); });
  WaitUntilWaiting(writer, 1);
  auto fc = std::async(std::launch::async, [&] { return writer.Write(Context::Background(), c); });
  WaitUntilWaiting(writer, 2);
  store.Release();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return merged_started; });
  }
  cancel_b();
  EXPECT_TRUE(fa.get());
  auto rb = fb.get();
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().text(), Context::Canceled().text());
  EXPECT_TRUE(fc.get());
  EXPECT_EQ(store.writes(), (Writes{{"a"}, {"c"}}));
}

}  // namespace
}  // namespace orvane::auditserver
