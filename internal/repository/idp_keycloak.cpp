/*
 * Translates between the domain's provider struct and the identity server's provider record, and
 * hands each operation to the shared client. Writes pass through RecordOf and SourceMapper into
 * helpers that store the record and then see to its mapper; reads come back through IDPOf, which
 * puts the mask in place of the secret. The update is the one operation that takes the lock,
 * because it may have to read the stored record before it writes.
 */
#include "internal/repository/idp_keycloak.h"

#include "internal/domain/idp_errors.h"
#include "internal/repository/idp_settings.h"
#include "internal/repository/idp_source_mapper.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;

kv::IdentityProviderRepresentation IDPKeycloak::RecordOf(const domain::IDP& idp) {
  kv::IdentityProviderRepresentation rep;
  rep.SetAlias(idp.Alias);
  rep.Set("internalId", idp.Alias);
  rep.SetProviderID(idp.ProviderId);
  rep.SetDisplayName(idp.DisplayName);
  rep.SetEnabled(idp.Enabled);
  rep.SetFirstBrokerLoginFlowAlias(idp.EnableAutoLinkFlow ? kAutoLinkFlow : kFirstBrokerLoginFlow);
  // All eight keys are sent even when a field is empty, so a cleared LogoutUrl is written as ""
  // and replaces the old address.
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
  // A missing name and an empty one end the same way: alias "corp" with name "" is shown as
  // "corp".
  if (idp.DisplayName.empty()) idp.DisplayName = idp.Alias;
  idp.Enabled = rep.Enabled().value_or(false);
  idp.ProviderId = rep.ProviderID().value_or("");
  const kv::StringMap config = rep.Config().value_or(kv::StringMap{});
  idp.ClientId = IdpSetting(config, "clientId");
  // Set without looking at the record, so a provider that has no secret reads as masked too.
  idp.ClientSecret = std::string(domain::kIdpClientSecretMask);
  idp.ClientAuthentications = IdpSetting(config, "clientAuthentications");
  idp.AuthorizationUrl = IdpSetting(config, "authorizationUrl");
  idp.UserInfoUrl = IdpSetting(config, "userInfoUrl");
  idp.TokenUrl = IdpSetting(config, "tokenUrl");
  idp.LogoutUrl = IdpSetting(config, "logoutUrl");
  // A record with another flow, or with none, reads as false.
  idp.EnableAutoLinkFlow = rep.FirstBrokerLoginFlowAlias().value_or("") == kAutoLinkFlow;
  return idp;
}

kv::IdentityProviderMapper IDPKeycloak::SourceMapper(const std::string& alias) {
  return IdpSourceMapperOf(alias, "OIDC", {{"are.claim.values.regex", "false"}});
}

Result<std::string> IDPKeycloak::CreateIdentityProvider(const Context& ctx, const domain::IDP& idp) {
  return CreateIdpWithSourceMapper(*keycloak_, ctx, idp.Alias, RecordOf(idp), SourceMapper(idp.Alias));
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
  // Held through the mapper step as well. Without it, an update keeping "first" could read it,
  // another could write "fresh", and the earlier one would then put "first" back.
  std::lock_guard hold(updates_);
  domain::IDP written = idp;
  if (written.ClientSecret == domain::kIdpClientSecretMask) {
    // The caller sent back what it read: keep the stored secret. The stored
    // record is read here, under the lock, so the secret written is the one
    // in force now; the mask itself is never written.
    auto stored = keycloak_->GetIdentityProvider(ctx, idp.Alias);
    if (!stored) return Fail(stored.error());
    const auto config = stored->Config().value_or(keycloak::kv::StringMap{});
    // The secret stays only with the addresses it was entered for.
    if (idp.TokenUrl != IdpSetting(config, "tokenUrl") || idp.AuthorizationUrl != IdpSetting(config, "authorizationUrl") ||
        idp.UserInfoUrl != IdpSetting(config, "userInfoUrl")) {
      // One differing address is enough to refuse, and nothing has been written by then. A setting
      // the record lacks compares as "". LogoutUrl takes no part in the comparison, so it can
      // change while the secret is kept.
      return Fail(domain::ErrIdpMaskElsewhere());
    }
    written.ClientSecret = IdpSetting(config, "clientSecret");
  }
  return UpdateIdpWithSourceMapper(*keycloak_, ctx, idp.Alias, RecordOf(written), SourceMapper(idp.Alias));
}

}  // namespace orvane::repository
