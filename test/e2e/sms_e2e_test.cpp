// SMS on a fresh system: the API server sends verification codes through
// the provider stand-in (its endpoint and access key from smsConfig), the
// daily limit refuses exactly the (N+1)th code in the caller's language, a
// code is locked after five wrong guesses and used at most once, a refused
// send tells the caller the provider's words without the code, and template
// messages over gRPC need a caller with the permission.
//
// The codes are checked by the SMS store over the system's own database,
// the check the phone change of the current user runs.
#include <grpcpp/grpcpp.h>

#include <sstream>

#include "api/protogen/v1alpha1/sms/sms.grpc.pb.h"
#include "internal/repository/sms_db.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kDailyLimit = 3;
constexpr int kDailyLimitPerPhone = 2;
constexpr char kLimitEn[] = "The maximum number of verification messages has been reached, try again later";
constexpr char kLimitZh[] = "验证短信发送次数已达上限，请稍后再试";
constexpr char kPhoneLimitZh[] = "该手机号今日接收的验证短信已达上限，请明天再试";

// Whether `text` holds `digits` with no digit right before or after it.
bool HoldsNumber(const std::string& text, const std::string& digits) {
  for (size_t at = text.find(digits); at != std::string::npos; at = text.find(digits, at + 1)) {
    const bool before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
    const size_t end = at + digits.size();
    const bool after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

class SmsE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(provider_.Start("sms-provider-standin", {"--listen", "127.0.0.1:0"}, dir_.path() + "/sms.log",
                                {{"SMS_STANDIN_ACCESS_KEY", "e2e-key:e2e-secret"}}));
    const uint16_t port = provider_.WaitForListening(10s);
    ASSERT_NE(port, 0) << provider_.Log();
    provider_url_ = "http://127.0.0.1:" + std::to_string(port);
    extra_yaml_ += "smsConfig:\n"
                   "  aliyun:\n"
                   "    endpoint: " + provider_url_ + "\n"
                   "    accessKeyId: e2e-key\n"
                   "    accessKeySecret: e2e-secret\n"
                   "    signName: Orvane\n"
                   "  maxDailyVerificationCount: " + std::to_string(kDailyLimit) + "\n"
                   "  maxDailyVerificationCountPerPhone: " + std::to_string(kDailyLimitPerPhone) + "\n";
    StartSystem();
    if (HasFatalFailure()) return;
    // The operator's channel set-up: the cloud channel above the log-only one.
    ASSERT_TRUE(db_->Execute(
        "INSERT INTO sms_channels (name, verification, verification_priority, notification, notification_priority, "
        "marketing, marketing_priority) VALUES ('aliyun', 1, 10, 1, 10, 0, 0)"));
    ASSERT_TRUE(db_->Execute("INSERT INTO sms_templates (template, channel, channel_template, enable) VALUES "
                             "('verification-code', 'aliyun', 'SMS_CODE', 1), ('welcome', 'aliyun', 'SMS_WELCOME', 1)"));
    auto store_db = db::New(db_->Config(), false);
    ASSERT_TRUE(store_db) << store_db.error().text();
    store_ = std::make_shared<repository::SmsRepository>(*store_db, config::SMSConfig{});
  }

  Reply SendCode(const std::string& token, const std::string& phone, const std::string& language = "",
                 const std::string& countryCode = "86") {
    std::map<std::string, std::string> headers;
    if (!language.empty()) headers["Accept-Language"] = language;
    return Send("POST", Api("sms/verification"),
                Json{{"phone", phone}, {"countryCode", countryCode}, {"scene", "ChangePhone"}}.dump(), token,
                "application/json", headers);
  }

  // The messages the provider accepted.
  Json Delivered() {
    Reply r = Send("GET", provider_url_ + "/admin/messages");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  std::string LastCode() {
    Json all = Delivered();
    if (!all.is_array() || all.empty()) return "";
    return Json::parse(all.back().value("templateParam", "{}")).value("code", "");
  }

  bool Verify(const std::string& user, const std::string& phone, const std::string& code) {
    auto r = store_->VerifyVerificationCode(Context::Background(), user, phone, code, "ChangePhone");
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(false);
  }

  grpc::StatusCode SendTemplate(const std::string& token, const std::string& username, std::string* message) {
    auto stub = ::v1alpha1::sms::Sms::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext c;
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    ::v1alpha1::sms::SendTemplateSmsRequest req;
    req.set_username(username);
    req.set_template_code("welcome");
    (*req.mutable_template_vars())["username"] = "";
    ::v1alpha1::sms::SendTemplateSmsResponse out;
    grpc::Status st = stub->SendTemplateSms(&c, req, &out);
    if (message) *message = st.error_message();
    return st.error_code();
  }

  Process provider_;
  std::string provider_url_;
  std::shared_ptr<repository::SmsRepository> store_;
};

TEST_F(SmsE2E, CodesThroughTheProviderWithTheDailyLimitAndTheLockOut) {
  const std::string uid = CreateUser("sms-e2e-ann");
  const std::string token = UserToken("sms-e2e-ann");
  ASSERT_FALSE(token.empty());
  const std::string phone = "+8613800000001";

  // First code: five wrong guesses lock it, so even the right code fails.
  Reply first = SendCode(token, "13800000001");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{}");
  Json delivered = Delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["phoneNumbers"], phone);
  EXPECT_EQ(delivered[0]["signName"], "Orvane");
  EXPECT_EQ(delivered[0]["templateCode"], "SMS_CODE");
  const std::string code1 = LastCode();
  ASSERT_EQ(code1.size(), 6u) << delivered.dump();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Verify(uid, phone, code1 == "000000" ? "111111" : "000000"));
  EXPECT_FALSE(Verify(uid, phone, code1));

  // Second code: right at once, then used up.
  ASSERT_EQ(SendCode(token, "13800000001").status, 200);
  const std::string code2 = LastCode();
  ASSERT_EQ(code2.size(), 6u);
  EXPECT_TRUE(Verify(uid, phone, code2));
  EXPECT_FALSE(Verify(uid, phone, code2));

  // The third is the last of the day (to another number: the count is the
  // user's); the fourth is refused in the caller's language.
  ASSERT_EQ(SendCode(token, "13800000002").status, 200);
  Reply en = SendCode(token, "13800000003");
  EXPECT_EQ(en.status, 400) << en.body;
  EXPECT_EQ(en.json().value("message", ""), kLimitEn);
  Reply zh = SendCode(token, "13800000003", "zh-CN,zh;q=0.9");
  EXPECT_EQ(zh.status, 400) << zh.body;
  EXPECT_EQ(zh.json().value("message", ""), kLimitZh);
  EXPECT_EQ(Delivered().size(), 3u);

  // The first number had its two codes today: another user cannot send it a third.
  CreateUser("sms-e2e-dan");
  Reply phone_limit = SendCode(UserToken("sms-e2e-dan"), "13800000001", "zh-CN");
  EXPECT_EQ(phone_limit.status, 400) << phone_limit.body;
  EXPECT_EQ(phone_limit.json().value("message", ""), kPhoneLimitZh);
  EXPECT_EQ(Delivered().size(), 3u);

  // No code is in the server's log or in the stored rows.
  const std::string log = api_.Log();
  for (const std::string& code : {code1, code2, LastCode()}) {
    EXPECT_FALSE(HoldsNumber(log, code)) << code;
    EXPECT_EQ(*db_->QueryText("SELECT COUNT(*) FROM sms WHERE verification_code LIKE '%" + code +
                              "%' OR content LIKE '%" + code + "%'"),
              "0");
  }
}

