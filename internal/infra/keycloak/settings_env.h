// The identity-server settings an operator sets from the environment. Each
// default keeps the behaviour deployments rely on; see README.md.
//
//   ORVANE_KEYCLOAK_MASTER_SSL_NONE          "true": set the master realm's sslRequired to none
//   ORVANE_KEYCLOAK_MASTER_LIFESPANS         "true": set the master realm's lifespans at start
//   ORVANE_KEYCLOAK_MASTER_LIFESPAN_SECONDS  86400
//   ORVANE_KEYCLOAK_CA_FILE                  extra CA bundle for the server's certificate
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/infra/keycloak/keycloak.h"

namespace orvane::keycloak {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the variables through `lookup` (the process environment by default).
// A value that does not parse is an error naming the variable.
Result<Settings> SettingsFromEnvironment(const EnvLookup& lookup = {});

}  // namespace orvane::keycloak
