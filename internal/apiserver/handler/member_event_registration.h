// The identity server's event intake with the member clean-up: users deleted
// or disabled and groups deleted in the identity server are cleaned up as
// after this system's own delete or disable (see keycloak_event_handler.h).
// Apart from registration.h so that its users need not compile the service.
#pragma once

#include <memory>

namespace orvane::config {
struct KeycloakConfig;
}  // namespace orvane::config
namespace orvane::domain {
class IMemberCleanup;
class IUserService;
class WebhookPublisher;
}  // namespace orvane::domain
namespace orvane::keycloak {
class KeycloakInterface;
}  // namespace orvane::keycloak
namespace orvane::apiserver {
class IHandler;
}  // namespace orvane::apiserver

namespace orvane::apiserver::handler {

std::shared_ptr<IHandler> MakeKeycloakEventHandlerWithCleanup(const config::KeycloakConfig& keycloak,
                                                              std::shared_ptr<domain::IUserService> users,
                                                              std::shared_ptr<domain::WebhookPublisher> events,
                                                              std::shared_ptr<domain::IMemberCleanup> cleanup,
                                                              std::shared_ptr<keycloak::KeycloakInterface> identity);

}  // namespace orvane::apiserver::handler
