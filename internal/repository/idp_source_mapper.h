// The source mapper of an identity provider: a mapper named "ORVANE_SOURCE"
// that gives every user who comes through the provider the user attribute
// ORVANE_SOURCE, from which the user service names the user's source. The
// external OIDC providers and the OAuth2 provider carry one each, with their
// own value and settings.
#pragma once

#include <string>

#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

inline constexpr char kIdpSourceMapperName[] = "ORVANE_SOURCE";

// Makes sure the provider `alias` has a mapper named exactly
// kIdpSourceMapperName (whatever its type or settings): lists the provider's
// mappers and creates `mapper` when none has that name. The identity server
// refuses a second mapper of one name, so of two steps at once the later
// meets "already exists", which counts as success. Other failures of the
// creation come back as "create IDP mapper failed: <cause>"; a failure of the
// listing comes back unchanged.
Result<void> EnsureIdpSourceMapper(keycloak::KeycloakInterface& keycloak, const Context& ctx,
                                   const std::string& alias, const keycloak::kv::IdentityProviderMapper& mapper);

// The source mapper of provider `alias`: a hard-coded attribute mapper that
// gives every user the source `source`, with the settings every provider's
// mapper carries and the `extra` ones on top.
keycloak::kv::IdentityProviderMapper IdpSourceMapperOf(const std::string& alias, const std::string& source,
                                                      const keycloak::kv::StringMap& extra = {});

// Creates the provider `rep` (alias `alias`), then EnsureIdpSourceMapper; the
// new provider's id.
Result<std::string> CreateIdpWithSourceMapper(keycloak::KeycloakInterface& keycloak, const Context& ctx,
                                              const std::string& alias,
                                              const keycloak::kv::IdentityProviderRepresentation& rep,
                                              const keycloak::kv::IdentityProviderMapper& mapper);

// Rewrites the provider `alias` as `rep`, then EnsureIdpSourceMapper, so an
// update also adds a mapper that is missing.
Result<void> UpdateIdpWithSourceMapper(keycloak::KeycloakInterface& keycloak, const Context& ctx,
                                       const std::string& alias,
                                       const keycloak::kv::IdentityProviderRepresentation& rep,
                                       const keycloak::kv::IdentityProviderMapper& mapper);

}  // namespace orvane::repository
