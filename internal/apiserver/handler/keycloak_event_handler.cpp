/*
 * Checks who sent an identity-server event, drops those of other realms, out of time or repeated,
 * and runs the route chosen by the event's kind. The handler passes an admitted event to the
 * router, whose closures share one webhook publisher and, when a clean-up is given, one member
 * clean-up between them. Deletions and registrations must pass the confirmation inside their route
 * first. Failures past authentication are logged and never reach the sender, so the log is where
 * to look for them. The routes have to be stored before events arrive, since an event that finds
 * no route is dropped.
 */
#include "internal/apiserver/handler/keycloak_event_handler.h"
#include "internal/apiserver/handler/member_event_registration.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/account_state_check.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

using keycloakeventpb::KeycloakEventRequest;
using keycloakeventpb::KeycloakEventResponse;

// The method path below is a slash, this service name, a slash and the method's name. The table is
// filled under the path and the gateway is given the service name, so the two must change
// together.
constexpr char kKeycloakEventService[] = "v1alpha1.keycloakevent.KeycloakEvent";
constexpr char kKeycloakEventMethod[] = "/v1alpha1.keycloakevent.KeycloakEvent/KeycloakEvent";

// Digests are compared rather than the texts, so the comparison takes the
// same time whatever the length of the text sent.
std::string Sha256(std::string_view text) {
  // EVP_MAX_MD_SIZE has room for the digest of any algorithm; `size` receives the real length, 32
  // bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest comes back as an empty string, which the comparisons below must treat as "no
  // match" and never as a value equal to another empty one.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  // The digest is raw bytes and may contain a zero, so the string is built with an explicit
  // length.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Looks only at the details, unlike MemberEvent::ResourceId, which prefers the resource path. A
// missing key gives an empty id.
std::string DetailsUserID(const KeycloakEventRequest& req) {
  auto it = req.details().find("userId");
  return it == req.details().end() ? "" : it->second;
}

}  // namespace

std::string EventSecretFromEnvironment(const EnvLookup& lookup) {
  // A given lookup replaces the process environment entirely: when it has no value the secret is
  // empty, with no fall back to getenv.
  if (lookup) return lookup(kEventSecretEnv).value_or("");
  const char* v = std::getenv(kEventSecretEnv);
  // getenv answers null for an unset variable, and a std::string must not be built from a null
  // pointer.
  return v ? v : "";
}

std::function<bool(std::string_view)> EventSecretCheck(const std::string& secret) {
  if (secret.empty()) return [](std::string_view) { return false; };
  // The closure keeps the digest and not the secret, and hashes the configured secret once rather
  // than at each check.
  return [digest = Sha256(secret)](std::string_view presented) {
    const std::string sent = Sha256(presented);
    // Without the empty check, two failed digests would have equal sizes and compare as equal. The
    // sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides.
    return !digest.empty() && sent.size() == digest.size() &&
           CRYPTO_memcmp(sent.data(), digest.data(), digest.size()) == 0;
  };
}

// ---- UserEvent ----

UserEvent::UserEvent(std::shared_ptr<domain::IUserService> userService,
                     std::shared_ptr<domain::WebhookPublisher> exchange)
    : userService_(std::move(userService)), exchange_(std::move(exchange)) {}

// Gives up before the lookup when there is no exchange, so no user is read for an event that could
// not be published.
void UserEvent::Publish(std::string_view action, const std::string& userID, const std::string& clientId) {
  if (!exchange_) return;
  auto user = userService_->GetUser(Context::Background(), userID);
  if (!user) {
    log::Warnw("get user of identity-server event failed", "userId", userID, "error", user.error());
    return;
  }
  publish(action, *user, clientId);
}

// Tests the exchange again because DeleteUser comes here directly, without passing through
// Publish.
void UserEvent::publish(std::string_view action, const domain::User& user, const std::string& clientId) {
  if (!exchange_) return;
  domain::WebhookEvent event;
  event.Time = types::Time::Now();
  event.ResourceType = std::string(domain::WebhookResourceTypeUser);
  event.Action = std::string(action);
  event.Data = domain::UserEventData(user);
  event.ClientId = clientId;
  // The event is moved away here, so the log lines below use `action` and `user` rather than its
  // fields.
  if (auto r = exchange_->Publish(std::move(event)); !r) {
    log::Warnw("publish webhook event failed", "action", action, "error", r.error());
    return;
  }
  log::Debugw("webhook event published", "resourceType", domain::WebhookResourceTypeUser, "action", action, "userId",
              user.ID);
}

