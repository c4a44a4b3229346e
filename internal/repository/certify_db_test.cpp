// The certification stores on both engines: sealed names and numbers, the
// order lookup, a passed check over any earlier record, the subject rule of
// manual settings, concurrent first certifications, the refusal to store
// without a data key, and the deletion of a user's data.
#include "internal/repository/certify_db.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::CertifyOrder;
using domain::UserCertifyInfo;

// Sixty-four hexadecimal digits, the same length as the second key used further down to show that
// values do not open under a different one.
constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Gives each test a repository with a working cipher over the database the base class prepares.
// The tests are parameterized, so their statements have to be valid on each engine.
class CertifyDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the repository would be built over a database that was not set up.
    if (HasFatalFailure()) return;
    cipher_ = *certify::DataCipher::FromKeyText(kKey);
    repo_ = std::make_shared<UserCertifyDBRepository>(db_, cipher_);
  }

  // Builds an unfinished order whose certify id follows from its number: "TVEK1" gives "sc-TVEK1".
  // It reads o.OrderID for that, because the parameter has already been moved from.
  static CertifyOrder Order(std::string user, std::string order, std::string name = "张三丰",
                            std::string card = "110101199003071234") {
    CertifyOrder o;
    o.UserID = std::move(user);
    o.OrderID = std::move(order);
    o.RealName = std::move(name);
    o.IDCard = std::move(card);
    o.Channel = "AliPay";
    o.CertifyID = "sc-" + o.OrderID;
    return o;
  }
  // Builds a manual record. The subject has no default, as it decides whether UpdateCertifyInfo
  // accepts the change.
  static UserCertifyInfo Info(std::string user, std::string subject, std::string name = "Acme Ltd",
                              std::string card = "91310000MA1FL0000X") {
    UserCertifyInfo i;
    i.UserID = std::move(user);
    i.Subject = std::move(subject);
    i.RealName = std::move(name);
    i.IDCard = std::move(card);
    return i;
  }
  // Reads the stored text directly, past the repository, so tests can see the sealed form. A
  // failed query is recorded as a test failure and yields an empty string, letting the test run
  // on.
  std::string Query(const std::string& sql) {
    auto v = tdb_->QueryText(sql);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : "";
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<const certify::DataCipher> cipher_;
  std::shared_ptr<UserCertifyDBRepository> repo_;
};

// Covers the round trip through Seal and Open, the form of the values at rest, and both refusals:
// an unknown number and a repeated one.
TEST_P(CertifyDBTest, OrdersAreStoredSealedAndFoundByOrderNumber) {
  ASSERT_TRUE(repo_->CreateCertifyOrder(ctx_, Order("u1", "TVEK1")));
  auto got = repo_->GetCertifyOrder(ctx_, "TVEK1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->UserID, "u1");
  EXPECT_EQ(got->RealName, "张三丰");
  EXPECT_EQ(got->IDCard, "110101199003071234");
  EXPECT_EQ(got->Channel, "AliPay");
  EXPECT_EQ(got->CertifyID, "sc-TVEK1");
  EXPECT_TRUE(got->CreatedAt);
  // CreateCertifyOrder stores the finish time it is given, here none; CertifySuccess is what sets
  // it later.
  EXPECT_FALSE(got->FinishedAt);

  // At rest neither value is readable.
  const std::string name = Query("SELECT real_name FROM certify_orders WHERE order_id = 'TVEK1'");
  const std::string card = Query("SELECT id_card FROM certify_orders WHERE order_id = 'TVEK1'");
  // The same mark that Open looks for when no key is configured.
  EXPECT_TRUE(name.starts_with("v1:")) << name;
  EXPECT_TRUE(card.starts_with("v1:")) << card;
  // "1234" are the last digits of the plain number, so finding them would mean that part of it had
  // been stored readable.
  EXPECT_EQ(card.find("1234"), std::string::npos);

  auto unknown = repo_->GetCertifyOrder(ctx_, "TVEK-none");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(domain::ErrCertifyRecordNotFound())) << unknown.error().text();
  // One order per number.
  EXPECT_FALSE(repo_->CreateCertifyOrder(ctx_, Order("u2", "TVEK1")));
  // The refused order for u2 must leave no row behind.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM certify_orders"), "1");
}

