// The manager's cache: one shared informer per kind, made on first use and
// running from the manager's start. Reads of the controllers' client come
// from here.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/kube/informer.h"
#include "pkg/kube/lister.h"
#include "pkg/kube/rest_client.h"

namespace orvane::controller {

class Cache {
 public:
  using RESTClientFor = std::function<Result<std::shared_ptr<kube::RESTClient>>(const kube::GroupVersion&)>;
  Cache(RESTClientFor rest_for, kube::InformerOptions options = {});
  ~Cache();

  // The informer of a kind across all namespaces; started at once when the cache runs.
  Result<std::shared_ptr<kube::SharedIndexInformer>> GetInformer(const kube::ResourceInfo& info);
  // Starts every informer (and those made later) until `stop`.
  void Start(std::stop_token stop);
  void Stop();
  // Waits until every informer has synced, or ctx ends.
  bool WaitForCacheSync(const Context& ctx);
  bool Started() const;

 private:
  void Launch(const std::shared_ptr<kube::SharedIndexInformer>& inf);

  RESTClientFor rest_for_;
  kube::InformerOptions options_;
  mutable std::mutex mu_;
  std::map<kube::GroupVersionResource, std::shared_ptr<kube::SharedIndexInformer>> informers_;
  std::stop_source stop_;
  bool started_ = false;
  std::vector<std::jthread> threads_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace orvane::controller
