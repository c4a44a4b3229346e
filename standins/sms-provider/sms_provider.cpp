/*
 * Plays an SMS provider over HTTP: it checks signed SendSms calls, records the accepted messages
 * and the codes of refused ones, and can be told to answer with an error. Serve() sends /admin/
 * paths to Admin() and calls on "/" to SendSms(). Both work on the same state as the public
 * methods, under one mutex. The access keys are set in the constructor and only read after that.
 */
#include "standins/sms-provider/sms_provider.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "pkg/http/server.h"
#include "standins/common/background_server.h"
#include "standins/common/form.h"

namespace orvane::standins::sms {
namespace {

using Json = nlohmann::json;

// A signed call older or newer than this is refused, as the provider does.
constexpr int64_t kClockSkewSeconds = 15 * 60;

// RFC 3986: unreserved bytes stay, the rest is %XX in upper case.
std::string Rfc3986(std::string_view s) {
  std::string out;
  char buf[4];
  // Unsigned, because isalnum() is undefined for negative values and %02X would print more than
  // two digits. A space becomes "%20" and a plus "%2B".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string ExpectedSignature(const std::string& method, const std::map<std::string, std::string>& params,
                              const std::string& secret) {
  std::string canonical;
  // The map gives the parameters in byte order of their names, which the signature depends on.
  // Signature itself is left out, since it cannot cover its own value.
  for (const auto& [k, v] : params) {
    if (k == "Signature") continue;
    canonical += (canonical.empty() ? "" : "&") + Rfc3986(k) + "=" + Rfc3986(v);
  }
  // Values are encoded a second time here. For GET with A = "1 2" and B = "x", canonical is
  // "A=1%202&B=x" and the text to sign is "GET&%2F&A%3D1%25202%26B%3Dx".
  const std::string to_sign = method + "&%2F&" + Rfc3986(canonical);
  const std::string key = secret + "&";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(to_sign.data()),
       to_sign.size(), mac, &len);
  // A SHA-1 MAC has 20 bytes, which become 28 base64 characters and a closing NUL, so 64 is ample.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// "2006-01-02T15:04:05Z" -> Unix seconds; -1 when it is not that form.
int64_t ParseTimestamp(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Text after the Z is refused too. timegm() below reads the fields as UTC, whatever the local
  // time zone.
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

struct SmsProvider::Impl {
  std::map<std::string, std::string> keys;
  mutable std::mutex mu;
  std::vector<ReceivedSms> messages;
  std::vector<std::string> rejected;
  std::set<std::string> nonces;
  std::string error_code, error_message;
  uint64_t next_id = 1;
  BackgroundServer server;

  // The caller must hold mu, as next_id is changed here. An OK answer uses two numbers: the first
  // gives RequestId "1" and BizId "2", so the next request gets "3".
  void Answer(http::ResponseWriter& w, int status, const std::string& code, const std::string& message) {
    Json body{{"Code", code}, {"Message", message}, {"RequestId", std::to_string(next_id++)}};
    if (code == "OK") body["BizId"] = std::to_string(next_id++);
    w.Reply(status, "application/json", body.dump());
  }
  void Refuse(http::ResponseWriter& w, int status, const std::string& code, const std::string& reason) {
    // Only the code is kept; the reason goes to the client alone. The caller holds mu here as
    // well.
    rejected.push_back(code);
    Answer(w, status, code, reason);
  }

  void SendSms(const http::Request& r, http::ResponseWriter& w) {
    std::map<std::string, std::string> params;
    // GET carries the parameters in the query and POST in the body. The method is also part of the
    // signed text, so a signature made for one does not fit the other.
    const bool ok = r.method == "GET" ? ParseForm(r.query, params) : ParseForm(r.body, params);
    std::lock_guard lock(mu);
    if (!ok) return Refuse(w, 400, "InvalidParameter", "the parameters cannot be read");
    auto param = [&](const char* name) {
      auto it = params.find(name);
      return it == params.end() ? std::string() : it->second;
    };
    for (const char* required : {"AccessKeyId", "Action", "Format", "SignatureMethod", "SignatureNonce",
                                 "SignatureVersion", "Timestamp", "Version", "Signature"}) {
      // A parameter that is present but empty counts as missing.
      if (param(required).empty()) return Refuse(w, 400, "MissingParameter", std::string("missing ") + required);
    }
    if (param("Action") != "SendSms") return Refuse(w, 400, "InvalidAction.NotFound", "unknown action");
    if (param("Version") != "2017-05-25") return Refuse(w, 400, "InvalidVersion", "unknown version");
    if (param("SignatureMethod") != "HMAC-SHA1" || param("SignatureVersion") != "1.0") {
      return Refuse(w, 400, "InvalidSignatureMethod", "unsupported signature method");
    }
    auto key = keys.find(param("AccessKeyId"));
    if (key == keys.end()) return Refuse(w, 404, "InvalidAccessKeyId.NotFound", "Specified access key is not found.");
    const int64_t ts = ParseTimestamp(param("Timestamp"));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Both ends of the window are included: a call exactly 900 seconds old passes, one of 901 is
    // refused. ts < 0 catches text that did not parse.
    if (ts < 0 || ts < now - kClockSkewSeconds || ts > now + kClockSkewSeconds) {
      return Refuse(w, 400, "InvalidTimeStamp.Expired", "the timestamp is outside the allowed window");
    }
    // Covers every parameter received, including ones this code does not know, so an extra one
    // must be signed too.
    const std::string expected = ExpectedSignature(r.method, params, key->second);
    const std::string& given = params["Signature"];
    // The sizes are compared first because CRYPTO_memcmp() reads the same number of bytes from
    // both. It takes the same time wherever they differ.
    if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
      return Refuse(w, 400, "SignatureDoesNotMatch", "Specified signature is not matched with our calculation.");
    }
    // Stored only once the signature fits, so a wrongly signed call does not use up its nonce. The
    // set is shared by all keys and keeps every nonce, and a call that fails the next check has
    // spent its own.
    if (!nonces.insert(param("SignatureNonce")).second) {
      return Refuse(w, 400, "SignatureNonceUsed", "Specified signature nonce was used already.");
    }
    if (param("PhoneNumbers").empty() || param("SignName").empty() || param("TemplateCode").empty()) {
      return Refuse(w, 400, "MissingParameter", "PhoneNumbers, SignName and TemplateCode are required");
    }
    // A set error is answered with status 200 and recorded neither as a message nor as rejected.
    // It comes after all checks, so a bad call still gets its own refusal.
    if (!error_code.empty()) return Answer(w, 200, error_code, error_message);
    messages.push_back({key->first, param("PhoneNumbers"), param("SignName"), param("TemplateCode"),
                        param("TemplateParam")});
    Answer(w, 200, "OK", "OK");
  }

  void Admin(const http::Request& r, http::ResponseWriter& w) {
    std::lock_guard lock(mu);
    if (r.path == "/admin/messages" && r.method == "GET") {
      Json out = Json::array();
      for (const auto& m : messages) {
        out.push_back({{"accessKeyId", m.access_key_id},
                       {"phoneNumbers", m.phone_numbers},
                       {"signName", m.sign_name},
                       {"templateCode", m.template_code},
                       {"templateParam", m.template_param}});
      }
      return w.Reply(200, "application/json", out.dump());
    }
    if (r.path == "/admin/messages" && r.method == "DELETE") {
      messages.clear();
      return w.Reply(204, "", "");
    }
    if (r.path == "/admin/rejected" && r.method == "GET") return w.Reply(200, "application/json", Json(rejected).dump());
    if (r.path == "/admin/error" && r.method == "PUT") {
      // With exceptions turned off, bad JSON gives a discarded value, which is not an object and
      // so ends in the 400 below.
      Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) {
        return w.Reply(400, "text/plain", "want {\"code\": \"...\", \"message\": \"...\"}");
      }
      // An empty code has the same effect as DELETE, because SendSms() takes an empty error_code
      // to mean no error.
      error_code = body["code"].get<std::string>();
      error_message = body.value("message", "");
      return w.Reply(204, "", "");
    }
    if (r.path == "/admin/error" && r.method == "DELETE") {
      error_code.clear();
      error_message.clear();
      return w.Reply(204, "", "");
    }
    w.Reply(404, "text/plain", "not found");
  }

