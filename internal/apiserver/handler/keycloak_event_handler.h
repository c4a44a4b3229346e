// The identity server's event intake. The product realm's event listener
// posts every event of the realm to POST /apis/orvane.io/v1alpha1/keycloak-event
// (or calls /v1alpha1.keycloakevent.KeycloakEvent/KeycloakEvent); the intake
// turns user creations, self-registrations, updates and deletions into
// webhook events on the event exchange, and runs the member clean-up of
// users deleted or disabled and groups deleted there (MemberEvent).
//
// The route is public (no platform permission), so the sender proves itself
// with a shared secret: the listener sends it in the header
// X-Orvane-Event-Secret, which the gateway forwards as the metadata
// x-orvane-event-secret (gRPC callers send that metadata themselves), and it
// must equal ORVANE_KEYCLOAK_EVENT_SECRET. Without that setting every event
// is refused. The gateway must be built with kEventSecretHeader among its
// forwarded headers.
//
// Whoever holds the secret could still forge or replay events, so an event
// is looked at only within the time window and once (EventAdmission), and a
// deletion or self-registration is acted on only once the identity server
// confirms it (EventConfirmation). Refused and unconfirmed events are
// logged and answered like any other, so the listener does not retry them.
//
//   auto router = std::make_shared<EventRouter>();
//   router->Start(users, events, cleanup, NewKeycloakEventWitness(kc));  // publishes on `events`
//   auto h = std::make_shared<KeycloakEventHandler>(router, conf.Keycloak, EventSecretFromEnvironment());
//   h->RegisterToServer(opts);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/protogen/v1alpha1/keycloakevent/keycloakevent.pb.h"
#include "internal/apiserver/handler/keycloak_event_admission.h"
#include "internal/apiserver/handler/keycloak_event_confirmation.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/user_service.h"
#include "internal/domain/webhook_event.h"
#include "internal/infra/config/config.h"
#include "internal/domain/member_cleanup.h"

namespace orvane::apiserver::handler {

namespace keycloakeventpb = ::v1alpha1::keycloakevent;

// The header the identity server's listener sends the shared secret in, and
// the metadata key it reaches the handler as (the header's name in lower
// case, as the gateway forwards it).
// (kEventSecretHeader is declared in registration.h, for the server's gateway.)
inline constexpr char kEventSecretMetadataKey[] = "x-orvane-event-secret";
// The setting that holds the shared secret.
inline constexpr char kEventSecretEnv[] = "ORVANE_KEYCLOAK_EVENT_SECRET";

// The shared secret from the environment (`lookup` reads a variable; the
// process environment when empty); empty when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::string EventSecretFromEnvironment(const EnvLookup& lookup = {});

// Whether a presented value is `secret` (compared digest to digest in
// constant time); never true for an empty secret. For the server's body
// limit, which judges the header before the event's body is read.
std::function<bool(std::string_view presented)> EventSecretCheck(const std::string& secret);

// One route's function: takes the event, answers nothing.
using HandlerFunc = std::function<void(const keycloakeventpb::KeycloakEventRequest&)>;

// Turns user events into webhook events. The user is read through the user
// service, so the data are the user as the platform shows it (the refined
// source, the console language), with a background context, not the
// request's: the event is the identity server's, not the caller's.
class UserEvent {
 public:
  UserEvent(std::shared_ptr<domain::IUserService> userService,
            std::shared_ptr<domain::WebhookPublisher> exchange);

  // Reads the user and publishes one event with `action`; a failed lookup
  // (an empty id included) or a closed exchange is logged at warn level and
  // nothing is published. `clientId` names the client application the event
  // concerns (only its webhooks receive it); empty for directory changes.
  void Publish(std::string_view action, const std::string& userID, const std::string& clientId = "");

  // USER/CREATE, USER/UPDATE: the user named by details["userId"].
  void CreateUser(const keycloakeventpb::KeycloakEventRequest& req);
  void UpdateUser(const keycloakeventpb::KeycloakEventRequest& req);
  // USER/DELETE, once confirmed: the data hold only the id.
  void DeleteUser(const keycloakeventpb::KeycloakEventRequest& req);
  // access.REGISTER: the user named by authDetails.userId, for the client
  // the user registered at (authDetails.clientId).
  void CreateUserWithRegistration(const keycloakeventpb::KeycloakEventRequest& req);

