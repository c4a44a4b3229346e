// The LDAP records and the identity server's components: the user-storage
// component of a federation, its read-back, the connection-test form, and the
// group mapper. The conversions are pure and never fail.
//
// Config values are lists of texts; everything written here is a list of one
// text (the group mapper's groups.ldap.filter an empty list). Reading keeps
// the single-value rule: a key counts only when its list holds exactly one
// text, anything else reads as the empty text.
#pragma once

#include <string_view>
#include <string>
#include <vector>

#include "internal/domain/ldap.h"
#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/kelvoro/records.h"

namespace orvane::repository {

namespace ldap_names {
inline constexpr char kLdapProviderId[] = "ldap";
inline constexpr char kUserStorageType[] = "org.keycloak.storage.UserStorageProvider";
inline constexpr char kMapperType[] = "org.keycloak.storage.ldap.mappers.LDAPStorageMapper";
inline constexpr char kGroupMapperName[] = "orvane-ldap-group";
inline constexpr char kGroupMapperProvider[] = "group-ldap-mapper";
inline constexpr char kHardcodedMapperName[] = "ldap-name";
inline constexpr char kHardcodedMapperProvider[] = "hardcoded-attribute-mapper";
}  // namespace ldap_names

using LdapSettings = keycloak::kelvoro::MultiValuedMap;

// The single-value rule over one key of a component's config.
std::string SingleValue(const keycloak::kelvoro::Component& component, const std::string& key);

// The 23 base settings of a user-storage component from the `ldap` section;
// vendor "ad" (exactly) takes the three attribute settings ending in AD.
LdapSettings LdapBaseSettings(const config::LdapConfig& conf, const std::string& vendor);

keycloak::kelvoro::Component ConvertLdapToKeycloakLdapV2(const domain::Ldap& ldap, LdapSettings base);

// Fills `out` from the component and the attribute mappers beneath it.
void ConvertKeycloakLdapToLdap(const keycloak::kelvoro::Component& component,
                               const std::vector<keycloak::kelvoro::Component>& mappers, domain::Ldap& out);

// Empty timeout, StartTLS and trust-store texts take their defaults in
// `conn` too ("300", "false", "ldapsOnly").
keycloak::kelvoro::LdapConnectionRepresentation ConvertLdapConnToKeycloakLdapConn(domain::LdapConnection& conn);

keycloak::kelvoro::Component ConvertLdapGroupToKeycloakLdapGroupMapper(const domain::LdapGroup& group);
domain::LdapGroup ConvertKeycloakLdapGroupMapperToLdapGroup(const keycloak::kelvoro::Component& mapper);

// True for the group mapper of a federation (by its name and provider).
bool IsLdapGroupMapper(const keycloak::kelvoro::Component& mapper);
// True for a user-storage component of the LDAP provider.
bool IsLdapComponent(const keycloak::kelvoro::Component& component);

// Whether two connection URLs (each one or more URLs separated by blanks)
// name the same servers: schemes and host names compare without regard to
// case, and a trailing "/" with nothing after it is no difference.
bool SameLdapServer(std::string_view a, std::string_view b);

}  // namespace orvane::repository