  void Serve(const http::Request& r, http::ResponseWriter& w) {
    if (r.path.starts_with("/admin/")) return Admin(r, w);
    if (r.path == "/" && (r.method == "POST" || r.method == "GET")) return SendSms(r, w);
    w.Reply(404, "text/plain", "not found");
  }
};

SmsProvider::SmsProvider(std::map<std::string, std::string> access_keys) : impl_(std::make_shared<Impl>()) {
  impl_->keys = std::move(access_keys);
}

SmsProvider::~SmsProvider() { Stop(); }

Result<void> SmsProvider::Start(const std::string& host, uint16_t port) {
  auto impl = impl_;
  // The handler holds its own share of Impl, so the state lives as long as the handler does, even
  // if the SmsProvider goes first.
  return impl_->server.Start(host, port, [impl](const http::Request& r, http::ResponseWriter& w) { impl->Serve(r, w); });
}

uint16_t SmsProvider::port() const { return impl_->server.port(); }

void SmsProvider::Stop() {
  if (impl_) impl_->server.Stop();
}

std::vector<ReceivedSms> SmsProvider::Messages() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so later calls do not change what the caller holds.
  return impl_->messages;
}

std::vector<std::string> SmsProvider::Rejected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rejected;
}

void SmsProvider::SetError(std::string code, std::string message) {
  // Code and message change under one lock, so no answer pairs a new code with an old message.
  std::lock_guard lock(impl_->mu);
  impl_->error_code = std::move(code);
  impl_->error_message = std::move(message);
}

void SmsProvider::ClearError() {
  std::lock_guard lock(impl_->mu);
  impl_->error_code.clear();
  impl_->error_message.clear();
}

}  // namespace orvane::standins::sms
