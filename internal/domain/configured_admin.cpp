#include "internal/domain/configured_admin.h"

#include <algorithm>
#include <cctype>

#include "internal/infra/config/config.h"

namespace orvane::domain {

bool IsConfiguredAdmin(const config::KeycloakConfig& kconfig, std::string_view username) {
  // User names compare as the identity server keeps them: in lower case.
  return !kconfig.adminUsername.empty() &&
         std::ranges::equal(username, kconfig.adminUsername,
                            [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace orvane::domain
