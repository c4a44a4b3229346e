// The LDAP locks over a lease store fake: the work runs under a lease that is
// renewed while it runs and given back after it, callers in one process queue
// in memory so only one of them asks the store, a lease held by another
// process is asked for again until it is free, and a waiter whose context
// ends gives up without running its work.
#include "internal/service/ldap_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::service {
namespace {

using namespace std::chrono_literals;
constexpr char kLockName[] = "ldap-federation/33333333-3333-4333-8333-333333333333";

// Leases in memory; every call is counted, and a change wakes WaitFor.
class FakeLeases : public domain::ILdapLeaseRepository {
 public:
  Result<bool> TakeLease(const Context&, const std::string& name, const std::string& holder,
                         std::chrono::milliseconds) override {
    std::lock_guard l(mu_);
    ++asks;
    cv_.notify_all();
    if (holders_.contains(name)) {
      ++refused;
      return false;
    }
    holders_[name] = holder;
    return true;
  }
  Result<bool> RenewLease(const Context&, const std::string& name, const std::string& holder) override {
    std::lock_guard l(mu_);
    ++renewals;
    cv_.notify_all();
    auto it = holders_.find(name);
    return it != holders_.end() && it->second == holder;
  }
  Result<void> ReleaseLease(const Context&, const std::string& name, const std::string& holder) override {
    std::lock_guard l(mu_);
    if (auto it = holders_.find(name); it != holders_.end() && it->second == holder) holders_.erase(it);
    cv_.notify_all();
    return Ok();
  }

  void HoldElsewhere(const std::string& name) {
    std::lock_guard l(mu_);
    holders_[name] = "another-process";
  }
  void ReleaseElsewhere(const std::string& name) { (void)ReleaseLease(Context::Background(), name, "another-process"); }
  std::string Holder(const std::string& name) {
    std::lock_guard l(mu_);
    auto it = holders_.find(name);
    return it == holders_.end() ? "" : it->second;
  }
  // Waits (at most a bound that only a fault reaches) until `done` holds.
  template <class F>
  bool WaitFor(F done) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, done);
  }

  int asks = 0, refused = 0, renewals = 0;  // guarded by mu_

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> holders_;
};

LdapLockOptions QuickLocks() {
  LdapLockOptions o;
  o.renewEvery = 5ms;
  o.firstPoll = 1ms;
  o.lastPoll = 5ms;
  return o;
}

TEST(LdapLock, WorkRunsUnderARenewedLeaseThatIsGivenBack) {
  auto leases = std::make_shared<FakeLeases>();
  auto lock = LdapLockOver(leases, QuickLocks());
  std::string heldBy;
  auto r = lock(Context::Background(), kLockName, [&]() -> Result<void> {
    heldBy = leases->Holder(kLockName);
    // A long piece of work: the lease is renewed while it runs.
    EXPECT_TRUE(leases->WaitFor([&] { return leases->renewals >= 2; }));
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(heldBy.empty());
  EXPECT_EQ(leases->Holder(kLockName), "");

  // A failing piece of work gives its error and the lease back alike.
  r = lock(Context::Background(), kLockName, [] { return Result<void>(Fail("identity server refused")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "identity server refused");
  EXPECT_EQ(leases->Holder(kLockName), "");
}

TEST(LdapLock, CallersInOneProcessQueueInMemory) {
  auto leases = std::make_shared<FakeLeases>();
  auto lock = LdapLockOver(leases, QuickLocks());
  constexpr int kCallers = 16;
  std::atomic<int> inside{0}, maxInside{0}, ran{0};
  std::latch go(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        go.arrive_and_wait();
        auto r = lock(Context::Background(), kLockName, [&]() -> Result<void> {
          int now = ++inside;
          for (int seen = maxInside; now > seen && !maxInside.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::yield();
          --inside;
          ++ran;
          return Ok();
        });
        EXPECT_TRUE(r) << r.error().text();
      });
    }
  }
  EXPECT_EQ(ran.load(), kCallers);
  EXPECT_EQ(maxInside.load(), 1);
  // Nobody asked the store while another caller of this process held the
  // lease: each ask was the only one, and each was granted.
  EXPECT_TRUE(leases->WaitFor([&] { return leases->asks == kCallers; }));
  EXPECT_TRUE(leases->WaitFor([&] { return leases->refused == 0; }));
}

TEST(LdapLock, LeaseOfAnotherProcessIsAwaited) {
  auto leases = std::make_shared<FakeLeases>();
  auto lock = LdapLockOver(leases, QuickLocks());
  leases->HoldElsewhere(kLockName);
  std::atomic<bool> ran{false};
  std::jthread caller([&] {
    auto r = lock(Context::Background(), kLockName, [&]() -> Result<void> {
      ran = true;
      return Ok();
    });
    EXPECT_TRUE(r) << r.error().text();
  });
  ASSERT_TRUE(leases->WaitFor([&] { return leases->refused >= 3; }));
  EXPECT_FALSE(ran.load());
  leases->ReleaseElsewhere(kLockName);
  caller.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(leases->Holder(kLockName), "");
}

TEST(LdapLock, WaitersWhoseContextEndsGiveUp) {
  auto leases = std::make_shared<FakeLeases>();
  auto lock = LdapLockOver(leases, QuickLocks());
  auto never = []() -> Result<void> {
    ADD_FAILURE() << "the work of a caller that gave up ran";
    return Ok();
  };

  // Waiting for another process: cancelled between two asks.
  leases->HoldElsewhere(kLockName);
  auto [cancellable, cancel] = Context::Background().WithCancel();
  std::jthread canceller([&, cancel = cancel] {
    leases->WaitFor([&] { return leases->refused >= 2; });
    cancel();
  });
  auto r = lock(cancellable, kLockName, never);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
  EXPECT_EQ(leases->Holder(kLockName), "another-process");
  leases->ReleaseElsewhere(kLockName);

  // Waiting in this process behind a holder: the deadline passes.
  std::latch holding(1), release(1);
  std::jthread holder([&] {
    auto held = lock(Context::Background(), kLockName, [&]() -> Result<void> {
      holding.count_down();
      release.wait();
      return Ok();
    });
    EXPECT_TRUE(held);
  });
  holding.wait();
  r = lock(Context::Background().WithTimeout(50ms), kLockName, never);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("deadline exceeded"), std::string::npos) << r.error().text();
  release.count_down();
  holder.join();
  // The lock is free again for the next caller.
  EXPECT_TRUE(lock(Context::Background(), kLockName, [] { return Result<void>(Ok()); }));
}

}  // namespace
}  // namespace orvane::service
