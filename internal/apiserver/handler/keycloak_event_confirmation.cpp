/*
 * Checks what an event claims against the identity server's present state before it is believed.
 * EventConfirmation asks an IEventWitness, here backed by the Keycloak client, whether a user,
 * group or client exists. Deletions are confirmed by absence and registrations by a recently
 * created account plus an existing client. A lookup that fails confirms neither, so each refusal
 * is logged and answered with false.
 */
#include "internal/apiserver/handler/keycloak_event_confirmation.h"

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"

namespace orvane::apiserver::handler {
namespace {

class KeycloakEventWitness : public IEventWitness {
 public:
  explicit KeycloakEventWitness(std::shared_ptr<keycloak::KeycloakInterface> keycloak) : kc_(std::move(keycloak)) {}

  // Keeps three outcomes apart: an error when the lookup failed, an empty optional when the server
  // reports no such user, and otherwise the creation time. Folding the first two together would
  // make an outage look like a deletion.
  Result<std::optional<int64_t>> UserCreated(const Context& ctx, const std::string& id) override {
    auto user = kc_->GetUserByID(ctx, id);
    if (!user) {
      if (keycloak::IsNotFound(user.error())) return std::optional<int64_t>();
      return Fail(user.error());
    }
    // An account without a timestamp yields 0, which still counts as existing for UserGone but is
    // refused by Registered.
    return std::optional<int64_t>(user->CreatedTimestamp().value_or(0));
  }
  Result<bool> GroupExists(const Context& ctx, const std::string& id) override {
    auto group = kc_->GetGroup(ctx, id);
    if (!group) {
      if (keycloak::IsNotFound(group.error())) return false;
      return Fail(group.error());
    }
    return true;
  }
  Result<bool> ClientExists(const Context& ctx, const std::string& clientId) override {
    auto clients = kc_->GetClients(ctx, clientId, 0, -1);
    if (!clients) return Fail(clients.error());
    // The search may match more loosely than the exact client id.
    for (const auto& c : *clients) {
      // A client without an id compares as an empty string, which Registered has already ruled out
      // for the wanted one.
      if (c.ClientID().value_or("") == clientId) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<keycloak::KeycloakInterface> kc_;
};

}  // namespace

// Accepts printable ASCII without blanks or capital letters. The deletion checks need this before
// asking, because there "not found" is the confirmation, and an id in another spelling could be
// not found while its owner still exists.
bool IsIssuedIdForm(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (c < '!' || c > '~' || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

std::shared_ptr<IEventWitness> NewKeycloakEventWitness(std::shared_ptr<keycloak::KeycloakInterface> keycloak) {
  return std::make_shared<KeycloakEventWitness>(std::move(keycloak));
}

EventConfirmation::EventConfirmation(std::shared_ptr<IEventWitness> witness, EventIntakeOptions options)
    : witness_(std::move(witness)), options_(std::move(options)) {}

bool EventConfirmation::UserGone(const std::string& id) const {
  if (id.empty()) {
    log::Warn("identity-server event ignored: a user deletion that names no user");
    return false;
  }
  if (!IsIssuedIdForm(id)) {
    log::Warnw("identity-server event ignored: the id is not spelled as the identity server spells ids", "userId",
               id);
    return false;
  }
  // Asked with a background context, so the lookup is not tied to the request that delivered the
  // event.
  auto user = witness_->UserCreated(Context::Background(), id);
  if (!user) {
    log::Warnw("identity-server event ignored: the deletion of the user could not be confirmed", "userId", id,
               "error", user.error());
    return false;
  }
  if (user->has_value()) {
    log::Warnw("identity-server event ignored: the user it reports deleted still exists", "userId", id);
    return false;
  }
  return true;
}

bool EventConfirmation::GroupGone(const std::string& id) const {
  if (id.empty()) {
    log::Warn("identity-server event ignored: a group deletion that names no group");
    return false;
  }
  if (!IsIssuedIdForm(id)) {
    log::Warnw("identity-server event ignored: the id is not spelled as the identity server spells ids", "groupId",
               id);
    return false;
  }
  auto exists = witness_->GroupExists(Context::Background(), id);
  // Tests whether the lookup itself failed; the answer, read by dereferencing, is tested
  // separately below.
  if (!exists) {
    log::Warnw("identity-server event ignored: the deletion of the group could not be confirmed", "groupId", id,
               "error", exists.error());
    return false;
  }
  if (*exists) {
    log::Warnw("identity-server event ignored: the group it reports deleted still exists", "groupId", id);
    return false;
  }
  return true;
}

// Runs the checks that need no lookup first, then reads the account, then the client. The first
// one to fail ends it, so a refused account costs no client search.
bool EventConfirmation::Registered(const ::v1alpha1::keycloakevent::KeycloakEventRequest& req) const {
  const auto& who = req.auth_details();
  const std::string& id = who.user_id();
  const std::string& client = who.client_id();
  auto refuse = [&](std::string_view why) {
    log::Warnw("identity-server event ignored: a registration the identity server does not show", "reason", why,
               "userId", id, "clientId", client);
    return false;
  };
  if (id.empty() || client.empty()) return refuse("the event names no user or no client");
  // The user's realm is optional; when given it must equal the realm of the event.
  if (!who.realm_id().empty() && who.realm_id() != req.realm_id()) return refuse("the user is of another realm");
  auto created = witness_->UserCreated(Context::Background(), id);
  if (!created) return refuse("the account could not be read");
  if (!created->has_value()) return refuse("no such account in the realm");
  // A registration creates its account: one older than the window is not
  // the subject of a registration now.
  const int64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(options_.maxAge).count();
  const int64_t age = options_.Now() - **created;
  // With a 300 s window, an account made 200 s ago has age 200000 and passes, while 301 s gives
  // 301000 and is refused. The lower bound tolerates a server clock running ahead by up to one
  // window.
  if (**created == 0 || age > window || age < -window) return refuse("the account was not created just now");
  auto clientExists = witness_->ClientExists(Context::Background(), client);
  if (!clientExists) return refuse("the client could not be read");
  if (!*clientExists) return refuse("no such client in the realm");
  return true;
}

}  // namespace orvane::apiserver::handler
