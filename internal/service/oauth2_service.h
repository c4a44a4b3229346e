// The OAuth2 provider service: every call and its result pass through to
// the OAuth2 provider store unchanged. An update may keep the stored secret,
// which it reads first, so updates run under the shared identity-provider
// lock (idp_service.h) when a lock service is given. Keeps no state.
#pragma once

#include <memory>

#include "internal/domain/distributed_lock.h"
#include "internal/domain/oauth2.h"
#include "internal/service/idp_service.h"

namespace orvane::service {

class Oauth2Service : public domain::IOauth2Service {
 public:
  explicit Oauth2Service(std::shared_ptr<domain::IOauth2Repository> repo,
                         std::shared_ptr<domain::IDistributedLockService> locks = nullptr)
      : Oauth2Repo(std::move(repo)), Locks(std::move(locks)) {}

  Result<std::string> CreateOauth2Provider(const Context& ctx, const domain::Oauth2& provider) override {
    return Oauth2Repo->CreateOauth2Provider(ctx, provider);
  }
  Result<void> DeleteOauth2Provider(const Context& ctx, const std::string& alias) override {
    return Oauth2Repo->DeleteOauth2Provider(ctx, alias);
  }
  Result<domain::Oauth2> GetOauth2Provider(const Context& ctx, const std::string& alias) override {
    return Oauth2Repo->GetOauth2Provider(ctx, alias);
  }
  Result<void> UpdateOauth2Provider(const Context& ctx, const domain::Oauth2& provider) override {
    if (!Locks) return Oauth2Repo->UpdateOauth2Provider(ctx, provider);
    return Locks->WithLock(ctx, std::string(kIdentityProviderUpdateLock),
                           [&] { return Oauth2Repo->UpdateOauth2Provider(ctx, provider); });
  }

  const std::shared_ptr<domain::IOauth2Repository> Oauth2Repo;
  const std::shared_ptr<domain::IDistributedLockService> Locks;
};

}  // namespace orvane::service
