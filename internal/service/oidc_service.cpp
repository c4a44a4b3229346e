/*
 * Hands each OIDC call to the repository with its arguments untouched and returns the outcome as
 * it came, errors included. Nothing is checked, cached or retried on the way, so a repeated call
 * reaches the repository again.
 */
#include "internal/service/oidc_service.h"

namespace orvane::service {

Result<void> OIDCService::DeleteUserSession(const Context& ctx, const std::string& sessionState) {
  return OIDCRepo->DeleteUserSession(ctx, sessionState);
}

Result<std::vector<std::string>> OIDCService::GetClientScopes(const Context& ctx,
                                                              const std::vector<std::string>& args) {
  return OIDCRepo->GetClientScopes(ctx, args);
}

Result<std::string> OIDCService::GetClientSecret(const Context& ctx) { return OIDCRepo->GetClientSecret(ctx); }

Result<domain::OIDCTokenResponse> OIDCService::GetTokenInfo(const Context& ctx, const domain::OIDCTokenRequest& req) {
  return OIDCRepo->GetTokenInfo(ctx, req);
}

Result<domain::OIDCUserInfoResponse> OIDCService::GetUserInfo(const Context& ctx, const std::string& token) {
  return OIDCRepo->GetUserInfo(ctx, token);
}

Result<domain::WellKnownResponse> OIDCService::GetWellKnownConfig(const Context& ctx) {
  return OIDCRepo->GetWellKnownConfig(ctx);
}

// The service shares ownership of the repository, which must be non-null because every method
// dereferences it directly.
std::shared_ptr<OIDCService> NewOIDCService(std::shared_ptr<domain::IOIDCRepository> oidcRepo) {
  return std::make_shared<OIDCService>(std::move(oidcRepo));
}

}  // namespace orvane::service
