// The settings of an identity-provider record (its "config" map of texts), as
// the external OIDC providers and the OAuth2 provider store them.
#pragma once

#include <string>

#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

// The setting `key` of `config`, or "" when the record has none.
std::string IdpSetting(const keycloak::kv::StringMap& config, const char* key);

// The setting `key` of the stored record of provider `alias`. A failure of
// the read comes back unchanged.
Result<std::string> StoredIdpSetting(keycloak::KeycloakInterface& keycloak, const Context& ctx,
                                     const std::string& alias, const char* key);

}  // namespace orvane::repository