void UserEvent::CreateUser(const KeycloakEventRequest& req) { Publish(domain::WebhookActionCreate, DetailsUserID(req)); }

void UserEvent::UpdateUser(const KeycloakEventRequest& req) { Publish(domain::WebhookActionUpdate, DetailsUserID(req)); }

// Skips Publish, whose lookup would fail for a user who is gone. The id comes from ResourceId, as
// in the route's confirmation, so the id published is the one that was confirmed.
void UserEvent::DeleteUser(const KeycloakEventRequest& req) {
  domain::User gone;
  gone.ID = MemberEvent::ResourceId(req, "userId");
  publish(domain::WebhookActionDelete, gone, "");
}

void UserEvent::CreateUserWithRegistration(const KeycloakEventRequest& req) {
  Publish(domain::WebhookActionCreate, req.auth_details().user_id(), req.auth_details().client_id());
}

// ---- MemberEvent ----

MemberEvent::MemberEvent(std::shared_ptr<domain::IUserService> userService,
                         std::shared_ptr<domain::IMemberCleanup> cleanup)
    : userService_(std::move(userService)), cleanup_(std::move(cleanup)) {}

// For "users/42" the last slash is at 5 and the result is "42". A path that ends in a slash, such
// as "users/", or has none at all falls through to the details, and a missing key there gives an
// empty id.
std::string MemberEvent::ResourceId(const KeycloakEventRequest& req, const char* detailsKey) {
  const std::string& path = req.resource_path();
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash + 1 < path.size()) {
    return path.substr(slash + 1);
  }
  auto it = req.details().find(detailsKey);
  return it == req.details().end() ? "" : it->second;
}

// Does no check of its own: the USER/DELETE route must have confirmed that the user is gone before
// calling this.
void MemberEvent::UserDeleted(const KeycloakEventRequest& req) {
  const std::string id = ResourceId(req, "userId");
  if (auto r = cleanup_->UserDeleted(Context::Background(), id, ""); !r) {
    log::Warnw("clean-up of a user deleted in the identity server failed", "userId", id, "error", r.error());
  }
}

// Trusts the event for the id alone. Whether the account counts as enabled, disabled or deleted is
// decided by the read below, so a late or reordered update still applies the state found now.
void MemberEvent::UserUpdated(const KeycloakEventRequest& req) {
  const std::string id = ResourceId(req, "userId");
  if (id.empty()) return;
  if (!IsIssuedIdForm(id)) {
    // Read back, another spelling of a live account's id may answer 404,
    // and its clean-up would then reach that account's records.
    log::Warnw("identity-server event ignored: the id is not spelled as the identity server spells ids", "userId",
               id);
    return;
  }
  // Done before the read, so it takes effect even when the read fails and the method returns
  // early.
  utils::InvalidateAccountState(id);
  auto user = userService_->GetUser(Context::Background(), id);
  Result<void> r;
  if (user) {
    // An update of an enabled account may be its enable: what a disable
    // switched off is switched on again (nothing changes otherwise).
    r = user->Enabled ? cleanup_->UserEnabled(Context::Background(), id)
                      : cleanup_->UserDisabled(Context::Background(), id);
  } else if (keycloak::IsNotFound(user.error())) {
    // Only a not-found answer counts as a deletion. Other errors take the branch below, so an
    // identity server that cannot be reached does not cost a live user their records.
    r = cleanup_->UserDeleted(Context::Background(), id, "");
  } else {
    // The comparison looks again.
    log::Warnw("state of a user changed in the identity server not read", "userId", id, "error", user.error());
    // Returns with no clean-up run, since the account's state is unknown.
    return;
  }
  if (!r) log::Warnw("clean-up of a user changed in the identity server failed", "userId", id, "error", r.error());
}

// Like UserDeleted, relies on its route to have confirmed the deletion.
void MemberEvent::GroupDeleted(const KeycloakEventRequest& req) {
  const std::string id = ResourceId(req, "groupId");
  if (auto r = cleanup_->GroupDeleted(Context::Background(), id, ""); !r) {
    log::Warnw("clean-up of a group deleted in the identity server failed", "groupId", id, "error", r.error());
  }
}

// ---- EventRouter ----

