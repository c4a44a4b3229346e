#include "internal/repository/oauth2_keycloak.h"

#include "internal/infra/keycloak/keycloak.h"
#include "internal/repository/idp_source_mapper.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
namespace {

std::string Oauth2SettingOf(const kv::StringMap& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? "" : it->second;
}

}  // namespace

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
  kv::IdentityProviderMapper m;
  m.SetName(kIdpSourceMapperName);
  m.SetIdentityProviderMapperType("hardcoded-attribute-idp-mapper");
  m.SetIdentityProviderAlias(alias);
  m.SetConfig({{"attribute", kIdpSourceMapperName},
               {"attribute.value", "WeChatWork"},
               {"attributes", "[]"},
               {"claim", ""},
               {"claims", R"([{"key":"","value":""}])"},
               {"group", ""},
               {"syncMode", "FORCE"},
               {"user.attribute", ""}});
  return m;
}

Result<std::string> Oauth2Keycloak::CreateOauth2Provider(const Context& ctx, const domain::Oauth2& provider) {
  auto id = keycloak_->CreateIdentityProvider(ctx, RecordOf(provider));
  if (!id) return Fail(id.error());
  if (auto m = EnsureIdpSourceMapper(*keycloak_, ctx, provider.Provider, SourceMapper(provider.Provider)); !m) {
    return Fail(m.error());
  }
  return *id;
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
  if (out.DisplayName.empty()) out.DisplayName = alias;
  const kv::StringMap config = rep->Config().value_or(kv::StringMap{});
  out.ClientId = Oauth2SettingOf(config, "clientId");
  out.ClientSecret = std::string(domain::kOauth2ClientSecretMask);
  out.AgentId = Oauth2SettingOf(config, "agentId");
  return out;
}

Result<void> Oauth2Keycloak::UpdateOauth2Provider(const Context& ctx, const domain::Oauth2& provider) {
  std::lock_guard hold(updates_);
  domain::Oauth2 written = provider;
  if (written.ClientSecret.empty() || written.ClientSecret == domain::kOauth2ClientSecretMask) {
    // Keep the secret in force now, read under the lock; the mask is never
    // written.
    auto stored = keycloak_->GetIdentityProvider(ctx, provider.Provider);
    if (!stored) return Fail(stored.error());
    written.ClientSecret = Oauth2SettingOf(stored->Config().value_or(kv::StringMap{}), "clientSecret");
  }
  if (auto r = keycloak_->UpdateIdentityProvider(ctx, provider.Provider, RecordOf(written)); !r) return r;
  return EnsureIdpSourceMapper(*keycloak_, ctx, provider.Provider, SourceMapper(provider.Provider));
}

}  // namespace orvane::repository
