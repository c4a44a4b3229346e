/*
 * Serves the security-policy API by translating between protobuf messages and two domain services,
 * one for the policies and one for two-factor login. Creation ensures the session-limit row, then
 * registration fills the method table and, last, the gateway. A getter asks its service and copies
 * the result into the answer; a setter that validates does so before it calls the service.
 * Password rules also pass through a fixed name table, in both directions. The handler keeps no
 * policy values itself, so each answer reflects what the service returns at that moment.
 */
#include "internal/apiserver/handler/security_policy_handler.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/infra/log/log.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

// Shared by the getter and the setter, so an unknown rule gives the same text whichever way it was
// being translated.
constexpr char kPasswordPolicyNotMatched[] = "password policy not matched";

// The identity server's rule names and the API's rule types, one to one;
// used both ways. Fixed for the life of the process.
constexpr std::array<std::pair<std::string_view, sppb::PasswordPolicyType>, 9> kSecurityPolicyDic = {{
    {"length", sppb::MinimumLengthLabel},
    {"passwordHistory", sppb::NotRecentlyUsedLabel},
    {"notUsername", sppb::NotUsernameLabel},
    {"notEmail", sppb::NotEmailLabel},
    {"digits", sppb::DigitsLabel},
    {"upperCase", sppb::UppercaseCharactersLabel},
    {"lowerCase", sppb::LowercaseCharactersLabel},
    {"specialChars", sppb::SpecialCharactersLabel},
    {"forceExpiredPasswordChange", sppb::ExpirePasswordLabel},
}};

// A linear scan that compares names exactly, so a rule that differs only in letter case is not
// found. Nullopt leaves the choice of error to the caller.
std::optional<sppb::PasswordPolicyType> PolicyTypeOfRule(std::string_view rule) {
  for (const auto& [name, type] : kSecurityPolicyDic) {
    if (name == rule) return type;
  }
  return std::nullopt;
}

// The enumeration is open: any 32-bit number arrives.
std::optional<std::string_view> RuleOfPolicyType(int type) {
  // The comparison is made on integers because the argument may be a number without an enumerator.
  // Zero is a real entry, the minimum length, so "not found" has to be nullopt and cannot be 0.
  for (const auto& [name, t] : kSecurityPolicyDic) {
    if (static_cast<int>(t) == type) return name;
  }
  return std::nullopt;
}

// The realm's numbers are 64-bit; the answers carry 32 bits.
int32_t Narrow(int64_t v) { return static_cast<int32_t>(v); }

// The error comes back already wrapped by SecurityPolicyFailure, which is why the setters pass it
// on with a plain Fail. ValidateAll gathers the violations into one text instead of stopping at
// the first.
Result<void> ValidateSecurityPolicyRequest(const google::protobuf::Message& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(SecurityPolicyFailure(v.error()));
  return Ok();
}

}  // namespace

// Only the text of the incoming error goes into the new one; any status code it had is replaced.
Error SecurityPolicyFailure(const Error& err) {
  return rpc::StatusError(rpc::Code::kInvalidArgument, err.text());
}

std::shared_ptr<SecurityPolicyHandler> NewSecurityPolicyHandler(
    std::shared_ptr<domain::ISecurityPolicyService> securityPolicyService,
    std::shared_ptr<domain::IMFAService> mfaService) {
  // The handler has to be created under a shared_ptr, because RegisterToServer calls
  // shared_from_this.
  auto h = std::make_shared<SecurityPolicyHandler>(std::move(securityPolicyService), std::move(mfaService));
  log::Info("insure session limit is exist");
  // This runs at construction, outside any request, hence the background context. The
  // session-limit reads depend on the row it ensures.
  if (auto r = h->SecurityPolicyService->InsureSessionLimit(Context::Background()); !r) {
    log::Fatalw("insure  session limit failed", "error", r.error());
  }
  return h;
}

