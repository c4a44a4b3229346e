// The external identity-provider service: every call and its result pass
// through to the identity-provider store unchanged. An update reads the
// stored provider before it writes (a masked secret keeps the stored one), so
// updates run under the shared identity-provider lock when a lock service is
// given: of two API servers updating at once, neither writes back a secret
// the other has just replaced. Keeps no state.
#pragma once

#include <memory>
#include <string_view>

#include "internal/domain/distributed_lock.h"
#include "internal/domain/idp.h"

namespace orvane::service {

// The lock every identity-provider update of any API server holds (the
// OAuth2 provider's updates too: both write identity providers).
inline constexpr std::string_view kIdentityProviderUpdateLock = "identity-provider-update";

class IDPService : public domain::IIDPService {
 public:
  explicit IDPService(std::shared_ptr<domain::IIDPRepository> repo,
                      std::shared_ptr<domain::IDistributedLockService> locks = nullptr)
      : IDPRepo(std::move(repo)), Locks(std::move(locks)) {}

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
    if (!Locks) return IDPRepo->UpdateIdentityProvider(ctx, idp);
    return Locks->WithLock(ctx, std::string(kIdentityProviderUpdateLock),
                           [&] { return IDPRepo->UpdateIdentityProvider(ctx, idp); });
  }

  const std::shared_ptr<domain::IIDPRepository> IDPRepo;
  const std::shared_ptr<domain::IDistributedLockService> Locks;
};

}  // namespace orvane::service
