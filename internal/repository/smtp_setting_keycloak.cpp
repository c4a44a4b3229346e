/*
 * Checks unsaved mail settings by sending one real message through libcurl, and merges mail
 * settings into the product realm's record on the identity server. A test runs in a fixed order:
 * refuse unusable input, refuse a login over an unencrypted connection, build the URL, envelope
 * and time limits, run the blocking transfer, then turn its result into an error text. The curl
 * handle borrows pointers to locals such as the message, the error buffer and the recipient list,
 * so these must live until the handle is closed. Saving settings shares no state with a test
 * beyond the object they are called on.
 */
#include "internal/repository/smtp_setting_keycloak.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "api/protogen/v1alpha1/smtpsetting/smtpsetting.pb.h"
#include "internal/domain/smtp_setting_service.h"
#include "internal/repository/realm_settings_write.h"
#include "pkg/base/gofmt.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
namespace ss = v1alpha1::smtpsetting;
using Json = nlohmann::json;
namespace {

constexpr char kMask[] = "**********";

// A host as it may stand in the connection URL: a name or an IP address,
// nothing that could add a user, path or query.
bool PlainHost(std::string_view host) {
  // A colon is let through for IPv6 literals such as ::1. The lambda takes unsigned char because
  // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes.
  return !host.empty() && std::ranges::all_of(host, [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
  });
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The address of "Name <addr>" or of a bare address, for MAIL FROM and RCPT TO.
std::string AddrSpec(std::string_view text) {
  auto open = text.rfind('<');
  if (open != std::string_view::npos) {
    auto close = text.find('>', open);
    if (close != std::string_view::npos) return std::string(text.substr(open + 1, close - open - 1));
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

// Replaces every occurrence of `secret` in `text` by the mask.
std::string Scrub(std::string text, const std::string& secret) {
  // An empty secret would match at every position and the loop below would insert masks without
  // end.
  if (secret.empty()) return text;
  // The step jumps over the mask just written, so a secret made of asterisks is not found again
  // inside it.
  for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += std::strlen(kMask)) {
    text.replace(at, secret.size(), kMask);
  }
  return text;
}

// Read position in the message. It views text owned by the caller, and offset never passes
// data.size(), which keeps the subtraction in ReadUpload from wrapping.
struct Upload {
  std::string_view data;
  size_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t n = std::min(size * count, u->data.size() - u->offset);
  std::memcpy(buffer, u->data.data() + u->offset, n);
  u->offset += n;
  return n;
}

// A non-zero return makes libcurl abort the transfer; this is how a cancelled context stops a test
// that is already running.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<void> SmtpSettingKeycloak::SmtpServerConnTest(const Context& ctx, const ss::SmtpConnTestRequest& req) {
  if (ctx.Done()) return Fail(ctx.Err());
  const std::string& host = req.host();
  if (!PlainHost(host)) return Fail(gofmt::Sprintf("invalid smtp host %q", host));
  // Both addresses go into the header block as given, so a recipient of "a@b\r\nBcc: c@d" would
  // add a header of its own.
  if (HasLineBreak(req.from()) || HasLineBreak(req.to())) return Fail("invalid mail address: line break");
  const std::string address = gofmt::Sprintf("%v:%v", host, req.port());
  const std::string message = gofmt::Sprintf(
      "To: %v\r\nFrom: %v\r\nSubject: SMTP test message\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
      "This is a test message.",
      req.to(), req.from());
  // A login needs both values. The refusal below is stricter: one of them alone is enough to
  // reject an unencrypted connection to another host.
  const bool credentials = !req.user().empty() && !req.password().empty();
  // The exchange the settings describe: implicit TLS with ssl, a required
  // STARTTLS with starttls, else plain SMTP, which never carries
  // credentials to another host than this one.
  const bool implicit_tls = req.ssl();
  const bool starttls = !implicit_tls && req.starttls();
  if ((!req.user().empty() || !req.password().empty()) && !implicit_tls && !starttls &&
      !domain::IsLoopbackMailHost(host)) {
    return Fail(gofmt::Sprintf(
        "send test mail via %v: credentials are not sent over an unencrypted connection to another host; turn on "
        "ssl or starttls",
        address));
  }

  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return Fail("smtp test: cannot create a curl handle");
  CURL* c = h.get();
  const std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") +
                          (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                          std::to_string(req.port()) + "/localhost";  // the EHLO name
  const std::string from = "<" + AddrSpec(req.from()) + ">";
  std::unique_ptr<curl_slist, SlistDeleter> rcpt(curl_slist_append(nullptr, ("<" + AddrSpec(req.to()) + ">").c_str()));
  Upload upload{message};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The smaller of the configured limit and the time left wins: 60000 ms against 200 ms left gives
  // 250. The floor of 1 matters because libcurl reads 0 as no limit, so a deadline already passed
  // must not produce 0 or less.
  auto total = options_.totalTimeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    // A little past the deadline, so that an expired context is what the
    // caller is told.
    total = std::max(std::chrono::milliseconds(1), std::min(total, left + std::chrono::milliseconds(50)));
  }

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, implicit_tls ? "smtps" : "smtp");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which is needed in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  // This option takes whole seconds, so the value is rounded up: 1500 ms becomes 2, and 500 ms
  // becomes 1 instead of 0.
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((options_.replyTimeout.count() + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  // Progress is called only while this is 0; libcurl's default is 1.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.trust.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.trust.ca_file.c_str());
  curl_blob ca{const_cast<char*>(options_.trust.ca_pem.data()), options_.trust.ca_pem.size(), CURL_BLOB_NOCOPY};
  if (!options_.trust.ca_pem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  // CURLUSESSL_ALL fails the transfer when the connection cannot be encrypted, before any login.
  // CURLUSESSL_NONE stays in clear even if the server offers STARTTLS.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   implicit_tls || starttls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
  if (credentials) {
    curl_easy_setopt(c, CURLOPT_USERNAME, req.user().c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password().c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

  CURLcode code = curl_easy_perform(c);
  // Closing here also matters for lifetimes: the locals declared after h would otherwise be
  // destroyed before the handle that points to them.
  h.reset();  // closes the connection (QUIT) on every path
  if (code == CURLE_OK) return Ok();
  // A context that ended shows up in libcurl as an abort or a timeout, so the context's own error
  // is preferred over that code.
  if (ctx.Done()) return Fail(ctx.Err());
  std::string detail;
  if (code == CURLE_USE_SSL_FAILED) {
    detail = "the server does not offer STARTTLS";
  } else {
    detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }
  return Fail(Scrub(gofmt::Sprintf("send test mail via %v: %s", address, detail), req.password()));
}

Result<void> SmtpSettingKeycloak::SetSmtpServerConfig(const Context& ctx, const ss::SetSmtpServerRequest& req) {
  // The mail settings are read so that members of the realm's mail record
  // this API does not set are kept; only that record goes back, so a
  // concurrent change of another realm setting is not undone by this write.
  auto realm = keycloak_->GetRealm(ctx, ProductRealmOf(config_));
  if (!realm) return Fail(realm.error());
  Json smtp = realm->json().contains("smtpServer") ? realm->json()["smtpServer"] : Json::object();
  // A null or otherwise unusable value is replaced, since indexing a JSON string or number by key
  // throws.
  if (!smtp.is_object()) smtp = Json::object();
  // Either value alone switches authentication on, unlike the test mail, which logs in only with
  // both. Empty values are written too, so they overwrite a stored user or password.
  smtp["auth"] = !req.user().empty() || !req.password().empty() ? "true" : "false";
  smtp["user"] = req.user();
  smtp["password"] = req.password();
  smtp["host"] = req.host();
  // Port and flags are stored as strings, 587 as "587" and true as "true".
  smtp["port"] = std::to_string(req.port());
  smtp["from"] = req.from();
  smtp["ssl"] = req.ssl() ? "true" : "false";
  smtp["starttls"] = req.starttls() ? "true" : "false";
  auto change = ProductRealmChange(config_);
  change.json()["smtpServer"] = std::move(smtp);
  return keycloak_->UpdateRealm(ctx, change);
}

}  // namespace orvane::repository