Result<void> SecurityPolicyHandler::RegisterToServer(const ServerOptions& opts) {
  // Both are checked before the first bind, so a call refused here has added nothing to the method
  // table.
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("security policy handler: the method table and the gateway are needed");
  }
  using H = SecurityPolicyHandler;
  MethodBinder<H> bind(*opts.Methods, kSecurityPolicyServiceName, shared_from_this());
  // The braced list is evaluated in full, left to right, before the loop looks at a result. A
  // failed bind therefore does not stop the later ones, and the first failure in list order is the
  // one returned.
  for (auto r : {
           bind("GetPasswordPolicy", &H::GetPasswordPolicy),
           bind("SetPasswordPolicy", &H::SetPasswordPolicy),
           bind("GetAccountLockoutPolicy", &H::GetAccountLockoutPolicy),
           bind("SetAccountLockoutPolicy", &H::SetAccountLockoutPolicy),
           bind("GetLogoutPolicy", &H::GetLogoutPolicy),
           bind("SetLogoutPolicy", &H::SetLogoutPolicy),
           bind("GetSessionTimeout", &H::GetSessionTimeout),
           bind("SetSessionTimeout", &H::SetSessionTimeout),
           bind("GetUserSessionLimit", &H::GetUserSessionLimit),
           bind("SetUserSessionLimit", &H::SetUserSessionLimit),
           bind("GetSystemSessionLimit", &H::GetSystemSessionLimit),
           bind("SetSystemSessionLimit", &H::SetSystemSessionLimit),
           bind("GetTimeSessionLimit", &H::GetTimeSessionLimit),
           bind("SetTimeSessionLimit", &H::SetTimeSessionLimit),
           bind("GetMFA", &H::GetMFA),
           bind("SetMFA", &H::SetMFA),
       }) {
    if (!r) return r;
  }
  // Reached only when all binds succeeded, so the gateway gets no routes for a partly bound
  // service.
  return opts.GatewayMux->RegisterFromEndpoint(kSecurityPolicyServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
}

Result<sppb::GetPasswordPolicyResponse> SecurityPolicyHandler::GetPasswordPolicy(
    const Context& ctx, const sppb::GetPasswordPolicyRequest&) {
  auto rules = SecurityPolicyService->GetPasswordPolicy(ctx);
  if (!rules) return Fail(SecurityPolicyFailure(rules.error()));
  sppb::GetPasswordPolicyResponse out;
  // Items are added in the order the service returns them, and the answer keeps that order.
  for (const auto& rule : *rules) {
    auto type = PolicyTypeOfRule(rule.Type);
    // One rule this API cannot name fails the whole answer.
    if (!type) return Fail(SecurityPolicyFailure(Error(kPasswordPolicyNotMatched)));
    auto* item = out.add_items();
    item->set_type(*type);
    item->set_value(rule.Value);
  }
  return out;
}

Result<sppb::SetPasswordPolicyResponse> SecurityPolicyHandler::SetPasswordPolicy(
    const Context& ctx, const sppb::SetPasswordPolicyRequest& req) {
  if (auto v = ValidateSecurityPolicyRequest(req); !v) return Fail(v.error());
  std::vector<domain::PasswordPolicy> rules;
  rules.reserve(req.items_size());
  for (const auto& item : req.items()) {
    // Translation finishes for the whole list before the service is called, so one unknown type
    // means that none of the rules are stored.
    auto rule = RuleOfPolicyType(item.type());
    if (!rule) return Fail(SecurityPolicyFailure(Error(kPasswordPolicyNotMatched)));
    rules.push_back({std::string(*rule), item.value()});
  }
  if (auto r = SecurityPolicyService->SetPasswordPolicy(ctx, rules); !r) return Fail(SecurityPolicyFailure(r.error()));
  return sppb::SetPasswordPolicyResponse();
}

