// The OIDC facade's service: every operation passes through to the OIDC
// repository's operation of the same name.
#pragma once

#include <string>
#include <vector>

#include "internal/domain/oidc_repository.h"

namespace orvane::domain {

class IOIDCService {
 public:
  virtual ~IOIDCService() = default;

  virtual Result<void> DeleteUserSession(const Context& ctx, const std::string& sessionState) = 0;
  // No protocols means "openid-connect".
  virtual Result<std::vector<std::string>> GetClientScopes(const Context& ctx,
                                                           const std::vector<std::string>& args) = 0;
  virtual Result<std::string> GetClientSecret(const Context& ctx) = 0;
  virtual Result<OIDCTokenResponse> GetTokenInfo(const Context& ctx, const OIDCTokenRequest& req) = 0;
  virtual Result<OIDCUserInfoResponse> GetUserInfo(const Context& ctx, const std::string& token) = 0;
  virtual Result<WellKnownResponse> GetWellKnownConfig(const Context& ctx) = 0;
};

}  // namespace orvane::domain
