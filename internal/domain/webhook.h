// Webhooks of client applications: the subscription record (`Webhook`), the
// delivery record (`WebhookRecord`), the JSON-text value their JSON columns
// hold (`StringJSON`), and the contracts of their stores and of the webhook
// service. The event they are about and the exchange that carries it are in
// webhook_event.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/webhook_event.h"
#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/status.h"

namespace orvane::domain {

// The HTTP method a webhook is called with. POST, PUT and PATCH carry the
// rendered parameters as their body; GET and DELETE carry no body.
using WebhookMethod = std::string;
inline constexpr std::string_view WebhookMethodGet = "GET";
inline constexpr std::string_view WebhookMethodPost = "POST";
inline constexpr std::string_view WebhookMethodPut = "PUT";
inline constexpr std::string_view WebhookMethodDelete = "DELETE";
inline constexpr std::string_view WebhookMethodPatch = "PATCH";

// Selects delivery records by outcome: succeeded is a status code from 200
// to 399, failed one of 400 or more or 0 (no answer came); any other value
// selects every record.
using WebhookStatus = int32_t;
inline constexpr WebhookStatus WebhookStatusAll = 0;
inline constexpr WebhookStatus WebhookStatusSucceeded = 1;
inline constexpr WebhookStatus WebhookStatusFailed = 2;

// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026, so
// that the text can be shown in a page as it is. Outside strings JSON has no
// <, > or &, so every one found is in a string.
inline std::string WebhookEscapeMarkup(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes JSON the way every webhook text is written: object keys in sorted
// order, no blanks, markup escaped (WebhookEscapeMarkup), invalid UTF-8
// replaced by U+FFFD.
inline std::string WebhookJsonText(const nlohmann::json& value) {
  return WebhookEscapeMarkup(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A text column that holds JSON. The empty text stands for "{}"; any other
// text is written to the database only when it is valid JSON.
class StringJSON {
 public:
  StringJSON() = default;
  // Holds `text` as it is, unchecked (a record read back or built by hand).
  explicit StringJSON(std::string text) : text_(std::move(text)) {}

  // A text: "" becomes "{}", anything else must be valid JSON
  // ("StringJSON cannot be formatted to json: <text>").
  static Result<StringJSON> FromText(const std::string& text) {
    if (text.empty()) return StringJSON("{}");
    if (!nlohmann::json::accept(text)) return Fail(FormatError(text));
    return StringJSON(text);
  }
  // Any other value: its JSON form (WebhookJsonText).
  static Result<StringJSON> FromValue(const nlohmann::json& value) { return StringJSON(WebhookJsonText(value)); }

  const std::string& text() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  // The text as a JSON object of texts; anything else (invalid JSON, not an
  // object, a member that is not a text) is an empty map, never an error.
  std::map<std::string, std::string> StringMap() const {
    std::map<std::string, std::string> out;
    nlohmann::json j = nlohmann::json::parse(text_, nullptr, false);
    if (!j.is_object()) return {};
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) return {};
      out.emplace(k, v.get<std::string>());
    }
    return out;
  }

  // What the database column receives: "{}" for the empty text, the text
  // when it is valid JSON, else the error above.
  Result<std::string> Value() const {
    if (text_.empty()) return std::string("{}");
    if (!nlohmann::json::accept(text_)) return Fail(FormatError(text_));
    return text_;
  }

  // What the database column gave: a text ("" becomes "{}"); NULL fails with
  // "failed to scan StringJSON value: <nil>".
  static Result<StringJSON> Scan(const std::optional<std::string>& src) {
    if (!src) return Fail("failed to scan StringJSON value: <nil>");
    if (src->empty()) return StringJSON("{}");
    return StringJSON(*src);
  }

  friend bool operator==(const StringJSON&, const StringJSON&) = default;

 private:
  static std::string FormatError(const std::string& text) {
    return "StringJSON cannot be formatted to json: " + text;
  }
  std::string text_;
};

// A client application's subscription to one action on one resource type.
// Table "webhooks"; the JSON names (and column names) are in brackets.
struct Webhook {
  int64_t Id = 0;                     // "id": assigned by the store
  std::string Name;                   // "name"
  std::string ClientId;               // "client_id": the OIDC client it belongs to
  WebhookResourceType ResourceType;   // "resource_type"
  WebhookAction Action;               // "action"
  std::string Url;                    // "url": a template over the event data
  WebhookMethod Method;               // "method"
  StringJSON Headers;                 // "headers": object, header name -> text
  StringJSON RequestParameter;        // "request_parameter": a template whose output is a JSON object
  types::Time CreatedAt;              // "created_at": set by the store
  types::Time UpdatedAt;              // "updated_at": set by the store

  static constexpr std::string_view TableName() { return "webhooks"; }
  friend bool operator==(const Webhook&, const Webhook&) = default;
};

// One delivery of one event to one webhook. Table "webhook_records".
struct WebhookRecord {
  int64_t Id = 0;                     // "id": assigned by the store
  std::string ClientId;               // "client_id": of the webhook
  int64_t WebhookId = 0;              // "webhook_id"
  std::string WebhookName;            // "webhook_name"
  WebhookResourceType ResourceType;   // "resource_type"
  WebhookAction Action;               // "action"
  std::string Url;                    // "url": the webhook's URL template (the rendered URL is in Request)
  WebhookMethod Method;               // "method"
  StringJSON EventData;               // "event_data": the rendered request parameters
  types::Time EventTime;              // "event_time"
  int64_t StatusCode = 0;             // "status_code": 0 when no HTTP answer came
  types::Time RequestedAt;            // "requested_at"
  StringJSON Request;                 // "request": request snapshot
  types::Time RespondedAt;            // "responded_at"
  StringJSON Response;                // "response": response snapshot
  std::string ErrMessage;             // "err_message": the delivery's errors joined by "; "

  static constexpr std::string_view TableName() { return "webhook_records"; }
  friend bool operator==(const WebhookRecord&, const WebhookRecord&) = default;
};

// A page of webhooks and the number matching before the page was cut.
struct WebhookPage {
  std::vector<Webhook> Webhooks;
  int64_t Total = 0;
};

// A page of delivery records and the number matching before the page was cut.
struct WebhookRecordPage {
  std::vector<WebhookRecord> Records;
  int64_t Total = 0;
};

// What the single-row reads fail with when no row matches ("record not
// found", the database layer's text). Test for it with Error::Is.
inline const Error& ErrWebhookRecordNotFound() {
  static const Error e("record not found");
  return e;
}

// What GetWebhook and GetWebhookRecord refuse: a pattern without an id. A
// read by id alone must never fall back to "the first row of any client".
// Carries InvalidArgument for the API.
inline const Error& ErrWebhookIdRequired() {
  static const Error e =
      Error::WithPayload(std::string("webhook id is required"),
                         rpc::Status{rpc::Code::kInvalidArgument, "webhook id is required", {}});
  return e;
}

// Paging of both listings: page 1 with pageSize -1 gives every row;
// otherwise at most pageSize rows (a pageSize of 0 or below: no limit)
// after pageSize * (page - 1) rows (0 or below: from the first). The search
// text keeps the names that contain it (its % and _ match only themselves).
// Rows come in the database's own order.

class IWebhookRepository {
 public:
  virtual ~IWebhookRepository() = default;

  // Inserts the webhook; the new id is written back into `webhook`, and
  // empty CreatedAt/UpdatedAt are set to now. Headers and RequestParameter
  // that are not valid JSON fail the insert ("StringJSON cannot be ...").
  virtual Result<void> CreateWebhook(const Context& ctx, Webhook& webhook) = 0;
  // Deletes the webhook with that id; none is no error. Its delivery records stay.
  virtual Result<void> DeleteWebhook(const Context& ctx, int64_t id) = 0;
  // Deletes every webhook of the client; none is no error. Records stay.
  virtual Result<void> DeleteWebhookByClientId(const Context& ctx, const std::string& clientId) = 0;
  // The webhook with the pattern's Id, also matching every other non-empty
  // field of the pattern (so a ClientId given scopes the read to that
  // client). Id 0 is refused with ErrWebhookIdRequired(); no row gives
  // ErrWebhookRecordNotFound().
  virtual Result<Webhook> GetWebhook(const Context& ctx, const Webhook& pattern) = 0;
  // Every webhook of that action and resource type, of every client.
  virtual Result<std::vector<Webhook>> ListWebhooksByActionAndType(const Context& ctx, const WebhookAction& action,
                                                                   const WebhookResourceType& resourceType) = 0;
  // The client's webhooks whose name matches `search` (when not empty),
  // paged as described above, with the total before paging.
  virtual Result<WebhookPage> ListWebhooksByClientId(const Context& ctx, const std::string& clientId,
                                                     const std::string& search, int64_t page, int64_t pageSize) = 0;
  // Overwrites name, client id, resource type, action, url, method, headers
  // and request parameter (empty values included) of the row with the
  // webhook's Id and sets updated_at to now; created_at stays. No row with
  // that id is no error.
  virtual Result<void> UpdateWebhook(const Context& ctx, const Webhook& webhook) = 0;
};

class IWebhookRecordRepository {
 public:
  virtual ~IWebhookRecordRepository() = default;

  // Inserts the record; the new id is written back into `record`.
  virtual Result<void> CreateWebhookRecord(const Context& ctx, WebhookRecord& record) = 0;
  // As GetWebhook, over the delivery records: Id 0 is refused with
  // ErrWebhookIdRequired(), a ClientId given scopes the read.
  virtual Result<WebhookRecord> GetWebhookRecord(const Context& ctx, const WebhookRecord& pattern) = 0;
  // The client's records whose webhook name matches `search` (when not
  // empty) and whose outcome `status` selects, paged as described above.
  virtual Result<WebhookRecordPage> ListWebhookRecordsByClientId(const Context& ctx, const std::string& clientId,
                                                                 const std::string& search, WebhookStatus status,
                                                                 int64_t page, int64_t pageSize) = 0;
  // Deletes every record requested before now minus the configured number
  // of days.
  virtual Result<void> PruneWebhookRecords() = 0;
};

// The webhook service: the stores' operations passed straight through, plus
// the delivery machinery's Shutdown.
class IWebhookService {
 public:
  virtual ~IWebhookService() = default;

  virtual Result<void> CreateWebhook(const Context& ctx, Webhook& webhook) = 0;
  virtual Result<void> CreateWebhookRecord(const Context& ctx, WebhookRecord& record) = 0;
  virtual Result<void> DeleteWebhook(const Context& ctx, int64_t id) = 0;
  virtual Result<void> DeleteWebhookByClientId(const Context& ctx, const std::string& clientId) = 0;
  virtual Result<Webhook> GetWebhook(const Context& ctx, const Webhook& pattern) = 0;
  virtual Result<WebhookRecord> GetWebhookRecord(const Context& ctx, const WebhookRecord& pattern) = 0;
  virtual Result<WebhookRecordPage> ListWebhookRecordsByClientId(const Context& ctx, const std::string& clientId,
                                                                 const std::string& search, WebhookStatus status,
                                                                 int64_t page, int64_t pageSize) = 0;
  virtual Result<std::vector<Webhook>> ListWebhooksByActionAndType(const Context& ctx, const WebhookAction& action,
                                                                   const WebhookResourceType& resourceType) = 0;
  virtual Result<WebhookPage> ListWebhooksByClientId(const Context& ctx, const std::string& clientId,
                                                     const std::string& search, int64_t page, int64_t pageSize) = 0;
  virtual Result<void> PruneWebhookRecords() = 0;
  // Stops taking new deliveries, delivers and records what is still queued,
  // and stops the service's tasks. Call before the databases are closed.
  virtual void Shutdown() = 0;
  virtual Result<void> UpdateWebhook(const Context& ctx, const Webhook& webhook) = 0;
};

}  // namespace orvane::domain
