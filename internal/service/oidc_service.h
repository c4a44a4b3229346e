// The OIDC facade's service over the identity server's OIDC store. It adds
// nothing of its own: the facade keeps no state, so one instance serves
// every request.
#pragma once

#include <memory>

#include "internal/domain/oidc_repository.h"
#include "internal/domain/oidc_service.h"

namespace orvane::service {

class OIDCService : public domain::IOIDCService {
 public:
  explicit OIDCService(std::shared_ptr<domain::IOIDCRepository> oidcRepo) : OIDCRepo(std::move(oidcRepo)) {}

  Result<void> DeleteUserSession(const Context& ctx, const std::string& sessionState) override;
  Result<std::vector<std::string>> GetClientScopes(const Context& ctx, const std::vector<std::string>& args) override;
  Result<std::string> GetClientSecret(const Context& ctx) override;
  Result<domain::OIDCTokenResponse> GetTokenInfo(const Context& ctx, const domain::OIDCTokenRequest& req) override;
  Result<domain::OIDCUserInfoResponse> GetUserInfo(const Context& ctx, const std::string& token) override;
  Result<domain::WellKnownResponse> GetWellKnownConfig(const Context& ctx) override;

 private:
  std::shared_ptr<domain::IOIDCRepository> OIDCRepo;
};

std::shared_ptr<OIDCService> NewOIDCService(std::shared_ptr<domain::IOIDCRepository> oidcRepo);

}  // namespace orvane::service