TEST_P(CertifyDBTest, UpdateOrderWritesOnlyTheGivenFields) {
  ASSERT_TRUE(repo_->CreateCertifyOrder(ctx_, Order("u1", "TVEK1")));
  // All fields but the number and the certify id stay empty, which UpdateCertifyOrder takes as
  // "keep".
  CertifyOrder change;
  change.OrderID = "TVEK1";
  change.CertifyID = "sc-new";
  ASSERT_TRUE(repo_->UpdateCertifyOrder(ctx_, change));
  auto got = repo_->GetCertifyOrder(ctx_, "TVEK1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->CertifyID, "sc-new");
  // The update sealed the name and number again, so reading them back also shows that they were
  // sealed under the stored user although the change named none.
  EXPECT_EQ(got->RealName, "张三丰");
  EXPECT_EQ(got->IDCard, "110101199003071234");
  EXPECT_EQ(got->Channel, "AliPay");
}

// Runs CertifySuccess first for a user without a certification, then over an existing record, and
// last for an order that does not exist.
TEST_P(CertifyDBTest, APassedCheckCertifiesTheUserAsAnIndividual) {
  auto none = repo_->GetCertifyInfo(ctx_, "u1");
  ASSERT_TRUE(none) << none.error().text();
  // The default record stands for "not certified": no user id and no creation time.
  EXPECT_EQ(none->UserID, "");
  EXPECT_FALSE(none->CreatedAt);

  ASSERT_TRUE(repo_->CreateCertifyOrder(ctx_, Order("u1", "TVEK1")));
  ASSERT_TRUE(repo_->CertifySuccess(ctx_, Order("u1", "TVEK1")));
  auto info = repo_->GetCertifyInfo(ctx_, "u1");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->RealName, "张三丰");
  EXPECT_EQ(info->IDCard, "110101199003071234");
  EXPECT_EQ(info->Subject, "individual");
  ASSERT_TRUE(info->CreatedAt);
  auto finished = repo_->GetCertifyOrder(ctx_, "TVEK1");
  ASSERT_TRUE(finished->FinishedAt);
  EXPECT_TRUE(Query("SELECT id_card FROM certify_infos WHERE user_id = 'u1'").starts_with("v1:"));

  // A college record becomes individual again with the order's values; its
  // creation time stays. The order's stored values count, not the caller's.
  ASSERT_TRUE(tdb_->Execute("UPDATE certify_infos SET subject = 'college' WHERE user_id = 'u1'"));
  ASSERT_TRUE(repo_->CreateCertifyOrder(ctx_, Order("u1", "TVEK2", "李四", "220101199003071111")));
  // The forged name and number reach the repository but must be ignored, since only the order
  // number of the argument is used.
  ASSERT_TRUE(repo_->CertifySuccess(ctx_, Order("u1", "TVEK2", "forged", "forged")));
  auto again = repo_->GetCertifyInfo(ctx_, "u1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Subject, "individual");
  EXPECT_EQ(again->RealName, "李四");
  EXPECT_EQ(again->IDCard, "220101199003071111");
  // Equal creation times show that the second pass updated the row and did not replace it.
  EXPECT_EQ(again->CreatedAt->UnixMS(), info->CreatedAt->UnixMS());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM certify_infos"), "1");

  auto missing = repo_->CertifySuccess(ctx_, Order("u1", "TVEK-none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrCertifyRecordNotFound()));
}

// Walks the subject rule case by case. A refused change must leave subject, name and number as
// they were; an accepted one must write the new name and number.
TEST_P(CertifyDBTest, ManualSettingsFollowTheSubjectRule) {
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no record
    const char* subject;
    bool refused;
    const char* want_subject;
  } cases[] = {
      {"first record", nullptr, "enterprise", false, "enterprise"},
      {"individual to college", "individual", "college", false, "college"},
      {"enterprise rewritten as enterprise", "enterprise", "enterprise", false, "enterprise"},
      {"enterprise to college", "enterprise", "college", true, "enterprise"},
      {"college to enterprise", "college", "enterprise", true, "college"},
      {"individual with no subject keeps it", "individual", "", false, "individual"},
      {"college with no subject", "college", "", true, "college"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // Each case gets its own user, m0 to m6, so no record carries over into the next case.
    const std::string user = "m" + std::to_string(n++);
    if (tc.existing) {
      // Seeds the record with CreateCertifyInfo, which applies no subject rule and can therefore
      // set up any starting state.
      ASSERT_TRUE(repo_->CreateCertifyInfo(ctx_, Info(user, tc.existing, "Old", "OLD0000000000")));
    }
    auto r = repo_->UpdateCertifyInfo(ctx_, Info(user, tc.subject, "New Co", "NEW0000000001"));
    // Read back before the result is judged, because refused cases are checked against the stored
    // row as well.
    auto info = repo_->GetCertifyInfo(ctx_, user);
    ASSERT_TRUE(info) << tc.name << ": " << info.error().text();
    EXPECT_EQ(info->Subject, tc.want_subject) << tc.name;
    if (tc.refused) {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().text(), "unable to change certify info") << tc.name;
      EXPECT_EQ(info->RealName, "Old") << tc.name;
      EXPECT_EQ(info->IDCard, "OLD0000000000") << tc.name;
    } else {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().text();
      EXPECT_EQ(info->RealName, "New Co") << tc.name;
      EXPECT_EQ(info->IDCard, "NEW0000000001") << tc.name;
    }
  }
  // Empty values leave the stored ones.
  ASSERT_TRUE(repo_->UpdateCertifyInfo(ctx_, Info("m0", "enterprise", "", "NEW0000000002")));
  auto kept = repo_->GetCertifyInfo(ctx_, "m0");
  EXPECT_EQ(kept->RealName, "New Co");
  EXPECT_EQ(kept->IDCard, "NEW0000000002");
}

// Several first certifications of one user at once: one row, and none of
// them fails on the primary key.
TEST_P(CertifyDBTest, ConcurrentFirstCertificationsLeaveOneRow) {
  constexpr int kWriters = 8;
  // The orders are created beforehand, so the threads compete only for the certification row.
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(repo_->CreateCertifyOrder(ctx_, Order("racer", "TVEK" + std::to_string(i))));
  }
  // Holds the writers until all eight have arrived, which makes it likely that several find no row
  // and try to insert one.
  std::latch start(kWriters);
  // Sized before the threads start; each thread writes only its own element, so no lock is needed,
  // and the elements are read after the joins.
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Writers 0, 2, 4 and 6 pass a check and set individual; the odd ones set enterprise by
      // hand. This way both insert paths, the upsert and the insert-if-absent, meet on the same
      // key.
      auto r = i % 2 == 0 ? repo_->CertifySuccess(Context::Background(), Order("racer", "TVEK" + std::to_string(i)))
                          : repo_->UpdateCertifyInfo(Context::Background(), Info("racer", "enterprise"));
      // A manual setting may meet an individual record or an enterprise one:
      // both are allowed; only "unable to change" after a pass is not.
      if (!r) errors[i] = r.error().text();
    });
  }
  for (auto& t : writers) t.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(errors[i], "") << "writer " << i;
  EXPECT_EQ(Query("SELECT COUNT(*) FROM certify_infos WHERE user_id = 'racer'"), "1");
}

