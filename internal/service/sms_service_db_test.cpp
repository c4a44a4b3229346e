// The SMS service over the real stores: accounts in the identity-server
// stand-in (in process), the SMS tables on both engines, and the provider
// stand-in behind the cloud channel. What the service completes (number and
// user name from the account, channel, provider template) and what it
// refuses before anything is sent or stored.
#include "internal/service/sms_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/repository/sms_db.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/repository/user_keycloak.h"
#include "standins/sms-provider/sms_provider.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace {

using domain::Sms;
using Json = nlohmann::json;

// Puts the service over a real user store and a real SMS store, so a test can compare what the
// provider received with what the sms table holds. ann_ has a phone number and bob_ has none,
// which decides whether a record without a number can be completed.
class SmsServiceTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the set-up would go on over a half-built fixture. The same holds for identity_.Start below.
    if (HasFatalFailure()) return;
    identity_.Start();
    if (HasFatalFailure()) return;
    // Port 0 lets the system choose a free port; the channel's address below is built from
    // provider_.port(), so the provider has to start first.
    ASSERT_TRUE(provider_.Start("127.0.0.1", 0));
    users_ = std::make_shared<repository::UserKeycloak>(identity_.client(), testsupport::ProductKeycloakConfig());
    auto ann = users_->CreateUser(ctx_, "ann", "E2e-Passw0rd!", "", false, {{"phoneNumber", "+8613800000001"}});
    ASSERT_TRUE(ann) << ann.error().text();
    ann_ = *ann;
    auto bob = users_->CreateUser(ctx_, "bob", "E2e-Passw0rd!", "", false, {});
    ASSERT_TRUE(bob) << bob.error().text();
    bob_ = *bob;

    config::SMSConfig conf;
    conf.aliyun = config::AliyunConfig{"http://127.0.0.1:" + std::to_string(provider_.port()), "key-id",
                                       "key-secret", "Orvane"};
    store_ = std::make_shared<repository::SmsRepository>(db_, conf);
    svc_ = std::make_shared<SmsService>(store_, users_);
    // The only channel row: on for verification and notification, off for marketing. Tests set one
    // of these columns to 0 to take the channel away for that type.
    Exec("INSERT INTO sms_channels (name, verification, verification_priority, notification, notification_priority, "
         "marketing, marketing_priority) VALUES ('aliyun', 1, 10, 1, 10, 0, 0)");
    // Maps the names callers use to the provider's codes. "farewell" has no row, and the refusal
    // test relies on that.
    Exec("INSERT INTO sms_templates (template, channel, channel_template, enable) VALUES "
         "('verification-code', 'aliyun', 'SMS_CODE', 1), ('welcome', 'aliyun', 'SMS_WELCOME', 1)");
  }
  void TearDown() override { identity_.Close(); }

  // The assertion leaves only this helper: a failed statement marks the test as failed, but the
  // test body carries on.
  void Exec(const std::string& sql) { ASSERT_TRUE(tdb_->Execute(sql)) << sql; }
  // A failed query gives "<error>" instead of reading an absent value, so the caller's comparison
  // fails with a readable text.
  std::string Query(const std::string& sql) {
    auto r = tdb_->QueryText(sql);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "<error>";
  }

  // Leaves Phone and Channel unset, so the service has to fill both in.
  Sms Note(const std::string& user, const std::string& tmpl, std::map<std::string, std::string> vars = {}) {
    Sms s;
    s.UserId = user;
    s.Type = std::string(domain::kSmsTypeNotification);
    s.Template = tmpl;
    s.TemplateVars = std::move(vars);
    return s;
  }

  Context ctx_ = Context::Background();
  // Holds the same key pair as the channel configuration in SetUp; the two must be changed
  // together.
  standins::sms::SmsProvider provider_{{{"key-id", "key-secret"}}};
  std::shared_ptr<repository::UserKeycloak> users_;
  std::shared_ptr<repository::SmsRepository> store_;
  std::shared_ptr<SmsService> svc_;
  std::string ann_, bob_;
};

