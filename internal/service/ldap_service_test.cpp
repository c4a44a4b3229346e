// The LDAP service's own composition over a store fake: calls that meet on
// one federation take turns under its lock, a second group mapper is
// refused however many creates meet, a group-mapper update whose sync fails
// writes back what it read, and group-mapper calls act only on a group
// mapper of the federation named.
#include "internal/service/ldap_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::service {
namespace {

using namespace std::chrono_literals;
const Context ctx = Context::Background();
constexpr char kFed[] = "11111111-1111-4111-8111-111111111111";
constexpr char kOther[] = "22222222-2222-4222-8222-222222222222";

LdapLockFunc ProcessLocks() {
  // Held by shared_ptr because the returned function outlives this call and its copies must use
  // the same mutexes. Each ProcessLocks() call makes an independent set.
  auto locks = std::make_shared<std::pair<std::mutex, std::map<std::string, std::mutex>>>();
  return [locks](const Context&, const std::string& name, const domain::LockedFunc& fn) -> Result<void> {
    std::mutex* m;
    {
      // Guards only the map lookup and is released before fn runs, otherwise different names would
      // wait for each other too. The pointer stays valid afterwards because std::map does not move
      // its elements on insert.
      std::lock_guard g(locks->first);
      m = &locks->second[name];
    }
    std::lock_guard held(*m);
    return fn();
  };
}

// Group mappers by id under their federation; every write waits a moment
// for a second caller to arrive, so calls that are not kept apart overlap.
class FakeLdapStore : public domain::ILdapRepository {
 public:
  Result<std::string> CreateLdapGroupV2(const Context& c, const std::string& ldapId,
                                        const domain::LdapGroup& group) override {
    // The check and the insert below lock mu_ separately, with Enter() between them. Without the
    // service's lock, two creates could both pass the check and both insert. The check must stay
    // ahead of the lock_guard, since GetLdapGroup takes the non-recursive mu_ itself.
    if (GetLdapGroup(c, ldapId)) return Fail(domain::ErrLdapGroupExist());
    Enter();
    std::lock_guard l(mu_);
    std::string id = "g" + std::to_string(++made_);
    domain::LdapGroup g = group;
    g.ParentId = ldapId;
    g.ID = id;
    groups_[id] = g;
    return id;
  }
  Result<std::string> CreateLdapV2(const Context&, domain::Ldap) override { return Fail("unused"); }
  Result<void> DeleteLdap(const Context&, const std::string&) override {
    Enter();
    return Ok();
  }
  Result<void> DeleteLdapGroup(const Context&, const std::string& id) override {
    std::lock_guard l(mu_);
    // Erasing an unknown id still answers Ok and the federation is not looked at, so a not-found
    // error from a delete can come only from the service's lookup.
    groups_.erase(id);
    return Ok();
  }
  Result<domain::Ldap> GetLdapById(const Context&, const std::string&) override { return domain::Ldap{}; }
  Result<domain::LdapGroup> GetLdapGroup(const Context&, const std::string& ldapId) override {
    std::lock_guard l(mu_);
    for (const auto& [id, g] : groups_) {
      if (g.ParentId == ldapId) return g;
    }
    return Fail(domain::ErrLdapGroupNotFound());
  }
  Result<std::vector<domain::Ldap>> ListLdaps(const Context&) override { return std::vector<domain::Ldap>{}; }
  Result<domain::LdapSyncResult> SyncLdapGroups(const Context&, const std::string&, const std::string&) override {
    if (failSync) return Fail("400 Bad Request: sync failed");
    return domain::LdapSyncResult{};
  }
  Result<domain::LdapSyncResult> SyncUsers(const Context&, const std::string&) override {
    return domain::LdapSyncResult{};
  }
  Result<void> TestLdapAuthentication(const Context&, domain::LdapConnection) override { return Ok(); }
  Result<void> TestLdapConnection(const Context&, domain::LdapConnection) override { return Ok(); }
  Result<void> UpdateLdapGroup(const Context&, const domain::LdapGroup& group) override {
    std::lock_guard l(mu_);
    // Overwrites the whole record, ParentId included, without a check. An update under the wrong
    // federation that got this far would move the mapper there.
    groups_[group.ID] = group;
    return Ok();
  }
  Result<void> UpdateLdapV2(const Context&, domain::Ldap) override {
    Enter();
    return Ok();
  }
  Result<domain::LdapGroup> FindLdapGroup(const Context&, const std::string& ldapId, const std::string& id) override {
    std::lock_guard l(mu_);
    auto it = groups_.find(id);
    if (it == groups_.end() || it->second.ParentId != ldapId) return Fail(domain::ErrLdapGroupNotFound());
    return it->second;
  }

  // Counts the callers inside and waits up to a bound for a second one.
  void Enter() {
    std::unique_lock l(mu_);
    // The peak is kept because inside_ alone can miss an overlap: a second caller raises it to 2,
    // finds its own wait already satisfied and may leave before the first one wakes.
    maxInside = std::max(maxInside, ++inside_);
    cv_.notify_all();
    // Waiting releases mu_, which lets a second caller in. When calls are kept apart inside_ stays
    // 1 and each waits the full 200ms, so four serialized updates take about 800ms.
    cv_.wait_for(l, 200ms, [&] { return inside_ > 1; });
    --inside_;
  }

