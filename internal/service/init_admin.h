// Start-up set-up of the configured administrator: the account exists in the
// product realm and holds the platform role "Admin".
#pragma once

#include "internal/domain/user_service.h"
#include "internal/infra/config/config.h"
#include "pkg/base/result.h"

namespace orvane::service {

// Makes sure the administrator named by `kc.adminUsername` exists (created
// with `kc.adminPassword`, a permanent password) and holds "Admin"; roles
// it holds are never taken away. A failed look-up is logged at warning
// level ("get %v user failed: %w") and leaves everything as it is. Callers
// run it under the start-up lock, so replicas starting together create one
// administrator between them. `adminId`, when given, gets the
// administrator's account id (left empty when the look-up failed).
Result<void> InitOrvaneAdmin(domain::IUserService& users, const config::KeycloakConfig& kc,
                             std::string* adminId = nullptr);

}  // namespace orvane::service
