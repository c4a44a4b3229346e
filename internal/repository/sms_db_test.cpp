// The SMS store on both engines: channel and template choice, what a send
// stores (codes only hashed, never in content or failure texts), the daily
// limits at exactly their number (per user and per phone, also for requests
// released together), and the checks of a code: newest successful send,
// expiry, single use, lock-out after wrong guesses.
#include "internal/repository/sms_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "standins/sms-provider/sms_provider.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::Sms;
using namespace std::chrono_literals;

class SmsDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(provider_.Start("127.0.0.1", 0));
    conf_.aliyun = config::AliyunConfig{"http://127.0.0.1:" + std::to_string(provider_.port()), "key-id",
                                        "key-secret", "Orvane"};
    conf_.maxDailyVerificationCount = 3;
    Rebuild();
  }

  void Rebuild() {
    repo_ = std::make_shared<SmsRepository>(db_, conf_, [this] {
      return types::Time::Unix(types::Time::Now().UnixSeconds() + shift_.load(), 0);
    });
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(tdb_->Execute(sql)) << sql; }
  std::string Query(const std::string& sql) {
    auto r = tdb_->QueryText(sql);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "<error>";
  }

  types::Time Now() const { return types::Time::Unix(types::Time::Now().UnixSeconds() + shift_.load(), 0); }

  // A verification code as the API makes it.
  Sms Code(const std::string& user, const std::string& phone, const std::string& code,
           const std::string& channel = "dummy", const std::string& scene = "ChangePhone") {
    Sms s;
    s.UserId = user;
    s.Phone = phone;
    s.CountryCode = "+86";
    s.Type = std::string(domain::kSmsTypeVerification);
    s.Scene = scene;
    s.Channel = channel;
    s.VerificationCode = code;
    s.ExpireAt = types::Time::Unix(Now().UnixSeconds() + 300, 0);
    s.Template = channel == "dummy" ? "" : "SMS_CODE";
    s.TemplateVars = {{"code", code}};
    return s;
  }

  Context ctx_ = Context::Background();
  config::SMSConfig conf_;
  std::atomic<int64_t> shift_{0};
  standins::sms::SmsProvider provider_{{{"key-id", "key-secret"}}};
  std::shared_ptr<SmsRepository> repo_;
};

TEST_P(SmsDBTest, ChannelOfTheHighestPriorityThenTheFirstName) {
  // The migration's log-only channel carries every kind at priority 0.
  EXPECT_EQ(repo_->GetSmsChannel(ctx_, "notification")->Name, "dummy");
  Exec("INSERT INTO sms_channels (name, verification, verification_priority, notification, notification_priority, "
       "marketing, marketing_priority) VALUES ('cloudb', 1, 9, 1, 5, 0, 99), ('clouda', 1, 5, 1, 5, 0, 0)");
  struct {
    const char* type;
    const char* want;
  } cases[] = {{"verification", "cloudb"}, {"notification", "clouda"}, {"marketing", "dummy"}};
  for (const auto& c : cases) {
    auto got = repo_->GetSmsChannel(ctx_, c.type);
    ASSERT_TRUE(got) << c.type << ": " << got.error().text();
    EXPECT_EQ(got->Name, c.want) << c.type;
  }
  for (const char* bad : {"Verification", "", "verification = 1 OR 1"}) {
    auto got = repo_->GetSmsChannel(ctx_, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "unknown type");
  }
  Exec("UPDATE sms_channels SET marketing = 0");
  auto none = repo_->GetSmsChannel(ctx_, "marketing");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(domain::ErrSmsRecordNotFound())) << none.error().text();
}

// The store sends, counts and keeps numbers in the canonical form only:
// another spelling would have a counter of its own, a list would reach the
// provider's multi-recipient field.
TEST_P(SmsDBTest, OnlyCanonicalNumbersAreSentCountedOrStored) {
  for (const std::string phone : {"8613800000001", "+86 13800000001", "+8613800000001,+8613800000002",
                                  "+08613800000001", "+8613800000001 ", ""}) {
    auto r = repo_->SendTemplateSms(ctx_, Code("u1", phone, "123456", "aliyun"));
    ASSERT_FALSE(r) << phone;
    EXPECT_EQ(r.error().text(), "invalid phone number") << phone;
  }
  EXPECT_TRUE(provider_.Messages().empty());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms"), "0");
  EXPECT_EQ(Query("SELECT COALESCE(SUM(sent), 0) FROM sms_daily_counts"), "0");
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u1", "+8613800000001", "123456", "aliyun")));
  EXPECT_EQ(Query("SELECT phone FROM sms"), "+8613800000001");
}

