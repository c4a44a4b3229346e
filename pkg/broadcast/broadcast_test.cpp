/*
 * Exercises Channel, Queue and Broadcaster with real threads and short real waits. A call expected
 * to block runs in std::async, so the test can see it still waiting, unblock it by a receive, a
 * stop or a close, and then check its answer. States that a queue's task reaches in its own time
 * are polled with Eventually. The later tests chain the pieces as a program would: hub, then a
 * queue per subscriber, then a channel that the test reads.
 */
#include "pkg/broadcast/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvane::broadcast::broadcast_test {
namespace {

using namespace std::chrono_literals;

// Polls `f` on the calling thread every 2 ms. The call after the deadline gives a late condition
// one last chance, so `f` runs at least once even with a zero limit.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// Receives from `ch` until it is closed.
std::vector<int> Drain(Channel<int>& ch) {
  // Receive answers nothing once the channel is closed, even with an event still on offer, so a
  // complete result needs the close to come after the last event was taken.
  std::vector<int> out;
  while (auto v = ch.Receive()) out.push_back(*v);
  return out;
}

// Both helpers are false for a success; error() is read only after `!r` has shown a failure.
bool IsClosed(const Result<void>& r) { return !r && r.error().Is(ErrClosed()); }
bool IsStopped(const Result<void>& r) { return !r && r.error().Is(ErrStopped()); }

// ---- Channel ----

TEST(ChannelTest, SendWaitsUntilAReceiverTakesTheEvent) {
  Channel<int> ch;
  auto sent = std::async(std::launch::async, [&] { return ch.Write(7); });
  // No receiver exists yet, so a Write that returned within these 50 ms would not have waited for
  // one.
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ch.Receive(), 7);
  EXPECT_TRUE(sent.get());
}

TEST(ChannelTest, CloseEndsWaitingSendersAndReceivers) {
  Channel<int> ch;
  auto sender = std::async(std::launch::async, [&] { return ch.Write(1); });
  // Lets the sender place its offer first. Should it be slower than that, its Write finds the
  // channel closed and the answer is the same.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ch.Close());
  EXPECT_TRUE(IsClosed(sender.get()));  // offered but never taken
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(IsClosed(ch.Write(2)));
  EXPECT_TRUE(ch.Close());  // idempotent
  EXPECT_TRUE(ch.Closed());
}

TEST(ChannelTest, AStoppedSendIsWithdrawnAndNeverDelivered) {
  Channel<int> ch;
  std::stop_source stop;
  auto sender = std::async(std::launch::async, [&] { return ch.Send(1, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_TRUE(IsStopped(sender.get()));
  // A deadline withdraws the same way.
  EXPECT_TRUE(IsStopped(ch.Send(2, {}, std::chrono::steady_clock::now() + 10ms)));
  // An offer left behind by 1 or 2 would still fill the single slot: Receive would return it and
  // this writer would have to wait. Getting 3 shows that both were withdrawn.
  auto next = std::async(std::launch::async, [&] { return ch.Write(3); });
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_TRUE(next.get());
}

TEST(ChannelTest, EveryEventReachesExactlyOneOfManyReceivers) {
  Channel<int> ch;
  // The events are w * 500 + i, so the four writers cover 0 to 1999 without overlap; writer 2's
  // event 7 is 1007.
  constexpr int kWriters = 4, kPerWriter = 500, kReaders = 3;
  std::vector<std::future<std::vector<int>>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(std::async(std::launch::async, [&] { return Drain(ch); }));
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) failed += ch.Write(w * kPerWriter + i) ? 0 : 1;
    });
  }
  // Each Write returns only after a receiver has its event, so once the writers are joined the
  // slot is empty and the close loses nothing. The close is what ends the readers' Drain.
  for (auto& t : writers) t.join();
  ch.Close();
  // A multiset keeps duplicates, so an event handed to two receivers shows up as a count of 2.
  std::multiset<int> got;
  for (auto& r : readers) {
    for (int v : r.get()) got.insert(v);
  }
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(got.size(), size_t{kWriters * kPerWriter});
  for (int v = 0; v < kWriters * kPerWriter; ++v) EXPECT_EQ(got.count(v), 1u) << v;
}

