// The records the token verifier reads, with their owner's current groups:
// the groups cache's bound (an answer lives at most its TTL from the start
// of the read that produced it), failures that are never kept, the capacity
// bound, and the records over the real user store on the identity-server
// stand-in, where leaving a group shows once the bound has passed.
#include "internal/repository/access_token_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "internal/infra/errs/code_error.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/repository/user_keycloak.h"
#include "test/support/access_token_rows_fake.h"

namespace orvane::repository {
namespace {

namespace kv = keycloak::kelvoro;
using namespace std::chrono_literals;
using Groups = UserGroupsCache::Groups;
using TimePoint = std::chrono::steady_clock::time_point;

const Context recordsCtx = Context::Background();

// A clock the test moves by hand; it starts well after the epoch.
struct ManualClock {
  TimePoint now = TimePoint{} + 1000h;
  UserGroupsCache::Clock fn() {
    return [this] { return now; };
  }
};

// Group answers per user, with a count of reads; a user in `failing` fails.
struct GroupSource {
  std::map<std::string, Groups> groups;
  std::map<std::string, int> reads;
  std::set<std::string> failing;
  std::function<void()> during_read;  // runs inside each read
  UserGroupsCache::Fetch fn() {
    return [this](const Context&, const std::string& uid) -> Result<Groups> {
      ++reads[uid];
      if (during_read) during_read();
      if (failing.contains(uid)) return Fail("identity server unavailable");
      return groups[uid];
    };
  }
};

TEST(UserGroupsCache, AnAnswerLivesAtMostTheTTLFromTheStartOfItsRead) {
  ManualClock clock;
  GroupSource source;
  UserGroupsCache cache(source.fn(), 5s, 100, clock.fn());
  source.groups["u"] = {"dev"};
  EXPECT_EQ(*cache.Get(recordsCtx, "u"), Groups{"dev"});

  source.groups["u"] = {};  // left the group
  clock.now += 4999ms;
  EXPECT_EQ(*cache.Get(recordsCtx, "u"), Groups{"dev"}) << "still within the bound";
  clock.now += 1ms;
  EXPECT_TRUE(cache.Get(recordsCtx, "u")->empty()) << "the bound has passed";
  EXPECT_EQ(source.reads["u"], 2);

  // A slow read: its answer counts from when it began, not when it ended.
  source.groups["u"] = {"ops"};
  clock.now += 5s;
  source.during_read = [&] { clock.now += 4s; };
  EXPECT_EQ(*cache.Get(recordsCtx, "u"), Groups{"ops"});
  source.during_read = nullptr;
  source.groups["u"] = {};
  clock.now += 1s;
  EXPECT_TRUE(cache.Get(recordsCtx, "u")->empty());
  EXPECT_EQ(source.reads["u"], 4);
}

TEST(UserGroupsCache, UsersAreApartAndFailuresAreNotKept) {
  ManualClock clock;
  GroupSource source;
  UserGroupsCache cache(source.fn(), 5s, 100, clock.fn());
  source.groups = {{"ann", {"dev"}}, {"bob", {"ops", "sec"}}};
  EXPECT_EQ(*cache.Get(recordsCtx, "ann"), Groups{"dev"});
  EXPECT_EQ(*cache.Get(recordsCtx, "bob"), (Groups{"ops", "sec"}));

  source.failing = {"cat"};
  auto failed = cache.Get(recordsCtx, "cat");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "identity server unavailable");
  source.failing.clear();
  source.groups["cat"] = {"qa"};
  EXPECT_EQ(*cache.Get(recordsCtx, "cat"), Groups{"qa"}) << "read again at once";
  EXPECT_EQ(source.reads["cat"], 2);
  EXPECT_EQ(source.reads["ann"], 1);
}

TEST(UserGroupsCache, KeepsNoMoreUsersThanItsCapacity) {
  ManualClock clock;
  GroupSource source;
  UserGroupsCache cache(source.fn(), 5s, 2, clock.fn());
  for (const char* u : {"a", "b", "a", "b"}) ASSERT_TRUE(cache.Get(recordsCtx, u));
  EXPECT_EQ(source.reads["a"], 1);
  // A third user while both are fresh: the cache starts over.
  ASSERT_TRUE(cache.Get(recordsCtx, "c"));
  ASSERT_TRUE(cache.Get(recordsCtx, "a"));
  EXPECT_EQ(source.reads["a"], 2);
  // Once answers are stale they make room first: "c" and "a" are kept
  // after "b" comes, since the stale ones go.
  clock.now += 6s;
  ASSERT_TRUE(cache.Get(recordsCtx, "b"));
  EXPECT_EQ(source.reads["b"], 2);
}

TEST(UserGroupsCache, ManyChecksAtOnceGetOnlyAnswersTheSourceGave) {
  // Every read is fresh (TTL 0) and only two users fit, so reads, joins and
  // evictions all happen while 24 callers are released together.
  std::mutex mu;
  int version = 0;
  UserGroupsCache cache(
      [&](const Context&, const std::string& uid) -> Result<Groups> {
        std::lock_guard lock(mu);
        return Groups{uid + "-" + std::to_string(version % 3)};
      },
      0ms, 2);
  constexpr int kCallers = 24;
  std::latch go(kCallers + 1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const std::string uid = "u" + std::to_string(i % 4);
      go.arrive_and_wait();
      for (int n = 0; n < 200; ++n) {
        auto g = cache.Get(recordsCtx, uid);
        if (!g || g->size() != 1 || !(*g)[0].starts_with(uid + "-")) ++wrong;
      }
    });
  }
  go.arrive_and_wait();
  for (int n = 0; n < 200; ++n) {
    std::lock_guard lock(mu);
    ++version;
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- the records over the real user store ----

using FakeTokenStore = testsupport::AccessTokenRowsFake;

class AccessTokenRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(idp_.Start());
    store_ = std::make_shared<FakeTokenStore>();
    records_ = std::make_unique<AccessTokenRecords>(
        store_, std::make_shared<UserKeycloak>(idp_.client, keycloak::testing::ProductRealmConfig()),
        AccessTokenRecords::kGroupsTTL, clock_.fn());
  }
  void TearDown() override { idp_.Close(); }

  std::string NewUser(const std::string& name) {
    return idp_.client->CreateUser(recordsCtx, kv::User(nlohmann::json{{"username", name}, {"enabled", true}})).value();
  }
  std::string NewGroup(const std::string& name) {
    return idp_.client->CreateGroup(recordsCtx, kv::Group(nlohmann::json{{"name", name}})).value();
  }
  // The number of group reads of the product realm the stand-in has seen.
  int GroupReads() {
    http::Request r;
    r.method = "GET";
    r.path = "/_standin/requests";
    int n = 0;
    for (const auto& e : nlohmann::json::parse(idp_.server->Handle(r).body)) {
      const std::string path = e.value("path", "");
      n += path.starts_with("/auth/admin/realms/orvane/users/") && path.ends_with("/groups");
    }
    return n;
  }
  void AddRecord(const std::string& id, const std::string& uid, bool enabled) {
    domain::AccessTokenInfo info;
    info.Id = id;
    info.UserId = uid;
    info.Enabled = enabled;
    store_->rows[id] = info;
  }
  static openapi::AccessToken TokenOf(const std::string& uid, const std::string& id) {
    openapi::AccessToken t;
    t.subject = uid;
    t.id = id;
    t.groups = {"issued-with"};
    return t;
  }

  ManualClock clock_;
  keycloak::testing::StandinProductRealm idp_;
  std::shared_ptr<FakeTokenStore> store_;
  std::unique_ptr<AccessTokenRecords> records_;
};