TEST_P(CertifyDBTest, WithoutADataKeyNothingIsStoredAndSealedValuesStayClosed) {
  // Stored with the key first, so that the repository without one has sealed values to stumble
  // over.
  ASSERT_TRUE(repo_->CreateCertifyOrder(ctx_, Order("u1", "TVEK1")));
  ASSERT_TRUE(repo_->CertifySuccess(ctx_, Order("u1", "TVEK1")));
  auto keyless = std::make_shared<UserCertifyDBRepository>(db_, nullptr);
  EXPECT_FALSE(keyless->CanStoreForTest());

  // The assertion in the lambda leaves only the lambda when it fails, so the remaining writes are
  // still tried.
  auto check = [](const Result<void>& r, const char* what) {
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().Is(ErrCertifyDataKeyMissing())) << what << ": " << r.error().text();
  };
  check(keyless->CreateCertifyOrder(ctx_, Order("u2", "TVEK2")), "order");
  check(keyless->CreateCertifyInfo(ctx_, Info("u2", "college")), "create info");
  check(keyless->UpdateCertifyInfo(ctx_, Info("u2", "college")), "update info");
  // This order exists, so the failure comes from the missing key and not from an unknown number.
  check(keyless->CertifySuccess(ctx_, Order("u1", "TVEK1")), "certify success");
  // The counts still match the one order and one record written with the key.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM certify_orders"), "1");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM certify_infos"), "1");

  auto sealed = keyless->GetCertifyInfo(ctx_, "u1");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().Is(ErrCertifyDataKeyMissing()));
  // Without a row there is nothing to open, so the lookup succeeds with the default record even
  // without a key.
  EXPECT_TRUE(keyless->GetCertifyInfo(ctx_, "nobody"));

  // Under another key the values do not open either, and the error says so
  // without showing them.
  auto other = std::make_shared<UserCertifyDBRepository>(db_, *certify::DataCipher::FromKeyText(std::string(64, 'b')));
  auto wrong = other->GetCertifyInfo(ctx_, "u1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "stored certification data does not open under the configured key");
}

