// Registration of the account service and the methods on the caller's own
// account: e-mail, passwords, console language, profile, global
// permissions and phone number.
#include "internal/apiserver/handler/current_user_handler.h"
#include "internal/apiserver/handler/method_registration.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/distributed_lock.h"
#include "internal/domain/login_service.h"
#include "internal/domain/password_check.h"
#include "internal/domain/password_policy_check.h"
#include "internal/domain/security_policy_service.h"
#include "internal/domain/sms.h"
#include "internal/domain/user_service.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/types/permission.h"
#include "internal/infra/utils/field_cipher.h"
#include "internal/infra/utils/phone_number.h"
#include "internal/infra/utils/strings.h"
#include "internal/infra/utils/token.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/checks.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {
// Named, so that the names below cannot meet those of the other handler
// sources compiled in the same unit.
namespace cu_account {

using rpc::Code;

constexpr char kChangePhoneScene[] = "ChangePhone";
constexpr char kPhoneAttribute[] = "phoneNumber";
constexpr char kOldPasswordWrong[] = "old password authentication error";
constexpr char kAccessTokenRefused[] = "an access token cannot change the account's password";

Error InvalidArgument(std::string text) { return rpc::StatusError(Code::kInvalidArgument, std::move(text)); }

// The text of a failure as the caller should read it: a status error's own
// message, else the error's text.
std::string MessageOf(const Error& err) {
  if (const rpc::Status* st = rpc::StatusOf(err)) return st->message;
  return err.text();
}

Result<void> ValidateAllRules(const google::protobuf::Message& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(InvalidArgument(v.error().text()));
  return Ok();
}

// The caller: the subject of the verified bearer token.
Result<std::string> CallerId(const Context& ctx) {
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(InvalidArgument(MessageOf(uid.error())));
  return uid;
}

// A personal access token speaks for its user in most calls, but not to
// change the account's password: whoever holds a leaked token must not be
// able to lock the owner out.
bool IsAccessToken(const Context& ctx) { return static_cast<bool>(utils::GetJwtIdFromOpenApiJwtToken(ctx)); }

// A value the console may send enciphered: its plain text when it opens,
// else the value as received.
std::string TransportPlain(const std::string& value) {
  auto plain = utils::ChaCha20Decrypt(value);
  return plain ? *plain : value;
}

// "[a b c]".
std::string ListText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
  return out + "]";
}

// The lock a change to `number` holds from the "is it free" check to the
// write: two callers, on one API server or on two, cannot both find the
// number free and both take it.
std::string PhoneLockName(const std::string& number) { return "PHONE_NUMBER:" + number; }

}  // namespace cu_account
}  // namespace

std::shared_ptr<IHandler> MakeCurrentUserHandler(
    std::shared_ptr<domain::IUserService> users, const config::KeycloakConfig& keycloak,
    std::shared_ptr<domain::ILoginService> login, std::shared_ptr<domain::ISSHService> ssh,
    std::shared_ptr<domain::IUserCertifyService> certify, std::shared_ptr<domain::ISmsService> sms,
    std::shared_ptr<domain::IAuthzVerifyService> verify, bool auditEnabled,
    std::shared_ptr<domain::IDistributedLockService> locks, std::shared_ptr<domain::ISecurityPolicyService> security) {
  return std::make_shared<CurrentUserHandler>(
      std::move(users), keycloak.orvaneRealmRepresentation.value_or(config::OrvaneRealmRepresentation{}),
      std::move(login), std::move(ssh), std::move(certify), std::move(sms), std::move(verify), auditEnabled,
      std::move(locks), std::move(security));
}

std::optional<Error> CurrentUserHandler::refuseNewPassword(const Context& ctx, const std::string& uid,
                                                           const std::string& username, const std::string& newPassword,
                                                           const std::string& oldPassword) {
  if (!Security) return std::nullopt;
  auto rules = Security->GetPasswordPolicy(ctx);
  // Unread, the policy is judged where the password is set.
  if (!rules) return std::nullopt;
  domain::PasswordOwner owner{username, ""};
  if (domain::PolicyNeedsEmail(*rules)) {
    if (auto user = UserService->GetUser(ctx, uid)) owner.email = user->Email;
  }
  if (auto refused = domain::PasswordPolicyRefusal(*rules, owner, newPassword, oldPassword)) {
    return cu_account::InvalidArgument(*refused);
  }
  return std::nullopt;
}

