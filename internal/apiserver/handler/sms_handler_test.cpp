// The SMS API served as the API server serves it: the verification-code
// route in process over REST (rules before the token, the token before the
// limit, the record handed on, the limit translated), and the gRPC-only
// template message behind the direct-call permission, over a recording
// fake of the SMS service and bearer tokens signed by a test realm key.
#include "internal/apiserver/handler/sms_handler.h"
#include "internal/infra/utils/phone_number.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "api/protogen/v1alpha1/sms/sms.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/infra/utils/token_verifier.h"
#include "pkg/jwt/jwt.h"

namespace orvane::apiserver::handler {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Grants;
using testing::MockAuthzVerify;
using testing::Reply;
using testing::ServedHandler;
using ::testing::NiceMock;

constexpr char kSmsRoute[] = "sms/verification";
// The token's issuer and the key lookup must both use this value, or no key is found for the test
// tokens.
constexpr char kSmsRealm[] = "https://idp.example/realms/product";
// The limit texts are compared whole with the reply, so a change to a translation has to be made
// here too.
constexpr char kLimitEn[] = "The maximum number of verification messages has been reached, try again later";
constexpr char kLimitZh[] = "验证短信发送次数已达上限，请稍后再试";
constexpr char kPhoneLimitEn[] =
    "This phone number has received the maximum number of verification messages for today, try again tomorrow";
constexpr char kPhoneLimitZh[] = "该手机号今日接收的验证短信已达上限，请明天再试";

const jwt::RsaPrivateKey& SmsRealmKey() {
  // Generated on first use and then shared, because signing and verification need the same key
  // pair and making a new one for each token would be slow.
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}

class SmsRealmKeys : public utils::IKeySource {
 public:
  Result<jwt::RsaPublicKey> Lookup(const Context&, std::string_view issuer, std::string_view kid) override {
    // Answers only for the issuer and key id that SmsTokenOf signs with, so a token naming another
    // pair finds no key.
    if (issuer != kSmsRealm || kid != "realm-1") return Fail("unknown key");
    return SmsRealmKey().PublicKey();
  }
};

std::string SmsTokenOf(const std::string& uid) {
  // Valid for an hour and issued ten seconds ago, so a small clock difference cannot make it look
  // expired or not yet issued. The subject is what the handler reads as the user id.
  json claims{{"iss", kSmsRealm}, {"exp", std::time(nullptr) + 3600}, {"iat", std::time(nullptr) - 10},
              {"typ", "ID"},      {"sub", uid},                       {"preferred_username", uid}};
  return *jwt::SignRS256(claims.dump(), SmsRealmKey(), "realm-1");
}

// Records what the handler hands on and answers as told.
class FakeSms : public domain::ISmsService {
 public:
  Result<bool> CheckVerificationCodeAbuse(const Context&, const std::string& userId, const std::string& phone,
                                          const std::string& scene) override {
    std::lock_guard l(mu);
    // Recorded before the answer is chosen, so a refused or failed check still leaves a trace. A
    // set check_error wins over abused.
    checked.push_back(userId + " " + phone + " " + scene);
    if (!check_error.empty()) return Fail(check_error);
    return abused;
  }
  Result<void> SendTemplateSms(const Context&, domain::Sms sms) override {
    std::lock_guard l(mu);
    // The record is kept even when send_error makes the call fail, so the size of sent counts
    // attempts and not successes.
    sent.push_back(sms);
    if (send_error) return Fail(*send_error);
    return Ok();
  }
  Result<bool> VerifyVerificationCode(const Context&, const std::string&, const std::string&, const std::string&,
                                      const std::string&) override {
    // The handler does not call this; it is here because the interface requires it.
    return false;
  }

  // Guards the two recording calls, which the server may run on its own threads. The tests read
  // and set the fields without it, between requests, once the reply has arrived.
  std::mutex mu;
  std::vector<std::string> checked;
  std::vector<domain::Sms> sent;
  bool abused = false;
  std::string check_error;
  std::optional<Error> send_error;
};

class SmsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verifier is set for the whole process, so it has to be in place before the first request
    // and is taken out again in TearDown.
    utils::SetTokenVerifier(std::make_shared<utils::TokenVerifier>(nullptr, std::make_shared<SmsRealmKeys>()));
    testing::WireVerifier(verify_, grants_);
    // Knows one user, "ann" with the id "u-ann", so that a name and the id it resolves to can be
    // told apart.
    auto users = [](const Context&, const std::string& name) -> Result<domain::User> {
      if (name == "ann") return domain::User{.ID = "u-ann", .Name = "ann"};
      return Fail("user does not exist. username: " + name);
    };
    // The empty deleter lets a shared_ptr point at a fixture member without trying to free it.
    auto r = server_.Start(std::make_shared<SMSHandler>(sms_, users),
                           std::shared_ptr<domain::IAuthzVerifyService>(&verify_, [](auto*) {}));
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override { utils::SetTokenVerifier(nullptr); }