void EventRouter::Start(std::shared_ptr<domain::IUserService> userService,
                        std::shared_ptr<domain::WebhookPublisher> exchange,
                        std::shared_ptr<domain::IMemberCleanup> cleanup, std::shared_ptr<IEventWitness> witness,
                        EventIntakeOptions options) {
  // Copies `userService`, because the MemberEvent below takes it by move; moving it here would
  // leave that one with a null service.
  auto users = std::make_shared<UserEvent>(userService, std::move(exchange));
  std::shared_ptr<MemberEvent> members;
  // Stays null without a clean-up, and the routes below test for that.
  if (cleanup) members = std::make_shared<MemberEvent>(std::move(userService), std::move(cleanup));
  std::shared_ptr<const EventConfirmation> confirm;
  if (witness) {
    confirm = std::make_shared<const EventConfirmation>(std::move(witness), std::move(options));
  } else {
    log::Warn("identity-server events: nothing to confirm deletions and registrations with, so they are ignored");
  }
  // Taken only once the shared objects are built, so Exec is kept waiting just while the table is
  // filled. The closures hold shared pointers, which keep those objects alive as long as a route
  // or a copy of one exists.
  std::unique_lock lock(mu_);
  // Needs no confirmation: Publish reads the user from the user service, and an id it does not
  // know publishes nothing.
  routes_["USER/CREATE"] = [users](const KeycloakEventRequest& r) { users->CreateUser(r); };
  routes_["USER/UPDATE"] = [users, members](const KeycloakEventRequest& r) {
    users->UpdateUser(r);
    if (members) members->UserUpdated(r);
  };
  // The clean-up first: the webhook receivers learn of a deletion that is done.
  routes_["USER/DELETE"] = [users, members, confirm](const KeycloakEventRequest& r) {
    // Without a witness `confirm` is null and the event ends here. The id is taken exactly as
    // UserDeleted and DeleteUser take it, so all three speak of the same user.
    if (!confirm || !confirm->UserGone(MemberEvent::ResourceId(r, "userId"))) return;
    if (members) members->UserDeleted(r);
    users->DeleteUser(r);
  };
  routes_["access.REGISTER"] = [users, confirm](const KeycloakEventRequest& r) {
    if (!confirm || !confirm->Registered(r)) return;
    users->CreateUserWithRegistration(r);
  };
  // With no clean-up a group deletion has nothing to run, so it gets no route and ends in Exec as
  // an unmatched event.
  if (members) {
    routes_["GROUP/DELETE"] = [members, confirm](const KeycloakEventRequest& r) {
      if (!confirm || !confirm->GroupGone(MemberEvent::ResourceId(r, "groupId"))) return;
      members->GroupDeleted(r);
    };
  }
}

std::string EventRouter::RouteKey(const KeycloakEventRequest& req) {
  if (!req.resource_type().empty() && !req.operation_type().empty()) {
    return req.resource_type() + "/" + req.operation_type();
  }
  return req.type();
}

// Copies the route under the shared lock and runs it after the lock is released, so a slow
// clean-up or lookup does not hold the table. Exceptions of the route pass to the caller.
void EventRouter::Exec(const KeycloakEventRequest& req) const {
  const std::string key = RouteKey(req);
  HandlerFunc route;
  {
    std::shared_lock lock(mu_);
    if (auto it = routes_.find(key); it != routes_.end()) route = it->second;
  }
  // Calling an empty std::function would throw, so an unmatched key has to stop here.
  if (!route) {
    log::Debugf("unable to match event: %v", key);
    return;
  }
  route(req);
}

// ---- KeycloakEventHandler ----

KeycloakEventHandler::KeycloakEventHandler(std::shared_ptr<EventRouter> eventRouter,
                                           config::KeycloakConfig keycloakConfig, std::string eventSecret,
                                           EventIntakeOptions options)
    : eventRouter_(std::move(eventRouter)),
      keycloakConfig_(std::move(keycloakConfig)),
      admission_(std::move(options)) {
  if (eventSecret.empty()) {
    log::Warnf("%s is not set: every identity-server event is refused", kEventSecretEnv);
  } else {
    secretDigest_ = Sha256(eventSecret);
  }
}

// Only the first value sent under the key counts; a right secret in a second one does not help. An
// empty stored digest, from an unset secret or a failed hash, refuses before anything is compared.
bool KeycloakEventHandler::authenticated(const Context& ctx) const {
  if (secretDigest_.empty()) return false;
  const auto& sent = rpc::IncomingMetadataOf(ctx).Get(kEventSecretMetadataKey);
  if (sent.empty()) return false;
  const std::string digest = Sha256(sent.front());
  return digest.size() == secretDigest_.size() &&
         CRYPTO_memcmp(digest.data(), secretDigest_.data(), digest.size()) == 0;
}

