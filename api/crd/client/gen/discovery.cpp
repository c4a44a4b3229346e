/*
 * Reads the server's discovery documents through three REST clients, rooted at /api, /apis and
 * /version, that share one transport. Results stay raw JSON; only the group list is reshaped, to
 * merge in the core group.
 */
#include "api/crd/client/gen/discovery.h"

namespace orvane::crd::gen {
namespace {
// Clears the group version, so that requests start at the bare path.
Result<std::shared_ptr<kube::RESTClient>> ClientAt(const kube::RestConfig& cfg, const std::string& path,
                                                   const std::shared_ptr<kube::Transport>& transport) {
  kube::RestConfig copy = cfg;
  copy.api_path = path;
  copy.group_version = {};
  if (copy.user_agent.empty()) copy.user_agent = kube::DefaultUserAgent();
  return kube::RESTClient::New(copy, transport);
}
}  // namespace

Result<std::shared_ptr<DiscoveryClient>> DiscoveryClient::NewForConfigAndClient(
    const kube::RestConfig& cfg, std::shared_ptr<kube::Transport> transport) {
  // Made once before the loop, so the three clients share it.
  if (!transport) {
    auto t = kube::Transport::New(cfg);
    if (!t) return Fail(t.error());
    transport = *t;
  }
  std::shared_ptr<DiscoveryClient> d(new DiscoveryClient());
  // Pairs each member with its root path; the first failure drops the half-built client.
  for (auto [slot, path] : {std::pair{&d->api_, "/api"}, {&d->apis_, "/apis"}, {&d->version_, "/version"}}) {
    auto c = ClientAt(cfg, path, transport);
    if (!c) return Fail(c.error());
    *slot = *c;
  }
  return d;
}

Result<kube::Object> DiscoveryClient::ServerGroups(const Context& ctx) const {
  auto groups = apis_->Get().Do(ctx);
  if (!groups) return groups;
  // The core group is told by /api's versions.
  if (auto core = api_->Get().Do(ctx); core && core->contains("versions")) {
    kube::Object g{{"name", ""}, {"versions", kube::Object::array()}};
    for (const auto& v : (*core)["versions"]) {
      // The core group has no name, so "v1" serves as both groupVersion and version.
      if (v.is_string()) g["versions"].push_back({{"groupVersion", v}, {"version", v}});
    }
    if (!g["versions"].empty()) g["preferredVersion"] = g["versions"][0];
    auto& list = (*groups)["groups"];
    // A missing or null "groups" becomes an array, which insert needs.
    if (!list.is_array()) list = kube::Object::array();
    list.insert(list.begin(), g);
  }
  return groups;
}

Result<kube::Object> DiscoveryClient::ServerResourcesForGroupVersion(const Context& ctx,
                                                                     const std::string& group_version) const {
  auto gv = kube::GroupVersion::Parse(group_version);
  // "v1" has no group and reads /api/v1; "apps/v1" reads /apis/apps/v1.
  if (gv.group.empty()) return api_->Get().Resource(gv.version).Do(ctx);
  return apis_->Get().Resource(gv.group).Name(gv.version).Do(ctx);
}

Result<kube::Object> DiscoveryClient::ServerVersion(const Context& ctx) const { return version_->Get().Do(ctx); }

}  // namespace orvane::crd::gen
