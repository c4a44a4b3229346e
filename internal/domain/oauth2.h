// The enterprise-messaging OAuth2 provider: one identity provider of the
// product realm whose alias and provider id are the provider name. The
// record passes between the OAuth2 handler, its service and its store; the
// provider lives only in the identity server.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// What the provider's client secret reads as. An update that sends this
// text, or an empty secret, keeps the stored one.
inline constexpr std::string_view kOauth2ClientSecretMask = "**********";

struct Oauth2 {
  std::string Provider;  // the provider name: alias and provider id
  std::string DisplayName;
  std::string ClientId;
  std::string ClientSecret;
  std::string AgentId;
  bool operator==(const Oauth2&) const = default;
};

class IOauth2Repository {
 public:
  virtual ~IOauth2Repository() = default;

  // Creates the provider, then makes sure of its source mapper; the
  // identity server's id of the new provider.
  virtual Result<std::string> CreateOauth2Provider(const Context& ctx, const Oauth2& provider) = 0;
  virtual Result<void> DeleteOauth2Provider(const Context& ctx, const std::string& alias) = 0;
  // The provider with its secret masked; an empty record when there is none.
  virtual Result<Oauth2> GetOauth2Provider(const Context& ctx, const std::string& alias) = 0;
  // Replaces the provider (a masked or empty secret keeps the stored one),
  // then adds the source mapper when it is missing.
  virtual Result<void> UpdateOauth2Provider(const Context& ctx, const Oauth2& provider) = 0;
};

class IOauth2Service {
 public:
  virtual ~IOauth2Service() = default;

  virtual Result<std::string> CreateOauth2Provider(const Context& ctx, const Oauth2& provider) = 0;
  virtual Result<void> DeleteOauth2Provider(const Context& ctx, const std::string& alias) = 0;
  virtual Result<Oauth2> GetOauth2Provider(const Context& ctx, const std::string& alias) = 0;
  virtual Result<void> UpdateOauth2Provider(const Context& ctx, const Oauth2& provider) = 0;
};

}  // namespace orvane::domain