Result<void> CurrentUserHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods) return Fail("current-user handler: the server options carry no method table");
  auto self = shared_from_this();
  using H = CurrentUserHandler;
  MethodBinder<H> bind(*opts.Methods, kAccountServiceName, self);
  // In the order of the service descriptor.
  for (auto r : {
           bind("UpdateEmail", &H::UpdateEmail),
           bind("UpdatePassword", &H::UpdatePassword),
           bind("UpdateLanguage", &H::UpdateLanguage),
           bind("GetUser", &H::GetUser),
           bind("ListAccessTokens", &H::ListAccessTokens),
           bind("CreateAccessToken", &H::CreateAccessToken),
           bind("DeleteAccessToken", &H::DeleteAccessToken),
           bind("GetGlobalPermissions", &H::GetGlobalPermissions),
           bind("PasswordDescription", &H::PasswordDescription),
           bind("SetCurrentUserPassword", &H::SetCurrentUserPassword),
           bind("CreateSSHKey", &H::CreateSSHKey),
           bind("UpdateSSHKey", &H::UpdateSSHKey),
           bind("DeleteSSHKey", &H::DeleteSSHKey),
           bind("ListSSHKeys", &H::ListSSHKeys),
           bind("GetCertifyInfo", &H::GetCertifyInfo),
           bind("CertifyInit", &H::CertifyInit),
           bind("CertifyCheck", &H::CertifyCheck),
           bind("UpdatePhone", &H::UpdatePhone),
       }) {
    if (!r) return r;
  }
  // The REST routes call the methods through the gRPC server's in-process
  // path (GRPCDialOpt.server), so they pass the same interceptors as direct
  // calls.
  if (opts.GatewayMux == nullptr) return Fail("current-user handler: the server options carry no gateway");
  return opts.GatewayMux->RegisterFromEndpoint(kAccountServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
}

Result<cupb::UpdateEmailResponse> CurrentUserHandler::UpdateEmail(const Context& ctx,
                                                                  const cupb::UpdateEmailRequest& req) {
  // The violations go on as they are: the error translation renders them
  // as the one "invalid e-mail" text of the caller's language.
  if (auto v = validate::ValidateAll(&req); !v) return Fail(v.error());
  auto uid = cu_account::CallerId(ctx);
  if (!uid) return Fail(uid.error());
  // The account keeps the address itself, also when it came with a display
  // name ("Ann <ann@example.com>"); the rules have parsed it already.
  std::string address;
  if (auto bad = validate::ParseMailAddress(req.email(), address)) return Fail(cu_account::InvalidArgument(*bad));
  if (auto r = UserService->UpdateUserEmail(ctx, *uid, address); !r) {
    if (keycloak::IsAlreadyExists(r.error())) {
      return Fail(errs::NewI18n(errs::ErrType::EmailExistsErr, rpc::Code::kInvalidArgument));
    }
    return Fail(cu_account::InvalidArgument(r.error().text()));
  }
  return cupb::UpdateEmailResponse();
}

Result<cupb::UpdatePasswordResponse> CurrentUserHandler::UpdatePassword(const Context& ctx,
                                                                        const cupb::UpdatePasswordRequest& req) {
  if (auto v = cu_account::ValidateAllRules(req); !v) return Fail(v.error());
  auto caller = utils::GetUserNameAndGroupByJwt(ctx);
  if (!caller) return Fail(cu_account::InvalidArgument(cu_account::MessageOf(caller.error())));
  auto uid = cu_account::CallerId(ctx);
  if (!uid) return Fail(uid.error());
  if (cu_account::IsAccessToken(ctx)) {
    return Fail(rpc::StatusError(rpc::Code::kPermissionDenied, cu_account::kAccessTokenRefused));
  }
  // The new password only replaces one the caller can show. One that the
  // policy refuses is refused first: trying the old one is a sign-in.
  const std::string oldPassword = cu_account::TransportPlain(req.old_password());
  if (auto refused = refuseNewPassword(ctx, *uid, caller->username, req.password(), oldPassword)) {
    return Fail(*refused);
  }
  if (!domain::PasswordIsRight(LoginService.get(), ctx, caller->username, oldPassword)) {
    return Fail(cu_account::InvalidArgument(cu_account::kOldPasswordWrong));
  }
  if (auto r = UserService->SetUserPassword(ctx, *uid, req.password()); !r) {
    return Fail(cu_account::InvalidArgument(r.error().text()));
  }
  return cupb::UpdatePasswordResponse();
}

