// The access-token store on both engines: the record round trip with and
// without expiry, per-user scoping of every write, exact and race-proof name
// uniqueness, and the records the token verifier reads.
#include "internal/repository/access_token_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/infra/errs/code_error.h"
#include "internal/repository/access_token_records.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

constexpr const char* kAlice = "6f1b7c9e-0000-4000-8000-00000000a11c";
constexpr const char* kBob = "6f1b7c9e-0000-4000-8000-000000000b0b";

// Builds a 36-character UUID-shaped id by padding n with zeros to 12 digits, so 7 ends in
// 000000000007. n must be non-negative and have at most 12 digits, because the padding length is
// unsigned.
std::string TokenId(int n) {
  std::string digits = std::to_string(n);
  return "0d7a8e44-1111-4222-8333-" + std::string(12 - digits.size(), '0') + digits;
}

// Gives each test a repository over the migrated database that the base fixture sets up.
class AccessTokenDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // repository would be built on a database that may not be there.
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<AccessTokenDBRepository>(db_);
  }

  std::string Count(const std::string& where = "1 = 1") {
    auto n = tdb_->QueryText("SELECT COUNT(*) FROM access_token_infos WHERE " + where);
    EXPECT_TRUE(n) << n.error().text();
    // EXPECT_TRUE does not stop the test, so a failed query yields an empty text, which matches
    // none of the expected counts.
    return n ? *n : "";
  }

  std::vector<std::string> Names(const std::string& user) {
    std::vector<std::string> out;
    auto rows = repo_->ListUserAccessTokenInfos(ctx_, user);
    EXPECT_TRUE(rows) << rows.error().text();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Name);
    }
    // The store's SELECT has no ORDER BY, so the names are sorted to make comparisons independent
    // of the engine's row order.
    std::sort(out.begin(), out.end());
    return out;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<AccessTokenDBRepository> repo_;
};

// The -1 case shows that only zero means no expiry: one millisecond before 1970 is stored and read
// back like any other time. The value ending in 123 shows that milliseconds survive.
TEST_P(AccessTokenDBTest, RecordsRoundTripWithTheirExpiry) {
  // Leaves one second of slack for the creation-time check below.
  const int64_t before = types::Time::Now().UnixMS() - 1000;
  struct Case {
    const char* name;
    int64_t expiredAt;
    bool enabled;
  } cases[] = {
      {"no expiry", 0, true},
      {"milliseconds", 1900000000123, true},
      {"already past", -1, true},
      {"seconds-sized value", 86400, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = TokenId(++n);
    ASSERT_TRUE(repo_->CreateUserAccessTokenInfo(ctx_, id, kAlice, c.name, c.expiredAt, c.enabled));
    auto got = repo_->GetAccessTokenInfo(ctx_, id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Id, id);
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->UserId, kAlice);
    EXPECT_EQ(got->Enabled, c.enabled);
    EXPECT_GE(got->CreatedAt.UnixMS(), before);
    // Holds exactly because the store writes one clock reading to both columns.
    EXPECT_EQ(got->UpdatedAt.UnixMS(), got->CreatedAt.UnixMS());
    ASSERT_EQ(got->ExpiredAt.has_value(), c.expiredAt != 0);
    if (c.expiredAt != 0) {
      EXPECT_EQ(got->ExpiredAt->UnixMS(), c.expiredAt);
    }
  }
  // Only the first case passed zero, so one of the four rows holds NULL.
  EXPECT_EQ(Count("expired_at IS NULL"), "1");
  EXPECT_EQ(Names(kAlice).size(), 4u);
  EXPECT_TRUE(Names(kBob).empty());

  auto missing = repo_->GetAccessTokenInfo(ctx_, TokenId(99));
  ASSERT_FALSE(missing);
  // AccessTokenRecords::Find relies on this code to report an unknown id as no record.
  EXPECT_EQ(missing.error().text(), "Code: AT001, Message: , Detail: not found access token info");
}

