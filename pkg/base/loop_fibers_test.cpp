#include "pkg/base/loop_fibers.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/base/blocking_hint.h"

namespace orvane {
namespace {

// A flush that answers every fiber parked on it, as one send would.
class AnswerAll final : public ParkedFlush {
 public:
  AnswerAll(LoopFibers& fibers, int& runs) : fibers_(fibers), runs_(runs) {}
  void Add(LoopFibers::Fiber* f, int* answer, int value) { waiting_.push_back({f, answer, value}); }
  void Run() noexcept override {
    ++runs_;
    for (auto& w : waiting_) {
      *w.answer = w.value;
      fibers_.Resume(w.fiber);
    }
  }

 private:
  struct Waiting {
    LoopFibers::Fiber* fiber;
    int* answer;
    int value;
  };
  LoopFibers& fibers_;
  int& runs_;
  std::vector<Waiting> waiting_;
};

int kOwner;  // the flushes' owner key

// What a read does on a fiber: joins the pending flush (or makes it), parks,
// and finds its answer once resumed.
int ParkedRead(int value, int& flush_runs) {
  LoopFibers* fibers = LoopFibers::Current();
  if (fibers == nullptr) return -value;  // would block the thread instead
  auto* flush = static_cast<AnswerAll*>(fibers->FlushOf(&kOwner));
  if (flush == nullptr) {
    auto made = std::make_unique<AnswerAll>(*fibers, flush_runs);
    flush = made.get();
    fibers->AddFlush(&kOwner, std::move(made));
  }
  int answer = 0;
  flush->Add(fibers->Self(), &answer, value);
  fibers->Park();
  return answer;
}

TEST(LoopFibersTest, WorkParksTogetherAndOneFlushAnswersEachInTurn) {
  LoopFibers fibers;
  int flush_runs = 0;
  std::vector<std::string> log;
  for (int i = 1; i <= 3; ++i) {
    fibers.Start([&, i] {
      log.push_back("start " + std::to_string(i));
      const int first = ParkedRead(i * 10, flush_runs);
      log.push_back("got " + std::to_string(first));
      // A second read of the same work waits for the next flush.
      const int second = ParkedRead(i * 100, flush_runs);
      log.push_back("got " + std::to_string(second));
    });
  }
  // Each work ran up to its first read, in turn, before anything was sent.
  EXPECT_EQ(log, (std::vector<std::string>{"start 1", "start 2", "start 3"}));
  EXPECT_EQ(flush_runs, 0);
  EXPECT_TRUE(fibers.Busy());
  fibers.Drain();
  EXPECT_FALSE(fibers.Busy());
  EXPECT_EQ(flush_runs, 2);  // one send for each round of reads, not one per read
  EXPECT_EQ(log, (std::vector<std::string>{"start 1", "start 2", "start 3", "got 10", "got 20", "got 30", "got 100",
                                           "got 200", "got 300"}));
}

TEST(LoopFibersTest, WorkThatNeverParksEndsInsideStartAndFailuresStayOnTheFiber) {
  LoopFibers fibers;
  int ran = 0;
  fibers.Start([&] { ++ran; });
  fibers.Start([&] {
    ++ran;
    throw std::runtime_error("handler failed");
  });
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(fibers.Busy());
  // Outside a fiber nothing parks.
  EXPECT_EQ(LoopFibers::Current(), nullptr);
  // Many in a row reuse the kept stacks.
  for (int i = 0; i < 1000; ++i) fibers.Start([&] { ++ran; });
  EXPECT_EQ(ran, 1002);
}

// Work started later from a fiber runs on a fiber of its own once the
// starter parks, so it does not wait behind the starter's read; started
// from outside a fiber, it waits for the next Drain.
TEST(LoopFibersTest, WorkStartedLaterRunsBesideItsStarter) {
  LoopFibers fibers;
  int flush_runs = 0;
  std::vector<std::string> log;
  fibers.Start([&] {
    for (int i = 1; i <= 2; ++i) {
      fibers.StartLater([&, i] {
        log.push_back("call " + std::to_string(i));
        log.push_back("call got " + std::to_string(ParkedRead(i, flush_runs)));
      });
    }
    log.push_back("starter reads");
    log.push_back("starter got " + std::to_string(ParkedRead(7, flush_runs)));
  });
  EXPECT_EQ(log, (std::vector<std::string>{"starter reads"}));
  EXPECT_TRUE(fibers.Busy());
  fibers.Drain();
  EXPECT_EQ(log, (std::vector<std::string>{"starter reads", "call 1", "call 2", "starter got 7", "call got 1",
                                           "call got 2"}));
  EXPECT_EQ(flush_runs, 1) << "the three reads went out together";
  int ran = 0;
  fibers.StartLater([&] { ++ran; });
  EXPECT_EQ(ran, 0);
  fibers.Drain();
  EXPECT_EQ(ran, 1);
}

// Work uses as much stack on a fiber as on a thread of its own (libstdc++'s
// regex, say, recurses once per character it repeats over).
size_t UseStack(size_t bytes) {
  volatile char frame[16 * 1024];
  frame[0] = static_cast<char>(bytes);
  if (bytes <= sizeof frame) return frame[0];
  return UseStack(bytes - sizeof frame) + frame[0];
}

TEST(LoopFibersTest, WorkHasTheStackRoomOfAThread) {
  LoopFibers fibers;
  size_t used = 0;
  fibers.Start([&] { used = UseStack(6u << 20) + 1; });
  EXPECT_GT(used, 0u);
}

// Each fiber keeps its own blocking hook while others run: a hook set on a
// parked fiber's stack never leaks to another fiber or to the loop.
TEST(LoopFibersTest, EachFiberKeepsItsOwnBlockingHook) {
  struct CountingHook final : BlockingHook {
    int told = 0;
    void WillBlock() noexcept override { ++told; }
  };
  LoopFibers fibers;
  int flush_runs = 0;
  CountingHook a_hook, b_hook;
  fibers.Start([&] {
    ScopedBlockingHook scope(a_hook);
    ParkedRead(1, flush_runs);
    WillBlock();  // told to a_hook, though b's scope was opened since
  });
  fibers.Start([&] {
    ScopedBlockingHook scope(b_hook);
    ParkedRead(2, flush_runs);
    WillBlock();
  });
  EXPECT_FALSE(BlockingHookPending());  // the loop has none
  fibers.Drain();
  EXPECT_EQ(a_hook.told, 1);
  EXPECT_EQ(b_hook.told, 1);
  EXPECT_FALSE(BlockingHookPending());
}

TEST(LoopFibersTest, NoParkingScopesNestedStartsAndUnansweredParks) {
  LoopFibers fibers;
  int flush_runs = 0;
  std::vector<int> got;
  fibers.Start([&] {
    {
      NoParking hold;  // e.g. a lock another fiber of the thread may take
      got.push_back(ParkedRead(5, flush_runs));
      // Work started from a fiber runs inline on it.
      fibers.Start([&] { got.push_back(LoopFibers::Current() == nullptr ? 1 : 0); });
    }
    got.push_back(ParkedRead(6, flush_runs));
    // A park that nobody answers comes back once nothing else is left.
    LoopFibers::Current()->Park();
    got.push_back(7);
  });
  fibers.Drain();
  EXPECT_EQ(got, (std::vector<int>{-5, 1, 6, 7}));
  EXPECT_FALSE(fibers.Busy());
}

// A flush that sends and leaves a watch on the descriptor its reply comes
// on; the watch answers the fibers once the reply is in.
class SendAndWatch final : public ParkedFlush, public FdWatch {
 public:
  SendAndWatch(LoopFibers& fibers, int reply_fd) : fibers_(fibers), reply_fd_(reply_fd) {}
  void Add(LoopFibers::Fiber* f, char* answer) { waiting_.push_back({f, answer}); }
  void Run() noexcept override {
    auto watch = std::make_unique<SendAndWatch>(fibers_, reply_fd_);
    watch->waiting_ = std::move(waiting_);
    fibers_.AddWatch(&kOwner, reply_fd_, EPOLLIN, std::move(watch));
  }
  bool Ready(uint32_t) noexcept override {
    char reply = 0;
    if (::read(reply_fd_, &reply, 1) != 1) return true;
    for (auto& w : waiting_) {
      *w.answer = reply;
      fibers_.Resume(w.fiber);
    }
    return false;
  }

