/*
 * Turns a RestConfig into a shared Transport and per-group clients, and turns chained Request
 * calls into HTTP calls or watch streams. Setters record path parts, query, headers and body; the
 * first path value they refuse is kept as an error, which Execute and Watch return before doing
 * anything else. Execute waits for the rate limiter, builds the URL, adds the credentials held by
 * Transport and sends. Watch skips the limiter and hands the response to a reader thread, which
 * decodes events into a queue until the response ends or the stream is stopped.
 */
#include "pkg/kube/rest_client.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "pkg/base/gofmt.h"
#include "pkg/http/client.h"
#include "pkg/http/path_segments.h"
#include "pkg/kube/json_decode.h"
#include "pkg/kube/status_error.h"

namespace orvane::kube {

namespace {

std::string NormalizeHost(std::string host) {
  if (host.find("://") == std::string::npos) host = "https://" + host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

// bits + 6 is the number of input bits not yet written, so a character goes out whenever bits
// reaches 0 or more. For "Ma", 'M' (77) gives index 19 'T' and keeps 2 bits, 'a' gives 22 'W' and
// keeps 4, and the tail step pads those to index 4 'E'. One '=' then fills the group: "TWE=".
std::string Base64(std::string_view in) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(chars[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(chars[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// Trailing line breaks and spaces are cut because the token goes straight into a header value,
// which cannot hold a line break.
Result<std::string> ReadToken(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(gofmt::Sprintf("open %s: cannot read token file", path));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string t = ss.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t;
}

// An empty path means the setting is not used and passes. Opening the file here makes a missing
// one an error of Transport::New that names the setting.
Result<void> CheckReadable(const std::string& path, const char* what) {
  if (path.empty()) return Ok();
  std::ifstream in(path);
  if (!in) return Fail(gofmt::Sprintf("unable to read %s %s", what, path));
  return Ok();
}

bool Success(int status) { return status >= 200 && status <= 206; }

// A watch read from an HTTP response on a thread of its own.
class HTTPWatchStream : public QueueWatchStream {
 public:
  ~HTTPWatchStream() override { Stop(); }

  // Cancels the request first so that the reader thread can finish, then marks the stream closed,
  // drops events nobody has read yet and wakes waiting readers. The destructor relies on the join:
  // the thread uses this object, and destroying a joinable std::thread ends the process.
  void Stop() override {
    if (cancel_) cancel_();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    // Several callers may stop one stream at once; one of them joins.
    std::lock_guard join_lock(join_mu_);
    // A stop that comes from the reader thread itself must not join, since a thread cannot wait
    // for its own end.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // Starts the request; returns once the status is known (or the request failed).
  Result<void> Open(std::shared_ptr<RESTClient> client, http::ClientRequest req, const Context& parent) {
    // A child context lets Stop end this request alone, while cancelling the parent still ends it
    // too.
    auto [ctx, cancel] = parent.WithCancel();
    cancel_ = cancel;
    std::promise<int> status_promise;
    auto status_future = status_promise.get_future();
    // The thread holds its own reference to the client, so the transport outlives the read even if
    // the caller drops the client. The promise carries the status back to Open, which blocks until
    // it is set.
    thread_ = std::thread([this, client, req = std::move(req), ctx = ctx,
                           p = std::move(status_promise)]() mutable {
      int status = 0;
      bool signalled = false;
      std::string err_body;
      WatchDecoder decoder;
      auto r = client->transport().client().Stream(
          ctx, req,
          [&](int s, const http::Headers&) {
            status = s;
            signalled = true;
            p.set_value(s);
            return true;
          },
          [&](std::string_view data) {
            // A body that comes with another status is an error message, not events. It is
            // gathered for ErrorFromResponse, and chunks are dropped once 64 KiB have been
            // collected.
            if (status != 200) {
              if (err_body.size() < 64 * 1024) err_body.append(data);
              return true;
            }
            std::deque<WatchEvent> events;
            auto fed = decoder.Feed(data, events);
            // Events decoded before a bad piece of data are still delivered; only then does the
            // decoding error close the stream.
            for (auto& e : events) Push(std::move(e));
            if (!fed) {
              Close(fed.error());
              return false;
            }
            return true;
          });
      // Without a response the header callback never ran, so the promise is still unset and Open
      // is still waiting. The value -1 releases it and, not being 200, sends it down the failure
      // path.
      if (!signalled) {
        open_error_ = r ? Error("watch ended before a response arrived") : r.error();
        p.set_value(-1);
      } else if (status != 200) {
        open_error_ = ErrorFromResponse(status, err_body);
      }
      // A normal end and a cancelled context both close the stream without an error; only a
      // transport failure on a live context is passed on.
      Close(r || ctx.Done() ? Error() : r.error());
    });
    int status = status_future.get();
    // Only 200 starts a watch. The join must come before open_error_ is read, because for a
    // refused request the thread writes it after the status has been handed over.
    if (status != 200) {
      thread_.join();
      return Fail(open_error_);
    }
    return Ok();
  }

 private:
  std::mutex join_mu_;
  std::thread thread_;
  Context::CancelFunc cancel_;
  Error open_error_;
};

}  // namespace

Transport::~Transport() = default;

// Checks the host and the named files before building the HTTP client, so a bad setting yields an
// error and no half-built transport.
Result<std::shared_ptr<Transport>> Transport::New(const RestConfig& cfg) {
  if (cfg.host.empty()) return Fail("host must be a URL or a host:port pair");
  if (auto r = CheckReadable(cfg.tls.ca_file, "certificate authority file"); !r) return Fail(r.error());
  if (auto r = CheckReadable(cfg.tls.cert_file, "client certificate file"); !r) return Fail(r.error());
  if (auto r = CheckReadable(cfg.tls.key_file, "client key file"); !r) return Fail(r.error());
  http::ClientOptions o;
  o.timeout = cfg.timeout;
  o.user_agent = cfg.user_agent;  // empty: no User-Agent header; callers fill in the default
  o.tls.ca_file = cfg.tls.ca_file;
  o.tls.ca_pem = cfg.tls.ca_data;
  o.tls.cert_file = cfg.tls.cert_file;
  o.tls.key_file = cfg.tls.key_file;
  o.tls.cert_pem = cfg.tls.cert_data;
  o.tls.key_pem = cfg.tls.key_data;
  o.tls.insecure_skip_verify = cfg.tls.insecure;
  std::shared_ptr<Transport> t(new Transport());
  t->client_ = std::make_unique<http::Client>(o);
  t->host_ = NormalizeHost(cfg.host);
  t->token_ = cfg.bearer_token;
  t->token_file_ = cfg.bearer_token_file;
  if (!cfg.username.empty()) t->basic_ = Base64(cfg.username + ":" + cfg.password);
  return t;
}

// The bearer token wins over basic credentials. A token read from the file replaces the configured
// one, which is used only until a first read succeeds. The lock is needed because clients sharing
// this transport may call this at the same time.
std::string Transport::Authorization() {
  std::lock_guard lock(mu_);
  if (!token_file_.empty()) {
    auto now = std::chrono::steady_clock::now();
    if (token_read_ == std::chrono::steady_clock::time_point{} || now - token_read_ > std::chrono::minutes(1)) {
      // A failed read keeps the last token. The time is recorded either way, so the next attempt
      // comes only after more than a minute.
      if (auto t = ReadToken(token_file_); t) token_ = *t;
      token_read_ = now;
    }
  }
  if (!token_.empty()) return "Bearer " + token_;
  if (!basic_.empty()) return "Basic " + basic_;
  return {};
}

std::vector<std::string> IsValidPathSegmentName(const std::string& name) {
  std::vector<std::string> reasons;
  for (const char* bad : {".", ".."}) {
    if (name == bad) reasons.push_back(gofmt::Sprintf("may not be '%s'", bad));
  }
  for (const char* bad : {"/", "%"}) {
    if (name.find(bad) != std::string::npos) reasons.push_back(gofmt::Sprintf("may not contain '%s'", bad));
  }
  return reasons;
}

Request::Request(std::shared_ptr<RESTClient> client, std::string verb)
    : client_(std::move(client)), verb_(std::move(verb)) {}

// May succeed only once per request: a second call is an error even with the same value. An empty
// namespace is accepted and leaves the "namespaces" part out of the path.
Request& Request::Namespace(const std::string& ns) {
  if (err_) return *this;
  if (namespace_set_) {
    SetError(Error(gofmt::Sprintf("namespace already set to %q, cannot change to %q", namespace_, ns)));
    return *this;
  }
  if (auto reasons = IsValidPathSegmentName(ns); !reasons.empty()) {
    SetError(Error(gofmt::Sprintf("invalid namespace %q: %v", ns, reasons)));
    return *this;
  }
  namespace_set_ = true;
  namespace_ = ns;
  return *this;
}

Request& Request::Resource(const std::string& resource) {
  if (err_) return *this;
  if (auto reasons = IsValidPathSegmentName(resource); !reasons.empty()) {
    SetError(Error(gofmt::Sprintf("invalid resource %q: %v", resource, reasons)));
    return *this;
  }
  resource_ = resource;
  return *this;
}

Request& Request::Name(const std::string& name) {
  if (err_) return *this;
  // RequestPath skips empty parts, so an empty name would silently turn a call on one object, such
  // as a DELETE, into a call on the whole collection.
  if (name.empty()) {
    SetError(Error("resource name may not be empty"));
    return *this;
  }
  if (auto reasons = IsValidPathSegmentName(name); !reasons.empty()) {
    SetError(Error(gofmt::Sprintf("invalid resource name %q: %v", name, reasons)));
    return *this;
  }
  name_ = name;
  return *this;
}

Request& Request::SubResource(const std::vector<std::string>& subresources) {
  if (err_) return *this;
  // The whole list is checked before it is stored, and it replaces an earlier list rather than
  // adding to it.
  for (const auto& s : subresources) {
    if (auto reasons = IsValidPathSegmentName(s); !reasons.empty()) {
      SetError(Error(gofmt::Sprintf("invalid subresource %q: %v", s, reasons)));
      return *this;
    }
  }
  subresources_ = subresources;
  return *this;
}

// Repeated keys are kept and sent in the order they were added.
Request& Request::Param(const std::string& key, const std::string& value) {
  params_.emplace_back(key, value);
  return *this;
}

Request& Request::Params(const QueryParams& params) {
  for (const auto& p : params) params_.push_back(p);
  return *this;
}

Request& Request::Timeout(std::chrono::nanoseconds d) {
  if (err_) return *this;
  timeout_ = d;
  return *this;
}

Request& Request::Body(const Object& obj) {
  body_ = obj.dump();
  has_body_ = true;
  return *this;
}

Request& Request::Body(std::string raw) {
  body_ = std::move(raw);
  has_body_ = true;
  return *this;
}

// A key already present is overwritten in place, so each exact spelling appears once.
Request& Request::SetHeader(const std::string& key, const std::string& value) {
  for (auto& h : headers_) {
    if (h.first == key) {
      h.second = value;
      return *this;
    }
  }
  headers_.emplace_back(key, value);
  return *this;
}

namespace {

// The request's path: every value one segment, built by the one path
// builder (the setters have already refused what Kubernetes refuses).
Result<std::string> RequestPath(const std::string& base, bool namespaced, const std::string& ns,
                                const std::string& resource, const std::string& name,
                                const std::vector<std::string>& subresources) {
  std::vector<std::string> segments;
  // With base "/api/v1", namespace "dev", resource "pods", name "web" and subresource "log", the
  // path becomes "/api/v1/namespaces/dev/pods/web/log".
  if (namespaced && !ns.empty()) segments.insert(segments.end(), {"namespaces", ns});
  if (!resource.empty()) segments.push_back(resource);
  if (!name.empty()) segments.push_back(name);
  for (const auto& s : subresources) {
    if (!s.empty()) segments.push_back(s);
  }
  auto path = http::JoinPath(base, segments);
  if (!path) return Fail(gofmt::Sprintf("invalid request path: %s", path.error().text()), path.error());
  return path;
}

}  // namespace

// Empty when a value cannot stand as a path segment; Execute and Watch
// refuse such a request before any call.
std::string Request::URL() const {
  auto path = RequestPath(client_->base_path(), namespace_set_, namespace_, resource_, name_, subresources_);
  if (!path) return std::string();
  QueryParams q = params_;
  // The time-out is added to a copy of the parameters, so calling URL repeatedly does not pile up
  // entries. Zero or less adds nothing.
  if (timeout_.count() > 0) q.emplace_back("timeout", FormatDuration(timeout_));
  std::string query;
  for (const auto& [k, v] : q) {
    query += query.empty() ? "?" : "&";
    query += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return *path + query;
}

// The common path of Do, DoNoResult and DoRaw. A failure may come from building, the limiter, the
// transport or the status; statuses outside 200 to 206 become errors made from the response body.
Result<std::string> Request::Execute(const Context& ctx, bool want_body) {
  if (err_) return Fail(*err_);
  // The wait uses the caller's context, so cancelling that also ends the wait.
  if (const auto& limiter = client_->rate_limiter()) {
    if (auto w = limiter->Wait(ctx); !w) return Fail(w.error());
  }
  // The time-out counts from the moment the limiter let the request go.
  Context call = timeout_.count() > 0
                     ? ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(timeout_))
                     : ctx;
  const std::string url = URL();
  if (url.empty()) return Fail("invalid request path: a value cannot stand as a path segment");
  http::ClientRequest req;
  req.method = verb_;
  req.url = client_->transport().host() + url;
  req.headers.Set("Accept", "application/json, */*");
  if (has_body_) {
    req.body = body_;
    bool has_ct = false;
    // The client's default content type applies only when there is a body and the caller set none;
    // this is how Patch keeps its own type.
    for (const auto& h : headers_) has_ct |= h.first == "Content-Type";
    if (!has_ct) req.headers.Set("Content-Type", client_->content_type());
  }
  for (const auto& [k, v] : headers_) req.headers.Set(k, v);
  // Set after the caller's headers, so configured credentials replace an Authorization header
  // given through SetHeader. Without credentials the caller's header stays.
  if (auto auth = client_->transport().Authorization(); !auth.empty()) req.headers.Set("Authorization", auth);
  auto resp = client_->transport().client().Do(call, req);
  if (!resp) {
    return Fail(Error(gofmt::Sprintf("%s %q: %v", verb_, req.url, resp.error()), resp.error()));
  }
  if (!Success(resp->status)) return Fail(ErrorFromResponse(resp->status, resp->body));
  if (!want_body) return std::string();
  return std::move(resp->body);
}

Result<Object> Request::Do(const Context& ctx) {
  auto body = Execute(ctx, true);
  if (!body) return Fail(body.error());
  auto j = DecodeJSON(*body);
  if (!j) return Fail("unable to decode the response body as JSON");
  return std::move(*j);
}

Result<void> Request::DoNoResult(const Context& ctx) {
  auto body = Execute(ctx, false);
  if (!body) return Fail(body.error());
  return Ok();
}

Result<std::string> Request::DoRaw(const Context& ctx) { return Execute(ctx, true); }

// The time-out goes to the server as a query parameter, but no deadline is put on the context.
// Returns once a 200 has arrived; events then come through the stream.
Result<std::shared_ptr<WatchStream>> Request::Watch(const Context& ctx) {
  if (err_) return Fail(*err_);
  const std::string url = URL();
  if (url.empty()) return Fail("invalid request path: a value cannot stand as a path segment");
  http::ClientRequest req;
  req.method = verb_;
  req.url = client_->transport().host() + url;
  req.headers.Set("Accept", "application/json");
  for (const auto& [k, v] : headers_) req.headers.Set(k, v);
  if (auto auth = client_->transport().Authorization(); !auth.empty()) req.headers.Set("Authorization", auth);
  auto stream = std::make_shared<HTTPWatchStream>();
  if (auto r = stream->Open(client_, std::move(req), ctx); !r) return Fail(r.error());
  return std::shared_ptr<WatchStream>(stream);
}

// The client must be owned by a shared_ptr, because Verb hands each request a reference through
// shared_from_this.
Result<std::shared_ptr<RESTClient>> RESTClient::New(const RestConfig& cfg, std::shared_ptr<Transport> transport) {
  if (!transport) return Fail("a REST client needs a transport");
  std::shared_ptr<RESTClient> c(new RESTClient());
  c->transport_ = std::move(transport);
  c->gv_ = cfg.group_version;
  // The core group has no name and lives under "/api", named groups under "/apis": version "v1"
  // gives "/api/v1", and group "apps" with "v1" gives "/apis/apps/v1".
  std::string api = cfg.api_path.empty() ? (cfg.group_version.group.empty() ? "/api" : "/apis") : cfg.api_path;
  c->base_path_ = api;
  if (!cfg.group_version.group.empty()) c->base_path_ += "/" + cfg.group_version.group;
  if (!cfg.group_version.version.empty()) c->base_path_ += "/" + cfg.group_version.version;
  c->content_type_ = cfg.content_type.empty() ? "application/json" : cfg.content_type;
  // A limiter from the setting is shared by the clients built from it; otherwise this client gets
  // a bucket of its own.
  if (cfg.rate_limiter) {
    c->limiter_ = cfg.rate_limiter;
  } else if (cfg.qps >= 0) {
    c->limiter_ = NewTokenBucketRateLimiter(cfg.qps == 0 ? 5.0 : cfg.qps, cfg.burst == 0 ? 10 : cfg.burst);
  }
  return c;
}

Request RESTClient::Patch(const std::string& patch_type) {
  Request r = Verb("PATCH");
  r.SetHeader("Content-Type", patch_type);
  return r;
}

// Works on a copy, so the caller's setting is unchanged, and overrides its api_path to fit the
// group. When a transport is passed in, its host and credentials are used, not those in cfg.
Result<std::shared_ptr<RESTClient>> RESTClientFor(const RestConfig& cfg, const GroupVersion& gv,
                                                  std::shared_ptr<Transport> transport) {
  RestConfig copy = cfg;
  copy.group_version = gv;
  copy.api_path = gv.group.empty() ? "/api" : "/apis";
  if (!transport) {
    auto t = Transport::New(copy);
    if (!t) return Fail(t.error());
    transport = *t;
  }
  return RESTClient::New(copy, std::move(transport));
}

}  // namespace orvane::kube