// ---- Queue ----

TEST(QueueTest, WritesNeverWaitAndArriveInOrder) {
  auto out = std::make_shared<Channel<int>>();
  Queue<int> q(out);
  constexpr int kEvents = 20000;
  // Nobody receives yet: every write still returns at once.
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(q.Write(i));
  // The task can take only one event out of the queue before it blocks on `out`, so 20000 or 19999
  // remain.
  EXPECT_GE(q.Pending(), size_t{kEvents - 1});
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(out->Receive(), i);
}

TEST(QueueTest, CloseDeliversWhatWasQueuedThenClosesTheDestination) {
  auto out = std::make_shared<Channel<int>>();
  Queue<int> q(out);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Write(i));
  // Closed with nothing received yet, so all five events are still undelivered. Drain ends only
  // because the task closes `out` after handing over 4.
  EXPECT_TRUE(q.Close());
  EXPECT_TRUE(IsClosed(q.Write(99)));
  EXPECT_EQ(Drain(*out), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(out->Closed());
}

TEST(QueueTest, AClosedDestinationDropsEventsWithoutStallingTheQueue) {
  auto out = std::make_shared<Channel<int>>();
  Queue<int> q(out);
  out->Close();
  // The queue accepts events without asking its destination; the refusals come later, to the task,
  // which goes on to the next event.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(q.Write(i));
  EXPECT_TRUE(Eventually([&] { return q.Pending() == 0; }));
}

TEST(QueueTest, ABoundedQueueDropsAndCountsWhatDoesNotFit) {
  auto out = std::make_shared<Channel<int>>();
  std::mutex mu;
  std::vector<uint64_t> counts;
  Queue<int> q(out, QueueLimit{3, [&](uint64_t n) {
                                 std::lock_guard lock(mu);
                                 counts.push_back(n);
                               }});
  ASSERT_TRUE(q.Write(0));
  ASSERT_TRUE(Eventually([&] { return q.Pending() == 0; }));  // 0 is offered to `out`
  // The capacity counts waiting events, not the one in the task's hands. With 0 out of the queue,
  // 1 to 3 fill the three places exactly; had 0 still been waiting, 3 would have been refused.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.Write(i));
  // Full: refused at once, never waiting, every drop counted.
  for (int i = 4; i < 10; ++i) {
    auto r = q.Write(i);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrQueueFull()));
  }
  // Events 4 to 9 were refused, which makes six. The callback runs inside the refused Write on the
  // writer's own thread, so `counts` is complete here.
  EXPECT_EQ(q.Dropped(), 6u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(counts, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  }
  for (int i = 0; i <= 3; ++i) ASSERT_EQ(out->Receive(), i);
  // Room again: accepted and delivered in order.
  ASSERT_TRUE(q.Write(10));
  EXPECT_EQ(out->Receive(), 10);
  EXPECT_EQ(q.Dropped(), 6u);
}

TEST(QueueTest, DestroyingAQueueWhoseDestinationBlocksReturns) {
  auto out = std::make_shared<Channel<int>>();
  {
    Queue<int> q(out);
    ASSERT_TRUE(q.Write(1));
    ASSERT_TRUE(q.Write(2));
    ASSERT_TRUE(Eventually([&] { return q.Pending() == 1; }));  // 1 is offered to `out`, nobody takes it
  }
  // The destructor's stop ends the blocked write of 1, and the task returns without closing its
  // destination; 2 is abandoned. Only a queue's Close is passed on to `out`.
  EXPECT_FALSE(out->Closed());
}

// ---- Broadcaster ----

struct Subscriber {
  // Must stay declared before `queue`, whose initializer uses it as the destination.
  std::shared_ptr<Channel<int>> out = std::make_shared<Channel<int>>();
  std::shared_ptr<Queue<int>> queue = std::make_shared<Queue<int>>(out);
};

