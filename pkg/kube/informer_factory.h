// The core of a shared informer factory: at most one informer per object
// type, started once each, with a wait for their caches. Typed factories of
// other packages hold one of these and add their accessors.
//
// Locking: one mutex guards the informer and started tables (and the reading
// of the resync periods). InformerFor and Start hold it for their whole run,
// so two requests for one type get one informer and no informer starts
// twice; WaitForCacheSync holds it only while copying the started informers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "pkg/base/result.h"
#include "pkg/kube/informer.h"
#include "pkg/kube/lister.h"

namespace orvane::kube {

using NewInformerFunc = std::function<std::shared_ptr<SharedIndexInformer>(std::chrono::nanoseconds resync)>;

// An informer with the generic lister over its cache.
class GenericInformer {
 public:
  GenericInformer(std::shared_ptr<SharedIndexInformer> informer, GroupResource resource)
      : informer_(std::move(informer)), resource_(std::move(resource)) {}
  const std::shared_ptr<SharedIndexInformer>& Informer() const { return informer_; }
  GenericLister Lister() const { return GenericLister(informer_->GetIndexer(), resource_); }

 private:
  std::shared_ptr<SharedIndexInformer> informer_;
  GroupResource resource_;
};

class SharedInformerFactory {
 public:
  explicit SharedInformerFactory(std::chrono::nanoseconds default_resync = {},
                                 std::map<std::string, std::chrono::nanoseconds> custom_resync = {});

  // The informer of `type_key`, made by `make` on the first request only.
  std::shared_ptr<SharedIndexInformer> InformerFor(const std::string& type_key, const NewInformerFunc& make);

  // Starts every registered informer not started yet; each runs on a task of
  // its own until `stop` is requested (a default token never is).
  void Start(std::stop_token stop = {});

  // Waits for each started informer's cache (or for `stop`); type -> synced.
  std::map<std::string, bool> WaitForCacheSync(std::stop_token stop = {});

  // Makes a group version resource known to ForResource.
  void RegisterResource(const GroupVersionResource& gvr, const std::string& type_key, NewInformerFunc make);
  // The informer of a registered resource (registered with the factory on
  // first use), or "no informer found for %v".
  Result<GenericInformer> ForResource(const GroupVersionResource& gvr);

 private:
  std::mutex lock_;
  std::chrono::nanoseconds default_resync_;
  std::map<std::string, std::chrono::nanoseconds> custom_resync_;
  std::map<std::string, std::shared_ptr<SharedIndexInformer>> informers_;
  std::map<std::string, bool> started_informers_;

  std::mutex resources_mu_;
  std::map<GroupVersionResource, std::pair<std::string, NewInformerFunc>> resources_;
};

}  // namespace orvane::kube
