/*
 * Builds one transport from a private copy of the configuration, then creates and caches a REST
 * client per group version on top of it.
 */
#include "pkg/kube/client_set.h"

namespace orvane::kube {

Result<std::shared_ptr<RESTClientSet>> RESTClientSet::NewForConfig(const RestConfig& cfg) {
  auto copy = WithSharedRateLimiter(cfg);
  if (!copy) return Fail(copy.error());
  auto transport = Transport::New(*copy);
  if (!transport) return Fail(transport.error());
  std::shared_ptr<RESTClientSet> set(new RESTClientSet());
  set->cfg_ = std::move(*copy);
  set->transport_ = std::move(*transport);
  return set;
}

Result<std::shared_ptr<RESTClient>> RESTClientSet::For(const GroupVersion& gv) {
  // Held while the client is built, so concurrent first calls for one group version share a single
  // client.
  std::lock_guard lock(mu_);
  auto key = gv.String();
  auto it = clients_.find(key);
  if (it != clients_.end()) return it->second;
  auto c = RESTClientFor(cfg_, gv, transport_);
  // A failure is not cached; the next call tries again.
  if (!c) return Fail(c.error());
  clients_[key] = *c;
  return *c;
}

}  // namespace orvane::kube
