#include "internal/service/group_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <thread>

namespace orvane::service {
namespace group_directory_test {

using namespace std::chrono_literals;

// The identity server's groups by name, the reads it answered, and a switch
// that makes it unreadable; the clock is moved by hand.
struct FakeIdentityGroups {
  std::mutex mu;
  std::map<std::string, std::string> ids;
  bool down = false;
  std::atomic<int> reads{0};
  GroupDirectory::Clock::time_point now{};

  GroupDirectory Directory() {
    return GroupDirectory(
        [this](const Context&, const std::string& name) -> Result<std::optional<std::string>> {
          ++reads;
          std::lock_guard lock(mu);
          if (down) return Fail("503 Service Unavailable");
          auto it = ids.find(name);
          if (it == ids.end()) return std::optional<std::string>();
          return std::optional<std::string>(it->second);
        },
        2s, [this] { return now; });
  }
};

TEST(GroupDirectory, NamesMapToTheIdsTheIdentityServerHasWithinTheLifetime) {
  FakeIdentityGroups idp;
  idp.ids = {{"devs", "g-1"}, {"ops", "g-2"}};
  const GroupDirectory groups = idp.Directory();

  // Unknown names and the empty name map to nothing; order is kept.
  EXPECT_EQ(groups.IdsOf({"ops", "ghosts", "", "devs"}), (std::vector<std::string>{"g-2", "g-1"}));
  const int afterFirst = idp.reads;
  EXPECT_EQ(afterFirst, 3);  // the empty name is never asked for
  EXPECT_EQ(groups.IdsOf({"ops", "ghosts", "devs"}), (std::vector<std::string>{"g-2", "g-1"}));
  EXPECT_EQ(idp.reads, afterFirst) << "answers, a missing group's too, are kept for the lifetime";

  // Deleted and made again under the same name elsewhere: the old id counts
  // until the lifetime ends, then the new one.
  idp.ids["devs"] = "g-3";
  idp.now += 1s;
  EXPECT_EQ(groups.IdOf("devs"), "g-1");
  idp.now += 1s;
  EXPECT_EQ(groups.IdOf("devs"), "g-3");

  // This system's own changes count at once.
  idp.ids.erase("ops");
  groups.InvalidateId("g-2");
  EXPECT_EQ(groups.IdOf("ops"), std::nullopt);
  idp.ids["ghosts"] = "g-4";
  groups.InvalidateName("ghosts");
  EXPECT_EQ(groups.IdOf("ghosts"), "g-4");
}

TEST(GroupDirectory, AnUnreadableIdentityServerKeepsAKnownIdForAWhileOnly) {
  FakeIdentityGroups idp;
  idp.ids = {{"devs", "g-1"}};
  const GroupDirectory groups = idp.Directory();
  EXPECT_EQ(groups.IdOf("devs"), "g-1");
  idp.down = true;
  idp.now += 3s;
  EXPECT_EQ(groups.IdOf("devs"), "g-1");         // learnt within the grace
  EXPECT_EQ(groups.IdOf("ops"), std::nullopt);   // never learnt: nothing
  idp.now += GroupDirectory::kStaleGrace;
  EXPECT_EQ(groups.IdOf("devs"), std::nullopt);  // too old to trust
  // An invalidated name is not served from what was known before.
  idp.down = false;
  EXPECT_EQ(groups.IdOf("devs"), "g-1");
  idp.down = true;
  groups.InvalidateName("devs");
  EXPECT_EQ(groups.IdOf("devs"), std::nullopt);
}

TEST(GroupDirectory, RequestsReleasedTogetherShareOneReadPerName) {
  FakeIdentityGroups idp;
  idp.ids = {{"devs", "g-1"}, {"ops", "g-2"}};
  const GroupDirectory groups = idp.Directory();
  constexpr int kRequests = 24;
  std::barrier start(kRequests);
  std::vector<std::vector<std::string>> seen(kRequests);
  {
    std::vector<std::jthread> requests;
    for (int i = 0; i < kRequests; ++i) {
      requests.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = groups.IdsOf({"devs", "ops"});
      });
    }
  }
  for (const auto& s : seen) EXPECT_EQ(s, (std::vector<std::string>{"g-1", "g-2"}));
  EXPECT_EQ(idp.reads, 2);
}

}  // namespace group_directory_test
}  // namespace orvane::service