// The order matters: authentication comes first, so an unknown sender learns nothing about realms
// and cannot use up event ids; then the realm, the admission and the route.
Result<KeycloakEventResponse> KeycloakEventHandler::KeycloakEvent(const Context& ctx, const KeycloakEventRequest& req) {
  if (!authenticated(ctx)) {
    const rpc::ServerCall* call = rpc::CallOf(ctx);
    log::Warnw("identity-server event refused: the sender is not authenticated", "peer",
               call ? call->peer() : std::string());
    return Fail(rpc::StatusError(rpc::Code::kUnauthenticated, "event sender not authenticated"));
  }
  // The conditional yields a temporary string, which the reference keeps alive to the end of the
  // method. With no realm configured it is empty, and only events with an empty realm id go on.
  const std::string& realm =
      keycloakConfig_.orvaneRealmRepresentation ? keycloakConfig_.orvaneRealmRepresentation->realm : std::string();
  // Comes before the admission, so ids of other realms' events are not remembered and take no room
  // from this realm's.
  if (req.realm_id() != realm) return KeycloakEventResponse();
  log::Debugw("Keycloak Event", "Type", req.type(), "ResourceType", req.resource_type(), "OperationType",
              req.operation_type(), "details[userId]", DetailsUserID(req), "authDetails.UserId",
              req.auth_details().user_id());
  // Admit returns the reason for a refusal, or nothing when the event may go on. It also remembers
  // the id, so an event whose route fails later is still refused as a repeat if sent again.
  if (auto refused = admission_.Admit(req.id(), req.time())) {
    // Answered as any event: a sender that retried would be refused again.
    log::Warnw("identity-server event ignored", "reason", *refused, "id", req.id(), "time", req.time(), "ResourceType",
               req.resource_type(), "OperationType", req.operation_type(), "Type", req.type());
    return KeycloakEventResponse();
  }
  try {
    eventRouter_->Exec(req);
  } catch (const std::exception& e) {
    // The sender cannot do anything about it; keep the answer as for any event.
    log::Errorw("identity-server event failed", "error", e.what());
  }
  return KeycloakEventResponse();
}

Result<void> KeycloakEventHandler::RegisterToServer(const ServerOptions& opts) {
  // Both are used below without further checks, so a missing one is reported as an error at
  // registration.
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("keycloak event handler: the method table and the gateway are needed");
  }
  // The handler lives as long as the API server that calls it.
  auto added = opts.Methods->AddTyped<KeycloakEventRequest, KeycloakEventResponse>(
      kKeycloakEventMethod, [this](const Context& ctx, const KeycloakEventRequest& req) { return KeycloakEvent(ctx, req); });
  if (!added) return added;
  // Follows AddTyped because the gateway is handed the same table and should find the method in
  // it.
  if (auto r = opts.GatewayMux->RegisterInProcess(kKeycloakEventService, opts.Methods); !r) return r;
  return Ok();
}

std::shared_ptr<IHandler> MakeKeycloakEventHandler(const config::KeycloakConfig& keycloak,
                                                   std::shared_ptr<domain::IUserService> users,
                                                   std::shared_ptr<domain::WebhookPublisher> events,
                                                   std::shared_ptr<keycloak::KeycloakInterface> identity) {
  // The null clean-up means updates and confirmed deletions only publish webhook events, and group
  // deletions are not routed.
  return MakeKeycloakEventHandlerWithCleanup(keycloak, std::move(users), std::move(events), nullptr,
                                             std::move(identity));
}

std::shared_ptr<IHandler> MakeKeycloakEventHandlerWithCleanup(const config::KeycloakConfig& keycloak,
                                                              std::shared_ptr<domain::IUserService> users,
                                                              std::shared_ptr<domain::WebhookPublisher> events,
                                                              std::shared_ptr<domain::IMemberCleanup> cleanup,
                                                              std::shared_ptr<keycloak::KeycloakInterface> identity) {
  // The same options go to the router and the handler, so the window for a registration's account
  // and the window for an event's time come from one setting.
  EventIntakeOptions options;
  options.maxAge = EventMaxAgeFromEnvironment();
  auto router = std::make_shared<EventRouter>();
  // A null `identity` leaves the router without a witness, so deletions and registrations are
  // ignored while creations and updates still work. Start runs before the handler exists, so the
  // routes are in place before a call can arrive.
  router->Start(std::move(users), std::move(events), std::move(cleanup),
                identity ? NewKeycloakEventWitness(std::move(identity)) : nullptr, options);
  return std::make_shared<KeycloakEventHandler>(router, keycloak, EventSecretFromEnvironment(), options);
}

}  // namespace orvane::apiserver::handler
