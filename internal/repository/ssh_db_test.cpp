// The SSH-key store on both engines: every operation keeps to the owner's
// rows, the expiry and enabled filters of the three lists, partial updates,
// and the checked writes, which run one after the other for one user so that
// a check and its write cannot be raced.
#include "internal/repository/ssh_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::SSHKey;

// Runs the store against a migrated database, once per engine. Rows are written and read back
// through the repository; direct SQL serves where the store offers no way to set or count
// something.
class SSHDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this one has to stop by
    // itself before it uses db_.
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<SSHDBRepository>(db_);
  }

  static SSHKey Key(const std::string& user, const std::string& name, const std::string& text,
                    std::optional<types::Time> expiry = std::nullopt) {
    SSHKey k;
    k.UserID = user;
    k.SSHKeyName = name;
    k.PublicKeyBase64 = text;
    k.Enabled = true;
    k.ExpiredAt = expiry;
    return k;
  }

  // The assertion leaves only this helper; after a failed create the test itself goes on.
  void Create(const SSHKey& k) { ASSERT_TRUE(repo_->CreateUserSSHKey(ctx_, k)); }

  // Sorted by id because the store's list query has no ORDER BY; the tests rely on [0] being the
  // key created first. A failed read is reported and yields an empty list.
  std::vector<SSHKey> List(const std::string& user) {
    auto got = repo_->ListUserSSHKeys(ctx_, user);
    EXPECT_TRUE(got) << got.error().text();
    auto keys = got.value_or(std::vector<SSHKey>{});
    std::sort(keys.begin(), keys.end(), [](const SSHKey& a, const SSHKey& b) { return a.Id < b.Id; });
    return keys;
  }

  // Sorted names let a test compare the whole set of keys whatever order the rows came in.
  static std::vector<std::string> Names(std::vector<SSHKey> keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.SSHKeyName);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Drops the fraction of the current second before adding, so the result can be almost a second
  // early: at 1700000000.9 s, InSeconds(3600) gives 1700003600000 ms. The tests use offsets of a
  // minute and more, where this does not matter.
  static types::Time InSeconds(int64_t s) { return types::Time::NewTimeMS((types::Time::Now().UnixSeconds() + s) * 1000); }

  Context ctx_ = Context::Background();
  std::shared_ptr<SSHDBRepository> repo_;
};

// Both users own a key named "laptop" with different texts, so a write that strayed to the other
// owner would show in the text.
TEST_P(SSHDBTest, WritesKeepToTheOwnersRows) {
  const types::Time expiry = types::Time::NewTimeMS(4102444800123);  // 2100-01-01, with milliseconds
  Create(Key("u1", "laptop", "a2V5MQ==", expiry));
  Create(Key("u1", "desktop", "a2V5Mg=="));
  Create(Key("u2", "laptop", "a2V5Mw=="));

  auto mine = List("u1");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_GT(mine[0].Id, 0);
  EXPECT_EQ(mine[0].UserID, "u1");
  EXPECT_EQ(mine[0].SSHKeyName, "laptop");
  EXPECT_EQ(mine[0].PublicKeyBase64, "a2V5MQ==");
  EXPECT_TRUE(mine[0].Enabled);
  ASSERT_TRUE(mine[0].ExpiredAt);
  // The expiry ends in 123 ms, so a column or conversion that cut it to whole seconds would fail
  // here.
  EXPECT_EQ(mine[0].ExpiredAt->UnixMS(), expiry.UnixMS());
  EXPECT_FALSE(mine[1].ExpiredAt);
  EXPECT_FALSE(mine[0].CreatedAt.IsZero());
  // The insert stores a single clock reading in both columns.
  EXPECT_EQ(mine[0].CreatedAt, mine[0].UpdatedAt);
  // Older times, so that the update's own time is seen to replace them.
  ASSERT_TRUE(tdb_->Execute("UPDATE ssh_key_config SET created_at = '2020-01-01 00:00:00', "
                            "updated_at = '2020-01-01 00:00:00'"));
  // Read after the times were set back, so `before` holds the 2020 values that the later
  // comparisons need.
  const SSHKey before = List("u1")[0];
  const int64_t other = List("u2")[0].Id;

  // Another owner's id, or one that does not exist: no error, nothing changes.
  auto stolen = repo_->UpdateUserSSHKey(ctx_, other, "u1", "stolen", "eA==");
  ASSERT_TRUE(stolen) << stolen.error().text();
  ASSERT_TRUE(repo_->UpdateUserSSHKey(ctx_, 999999, "u1", "ghost", "eA=="));
  // Here u1 names an id that belongs to u2; the owner condition makes the delete match nothing.
  ASSERT_TRUE(repo_->DeleteUserSSHKey(ctx_, "u1", other));
  ASSERT_TRUE(repo_->DeleteUserSSHKey(ctx_, "u1", 999999));
  auto theirs = List("u2");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].SSHKeyName, "laptop");
  EXPECT_EQ(theirs[0].PublicKeyBase64, "a2V5Mw==");

  // An empty value keeps the stored one; expiry, flag and creation stay.
  ASSERT_TRUE(repo_->UpdateUserSSHKey(ctx_, before.Id, "u1", "", "bmV3"));
  // The first update changed only the text and this one only the name. Finding both new values
  // afterwards shows that neither call overwrote the other's column.
  ASSERT_TRUE(repo_->UpdateUserSSHKey(ctx_, before.Id, "u1", "work laptop", ""));
  auto after = List("u1")[0];
  EXPECT_EQ(after.SSHKeyName, "work laptop");
  EXPECT_EQ(after.PublicKeyBase64, "bmV3");
  EXPECT_EQ(after.ExpiredAt->UnixMS(), expiry.UnixMS());
  EXPECT_TRUE(after.Enabled);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_GT(after.UpdatedAt, before.UpdatedAt);

  ASSERT_TRUE(repo_->DeleteUserSSHKey(ctx_, "u1", before.Id));
  EXPECT_EQ(Names(List("u1")), (std::vector<std::string>{"desktop"}));
  ASSERT_TRUE(repo_->DeleteAllUserSSHKey(ctx_, "u1"));
  EXPECT_TRUE(List("u1").empty());
  EXPECT_EQ(List("u2").size(), 1u);
}

