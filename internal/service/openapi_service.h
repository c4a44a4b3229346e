// The open-API token check over the access-token store: one read of the
// record per check, no cache, so disabling or deleting a record withdraws
// its token at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/domain/access_token_repository.h"
#include "internal/domain/openapi_service.h"

namespace orvane::service {

class OpenApiService : public domain::IOpenApiService {
 public:
  using ClockMS = std::function<int64_t()>;  // Unix milliseconds

  explicit OpenApiService(std::shared_ptr<domain::IAccessTokenRepository> accessTokenRepo, ClockMS now = {});

  Result<void> ValidateJwtToken(const Context& ctx, const std::string& id) override;

 private:
  std::shared_ptr<domain::IAccessTokenRepository> AccessTokenRepo;
  ClockMS now_;
};

}  // namespace orvane::service
