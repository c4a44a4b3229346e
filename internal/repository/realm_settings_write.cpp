/*
 * Reads the product realm's name from the configuration and starts a change record with it;
 * without a realm representation the name is empty, not an error.
 */
#include "internal/repository/realm_settings_write.h"

namespace orvane::repository {

std::string ProductRealmOf(const config::KeycloakConfig& config) {
  return config.orvaneRealmRepresentation ? config.orvaneRealmRepresentation->realm : std::string();
}

keycloak::kelvoro::RealmRepresentation ProductRealmChange(const config::KeycloakConfig& config) {
  keycloak::kelvoro::RealmRepresentation change;
  change.SetRealm(ProductRealmOf(config));
  return change;
}

}  // namespace orvane::repository
