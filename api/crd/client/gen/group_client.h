// What every group client and clientset of the custom-resource groups does
// alike: the group defaults on a copy of the connection setting, the REST
// client of one group version over a shared HTTP transport, and the
// clientset's one rate limiter.
#pragma once

#include <memory>

#include "pkg/base/result.h"
#include "pkg/kube/rest_client.h"
#include "pkg/kube/rest_config.h"

namespace orvane::crd::gen {

// The group defaults, in place: group version, API path "/apis", the
// default user agent when none is set. Host, credentials, TLS, limits and
// time-out stay as they are.
void SetConfigDefaults(kube::RestConfig& cfg, const kube::GroupVersion& gv);

// A group's REST client: the defaults applied to a copy of `cfg`, over
// `transport` (which wins over the setting's own transport settings).
Result<std::shared_ptr<kube::RESTClient>> NewGroupRESTClient(const kube::RestConfig& cfg, const kube::GroupVersion& gv,
                                                             std::shared_ptr<kube::Transport> transport);

// A copy of `cfg` whose rate limiter the clientset's clients share: the
// setting's own when it has one, else a token bucket of its qps and burst
// when qps > 0 (burst must then be above 0), else none.
Result<kube::RestConfig> WithClientsetRateLimiter(const kube::RestConfig& cfg);

}  // namespace orvane::crd::gen