Result<cupb::UpdateLanguageResponse> CurrentUserHandler::UpdateLanguage(const Context& ctx,
                                                                        const cupb::UpdateLanguageRequest& req) {
  const auto& supported = OrvaneRealm.supportedLocales;
  if (!req.locale().empty() && std::find(supported.begin(), supported.end(), req.locale()) == supported.end()) {
    return Fail(
        cu_account::InvalidArgument("invalid locale: value must be in list " + cu_account::ListText(supported)));
  }
  auto uid = cu_account::CallerId(ctx);
  if (!uid) return Fail(uid.error());
  if (auto r = UserService->UpdateUserLanguage(ctx, *uid, req.locale()); !r) {
    return Fail(cu_account::InvalidArgument(r.error().text()));
  }
  return cupb::UpdateLanguageResponse();
}

Result<cupb::GetUserResponse> CurrentUserHandler::GetUser(const Context& ctx, const cupb::GetUserRequest&) {
  auto uid = cu_account::CallerId(ctx);
  if (!uid) return Fail(uid.error());
  auto user = UserService->GetUser(ctx, *uid);
  if (!user) {
    const rpc::Code code = keycloak::IsNotFound(user.error()) ? rpc::Code::kNotFound : rpc::Code::kInvalidArgument;
    return Fail(rpc::StatusError(code, user.error().text()));
  }
  cupb::GetUserResponse resp;
  resp.set_uid(user->ID);
  resp.set_username(user->Name);
  resp.set_email(user->Email);
  resp.set_locale(user->Locale);
  resp.set_source(user->Source);
  resp.set_phone_number(utils::MaskPhoneNumber(user->PhoneNumber));
  return resp;
}

Result<cupb::GetGlobalPermissionsResponse> CurrentUserHandler::GetGlobalPermissions(
    const Context& ctx, const cupb::GetGlobalPermissionsRequest&) {
  // A call without a verified caller is refused like every other method of
  // the account; the service's own failures go on as they are.
  if (auto uid = cu_account::CallerId(ctx); !uid) return Fail(uid.error());
  auto permissions = UserService->ListUserGlobalPermissions(ctx);
  if (!permissions) return Fail(permissions.error());
  std::vector<types::GlobalPermission> values = types::GlobalPermissionSlice(*permissions);
  if (!auditEnabled) {
    // Without auditing there are no audit records to read; deleting them
    // stays listed as granted.
    if (auto it = std::find(values.begin(), values.end(), types::GlobalPermission::kGetAudit); it != values.end()) {
      values.erase(it);
    }
  }
  cupb::GetGlobalPermissionsResponse resp;
  resp.mutable_permissions()->Reserve(static_cast<int>(values.size()));
  for (types::GlobalPermission v : values) resp.add_permissions(static_cast<cupb::GlobalPermission>(v));
  return resp;
}

Result<cupb::PasswordDescriptionResponse> CurrentUserHandler::PasswordDescription(
    const Context& ctx, const cupb::PasswordDescriptionRequest&) {
  auto uid = cu_account::CallerId(ctx);
  if (!uid) return Fail(uid.error());
  auto user = UserService->GetUser(ctx, *uid);
  if (!user) return Fail(cu_account::InvalidArgument(user.error().text()));
  cupb::PasswordDescriptionResponse resp;
  // A directory account's password lives in the directory.
  if (user->Source == "LDAP") {
    resp.set_allow_modify(false);
    resp.set_empty_password(true);
    return resp;
  }
  auto exists = UserService->PasswordExist(ctx, *uid);
  if (!exists) return Fail(cu_account::InvalidArgument(exists.error().text()));
  resp.set_allow_modify(true);
  resp.set_empty_password(!*exists);
  return resp;
}

