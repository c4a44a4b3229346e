// The certification service over the real stores on both engines and the
// face-verification stand-in: an order is stored only after both platform
// steps, a check certifies only on a verified pass, another user's order
// costs no platform call, and with the feature off (or no data key) orders
// are refused before anything happens.
#include "internal/service/user_certify_service.h"

#include <gtest/gtest.h>

#include "internal/repository/certify_db.h"
#include "standins/face-verify/face_verify.h"
#include "test/support/migrated_database_test.h"

namespace orvane::service {
namespace {

using certify::ali::RsaKey;
using standins::faceverify::FaceVerify;

// The store's cipher and Conf() share this text, so the service and the store agree on a usable
// key.
constexpr char kDataKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Made once per process, since generating RSA keys is slow. The first pair is the application's
// and the second the platform's; the configuration gets the private half of the first and the
// public half of the second.
const std::pair<std::shared_ptr<const RsaKey>, std::shared_ptr<const RsaKey>>& Keys() {
  static const auto keys = std::make_pair(*certify::ali::GenerateRsaKey(), *certify::ali::GenerateRsaKey());
  return keys;
}

// Joins the real service, client and store with a local platform, so signing, timeouts and sealed
// storage take part in each test.
class UserCertifyServiceTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    platform_ = std::make_unique<FaceVerify>("app-1", Keys().first, Keys().second);
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    ASSERT_TRUE(platform_->Start("127.0.0.1", 0));
    repo_ = std::make_shared<repository::UserCertifyDBRepository>(db_, *certify::DataCipher::FromKeyText(kDataKey));
    // Conf() reads the port, so the platform must be running before the service is built.
    service_ = NewUserCertifyService(Conf(), repo_);
    // With the feature off, orders would be refused for the wrong reason and the refusal tests
    // could pass without testing anything.
    ASSERT_TRUE(service_->Enabled());
  }

  // A complete configuration that turns the feature on. The feature-off test starts from it and
  // breaks one thing at a time.
  config::Config Conf() const {
    config::Config c;
    c.featureGates = {"IsCSP"};
    c.userCertify.enabled = true;
    c.userCertify.dataKey = kDataKey;
    config::AliConfig ali;
    ali.appID = "app-1";
    ali.appPrivateKey = Keys().first->PrivatePem();
    ali.alipayPublicKey = Keys().second->PublicPem();
    ali.gatewayUrl = "http://127.0.0.1:" + std::to_string(platform_->port()) + "/gateway.do";
    // Keeps the tests with a hanging platform short, as each call gives up after a second.
    ali.timeoutSeconds = 1;
    c.userCertify.alipay = ali;
    return c;
  }

  static domain::CertifyOrder Order(const std::string& user, const std::string& number) {
    domain::CertifyOrder o;
    o.UserID = user;
    o.RealName = "张三丰";
    o.IDCard = "110101199003071234";
    o.OrderID = number;
    o.Channel = "AliPay";
    return o;
  }
  // The count is returned as text, so tests compare with "0" or "1". A failed query gives an empty
  // string, which matches neither.
  std::string Count(const char* table) {
    auto n = tdb_->QueryText(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : "";
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<FaceVerify> platform_;
  std::shared_ptr<repository::UserCertifyDBRepository> repo_;
  std::shared_ptr<UserCertifyService> service_;
};

TEST_P(UserCertifyServiceTest, AnOrderIsCertifiedOnceThePlatformReportsAPass) {
  auto created = service_->CreateCertifyOrder(ctx_, Order("u1", "TVEK1"));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->first, "TVEK1");
  // The address is the gateway with a query string, to be opened by the user.
  EXPECT_TRUE(created->second.starts_with(Conf().userCertify.alipay->gatewayUrl + "?")) << created->second;
  auto kept = platform_->Certifications();
  ASSERT_EQ(kept.size(), 1u);
  auto stored = repo_->GetCertifyOrder(ctx_, "TVEK1");
  ASSERT_TRUE(stored) << stored.error().text();
  // The stored id must be the one the platform issued, otherwise a later check would ask about
  // another certification.
  EXPECT_EQ(stored->CertifyID, kept[0].certify_id);
  // The number is sealed in the store, so reading it back in clear shows that sealing and opening
  // fit together.
  EXPECT_EQ(stored->IDCard, "110101199003071234");

  // The platform has no pass yet: the check must fail, and neither a finish time nor a record may
  // appear.
  auto early = service_->CheckCertify(ctx_, "TVEK1", "u1");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "certify failed");
  EXPECT_FALSE(repo_->GetCertifyOrder(ctx_, "TVEK1")->FinishedAt);
  EXPECT_EQ(Count("certify_infos"), "0");

  ASSERT_TRUE(platform_->SetPassed(kept[0].certify_id, true));
  auto passed = service_->CheckCertify(ctx_, "TVEK1", "u1");
  ASSERT_TRUE(passed) << passed.error().text();
  EXPECT_TRUE(*passed);
  auto info = service_->GetCertifyInfo(ctx_, "u1");
  ASSERT_TRUE(info) << info.error().text();
  // The test never sets this subject, so it comes from the certifying write itself.
  EXPECT_EQ(info->Subject, "individual");
  EXPECT_EQ(info->RealName, "张三丰");
  // The same check that creates the record also marks the order finished.
  EXPECT_TRUE(repo_->GetCertifyOrder(ctx_, "TVEK1")->FinishedAt);
}

