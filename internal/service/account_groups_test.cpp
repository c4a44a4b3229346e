#include "internal/service/account_groups.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace orvane::service {
namespace account_groups_test {
namespace {

using namespace std::chrono_literals;
using Groups = AccountGroups::Groups;

// The identity server's memberships, a clock the test moves, and a count of
// the reads.
struct Memberships {
  std::map<std::string, Groups> of;
  bool down = false;
  int reads = 0;
  std::function<void()> duringRead;  // runs once, in the next read
  AccountGroups::Clock::time_point now{};

  AccountGroups Cache() {
    return AccountGroups(
        [this](const Context&, const std::string& account) -> Result<Groups> {
          ++reads;
          if (duringRead) std::exchange(duringRead, nullptr)();
          if (down) return Fail("connection refused");
          return of[account];
        },
        2s, [this] { return now; });
  }
};

const Groups kDev{{"g-dev", "/dev"}};
const Groups kDevOps{{"g-dev", "/dev"}, {"g-dev-ops", "/dev/ops"}};

TEST(AccountGroups, AnAccountsGroupsAreReadAgainAfterTheLifetimeOrAChangeMadeHere) {
  Memberships idp;
  idp.of["u-1"] = kDevOps;
  const AccountGroups groups = idp.Cache();

  EXPECT_EQ(groups.IdsOf("u-1"), (std::vector<std::string>{"g-dev", "g-dev-ops"}));
  EXPECT_EQ(*groups.GroupsOf("u-1"), kDevOps) << "ids with their paths";
  EXPECT_EQ(idp.reads, 1) << "kept for the lifetime";

  // Removed in the identity server itself: counts once the lifetime is over.
  idp.of["u-1"] = kDev;
  idp.now += 1900ms;
  EXPECT_EQ(groups.IdsOf("u-1").size(), 2u);
  idp.now += 100ms;
  EXPECT_EQ(groups.IdsOf("u-1"), (std::vector<std::string>{"g-dev"}));
  EXPECT_EQ(idp.reads, 2);

  // Removed through this system: counts at once.
  idp.of["u-1"] = {};
  groups.Invalidate("u-1");
  EXPECT_TRUE(groups.IdsOf("u-1").empty());
  EXPECT_EQ(idp.reads, 3);

  // An account of its own; none for no account.
  idp.of["u-2"] = kDev;
  EXPECT_EQ(groups.IdsOf("u-2"), (std::vector<std::string>{"g-dev"}));
  EXPECT_TRUE(groups.IdsOf("").empty());
  EXPECT_EQ(idp.reads, 4);
}

TEST(AccountGroups, AnUnreadableIdentityServerKeepsTheLastKnownGroupsForAWhileAndNeverGrantsMore) {
  Memberships idp;
  idp.of["u-1"] = kDevOps;
  const AccountGroups groups = idp.Cache();
  ASSERT_EQ(groups.IdsOf("u-1").size(), 2u);

  idp.down = true;
  idp.now += 1min;
  EXPECT_EQ(groups.IdsOf("u-1").size(), 2u) << "the last known groups stand in";
  idp.now += AccountGroups::kStaleGrace;
  EXPECT_FALSE(groups.GroupsOf("u-1")) << "known too long ago";
  EXPECT_TRUE(groups.IdsOf("u-1").empty());
  EXPECT_TRUE(groups.IdsOf("u-never-seen").empty()) << "never learnt: in no group";

  // A change made here drops what was known: nothing stands in for it.
  idp.down = false;
  ASSERT_EQ(groups.IdsOf("u-1").size(), 2u);
  groups.Invalidate("u-1");
  idp.down = true;
  EXPECT_TRUE(groups.IdsOf("u-1").empty());
}

TEST(AccountGroups, AReadThatAChangeOvertookIsNotKept) {
  Memberships idp;
  idp.of["u-1"] = kDevOps;
  const AccountGroups groups = idp.Cache();
  // The member is removed while the read that began before runs: that read
  // answers its own request, and the next one reads again.
  idp.duringRead = [&] { groups.Invalidate("u-1"); };
  EXPECT_EQ(groups.IdsOf("u-1").size(), 2u);
  idp.of["u-1"] = kDev;
  EXPECT_EQ(groups.IdsOf("u-1"), (std::vector<std::string>{"g-dev"}));
  EXPECT_EQ(idp.reads, 2);
}

}  // namespace
}  // namespace account_groups_test
}  // namespace orvane::service
