// External OIDC identity providers of the product realm: the record that
// passes between the identity-provider handler, its service and its store,
// and their contracts. The providers live only in the identity server; the
// system keeps nothing about them in its own database.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// What every provider's client secret reads as: the secret itself never
// leaves the store. An update that sends this text keeps the stored secret.
inline constexpr std::string_view kIdpClientSecretMask = "**********";

struct IDP {
  std::string Alias;
  std::string DisplayName;
  std::string ClientId;
  std::string ClientSecret;
  std::string ClientAuthentications;  // the value name of the API enumeration
  std::string ProviderId;             // the value name of the API enumeration
  bool Enabled = false;
  std::string AuthorizationUrl;
  std::string UserInfoUrl;
  std::string TokenUrl;
  std::string LogoutUrl;
  bool EnableAutoLinkFlow = false;
  bool operator==(const IDP&) const = default;
};

class IIDPRepository {
 public:
  virtual ~IIDPRepository() = default;

  // Creates the provider, then makes sure of its source mapper; returns the
  // identity server's id of the new provider. A failed mapper step leaves
  // the provider in place ("create IDP mapper failed: ...").
  virtual Result<std::string> CreateIdentityProvider(const Context& ctx, const IDP& idp) = 0;
  virtual Result<void> DeleteIdentityProvider(const Context& ctx, const std::string& alias) = 0;
  // The provider with its client secret masked.
  virtual Result<IDP> GetIdentityProvider(const Context& ctx, const std::string& alias) = 0;
  // The settings the identity server reads from the OIDC discovery document
  // at `url` (authorizationUrl, tokenUrl, userInfoUrl, logoutUrl, ...).
  virtual Result<std::map<std::string, std::string>> ImportIdentityProviderConfig(const Context& ctx,
                                                                                  const std::string& url) = 0;
  // Every provider of the realm, whatever its provider id, secrets masked.
  virtual Result<std::vector<IDP>> ListIdentityProvider(const Context& ctx) = 0;
  // Replaces the provider named by the record's alias, then makes sure of
  // its source mapper. A masked secret keeps the stored one.
  virtual Result<void> UpdateIdentityProvider(const Context& ctx, const IDP& idp) = 0;
};

class IIDPService {
 public:
  virtual ~IIDPService() = default;

  virtual Result<std::string> CreateIdentityProvider(const Context& ctx, const IDP& idp) = 0;
  virtual Result<void> DeleteIdentityProvider(const Context& ctx, const std::string& alias) = 0;
  virtual Result<IDP> GetIdentityProvider(const Context& ctx, const std::string& alias) = 0;
  virtual Result<std::map<std::string, std::string>> ImportIdentityProviderConfig(const Context& ctx,
                                                                                  const std::string& url) = 0;
  virtual Result<std::vector<IDP>> ListIdentityProvider(const Context& ctx) = 0;
  virtual Result<void> UpdateIdentityProvider(const Context& ctx, const IDP& idp) = 0;
};

}  // namespace orvane::domain
