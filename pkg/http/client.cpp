#include "pkg/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "pkg/base/blocking_hint.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/hex.h"

namespace orvane::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Most room taken ahead for a body of announced length when the request
// sets no limit of its own. A longer body still arrives whole (the string
// then grows by doubling), but an announced length alone never makes the
// client allocate more than this, or than the request's limit.
constexpr size_t kMaxBodyReserve = size_t{64} << 20;

// libcurl's receive buffer: pieces of a large body come in a few syscalls
// and callbacks rather than one per 16 KiB.
constexpr long kReceiveBufferBytes = 256 * 1024;

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const Context* ctx = nullptr;
  ClientResponse response;
  bool headers_done = false;
  bool stopped_by_caller = false;
  size_t max_body = 0;  // 0: no limit
  bool body_reserved = false;
  const std::function<bool(int, const Headers&)>* on_status = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;

  // Called once the final (non-1xx) header block has ended.
  bool HeadersDone() {
    if (headers_done) return true;
    headers_done = true;
    if (on_status && *on_status && !(*on_status)(response.status, response.headers)) {
      stopped_by_caller = true;
      return false;
    }
    return true;
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue, or a proxy's): start over.
    t.response.headers = Headers();
    auto sp = line.find(' ');
    t.response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t.response.proto = std::string(line.substr(0, sp));
    t.response.reason.clear();
    if (sp != std::string_view::npos) {
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) t.response.reason = std::string(line.substr(sp2 + 1));
    }
    return n;
  }
  if (line.empty()) {
    if (t.response.status >= 200 && !t.HeadersDone()) return 0;
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t.response.headers.Append(line.substr(0, colon), std::string(value));
  }
  return n;
}

// Room for the whole body at once when its length is announced, bounded by
// the request's limit (else kMaxBodyReserve): the body is then copied once
// as it arrives, not again at every growth of the string.
void ReserveForBody(Transfer& t) {
  t.body_reserved = true;
  const std::string length = t.response.headers.First("content-length");
  uint64_t announced = 0;
  const char* end = length.data() + length.size();
  const auto [stop, ec] = std::from_chars(length.data(), end, announced);
  if (length.empty() || ec != std::errc() || stop != end) return;
  const size_t bound = t.max_body > 0 ? t.max_body : kMaxBodyReserve;
  t.response.body.reserve(static_cast<size_t>(std::min<uint64_t>(announced, bound)));
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t.HeadersDone()) return 0;
  if (!t.on_data && !t.body_reserved) ReserveForBody(t);
  if (t.on_data) {
    if (!(*t.on_data)(std::string_view(data, n))) {
      t.stopped_by_caller = true;
      return 0;
    }
  } else if (t.max_body > 0 && t.response.body.size() + n > t.max_body) {
    // Keep what fits and stop reading: the rest is never buffered.
    t.response.body.append(data, t.max_body - t.response.body.size());
    t.response.body_truncated = true;
    t.stopped_by_caller = true;
    return 0;
  } else {
    t.response.body.append(data, n);
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.ctx->Done() ? 1 : 0;
}

std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

// An easy handle with the multi handle it runs in. The multi handle owns the
// connection cache, so the two are pooled together to keep connections alive
// from one request to the next.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void Destroy(Slot s) {
  if (s.multi) curl_multi_cleanup(s.multi);
  if (s.easy) curl_easy_cleanup(s.easy);
}

// Longest wait for socket activity between checks of the context; a
// cancellation wakes the wait at once, so this only bounds a missed wake-up.
constexpr int kPollMillis = 500;

struct Client::Impl {
  ClientOptions options;
  std::mutex mu;
  std::vector<Slot> idle;  // slots kept for their connection caches

