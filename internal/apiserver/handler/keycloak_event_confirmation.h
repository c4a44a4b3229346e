// Anyone who holds the event secret can post an event, so the intake acts
// on what an event says only once the identity server's own records say
// the same:
//   - a deleted user or group is acted on only when the identity server
//     answers 404 for its id now; while the member is still there (or the
//     identity server cannot be asked) the event is logged and ignored, and
//     the periodic comparison (service::MemberSync) cleans up after a
//     deletion whose event was missed;
//   - a self-registration is believed only for an account of the product
//     realm created within the intake's window, registered at a client the
//     realm has; what is then delivered is read from the identity server,
//     never taken from the event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/protogen/v1alpha1/keycloakevent/keycloakevent.pb.h"
#include "internal/apiserver/handler/keycloak_event_admission.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::keycloak {
class KeycloakInterface;
}  // namespace orvane::keycloak

namespace orvane::apiserver::handler {

// Whether `id` is spelled as the identity server spells the ids it gives
// users and groups: printable ASCII without blanks or upper-case letters
// (UUIDs, and "f:<component>:<name>" for accounts of a federation, whose
// names it keeps in lower case). A clean-up acts on the platform's records
// of an id, and a database that compares ids regardless of case, trailing
// blanks or accents takes another spelling of a live member's id for that
// member: an event naming such a spelling is never acted on (the periodic
// comparison, which works from the ids the tables hold, still cleans up
// after a member whose id is spelled otherwise).
bool IsIssuedIdForm(std::string_view id);

// What the identity server holds now, in the product realm.
class IEventWitness {
 public:
  virtual ~IEventWitness() = default;
  // The account's creation time (milliseconds since the epoch; 0 when the
  // record has none); nothing when the identity server answers 404 for the
  // id. Other failures are errors.
  virtual Result<std::optional<int64_t>> UserCreated(const Context& ctx, const std::string& id) = 0;
  // False when the identity server answers 404 for the id.
  virtual Result<bool> GroupExists(const Context& ctx, const std::string& id) = 0;
  // Whether a client of that client id exists.
  virtual Result<bool> ClientExists(const Context& ctx, const std::string& clientId) = 0;
};

// The witness over the identity server's admin API.
std::shared_ptr<IEventWitness> NewKeycloakEventWitness(std::shared_ptr<keycloak::KeycloakInterface> keycloak);

class EventConfirmation {
 public:
  EventConfirmation(std::shared_ptr<IEventWitness> witness, EventIntakeOptions options);

  // Whether the identity server no longer has the user (the group). An
  // empty id, or one not spelled as the identity server spells ids, is
  // never gone.
  bool UserGone(const std::string& id) const;
  bool GroupGone(const std::string& id) const;
  // Whether the registration the event reports is one the identity server
  // shows (see above).
  bool Registered(const ::v1alpha1::keycloakevent::KeycloakEventRequest& req) const;

 private:
  std::shared_ptr<IEventWitness> witness_;
  EventIntakeOptions options_;
};

}  // namespace orvane::apiserver::handler
