#include "internal/repository/idp_source_mapper.h"

#include "internal/infra/keycloak/keycloak.h"
#include "pkg/base/gofmt.h"

namespace orvane::repository {

Result<void> EnsureIdpSourceMapper(keycloak::KeycloakInterface& keycloak, const Context& ctx,
                                   const std::string& alias, const keycloak::kv::IdentityProviderMapper& mapper) {
  auto mappers = keycloak.GetIdentityProviderMappers(ctx, alias);
  if (!mappers) return Fail(mappers.error());
  for (const auto& m : *mappers) {
    if (m.Name().value_or("") == kIdpSourceMapperName) return Ok();
  }
  auto created = keycloak.CreateIdentityProviderMapper(ctx, alias, mapper);
  if (created || keycloak::IsAlreadyExists(created.error())) return Ok();
  return Fail(gofmt::Errorf("create IDP mapper failed: %w", created.error()));
}

}  // namespace orvane::repository