// Shows that sealing is tied to the user: a number sealed under "id_card:alice" is copied into
// bob's row, where it is opened under "id_card:bob" and must fail. Both rows were written with the
// same key, so the key is not the cause.
TEST_P(CertifyDBTest, SealedValuesMovedToAnotherUsersRowDoNotOpen) {
  ASSERT_TRUE(repo_->UpdateCertifyInfo(ctx_, Info("alice", "enterprise")));
  ASSERT_TRUE(repo_->UpdateCertifyInfo(ctx_, Info("bob", "enterprise", "Bob Co", "BOB0000000000")));
  const std::string alice_card = Query("SELECT id_card FROM certify_infos WHERE user_id = 'alice'");
  ASSERT_TRUE(tdb_->Execute("UPDATE certify_infos SET id_card = '" + alice_card + "' WHERE user_id = 'bob'"));
  EXPECT_FALSE(repo_->GetCertifyInfo(ctx_, "bob"));
  // Her own row was only read from, so it still opens.
  EXPECT_TRUE(repo_->GetCertifyInfo(ctx_, "alice"));
}

// Gives two users the same data, two orders each with one of them passed, so that a delete
// reaching too far would show in the other user's counts.
TEST_P(CertifyDBTest, DeletingAUsersDataLeavesOtherUsers) {
  for (const char* user : {"gone", "kept"}) {
    ASSERT_TRUE(repo_->CreateCertifyOrder(ctx_, Order(user, std::string("TVEK-") + user + "-1")));
    ASSERT_TRUE(repo_->CreateCertifyOrder(ctx_, Order(user, std::string("TVEK-") + user + "-2")));
    ASSERT_TRUE(repo_->CertifySuccess(ctx_, Order(user, std::string("TVEK-") + user + "-1")));
  }
  ASSERT_TRUE(repo_->DeleteUserCertifyData(ctx_, "gone"));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM certify_orders WHERE user_id = 'gone'"), "0");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM certify_infos WHERE user_id = 'gone'"), "0");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM certify_orders WHERE user_id = 'kept'"), "2");
  EXPECT_EQ(repo_->GetCertifyInfo(ctx_, "kept")->Subject, "individual");
  // Again, for a user without data: nothing to do, no error.
  EXPECT_TRUE(repo_->DeleteUserCertifyData(ctx_, "gone"));
  // An empty user id is an error, unlike a user without data.
  EXPECT_FALSE(repo_->DeleteUserCertifyData(ctx_, ""));
}

// Runs every test above once for each engine in AllEngines(), with the engine in the test's name
// so that a failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Engines, CertifyDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
