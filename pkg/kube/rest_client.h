// The REST client of one group version: builds requests by the Kubernetes
// API conventions (namespace, resource, name, sub-resources, query), waits
// for the shared rate limiter, sends them over the shared HTTP client and
// turns failure responses into status errors.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/kube/object.h"
#include "pkg/kube/options.h"
#include "pkg/kube/rest_config.h"
#include "pkg/kube/watch.h"

namespace orvane::http {
class Client;
}

namespace orvane::kube {

// The HTTP side shared by every REST client built from one setting: one HTTP
// client (TLS, user agent, time-out) and the credentials.
class Transport {
 public:
  static Result<std::shared_ptr<Transport>> New(const RestConfig& cfg);
  ~Transport();
  http::Client& client() { return *client_; }
  const std::string& host() const { return host_; }
  // The Authorization header value, or empty. A token file is re-read once a minute.
  std::string Authorization();

 private:
  Transport() = default;
  std::unique_ptr<http::Client> client_;
  std::string host_;
  std::string token_;
  std::string token_file_;
  std::string basic_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point token_read_{};
};

// The validation of one path segment: the reasons it is refused, if any
// ("may not be '.'", "may not contain '/'").
std::vector<std::string> IsValidPathSegmentName(const std::string& name);

class RESTClient;

class Request {
 public:
  Request(std::shared_ptr<RESTClient> client, std::string verb);

  Request& Namespace(const std::string& ns);
  Request& Resource(const std::string& resource);
  Request& Name(const std::string& name);
  Request& SubResource(const std::vector<std::string>& subresources);
  Request& Param(const std::string& key, const std::string& value);
  Request& Params(const QueryParams& params);
  // Sent as "timeout"; bounds the call (after the rate limiter) except for watches.
  Request& Timeout(std::chrono::nanoseconds d);
  Request& Body(const Object& obj);
  Request& Body(std::string raw);
  Request& SetHeader(const std::string& key, const std::string& value);

  // Executes and decodes the JSON response.
  Result<Object> Do(const Context& ctx);
  // Executes and keeps only the error.
  Result<void> DoNoResult(const Context& ctx);
  // Executes and returns the raw response body.
  Result<std::string> DoRaw(const Context& ctx);
  // Opens a watch stream (not rate-limited).
  Result<std::shared_ptr<WatchStream>> Watch(const Context& ctx);

  // The URL this request goes to (path and query).
  std::string URL() const;
  // The first building error, if any.
  const std::optional<Error>& BuildError() const { return err_; }

 private:
  Result<std::string> Execute(const Context& ctx, bool want_body);
  void SetError(Error e) {
    if (!err_) err_ = std::move(e);
  }

  std::shared_ptr<RESTClient> client_;
  std::string verb_;
  std::string namespace_;
  bool namespace_set_ = false;
  std::string resource_;
  std::string name_;
  std::vector<std::string> subresources_;
  QueryParams params_;
  std::chrono::nanoseconds timeout_{0};
  std::string body_;
  bool has_body_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<Error> err_;
};

class RESTClient : public std::enable_shared_from_this<RESTClient> {
 public:
  // A client for cfg.api_path + cfg.group_version over `transport`. Its rate
  // limiter is the setting's, else a bucket of qps/burst (0 means 5 and 10;
  // a qps below 0 means none).
  static Result<std::shared_ptr<RESTClient>> New(const RestConfig& cfg, std::shared_ptr<Transport> transport);

  Request Verb(const std::string& verb) { return Request(shared_from_this(), verb); }
  Request Get() { return Verb("GET"); }
  Request Post() { return Verb("POST"); }
  Request Put() { return Verb("PUT"); }
  Request Delete() { return Verb("DELETE"); }
  // A PATCH whose Content-Type is the patch type.
  Request Patch(const std::string& patch_type);

  const std::string& base_path() const { return base_path_; }  // "/apis/group/version"
  const GroupVersion& group_version() const { return gv_; }
  const std::string& content_type() const { return content_type_; }
  const std::shared_ptr<RateLimiter>& rate_limiter() const { return limiter_; }
  Transport& transport() { return *transport_; }

 private:
  RESTClient() = default;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<RateLimiter> limiter_;
  GroupVersion gv_;
  std::string base_path_;
  std::string content_type_;
};

// A REST client for one group version from a setting, sharing `transport`
// (built from the setting when null).
Result<std::shared_ptr<RESTClient>> RESTClientFor(const RestConfig& cfg, const GroupVersion& gv,
                                                  std::shared_ptr<Transport> transport = nullptr);

}  // namespace orvane::kube