 private:
  struct Waiting {
    LoopFibers::Fiber* fiber;
    char* answer;
  };
  LoopFibers& fibers_;
  int reply_fd_;
  std::vector<Waiting> waiting_;
};

TEST(LoopFibersTest, AWatchResumesItsFibersWhenTheReplyIsInAndTheLoopSetIsToldApart) {
  int reply[2], loop[2];
  ASSERT_EQ(::pipe(reply), 0);
  ASSERT_EQ(::pipe(loop), 0);
  LoopFibers fibers;
  std::string got;
  for (int i = 0; i < 2; ++i) {
    fibers.Start([&] {
      LoopFibers* f = LoopFibers::Current();
      auto* flush = static_cast<SendAndWatch*>(f->FlushOf(&kOwner));
      if (flush == nullptr) {
        auto made = std::make_unique<SendAndWatch>(*f, reply[0]);
        flush = made.get();
        f->AddFlush(&kOwner, std::move(made));
      }
      char answer = 0;
      flush->Add(f->Self(), &answer);
      f->Park();
      got += answer;
    });
  }
  // Sent: nothing is left to run, and the fibers stay parked for the reply.
  fibers.Drain();
  EXPECT_FALSE(fibers.Busy());
  EXPECT_TRUE(fibers.Waiting());
  EXPECT_FALSE(fibers.WaitWatched(loop[0], 0));
  // The loop's own set has events: the thread is told, the fibers wait on.
  ASSERT_EQ(::write(loop[1], "e", 1), 1);
  EXPECT_TRUE(fibers.WaitWatched(loop[0], 1000));
  EXPECT_FALSE(fibers.Busy());
  EXPECT_TRUE(got.empty());
  // The reply: both are resumed and run on the next drain.
  ASSERT_EQ(::write(reply[1], "r", 1), 1);
  char e = 0;
  ASSERT_EQ(::read(loop[0], &e, 1), 1);
  EXPECT_FALSE(fibers.WaitWatched(loop[0], 1000));
  EXPECT_FALSE(fibers.Waiting());
  EXPECT_TRUE(fibers.Busy());
  fibers.Drain();
  EXPECT_EQ(got, "rr");
  EXPECT_FALSE(fibers.Busy());
  for (int fd : {reply[0], reply[1], loop[0], loop[1]}) ::close(fd);
}

}  // namespace
}  // namespace orvane