  // Guards the counters and groups_. Tests read maxInside without it, but only after Together()
  // has joined its threads.
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, maxInside = 0, made_ = 0;
  std::map<std::string, domain::LdapGroup> groups_;
  std::atomic<bool> failSync{false};
};

template <class F>
void Together(int n, F fn) {
  // Threads spin on this flag until all n are started, so that their calls to fn begin close
  // together. The joins below keep the captured references valid for every thread.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      fn(i);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
}

TEST(LdapService, CallsOnOneFederationTakeTurns) {
  // The group-create case ignores its result because three of its four calls are refused: the
  // first create adds the mapper and the others stop at the store's check, before Enter().
  struct Case {
    const char* what;
    std::function<void(LdapService&, int)> call;
  } cases[] = {
      {"updates", [](LdapService& s, int) { EXPECT_TRUE(s.UpdateLdapV2(ctx, domain::Ldap{kFed})); }},
      {"deletes", [](LdapService& s, int) { EXPECT_TRUE(s.DeleteLdap(ctx, kFed)); }},
      {"group creates",
       [](LdapService& s, int) { (void)s.CreateLdapGroupV2(ctx, kFed, domain::LdapGroup{"", "", "ou=g", "g", "cn"}); }},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<FakeLdapStore>();
    LdapService svc(store, ProcessLocks());
    Together(4, [&](int i) { c.call(svc, i); });
    // Exactly 1 also shows that the store was reached; a call that never got there would leave 0.
    EXPECT_EQ(store->maxInside, 1) << c.what;
  }
  // Different federations do not wait for each other.
  auto store = std::make_shared<FakeLdapStore>();
  LdapService svc(store, ProcessLocks());
  Together(2, [&](int i) { EXPECT_TRUE(svc.UpdateLdapV2(ctx, domain::Ldap{i == 0 ? kFed : kOther})); });
  // A peak of 2 also shows that Enter() does notice overlapping calls, which gives the peaks of 1
  // above their meaning.
  EXPECT_EQ(store->maxInside, 2);
}

TEST(LdapService, TwentyGroupCreatesMakeOne) {
  auto store = std::make_shared<FakeLdapStore>();
  LdapService svc(store, ProcessLocks());
  std::atomic<int> made{0}, refused{0};
  Together(20, [&](int) {
    auto id = svc.CreateLdapGroupV2(ctx, kFed, domain::LdapGroup{"", "", "ou=g", "g", "cn"});
    if (id) ++made;
    // Counts only this one error, so 1 made and 19 refused add up to all 20 calls and leave no
    // room for a failure of another kind.
    if (!id && id.error().Is(domain::ErrLdapGroupExist())) ++refused;
  });
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(refused.load(), 19);
}

TEST(LdapService, GroupMapperCallsActOnlyUnderTheirFederation) {
  auto store = std::make_shared<FakeLdapStore>();
  LdapService svc(store, ProcessLocks());
  std::string gid = svc.CreateLdapGroupV2(ctx, kFed, domain::LdapGroup{"", "", "ou=old", "g", "cn"}).value();

  // The mapper id is real but the federation is not its own, so a lookup by id alone would let the
  // three calls below through.
  domain::LdapGroup changed{kOther, gid, "ou=new", "g", "cn"};
  EXPECT_TRUE(svc.UpdateLdapGroup(ctx, changed).error().Is(domain::ErrLdapGroupNotFound()));
  EXPECT_TRUE(svc.DeleteLdapGroup(ctx, kOther, gid).error().Is(domain::ErrLdapGroupNotFound()));
  EXPECT_TRUE(svc.SyncLdapGroups(ctx, kOther, gid).error().Is(domain::ErrLdapGroupNotFound()));
  // Asks the store directly: finding "ou=old" under kFed shows that the refused update wrote
  // nothing and the refused delete removed nothing.
  EXPECT_EQ(store->FindLdapGroup(ctx, kFed, gid).value().GroupsDn, "ou=old");

  // A failed sync writes the settings read before the update back.
  changed.ParentId = kFed;
  // The update now passes the lookup, writes "ou=new", fails in the sync and writes "ou=old" back.
  // As that write succeeds, the caller gets the sync's own error text.
  store->failSync = true;
  auto r = svc.UpdateLdapGroup(ctx, changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "400 Bad Request: sync failed");
  EXPECT_EQ(store->FindLdapGroup(ctx, kFed, gid).value().GroupsDn, "ou=old");
  store->failSync = false;
  // The same record goes through once the sync works, so the earlier failure came from the sync
  // and not from the record.
  ASSERT_TRUE(svc.UpdateLdapGroup(ctx, changed));
  EXPECT_EQ(store->FindLdapGroup(ctx, kFed, gid).value().GroupsDn, "ou=new");
  ASSERT_TRUE(svc.DeleteLdapGroup(ctx, kFed, gid));
  EXPECT_TRUE(svc.GetLdapGroup(ctx, kFed).error().Is(domain::ErrLdapGroupNotFound()));
}

}  // namespace
}  // namespace orvane::service