// u1 has one key of each expiry kind, all enabled, and u2 has a single key that is switched off.
// Each list therefore has to leave out something different.
TEST_P(SSHDBTest, ExpiryAndEnabledFiltersOfTheLists) {
  Create(Key("u1", "never", "YQ=="));
  Create(Key("u1", "expired", "Yg==", InSeconds(-60)));
  Create(Key("u1", "later", "Yw==", InSeconds(3600)));
  Create(Key("u2", "theirs", "ZA=="));
  ASSERT_TRUE(repo_->UpdateUserSSHKeys(ctx_, "u2", false));

  auto live = repo_->ListNonExpiredUserSSHKeys(ctx_, "u1");
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(Names(*live), (std::vector<std::string>{"later", "never"}));
  // A disabled key still counts as not expired.
  auto disabled = repo_->ListNonExpiredUserSSHKeys(ctx_, "u2");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(Names(*disabled), (std::vector<std::string>{"theirs"}));
  EXPECT_EQ(Names(List("u1")), (std::vector<std::string>{"expired", "later", "never"}));

  // The bulk read: enabled keys only, expired ones included, each user once
  // however often named.
  auto bulk = repo_->ListUsersSSHKeys(ctx_, {"u1", "u2", "u1", "nobody"});
  ASSERT_TRUE(bulk) << bulk.error().text();
  EXPECT_EQ(Names(*bulk), (std::vector<std::string>{"expired", "later", "never"}));
  // The flags are swapped, so the same bulk read must now return u2's key alone.
  ASSERT_TRUE(repo_->UpdateUserSSHKeys(ctx_, "u1", false));
  ASSERT_TRUE(repo_->UpdateUserSSHKeys(ctx_, "u2", true));
  bulk = repo_->ListUsersSSHKeys(ctx_, {"u1", "u2"});
  ASSERT_TRUE(bulk);
  EXPECT_EQ(Names(*bulk), (std::vector<std::string>{"theirs"}));
  for (const auto& k : List("u1")) EXPECT_FALSE(k.Enabled) << k.SSHKeyName;
  // No ids means an empty result, not an error and not every key.
  EXPECT_TRUE(repo_->ListUsersSSHKeys(ctx_, {})->empty());
}

// The store asks for 1000 ids at a time, so 2500 ids take two full statements and one of 500. The
// owners of the two keys sit at the very first and very last position: a loop that skipped the
// short last part would lose "last".
TEST_P(SSHDBTest, BulkReadOfMoreIdsThanOneStatementTakes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2500; ++i) ids.push_back("user-" + std::to_string(i));
  Create(Key("user-0", "first", "YQ=="));
  Create(Key("user-2499", "last", "Yg=="));
  auto bulk = repo_->ListUsersSSHKeys(ctx_, ids);
  ASSERT_TRUE(bulk) << bulk.error().text();
  EXPECT_EQ(Names(*bulk), (std::vector<std::string>{"first", "last"}));
}

