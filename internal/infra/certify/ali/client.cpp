/*
 * Signs requests to the face-verification gateway and checks what comes back. New loads both keys
 * once, and they stay unchanged for the client's life. Initialize and query hand a JSON text to
 * Call, which has Signed build the parameters, posts them as a form, cuts the response member out
 * of the body and verifies it before the caller reads a field. Certify uses Signed alone and
 * returns an address. The certify id from initialize is the input of the other two.
 */
#include "internal/infra/certify/ali/client.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/jsondepth/parse.h"
#include "pkg/http/client.h"

namespace orvane::certify::ali {
namespace {

using Json = nlohmann::json;

// A missing or null member reads as "", and a value that is no string gives its JSON text, so a
// code sent as 10000 or as "10000" compares the same.
std::string MemberText(const Json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Whole seconds are written as such: 5000 ms gives "5s", while 1500 ms gives "1500ms".
std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return gofmt::Sprintf("%ds", d.count() / 1000);
  return gofmt::Sprintf("%dms", d.count());
}

}  // namespace

// The parsed response member, with its code and msg already read out as text; either is empty when
// the member lacks it.
struct AlipayClient::Answer {
  Json node;
  std::string code, msg;
};

// Defined here because the header only forward-declares http::Client, and destroying the
// unique_ptr to it needs the complete type.
AlipayClient::~AlipayClient() = default;

Result<std::shared_ptr<AlipayClient>> AlipayClient::New(const Config& conf) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<AlipayClient> c(new AlipayClient());
  c->conf_ = conf;
  auto app = RsaKey::Private(conf.AppPrivateKey);
  if (!app) {
    log::Errorw("failed to create ali client", "error", app.error());
    return std::unexpected(app.error());
  }
  c->app_key_ = *app;
  auto platform = RsaKey::Public(conf.AlipayPublicKey);
  if (!platform) {
    log::Errorw("failed to load ali cert public key", "error", platform.error());
    return std::unexpected(platform.error());
  }
  c->platform_key_ = *platform;
  if (auto notify = conf.GenNotifyUrl(kNotifyPath)) {
    c->notify_url_ = *notify;
  } else {
    log::Warnw("failed to generate notify url", "error", notify.error());
  }
  http::ClientOptions options;
  options.timeout = conf.CallTimeout();
  options.connect_timeout = conf.CallTimeout();
  // Proxy variables in the process environment are ignored, so calls go straight to the gateway.
  options.proxy_from_environment = false;
  c->http_ = std::make_unique<http::Client>(options);
  return c;
}

// The outcome comes back through failed, which must be checked before the parameters are used: on
// a signing error they are returned without "sign".
Params AlipayClient::Signed(const std::string& method, const std::string& bizContent, Result<void>& failed) const {
  Params params = {
      {"app_id", conf_.AppID},
      {"method", method},
      {"format", "JSON"},
      {"charset", "utf-8"},
      {"sign_type", "RSA2"},
      {"timestamp", GatewayTimestamp(static_cast<int64_t>(std::time(nullptr)))},
      {"version", "1.0"},
      {"biz_content", bizContent},
  };
  // The signature is made before "sign" is added, so it covers the other eight parameters and not
  // itself.
  auto sign = app_key_->Sign(SignContent(params));
  if (!sign) {
    failed = std::unexpected(sign.error());
    return params;
  }
  params["sign"] = *sign;
  failed = Ok();
  return params;
}

