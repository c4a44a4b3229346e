// Webhook events: what the system tells client applications' webhooks about
// users (created, updated, deleted, logged in or out), the contract of the
// event exchange that carries them, and the event data of a user.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/domain/user.h"
#include "internal/infra/types/json.h"
#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// What happened.
using WebhookAction = std::string;
inline constexpr std::string_view WebhookActionCreate = "CREATE";
inline constexpr std::string_view WebhookActionUpdate = "UPDATE";
inline constexpr std::string_view WebhookActionDelete = "DELETE";
inline constexpr std::string_view WebhookActionLogin = "LOGIN";
inline constexpr std::string_view WebhookActionLogout = "LOGOUT";

// What it happened to; users are the only kind so far.
using WebhookResourceType = std::string;
inline constexpr std::string_view WebhookResourceTypeUser = "user";

// One event offered to webhooks. Data is a JSON object, written by its
// publisher before publishing and only read after.
//
// ClientId names the client application the event concerns, and then only
// that client's webhooks receive it: a self-registration, login or logout
// at a client concerns that client alone. An event without a client is a
// change of the user directory that every client application shares (a
// user created, changed or deleted by an administrator), and goes to the
// webhooks of every client.
struct WebhookEvent {
  types::Time Time;                   // "time": when the publisher made it
  WebhookResourceType ResourceType;   // "resource_type"
  WebhookAction Action;               // "action"
  nlohmann::json Data = nlohmann::json::object();  // "data"
  std::string ClientId;               // "client_id": empty for directory changes
};

// The event data of a user: one key per field of the record, named as the
// field is, every field present whatever its value. Texts stay texts, flags
// booleans, Workspace a number, Groups a list of texts, and the times whole
// Unix milliseconds (0 for the zero time).
inline nlohmann::json UserEventData(const User& u) {
  nlohmann::json d = nlohmann::json::object();
  d["ID"] = u.ID;
  d["Name"] = u.Name;
  d["Email"] = u.Email;
  d["Description"] = u.Description;
  d["Locale"] = u.Locale;
  d["FirstName"] = u.FirstName;
  d["LastName"] = u.LastName;
  d["Enabled"] = u.Enabled;
  d["Source"] = u.Source;
  d["Workspace"] = u.Workspace;
  d["Groups"] = u.Groups;
  d["LastLoginAt"] = u.LastLoginAt;
  d["PhoneNumber"] = u.PhoneNumber;
  d["Company"] = u.Company;
  d["IsRegistration"] = u.IsRegistration;
  d["CreatedAt"] = u.CreatedAt;
  d["UpdatedAt"] = u.UpdatedAt;
  return d;
}

// The receiving end of a subscription: events one at a time, each taken by
// exactly one of the tasks that receive concurrently. There is no buffer: an
// event waits in the exchange until someone receives it.
class WebhookEventStream {
 public:
  virtual ~WebhookEventStream() = default;
  // The next event; nothing once the stream has ended (for good) or when
  // `stop` is requested first.
  virtual std::optional<WebhookEvent> Receive(std::stop_token stop = {}) = 0;
};

// Where events are published. Publish waits only until the exchange has
// taken the event, never for a subscriber; once the exchange is closed it
// fails at once.
class WebhookPublisher {
 public:
  virtual ~WebhookPublisher() = default;
  virtual Result<void> Publish(WebhookEvent event) = 0;
};

// Subscribes to every event published from now on. The stream ends when
// `ctx` is cancelled or the exchange is closed.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual std::shared_ptr<WebhookEventStream> Subscribe(const Context& ctx) = 0;
};

}  // namespace orvane::domain
