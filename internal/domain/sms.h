// SMS records and the contracts of the SMS store and service: verification
// codes that a user asks for and the platform checks later, and template
// messages that other parts of the platform send to a user.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// The kinds of SMS; each is also the name of its column in sms_channels.
inline constexpr std::string_view kSmsTypeVerification = "verification";
inline constexpr std::string_view kSmsTypeNotification = "notification";
inline constexpr std::string_view kSmsTypeMarketing = "marketing";

inline constexpr std::string_view kSmsStatusSuccess = "success";
inline constexpr std::string_view kSmsStatusFailed = "failed";

// The platform's own name of the verification-code template, and the
// template variable that carries the code.
inline constexpr std::string_view kVerificationCodeTemplate = "verification-code";
inline constexpr std::string_view kVerificationCodeVar = "code";

// A code is valid this long after it was made, for this many wrong guesses.
inline constexpr std::chrono::seconds kVerificationCodeLifetime{300};
inline constexpr int kVerificationCodeMaxWrongAttempts = 5;
// Digits of a verification code.
inline constexpr size_t kVerificationCodeLength = 6;

// One send attempt (table sms).
struct Sms {
  int64_t Id = 0;
  std::string UserId;
  std::string Phone;        // for a verification code: country code followed directly by the number
  std::string CountryCode;  // empty for template messages
  std::string Type;         // kSmsType*
  std::string Scene;        // verification codes: "Login", "Register", "ChangePhone"
  std::string Channel;
  // The code in clear on its way to the store, which keeps only a salted
  // hash of it.
  std::string VerificationCode;
  bool Verified = false;
  std::optional<types::Time> VerifyAt;
  std::optional<types::Time> ExpireAt;
  std::string Template;  // the provider's template code once the service resolved it
  std::map<std::string, std::string> TemplateVars;  // not stored; kept as Content
  std::string Content;   // the variables as a JSON object, secrets masked
  std::string Status;    // kSmsStatus*
  std::string FailedReason;
};

// A provider template of a channel (table sms_templates).
struct SmsTemplate {
  int64_t Id = 0;
  std::string Template;         // the platform's own name
  std::string Channel;
  std::string ChannelTemplate;  // the provider's code
  int Enable = 0;
};

// The channel chosen for a kind of SMS (table sms_channels; only the name is read).
struct SmsChannel {
  std::string Name;
};

// No row matched.
inline const Error& ErrSmsRecordNotFound() {
  static const Error e("record not found");
  return e;
}

// GetSmsChannel of a type other than the three.
inline const Error& ErrSmsUnknownType() {
  static const Error e("unknown type");
  return e;
}

// A verification code that would pass the user's daily limit.
inline const Error& ErrSmsDailyLimitReached() {
  static const Error e("daily limit of verification codes reached");
  return e;
}

// A verification code that would pass the phone number's daily limit.
inline const Error& ErrSmsPhoneDailyLimitReached() {
  static const Error e("daily limit of verification codes to this phone number reached");
  return e;
}

class ISmsRepository {
 public:
  virtual ~ISmsRepository() = default;

  // True when the user has received the day's allowed number of verification
  // codes already (neither the phone nor the scene takes part; the number's
  // own limit is kept when a code is sent).
  virtual Result<bool> CheckVerificationCodeAbuse(const Context& ctx, const std::string& userId,
                                                  const std::string& phone, const std::string& scene) = 0;
  // The enabled channel of the highest priority for the type; ties go to the
  // name that sorts first. ErrSmsUnknownType, ErrSmsRecordNotFound.
  virtual Result<SmsChannel> GetSmsChannel(const Context& ctx, const std::string& type) = 0;
  // The newest enabled template of that name for the channel; an empty one,
  // without reading the database, for the channel "dummy" or "".
  virtual Result<SmsTemplate> GetSmsTemplate(const Context& ctx, const std::string& channel,
                                             const std::string& templateName) = 0;
  // Sends through the record's channel and stores the attempt, failed or not.
  // A verification code first takes its place under the daily limits of the
  // user and of the number (ErrSmsDailyLimitReached,
  // ErrSmsPhoneDailyLimitReached; nothing sent or stored then). The send's
  // error wins over the insert's.
  virtual Result<void> SendTemplateSms(const Context& ctx, const Sms& sms) = 0;
  // True when the newest successfully sent code of that user, number and
  // scene is unused, unexpired, not locked by wrong guesses and equals
  // `code`; it is then used up. A wrong code counts against the row.
  // ErrSmsRecordNotFound when no code was sent.
  virtual Result<bool> VerifyVerificationCode(const Context& ctx, const std::string& userId, const std::string& phone,
                                              const std::string& code, const std::string& scene) = 0;
};

class ISmsService {
 public:
  virtual ~ISmsService() = default;

  virtual Result<bool> CheckVerificationCodeAbuse(const Context& ctx, const std::string& userId,
                                                  const std::string& phone, const std::string& scene) = 0;
  // Completes the record (the user's phone number when it has none, the user
  // name for an empty "username" variable, the channel and the provider's
  // template code) and hands it to the store.
  virtual Result<void> SendTemplateSms(const Context& ctx, Sms sms) = 0;
  virtual Result<bool> VerifyVerificationCode(const Context& ctx, const std::string& userId, const std::string& phone,
                                              const std::string& code, const std::string& scene) = 0;
};

}  // namespace orvane::domain
