/*
 * Looks up one text in a provider's settings, taken from a map in hand or from the record read on
 * the spot.
 */
#include "internal/repository/idp_settings.h"

namespace orvane::repository {

std::string IdpSetting(const keycloak::kv::StringMap& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? "" : it->second;
}

Result<std::string> StoredIdpSetting(keycloak::KeycloakInterface& keycloak, const Context& ctx,
                                     const std::string& alias, const char* key) {
  auto stored = keycloak.GetIdentityProvider(ctx, alias);
  if (!stored) return Fail(stored.error());
  // A record without any config gives "" too, not a failure.
  return IdpSetting(stored->Config().value_or(keycloak::kv::StringMap{}), key);
}

}  // namespace orvane::repository
