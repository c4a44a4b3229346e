// The SMS store over the tables sms, sms_channels, sms_templates and
// sms_daily_counts: it picks the channel and the provider's template, sends
// through the channel's sender and records every attempt, keeps the daily
// limits of verification codes, and checks and uses up a code.
//
// Codes are kept only as salted hashes, and neither the stored variables
// (content) nor a stored failure text (failed_reason) carries a code.
//
// Daily limits: each verification code first takes a place in two counters
// of the local day, one of the user and one of the phone number, in one
// transaction whose conditional increments lock the counter rows; a code
// that would pass either limit is refused before anything is sent, however
// many requests arrive together. Failed sends keep their place. The check
// before a send (CheckVerificationCodeAbuse) reads the user's counter.
#pragma once

#include <functional>
#include <memory>

#include "internal/domain/sms.h"
#include "internal/infra/config/config.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

// The per-user limit when smsConfig sets none (0 or less).
inline constexpr int64_t kDefaultDailyVerificationLimit = 20;

class SmsRepository : public domain::ISmsRepository {
 public:
  using Clock = std::function<types::Time()>;

  SmsRepository(db::DBPtr db, config::SMSConfig conf, Clock clock = {});

  Result<bool> CheckVerificationCodeAbuse(const Context& ctx, const std::string& userId, const std::string& phone,
                                          const std::string& scene) override;
  Result<domain::SmsChannel> GetSmsChannel(const Context& ctx, const std::string& type) override;
  Result<domain::SmsTemplate> GetSmsTemplate(const Context& ctx, const std::string& channel,
                                             const std::string& templateName) override;
  Result<void> SendTemplateSms(const Context& ctx, const domain::Sms& sms) override;
  Result<bool> VerifyVerificationCode(const Context& ctx, const std::string& userId, const std::string& phone,
                                      const std::string& code, const std::string& scene) override;

  int64_t UserLimit() const;
  int64_t PhoneLimit() const;

 private:
  // Takes one place under both limits, or fails with ErrSmsDailyLimitReached
  // or ErrSmsPhoneDailyLimitReached.
  Result<void> Reserve(const Context& ctx, const std::string& userId, const std::string& phone);
  Result<void> Insert(const domain::Sms& sms);
  // The local day of now, "YYYY-MM-DD".
  std::string Today() const;

  db::DBPtr db_;
  config::SMSConfig conf_;
  Clock clock_;
};

}  // namespace orvane::repository