Result<cupb::SetCurrentUserPasswordResponse> CurrentUserHandler::SetCurrentUserPassword(
    const Context& ctx, const cupb::SetCurrentUserPasswordRequest& req) {
  if (auto v = cu_account::ValidateAllRules(req); !v) return Fail(v.error());
  auto token = utils::GetBearerToken(ctx);
  if (!token) return Fail(cu_account::InvalidArgument(token.error().text()));
  auto caller = utils::GetUserNameAndIdByJwt(*token, ctx);
  if (!caller) return Fail(cu_account::InvalidArgument(cu_account::MessageOf(caller.error())));
  if (cu_account::IsAccessToken(ctx)) {
    return Fail(rpc::StatusError(rpc::Code::kPermissionDenied, cu_account::kAccessTokenRefused));
  }
  auto exists = UserService->PasswordExist(ctx, caller->id);
  if (!exists) return Fail(cu_account::InvalidArgument(exists.error().text()));
  const std::string oldPassword = cu_account::TransportPlain(req.old_password());
  const std::string newPassword = cu_account::TransportPlain(req.new_password());
  // Setting a first password needs nothing more; replacing one needs it,
  // and a new one that the policy refuses is refused before it is tried.
  if (auto refused = refuseNewPassword(ctx, caller->id, caller->username, newPassword, *exists ? oldPassword : "")) {
    return Fail(*refused);
  }
  if (*exists && !domain::PasswordIsRight(LoginService.get(), ctx, caller->username, oldPassword)) {
    return Fail(cu_account::InvalidArgument(cu_account::kOldPasswordWrong));
  }
  if (auto r = UserService->SetUserPassword(ctx, caller->id, newPassword); !r) {
    return Fail(cu_account::InvalidArgument(r.error().text()));
  }
  return cupb::SetCurrentUserPasswordResponse();
}

Result<cupb::UpdatePhoneResponse> CurrentUserHandler::UpdatePhone(const Context& ctx,
                                                                  const cupb::UpdatePhoneRequest& req) {
  if (auto v = cu_account::ValidateAllRules(req); !v) return Fail(v.error());
  auto uid = cu_account::CallerId(ctx);
  if (!uid) return Fail(uid.error());
  // The number in the one spelling under which codes are sent and accounts
  // hold it: "86" and "+86" cannot give one number to two accounts.
  auto canonical = utils::CanonicalPhoneNumber(req.country_code(), req.phone());
  if (!canonical) {
    return Fail(cu_account::InvalidArgument(std::string("invalid UpdatePhoneRequest.Phone: ") +
                                            utils::kNotOnePhoneNumber));
  }
  const std::string& number = *canonical;
  if (!SmsService) return Fail(rpc::StatusError(rpc::Code::kInternal, "current-user handler: no SMS service"));
  auto right =
      SmsService->VerifyVerificationCode(ctx, *uid, number, req.verification_code(), cu_account::kChangePhoneScene);
  if (!right || !*right) {
    return Fail(errs::NewI18n(errs::ErrType::WrongVerificationCodeErr, rpc::Code::kInvalidArgument));
  }

  if (!Locks) return Fail(rpc::StatusError(rpc::Code::kInternal, "current-user handler: no lock service"));
  // The refusal is decided inside the lock and answered after it: the
  // lock's own failures are internal errors.
  std::optional<Error> refused;
  auto locked = Locks->WithLock(ctx, cu_account::PhoneLockName(number), [&]() -> Result<void> {
    // Any account already holding the number, the caller's own included.
    auto holder = UserService->GetUserByAttributes(ctx, {{cu_account::kPhoneAttribute, number}});
    if (!holder) return Fail(holder.error());
    if (*holder) {
      refused = errs::NewI18n(errs::ErrType::PhoneAlreadyExistsErr, rpc::Code::kInvalidArgument);
      return Ok();
    }
    return UserService->UpdateUserAttributes(ctx, *uid, {{cu_account::kPhoneAttribute, number}});
  });
  if (!locked) return Fail(rpc::StatusError(rpc::Code::kInternal, locked.error().text()));
  if (refused) return Fail(*refused);
  return cupb::UpdatePhoneResponse();
}

}  // namespace orvane::apiserver::handler