  Reply Post(const std::string& body, const std::string& token, const std::string& language = "",
             const std::string& route = kSmsRoute) {
    http::Headers h;
    // An empty token or language leaves the header out altogether, which is how the tests stand
    // for a caller without a token or a client without a preference.
    if (!token.empty()) h.Set("Authorization", "Bearer " + token);
    if (!language.empty()) h.Set("Accept-Language", language);
    return server_.CallWithHeaders("POST", route, body, h);
  }

  grpc::Status Template(const smspb::SendTemplateSmsRequest& req, const std::string& token) {
    grpc::ClientContext c;
    // A server that does not answer fails the test after ten seconds instead of hanging it. The
    // metadata key below is in lower case, as gRPC requires.
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    smspb::SendTemplateSmsResponse out;
    return smspb::Sms::NewStub(server_.Channel())->SendTemplateSms(&c, req, &out);
  }

  std::shared_ptr<FakeSms> sms_ = std::make_shared<FakeSms>();
  NiceMock<MockAuthzVerify> verify_;
  Grants grants_;
  // Declared last and so destroyed first, while the fake, the mock and the grants that its
  // handlers use still exist.
  ServedHandler server_;
};

TEST_F(SmsHandlerTest, RulesComeBeforeTheTokenAndTheTokenBeforeTheLimit) {
  const std::string rule = "value length must be between 1 and 63 runes, inclusive";
  std::string wide;
  // One character of three UTF-8 bytes, 64 times: 192 bytes but 64 runes, one more than the rule
  // allows.
  for (int i = 0; i < 64; ++i) wide += "\xe5\x90\x8d";
  struct {
    const char* name;
    std::string body;
    std::string token;
    std::string message;
  } cases[] = {
      {"empty body", "", "", "invalid SendVerificationCodeRequest.Phone: " + rule +
                                 "; invalid SendVerificationCodeRequest.CountryCode: " + rule},
      {"64 characters", json{{"phone", wide}, {"countryCode", "86"}}.dump(), SmsTokenOf("u1"),
       "invalid SendVerificationCodeRequest.Phone: " + rule},
      {"no token", R"({"phone":"13800000000","countryCode":"86"})", "", "metadata does not have authorization"},
      {"forged token", R"({"phone":"13800000000","countryCode":"86"})", "e30.e30.e30",
       "metadata does not have authorization"},
  };
  // The element type has no name, so it is taken from the array with its reference removed. A
  // vector is needed because more cases are appended below.
  std::vector<std::remove_reference_t<decltype(cases[0])>> all(std::begin(cases), std::end(cases));
  // Anything that is not one number never reaches the count or the provider.
  const std::string notOne =
      std::string("invalid SendVerificationCodeRequest.Phone: ") + utils::kNotOnePhoneNumber;
  // These values all pass the length rule of 1 to 63 runes and come with a valid token, so the
  // refusal can come only from the canonical number step. Lists, a repeated country code, letters,
  // a line break and wrong lengths are covered, in the number or in the country code.
  for (const auto& [phone, cc] : std::vector<std::pair<std::string, std::string>>{
           {"13800000000,13900000000", "86"}, {"13800000000;13900000000", "86"}, {"+8613800000000", "86"},
           {"1380000000a", "86"}, {"13800000000", "86,1"}, {"13800000000", "8a"}, {"138\n00000000", "86"},
           {"123", "86"}, {"13800000000", "12345"}, {"1234567890123456", "1"}}) {
    all.push_back({"not one number", json{{"phone", phone}, {"countryCode", cc}}.dump(), SmsTokenOf("u1"), notOne});
  }
  for (const auto& c : all) {
    Reply r = Post(c.body, c.token);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
  // After all 14 refusals neither the abuse check nor the send has been called.
  EXPECT_TRUE(sms_->checked.empty());
  EXPECT_TRUE(sms_->sent.empty());
  // Not JSON for the request: refused by the gateway.
  EXPECT_EQ(Post(R"({"scene":"Nowhere"})", SmsTokenOf("u1")).status, 400);
}

TEST_F(SmsHandlerTest, HandsOnAFreshCodeForTheJoinedNumberAndNeverAnswersIt) {
  // The query names another phone and scene. The body must win, so the record is expected to hold
  // +8613800000000 and ChangePhone.
  Reply r = Post(R"({"phone":"13800000000","countryCode":"+86","scene":"ChangePhone"})", SmsTokenOf("u1"), "",
                 std::string(kSmsRoute) + "?phone=999&scene=Login");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{}");
  // Two spellings of one number: hyphens with "001" here and plain digits with "1" in the next
  // request must both become +12025550123. Scene 7 is not in the enumeration, and the next request
  // leaves the scene out, which gives the value 0, "Login".
  ASSERT_TRUE(Post(R"({"phone":"202-555-0123","countryCode":"001","scene":7})", SmsTokenOf("u1")).status == 200);
  ASSERT_TRUE(Post(R"({"phone":"2025550123","countryCode":"1"})", SmsTokenOf("u1")).status == 200);

  // The check must see the canonical number and the scene name, in the order of the requests,
  // because these are what the limit is counted by.
  ASSERT_EQ(sms_->checked, (std::vector<std::string>{"u1 +8613800000000 ChangePhone", "u1 +12025550123 7", "u1 +12025550123 Login"}));
  ASSERT_EQ(sms_->sent.size(), 3u);
  const domain::Sms& s = sms_->sent[0];
  EXPECT_EQ(s.UserId, "u1");
  EXPECT_EQ(s.Phone, "+8613800000000");
  EXPECT_EQ(s.CountryCode, "+86");
  EXPECT_EQ(s.Type, "verification");
  EXPECT_EQ(s.Scene, "ChangePhone");
  EXPECT_EQ(s.Template, "verification-code");
  ASSERT_EQ(s.VerificationCode.size(), 6u);
  EXPECT_EQ(s.VerificationCode.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(s.TemplateVars, (std::map<std::string, std::string>{{"code", s.VerificationCode}}));
  ASSERT_TRUE(s.ExpireAt);
  const int64_t left = s.ExpireAt->UnixSeconds() - types::Time::Now().UnixSeconds();
  // The expiry was set before this clock reading, so at most 300 seconds can be left. The five
  // seconds below that allow for the time the three requests take.
  EXPECT_GE(left, 295);
  EXPECT_LE(left, 300);
  EXPECT_EQ(r.body.find(s.VerificationCode), std::string::npos);
  // Codes are drawn afresh: three equal codes in a row would be one in 10^12.
  EXPECT_FALSE(sms_->sent[1].VerificationCode == s.VerificationCode &&
               sms_->sent[2].VerificationCode == s.VerificationCode);
  EXPECT_EQ(sms_->sent[1].Scene, "7");
}

TEST_F(SmsHandlerTest, TheDailyLimitIsTranslatedWhereverItIsFound) {
  const std::string body = R"({"phone":"13800000000","countryCode":"86"})";
  // Found by the check before the send, or by the store's count during it.
  for (bool by_check : {true, false}) {
    SCOPED_TRACE(by_check ? "check" : "store");
    // In the first pass no send error is set, so the refusal comes from the check. In the second
    // the check lets the request through and the send fails, so the same text must come from the
    // other branch.
    sms_->abused = by_check;
    if (!by_check) sms_->send_error = domain::ErrSmsDailyLimitReached();
    struct {
      const char* language;
      // Without a header the answer is English; a weighted list led by zh-CN gives Chinese.
      const char* message;
    } cases[] = {{"", kLimitEn}, {"en-US", kLimitEn}, {"zh-CN,zh;q=0.9", kLimitZh}};
    for (const auto& c : cases) {
      Reply r = Post(body, SmsTokenOf("u1"), c.language);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.message(), c.message) << c.language;
    }
  }
  // The number's own limit, found as the code is sent.
  sms_->abused = false;
  // Replaces the caller's limit left over from the loop. The answer must now speak of the number
  // and not of the caller.
  sms_->send_error = domain::ErrSmsPhoneDailyLimitReached();
  Reply en = Post(body, SmsTokenOf("u1"), "en");
  EXPECT_EQ(en.status, 400) << en.body;
  EXPECT_EQ(en.message(), kPhoneLimitEn);
  Reply zh = Post(body, SmsTokenOf("u1"), "zh-CN");
  EXPECT_EQ(zh.status, 400) << zh.body;
  EXPECT_EQ(zh.message(), kPhoneLimitZh);
  // Other failures keep their text.
  sms_->send_error = Error("failed to get sms channel: record not found");
  Reply r = Post(body, SmsTokenOf("u1"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "failed to get sms channel: record not found");
  // The send error is still set, but the check runs first, so its own text comes back.
  sms_->check_error = "connection refused";
  r = Post(body, SmsTokenOf("u1"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "connection refused");
}

TEST_F(SmsHandlerTest, TemplateMessagesOnlyForCallersHoldingThePermission) {
  smspb::SendTemplateSmsRequest req;
  req.set_user_id("u-bob");
  // The variable set next has an empty value on purpose: it must arrive as a key with an empty
  // value and not be dropped.
  req.set_template_code("welcome");
  (*req.mutable_template_vars())["username"] = "";
  // The anonymous case has the permission granted, so its refusal can only be due to the missing
  // token. The second case has a valid token and lacks just the grant.
  struct {
    const char* name;
    std::string token;
    bool granted;
    grpc::StatusCode want;
  } cases[] = {
      {"anonymous", "", true, grpc::StatusCode::PERMISSION_DENIED},
      {"without the permission", SmsTokenOf("u1"), false, grpc::StatusCode::PERMISSION_DENIED},
      {"with the permission", SmsTokenOf("u1"), true, grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    // Clears the previous case's grant, so that no case passes on a permission it did not set
    // itself.
    grants_.Reset();
    if (c.granted) grants_.global.insert("orvane.user.update");
    grpc::Status st = Template(req, c.token);
    EXPECT_EQ(st.error_code(), c.want) << c.name << ": " << st.error_message();
  }
  // Of the three calls only the permitted one reached the service; the other two were stopped
  // before the handler could hand anything on.
  ASSERT_EQ(sms_->sent.size(), 1u);
  EXPECT_EQ(sms_->sent[0].UserId, "u-bob");
  EXPECT_EQ(sms_->sent[0].Type, "notification");
  EXPECT_EQ(sms_->sent[0].Template, "welcome");
  // The handler puts no number into a template message, only the user id.
  EXPECT_EQ(sms_->sent[0].Phone, "");
  EXPECT_EQ(sms_->sent[0].TemplateVars, (std::map<std::string, std::string>{{"username", ""}}));
  // No REST route reaches it: the one route is always the verification code.
  EXPECT_EQ(server_.Call("POST", "sms/template", R"({"userId":"u-bob"})").status, 404);
}

TEST_F(SmsHandlerTest, TemplateRecipientByIdOrUserName) {
  // Granted for the whole test, so the outcome of each case depends on the recipient alone.
  grants_.global.insert("orvane.user.update");
  struct {
    const char* name;
    std::string user_id, username;
    grpc::StatusCode want;
    // The expected recipient id when the call succeeds, otherwise the expected error text. In the
    // last case the user name is unknown, so success shows that it is not looked up when an id is
    // given.
    std::string message_or_uid;
  } cases[] = {
      {"neither", "", "", grpc::StatusCode::INVALID_ARGUMENT, "user id or username required"},
      {"by name", "", "ann", grpc::StatusCode::OK, "u-ann"},
      {"unknown name", "", "nobody", grpc::StatusCode::INVALID_ARGUMENT, "user does not exist. username: nobody"},
      {"id wins", "u-zed", "nobody", grpc::StatusCode::OK, "u-zed"},
  };
  for (const auto& c : cases) {
    smspb::SendTemplateSmsRequest req;
    req.set_user_id(c.user_id);
    req.set_username(c.username);
    // Taken anew for each case, because sent keeps growing: a success must add exactly one record
    // and a refusal none.
    const size_t before = sms_->sent.size();
    grpc::Status st = Template(req, SmsTokenOf("admin"));
    EXPECT_EQ(st.error_code(), c.want) << c.name << ": " << st.error_message();
    if (c.want == grpc::StatusCode::OK) {
      ASSERT_EQ(sms_->sent.size(), before + 1) << c.name;
      EXPECT_EQ(sms_->sent.back().UserId, c.message_or_uid) << c.name;
    } else {
      EXPECT_EQ(st.error_message(), c.message_or_uid) << c.name;
      EXPECT_EQ(sms_->sent.size(), before) << c.name;
    }
  }
  // Set only after the loop, as it would make every send fail. The service's text must reach the
  // gRPC caller unchanged, as InvalidArgument.
  sms_->send_error = Error("invalid phone number");
  smspb::SendTemplateSmsRequest req;
  req.set_user_id("u-nophone");
  grpc::Status st = Template(req, SmsTokenOf("admin"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "invalid phone number");
}

TEST(SceneName, NamesOrTheNumber) {
  EXPECT_EQ(SceneName(0), "Login");
  EXPECT_EQ(SceneName(1), "Register");
  EXPECT_EQ(SceneName(2), "ChangePhone");
  // Numbers outside the enumeration come back in decimal, and a negative one keeps its sign.
  EXPECT_EQ(SceneName(7), "7");
  EXPECT_EQ(SceneName(-1), "-1");
}

}  // namespace
}  // namespace orvane::apiserver::handler
