/*
 * Completes an SMS record step by step and hands it to the store last, so a failed lookup returns
 * before the send. The account is read first, then the number and name are settled, then the
 * channel and its template. The two verification-code calls pass straight to the store.
 */
#include "internal/service/sms_service.h"

#include "internal/infra/utils/phone_number.h"
#include "pkg/base/gofmt.h"

namespace orvane::service {

Result<bool> SmsService::CheckVerificationCodeAbuse(const Context& ctx, const std::string& userId,
                                                    const std::string& phone, const std::string& scene) {
  return sms_->CheckVerificationCodeAbuse(ctx, userId, phone, scene);
}

Result<void> SmsService::SendTemplateSms(const Context& ctx, domain::Sms sms) {
  auto user = user_->GetUser(ctx, sms.UserId);
  if (!user) return std::unexpected(user.error());
  // A number already in the record is kept as given; the account must still exist.
  if (sms.Phone.empty()) {
    // An account's number as stored, possibly in an older spelling: sent in
    // the canonical form, and never as a list of numbers.
    auto stored = utils::CanonicalStoredPhoneNumber(user->PhoneNumber);
    if (!stored) return Fail("invalid phone number");
    sms.Phone = std::move(*stored);
  }
  if (auto it = sms.TemplateVars.find("username"); it != sms.TemplateVars.end() && it->second.empty()) {
    it->second = user->Name;
  }
  auto channel = sms_->GetSmsChannel(ctx, sms.Type);
  if (!channel) return Fail(gofmt::Sprintf("failed to get sms channel: %v", channel.error().text()));
  auto tmpl = sms_->GetSmsTemplate(ctx, channel->Name, sms.Template);
  if (!tmpl) return Fail("template not found");
  // Overwritten only after the lookup above, which needs the caller's template name: "welcome"
  // becomes the provider's "SMS_WELCOME".
  sms.Channel = channel->Name;
  sms.Template = tmpl->ChannelTemplate;
  return sms_->SendTemplateSms(ctx, sms);
}

Result<bool> SmsService::VerifyVerificationCode(const Context& ctx, const std::string& userId,
                                                const std::string& phone, const std::string& code,
                                                const std::string& scene) {
  return sms_->VerifyVerificationCode(ctx, userId, phone, code, scene);
}

}  // namespace orvane::service
