// The buffer stage against a fake sender: queue limits and their counts,
// back-to-back batching, the resend of what of a batch failed, the drop of
// what was refused for good and the flush on shutdown within its grace.

#include "api/auditsdk/v1alpha1/audit_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


namespace orvane::auditsdk::v1alpha1::audit_buffer_test {
namespace {

using namespace std::chrono_literals;
using types::Audit;

constexpr auto kPatience = 10s;  // how long a test waits for something that must happen

Audit Event(int i) {
  Audit a;
  a.Verb = "e" + std::to_string(i);
  return a;
}

std::vector<Audit> Events(int from, int to) {
  std::vector<Audit> out;
  for (int i = from; i < to; ++i) out.push_back(Event(i));
  return out;
}

std::vector<std::string> Verbs(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

// Records every batch by the verbs of its events; can refuse sends and hold
// the first send until released.
class FakeSender : public types::Backend {
 public:
  std::string Name() const override { return "fake"; }
  bool ProcessEvents(std::vector<Audit> events) override { return Deliver(std::move(events)) == types::Delivery::kSent; }
  types::Delivery Deliver(std::vector<Audit> events) override {
    std::unique_lock lock(mu_);
    std::vector<std::string> verbs;
    for (const auto& e : events) verbs.push_back(e.Verb);
    batches_.push_back(std::move(verbs));
    cv_.notify_all();
    if (hold_first_ && batches_.size() == 1) cv_.wait(lock, [&] { return released_; });
    if (refuse_for_good_ > 0) {
      --refuse_for_good_;
      return types::Delivery::kRefused;
    }
    if (refuse_ > 0) {
      --refuse_;
      return types::Delivery::kRetry;
    }
    return types::Delivery::kSent;
  }
  // A planned report for the next send, as a sender that delivered part
  // of the events (or had lines refused) gives it.
  types::DeliveryReport DeliverEvents(const std::vector<Audit>& events,
                                      std::chrono::steady_clock::time_point deadline) override {
    {
      std::lock_guard lock(mu_);
      deadlines_.push_back(deadline);
      if (planned_) {
        auto r = *planned_;
        planned_.reset();
        std::vector<std::string> verbs;
        for (const auto& e : events) verbs.push_back(e.Verb);
        batches_.push_back(std::move(verbs));
        cv_.notify_all();
        return r;
      }
    }
    return types::Backend::DeliverEvents(events, deadline);
  }
  void Plan(types::DeliveryReport r) {
    std::lock_guard lock(mu_);
    planned_ = r;
  }
  std::vector<std::chrono::steady_clock::time_point> deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  Result<void> Run(std::stop_token) override { return Ok(); }
  void Shutdown() override {
    std::lock_guard lock(mu_);
    ++shutdowns_;
  }

  void HoldFirst() { hold_first_ = true; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Refuse(int n) {
    std::lock_guard lock(mu_);
    refuse_ = n;
  }
  void RefuseForGood(int n) {
    std::lock_guard lock(mu_);
    refuse_for_good_ = n;
  }
  bool AwaitBatches(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return batches_.size() >= n; });
  }
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  int shutdowns() {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> batches_;
  std::optional<types::DeliveryReport> planned_;
  std::vector<std::chrono::steady_clock::time_point> deadlines_;
  bool hold_first_ = false;
  bool released_ = false;
  int refuse_ = 0;
  int refuse_for_good_ = 0;
  int shutdowns_ = 0;
};

// Takes every report off the error queue, as an error handler must.
class ErrorCollector {
 public:
  explicit ErrorCollector(std::shared_ptr<ErrorQueue> q)
      : task_([this, q](std::stop_token stop) {
          while (auto e = q->Take(stop)) {
            std::lock_guard lock(mu_);
            texts_.push_back(e->text());
            cv_.notify_all();
          }
        }) {}
  bool AwaitCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return texts_.size() >= n; });
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::jthread task_;
};

types::BatchConfig Config(int buffer_size, int max_batch) {
  types::BatchConfig c;
  c.Host = "unused";
  c.QProduct = "orvane";
  c.BufferSize = buffer_size;
  c.MaxBatchSize = max_batch;
  c.MaxBatchWait = 10ns;
  return c;
}

struct Fixture {
  std::shared_ptr<ErrorQueue> errors = std::make_shared<ErrorQueue>(1);
  ErrorCollector collected{errors};
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::mutex pause_mu;
  std::vector<std::chrono::nanoseconds> pauses;

