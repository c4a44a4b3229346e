/*
 * Carries out one webhook delivery: builds the HTTP request from the webhook and the event data,
 * tries it until an answer arrives or retrying ends, and stores a record of the result. Prepare
 * fills the state that the attempts share, AttemptOnce makes one try and says how long to wait
 * before the next, Conclude turns the last try into an outcome, and Record writes it down. Deliver
 * runs that sequence in one blocking call, while Step makes at most one attempt per call and keeps
 * the state in the request. Preparation failures and stopped deliveries are recorded too.
 */
#include "internal/service/webhook_service/webhook_delivery.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "internal/infra/log/log.h"
#include "internal/service/webhook_service/webhook_render.h"

namespace orvane::service::webhook_service {
namespace {

using HeaderMap = std::map<std::string, std::vector<std::string>>;
constexpr char kJson[] = "application/json";
constexpr char kForm[] = "application/x-www-form-urlencoded";

// Ordered JSON (snapshots keep their field order) written like every other
// webhook text: no blanks, <, > and & escaped, invalid UTF-8 replaced.
std::string OrderedJsonText(const nlohmann::ordered_json& j) {
  // With nlohmann's default strict handler dump would throw on invalid bytes, and a received body
  // holding them would cost the record its Response.
  return domain::WebhookEscapeMarkup(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::json HeadersJson(const HeaderMap& h) {
  // Starting from an object makes an empty map print as {} instead of null. Values stay arrays
  // even when single, as in {"Accept":["application/json"]}.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, values] : h) j[name] = values;
  return j;
}

// The length 3 is needed: a string_view made from the bare literal would end at the NUL and search
// for CR and LF alone.
bool Clean(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool IsJsonOrXml(const std::string& contentType) {
  // A case-sensitive substring test, so types such as application/problem+json match as well.
  return contentType.find("json") != std::string::npos || contentType.find("xml") != std::string::npos;
}

double Random01() {
  // One generator per thread, so concurrent deliveries draw jitter without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

// What was sent (or set up before the delivery stopped).
struct WebhookDeliverer::Sent {
  std::string method, url, proto, host;  // empty until sending
  HeaderMap headers;
  std::optional<nlohmann::json> body;  // the JSON body; none for forms, GET, DELETE
  std::optional<types::Time> sentAt;   // of the last attempt
};

// What came back; `exists` once sending began (also without an HTTP answer).
struct WebhookDeliverer::Answer {
  // Set as the last act of a successful Prepare, so a delivery that fails earlier is recorded
  // without a Response. The http flag follows in Conclude, once there is an actual HTTP answer.
  bool exists = false;
  bool http = false;
  int status = 0;
  std::string statusLine, proto, body;
  HeaderMap headers;
  types::Time receivedAt;
};

// Exponential backoff with jitter over the upper half of the base, never below 100 ms. For k = 0
// the base is 100, so the result is 100; k = 2 gives 200 to 400; from k = 5 the base is capped at
// 2000, giving 1000 to 2000.
std::chrono::milliseconds RetryWait(int k, double random01) {
  using std::chrono::milliseconds;
  // The clamp keeps the shift defined for negative or huge k; the largest product, 100 * 2^20,
  // fits easily before min cuts it to 2000.
  const milliseconds base = std::min(milliseconds(2000), milliseconds(100) * (int64_t{1} << std::clamp(k, 0, 20)));
  const milliseconds half = base / 2;
  const auto jitter = milliseconds(static_cast<int64_t>(static_cast<double>(half.count()) * random01));
  return std::max(milliseconds(100), half + jitter);
}

// What a delivery keeps between its attempts.
struct DeliveryAttempts {
  WebhookDeliverer::Sent sent;
  WebhookDeliverer::Answer answer;
  http::ClientRequest base;
  std::string url;
  bool prepared = false;
  int made = 0;  // attempts made
  // Holds a failure from the start, so concluding before any attempt yields "not sent" and not an
  // empty response.
  Result<http::ClientResponse> last = Fail("not sent");
  // Set when the delivery ended without the last attempt's answer deciding
  // (it was stopped).
  std::optional<Error> ended;
};

WebhookDeliverer::WebhookDeliverer(std::shared_ptr<domain::IWebhookRecordRepository> records,
                                   std::shared_ptr<const TargetGuard> guard, DeliveryOptions options)
    : records_(std::move(records)), guard_(std::move(guard)), options_(std::move(options)), client_([&] {
        // Reads options_, because the parameter has already been moved from. Members are
        // initialised in declaration order, so options_ must stay declared ahead of client_.
        http::ClientOptions o;
        o.timeout = options_.attemptTimeout;
        o.connect_timeout = options_.attemptTimeout;
        // A proxy would resolve the name itself, past the address check.
        o.proxy_from_environment = false;
        o.tls = options_.tls;
        return o;
      }()) {}

namespace {

// Why the delivery's stop was used, when it was.
std::optional<Error> StoppedBecause(const DeliveryRequest& req) {
  if (!req.stop || !req.stop->ctx.Done()) return std::nullopt;
  // The reason is read after the context is seen to be done, so whoever stops a delivery must
  // store it before ending the context, or the general text is used.
  const char* why = req.stop->why.load();
  return Error(why ? why : "not delivered: stopped before the receiver answered");
}

}  // namespace

Result<void> WebhookDeliverer::Deliver(const DeliveryRequest& req) {
  DeliveryAttempts a;
  Result<void> outcome;
  try {
    // A failed Prepare skips both the loop and Conclude, keeping its own error as the outcome, and
    // still reaches Record.
    outcome = Prepare(req, a);
    while (outcome) {
      auto wait = AttemptOnce(req, a);
      if (!wait) break;
      if (options_.sleep) options_.sleep(*wait);
      else std::this_thread::sleep_for(*wait);
      // Checked after the wait, so a stop that came during it prevents a further attempt.
      if (auto why = StoppedBecause(req)) {
        a.ended = std::move(why);
        break;
      }
    }
    if (outcome) outcome = Conclude(a);
  } catch (const std::exception& e) {
    outcome = Fail(std::string("webhook delivery failed: ") + e.what());
  }
  Record(req, a.sent, a.answer, outcome);
  return outcome;
}

// A returned duration means the delivery is unfinished and Step must be called again with the same
// request after that wait; nullopt means it is finished and recorded, and only then is outcome_out
// written. With options_.sleep set, the wait happens here and zero is returned.
std::optional<std::chrono::milliseconds> WebhookDeliverer::Step(DeliveryRequest& req, Result<void>* outcome_out) {
  if (!req.attempts) req.attempts = std::make_shared<DeliveryAttempts>();
  DeliveryAttempts& a = *req.attempts;
  Result<void> outcome;
  try {
    if (!a.prepared) {
      a.prepared = true;
      outcome = Prepare(req, a);
    }
    if (outcome) {
      // Stopped while its next attempt was waiting: none is made.
      if (a.made > 0) {
        // Before the first attempt the stop is not consulted here; if that attempt then fails,
        // AttemptOnce reports the stop's reason.
        if (auto why = StoppedBecause(req)) a.ended = std::move(why);
      }
      if (!a.ended) {
        if (auto wait = AttemptOnce(req, a)) {
          if (!options_.sleep) return wait;
          options_.sleep(*wait);
          return std::chrono::milliseconds(0);
        }
      }
      outcome = Conclude(a);
    }
  } catch (const std::exception& e) {
    outcome = Fail(std::string("webhook delivery failed: ") + e.what());
  }
  Record(req, a.sent, a.answer, outcome);
  // Must follow Record, since a refers into this object.
  req.attempts.reset();
  if (outcome_out != nullptr) *outcome_out = std::move(outcome);
  return std::nullopt;
}

// For a delivery given up between Steps: the error of its last attempt becomes the recorded
// outcome. Call it at most once, and not after Step has returned nullopt, because the attempts are
// gone by then and it would add a "dropped" record.
void WebhookDeliverer::RecordLastAttempt(const DeliveryRequest& req) {
  if (!req.attempts) return RecordNotSent(req, "not delivered: dropped, the server shut down before it was sent");
  DeliveryAttempts& a = *req.attempts;
  Result<void> outcome;
  try {
    outcome = Conclude(a);
  } catch (const std::exception& e) {
    outcome = Fail(std::string("webhook delivery failed: ") + e.what());
  }
  Record(req, a.sent, a.answer, outcome);
}

void WebhookDeliverer::RecordNotSent(const DeliveryRequest& req, const std::string& why) {
  // The empty Answer leaves the Response unset, while the event data is still worked out from the
  // request and stored.
  Record(req, Sent{}, Answer{}, Fail(why));
}

Result<void> WebhookDeliverer::Prepare(const DeliveryRequest& req, DeliveryAttempts& a) {
  Sent& sent = a.sent;
  const domain::Webhook& w = req.webhook;
  // Missing data counts as an empty object. The const reference keeps the conditional's temporary
  // alive until the function returns.
  const nlohmann::json& data = req.data ? *req.data : nlohmann::json::object();
  auto url = ParseURL(w, data);
  if (!url) return std::unexpected(url.error());

  for (const auto& [name, value] : w.Headers.StringMap()) {
    // Header text goes into the request as it is: a line break would start
    // another header (or a second request).
    if (!Clean(name) || !Clean(value) || name.empty()) return Fail("invalid header field " + nlohmann::json(name).dump());
    // Canonical names let the lookups below find a header however it was spelled. If two
    // configured names share a canonical form, the later one replaces the earlier.
    sent.headers[CanonicalHeaderName(name)] = {value};
  }
  auto params = GetRequestParameter(w, data);
  if (!params) return std::unexpected(params.error());

  // Taken before a default Content-Type is filled in, so Accept further down mirrors a configured
  // type and not the default.
  const std::string configuredType = sent.headers.contains("Content-Type") ? sent.headers["Content-Type"].front() : "";
  http::ClientRequest& base = a.base;
  base.method = w.Method;
  if (w.Method == domain::WebhookMethodPost || w.Method == domain::WebhookMethodPut ||
      w.Method == domain::WebhookMethodPatch) {
    const std::string type = GetContentType(w);
    if (type.empty() || type == kJson) {
      base.body = domain::WebhookJsonText(*params);
      sent.body = *params;
      if (!sent.headers.contains("Content-Type")) sent.headers["Content-Type"] = {kJson};
    } else if (type == kForm) {
      base.body = EncodeForm(ToFromValues(*params));
      // Overwrites a configured value, unlike the JSON branch, which keeps it.
      sent.headers["Content-Type"] = {kForm};
    } else {
      return Fail("unknown content-type: " + type);
    }
  } else if (w.Method != domain::WebhookMethodGet && w.Method != domain::WebhookMethodDelete) {
    return Fail("unknown webhook method: " + w.Method);
  }
  if (!sent.headers.contains("User-Agent")) sent.headers["User-Agent"] = {options_.userAgent};
  if (IsJsonOrXml(configuredType) && !sent.headers.contains("Accept")) sent.headers["Accept"] = {configuredType};
  for (const auto& [name, values] : sent.headers) {
    for (const auto& v : values) base.headers.Append(name, v);
  }
  base.url = *url;
  base.timeout = options_.attemptTimeout;
  base.max_response_bytes = options_.maxResponseBytes;

  a.url = *url;
  sent.method = w.Method;
  sent.url = *url;
  sent.proto = "HTTP/1.1";
  if (auto parts = http::SplitURL(*url)) sent.host = parts->host;
  a.answer.exists = true;
  return Ok();
}

std::optional<std::chrono::milliseconds> WebhookDeliverer::AttemptOnce(const DeliveryRequest& req,
                                                                       DeliveryAttempts& a) {
  const Context ctx = req.stop ? req.stop->ctx : Context::Background();
  // Zero-based, so the check against retries allows one first try plus that many more: retries = 3
  // ends after k = 3, the fourth attempt.
  const int k = a.made++;
  a.last = Attempt(ctx, a.url, a.base, a.sent);
  a.answer.receivedAt = types::Time::Now();
  if (!a.last) {
    // Asked only after a failure: an answer that did arrive counts even if the stop was used
    // meanwhile.
    if (auto why = StoppedBecause(req)) {
      a.ended = std::move(why);
      return std::nullopt;
    }
  }
  // Any HTTP response ends the delivery, a 500 included; a refusal by the target guard is final as
  // well. Other errors are retried.
  if (a.last || TargetGuard::IsRefusal(a.last.error()) || k >= options_.retries) return std::nullopt;
  return RetryWait(k, Random01());
}

Result<void> WebhookDeliverer::Conclude(DeliveryAttempts& a) {
  // A stop outranks the last attempt's error, so the record names why the delivery ended.
  if (a.ended) return Fail(*a.ended);
  Result<http::ClientResponse>& res = a.last;
  if (!res) return std::unexpected(res.error());
  Answer& answer = a.answer;
  answer.http = true;
  answer.status = res->status;
  std::string reason = res->reason.empty() ? std::string(http::ReasonPhrase(res->status)) : res->reason;
  answer.statusLine = std::to_string(res->status) + (reason.empty() ? "" : " " + reason);
  answer.proto = res->proto;
  // Moves the body out of a.last, so a second Conclude on the same state would find it empty.
  answer.body = std::move(res->body);
  for (const auto& [name, values] : res->headers.map()) {
    auto& list = answer.headers[CanonicalHeaderName(name)];
    // Appends, so names differing only in spelling pool their values under one canonical name.
    list.insert(list.end(), values.begin(), values.end());
  }
  return Ok();
}

Result<http::ClientResponse> WebhookDeliverer::Attempt(const Context& ctx, const std::string& url,
                                                       const http::ClientRequest& base, Sent& sent) {
  // Set before the guard's check, so a refused attempt has a request time too.
  sent.sentAt = types::Time::Now();
  auto target = guard_->Check(url);
  if (!target) return std::unexpected(target.error());
  // The check runs for every attempt and its pin goes into a copy, so no pin carries over to the
  // next try through base.
  http::ClientRequest req = base;
  if (!target->pin.empty()) req.resolve = {target->pin};
  return client_.Do(ctx, req);
}

void WebhookDeliverer::Record(const DeliveryRequest& req, const Sent& sent, const Answer& answer,
                              const Result<void>& outcome) {
  std::vector<std::string> messages;
  if (!outcome) messages.push_back(outcome.error().text());
  domain::WebhookRecord rec = NewSimpleWebhookRecord(req.webhook);
  rec.EventTime = req.time;
  try {
    // The lambda lets an early return skip the remaining fields while the record, with its
    // messages, is still stored below.
    [&] {
      const nlohmann::json& data = req.data ? *req.data : nlohmann::json::object();
      auto params = GetRequestParameter(req.webhook, data);
      if (!params) {
        messages.push_back(params.error().text());
        return;
      }
      auto eventData = domain::StringJSON::FromValue(*params);
      if (!eventData) {
        messages.push_back(eventData.error().text());
        return;
      }
      rec.EventData = *eventData;

      if (sent.sentAt) rec.RequestedAt = *sent.sentAt;
      nlohmann::ordered_json request = nlohmann::ordered_json::object();
      request["Method"] = sent.method;
      request["Url"] = sent.url;
      request["Proto"] = sent.proto;
      request["Host"] = sent.host;
      request["Headers"] = domain::WebhookJsonText(HeadersJson(sent.headers));
      request["Body"] = sent.body ? domain::WebhookJsonText(*sent.body) : std::string("null");
      rec.Request = domain::StringJSON(OrderedJsonText(request));

      if (!answer.exists) return;
      rec.RespondedAt = answer.receivedAt;
      rec.StatusCode = answer.http ? answer.status : 0;
      nlohmann::ordered_json response = nlohmann::ordered_json::object();
      response["Status"] = answer.statusLine;
      response["Proto"] = answer.proto;
      response["Headers"] = answer.http ? domain::WebhookJsonText(HeadersJson(answer.headers)) : std::string("{}");
      // As received; invalid UTF-8 is replaced when written.
      response["Body"] = answer.body;
      response["ReceivedAt"] = answer.receivedAt.UnixMS();
      const types::Time sentAt = sent.sentAt.value_or(answer.receivedAt);
      // Nanoseconds, from whole seconds plus the difference of the fractions, which may be
      // negative: 10.9 s to 12.1 s gives 2,000,000,000 - 800,000,000 = 1,200,000,000.
      response["TimeDuration"] = (answer.receivedAt.UnixSeconds() - sentAt.UnixSeconds()) * 1'000'000'000 +
                                 (answer.receivedAt.Nanosecond() - sentAt.Nanosecond());
      response["CreatedAt"] = types::Time::Now().UnixMS();
      rec.Response = domain::StringJSON(OrderedJsonText(response));
      // An error status leaves the outcome successful but is noted in the record, for example as
      // "404 Not Found".
      if (rec.StatusCode > 399) messages.push_back(answer.statusLine);
    }();
  } catch (const std::exception& e) {
    log::Errorf("recording a webhook delivery failed: %s", e.what());
  }
  std::string joined;
  for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
  rec.ErrMessage = joined;
  // Uses the background context, so a delivery whose own context has ended is still stored. A
  // storage failure is logged and does not change the outcome.
  if (auto r = records_->CreateWebhookRecord(Context::Background(), rec); !r) {
    log::Errorw("store webhook record failed", "webhookId", rec.WebhookId, "error", r.error());
  }
}

}  // namespace orvane::service::webhook_service
