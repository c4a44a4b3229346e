/*
 * Switches two-factor login by rewriting one step of the browser flow, and clears a user's
 * one-time passwords. Both directions of the switch go through setRequirement, which reads the
 * step afresh with conditionalOTP, changes its requirement and sends the record back.
 */
#include "internal/repository/mfa_keycloak.h"

#include "pkg/base/gofmt.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;

// The step is matched by its exact display name, so renaming it in the identity server makes the
// switch and the query fail.
Result<kv::ModifyAuthenticationExecutionRepresentation> MFAKeycloak::conditionalOTP(const Context& ctx) {
  auto executions = keycloak_->GetAuthenticationExecutions(ctx, kBrowserFlow);
  if (!executions) {
    // The read error travels along with the prefixed text, so keycloak::IsNotFound still
    // recognises a 404.
    return Fail(gofmt::Sprintf("get browser flow err: %s", executions.error().text()), executions.error());
  }
  for (auto& e : *executions) {
    if (e.DisplayName() == kConditionalOTP) return std::move(e);
  }
  return Fail("authentication flow not found");
}

Result<void> MFAKeycloak::setRequirement(const Context& ctx, const std::string& requirement) {
  auto execution = conditionalOTP(ctx);
  if (!execution) return Fail(execution.error());
  // Everything else goes back as it was read.
  execution->SetRequirement(requirement);
  return keycloak_->UpdateAuthenticationExecution(ctx, kBrowserFlow, *execution);
}

Result<void> MFAKeycloak::DisableGlobal2FA(const Context& ctx) { return setRequirement(ctx, "DISABLED"); }

Result<void> MFAKeycloak::EnableGlobal2FA(const Context& ctx) { return setRequirement(ctx, "REQUIRED"); }

Result<bool> MFAKeycloak::GetGlobal2FAEnabled(const Context& ctx) {
  auto execution = conditionalOTP(ctx);
  if (!execution) return Fail(execution.error());
  // Other values, "CONDITIONAL" included, count as off.
  return execution->Requirement() == "REQUIRED";
}

Result<void> MFAKeycloak::UserReset2FA(const Context& ctx, const std::string& userId) {
  auto credentials = keycloak_->GetCredentials(ctx, userId);
  if (!credentials) return Fail(credentials.error());
  for (const auto& c : *credentials) {
    auto id = c.ID();
    if (c.Type() != "otp" || !id || id->empty()) continue;
    // Credentials deleted before a failure stay deleted; calling again reads the list anew and
    // takes up the rest.
    if (auto r = keycloak_->DeleteCredentials(ctx, userId, *id); !r) return r;
  }
  return Ok();
}

}  // namespace orvane::repository
