/*
 * Turns SMS requests into domain::Sms records and hands them to the SMS service, which does the
 * sending. A verification request passes the field rules, the caller's token, the canonical number
 * and the abuse check in that order, and a failure at one step ends the call before a code is
 * drawn. A template request only settles which user is meant. Both then go through the service's
 * SendTemplateSms and differ in the type and fields they set. The handler must be owned by a
 * shared_ptr before RegisterToServer runs, since that calls shared_from_this.
 */
#include "internal/apiserver/handler/sms_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"

#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/utils/phone_number.h"
#include "internal/infra/utils/random.h"
#include "internal/infra/utils/token.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

using rpc::Code;

// The status's own message when the error carries one (the token readers'
// errors do), else the error's text.
std::string Message(const Error& err) {
  if (const auto* st = rpc::StatusOf(err)) return st->message;
  return err.text();
}

// Used both for the check before the send and for the store's own count, so the caller gets the
// same answer whichever notices the limit first.
Error LimitReached() { return errs::NewI18n(errs::ErrType::ReachMaxVerificationSmsCountErr, Code::kInvalidArgument); }
Error PhoneLimitReached() {
  return errs::NewI18n(errs::ErrType::ReachMaxPhoneVerificationSmsCountErr, Code::kInvalidArgument);
}

}  // namespace

std::string SceneName(int scene) {
  // A number without a declared value gives a null descriptor: 2 becomes "ChangePhone", 7 becomes
  // "7". The result goes to the abuse check and into the record, so renaming an enum value changes
  // the text both work with.
  const auto* value = smspb::Scene_descriptor()->FindValueByNumber(scene);
  return value ? value->name() : std::to_string(scene);
}

std::shared_ptr<SMSHandler> NewSMSHandler(std::shared_ptr<domain::ISmsService> sms,
                                          std::shared_ptr<domain::IUserService> user) {
  // The lambda owns the user service, which keeps it alive as long as the handler.
  return std::make_shared<SMSHandler>(
      std::move(sms), [user = std::move(user)](const Context& ctx, const std::string& username) {
        return user->GetUserByUsername(ctx, username);
      });
}

Result<void> SMSHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("sms handler: the method table and the gateway are needed");
  }
  MethodBinder<SMSHandler> bind(*opts.Methods, kSmsServiceName, shared_from_this());
  if (auto r = bind("SendVerificationCode", &SMSHandler::SendVerificationCode); !r) return r;
  if (auto r = bind("SendTemplateSms", &SMSHandler::SendTemplateSms); !r) return r;
  // Comes last, so the gateway gets the table only once both methods are bound.
  return opts.GatewayMux->RegisterInProcess(kSmsServiceName, opts.Methods);
}

Result<smspb::SendVerificationCodeResponse> SMSHandler::SendVerificationCode(
    const Context& ctx, const smspb::SendVerificationCodeRequest& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(Invalid(v.error().text()));
  // The user id comes from the token and not from the request, so callers are counted under their
  // own id.
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(Invalid(Message(uid.error())));

  // One number, one spelling: the count, the send, the stored row and the
  // later check all see the canonical form, so "+086", "0086", blanks or
  // hyphens neither reset the daily limit nor miss the stored code, and a
  // list of numbers never reaches the provider's multi-recipient field.
  auto canonical = utils::CanonicalPhoneNumber(req.country_code(), req.phone());
  if (!canonical) {
    return Fail(Invalid(std::string("invalid SendVerificationCodeRequest.Phone: ") + utils::kNotOnePhoneNumber));
  }
  const std::string& phone = *canonical;
  const std::string scene = SceneName(req.scene());
  auto abused = sms_->CheckVerificationCodeAbuse(ctx, *uid, phone, scene);
  // Two answers in one result: a check that failed refuses the send with its text, while a true
  // value means the limit is reached.
  if (!abused) return Fail(Invalid(abused.error().text()));
  if (*abused) return Fail(LimitReached());

  domain::Sms sms;
  sms.UserId = *uid;
  sms.Phone = phone;
  sms.CountryCode = utils::CanonicalCountryCode(req.country_code()).value_or("");
  sms.Type = std::string(domain::kSmsTypeVerification);
  sms.Scene = scene;
  sms.VerificationCode = utils::GenRandNumberString(domain::kVerificationCodeLength);
  const types::Time now = types::Time::Now();
  // Both parts come from one clock reading, so a lifetime of 300 seconds turns 1000.25 into
  // 1300.25.
  sms.ExpireAt = types::Time::Unix(now.UnixSeconds() + domain::kVerificationCodeLifetime.count(), now.Nanosecond());
  sms.Template = std::string(domain::kVerificationCodeTemplate);
  // The variable and the record must hold the same code, or the user would be sent one that
  // differs from the record's.
  sms.TemplateVars = {{std::string(domain::kVerificationCodeVar), sms.VerificationCode}};
  if (auto sent = sms_->SendTemplateSms(ctx, std::move(sms)); !sent) {
    // Requests that passed the check together: the store's count decides.
    if (sent.error().Is(domain::ErrSmsDailyLimitReached())) return Fail(LimitReached());
    if (sent.error().Is(domain::ErrSmsPhoneDailyLimitReached())) return Fail(PhoneLimitReached());
    return Fail(Invalid(sent.error().text()));
  }
  return smspb::SendVerificationCodeResponse();
}

Result<smspb::SendTemplateSmsResponse> SMSHandler::SendTemplateSms(const Context& ctx,
                                                                   const smspb::SendTemplateSmsRequest& req) {
  std::string uid = req.user_id();
  if (uid.empty()) {
    // The user name is looked up only without a user id; a given id is passed on unchecked.
    if (req.username().empty()) return Fail(Invalid("user id or username required"));
    auto user = userByName_(ctx, req.username());
    if (!user) return Fail(Invalid(user.error().text()));
    uid = user->ID;
  }
  domain::Sms sms;
  // Phone, scene and code stay unset here, so the service receives just the user id as recipient.
  sms.UserId = uid;
  sms.Type = std::string(domain::kSmsTypeNotification);
  sms.Template = req.template_code();
  sms.TemplateVars = {req.template_vars().begin(), req.template_vars().end()};
  if (auto sent = sms_->SendTemplateSms(ctx, std::move(sms)); !sent) return Fail(Invalid(sent.error().text()));
  return smspb::SendTemplateSmsResponse();
}

std::shared_ptr<IHandler> MakeSMSHandler(std::shared_ptr<domain::ISmsService> sms,
                                         std::shared_ptr<domain::IUserService> users) {
  return NewSMSHandler(std::move(sms), std::move(users));
}

}  // namespace orvane::apiserver::handler
