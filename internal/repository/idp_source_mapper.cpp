/*
 * Builds the source mapper and ties it to the writing of its provider. Create and update both
 * write the provider first and then run the same step, which lists the mappers and adds one if the
 * name is absent. These are separate requests, so a failure in the mapper step leaves the provider
 * written, and a later update can add what is missing.
 */
#include "internal/repository/idp_source_mapper.h"

#include "internal/infra/keycloak/keycloak.h"
#include "pkg/base/gofmt.h"

namespace orvane::repository {

Result<void> EnsureIdpSourceMapper(keycloak::KeycloakInterface& keycloak, const Context& ctx,
                                   const std::string& alias, const keycloak::kv::IdentityProviderMapper& mapper) {
  auto mappers = keycloak.GetIdentityProviderMappers(ctx, alias);
  if (!mappers) return Fail(mappers.error());
  for (const auto& m : *mappers) {
    // A mapper without a name compares as "" and does not match. One that matches is left as it
    // is, even if its value differs from that of `mapper`.
    if (m.Name().value_or("") == kIdpSourceMapperName) return Ok();
  }
  auto created = keycloak.CreateIdentityProviderMapper(ctx, alias, mapper);
  if (created || keycloak::IsAlreadyExists(created.error())) return Ok();
  return Fail(gofmt::Errorf("create IDP mapper failed: %w", created.error()));
}

keycloak::kv::IdentityProviderMapper IdpSourceMapperOf(const std::string& alias, const std::string& source,
                                                      const keycloak::kv::StringMap& extra) {
  keycloak::kv::IdentityProviderMapper m;
  m.SetName(kIdpSourceMapperName);
  m.SetIdentityProviderMapperType("hardcoded-attribute-idp-mapper");
  m.SetIdentityProviderAlias(alias);
  keycloak::kv::StringMap config = {{"attribute", kIdpSourceMapperName},
                                    {"attribute.value", source},
                                    {"attributes", "[]"},
                                    {"claim", ""},
                                    {"claims", R"([{"key":"","value":""}])"},
                                    {"group", ""},
                                    {"syncMode", "FORCE"},
                                    {"user.attribute", ""}};
  // Runs after the common settings, so an extra with a known key such as "claim" replaces the
  // value above, while a new one such as "are.claim.values.regex" is added.
  for (const auto& [key, value] : extra) config[key] = value;
  m.SetConfig(std::move(config));
  return m;
}

Result<std::string> CreateIdpWithSourceMapper(keycloak::KeycloakInterface& keycloak, const Context& ctx,
                                              const std::string& alias,
                                              const keycloak::kv::IdentityProviderRepresentation& rep,
                                              const keycloak::kv::IdentityProviderMapper& mapper) {
  auto id = keycloak.CreateIdentityProvider(ctx, rep);
  if (!id) return Fail(id.error());
  // The provider exists by now, but its id is not returned when this step fails; the way on is an
  // update, not a second create.
  if (auto m = EnsureIdpSourceMapper(keycloak, ctx, alias, mapper); !m) return Fail(m.error());
  return *id;
}

Result<void> UpdateIdpWithSourceMapper(keycloak::KeycloakInterface& keycloak, const Context& ctx,
                                       const std::string& alias,
                                       const keycloak::kv::IdentityProviderRepresentation& rep,
                                       const keycloak::kv::IdentityProviderMapper& mapper) {
  // A failed write ends here, before the mappers are looked at.
  if (auto r = keycloak.UpdateIdentityProvider(ctx, alias, rep); !r) return r;
  return EnsureIdpSourceMapper(keycloak, ctx, alias, mapper);
}

}  // namespace orvane::repository