TEST_P(SmsDBTest, TemplateOfTheChannelNewestEnabledRow) {
  Exec("INSERT INTO sms_templates (template, channel, channel_template, enable) VALUES "
       "('verification-code', 'aliyun', 'SMS_OLD', 1), ('verification-code', 'aliyun', 'SMS_NEW', 1), "
       "('verification-code', 'aliyun', 'SMS_OFF', 0), ('verification-code', 'other', 'SMS_X', 1)");
  auto got = repo_->GetSmsTemplate(ctx_, "aliyun", "verification-code");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ChannelTemplate, "SMS_NEW");
  EXPECT_EQ(got->Enable, 1);
  EXPECT_GT(got->Id, 0);
  for (const char* channel : {"dummy", ""}) {
    auto empty = repo_->GetSmsTemplate(ctx_, channel, "anything");
    ASSERT_TRUE(empty) << channel;
    EXPECT_EQ(empty->ChannelTemplate, "");
    EXPECT_EQ(empty->Id, 0);
  }
  auto missing = repo_->GetSmsTemplate(ctx_, "aliyun", "welcome");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrSmsRecordNotFound()));
}

TEST_P(SmsDBTest, StoredCodesAreHashedAndMaskedEvenInFailureTexts) {
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u1", "+8613800000001", "493817")));
  EXPECT_EQ(Query("SELECT CONCAT(status, '|', template, '|', content, '|', failed_reason, '|', verified) FROM sms"),
            R"(success||{"code":"******"}||0)");
  EXPECT_TRUE(Query("SELECT verification_code FROM sms").starts_with("sha256$"));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms WHERE verification_code LIKE '%493817%'"), "0");

  // The provider refuses: the row says so, with the provider's code and the
  // template, but neither the row nor the caller's error holds the code.
  provider_.SetError("isv.BUSINESS_LIMIT_CONTROL", "too many");
  auto failed = repo_->SendTemplateSms(ctx_, Code("u1", "+8613800000001", "271828", "aliyun"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            R"(send sms failed, send template message error,code: isv.BUSINESS_LIMIT_CONTROL, message: too many, )"
            R"(template: SMS_CODE, vars: {"code":"******"})");
  EXPECT_EQ(Query("SELECT CONCAT(status, '|', channel, '|', template, '|', content) FROM sms WHERE channel = 'aliyun'"),
            R"(failed|aliyun|SMS_CODE|{"code":"******"})");
  EXPECT_EQ(Query("SELECT failed_reason FROM sms WHERE channel = 'aliyun'"), failed.error().text());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms WHERE content LIKE '%271828%' OR failed_reason LIKE '%271828%' "
                  "OR verification_code LIKE '%271828%'"),
            "0");

  provider_.ClearError();
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u2", "+8613800000002", "161803", "aliyun")));
  ASSERT_EQ(provider_.Messages().size(), 1u);
  EXPECT_EQ(provider_.Messages()[0].template_param, R"({"code":"161803"})");
  EXPECT_EQ(provider_.Messages()[0].phone_numbers, "+8613800000002");
}

TEST_P(SmsDBTest, ChannelsThatCannotSendStoreNothing) {
  struct {
    const char* channel;
    bool with_config;
    const char* error;
  } cases[] = {{"Aliyun", true, "channel Aliyun not support"}, {"", true, "channel  not support"},
               {"aliyun", false, "aliyun config is nil"}};
  for (const auto& c : cases) {
    if (!c.with_config) {
      conf_.aliyun.reset();
      Rebuild();
    }
    auto r = repo_->SendTemplateSms(ctx_, Code("u1", "+8613800000001", "123456", c.channel));
    ASSERT_FALSE(r) << c.channel;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms"), "0");
  // Nothing was counted against the limit either.
  EXPECT_FALSE(*repo_->CheckVerificationCodeAbuse(ctx_, "u1", "+8613800000001", "ChangePhone"));
  EXPECT_EQ(Query("SELECT COALESCE(SUM(sent), 0) FROM sms_daily_counts"), "0");
}

TEST_P(SmsDBTest, TemplateMessagesAreNotCountedAndKeepTheirVariables) {
  Sms note;
  note.UserId = "u1";
  note.Phone = "+8613800000001";
  note.Type = std::string(domain::kSmsTypeNotification);
  note.Channel = "dummy";
  note.TemplateVars = {{"username", "ann"}, {"order", "<42>"}};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(repo_->SendTemplateSms(ctx_, note));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms WHERE type = 'notification' AND expire_at IS NULL AND "
                  "verification_code = ''"),
            "5");
  EXPECT_EQ(Query("SELECT MIN(content) FROM sms"), R"({"order":"\u003c42\u003e","username":"ann"})");
  EXPECT_FALSE(*repo_->CheckVerificationCodeAbuse(ctx_, "u1", "+8613800000001", ""));
}

