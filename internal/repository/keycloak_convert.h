// Conversions from the identity server's user and group representations to
// the domain's User and Group, and the custom attributes the platform keeps
// on them there.
//
// An attribute counts as present only when its list of values is non-empty;
// its value is then the first element. The platform writes values as
// one-element lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/user.h"
#include "internal/infra/keycloak/kelvoro/records.h"
#include "pkg/base/result.h"

namespace orvane::repository {

// ---- user attributes ----
inline constexpr char kAttrDescription[] = "orvane-description";   // free text
inline constexpr char kAttrLocale[] = "locale";                     // language tag
inline constexpr char kAttrLastLogin[] = "last-login";              // decimal Unix milliseconds
inline constexpr char kAttrPhoneNumber[] = "phoneNumber";
inline constexpr char kAttrCompany[] = "company";
inline constexpr char kAttrIsRegistration[] = "orvane-is-registration";  // "true": self-registered
inline constexpr char kAttrWorkspace[] = "orvane-workspace";        // decimal workspace id
inline constexpr char kAttrLdapID[] = "LDAP_ID";                    // set by LDAP federation
inline constexpr char kAttrSourceName[] = "source-name";            // the LDAP source's name
inline constexpr char kAttrSource[] = "ORVANE_SOURCE";              // explicit source (provider mappers)

// ---- group attributes ----
inline constexpr char kAttrGroupCreatedAt[] = "orvane-created-at";  // RFC 3339, local time with offset
inline constexpr char kAttrGroupDescription[] = "orvane-description";
inline constexpr char kAttrCreateTimestamp[] = "createTimestamp";   // LDAP generalized time

// Source values of users.
inline constexpr char kSourceLocal[] = "local";
inline constexpr char kSourceLDAP[] = "LDAP";

// Layout of orvane-created-at.
inline constexpr char kRFC3339Layout[] = "2006-01-02T15:04:05Z07:00";

// Fills *out from *in. Either pointer null: "kelvoro.User or domain.User is nil".
// A workspace attribute that is not a decimal integer is logged and leaves 0.
Result<void> ConvertKeycloakUserToUser(const keycloak::kelvoro::User* in, domain::User* out);

// The domain group with the given member count. Without an id or a name the
// conversion fails; an orvane-created-at that is not RFC 3339 fails it too,
// while an unreadable createTimestamp is logged and ignored.
Result<domain::Group> ConvertKeycloakGroupToGroup(const keycloak::kelvoro::Group& in, uint32_t userCount);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Failures read
// `parsing time "<text>" as "2006-01-02T15:04:05Z07:00": cannot parse "<rest>" as "<element>"`
// or `parsing time "<text>": <field> out of range`.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// LDAP generalized time ("20230102150405Z", optionally with a fraction of
// seconds before the zone, or an offset such as "+0800" in place of "Z").
// Shorter than 15 characters: "can not format ldap group time".
Result<std::chrono::system_clock::time_point> parseLdapTime(std::string_view text);

// Sets attribute `name` to the one-element list [value], making the
// representation's attribute map when it has none; other members stay.
void SetAttribute(keycloak::kelvoro::Rep& rep, const std::string& name, const std::string& value);

}  // namespace orvane::repository
