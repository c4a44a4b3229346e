// Writes of single product-realm settings. The identity server's realm
// update sets only the top-level members a record carries and keeps the
// others, so a setting is written as a record holding the realm's name and
// that setting's members, nothing else: two writers of different settings,
// in one process or in two replicas, never undo each other, and no member
// this system does not know can be lost by a stale read.
#pragma once

#include <string>

#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

// The product realm's name of the configuration (empty when none is set).
std::string ProductRealmOf(const config::KeycloakConfig& config);

// A realm record that names the product realm and carries nothing else yet.
keycloak::kelvoro::RealmRepresentation ProductRealmChange(const config::KeycloakConfig& config);

}  // namespace orvane::repository