// Another user's order, like an unknown one, is refused before the
// platform is asked: a hanging platform would otherwise show in the error.
TEST_P(UserCertifyServiceTest, OnlyTheOwnerChecksAnOrder) {
  ASSERT_TRUE(service_->CreateCertifyOrder(ctx_, Order("u1", "TVEK1")));
  // The order has already passed, so only the ownership rule can stop the check by "u2".
  ASSERT_TRUE(platform_->SetPassed(platform_->Certifications()[0].certify_id, true));
  platform_->SetHang(true);
  for (const auto& [order, user] : {std::pair{"TVEK1", "u2"}, std::pair{"TVEK-none", "u1"}}) {
    auto r = service_->CheckCertify(ctx_, order, user);
    ASSERT_FALSE(r) << order << " " << user;
    EXPECT_TRUE(r.error().Is(domain::ErrCertifyRecordNotFound())) << r.error().text();
  }
  platform_->SetHang(false);
  EXPECT_EQ(Count("certify_infos"), "0");
  // The counterpart: once the platform answers again, the owner's check succeeds, so the refusals
  // above were not caused by a broken order.
  EXPECT_TRUE(service_->CheckCertify(ctx_, "TVEK1", "u1"));
}

// Whatever goes wrong with the platform, nothing is written.
TEST_P(UserCertifyServiceTest, PlatformFailuresWriteNothing) {
  ASSERT_TRUE(service_->CreateCertifyOrder(ctx_, Order("u1", "TVEK1")));
  // With a pass in place, the check of TVEK1 would succeed if the platform behaved, so each
  // failure below is due to the arranged fault.
  ASSERT_TRUE(platform_->SetPassed(platform_->Certifications()[0].certify_id, true));
  // Each case switches on one fault and switches it off again, and names a part of the error that
  // only this fault should produce.
  struct Case {
    const char* name;
    std::function<void()> arrange, undo;
    const char* error_part;
  } cases[] = {
      {"refusal", [&] { platform_->SetError("40004", "Business Failed", "X", "x"); }, [&] { platform_->ClearError(); },
       "Business Failed"},
      {"bad answer signature", [&] { platform_->SetBadSignature(true); }, [&] { platform_->SetBadSignature(false); },
       "signature"},
      {"no answer", [&] { platform_->SetHang(true); }, [&] { platform_->SetHang(false); }, "did not answer"},
  };
  for (const auto& tc : cases) {
    tc.arrange();
    // The number TVEK2 can be reused in each case because none of them gets as far as storing it.
    auto created = service_->CreateCertifyOrder(ctx_, Order("u1", "TVEK2"));
    ASSERT_FALSE(created) << tc.name;
    EXPECT_NE(created.error().text().find(tc.error_part), std::string::npos) << tc.name << ": " << created.error().text();
    auto checked = service_->CheckCertify(ctx_, "TVEK1", "u1");
    ASSERT_FALSE(checked) << tc.name;
    // Undone before the next case, so that faults do not add up and hide one another.
    tc.undo();
    // The one order is TVEK1 from the start of the test.
    EXPECT_EQ(Count("certify_orders"), "1") << tc.name;
    EXPECT_EQ(Count("certify_infos"), "0") << tc.name;
  }
}

TEST_P(UserCertifyServiceTest, WithTheFeatureOffOrdersAreRefusedAndRecordsStillWork) {
  // Each change breaks a single condition of the feature switch. The first puts in another gate
  // name, which shows that a non-empty gate list is not enough.
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
  } cases[] = {
      {"no IsCSP gate", [](config::Config& c) { c.featureGates = {"UserCertify"}; }},
      {"not enabled", [](config::Config& c) { c.userCertify.enabled = false; }},
      {"no data key", [](config::Config& c) { c.userCertify.dataKey.clear(); }},
      {"malformed data key", [](config::Config& c) { c.userCertify.dataKey = "short"; }},
      {"no platform settings", [](config::Config& c) { c.userCertify.alipay.reset(); }},
      {"platform key does not load", [](config::Config& c) { c.userCertify.alipay->alipayPublicKey = "x"; }},
  };
  platform_->SetHang(true);  // a platform call would show as "did not answer"
  int n = 0;
  for (const auto& tc : cases) {
    config::Config c = Conf();
    tc.change(c);
    // Uses the store of the fixture, which still has its valid key, so records stay readable and
    // writable when the service's own key setting is missing or malformed.
    auto off = NewUserCertifyService(c, repo_);
    EXPECT_FALSE(off->Enabled()) << tc.name;
    auto created = off->CreateCertifyOrder(ctx_, Order("u1", "TVEK" + std::to_string(n)));
    ASSERT_FALSE(created) << tc.name;
    EXPECT_TRUE(created.error().Is(ErrCertifyDisabled())) << tc.name << ": " << created.error().text();
    // No such order exists, so a lookup would report an unknown record. Getting the disabled error
    // shows that the service refuses before it reads the store.
    auto checked = off->CheckCertify(ctx_, "TVEK0", "u1");
    ASSERT_FALSE(checked) << tc.name;
    EXPECT_TRUE(checked.error().Is(ErrCertifyDisabled())) << tc.name;

    // The increment here gives each case its own user, m0 to m5, so a record left by an earlier
    // case cannot satisfy the check below.
    const std::string user = "m" + std::to_string(n++);
    domain::UserCertifyInfo info;
    info.UserID = user;
    info.RealName = "Acme";
    info.IDCard = "91310000MA1FL0000X";
    info.Subject = "enterprise";
    EXPECT_TRUE(off->UpdateCertifyInfo(ctx_, info)) << tc.name;
    EXPECT_EQ(off->GetCertifyInfo(ctx_, user)->Subject, "enterprise") << tc.name;
  }
  platform_->SetHang(false);
  // Six refused orders must leave no row behind.
  EXPECT_EQ(Count("certify_orders"), "0");
}

// Runs the tests on each engine, as the records and sealed values pass through real columns.
INSTANTIATE_TEST_SUITE_P(Engines, UserCertifyServiceTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::service
