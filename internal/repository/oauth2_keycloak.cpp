/*
 * Translates between the domain's OAuth2 provider and the identity provider record kept by the
 * identity server. Create and update both build their record with RecordOf and pair it with the
 * source mapper; reading goes the other way and puts a mask in place of the secret. Only updates
 * take the lock, because only they may read a stored value and write it back.
 */
#include "internal/repository/oauth2_keycloak.h"

#include "internal/infra/keycloak/keycloak.h"
#include "internal/repository/idp_settings.h"
#include "internal/repository/idp_source_mapper.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;

kv::IdentityProviderRepresentation Oauth2Keycloak::RecordOf(const domain::Oauth2& provider) {
  kv::IdentityProviderRepresentation rep;
  rep.SetAlias(provider.Provider);
  rep.SetProviderID(provider.Provider);
  rep.SetDisplayName(provider.DisplayName);
  rep.SetEnabled(true);
  rep.SetFirstBrokerLoginFlowAlias("first broker login");
  rep.SetConfig({{"syncMode", "IMPORT"},
                 {"useJwksUrl", "true"},
                 {"clientId", provider.ClientId},
                 {"clientSecret", provider.ClientSecret},
                 {"agentId", provider.AgentId}});
  return rep;
}

kv::IdentityProviderMapper Oauth2Keycloak::SourceMapper(const std::string& alias) {
  return IdpSourceMapperOf(alias, "WeChatWork");
}

Result<std::string> Oauth2Keycloak::CreateOauth2Provider(const Context& ctx, const domain::Oauth2& provider) {
  return CreateIdpWithSourceMapper(*keycloak_, ctx, provider.Provider, RecordOf(provider),
                                   SourceMapper(provider.Provider));
}

Result<void> Oauth2Keycloak::DeleteOauth2Provider(const Context& ctx, const std::string& alias) {
  return keycloak_->DeleteIdentityProvider(ctx, alias);
}

Result<domain::Oauth2> Oauth2Keycloak::GetOauth2Provider(const Context& ctx, const std::string& alias) {
  auto rep = keycloak_->GetIdentityProvider(ctx, alias);
  if (!rep) {
    if (keycloak::IsNotFound(rep.error())) return domain::Oauth2{};
    return Fail(rep.error());
  }
  domain::Oauth2 out;
  out.Provider = rep->ProviderID().value_or("");
  out.DisplayName = rep->DisplayName().value_or("");
  // Covers a name that is missing as well as one stored empty.
  if (out.DisplayName.empty()) out.DisplayName = alias;
  const kv::StringMap config = rep->Config().value_or(kv::StringMap{});
  out.ClientId = IdpSetting(config, "clientId");
  // The mask is set whether or not a secret is stored, so it says nothing about one being present.
  out.ClientSecret = std::string(domain::kOauth2ClientSecretMask);
  out.AgentId = IdpSetting(config, "agentId");
  return out;
}

Result<void> Oauth2Keycloak::UpdateOauth2Provider(const Context& ctx, const domain::Oauth2& provider) {
  // Held from reading the stored secret until the write is done. Otherwise one update could send
  // the mask and read "s1", a second could store "s2", and the first would then put "s1" back.
  std::lock_guard hold(updates_);
  domain::Oauth2 written = provider;
  if (written.ClientSecret.empty() || written.ClientSecret == domain::kOauth2ClientSecretMask) {
    // Keep the secret in force now, read under the lock; the mask is never
    // written.
    auto secret = StoredIdpSetting(*keycloak_, ctx, provider.Provider, "clientSecret");
    // Without the stored secret the update ends here, before anything is written.
    if (!secret) return Fail(secret.error());
    written.ClientSecret = std::move(*secret);
  }
  return UpdateIdpWithSourceMapper(*keycloak_, ctx, provider.Provider, RecordOf(written),
                                   SourceMapper(provider.Provider));
}

}  // namespace orvane::repository
