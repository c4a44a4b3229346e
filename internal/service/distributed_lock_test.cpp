/*
 * Checks the lock service against an in-memory repository that plays back scripted answers and
 * records the last lock name and holder it was given. The cases cover the retry loop, its end on a
 * cancelled context, and the names that transactions run under.
 */
#include "internal/service/distributed_lock.h"

#include <gtest/gtest.h>

namespace orvane::service {
namespace {

class FakeRepo : public domain::IDistributedLockRepository {
 public:
  std::vector<Result<void>> results;  // answers of GetDistributedLock, in order
  int calls = 0;
  std::string last_name, last_by;

  Result<void> GetDistributedLock(const Context&, const std::string& n, const std::string& b) override {
    last_name = n;
    last_by = b;
    // Once the script runs out the lock counts as held, so an empty script keeps the service
    // trying to its last attempt. With three results, calls 0 to 2 read them and a fourth would
    // get ErrLocked.
    auto r = calls < static_cast<int>(results.size()) ? results[calls] : Result<void>(Fail(domain::ErrLocked()));
    ++calls;
    return r;
  }
  Result<void> ReleaseDistributedLock(const Context&, const std::string& n, const std::string& b) override {
    last_name = n;
    last_by = b;
    return Ok();
  }
  Result<void> Transaction(const Context&, const std::string& n, const std::string& b,
                           const domain::LockedFunc& fn) override {
    last_name = n;
    last_by = b;
    return fn();
  }
};

TEST(DistributedLockService, RetriesOnlyWhileLocked) {
  auto repo = std::make_shared<FakeRepo>();
  // A zero wait matters for the last case below: 60 attempts at 6 s each would take 360 s.
  DistributedLockService svc(repo, std::chrono::milliseconds(0));
  repo->results = {Fail(domain::ErrLocked()), Fail(domain::ErrLocked()), Ok()};
  EXPECT_TRUE(svc.GetDistributedLockByInitKeycloak(Context::Background()));
  EXPECT_EQ(repo->calls, 3);
  EXPECT_EQ(repo->last_name, "INIT_KEYCLOAK");
  EXPECT_EQ(repo->last_by, "ORVANE_APISERVER");

  // The counter is reset along with the script because it is also the index into results: left at
  // 3, it would lie past the one-entry script and the fake would answer ErrLocked.
  repo->calls = 0;
  repo->results = {Fail(Error("connection refused"))};
  auto other = svc.GetDistributedLockByInitKeycloak(Context::Background());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "connection refused");
  EXPECT_EQ(repo->calls, 1);

  repo->calls = 0;
  repo->results.clear();
  auto locked = svc.GetDistributedLockByInitKeycloak(Context::Background());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "lock is held by another");
  EXPECT_EQ(repo->calls, 60);
}

TEST(DistributedLockService, WaitEndsWithTheContext) {
  auto repo = std::make_shared<FakeRepo>();
  DistributedLockService svc(repo);  // 6 s between attempts
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The context has ended before the call, yet one attempt is made: the service looks at the
  // context only in the wait after a locked answer, and that wait then returns at once.
  cancel();
  auto r = svc.GetDistributedLockByInitKeycloak(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(repo->calls, 1);
}

TEST(DistributedLockService, TransactionUsesTheStartUpLock) {
  auto repo = std::make_shared<FakeRepo>();
  DistributedLockService svc(repo);
  bool ran = false;
  EXPECT_TRUE(svc.Transaction(Context::Background(), [&]() -> Result<void> {
    ran = true;
    return Ok();
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(repo->last_name, "INIT_KEYCLOAK");
  EXPECT_TRUE(svc.ReleaseDistributedLockByInitKeycloak(Context::Background()));

  // A lock of another name runs its work under that name, and gives back
  // the work's own failure.
  auto r = svc.WithLock(Context::Background(), "PHONE_NUMBER:+8613800000001",
                        []() -> Result<void> { return Fail("number taken"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "number taken");
  EXPECT_EQ(repo->last_name, "PHONE_NUMBER:+8613800000001");
}

}  // namespace
}  // namespace orvane::service
