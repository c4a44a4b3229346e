// The OAuth2 provider service: every call and its result pass through to
// the OAuth2 provider store unchanged. Keeps no state.
#pragma once

#include <memory>

#include "internal/domain/oauth2.h"

namespace orvane::service {

class Oauth2Service : public domain::IOauth2Service {
 public:
  explicit Oauth2Service(std::shared_ptr<domain::IOauth2Repository> repo) : Oauth2Repo(std::move(repo)) {}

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
    return Oauth2Repo->UpdateOauth2Provider(ctx, provider);
  }

  const std::shared_ptr<domain::IOauth2Repository> Oauth2Repo;
};

}  // namespace orvane::service