  // With `real_pause` the resend pause is taken (an hour: only a stop ends it).
  std::shared_ptr<AuditBuffer> Start(types::BatchConfig config, bool real_pause = false, BufferOptions o = {}) {
    if (real_pause) {
      o.sleep_time = std::chrono::hours(1);
    } else {
      o.pause = [this](std::chrono::nanoseconds d, std::stop_token stop) {
        std::lock_guard lock(pause_mu);
        pauses.push_back(d);
        return !stop.stop_requested();
      };
    }
    return NewAuditBuffer(sender, config, errors, std::move(o));
  }
};

TEST(AuditBuffer, FullQueueDropsCountsAndReportsWithoutWaiting) {
  Fixture f;
  f.sender->HoldFirst();
  auto buffer = f.Start(Config(3, 100));
  EXPECT_EQ(buffer->Name(), "buffer");
  EXPECT_TRUE(buffer->ProcessEvents(Events(0, 1)));
  ASSERT_TRUE(f.sender->AwaitBatches(1));  // the task is now held in its send
  EXPECT_TRUE(buffer->ProcessEvents(Events(1, 4)));  // fills the queue of 3
  EXPECT_TRUE(buffer->ProcessEvents(Events(4, 6)));  // no room: both dropped
  ASSERT_TRUE(f.collected.AwaitCount(1));
  EXPECT_TRUE(buffer->ProcessEvents(Events(6, 7)));
  EXPECT_EQ(buffer->counters().dropped_full, 3u);
  ASSERT_TRUE(f.collected.AwaitCount(2));
  EXPECT_EQ(f.collected.texts(),
            (std::vector<std::string>{"audit buffer queue blocked: 2 events dropped so far",
                                      "audit buffer queue blocked: 3 events dropped so far"}));

  // With nobody taking reports, a full queue still never makes the caller wait.
  auto stuck = std::make_shared<ErrorQueue>(1);
  auto sender = std::make_shared<FakeSender>();
  sender->HoldFirst();
  auto lonely = NewAuditBuffer(sender, Config(1, 100), stuck);
  lonely->ProcessEvents(Events(0, 1));
  ASSERT_TRUE(sender->AwaitBatches(1));
  lonely->ProcessEvents(Events(1, 2));
  for (int i = 0; i < 50; ++i) lonely->ProcessEvents(Events(2, 3));  // returns every time
  EXPECT_EQ(lonely->counters().dropped_full, 50u);
  sender->Release();
  lonely->Shutdown();

  f.sender->Release();
  ASSERT_TRUE(f.sender->AwaitBatches(2));
  buffer->Shutdown();
  std::vector<std::string> delivered;
  for (const auto& b : f.sender->batches()) delivered.insert(delivered.end(), b.begin(), b.end());
  EXPECT_EQ(delivered, Verbs(0, 4));
  EXPECT_EQ(buffer->counters().sent, 4u);
}

TEST(AuditBuffer, WaitingEventsGoOutBackToBackInFullBatches) {
  Fixture f;
  f.sender->HoldFirst();
  auto buffer = f.Start(Config(1000, 100));
  buffer->ProcessEvents(Events(0, 1));
  ASSERT_TRUE(f.sender->AwaitBatches(1));
  buffer->ProcessEvents(Events(1, 251));
  f.sender->Release();
  // Nothing paces the sends: the queued events leave in three more batches.
  ASSERT_TRUE(f.sender->AwaitBatches(4));
  auto batches = f.sender->batches();
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0], Verbs(0, 1));
  EXPECT_EQ(batches[1], Verbs(1, 101));
  EXPECT_EQ(batches[2], Verbs(101, 201));
  EXPECT_EQ(batches[3], Verbs(201, 251));
  buffer->Shutdown();
  EXPECT_EQ(f.sender->batches().size(), 4u);  // an idle queue sends nothing, not even empty batches
  EXPECT_EQ(f.sender->shutdowns(), 1);
}

TEST(AuditBuffer, RefusedBatchIsResentWithGrowingPausesBeforeTheNext) {
  Fixture f;
  f.sender->Refuse(4);
  auto buffer = f.Start(Config(100, 100));
  buffer->ProcessEvents(Events(0, 2));
  ASSERT_TRUE(f.sender->AwaitBatches(1));
  buffer->ProcessEvents(Events(2, 3));
  ASSERT_TRUE(f.sender->AwaitBatches(6));
  // After a success the count starts again: one more refusal pauses 60 s.
  f.sender->Refuse(1);
  buffer->ProcessEvents(Events(3, 4));
  ASSERT_TRUE(f.sender->AwaitBatches(8));
  buffer->Shutdown();

  using V = std::vector<std::string>;
  EXPECT_EQ(f.sender->batches(), (std::vector<V>{Verbs(0, 2), Verbs(0, 2), Verbs(0, 2), Verbs(0, 2), Verbs(0, 2),
                                                 V{"e2"}, V{"e3"}, V{"e3"}}));
  std::lock_guard lock(f.pause_mu);
  using std::chrono::seconds;
  EXPECT_EQ(f.pauses, (std::vector<std::chrono::nanoseconds>{seconds(60), seconds(120), seconds(180), seconds(180),
                                                              seconds(60)}));
}