TEST(BroadcasterTest, EverySubscriberGetsEveryEventInTheSameOrder) {
  Broadcaster<int> hub;
  Subscriber a, b;
  ASSERT_TRUE(hub.Add(a.queue));
  ASSERT_TRUE(hub.Add(b.queue));
  // Were the sink held twice, `a` would receive 2400 events instead of 1200.
  ASSERT_TRUE(hub.Add(a.queue));  // a second Add of the same sink changes nothing
  constexpr int kPublishers = 4, kPerPublisher = 300;
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) ASSERT_TRUE(hub.Write(p * 1000 + i));
    });
  }
  for (auto& t : publishers) t.join();
  // The last event may still be on its way to the sinks here, but Queue::Write ignores the stop
  // token, so both queues store it before the loop closes them. Each queue then closes its
  // channel, which ends the Drain calls.
  ASSERT_TRUE(hub.Close());
  std::vector<int> got_a = Drain(*a.out), got_b = Drain(*b.out);
  ASSERT_EQ(got_a.size(), size_t{kPublishers * kPerPublisher});
  EXPECT_EQ(got_a, got_b);
  // Each publisher's events keep its own order.
  std::vector<int> last(kPublishers, -1);
  // An event encodes its publisher and position: 2007 is event 7 of publisher 2. Positions stay
  // below 300, so they never run into the thousands, and -1 lets position 0 pass.
  for (int v : got_a) {
    EXPECT_GT(v % 1000, last[v / 1000]) << v;
    last[v / 1000] = v % 1000;
  }
}

TEST(BroadcasterTest, ASlowSubscriberHoldsUpNeitherPublishersNorOthers) {
  Broadcaster<int> hub;
  Subscriber slow, fast;
  ASSERT_TRUE(hub.Add(slow.queue));
  ASSERT_TRUE(hub.Add(fast.queue));
  auto reader = std::async(std::launch::async, [&] {
    std::vector<int> got;
    // Reads an exact count because the channel is not closed while this runs; a Drain would never
    // end.
    for (int i = 0; i < 1000; ++i) got.push_back(*fast.out->Receive());
    return got;
  });
  // Nobody reads `slow`; the writes still go through.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(hub.Write(i));
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get().back(), 999);
  // The slow one still gets everything, later.
  EXPECT_TRUE(Eventually([&] { return slow.queue->Pending() >= 999; }));
  // The bound above is 999 and not 1000 because the queue's task may already hold one event, on
  // offer to `slow.out`.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(slow.out->Receive(), i);
}

TEST(BroadcasterTest, ARemovedSubscriberGetsNothingMore) {
  Broadcaster<int> hub;
  Subscriber a, b;
  ASSERT_TRUE(hub.Add(a.queue));
  ASSERT_TRUE(hub.Add(b.queue));
  ASSERT_TRUE(hub.Write(1));
  // The loop takes one operation at a time, so 1 has been handed to both queues before the
  // removal, and Remove returns only after the set has changed, so 2 cannot reach `a`.
  ASSERT_TRUE(hub.Remove(a.queue));
  ASSERT_TRUE(hub.Remove(a.queue));  // not there any more: still fine
  ASSERT_TRUE(hub.Write(2));
  ASSERT_TRUE(hub.Close());
  // The hub no longer knows this queue and did not close it; without this call Drain would wait
  // forever.
  a.queue->Close();
  EXPECT_EQ(Drain(*a.out), std::vector<int>{1});
  EXPECT_EQ(Drain(*b.out), (std::vector<int>{1, 2}));
}

TEST(BroadcasterTest, AfterCloseEverythingFailsAndEverySinkIsClosed) {
  Broadcaster<int> hub;
  Subscriber a;
  auto direct = std::make_shared<Channel<int>>();
  ASSERT_TRUE(hub.Add(a.queue));
  ASSERT_TRUE(hub.Add(direct));
  ASSERT_TRUE(hub.Close());
  EXPECT_TRUE(IsClosed(a.queue->Write(1)));
  EXPECT_TRUE(direct->Closed());
  // The hub closes the queue before its own Close returns, but the queue closes its channel from
  // its own task, some time later.
  EXPECT_TRUE(Eventually([&] { return a.out->Closed(); }));
  // The rows are evaluated after the close. On an open hub, the remove would succeed whether or
  // not the sink was in the set.
  struct {
    const char* what;
    Result<void> result;
  } cases[] = {
      {"write", hub.Write(1)},
      {"add", hub.Add(std::make_shared<Channel<int>>())},
      {"remove", hub.Remove(a.queue)},
      {"second close", hub.Close()},
  };
  for (const auto& c : cases) EXPECT_TRUE(IsClosed(c.result)) << c.what;
}

