/*
 * Turns one template message into a signed form POST and reads the provider's JSON answer back as
 * success or an error. SendTemplateMessage serialises the variables, hands them to Call and puts
 * its own prefix before whatever Call reports. Call signs a single parameter map and posts that
 * same map, so the values signed are the values sent. The constructor settles the URL, the clock
 * and the HTTP client beforehand.
 */
#include "internal/infra/sms/cloud_sender.h"

#include <openssl/rand.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/infra/sms/rpc_signature.h"
#include "pkg/base/gofmt.h"
#include "pkg/jsondepth/parse.h"

namespace orvane::sms {
namespace {

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Normally 16 random bytes written as 32 lower-case hex digits, high half of each byte first.
std::string RandomNonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // A nonce only has to be unique; the time and a counter keep it so when
    // the random source fails.
    static std::atomic<uint64_t> counter{0};
    return gofmt::Sprintf("%d-%d", UnixNow(), counter.fetch_add(1));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// ISO 8601 in UTC, seconds: 2006-01-02T15:04:05Z.
std::string Iso8601(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

std::string BaseUrl(const std::string& endpoint) {
  std::string base = endpoint;
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "https://" + base;
  while (base.ends_with('/')) base.pop_back();
  return base + "/";
}

// A missing or null field gives "", and a value that is not a string gives its JSON text, so a
// numeric 42 reads as "42" and does not throw.
std::string Text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// url_ is built from conf_, not from the parameter, which has been moved from by then. This relies
// on conf_ being declared before url_ in the class.
CloudSender::CloudSender(config::AliyunConfig conf, Clock clock)
    : conf_(std::move(conf)), clock_(std::move(clock)), url_(BaseUrl(conf_.endpoint)) {
  // Each function is defaulted on its own, so a caller may fix the time and keep random nonces, or
  // the reverse.
  if (!clock_.now) clock_.now = UnixNow;
  if (!clock_.nonce) clock_.nonce = RandomNonce;
  http::ClientOptions options;
  options.timeout = kCloudCallTimeout;
  options.connect_timeout = kCloudCallTimeout;
  options.proxy_from_environment = false;
  client_ = std::make_unique<http::Client>(options);
}

CloudSender::~CloudSender() = default;

Result<void> CloudSender::Send(const Context&, const std::string&, const std::string&) {
  return Fail("send sms failed, the cloud channel sends template messages only");
}

Result<void> CloudSender::SendTemplateMessage(const Context& ctx, const std::string& phone,
                                              const std::string& templateCode, const TemplateVars& vars) {
  auto json = VarsJson(vars);
  if (!json) return std::unexpected(json.error());
  if (auto r = Call(ctx, phone, templateCode, *json); !r) {
    return Fail(gofmt::Sprintf("send sms failed, %s", r.error().text()));
  }
  return Ok();
}

Result<void> CloudSender::Call(const Context& ctx, const std::string& phone, const std::string& templateCode,
                               const std::string& varsJson) {
  std::map<std::string, std::string> params = {
      {"AccessKeyId", conf_.accessKeyId},
      {"Action", "SendSms"},
      {"Format", "JSON"},
      {"PhoneNumbers", phone},
      {"SignName", conf_.signName},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", clock_.nonce()},
      {"SignatureVersion", "1.0"},
      {"TemplateCode", templateCode},
      {"TemplateParam", varsJson},
      {"Timestamp", Iso8601(clock_.now())},
      {"Version", kSmsApiVersion},
  };
  // The method given here is part of the signed text and must stay equal to req.method below.
  params["Signature"] = Sign(conf_.accessKeySecret, "POST", params);

  http::ClientRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  std::string body;
  // The pairs use the same PercentEncode as the signature; an empty body means the first pair,
  // which takes no "&".
  for (const auto& [k, v] : params) body += (body.empty() ? "" : "&") + PercentEncode(k) + "=" + PercentEncode(v);
  req.body = std::move(body);

  auto resp = client_->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());

  nlohmann::json answer;
  // With an empty body the answer stays null, the code below becomes "", and the HTTP status alone
  // decides.
  if (!resp->body.empty()) {
    answer = jsondepth::Parse(resp->body);
    if (answer.is_discarded() || !answer.is_object()) {
      return Fail(gofmt::Sprintf("the provider answered %d with a body that is not a JSON object", resp->status));
    }
  }
  const std::string code = answer.is_object() ? Text(answer, "Code") : "";
  // Checked before the status, so a 400 answer that carries a Code is reported with the provider's
  // code and message, not just the number. An object without a Code falls through to the status
  // check.
  if (!code.empty() && code != "OK") {
    return Fail(gofmt::Sprintf("send template message error,code: %s, message: %s, template: %s, vars: %s", code,
                               Text(answer, "Message"), templateCode, varsJson));
  }
  if (resp->status < 200 || resp->status >= 300) {
    return Fail(gofmt::Sprintf("the provider answered %d", resp->status));
  }
  return Ok();
}

Result<std::unique_ptr<CloudSender>> NewSender(const std::optional<config::AliyunConfig>& conf) {
  if (!conf) return Fail("aliyun config is nil");
  return std::make_unique<CloudSender>(*conf);
}

}  // namespace orvane::sms