Result<sppb::GetAccountLockoutPolicyResponse> SecurityPolicyHandler::GetAccountLockoutPolicy(
    const Context& ctx, const sppb::GetAccountLockoutPolicyRequest&) {
  auto policy = SecurityPolicyService->GetAccountLockoutPolicy(ctx);
  if (!policy) return Fail(SecurityPolicyFailure(policy.error()));
  sppb::GetAccountLockoutPolicyResponse out;
  out.set_enabled(policy->Enabled);
  out.set_max_login_failures(Narrow(policy->MaxLoginFailures));
  out.set_max_failures_wait_seconds(Narrow(policy->MaxFailureWaitSeconds));
  out.set_failure_reset_seconds(Narrow(policy->FailureResetSeconds));
  return out;
}

Result<sppb::SetAccountLockoutPolicyResponse> SecurityPolicyHandler::SetAccountLockoutPolicy(
    const Context& ctx, const sppb::SetAccountLockoutPolicyRequest& req) {
  if (auto v = ValidateSecurityPolicyRequest(req); !v) return Fail(v.error());
  // Positional initialisation: the arguments must follow the declaration order of the struct's
  // fields. Swapping two of the numbers would still compile.
  domain::AccountLockoutPolicy policy{req.enabled(), req.max_login_failures(), req.max_failures_wait_seconds(),
                                      req.failure_reset_seconds()};
  if (auto r = SecurityPolicyService->SetAccountLockoutPolicy(ctx, policy); !r) {
    return Fail(SecurityPolicyFailure(r.error()));
  }
  return sppb::SetAccountLockoutPolicyResponse();
}

Result<sppb::GetSessionTimeoutResponse> SecurityPolicyHandler::GetSessionTimeout(
    const Context& ctx, const sppb::GetSessionTimeoutRequest&) {
  auto seconds = SecurityPolicyService->GetSessionTimeoutPolicy(ctx);
  if (!seconds) return Fail(SecurityPolicyFailure(seconds.error()));
  sppb::GetSessionTimeoutResponse out;
  out.set_timeout_seconds(Narrow(*seconds));
  return out;
}

Result<sppb::SetSessionTimeoutResponse> SecurityPolicyHandler::SetSessionTimeout(
    const Context& ctx, const sppb::SetSessionTimeoutRequest& req) {
  if (auto v = ValidateSecurityPolicyRequest(req); !v) return Fail(v.error());
  if (auto r = SecurityPolicyService->SetSessionTimeoutPolicy(ctx, req.timeout_seconds()); !r) {
    return Fail(SecurityPolicyFailure(r.error()));
  }
  return sppb::SetSessionTimeoutResponse();
}

Result<sppb::GetMFAResponse> SecurityPolicyHandler::GetMFA(const Context& ctx, const sppb::GetMFARequest&) {
  auto enabled = MFAService->GetGlobal2FAEnabled(ctx);
  if (!enabled) return Fail(SecurityPolicyFailure(enabled.error()));
  sppb::GetMFAResponse out;
  out.set_enabled(*enabled);
  return out;
}

Result<sppb::SetMFAResponse> SecurityPolicyHandler::SetMFA(const Context& ctx, const sppb::SetMFARequest& req) {
  // An unset boolean reads as false in protobuf, so an empty request switches two-factor login
  // off.
  if (auto r = MFAService->SetGlobal2FA(ctx, req.enabled()); !r) return Fail(SecurityPolicyFailure(r.error()));
  return sppb::SetMFAResponse();
}

std::shared_ptr<IHandler> MakeSecurityPolicyHandler(std::shared_ptr<domain::ISecurityPolicyService> policies,
                                                    std::shared_ptr<domain::IMFAService> mfa) {
  // Converts to the interface pointer with shared ownership, and has the same start-up effect as
  // NewSecurityPolicyHandler, including the fatal exit.
  return NewSecurityPolicyHandler(std::move(policies), std::move(mfa));
}

}  // namespace orvane::apiserver::handler