TEST_P(AccessTokenDBTest, NamesAreUniquePerUserAndCompareExactly) {
  ASSERT_TRUE(repo_->CreateUserAccessTokenInfo(ctx_, TokenId(1), kAlice, "ci", 0, true));
  auto clash = repo_->CreateUserAccessTokenInfo(ctx_, TokenId(2), kAlice, "ci", 0, true);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "Code: AT003, Message: , Detail: name exited");
  // Another user's name, and names that differ in letter case or a trailing
  // blank, are other names.
  for (auto [id, user, name] : {std::tuple{3, kBob, "ci"}, std::tuple{4, kAlice, "CI"}, std::tuple{5, kAlice, "ci "},
                                std::tuple{6, kAlice, ""}}) {
    EXPECT_TRUE(repo_->CreateUserAccessTokenInfo(ctx_, TokenId(id), user, name, 0, true)) << "'" << name << "'";
  }
  // Byte order: the empty name first, capitals before small letters, and "ci" before the longer
  // "ci ".
  EXPECT_EQ(Names(kAlice), (std::vector<std::string>{"", "CI", "ci", "ci "}));
  // A reused id is refused too, and changes nothing.
  EXPECT_FALSE(repo_->CreateUserAccessTokenInfo(ctx_, TokenId(1), kBob, "other", 0, true));
  // The first "ci" and the four creations in the loop make five; the two refused ones add nothing.
  EXPECT_EQ(Count(), "5");
}

// The long name passes the range check and has to be refused by the database, whereas the three
// expiries are refused before any SQL runs. Two of them lie one millisecond outside the limits.
TEST_P(AccessTokenDBTest, RefusedValuesLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string tokenName;
    int64_t expiredAt;
  } cases[] = {
      {"name longer than the column", std::string(300, 'n'), 0},
      {"expiry past year 9999", "far", 253402300800000},
      {"expiry before year 1000", "early", -30610224000001},
      {"largest expiry", "max", INT64_MAX},
  };
  // One id can serve all the cases because none of them may leave a row behind.
  for (const auto& c : cases) {
    EXPECT_FALSE(repo_->CreateUserAccessTokenInfo(ctx_, TokenId(7), kAlice, c.tokenName, c.expiredAt, true)) << c.name;
  }
  EXPECT_EQ(Count(), "0");
  // The edges of the range are kept.
  ASSERT_TRUE(repo_->CreateUserAccessTokenInfo(ctx_, TokenId(8), kAlice, "last", 253402300799999, true));
  EXPECT_EQ(repo_->GetAccessTokenInfo(ctx_, TokenId(8))->ExpiredAt->UnixMS(), 253402300799999);
}

TEST_P(AccessTokenDBTest, WritesTouchOnlyTheNamedUsersRecords) {
  ASSERT_TRUE(repo_->CreateUserAccessTokenInfo(ctx_, TokenId(1), kAlice, "a1", 0, true));
  ASSERT_TRUE(repo_->CreateUserAccessTokenInfo(ctx_, TokenId(2), kAlice, "a2", 0, true));
  ASSERT_TRUE(repo_->CreateUserAccessTokenInfo(ctx_, TokenId(3), kBob, "b1", 0, true));

  // Another user's id, or an id that does not exist: nothing, and no error.
  EXPECT_TRUE(repo_->DeleteUserAccessTokenInfo(ctx_, kAlice, TokenId(3)));
  EXPECT_TRUE(repo_->DeleteUserAccessTokenInfo(ctx_, kAlice, TokenId(42)));
  EXPECT_EQ(Count(), "3");

  // Keyed by id, since the two listings need not come back in the same order.
  std::map<std::string, int64_t> created;
  const auto before = repo_->ListUserAccessTokenInfos(ctx_, kAlice).value();
  for (const auto& r : before) created[r.Id] = r.CreatedAt.UnixMS();
  ASSERT_TRUE(repo_->UpdateUserAccessTokenInfos(ctx_, kAlice, false));
  const auto after = repo_->ListUserAccessTokenInfos(ctx_, kAlice).value();
  for (const auto& r : after) {
    EXPECT_FALSE(r.Enabled) << r.Name;
    // Not strictly greater, because the update can fall in the same millisecond as the creation.
    EXPECT_GE(r.UpdatedAt.UnixMS(), created[r.Id]);
    EXPECT_EQ(r.CreatedAt.UnixMS(), created[r.Id]);
  }
  // Indexing the map in the loop would have added an entry for an unknown id, so a size of two
  // also shows that the second listing brought no new one.
  EXPECT_EQ(created.size(), 2u);
  // Bob's token was created enabled and must not follow the change to Alice's.
  EXPECT_TRUE(repo_->GetAccessTokenInfo(ctx_, TokenId(3))->Enabled);
  ASSERT_TRUE(repo_->UpdateUserAccessTokenInfos(ctx_, kAlice, true));
  EXPECT_TRUE(repo_->GetAccessTokenInfo(ctx_, TokenId(2))->Enabled);

  ASSERT_TRUE(repo_->DeleteUserAccessTokenInfo(ctx_, kAlice, TokenId(1)));
  EXPECT_EQ(Names(kAlice), (std::vector<std::string>{"a2"}));
  ASSERT_TRUE(repo_->DeleteUserAccessTokenInfos(ctx_, kAlice));
  EXPECT_TRUE(Names(kAlice).empty());
  EXPECT_EQ(Names(kBob), (std::vector<std::string>{"b1"}));
}

