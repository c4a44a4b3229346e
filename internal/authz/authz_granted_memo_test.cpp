#include "internal/authz/authz_granted_memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::repository::authz {
namespace {

using types::Permission;
using types::Permissions;

// Grants the permissions whose text ends with the role's number, counting
// how often it is asked.
struct CountingGrants {
  std::atomic<int> asked{0};
  grantedPermissionsMemo::grantsFn For(uint32_t role) {
    return [this, role](const Permission& p) {
      ++asked;
      return p.String().back() == static_cast<char>('0' + role);
    };
  }
};

TEST(AuthzGrantedMemo, ComputedOncePerRolesAndListThenRemembered) {
  grantedPermissionsMemo memo;
  CountingGrants g;
  const Permissions list{"a.b.1", "a.b.2", "a.c.1", "a.b.1"};
  const std::vector<uint32_t> one{1}, two{2};
  EXPECT_EQ(memo.granted(one, list, g.For(1)), (Permissions{"a.b.1", "a.c.1", "a.b.1"}));
  EXPECT_EQ(g.asked, 4);
  EXPECT_EQ(memo.granted(one, list, g.For(1)), (Permissions{"a.b.1", "a.c.1", "a.b.1"}));
  EXPECT_EQ(g.asked, 4);  // remembered
  // Other roles, or another list, are computed for themselves.
  EXPECT_EQ(memo.granted(two, list, g.For(2)), (Permissions{"a.b.2"}));
  EXPECT_EQ(memo.granted(one, Permissions{"a.b.1"}, g.For(1)), (Permissions{"a.b.1"}));
  EXPECT_EQ(g.asked, 9);
  // A copy (a rebuilt snapshot's) remembers nothing.
  grantedPermissionsMemo copy(memo);
  EXPECT_EQ(copy.granted(one, list, g.For(1)), (Permissions{"a.b.1", "a.c.1", "a.b.1"}));
  EXPECT_EQ(g.asked, 13);
}

// The list of every platform permission is remembered by its identity; a
// copy of it with the same texts is still the same question.
TEST(AuthzGrantedMemo, ThePlatformListAndACopyOfItGetTheSameAnswer) {
  grantedPermissionsMemo memo;
  CountingGrants g;
  const std::vector<uint32_t> roles{1};
  auto grantsGets = [](const Permission& p) { return p.String().ends_with(".get"); };
  const Permissions& platform = types::GlobalPermissions();
  const Permissions copy = platform;
  const Permissions fromList = memo.granted(roles, platform, grantsGets);
  EXPECT_FALSE(fromList.empty());
  EXPECT_EQ(memo.granted(roles, copy, grantsGets), fromList);
  EXPECT_EQ(memo.granted(roles, platform, g.For(9)), fromList);  // remembered: not asked again
  EXPECT_EQ(g.asked, 0);
}

// More distinct role sets than the memo keeps: every answer stays right, and
// the entries stay bounded (the earliest sets are computed again).
TEST(AuthzGrantedMemo, ManyRoleSetsStayCorrectAndBounded) {
  grantedPermissionsMemo memo;
  CountingGrants g;
  const Permissions list{"x.1", "x.2", "x.3"};
  const size_t sets = grantedPermissionsMemo::kShards * grantedPermissionsMemo::kEntriesPerShard * 3;
  for (int round = 0; round < 2; ++round) {
    for (uint32_t r = 0; r < sets; ++r) {
      const std::vector<uint32_t> roles{r % 3 + 1, 1000 + r};
      const Permissions want{Permission("x." + std::to_string(r % 3 + 1))};
      ASSERT_EQ(memo.granted(roles, list, g.For(r % 3 + 1)), want) << r;
    }
  }
  EXPECT_GT(g.asked.load(), static_cast<int>(sets * 3));  // some were computed again
}

// Requests of one role set from many threads at once all get the answer.
TEST(AuthzGrantedMemo, ConcurrentCallersGetTheSameAnswer) {
  grantedPermissionsMemo memo;
  CountingGrants g;
  const Permissions list{"p.1", "p.2", "q.1"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<uint32_t> roles{static_cast<uint32_t>(t % 2 + 1)};
      const Permissions want = t % 2 == 0 ? Permissions{"p.1", "q.1"} : Permissions{"p.2"};
      for (int i = 0; i < 200; ++i) {
        if (memo.granted(roles, list, g.For(static_cast<uint32_t>(t % 2 + 1))) != want) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace orvane::repository::authz