Result<AlipayClient::Answer> AlipayClient::Call(const std::string& method, const std::string& bizContent) {
  Result<void> signed_ok;
  const Params params = Signed(method, bizContent, signed_ok);
  if (!signed_ok) return std::unexpected(signed_ok.error());

  http::ClientRequest req;
  req.method = "POST";
  req.url = conf_.Gateway();
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded;charset=utf-8");
  req.headers.Set("Accept", "application/json");
  req.body = FormEncode(params);
  req.max_response_bytes = 1 << 20;

  // The call's own limit: a request that is cancelled does not cut a
  // verification off half-way, and a platform that hangs cannot hold it.
  const auto limit = conf_.CallTimeout();
  const auto started = std::chrono::steady_clock::now();
  const Context call = Context::Background().WithTimeout(limit);
  auto resp = http_->Do(call, req);
  if (!resp) {
    const std::string& text = resp.error().text();
    // A timeout can show in the context, in the elapsed time or only in the error's wording; any
    // one of them selects the message that names the limit.
    const bool timed_out = call.Done() || std::chrono::steady_clock::now() - started >= limit ||
                           text.find("deadline exceeded") != std::string::npos ||
                           text.find("timed out") != std::string::npos;
    if (timed_out) {
      return Fail(gofmt::Sprintf("the face-verification platform did not answer %s within %s", method,
                                 Duration(limit)));
    }
    return Fail(gofmt::Sprintf("failed to call %s: %s", method, resp.error().text()));
  }
  if (resp->status != 200) {
    return Fail(gofmt::Sprintf("the face-verification platform answered %s with HTTP %d", method, resp->status));
  }
  const std::string& body = resp->body;
  auto raw = RawMember(body, ResponseNodeName(method));
  // A gateway error may come under this general name instead of the method's own. If both are
  // absent, the error reported below is that of this second lookup.
  if (!raw) raw = RawMember(body, "error_response");
  if (!raw) return Fail(gofmt::Sprintf("the answer to %s cannot be read: %s", method, raw.error().text()));

  Answer answer;
  // The parsed node serves for reading fields only. The raw text is kept for the signature check,
  // since writing the JSON out again could change its spacing or member order.
  answer.node = jsondepth::Parse(*raw);
  if (answer.node.is_discarded() || !answer.node.is_object()) {
    return Fail(gofmt::Sprintf("the answer to %s cannot be read", method));
  }
  answer.code = MemberText(answer.node, "code");
  answer.msg = MemberText(answer.node, "msg");

  std::string sign;
  if (auto sign_raw = RawMember(body, "sign")) {
    // Parsing without exceptions turns a malformed value into a discarded one, which is no string,
    // so it counts as a missing signature.
    Json s = Json::parse(*sign_raw, nullptr, false);
    if (s.is_string()) sign = s.get<std::string>();
  }
  if (sign.empty()) {
    // The platform leaves some refusals unsigned; nothing else is taken
    // without a signature.
    if (answer.code == kCodeSuccess || answer.code.empty()) {
      return Fail(gofmt::Sprintf("the answer to %s is not signed", method));
    }
    return answer;
  }
  if (!platform_key_->Verify(*raw, sign)) {
    return Fail(gofmt::Sprintf("the signature of the answer to %s does not verify", method));
  }
  return answer;
}

Result<std::string> AlipayClient::UserCertifyOpenInit(const std::string& realName, const std::string& idCard,
                                                      const std::string& orderNo) {
  const Json biz = {
      {"outer_order_no", orderNo},
      {"biz_code", "SMART_FACE"},
      {"identity_param",
       {{"identity_type", "CERT_INFO"}, {"cert_type", "IDENTITY_CARD"}, {"cert_name", realName}, {"cert_no", idCard}}},
      {"merchant_config", {{"return_url", ""}}},
  };
  auto answer = Call(kMethodInitialize, biz.dump());
  if (!answer) return std::unexpected(answer.error());
  // The platform's own message goes to the caller; the fixed text stands in only when msg is
  // absent or empty.
  if (answer->code != kCodeSuccess) return Fail(answer->msg.empty() ? "certify initialize failed" : answer->msg);
  std::string id = MemberText(answer->node, "certify_id");
  // A success without an id is an error, because neither the face-check address nor the query can
  // be made without one.
  if (id.empty()) return Fail("the platform gave no certify id");
  return id;
}

Result<std::string> AlipayClient::UserCertifyOpenCertify(const std::string& certifyId) {
  Result<void> signed_ok;
  // The double braces make an object with one member; a single pair would make the array
  // ["certify_id", id].
  const Params params = Signed(kMethodCertify, Json{{"certify_id", certifyId}}.dump(), signed_ok);
  if (!signed_ok) return std::unexpected(signed_ok.error());
  const std::string gateway = conf_.Gateway();
  return gateway + (gateway.find('?') == std::string::npos ? "?" : "&") + FormEncode(params);
}

Result<bool> AlipayClient::UserCertifyOpenQuery(const std::string& certifyId) {
  auto answer = Call(kMethodQuery, Json{{"certify_id", certifyId}}.dump());
  if (!answer) return std::unexpected(answer.error());
  if (MemberText(answer->node, "passed") == "T") return true;
  return Fail("certify failed");
}

}  // namespace orvane::certify::ali
