// The security-policy methods kept in the main database: the logout policy
// and the three session limits.
#include "internal/apiserver/handler/security_policy_handler.h"

#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

// The cast makes no range check. A limit that fits 32 bits comes through unchanged; a larger one
// keeps only its low 32 bits, so 4294967297 would be reported as 1.
int32_t NarrowSessionLimit(int64_t v) { return static_cast<int32_t>(v); }

// A window bound in decimal Unix milliseconds; the integer parser's text on
// failure.
Result<types::Time> WindowBound(const std::string& text) {
  // The time type's own JSON decoding reads the request text, and its error is handed on unwrapped
  // so that SetTimeSessionLimit can map it like the other failures.
  types::Time t;
  if (auto r = t.UnmarshalJSON(text); !r) return Fail(r.error());
  return t;
}

}  // namespace

Result<sppb::GetLogoutPolicyResponse> SecurityPolicyHandler::GetLogoutPolicy(const Context& ctx,
                                                                             const sppb::GetLogoutPolicyRequest&) {
  auto enabled = SecurityPolicyService->GetLogoutPolicy(ctx);
  // Service errors pass through SecurityPolicyFailure before they leave the handler, here and in
  // the methods below; a new method has to do the same to answer in the same form.
  if (!enabled) return Fail(SecurityPolicyFailure(enabled.error()));
  sppb::GetLogoutPolicyResponse out;
  out.set_enabled(*enabled);
  return out;
}

Result<sppb::SetLogoutPolicyResponse> SecurityPolicyHandler::SetLogoutPolicy(const Context& ctx,
                                                                             const sppb::SetLogoutPolicyRequest& req) {
  if (auto r = SecurityPolicyService->SetLogoutPolicy(ctx, req.enabled()); !r) {
    return Fail(SecurityPolicyFailure(r.error()));
  }
  return sppb::SetLogoutPolicyResponse();
}

Result<sppb::GetUserSessionLimitResponse> SecurityPolicyHandler::GetUserSessionLimit(
    const Context& ctx, const sppb::GetUserSessionLimitRequest&) {
  // The user, system and time getters all read the same session-limit record and each returns its
  // own part of it.
  auto limit = SecurityPolicyService->GetSessionLimit(ctx);
  if (!limit) return Fail(SecurityPolicyFailure(limit.error()));
  sppb::GetUserSessionLimitResponse out;
  // The switch comes from the record's own UserLimitOn, while the number is sent whatever the
  // switch says, so a client can show the stored value of a limit that is off.
  out.set_enabled(limit->UserLimitOn());
  out.set_number(NarrowSessionLimit(limit->UserLimit));
  return out;
}

Result<sppb::SetUserSessionLimitResponse> SecurityPolicyHandler::SetUserSessionLimit(
    const Context& ctx, const sppb::SetUserSessionLimitRequest& req) {
  // Validation comes before the service call, so a request that breaks the message's rules changes
  // nothing. Its error takes the same mapping as a service error.
  if (auto v = validate::ValidateAll(&req); !v) return Fail(SecurityPolicyFailure(v.error()));
  if (auto r = SecurityPolicyService->SetUserSessionLimit(ctx, req.number(), req.enabled()); !r) {
    return Fail(SecurityPolicyFailure(r.error()));
  }
  return sppb::SetUserSessionLimitResponse();
}

Result<sppb::GetSystemSessionLimitResponse> SecurityPolicyHandler::GetSystemSessionLimit(
    const Context& ctx, const sppb::GetSystemSessionLimitRequest&) {
  auto limit = SecurityPolicyService->GetSessionLimit(ctx);
  if (!limit) return Fail(SecurityPolicyFailure(limit.error()));
  sppb::GetSystemSessionLimitResponse out;
  // Same record as the user limit, read through its system half: SystemLimitOn and SystemLimit
  // belong together and must not be mixed with the user pair.
  out.set_enabled(limit->SystemLimitOn());
  out.set_number(NarrowSessionLimit(limit->SystemLimit));
  return out;
}

Result<sppb::SetSystemSessionLimitResponse> SecurityPolicyHandler::SetSystemSessionLimit(
    const Context& ctx, const sppb::SetSystemSessionLimitRequest& req) {
  // As with the user limit, a request that fails validation returns here and the stored system
  // limit stays as it was.
  if (auto v = validate::ValidateAll(&req); !v) return Fail(SecurityPolicyFailure(v.error()));
  if (auto r = SecurityPolicyService->SetSystemSessionLimit(ctx, req.number(), req.enabled()); !r) {
    return Fail(SecurityPolicyFailure(r.error()));
  }
  return sppb::SetSystemSessionLimitResponse();
}

Result<sppb::GetTimeSessionLimitResponse> SecurityPolicyHandler::GetTimeSessionLimit(
    const Context& ctx, const sppb::GetTimeSessionLimitRequest&) {
  auto limit = SecurityPolicyService->GetSessionLimit(ctx);
  if (!limit) return Fail(SecurityPolicyFailure(limit.error()));
  sppb::GetTimeSessionLimitResponse out;
  out.set_enabled(limit->TimeLimitOn());
  // The bounds go out as the text of the time type, not as numbers, and are sent even when the
  // window is off.
  out.set_start(limit->StartLimit.String());
  out.set_end(limit->EndLimit.String());
  return out;
}

Result<sppb::SetTimeSessionLimitResponse> SecurityPolicyHandler::SetTimeSessionLimit(
    const Context& ctx, const sppb::SetTimeSessionLimitRequest& req) {
  // Not validated; the start is read first, and when it fails the end is
  // not looked at.
  auto start = WindowBound(req.start());
  if (!start) return Fail(SecurityPolicyFailure(start.error()));
  auto end = WindowBound(req.end());
  if (!end) return Fail(SecurityPolicyFailure(end.error()));
  // Both bounds are parsed by now, so a bad end cannot leave a new start stored alone. The order
  // of the two is not compared here.
  if (auto r = SecurityPolicyService->SetTimeSessionLimit(ctx, *start, *end, req.enabled()); !r) {
    return Fail(SecurityPolicyFailure(r.error()));
  }
  return sppb::SetTimeSessionLimitResponse();
}

}  // namespace orvane::apiserver::handler