 private:
  void publish(std::string_view action, const domain::User& user, const std::string& clientId);

  std::shared_ptr<domain::IUserService> userService_;
  std::shared_ptr<domain::WebhookPublisher> exchange_;
};

// Makes a deletion, disable or enable done in the identity server count here:
// the member's clean-up runs as after this system's own delete, disable or
// enable (see domain::IMemberCleanup). Its failures are logged; the periodic
// comparison finishes what an event left.
class MemberEvent {
 public:
  MemberEvent(std::shared_ptr<domain::IUserService> userService, std::shared_ptr<domain::IMemberCleanup> cleanup);

  // USER/DELETE: the user's clean-up.
  void UserDeleted(const keycloakeventpb::KeycloakEventRequest& req);
  // USER/UPDATE: the account's state is read afresh; a disabled account's
  // tokens and keys are disabled, an enabled one's enabled (again), a
  // vanished one is cleaned up. An id not spelled as the identity server
  // spells ids (IsIssuedIdForm) changes nothing.
  void UserUpdated(const keycloakeventpb::KeycloakEventRequest& req);
  // GROUP/DELETE: the group's bindings.
  void GroupDeleted(const keycloakeventpb::KeycloakEventRequest& req);

  // The id of an admin event's resource: the last segment of resourcePath
  // ("groups/<id>"), else details[`detailsKey`].
  static std::string ResourceId(const keycloakeventpb::KeycloakEventRequest& req, const char* detailsKey);

 private:
  std::shared_ptr<domain::IUserService> userService_;
  std::shared_ptr<domain::IMemberCleanup> cleanup_;
};

// Picks a function for each kind of event.
class EventRouter {
 public:
  // Creates the UserEvent and stores its four routes; user events are
  // published on `exchange` (none when null: the assembly hands in the
  // process-wide exchange). With `cleanup`, user deletions and
  // updates also run the member's clean-up, and group deletions are routed.
  // User and group deletions and self-registrations are acted on only once
  // `witness` confirms them (without one, never). Called once, before
  // serving.
  void Start(std::shared_ptr<domain::IUserService> userService,
             std::shared_ptr<domain::WebhookPublisher> exchange = nullptr,
             std::shared_ptr<domain::IMemberCleanup> cleanup = nullptr,
             std::shared_ptr<IEventWitness> witness = nullptr, EventIntakeOptions options = {});

  // Runs the route of the event on the caller's task; an event without a
  // route is logged at debug level ("unable to match event: %v").
  void Exec(const keycloakeventpb::KeycloakEventRequest& req) const;

  // "<resourceType>/<operationType>" when both are set, else `type`.
  static std::string RouteKey(const keycloakeventpb::KeycloakEventRequest& req);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, HandlerFunc, std::less<>> routes_;
};

class KeycloakEventHandler : public IHandler {
 public:
  // Of the configuration only orvaneRealmRepresentation.realm is read: events
  // of other realms are ignored. An empty `eventSecret` refuses every event
  // (logged once, here).
  // `options` sets the window and the memory of the ids seen.
  KeycloakEventHandler(std::shared_ptr<EventRouter> eventRouter, config::KeycloakConfig keycloakConfig,
                       std::string eventSecret, EventIntakeOptions options = {});

  // Adds the method to the gRPC method table and serves its REST route on the
  // gateway in process (no gRPC interceptor runs for REST calls).
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // Unauthenticated for a call without the right secret; otherwise the empty
  // response, whatever became of the event.
  Result<keycloakeventpb::KeycloakEventResponse> KeycloakEvent(const Context& ctx,
                                                               const keycloakeventpb::KeycloakEventRequest& req);

 private:
  bool authenticated(const Context& ctx) const;

  std::shared_ptr<EventRouter> eventRouter_;
  config::KeycloakConfig keycloakConfig_;
  std::string secretDigest_;  // SHA-256 of the shared secret; empty: refuse all
  EventAdmission admission_;
};

}  // namespace orvane::apiserver::handler
