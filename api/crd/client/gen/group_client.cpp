/*
 * Prepares connection settings for group clients, working on copies so that the caller's setting
 * stays unchanged.
 */
#include "api/crd/client/gen/group_client.h"

#include "pkg/kube/rate_limiter.h"

namespace orvane::crd::gen {

void SetConfigDefaults(kube::RestConfig& cfg, const kube::GroupVersion& gv) {
  // Group version and path are overwritten even when set; only the user agent keeps the caller's
  // value.
  cfg.group_version = gv;
  cfg.api_path = "/apis";
  if (cfg.user_agent.empty()) cfg.user_agent = kube::DefaultUserAgent();
}

Result<std::shared_ptr<kube::RESTClient>> NewGroupRESTClient(const kube::RestConfig& cfg, const kube::GroupVersion& gv,
                                                             std::shared_ptr<kube::Transport> transport) {
  kube::RestConfig copy = cfg;
  SetConfigDefaults(copy, gv);
  // Comes after the defaults, so a transport made here sees them too.
  if (!transport) {
    auto t = kube::Transport::New(copy);
    if (!t) return Fail(t.error());
    transport = *t;
  }
  return kube::RESTClient::New(copy, std::move(transport));
}

Result<kube::RestConfig> WithClientsetRateLimiter(const kube::RestConfig& cfg) {
  kube::RestConfig copy = cfg;
  // An existing limiter wins, and burst is then not checked. With qps at 0 or below, the copy goes
  // back without a limiter.
  if (!copy.rate_limiter && copy.qps > 0) {
    if (copy.burst <= 0) {
      return Fail("burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
    }
    copy.rate_limiter = kube::NewTokenBucketRateLimiter(copy.qps, copy.burst);
  }
  return copy;
}

}  // namespace orvane::crd::gen
