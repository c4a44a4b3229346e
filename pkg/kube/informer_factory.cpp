/*
 * Keeps one informer for each type key and runs the started ones on detached threads.
 * RegisterResource maps a resource to a type key and a maker; ForResource looks that up and goes
 * through InformerFor, so both ways in share the same informer. An informer made after Start stays
 * idle until Start is called again.
 */
#include "pkg/kube/informer_factory.h"

#include <thread>

#include "pkg/base/gofmt.h"

namespace orvane::kube {

SharedInformerFactory::SharedInformerFactory(std::chrono::nanoseconds default_resync,
                                             std::map<std::string, std::chrono::nanoseconds> custom_resync)
    : default_resync_(default_resync), custom_resync_(std::move(custom_resync)) {}

std::shared_ptr<SharedIndexInformer> SharedInformerFactory::InformerFor(const std::string& type_key,
                                                                        const NewInformerFunc& make) {
  // Held while `make` runs, so a maker that calls back into InformerFor, Start or WaitForCacheSync
  // would deadlock.
  std::lock_guard lock(lock_);
  auto it = informers_.find(type_key);
  if (it != informers_.end()) return it->second;
  auto resync = default_resync_;
  if (auto c = custom_resync_.find(type_key); c != custom_resync_.end()) resync = c->second;
  auto informer = make(resync);
  informers_[type_key] = informer;
  return informer;
}

void SharedInformerFactory::Start(std::stop_token stop) {
  std::lock_guard lock(lock_);
  for (auto& [key, informer] : informers_) {
    // A missing key reads as false, so a repeated Start skips running informers and picks up new
    // ones.
    if (started_informers_[key]) continue;
    // The task holds the informer; the factory keeps no handle on it.
    std::thread([informer, stop] { informer->Run(stop); }).detach();
    started_informers_[key] = true;
  }
}

std::map<std::string, bool> SharedInformerFactory::WaitForCacheSync(std::stop_token stop) {
  std::map<std::string, std::shared_ptr<SharedIndexInformer>> started;
  {
    std::lock_guard lock(lock_);
    for (auto& [key, informer] : informers_) {
      auto s = started_informers_.find(key);
      if (s != started_informers_.end() && s->second) started[key] = informer;
    }
  }
  std::map<std::string, bool> out;
  // `kube::` is needed because the member of the same name hides the free function.
  for (auto& [key, informer] : started) out[key] = kube::WaitForCacheSync(stop, {informer});
  return out;
}

void SharedInformerFactory::RegisterResource(const GroupVersionResource& gvr, const std::string& type_key,
                                             NewInformerFunc make) {
  std::lock_guard lock(resources_mu_);
  resources_[gvr] = {type_key, std::move(make)};
}

Result<GenericInformer> SharedInformerFactory::ForResource(const GroupVersionResource& gvr) {
  std::pair<std::string, NewInformerFunc> entry;
  {
    std::lock_guard lock(resources_mu_);
    auto it = resources_.find(gvr);
    if (it == resources_.end()) return Fail(gofmt::Sprintf("no informer found for %v", gvr));
    // Copied out so that resources_mu_ is released before InformerFor takes lock_ and runs the
    // maker.
    entry = it->second;
  }
  return GenericInformer(InformerFor(entry.first, entry.second), gvr.GR());
}

}  // namespace orvane::kube