TEST_P(SmsDBTest, DailyLimitAllowsExactlyTheConfiguredNumberFailedSendsIncluded) {
  // Limit 3: the first send fails at the provider and still counts.
  provider_.SetError("isv.AMOUNT_NOT_ENOUGH", "no credit");
  EXPECT_FALSE(repo_->SendTemplateSms(ctx_, Code("u1", "+8613800000001", "100001", "aliyun")));
  provider_.ClearError();
  EXPECT_FALSE(*repo_->CheckVerificationCodeAbuse(ctx_, "u1", "+8613800000001", "ChangePhone"));
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u1", "+8613800000002", "100002", "dummy", "Login")));
  EXPECT_FALSE(*repo_->CheckVerificationCodeAbuse(ctx_, "u1", "+8613800000003", "Register"));
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u1", "+8613800000003", "100003")));
  // Three sent over different numbers and scenes: the user is at the limit.
  EXPECT_TRUE(*repo_->CheckVerificationCodeAbuse(ctx_, "u1", "+8613800000009", "Login"));
  auto refused = repo_->SendTemplateSms(ctx_, Code("u1", "+8613800000004", "100004"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrSmsDailyLimitReached())) << refused.error().text();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms WHERE user_id = 'u1'"), "3");
  // Another user is not affected; the next day starts afresh.
  EXPECT_FALSE(*repo_->CheckVerificationCodeAbuse(ctx_, "u2", "+8613800000005", "Login"));
  shift_ = 86400;
  EXPECT_FALSE(*repo_->CheckVerificationCodeAbuse(ctx_, "u1", "+8613800000004", "Login"));
  EXPECT_TRUE(repo_->SendTemplateSms(ctx_, Code("u1", "+8613800000004", "100005")));
  // Counters of past days are dropped as their keys are used again.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms_daily_counts WHERE counter_key = 'user:u1'"), "1");
}

TEST_P(SmsDBTest, PhoneLimitHoldsAcrossUsersAndDefaultsToTheUserLimit) {
  EXPECT_EQ(repo_->PhoneLimit(), 3);
  conf_.maxDailyVerificationCountPerPhone = 2;
  Rebuild();
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u1", "+8613800000001", "111111")));
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u2", "+8613800000001", "222222")));
  // The check before a send is the user's; the number's limit holds as the
  // code is sent.
  EXPECT_FALSE(*repo_->CheckVerificationCodeAbuse(ctx_, "u3", "+8613800000001", "Login"));
  auto refused = repo_->SendTemplateSms(ctx_, Code("u3", "+8613800000001", "333333"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrSmsPhoneDailyLimitReached())) << refused.error().text();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms WHERE user_id = 'u3'"), "0");
  // The refused request took no place in u3's own count.
  EXPECT_TRUE(repo_->SendTemplateSms(ctx_, Code("u3", "+8613800000002", "444444")));
  EXPECT_EQ(Query("SELECT sent FROM sms_daily_counts WHERE counter_key = 'user:u3'"), "1");

  struct {
    int64_t user, phone, want_user, want_phone;
  } limits[] = {{0, 0, 20, 20}, {-1, -5, 20, 20}, {7, 0, 7, 7}, {7, 2, 7, 2}};
  for (const auto& l : limits) {
    config::SMSConfig c;
    c.maxDailyVerificationCount = l.user;
    c.maxDailyVerificationCountPerPhone = l.phone;
    SmsRepository r(db_, c);
    EXPECT_EQ(r.UserLimit(), l.want_user) << l.user;
    EXPECT_EQ(r.PhoneLimit(), l.want_phone) << l.phone;
  }
}