TEST_P(SSHDBTest, CheckedWritesSeeTheOwnersOtherKeysAndWriteNothingWhenRefused) {
  Create(Key("u1", "a", "YQ=="));
  Create(Key("u1", "b", "Yg=="));
  Create(Key("u2", "c", "Yw=="));
  const int64_t a = List("u1")[0].Id;

  std::vector<std::string> seen;
  // Records what the store passed in and then refuses, so one callback shows both what the check
  // sees and that a refusal stops the write.
  auto refuse = [&](const std::vector<SSHKey>& others) -> Result<void> {
    seen = Names(others);
    return Fail("refused");
  };
  auto created = repo_->CreateCheckedUserSSHKey(ctx_, Key("u1", "new", "ZA=="), refuse);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "refused");
  // A create passes all of the owner's keys, and u2's "c" is not among them.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  auto updated = repo_->UpdateCheckedUserSSHKey(ctx_, a, "u1", "renamed", "ZQ==", refuse);
  ASSERT_FALSE(updated);
  // An update leaves out the key being changed, so only "b" remains.
  EXPECT_EQ(seen, (std::vector<std::string>{"b"}));
  EXPECT_EQ(Names(List("u1")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(List("u1")[0].PublicKeyBase64, "YQ==");

  // No key of that id for that owner: nothing is checked or written.
  seen.clear();
  // The callback would refuse, so success here proves that it was not called.
  ASSERT_TRUE(repo_->UpdateCheckedUserSSHKey(ctx_, List("u2")[0].Id, "u1", "stolen", "ZQ==", refuse));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(List("u2")[0].SSHKeyName, "c");

  auto pass = [](const std::vector<SSHKey>&) -> Result<void> { return Ok(); };
  ASSERT_TRUE(repo_->CreateCheckedUserSSHKey(ctx_, Key("u1", "new", "ZA=="), pass));
  ASSERT_TRUE(repo_->UpdateCheckedUserSSHKey(ctx_, a, "u1", "renamed", "ZQ==", pass));
  // "a" appears under its new name and "new" was added, so the same two calls write once the check
  // agrees.
  EXPECT_EQ(Names(List("u1")), (std::vector<std::string>{"b", "new", "renamed"}));
  // The lock row goes with the user's keys.
  ASSERT_TRUE(repo_->DeleteAllUserSSHKey(ctx_, "u1"));
  // The checked writes above made the lock row; an unchecked create does not.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM ssh_key_owners WHERE user_id = 'u1'"), "0");
}

TEST_P(SSHDBTest, RacingCheckedCreatesOfOneKeyLeaveOneRow) {
  // Each writer stores the key unless the owner has it already. Without the
  // owner's lock several would see no such key and all insert it.
  constexpr int kWriters = 8;
  // "fresh" owns no key at first, so there is no key row to lock and only the lock row can hold
  // the writers apart. "existing" covers an owner who already has an unrelated key.
  for (const std::string user : {"fresh", "existing"}) {
    if (user == "existing") Create(Key(user, "other", "b3RoZXI="));
    std::latch start(kWriters);
    std::atomic<int> stored{0}, refused{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // `i` is captured by value because the loop changes it while the threads run. The rest is
      // captured by reference and outlives the threads, which are joined within the same pass.
      writers.emplace_back([&, i] {
        auto once = [](const std::vector<SSHKey>& others) -> Result<void> {
          for (const auto& k : others) {
            if (k.PublicKeyBase64 == "c2FtZQ==") return Fail("duplicate");
          }
          return Ok();
        };
        // Holds every writer until all eight have arrived, so that their calls overlap as much as
        // possible.
        start.arrive_and_wait();
        auto r = repo_->CreateCheckedUserSSHKey(ctx_, Key(user, "w" + std::to_string(i), "c2FtZQ=="), once);
        (r ? stored : refused)++;
        if (!r) {
          // A deadlock or lock timeout would also count as refused; the text shows that the check
          // was the reason.
          EXPECT_EQ(r.error().text(), "duplicate");
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(stored.load(), 1) << user;
    EXPECT_EQ(refused.load(), kWriters - 1) << user;
    // Counts the rows themselves, so the verdict does not rest only on what the calls reported.
    EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM ssh_key_config WHERE public_key_base64 = 'c2FtZQ==' AND user_id = '" +
                               user + "'"),
              "1")
        << user;
  }
}

// Every TEST_P above runs once for each engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, SSHDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