TEST(AuditBuffer, BatchRefusedForGoodIsDroppedCountedAndReported) {
  Fixture f;
  f.sender->HoldFirst();
  f.sender->RefuseForGood(1);
  auto buffer = f.Start(Config(100, 100));
  buffer->ProcessEvents(Events(0, 3));
  ASSERT_TRUE(f.sender->AwaitBatches(1));
  buffer->ProcessEvents(Events(3, 4));
  f.sender->Release();
  ASSERT_TRUE(f.sender->AwaitBatches(2));
  ASSERT_TRUE(f.collected.AwaitCount(1));
  buffer->Shutdown();
  using V = std::vector<std::string>;
  EXPECT_EQ(f.sender->batches(), (std::vector<V>{Verbs(0, 3), V{"e3"}}));  // never sent again
  EXPECT_TRUE(f.pauses.empty());
  EXPECT_EQ(f.collected.texts(),
            (std::vector<std::string>{"3 audit events refused by the audit server for good and dropped; 3 events "
                                      "dropped so far"}));
  auto counters = buffer->counters();
  EXPECT_EQ(counters.dropped_refused, 3u);
  EXPECT_EQ(counters.sent, 1u);
}

TEST(AuditBuffer, OnlyWhatABatchDidNotSettleIsSentAgain) {
  Fixture f;
  f.sender->HoldFirst();
  auto buffer = f.Start(Config(100, 100));
  buffer->ProcessEvents(Events(0, 1));
  ASSERT_TRUE(f.sender->AwaitBatches(1));
  // Five events: the first three settle (one of them refused for good), the
  // other two failed for now.
  f.sender->Plan({3, 1});
  buffer->ProcessEvents(Events(1, 6));
  f.sender->Release();
  ASSERT_TRUE(f.sender->AwaitBatches(3));
  ASSERT_TRUE(f.collected.AwaitCount(1));
  buffer->Shutdown();
  using V = std::vector<std::string>;
  EXPECT_EQ(f.sender->batches(), (std::vector<V>{Verbs(0, 1), Verbs(1, 6), Verbs(4, 6)}));
  std::lock_guard lock(f.pause_mu);
  EXPECT_EQ(f.pauses, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(60)}));
  auto counters = buffer->counters();
  EXPECT_EQ(counters.sent, 5u);
  EXPECT_EQ(counters.dropped_refused, 1u);
  EXPECT_EQ(f.collected.texts(),
            (std::vector<std::string>{"1 audit events refused by the audit server for good and dropped; 1 events "
                                      "dropped so far"}));
}

TEST(AuditBuffer, ShutdownDuringTheResendPauseSendsHeldAndQueuedEventsOldestFirst) {
  Fixture f;
  f.sender->Refuse(1);
  auto buffer = f.Start(Config(1000, 100), /*real_pause=*/true);
  buffer->ProcessEvents(Events(0, 1));
  ASSERT_TRUE(f.sender->AwaitBatches(1));  // refused: the task pauses for an hour, holding e0
  buffer->ProcessEvents(Events(1, 251));
  buffer->Shutdown();  // must not wait an hour
  auto batches = f.sender->batches();
  using V = std::vector<std::vector<std::string>>;
  // What the task held, then what was queued, in one list to the sender
  // (which splits it by its byte limit), not held to the batch size.
  EXPECT_EQ(batches, (V{Verbs(0, 1), Verbs(0, 251)}));
  EXPECT_EQ(f.sender->shutdowns(), 1);
  EXPECT_EQ(buffer->counters().sent, 251u);
  EXPECT_EQ(buffer->counters().left_unsent, 0u);

  buffer->ProcessEvents(Events(501, 503));
  ASSERT_TRUE(f.collected.AwaitCount(1));
  EXPECT_EQ(f.collected.texts(), (std::vector<std::string>{"audit backend shut down: 2 events dropped so far"}));
  buffer->Shutdown();  // again: nothing happens
  EXPECT_EQ(f.sender->batches().size(), 2u);
  EXPECT_EQ(f.sender->shutdowns(), 1);
}

TEST(AuditBuffer, ShutdownTriesWithinItsGracePeriodAndCountsWhatIsLeft) {
  Fixture f;
  BufferOptions o;
  o.sleep_time = std::chrono::hours(1);
  o.shutdown_grace = 400ms;
  o.shutdown_retry_pause = 50ms;
  f.sender->Refuse(1000000);  // the server is gone for good
  auto buffer = f.Start(Config(1000, 100), /*real_pause=*/true, o);
  buffer->ProcessEvents(Events(0, 150));
  ASSERT_TRUE(f.sender->AwaitBatches(1));
  const auto start = std::chrono::steady_clock::now();
  buffer->Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 5s);
  // Tried again and again, always the oldest batch, each send bounded by the grace.
  auto batches = f.sender->batches();
  ASSERT_GE(batches.size(), 3u);
  for (size_t i = 1; i < batches.size(); ++i) EXPECT_EQ(batches[i], Verbs(0, 150)) << i;
  const auto deadlines = f.sender->deadlines();
  EXPECT_EQ(deadlines.front(), std::chrono::steady_clock::time_point::max());  // the task's send: no bound
  EXPECT_LE(deadlines.back(), start + 400ms + 50ms);
  EXPECT_EQ(buffer->counters().left_unsent, 150u);
  EXPECT_EQ(buffer->counters().sent, 0u);
  ASSERT_TRUE(f.collected.AwaitCount(1));
  EXPECT_EQ(f.collected.texts().back(),
            "audit client closed with 150 events unsent: the audit server did not take them within the shutdown "
            "grace period");
}

}  // namespace
}  // namespace orvane::auditsdk::v1alpha1::audit_buffer_test
