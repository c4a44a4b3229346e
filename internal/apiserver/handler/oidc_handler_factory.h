// The OIDC facade as the API server builds it: sign-ins through its token
// route keep the session limits of `security`, counted in the identity
// server of `keycloak`. Apart from registration.h so that the handlers
// including that do not compile again when this changes.
#pragma once

#include <memory>

#include "internal/apiserver/handler/registration.h"

namespace orvane::apiserver::handler {

std::shared_ptr<IHandler> MakeOIDCHandlerWithSessionLimits(const config::Config& conf,
                                                           std::shared_ptr<domain::IOIDCService> oidc,
                                                           std::shared_ptr<domain::IAuthzVerifyService> verify,
                                                           std::shared_ptr<keycloak::KeycloakClient> keycloak,
                                                           std::shared_ptr<domain::ISecurityPolicyService> security);

}  // namespace orvane::apiserver::handler