// One number has one counter however it is spelled, is sent and stored in
// one form, and a list of numbers is refused before anything is counted.
TEST_F(SmsE2E, EverySpellingOfANumberSharesItsLimitAndListsAreRefused) {
  const std::string uid = CreateUser("sms-e2e-eve");
  const std::string eve = UserToken("sms-e2e-eve");
  ASSERT_EQ(SendCode(eve, "13800000011").status, 200);
  ASSERT_EQ(SendCode(eve, "138 0000 0011", "", "+86").status, 200);
  Json delivered = Delivered();
  ASSERT_EQ(delivered.size(), 2u);
  for (const auto& m : delivered) EXPECT_EQ(m["phoneNumbers"], "+8613800000011");
  // The code sent to one spelling is checked under the canonical form.
  EXPECT_TRUE(Verify(uid, "+8613800000011", LastCode()));
  EXPECT_EQ(*db_->QueryText("SELECT COUNT(*) FROM sms WHERE phone = '+8613800000011' AND country_code = '+86'"), "2");

  // The number had its two codes today: no spelling of it gets a third,
  // from another user with a fresh count of their own.
  CreateUser("sms-e2e-fay");
  const std::string fay = UserToken("sms-e2e-fay");
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"13800000011 ", "86"}, {" 13800000011", "86"},  {"13800000011", "+086"}, {"13800000011", "0086"},
      {"138-0000-0011", "86"}, {"138.0000.0011", "+86"}, {"13800000011", " 86 "}};
  for (const auto& [number, cc] : spellings) {
    SCOPED_TRACE(cc + " / " + number);
    Reply r = SendCode(fay, number, "zh-CN", cc);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json().value("message", ""), kPhoneLimitZh);
  }

  // Not one number: refused with the rule's text, nothing counted or sent.
  const std::string notOne =
      "invalid SendVerificationCodeRequest.Phone: value must be one phone number: a country code and the number's "
      "digits, single blanks, hyphens or dots between them";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"13800000012,13800000013", "86"}, {"13800000012;13800000013", "86"}, {"13800000012 ,13800000013", "86"},
      {"+8613800000012", "86"},          {"13800000012", "86,1"},           {"1380000001x", "86"},
      {"138\n00000012", "86"},           {"13800000012", ""},              {"13800000012", "++86"},
      {"13800000012", "8 6"},           {"１３８００００００１２", "86"},    {"12", "86"}};
  for (const auto& [number, cc] : refused) {
    SCOPED_TRACE(Json(cc).dump() + " / " + Json(number).dump());
    Reply r = SendCode(fay, number, "", cc);
    EXPECT_EQ(r.status, 400) << r.body;
    if (!cc.empty()) EXPECT_EQ(r.json().value("message", ""), notOne);
  }
  EXPECT_EQ(Delivered().size(), 2u);
  EXPECT_EQ(*db_->QueryText("SELECT COUNT(*) FROM sms"), "2");
  // Fay's own count is untouched: she may still send her three codes.
  for (int i = 0; i < kDailyLimit; ++i) EXPECT_EQ(SendCode(fay, "1390000002" + std::to_string(i)).status, 200);
}