TEST_P(SmsDBTest, RequestsReleasedTogetherNeverPassTheLimit) {
  conf_.maxDailyVerificationCount = 5;
  Rebuild();
  constexpr int kRequests = 24;
  std::latch start(kRequests);
  std::atomic<int> sent{0}, limited{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      // Half of them to one number, half to their own: the user's limit binds.
      Sms s = Code("racer", i % 2 ? "+8613800000001" : "+86139000000" + std::to_string(10 + i), "5" + std::to_string(10000 + i));
      start.arrive_and_wait();
      auto r = repo_->SendTemplateSms(ctx_, s);
      if (r) {
        ++sent;
      } else if (r.error().Is(domain::ErrSmsDailyLimitReached())) {
        ++limited;
      } else {
        ++other;
        ADD_FAILURE() << r.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 5);
  EXPECT_EQ(limited.load(), kRequests - 5);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms WHERE user_id = 'racer'"), "5");
  EXPECT_EQ(Query("SELECT sent FROM sms_daily_counts WHERE counter_key = 'user:racer'"), "5");
}

TEST_P(SmsDBTest, OnlyTheNewestSuccessfulCodeIsAcceptedAndOnlyOnce) {
  const std::string phone = "+8613800000001";
  auto verify = [&](const std::string& code) {
    auto r = repo_->VerifyVerificationCode(ctx_, "u1", phone, code, "ChangePhone");
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(false);
  };
  auto none = repo_->VerifyVerificationCode(ctx_, "u1", phone, "000000", "ChangePhone");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(domain::ErrSmsRecordNotFound()));

  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u1", phone, "111111")));
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u1", phone, "222222")));
  // A newer send that failed never reached the phone: the one before it counts.
  provider_.SetError("isv.MOBILE_NUMBER_ILLEGAL", "bad");
  EXPECT_FALSE(repo_->SendTemplateSms(ctx_, Code("u1", phone, "333333", "aliyun")));
  EXPECT_FALSE(verify("333333"));
  EXPECT_FALSE(verify("111111"));  // superseded by 222222
  // A code is good only for the scene it was sent for.
  EXPECT_FALSE(repo_->VerifyVerificationCode(ctx_, "u1", phone, "222222", "Login"));
  EXPECT_TRUE(verify("222222"));
  EXPECT_FALSE(verify("222222"));  // used up
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sms WHERE verified = 1 AND verify_at IS NOT NULL"), "1");
}

TEST_P(SmsDBTest, CodesExpireAndWrongGuessesLockThem) {
  conf_.maxDailyVerificationCount = 20;
  Rebuild();
  const std::string phone = "+8613800000001";
  auto verify = [&](const std::string& user, const std::string& code) {
    auto r = repo_->VerifyVerificationCode(ctx_, user, phone, code, "ChangePhone");
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(false);
  };
  // Four wrong guesses leave the code usable; the fifth locks it for good.
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("four", phone, "424242")));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(verify("four", "000000"));
  EXPECT_TRUE(verify("four", "424242"));
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("five", phone, "535353")));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(verify("five", "000000"));
  EXPECT_FALSE(verify("five", "535353"));
  EXPECT_EQ(Query("SELECT failed_attempts FROM sms WHERE user_id = 'five'"), "5");

  // 300 seconds after it was made the code is still good; 301 it is not.
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("late", phone, "646464")));
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("ontime", phone, "757575")));
  shift_ = 301;
  EXPECT_FALSE(verify("late", "646464"));
  shift_ = 299;
  EXPECT_TRUE(verify("ontime", "757575"));
}

TEST_P(SmsDBTest, ConcurrentGuessesAreCountedOneByOne) {
  const std::string phone = "+8613800000001";
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u1", phone, "868686")));
  // Twelve wrong guesses and the right code at once: the guesses past the
  // fifth find the code locked, and the right one wins only if it came early
  // enough; either way at most one true and at most five counted guesses.
  constexpr int kGuesses = 13;
  std::latch start(kGuesses);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&, i] {
      const std::string code = i == 6 ? "868686" : "1000" + std::to_string(10 + i);
      start.arrive_and_wait();
      auto r = repo_->VerifyVerificationCode(ctx_, "u1", phone, code, "ChangePhone");
      EXPECT_TRUE(r) << r.error().text();
      if (r && *r) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  const std::string attempts = Query("SELECT failed_attempts FROM sms");
  const std::string verified = Query("SELECT verified FROM sms");
  EXPECT_LE(std::stoi(attempts), 5);
  EXPECT_EQ(accepted.load(), verified == "1" ? 1 : 0);
  if (verified != "1") {
    EXPECT_EQ(attempts, "5");
  }
  // The right code alone, many times at once: used exactly once.
  ASSERT_TRUE(repo_->SendTemplateSms(ctx_, Code("u2", phone, "979797")));
  std::latch again(8);
  std::atomic<int> wins{0};
  threads.clear();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      again.arrive_and_wait();
      auto r = repo_->VerifyVerificationCode(ctx_, "u2", phone, "979797", "ChangePhone");
      if (r && *r) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, SmsDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
