// One webhook delivery: render the webhook over the event, send it (with
// retries on failures without an answer), and store one delivery record of
// the outcome, whatever happened.
//
// Sending: the URL's host is checked and the connection pinned to the
// checked address (TargetGuard); redirects are not followed and no cookies
// are kept; each attempt has a time-out covering connection, sending and
// the whole answer; the answer's body is kept up to a bound. Up to
// `retries` more attempts follow an attempt that got no answer (refused,
// unreachable, name lookup, TLS, time-out), after waits of 100 ms, then 100
// to 200 ms, then 200 to 400 ms; an answer of any status is final, and so is
// a refused target. A delivery whose stop is used ends at once, without
// more attempts, and its record says why.
//
// Step makes one attempt at a time and says when the next is due, so that a
// sender thread does not sit through the wait: the delivery goes back to its
// queue until then (DeliveryQueues::Retry), and a receiver that refuses or
// fails holds a sender only while an attempt runs. Deliver makes every
// attempt in one call, waiting in between.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/domain/webhook.h"
#include "internal/infra/netguard/target_guard.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/http/client.h"

namespace orvane::service::webhook_service {

// The target check the deliveries go through (infra/netguard).
using netguard::CheckedTarget;
using netguard::IPAddress;
using netguard::TargetGuard;

// How a delivery under way is ended early: `ctx` is cancelled, after `why`
// (the text of its record) is set.
struct DeliveryStop {
  explicit DeliveryStop(Context c) : ctx(std::move(c)) {}
  Context ctx;
  std::atomic<const char*> why{nullptr};
};

// One pending delivery: the event's time and data (shared, read-only, by
// every delivery of the event) and the matched webhook. Once a sender has
// taken it, `ticket` names it among those under way and `stop` may end it.
// What a delivery keeps between its attempts (the rendered request, what
// was sent and received so far); defined with the deliverer.
struct DeliveryAttempts;

struct DeliveryRequest {
  types::Time time;
  domain::Webhook webhook;
  std::shared_ptr<const nlohmann::json> data;
  uint64_t ticket = 0;
  std::shared_ptr<DeliveryStop> stop;
  // Set once a first attempt was made and another is due.
  std::shared_ptr<DeliveryAttempts> attempts;
};

struct DeliveryOptions {
  std::chrono::milliseconds attemptTimeout{3000};
  int retries = 3;
  // The most of an answer's body that is read and recorded.
  size_t maxResponseBytes = 64 * 1024;
  std::string userAgent = "orvane/webhook";
  // Trusted roots; empty: the system's. Tests add their own authority here.
  http::TLSOptions tls;
  // Waits between attempts. Unset: Deliver sleeps, and Step leaves the wait
  // to its caller. Set (tests that count the waits): both call it, and Step
  // has the next attempt due at once.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The wait after attempt k (0, 1, 2) given a random fraction in [0, 1).
std::chrono::milliseconds RetryWait(int k, double random01);

class WebhookDeliverer {
 public:
  WebhookDeliverer(std::shared_ptr<domain::IWebhookRecordRepository> records, std::shared_ptr<const TargetGuard> guard,
                   DeliveryOptions options);

  // Delivers the request and stores its record; returns the delivery's
  // error (an answer with any status is no error here). Never throws.
  Result<void> Deliver(const DeliveryRequest& req);

  // One step of the delivery: renders it (the first time) and makes one
  // attempt. When another attempt is due, keeps the state in req.attempts
  // and returns the wait before it; else stores the record and returns
  // nothing, with the delivery's error in `outcome` (when given). Never throws.
  std::optional<std::chrono::milliseconds> Step(DeliveryRequest& req, Result<void>* outcome = nullptr);

  // Stores the record of a delivery whose next attempt was due but will not
  // be made (the server shuts down): the last attempt's outcome. Never throws.
  void RecordLastAttempt(const DeliveryRequest& req);

  // Stores the record of a delivery that is not sent at all, with `why` as
  // its error message. Never throws.
  void RecordNotSent(const DeliveryRequest& req, const std::string& why);

 private:
  friend struct DeliveryAttempts;
  struct Sent;
  struct Answer;
  // Renders the request into `a`; an error is final.
  Result<void> Prepare(const DeliveryRequest& req, DeliveryAttempts& a);
  // One attempt; the wait before the next, or nothing once the outcome is
  // known (then Conclude gives it).
  std::optional<std::chrono::milliseconds> AttemptOnce(const DeliveryRequest& req, DeliveryAttempts& a);
  Result<void> Conclude(DeliveryAttempts& a);
  Result<http::ClientResponse> Attempt(const Context& ctx, const std::string& url, const http::ClientRequest& base,
                                       Sent& sent);
  void Record(const DeliveryRequest& req, const Sent& sent, const Answer& answer, const Result<void>& outcome);

  std::shared_ptr<domain::IWebhookRecordRepository> records_;
  std::shared_ptr<const TargetGuard> guard_;
  DeliveryOptions options_;
  http::Client client_;
};

}  // namespace orvane::service::webhook_service