TEST_F(SmsE2E, AProviderRefusalReachesTheCallerWithoutTheCode) {
  CreateUser("sms-e2e-bob");
  const std::string token = UserToken("sms-e2e-bob");
  ASSERT_EQ(Send("PUT", provider_url_ + "/admin/error", R"({"code":"isv.BUSINESS_LIMIT_CONTROL","message":"slow down"})")
                .status,
            204);
  Reply refused = SendCode(token, "13800000009");
  EXPECT_EQ(refused.status, 400) << refused.body;
  const std::string message = refused.json().value("message", "");
  EXPECT_NE(message.find("code: isv.BUSINESS_LIMIT_CONTROL, message: slow down, template: SMS_CODE"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(R"("code":"******")"), std::string::npos) << message;
  EXPECT_EQ(*db_->QueryText("SELECT status FROM sms"), "failed");
  // No token: refused before any count or send.
  EXPECT_EQ(SendCode("", "13800000009").status, 400);
  EXPECT_EQ(*db_->QueryText("SELECT COUNT(*) FROM sms"), "1");
}

TEST_F(SmsE2E, TemplateMessagesOverGrpcNeedThePermission) {
  // A user whose account carries a phone number.
  Json account{{"username", "sms-e2e-carol"},
               {"enabled", true},
               {"attributes", {{"phoneNumber", {"+8613900000007"}}}},
               {"credentials", {{{"type", "password"}, {"value", kE2EUserPassword}, {"temporary", false}}}}};
  ASSERT_EQ(Send("POST", Identity("/auth/admin/realms/orvane/users"), account.dump(), MasterToken()).status, 201);
  const std::string carol = UserToken("sms-e2e-carol");
  std::string message;
  EXPECT_EQ(SendTemplate("", "sms-e2e-carol", &message), grpc::StatusCode::PERMISSION_DENIED) << message;
  EXPECT_EQ(SendTemplate(carol, "sms-e2e-carol", &message), grpc::StatusCode::PERMISSION_DENIED) << message;
  EXPECT_TRUE(Delivered().empty());

  // The administrator holds every platform permission (once the
  // authorization snapshot, fed by the controller manager, has the binding).
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return SendTemplate(admin, "sms-e2e-carol", &message) == grpc::StatusCode::OK; }, 30s))
      << message;
  Json delivered = Delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["phoneNumbers"], "+8613900000007");
  EXPECT_EQ(delivered[0]["templateCode"], "SMS_WELCOME");
  EXPECT_EQ(delivered[0]["templateParam"], R"({"username":"sms-e2e-carol"})");
  EXPECT_EQ(SendTemplate(admin, "sms-e2e-nobody", &message), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(message, "user does not exist. username: sms-e2e-nobody");
}

// Without a cloud channel, codes go to the log-only channel, which logs the
// phone number: a number holding a line break and a tab must not write an
// entry of its own into the server's log.
class SmsLogOnlyE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    if (HasFatalFailure()) return;
    StartSystem();
  }
};

TEST_F(SmsLogOnlyE2E, APhoneNumberWithLineBreaksIsLoggedOnOneLine) {
  CreateUser("sms-e2e-eve");
  const std::string token = UserToken("sms-e2e-eve");
  ASSERT_FALSE(token.empty());
  const std::string forged = "2026-12-16T00:00:00.000Z\tINFO\tforged entry";
  // The number is not one number, so it is refused before anything is sent;
  // whatever the server logs of the request stays on its own lines.
  Reply sent = Send("POST", Api("sms/verification"),
                    Json{{"phone", "1380\r\n" + forged + "\t!"}, {"countryCode", "86"}, {"scene", "ChangePhone"}}.dump(),
                    token, "application/json");
  EXPECT_EQ(sent.status, 400) << sent.body;

  bool forged_line = false;
  bool sent_line = false;
  std::istringstream log(api_.Log());
  for (std::string line; std::getline(log, line);) {
    if (line.find("dummy send") != std::string::npos) sent_line = true;
    if (line.starts_with("2026-12-16T00:00:00.000Z") || line.find("forged entry") == 0) forged_line = true;
  }
  EXPECT_FALSE(sent_line) << api_.Log();
  EXPECT_FALSE(forged_line) << api_.Log();
}

}  // namespace
}  // namespace orvane::e2e
