// The external identity-provider service: every call and its result pass
// through to the identity-provider store unchanged. Keeps no state.
#pragma once

#include <memory>

#include "internal/domain/idp.h"

namespace orvane::service {

class IDPService : public domain::IIDPService {
 public:
  explicit IDPService(std::shared_ptr<domain::IIDPRepository> repo) : IDPRepo(std::move(repo)) {}

  Result<std::string> CreateIdentityProvider(const Context& ctx, const domain::IDP& idp) override {
    return IDPRepo->CreateIdentityProvider(ctx, idp);
  }
  Result<void> DeleteIdentityProvider(const Context& ctx, const std::string& alias) override {
    return IDPRepo->DeleteIdentityProvider(ctx, alias);
  }
  Result<domain::IDP> GetIdentityProvider(const Context& ctx, const std::string& alias) override {
    return IDPRepo->GetIdentityProvider(ctx, alias);
  }
  Result<std::map<std::string, std::string>> ImportIdentityProviderConfig(const Context& ctx,
                                                                          const std::string& url) override {
    return IDPRepo->ImportIdentityProviderConfig(ctx, url);
  }
  Result<std::vector<domain::IDP>> ListIdentityProvider(const Context& ctx) override {
    return IDPRepo->ListIdentityProvider(ctx);
  }
  Result<void> UpdateIdentityProvider(const Context& ctx, const domain::IDP& idp) override {
    return IDPRepo->UpdateIdentityProvider(ctx, idp);
  }

  const std::shared_ptr<domain::IIDPRepository> IDPRepo;
};

}  // namespace orvane::service