TEST_P(SmsServiceTest, TemplateMessageGoesToTheAccountsNumberWithItsName) {
  // The three sends differ only in the username variable: empty is filled with "ann", a given
  // value is kept, and an absent one stays absent.
  ASSERT_TRUE(svc_->SendTemplateSms(ctx_, Note(ann_, "welcome", {{"username", ""}, {"site", "x"}})));
  ASSERT_TRUE(svc_->SendTemplateSms(ctx_, Note(ann_, "welcome", {{"username", "Dr. Ann"}})));
  ASSERT_TRUE(svc_->SendTemplateSms(ctx_, Note(ann_, "welcome")));
  auto got = provider_.Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].phone_numbers, "+8613800000001");
  EXPECT_EQ(got[0].template_code, "SMS_WELCOME");
  // Compared as raw text, so key order counts: "site" comes before "username" although the test
  // passes them the other way round.
  EXPECT_EQ(got[0].template_param, R"({"site":"x","username":"ann"})");
  EXPECT_EQ(got[1].template_param, R"({"username":"Dr. Ann"})");
  EXPECT_EQ(got[2].template_param, "{}");  // no name is added unasked
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms WHERE channel = 'aliyun' AND template = 'SMS_WELCOME' AND "
                  "status = 'success' AND phone = '+8613800000001' AND country_code = ''"),
            "3");
}

TEST_P(SmsServiceTest, RefusalsBeforeTheSendStoreNothing) {
  struct {
    const char* name;
    Sms sms;
    std::string error;
  } cases[] = {
      {"no number anywhere", Note(bob_, "welcome"), "invalid phone number"},
      {"unknown template", Note(ann_, "farewell"), "template not found"},
      {"no user id", Note("", "welcome"), "uid cannot be empty"},
      {"unknown type", [&] { auto s = Note(ann_, "welcome"); s.Type = "promo"; return s; }(),
       "failed to get sms channel: unknown type"},
  };
  // Each case gets past the earlier lookups and stops at its own: the empty user id at the
  // account, bob at the number, the "promo" type at the channel, and "farewell" at the template.
  for (const auto& c : cases) {
    auto r = svc_->SendTemplateSms(ctx_, c.sms);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // A notification has no fallback: with the one channel off it is refused, whereas a verification
  // code goes to the log-only channel.
  Exec("UPDATE sms_channels SET notification = 0");
  auto none = svc_->SendTemplateSms(ctx_, Note(ann_, "welcome"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "failed to get sms channel: record not found");
  // Checked once, after all five refusals, so a row or message left by any of them would show
  // here.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms"), "0");
  EXPECT_TRUE(provider_.Messages().empty());
}

TEST_P(SmsServiceTest, AVerificationCodeThroughTheProviderIsCheckedOnce) {
  Sms code;
  code.UserId = ann_;
  code.Phone = "+8613900000002";  // a new number, not the account's
  code.CountryCode = "+86";
  code.Type = std::string(domain::kSmsTypeVerification);
  code.Scene = "ChangePhone";
  code.VerificationCode = "246810";
  // Expires 300 seconds from now, so the code is still valid when it is checked below.
  code.ExpireAt = types::Time::Unix(types::Time::Now().UnixSeconds() + 300, 0);
  code.Template = std::string(domain::kVerificationCodeTemplate);
  code.TemplateVars = {{"code", "246810"}};
  ASSERT_TRUE(svc_->SendTemplateSms(ctx_, code));
  auto got = provider_.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].phone_numbers, "+8613900000002");
  EXPECT_EQ(got[0].template_code, "SMS_CODE");
  EXPECT_EQ(Json::parse(got[0].template_param)["code"], "246810");

  // The order matters: a wrong guess does not use up the code, the right one succeeds and consumes
  // it, and the same code then fails.
  EXPECT_FALSE(*svc_->VerifyVerificationCode(ctx_, ann_, "+8613900000002", "246811", "ChangePhone"));
  EXPECT_TRUE(*svc_->VerifyVerificationCode(ctx_, ann_, "+8613900000002", "246810", "ChangePhone"));
  EXPECT_FALSE(*svc_->VerifyVerificationCode(ctx_, ann_, "+8613900000002", "246810", "ChangePhone"));

  // The log-only channel needs no template row, and stores none.
  Exec("UPDATE sms_channels SET verification = 0 WHERE name = 'aliyun'");
  // The service takes the record by value, so this one still holds the caller's template name
  // rather than "SMS_CODE" and can be sent again.
  code.VerificationCode = "135790";
  code.TemplateVars = {{"code", "135790"}};
  ASSERT_TRUE(svc_->SendTemplateSms(ctx_, code));
  EXPECT_EQ(Query("SELECT CONCAT(channel, '|', template, '|', status) FROM sms WHERE channel = 'dummy'"),
            "dummy||success");
  // Still the one message from the first send: the log-only channel recorded a success without
  // reaching the provider.
  EXPECT_EQ(provider_.Messages().size(), 1u);
}

// Runs every test of the suite once for each database engine, with the engine in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, SmsServiceTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::service