TEST(BroadcasterTest, CloseEndsAWriteStuckOnABlockingSink) {
  Broadcaster<int> hub;
  auto direct = std::make_shared<Channel<int>>();  // no queue, no reader
  ASSERT_TRUE(hub.Add(direct));
  ASSERT_TRUE(hub.Write(1));  // taken by the loop, which now waits on `direct`
  // The loop is busy: a second write waits for it, and a stop ends that wait.
  std::stop_source stop;
  // The loop is stuck, so this write stays untaken in the hand-off slot and can be withdrawn by
  // its stop.
  auto second = std::async(std::launch::async, [&] { return hub.Write(2, stop.get_token()); });
  EXPECT_EQ(second.wait_for(30ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_TRUE(IsStopped(second.get()));
  // Whether this write is in the slot, waiting for it or not yet started when the hub closes, it
  // answers ErrClosed: the loop checks for the close before it takes another operation.
  auto third = std::async(std::launch::async, [&] { return hub.Write(3); });
  auto closed = std::async(std::launch::async, [&] { return hub.Close(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(IsClosed(third.get()));
  EXPECT_TRUE(direct->Closed());
}

TEST(BroadcasterTest, ASinkThatIsClosedIsDropped) {
  Broadcaster<int> hub;
  // Refuses each event as a closed sink would and counts the attempts. The count is atomic because
  // the hub's loop writes it and the test reads it.
  struct Counting : Sink<int> {
    std::atomic<int> writes{0};
    Result<void> Write(int, std::stop_token) override {
      ++writes;
      return Fail(ErrClosed());
    }
    using Sink<int>::Write;
    Result<void> Close() override { return Ok(); }
  };
  auto sink = std::make_shared<Counting>();
  ASSERT_TRUE(hub.Add(sink));
  ASSERT_TRUE(hub.Write(1));
  ASSERT_TRUE(hub.Write(2));
  ASSERT_TRUE(hub.Close());  // the loop has handed out both writes by now
  // The first refusal removed the sink from the set, so the second event had nowhere to go.
  EXPECT_EQ(sink->writes.load(), 1);
}

// The tasks never take a stop signal, even when made by a thread that
// takes them: a SIGTERM delivered to such a task would end the process
// before whoever waits for the signal could shut it down.
TEST(SignalsTest, TheTasksBlockTheStopSignals) {
  // Reports the signal mask of whichever thread calls Write. A promise takes one value only, so
  // each probe may be written to just once.
  struct MaskProbe : Sink<int> {
    std::promise<sigset_t> seen;
    Result<void> Write(int, std::stop_token) override {
      sigset_t now;
      // With no new set given, this only reads the current mask.
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      seen.set_value(now);
      return Ok();
    }
    using Sink<int>::Write;
    Result<void> Close() override { return Ok(); }
  };
  // Made from a thread that blocks nothing, as at process start.
  std::thread maker([] {
    sigset_t none;
    sigemptyset(&none);
    // A new thread inherits its creator's mask, so starting from an empty one proves that the
    // tasks block the signals themselves.
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    auto hubProbe = std::make_shared<MaskProbe>();
    auto queueProbe = std::make_shared<MaskProbe>();
    auto seenByHub = hubProbe->seen.get_future();
    auto seenByQueue = queueProbe->seen.get_future();
    Broadcaster<int> hub;
    ASSERT_TRUE(hub.Add(hubProbe));  // written to on the hub's loop
    Queue<int> queue(queueProbe);    // written to on the queue's task
    ASSERT_TRUE(hub.Write(1));
    ASSERT_TRUE(queue.Write(1));
    for (auto* f : {&seenByHub, &seenByQueue}) {
      ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
      sigset_t mask = f->get();
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_EQ(sigismember(&mask, sig), 1) << sig;
    }
    (void)hub.Close();
  });
  maker.join();
}

}  // namespace
}  // namespace orvane::broadcast::broadcast_test