  std::optional<Slot> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        curl_easy_reset(s.easy);
        return s;
      }
    }
    Slot s{curl_easy_init(), curl_multi_init()};
    if (!s.easy || !s.multi) {
      Destroy(s);
      return std::nullopt;
    }
    return s;
  }
  void Release(Slot s) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < 16) {
        idle.push_back(s);
        return;
      }
    }
    Destroy(s);
  }

  // Runs the transfer in its multi handle until it ends or ctx is done.
  // A cancellation wakes the wait through curl_multi_wakeup, so it takes
  // effect at once rather than at libcurl's next progress call.
  CURLcode Run(const Context& ctx, Slot s, bool& ctx_done) {
    ctx_done = false;
    if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    {
      std::stop_callback wake(ctx.stop_token(), [multi = s.multi] { curl_multi_wakeup(multi); });
      int running = 1;
      while (running > 0) {
        if (curl_multi_perform(s.multi, &running) != CURLM_OK) {
          rc = CURLE_FAILED_INIT;
          break;
        }
        if (running == 0) break;
        if (ctx.Done()) {
          ctx_done = true;
          break;
        }
        if (curl_multi_poll(s.multi, nullptr, 0, kPollMillis, nullptr) != CURLM_OK) {
          rc = CURLE_FAILED_INIT;
          break;
        }
      }
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == s.easy) rc = msg->data.result;
    }
    curl_multi_remove_handle(s.multi, s.easy);
    return rc;
  }

  Result<void> Perform(const Context& ctx, const ClientRequest& req, Transfer& t) {
    WillBlock();  // a round trip to another server
    if (ctx.Done()) return Fail(gofmt::Sprintf("%s %q: %s", req.method, WithoutQuery(req.url), ctx.Err().text()));
    auto slot = Acquire();
    if (!slot) return Fail("http client: cannot create a transfer handle");
    CURL* h = slot->easy;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [name, values] : req.headers.map()) {
      for (const auto& v : values) headers = curl_slist_append(headers, (name + ": " + v).c_str());
    }
    // No "Expect: 100-continue" round trip for bodies.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // The path goes out as the caller built it: libcurl would otherwise
    // resolve "." and ".." segments, so that ".../users/.." reached the
    // collection's parent instead of being answered for that segment.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Pinned addresses replace earlier ones of the same host and port in
    // the handle's name cache.
    curl_slist* resolve = nullptr;
    for (const auto& entry : req.resolve) resolve = curl_slist_append(resolve, entry.c_str());
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    t.max_body = req.max_response_bytes;
    if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (!options.proxy_from_environment) curl_easy_setopt(h, CURLOPT_PROXY, "");
    const std::string& method = req.method;
    if (method == "GET" && req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      }
    }
    // The nearest of the request's timeout, the client's and the context's deadline.
    auto timeout = req.timeout.count() > 0 ? req.timeout : options.timeout;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      if (left.count() < 1) left = std::chrono::milliseconds(1);
      if (timeout.count() == 0 || left < timeout) timeout = left;
    }
    if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));

    const auto& tls = options.tls;
    if (tls.insecure_skip_verify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!tls.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file.c_str());
    curl_blob ca{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_NOCOPY};
    if (!tls.ca_pem.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    if (!tls.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, tls.cert_file.c_str());
    if (!tls.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, tls.key_file.c_str());
    curl_blob cert{const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_NOCOPY};
    if (!tls.cert_pem.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!tls.key_pem.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }

    t.ctx = &ctx;
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    bool ctx_done = false;
    CURLcode rc = Run(ctx, *slot, ctx_done);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    Result<void> result;
    if (ctx_done) {
      result = Fail(gofmt::Sprintf("%s %q: %s", method, WithoutQuery(req.url), ctx.Err().text()));
    } else if (rc == CURLE_OK || t.stopped_by_caller) {
      if (!t.headers_done && t.response.status >= 200) t.HeadersDone();
      result = Ok();
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      result = Fail(gofmt::Sprintf("%s %q: %s", method, WithoutQuery(req.url), ctx.Err().text()));
    } else {
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      if (rc == CURLE_OPERATION_TIMEDOUT) detail = "context deadline exceeded (" + detail + ")";
      result = Fail(gofmt::Sprintf("%s %q: %s", method, WithoutQuery(req.url), detail));
    }
    // A transfer that was cut off may leave a half-read connection in the cache.
    if (ctx_done || t.stopped_by_caller || rc != CURLE_OK) {
      Destroy(*slot);
    } else {
      Release(*slot);
    }
    return result;
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
}

Client::~Client() {
  for (Slot s : impl_->idle) Destroy(s);
}

const ClientOptions& Client::options() const { return impl_->options; }

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& request) {
  Transfer t;
  auto r = impl_->Perform(ctx, request, t);
  if (!r) return std::unexpected(r.error());
  return std::move(t.response);
}

Result<int> Client::Stream(const Context& ctx, const ClientRequest& request,
                           const std::function<bool(int, const Headers&)>& on_status,
                           const std::function<bool(std::string_view)>& on_data) {
  Transfer t;
  t.on_status = &on_status;
  t.on_data = &on_data;
  auto r = impl_->Perform(ctx, request, t);
  if (!r) return std::unexpected(r.error());
  return t.response.status;
}

Result<URLParts> SplitURL(const std::string& url) {
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return Fail("http client: cannot parse URLs");
  URLParts parts;
  Result<void> result;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    result = Fail(gofmt::Sprintf("parse %q: %s", url, curl_url_strerror(rc)));
  } else {
    auto get = [&](CURLUPart part, unsigned flags, std::string& out) {
      char* v = nullptr;
      CURLUcode r = curl_url_get(u, part, &v, flags);
      if (r == CURLUE_OK && v) out = v;
      curl_free(v);
      return r;
    };
    std::string port;
    get(CURLUPART_SCHEME, 0, parts.scheme);
    if (get(CURLUPART_HOST, 0, parts.host) != CURLUE_OK || parts.host.empty()) {
      result = Fail(gofmt::Sprintf("parse %q: no host", url));
    }
    get(CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
    parts.port = port.empty() ? 0 : std::atoi(port.c_str());
  }
  curl_url_cleanup(u);
  if (!result) return std::unexpected(result.error());
  // Names and schemes are case-insensitive: one spelling for whoever checks them.
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

namespace {
bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = Unreserved(c) || (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@'));
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

Result<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return Fail(gofmt::Sprintf("invalid URL escape %q", bad));
      }
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace orvane::http
