// The configured administrator: the account named by the identity-server
// settings, which the user APIs never delete or disable and whose profile
// only they themselves change.
#pragma once

#include <string_view>

namespace orvane::config {
struct KeycloakConfig;
}  // namespace orvane::config

namespace orvane::domain {

// Whether `username` names the configured administrator. The identity
// server keeps user names in lower case, so letter case does not count.
bool IsConfiguredAdmin(const config::KeycloakConfig& kconfig, std::string_view username);

}  // namespace orvane::domain
