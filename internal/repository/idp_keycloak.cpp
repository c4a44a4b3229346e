#include "internal/repository/idp_keycloak.h"

#include "internal/repository/idp_source_mapper.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
namespace {

std::string IdpSettingOf(const kv::StringMap& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? "" : it->second;
}

}  // namespace

kv::IdentityProviderRepresentation IDPKeycloak::RecordOf(const domain::IDP& idp) {
  kv::IdentityProviderRepresentation rep;
  rep.SetAlias(idp.Alias);
  rep.Set("internalId", idp.Alias);
  rep.SetProviderID(idp.ProviderId);
  rep.SetDisplayName(idp.DisplayName);
  rep.SetEnabled(idp.Enabled);
  rep.SetFirstBrokerLoginFlowAlias(idp.EnableAutoLinkFlow ? kAutoLinkFlow : kFirstBrokerLoginFlow);
  rep.SetConfig({{"syncMode", "IMPORT"},
                 {"userInfoUrl", idp.UserInfoUrl},
                 {"tokenUrl", idp.TokenUrl},
                 {"clientId", idp.ClientId},
                 {"authorizationUrl", idp.AuthorizationUrl},
                 {"logoutUrl", idp.LogoutUrl},
                 {"clientSecret", idp.ClientSecret},
                 {"clientAuthentications", idp.ClientAuthentications}});
  return rep;
}

domain::IDP IDPKeycloak::IDPOf(const kv::IdentityProviderRepresentation& rep) {
  domain::IDP idp;
  idp.Alias = rep.Alias().value_or("");
  idp.DisplayName = rep.DisplayName().value_or("");
  if (idp.DisplayName.empty()) idp.DisplayName = idp.Alias;
  idp.Enabled = rep.Enabled().value_or(false);
  idp.ProviderId = rep.ProviderID().value_or("");
  const kv::StringMap config = rep.Config().value_or(kv::StringMap{});
  idp.ClientId = IdpSettingOf(config, "clientId");
  idp.ClientSecret = std::string(domain::kIdpClientSecretMask);
  idp.ClientAuthentications = IdpSettingOf(config, "clientAuthentications");
  idp.AuthorizationUrl = IdpSettingOf(config, "authorizationUrl");
  idp.UserInfoUrl = IdpSettingOf(config, "userInfoUrl");
  idp.TokenUrl = IdpSettingOf(config, "tokenUrl");
  idp.LogoutUrl = IdpSettingOf(config, "logoutUrl");
  idp.EnableAutoLinkFlow = rep.FirstBrokerLoginFlowAlias().value_or("") == kAutoLinkFlow;
  return idp;
}

kv::IdentityProviderMapper IDPKeycloak::SourceMapper(const std::string& alias) {
  kv::IdentityProviderMapper m;
  m.SetName(kIdpSourceMapperName);
  m.SetIdentityProviderMapperType("hardcoded-attribute-idp-mapper");
  m.SetIdentityProviderAlias(alias);
  m.SetConfig({{"are.claim.values.regex", "false"},
               {"attribute", kIdpSourceMapperName},
               {"attribute.value", "OIDC"},
               {"attributes", "[]"},
               {"claim", ""},
               {"claims", R"([{"key":"","value":""}])"},
               {"group", ""},
               {"syncMode", "FORCE"},
               {"user.attribute", ""}});
  return m;
}

Result<std::string> IDPKeycloak::CreateIdentityProvider(const Context& ctx, const domain::IDP& idp) {
  auto id = keycloak_->CreateIdentityProvider(ctx, RecordOf(idp));
  if (!id) return Fail(id.error());
  if (auto m = EnsureIdpSourceMapper(*keycloak_, ctx, idp.Alias, SourceMapper(idp.Alias)); !m) return Fail(m.error());
  return *id;
}

Result<void> IDPKeycloak::DeleteIdentityProvider(const Context& ctx, const std::string& alias) {
  return keycloak_->DeleteIdentityProvider(ctx, alias);
}

Result<domain::IDP> IDPKeycloak::GetIdentityProvider(const Context& ctx, const std::string& alias) {
  auto rep = keycloak_->GetIdentityProvider(ctx, alias);
  if (!rep) return Fail(rep.error());
  return IDPOf(*rep);
}

Result<std::map<std::string, std::string>> IDPKeycloak::ImportIdentityProviderConfig(const Context& ctx,
                                                                                     const std::string& url) {
  return keycloak_->ImportIdentityProviderConfig(ctx, url, "oidc");
}

Result<std::vector<domain::IDP>> IDPKeycloak::ListIdentityProvider(const Context& ctx) {
  auto reps = keycloak_->GetIdentityProviders(ctx);
  if (!reps) return Fail(reps.error());
  std::vector<domain::IDP> out;
  out.reserve(reps->size());
  for (const auto& rep : *reps) out.push_back(IDPOf(rep));
  return out;
}

Result<void> IDPKeycloak::UpdateIdentityProvider(const Context& ctx, const domain::IDP& idp) {
  std::lock_guard hold(updates_);
  domain::IDP written = idp;
  if (written.ClientSecret == domain::kIdpClientSecretMask) {
    // The caller sent back what it read: keep the stored secret. The stored
    // record is read here, under the lock, so the secret written is the one
    // in force now; the mask itself is never written.
    auto stored = keycloak_->GetIdentityProvider(ctx, idp.Alias);
    if (!stored) return Fail(stored.error());
    written.ClientSecret = IdpSettingOf(stored->Config().value_or(kv::StringMap{}), "clientSecret");
  }
  if (auto r = keycloak_->UpdateIdentityProvider(ctx, idp.Alias, RecordOf(written)); !r) return r;
  return EnsureIdpSourceMapper(*keycloak_, ctx, idp.Alias, SourceMapper(idp.Alias));
}

}  // namespace orvane::repository