TEST_F(AccessTokenRecordsTest, ARecordCarriesItsOwnersGroupsAsTheyStandWithinTheBound) {
  const std::string ann = NewUser("ann");
  const std::string dev = NewGroup("dev"), ops = NewGroup("ops");
  ASSERT_TRUE(idp_.client->AddUserToGroup(recordsCtx, dev, ann));
  ASSERT_TRUE(idp_.client->AddUserToGroup(recordsCtx, ops, ann));
  AddRecord("tok-1", ann, true);

  auto found = records_->Find(recordsCtx, TokenOf(ann, "tok-1"));
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->groups, (Groups{"dev", "ops"})) << "not the groups the token was issued with";

  ASSERT_TRUE(idp_.client->DeleteUserFromGroup(recordsCtx, dev, ann));
  clock_.now += AccessTokenRecords::kGroupsTTL - 1ms;
  EXPECT_EQ((*records_->Find(recordsCtx, TokenOf(ann, "tok-1")))->groups, (Groups{"dev", "ops"}));
  clock_.now += 1ms;
  EXPECT_EQ((*records_->Find(recordsCtx, TokenOf(ann, "tok-1")))->groups, Groups{"ops"});
}

TEST_F(AccessTokenRecordsTest, GroupsAreReadOnlyForALiveRecordOfTheTokensSubject) {
  const std::string ann = NewUser("ann"), bob = NewUser("bob");
  ASSERT_TRUE(idp_.client->AddUserToGroup(recordsCtx, NewGroup("dev"), bob));
  AddRecord("off", ann, false);
  AddRecord("bobs", bob, true);
  const int before = GroupReads();

  auto off = records_->Find(recordsCtx, TokenOf(ann, "off"));
  ASSERT_TRUE(off && off->has_value());
  EXPECT_FALSE((*off)->enabled);
  EXPECT_TRUE((*off)->groups.empty());
  // Bob's record named in a token of Ann: never Bob's groups.
  auto other = records_->Find(recordsCtx, TokenOf(ann, "bobs"));
  ASSERT_TRUE(other && other->has_value());
  EXPECT_TRUE((*other)->groups.empty());
  auto none = records_->Find(recordsCtx, TokenOf(ann, "missing"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(GroupReads(), before);
  // Bob's own token: his groups are read.
  auto bobs = records_->Find(recordsCtx, TokenOf(bob, "bobs"));
  ASSERT_TRUE(bobs && bobs->has_value());
  EXPECT_EQ((*bobs)->groups, Groups{"dev"});
  EXPECT_GT(GroupReads(), before);
}

TEST_F(AccessTokenRecordsTest, AGroupReadThatFailsRefusesTheRecord) {
  const std::string ann = NewUser("ann");
  AddRecord("tok-1", ann, true);
  // Every attempt the admin client makes fails.
  http::Request fault;
  fault.method = "POST";
  fault.path = "/_standin/faults";
  fault.headers.Set("Content-Type", "application/json");
  fault.body = nlohmann::json{{"method", "GET"},
                              {"path", "/auth/admin/realms/orvane/users/" + ann + "/groups/count"},
                              {"status", 503},
                              {"body", "{}"},
                              {"times", 10}}
                   .dump();
  idp_.server->Handle(fault);
  auto r = records_->Find(recordsCtx, TokenOf(ann, "tok-1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("the user's groups cannot be read")) << r.error().text();
}

TEST(AccessTokenRecords, WithoutAUserStoreARecordCarriesNoGroups) {
  auto store = std::make_shared<FakeTokenStore>();
  domain::AccessTokenInfo info;
  info.Id = "tok-1";
  info.UserId = "u-1";
  info.Enabled = true;
  store->rows["tok-1"] = info;
  AccessTokenRecords records(store);
  openapi::AccessToken token;
  token.subject = "u-1";
  token.id = "tok-1";
  token.groups = {"issued-with"};
  auto found = records.Find(recordsCtx, token);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_TRUE((*found)->groups.empty());
}

}  // namespace
}  // namespace orvane::repository
