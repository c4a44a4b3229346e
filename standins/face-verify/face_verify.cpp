/*
 * Answers signed gateway requests for a face check and keeps the certifications in memory, with
 * switches that force results and failures. Serve routes a call to Admin or Gateway; Gateway waits
 * out a hang, merges query and body into one form, lets CheckRequest refuse it and then runs the
 * method, and Answer signs the resulting node. Handlers, admin calls and the public methods share
 * one Impl under its mutex, which Answer and Refuse take themselves, so neither may be called with
 * it held. Stop sets the stopping flag and wakes waiting calls before it stops the server.
 */
#include "standins/face-verify/face_verify.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/http/server.h"
#include "standins/common/background_server.h"
#include "standins/common/form.h"

namespace orvane::standins::faceverify {
namespace {

using Json = nlohmann::json;
using Form = FormParams;

// A request whose timestamp is further than this from now is refused.
constexpr int64_t kTimestampWindowSeconds = 15 * 60;
// The gateway's zone: timestamps are local times of UTC+8.
constexpr int64_t kGatewayOffsetSeconds = 8 * 3600;

// What the platform signs in a request: sorted "k=v" pairs without `sign`
// and without empty values.
std::string Canonical(const Form& form) {
  std::string out;
  // Nothing is sorted here: the order is the form's own. `sign_type` stays in, so a=1, b empty,
  // sign=x and sign_type=RSA2 give "a=1&sign_type=RSA2".
  for (const auto& [k, v] : form) {
    if (k == "sign" || v.empty()) continue;
    out += (out.empty() ? "" : "&") + k + "=" + v;
  }
  return out;
}

// "yyyy-MM-dd HH:mm:ss" of UTC+8 -> Unix seconds; -1 when not that form.
int64_t GatewayTime(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime stops at the first character that does not fit, so trailing text is refused here.
  if (end == nullptr || *end != '\0') return -1;
  // timegm reads the fields as UTC, hence the eight hours off: "1970-01-01 08:00:00" gives 0.
  // Earlier times come out negative, which CheckRequest refuses like -1.
  return static_cast<int64_t>(timegm(&tm)) - kGatewayOffsetSeconds;
}

// Adds the quotes and JSON escapes. dump throws on text that is not valid UTF-8, which Serve turns
// into a 500.
std::string Quote(const std::string& s) { return Json(s).dump(); }

// Two hex digits for each of the 12 bytes, high half first, make an id of 26 characters with the
// "sc" prefix.
std::string NewCertifyId() {
  unsigned char raw[12];
  RAND_bytes(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sc";
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

// The state behind a FaceVerify, shared with the request handler. `mu` guards the flags, both
// lists and forced_error; app_id and the keys are set by the constructor before the server starts
// and are read without it.
struct FaceVerify::Impl {
  struct Refusal {
    std::string code, msg, sub_code, sub_msg;
  };

  std::string app_id;
  std::shared_ptr<const certify::ali::RsaKey> app_key, own_key;
  mutable std::mutex mu;
  std::condition_variable hang_cv;
  bool hang = false, stopping = false, bad_signature = false;
  std::vector<Certification> certifications;
  std::vector<std::string> rejected;
  std::optional<Refusal> forced_error;
  // Declared last and so destroyed first, before the lock and lists that its handler uses.
  BackgroundServer server;

  // The member text is written by hand, not by a JSON library, in the
  // platform's member order and with blanks after the commas: a client must
  // check the signature over the text as sent, not over a re-serialization.
  static std::string Node(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    // A size above 1 means a member already follows the brace, so code and msg give
    // {"code":"10000", "msg":"Success"}.
    for (const auto& [k, v] : members) out += (out.size() > 1 ? ", " : "") + Quote(k) + ":" + Quote(v);
    return out + "}";
  }

  // Signs `node` and puts the same text into the body unchanged; reformatting it in between would
  // break the signature. Refusals also go out with HTTP status 200, since the outcome is in the
  // node.
  void Answer(http::ResponseWriter& w, const std::string& node_name, const std::string& node) {
    std::string signed_text;
    {
      std::lock_guard lock(mu);
      // The extra blank is signed but not sent, so the signature is well formed and still does not
      // match the node.
      signed_text = bad_signature ? node + " " : node;
    }
    auto sign = own_key->Sign(signed_text);
    const std::string body = "{" + Quote(node_name) + ":" + node + ",\"sign\":" + Quote(sign.value_or("")) + "}";
    w.Reply(200, "application/json;charset=utf-8", body);
  }

  // Notes the sub code, then answers. The inner block must end before Answer, which locks `mu`
  // again; std::mutex is not recursive. Forced errors and business failures pass through here too
  // and are listed with the rest.
  void Refuse(http::ResponseWriter& w, const std::string& node_name, const Refusal& r) {
    {
      std::lock_guard lock(mu);
      rejected.push_back(r.sub_code);
    }
    Answer(w, node_name, Node({{"code", r.code}, {"msg", r.msg}, {"sub_code", r.sub_code}, {"sub_msg", r.sub_msg}}));
  }

  // The common checks of every gateway request; a refusal, or nothing.
  std::optional<Refusal> CheckRequest(const Form& form) {
    // An absent parameter reads as empty, so missing and empty ones get the same refusal.
    auto param = [&](const char* name) {
      auto it = form.find(name);
      return it == form.end() ? std::string() : it->second;
    };
    // The first failed check decides the sub code: presence comes before values, and the signature
    // is last, so a request with both an old timestamp and a bad signature reports the timestamp.
    if (param("app_id").empty()) return Refusal{"40001", "Missing Required Arguments", "isv.missing-app-id", "缺少AppID参数"};
    if (param("method").empty()) return Refusal{"40001", "Missing Required Arguments", "isv.missing-method", "缺少方法名参数"};
    if (param("sign").empty()) return Refusal{"40001", "Missing Required Arguments", "isv.missing-signature", "缺少签名参数"};
    if (param("timestamp").empty()) {
      return Refusal{"40001", "Missing Required Arguments", "isv.missing-timestamp", "缺少时间戳参数"};
    }
    if (param("app_id") != app_id) return Refusal{"40002", "Invalid Arguments", "isv.invalid-app-id", "无效的AppID参数"};
    if (param("sign_type") != "RSA2") {
      return Refusal{"40002", "Invalid Arguments", "isv.invalid-signature-type", "无效的签名类型"};
    }
    const int64_t ts = GatewayTime(param("timestamp"));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Both ends are inclusive: 900 seconds off passes, 901 is refused. The test for a negative
    // value catches text that GatewayTime could not read.
    if (ts < 0 || ts < now - kTimestampWindowSeconds || ts > now + kTimestampWindowSeconds) {
      return Refusal{"40002", "Invalid Arguments", "isv.invalid-timestamp", "非法的时间戳参数"};
    }
    if (!app_key->Verify(Canonical(form), param("sign"))) {
      return Refusal{"40002", "Invalid Arguments", "isv.invalid-signature", "验签出错"};
    }
    return std::nullopt;
  }

  // Waits while calls are told to hang; false when the server is stopping.
  bool WaitWhileHanging(http::ResponseWriter& w) {
    std::unique_lock lock(mu);
    // wait_for releases `mu` while it sleeps, so the call that clears `hang` can get in; the flags
    // are tested again after every wake-up or timeout.
    while (hang && !stopping) {
      // The server's own shutdown does not notify: look at it now and then.
      hang_cv.wait_for(lock, std::chrono::milliseconds(100));
      if (w.Stopping()) return false;
    }
    return !stopping;
  }

  void Gateway(const http::Request& r, http::ResponseWriter& w) {
    if (!WaitWhileHanging(w)) return w.Reply(503, "text/plain", "stopping");
    Form form;
    // The body is parsed only for POST and goes into the same form as the query, so the signature
    // covers the parameters of both.
    const bool readable = ParseForm(r.query, form) && (r.method != "POST" || ParseForm(r.body, form));
    if (!readable) return Refuse(w, "error_response", {"40002", "Invalid Arguments", "isv.invalid-parameter", "参数无法解析"});
    const std::string method = form.count("method") ? form["method"] : "";
    // Without a method there is no name to build the node from, so the general one is used.
    const std::string node_name = method.empty() ? "error_response" : NodeName(method);
    if (auto refused = CheckRequest(form)) return Refuse(w, node_name, *refused);

    // With exceptions off, bad or missing text gives a discarded value, which is not an object and
    // is refused below.
    Json biz = Json::parse(form["biz_content"], nullptr, false);
    if (!biz.is_object()) {
      return Refuse(w, node_name, {"40002", "Invalid Arguments", "isv.invalid-biz-content", "业务参数格式错误"});
    }
    if (method == "alipay.user.certify.open.certify") {
      if (r.method != "GET") return Refuse(w, node_name, {"40002", "Invalid Arguments", "isv.invalid-method", "请在浏览器中打开"});
      // The refusal above has to come before this lock, because Refuse takes `mu` itself.
      std::lock_guard lock(mu);
      for (const auto& c : certifications) {
        // value throws when certify_id is there but is not a string; Serve then answers 500.
        if (c.certify_id == biz.value("certify_id", "")) {
          return w.Reply(200, "text/html;charset=utf-8", "<html><body>face check " + c.certify_id + "</body></html>");
        }
      }
      return w.Reply(404, "text/plain", "unknown certify id");
    }
    if (r.method != "POST") return Refuse(w, node_name, {"40002", "Invalid Arguments", "isv.invalid-method", "不支持的请求方式"});
    // Copied out under the lock so that Refuse can run without it.
    std::optional<Refusal> forced;
    {
      std::lock_guard lock(mu);
      forced = forced_error;
    }
    if (method == "alipay.user.certify.open.initialize") {
      if (forced) return Refuse(w, node_name, *forced);
      return Initialize(w, node_name, biz);
    }
    if (method == "alipay.user.certify.open.query") {
      if (forced) return Refuse(w, node_name, *forced);
      return Query(w, node_name, biz);
    }
    // Reached by a signed POST whose method is none of the above; the answer uses the general
    // node, not one named after the method.
    Refuse(w, "error_response", {"40002", "Invalid Arguments", "isv.invalid-method", "不存在的方法名"});
  }

  // Takes a copy and edits it: "alipay.user.certify.open.query" gives
  // "alipay_user_certify_open_query_response".
  static std::string NodeName(std::string method) {
    for (char& c : method) {
      if (c == '.') c = '_';
    }
    return method + "_response";
  }

  void Initialize(http::ResponseWriter& w, const std::string& node_name, const Json& biz) {
    const Json identity = biz.value("identity_param", Json::object());
    Certification c;
    c.outer_order_no = biz.value("outer_order_no", "");
    // value throws on anything but an object, so identity_param is tested first; the condition
    // below relies on && for the same reason.
    if (identity.is_object()) {
      c.cert_name = identity.value("cert_name", "");
      c.cert_no = identity.value("cert_no", "");
    }
    const bool complete = !c.outer_order_no.empty() && biz.value("biz_code", "") == "SMART_FACE" &&
                          identity.is_object() && identity.value("identity_type", "") == "CERT_INFO" &&
                          identity.value("cert_type", "") == "IDENTITY_CARD" && !c.cert_name.empty() &&
                          !c.cert_no.empty();
    if (!complete) {
      return Refuse(w, node_name, {"40004", "Business Failed", "MISSING_PARAMETER", "参数缺失或格式错误"});
    }
    // Each accepted call adds a new record, even for an order number seen before. `passed` stays
    // false until SetPassed or the admin PUT changes it.
    c.certify_id = NewCertifyId();
    {
      std::lock_guard lock(mu);
      certifications.push_back(c);
    }
    Answer(w, node_name, Node({{"code", "10000"}, {"msg", "Success"}, {"certify_id", c.certify_id}}));
  }

  void Query(http::ResponseWriter& w, const std::string& node_name, const Json& biz) {
    const std::string id = biz.value("certify_id", "");
    // Three outcomes: empty for an unknown id, otherwise the stored true or false. It is read
    // under the lock and answered after it, since Answer locks too.
    std::optional<bool> passed;
    {
      std::lock_guard lock(mu);
      for (const auto& c : certifications) {
        if (c.certify_id == id) passed = c.passed;
      }
    }
    if (!passed) return Refuse(w, node_name, {"40004", "Business Failed", "CERTIFY_ID_NOT_EXIST", "认证单据不存在"});
    Answer(w, node_name,
           Node({{"code", "10000"}, {"msg", "Success"}, {"passed", *passed ? "T" : "F"}, {"identity_info", "{}"},
                 {"material_info", "{}"}}));
  }

  void Admin(const http::Request& r, http::ResponseWriter& w) {
    // Held for the whole call, so this method replies through `w` directly and must not use
    // Answer, Refuse or the public control methods.
    std::unique_lock lock(mu);
    const std::string prefix = "/admin/certifications/";
    if (r.path == "/admin/certifications" && r.method == "GET") {
      Json out = Json::array();
      for (const auto& c : certifications) {
        out.push_back({{"certifyId", c.certify_id},
                       {"outerOrderNo", c.outer_order_no},
                       {"certName", c.cert_name},
                       {"certNo", c.cert_no},
                       {"passed", c.passed}});
      }
      return w.Reply(200, "application/json", out.dump());
    }
    if (r.path.starts_with(prefix) && r.method == "PUT") {
      Json body = Json::parse(r.body, nullptr, false);
      // The type is checked before get<bool>, so a wrong body gives 400 and not an exception.
      if (!body.is_object() || !body.contains("passed") || !body["passed"].is_boolean()) {
        return w.Reply(400, "text/plain", "want {\"passed\": true|false}");
      }
      for (auto& c : certifications) {
        // What follows the prefix is the id: "/admin/certifications/sc12" means "sc12".
        if (c.certify_id == r.path.substr(prefix.size())) {
          c.passed = body["passed"].get<bool>();
          return w.Reply(204, "", "");
        }
      }
      return w.Reply(404, "text/plain", "unknown certify id");
    }
    if (r.path == "/admin/rejected" && r.method == "GET") return w.Reply(200, "application/json", Json(rejected).dump());
    if (r.path == "/admin/error" && r.method == "PUT") {
      Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) {
        return w.Reply(400, "text/plain", "want {\"code\": \"...\", \"msg\": \"...\"}");
      }
      // Only `code` is required; the other three default to empty text.
      forced_error = Refusal{body["code"].get<std::string>(), body.value("msg", ""), body.value("subCode", ""),
                             body.value("subMsg", "")};
      return w.Reply(204, "", "");
    }
    if (r.path == "/admin/error" && r.method == "DELETE") {
      forced_error.reset();
      return w.Reply(204, "", "");
    }
    if (r.path == "/admin/bad-signature" && (r.method == "PUT" || r.method == "DELETE")) {
      bad_signature = r.method == "PUT";
      return w.Reply(204, "", "");
    }
    if (r.path == "/admin/hang" && (r.method == "PUT" || r.method == "DELETE")) {
      hang = r.method == "PUT";
      // Woken calls go on once this method returns and releases `mu`.
      hang_cv.notify_all();
      return w.Reply(204, "", "");
    }
    w.Reply(404, "text/plain", "not found");
  }

  // Keeps exceptions from the handlers, such as a JSON member of the wrong type, from reaching the
  // server: they become a 500 with the exception's text.
  void Serve(const http::Request& r, http::ResponseWriter& w) {
    try {
      if (r.path.starts_with("/admin/")) return Admin(r, w);
      if (r.path == "/gateway.do") return Gateway(r, w);
      w.Reply(404, "text/plain", "not found");
    } catch (const std::exception& e) {
      w.Reply(500, "text/plain", e.what());
    }
  }
};

FaceVerify::FaceVerify(std::string app_id, std::shared_ptr<const certify::ali::RsaKey> app_key,
                       std::shared_ptr<const certify::ali::RsaKey> own_key)
    : impl_(std::make_shared<Impl>()) {
  impl_->app_id = std::move(app_id);
  impl_->app_key = std::move(app_key);
  impl_->own_key = std::move(own_key);
}

FaceVerify::~FaceVerify() { Stop(); }

Result<void> FaceVerify::Start(const std::string& host, uint16_t port) {
  // The handler holds its own reference, so Impl lives at least as long as the handler does.
  auto impl = impl_;
  return impl_->server.Start(host, port, [impl](const http::Request& r, http::ResponseWriter& w) { impl->Serve(r, w); });
}

uint16_t FaceVerify::port() const { return impl_->server.port(); }

void FaceVerify::Stop() {
  // Port 0 is taken as not running, and then there is nothing to stop.
  if (!impl_ || impl_->server.port() == 0) return;
  {
    std::lock_guard lock(impl_->mu);
    // Set before the server is stopped, so hanging calls give up with 503. It is never reset, so
    // one object serves a single run.
    impl_->stopping = true;
  }
  impl_->hang_cv.notify_all();
  impl_->server.Stop();
}

std::vector<Certification> FaceVerify::Certifications() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock; later changes do not show in it.
  return impl_->certifications;
}

// Returns false when no certification has this id.
bool FaceVerify::SetPassed(const std::string& certify_id, bool passed) {
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->certifications) {
    if (c.certify_id == certify_id) {
      c.passed = passed;
      return true;
    }
  }
  return false;
}

std::vector<std::string> FaceVerify::Rejected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rejected;
}

// Holds for initialize and query until ClearError, and applies only to requests that pass the
// common checks.
void FaceVerify::SetError(std::string code, std::string msg, std::string sub_code, std::string sub_msg) {
  std::lock_guard lock(impl_->mu);
  impl_->forced_error = Impl::Refusal{std::move(code), std::move(msg), std::move(sub_code), std::move(sub_msg)};
}

void FaceVerify::ClearError() {
  std::lock_guard lock(impl_->mu);
  impl_->forced_error.reset();
}

void FaceVerify::SetBadSignature(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->bad_signature = on;
}

void FaceVerify::SetHang(bool on) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->hang = on;
  }
  // Notified after the lock is released, so a woken call need not wait for it.
  impl_->hang_cv.notify_all();
}

}  // namespace orvane::standins::faceverify