// Racing creations of one name: a check-then-insert would let several pass.
TEST_P(AccessTokenDBTest, ConcurrentCreationsOfOneNameLeaveOneRecord) {
  // Each writer uses its own id, 100 to 123, so the shared name is the only thing they can clash
  // on.
  constexpr int kWriters = 24;
  std::latch start(kWriters);
  // Sized before the threads start, so each writes only its own element and no lock is needed. The
  // texts are read after the joins, and an empty one means the creation succeeded.
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // Holds each thread until all 24 have arrived, so that the inserts overlap as much as
      // possible.
      start.arrive_and_wait();
      auto r = repo_->CreateUserAccessTokenInfo(Context::Background(), TokenId(100 + i), kAlice, "deploy", 0, true);
      if (!r) errors[i] = r.error().text();
    });
  }
  for (auto& t : writers) t.join();
  int ok = 0;
  for (const auto& e : errors) {
    if (e.empty()) {
      ++ok;
    } else {
      // A loser must see the name clash, not a raw database error such as a deadlock or a lock
      // timeout.
      EXPECT_EQ(e, "Code: AT003, Message: , Detail: name exited");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Count(), "1");
}

TEST_P(AccessTokenDBTest, TheVerifierReadsLiveRecordsAndNoticesTheirLoss) {
  AccessTokenRecords records(repo_);
  // Created disabled, so Find returns the record without reading the user's groups; it reads them
  // only for an enabled record whose owner is the token's subject.
  ASSERT_TRUE(repo_->CreateUserAccessTokenInfo(ctx_, TokenId(1), kAlice, "a1", 1900000000123, false));
  openapi::AccessToken token;
  token.id = TokenId(1);
  token.subject = kAlice;

  auto found = records.Find(ctx_, token);
  ASSERT_TRUE(found) << found.error().text();
  // Two layers are checked: the outer result says whether the store answered, the inner optional
  // whether it has a record.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->user_id, kAlice);
  EXPECT_FALSE((*found)->enabled);
  EXPECT_EQ((*found)->expires_at_ms, 1900000000123);

  ASSERT_TRUE(repo_->DeleteUserAccessTokenInfos(ctx_, kAlice));
  auto gone = records.Find(ctx_, token);
  // The store answers AT001 for the deleted id, and Find turns that into a success holding no
  // record.
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(gone->has_value());

  // A store that cannot answer is an error, never "no record" or a record.
  db_->Close();
  // Closing the database makes the lookup fail with an error other than AT001, which Find passes
  // on. This comes last because the repository cannot be used afterwards.
  EXPECT_FALSE(records.Find(ctx_, token));
  auto listed = repo_->ListUserAccessTokenInfos(ctx_, kAlice);
  ASSERT_FALSE(listed);
  // Listing hides the cause, so a closed database reads here like a missing record; Find is not
  // affected because it goes through GetAccessTokenInfo.
  EXPECT_EQ(listed.error().text(), "Code: AT001, Message: , Detail: not found access token info");
}

// Runs each test above once per engine that AllEngines returns, with the engine in the test's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, AccessTokenDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
