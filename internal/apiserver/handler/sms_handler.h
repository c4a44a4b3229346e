// The SMS API: POST /apis/orvane.io/v1alpha1/sms/verification sends the
// signed-in caller a verification code (bound in process, so no gRPC
// interceptor runs and the call is not audited), and SendTemplateSms sends a
// template message to a user, over gRPC only (the server's direct-call
// check asks the caller for the permission GrpcOnlyPermissions names).
//
// Every failure is InvalidArgument with the error's text, but the daily
// limits of codes, which are the translatable ReachMaxVerificationSmsCountErr
// (the caller's) and ReachMaxPhoneVerificationSmsCountErr (the number's),
// InvalidArgument as well. No answer ever carries a code.
#pragma once

#include <functional>
#include <memory>

#include "api/protogen/v1alpha1/sms/sms.pb.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/sms.h"
#include "internal/domain/user.h"
#include "internal/domain/user_service.h"

namespace orvane::apiserver::handler {

namespace smspb = ::v1alpha1::sms;

inline constexpr std::string_view kSmsServiceName = "v1alpha1.sms.Sms";

class SMSHandler : public IHandler, public std::enable_shared_from_this<SMSHandler> {
 public:
  // The user with this user name; fails with "user does not exist. username: %s".
  using UserByName = std::function<Result<domain::User>(const Context&, const std::string&)>;

  SMSHandler(std::shared_ptr<domain::ISmsService> sms, UserByName userByName)
      : sms_(std::move(sms)), userByName_(std::move(userByName)) {}

  // Adds both methods to the gRPC method table and serves the one route on
  // the gateway in process.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // Rules, then the caller from the bearer token, then the caller's daily
  // limit, then a fresh code of six digits from the OS random source, valid
  // for 300 seconds, sent to country_code + phone (whose own daily limit the
  // store keeps as it sends).
  Result<smspb::SendVerificationCodeResponse> SendVerificationCode(const Context& ctx,
                                                                   const smspb::SendVerificationCodeRequest& req);
  // user_id, else the user named by username, else "user id or username required".
  Result<smspb::SendTemplateSmsResponse> SendTemplateSms(const Context& ctx,
                                                         const smspb::SendTemplateSmsRequest& req);

 private:
  std::shared_ptr<domain::ISmsService> sms_;
  UserByName userByName_;
};

std::shared_ptr<SMSHandler> NewSMSHandler(std::shared_ptr<domain::ISmsService> sms,
                                          std::shared_ptr<domain::IUserService> user);

// The stored name of a scene: its value name, or the decimal number for a
// value outside the enumeration.
std::string SceneName(int scene);

}  // namespace orvane::apiserver::handler
