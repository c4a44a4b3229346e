/*
 * Keeps one informer per resource, created on first request, and runs each on a thread of its own.
 * Requests made before Start only fill the map; Start launches those, and later ones launch at
 * once. A single stop source, also triggered by the token given to Start, ends the informers, and
 * Stop joins their threads.
 */
#include "pkg/controller/cache.h"

namespace orvane::controller {

Cache::Cache(RESTClientFor rest_for, kube::InformerOptions options)
    : rest_for_(std::move(rest_for)), options_(options) {}

Cache::~Cache() { Stop(); }

Result<std::shared_ptr<kube::SharedIndexInformer>> Cache::GetInformer(const kube::ResourceInfo& info) {
  std::lock_guard lock(mu_);
  auto it = informers_.find(info.gvr);
  if (it != informers_.end()) return it->second;
  auto rest = rest_for_(info.gvr.GV());
  if (!rest) return Fail(rest.error());
  auto inf = kube::NewFilteredInformer(kube::ResourceClient(*rest, info, ""), {}, kube::NamespaceIndexers(), nullptr,
                                       options_);
  informers_[info.gvr] = inf;
  if (started_) Launch(inf);
  return inf;
}

void Cache::Launch(const std::shared_ptr<kube::SharedIndexInformer>& inf) {
  threads_.emplace_back([inf, token = stop_.get_token()] { inf->Run(token); });
}

void Cache::Start(std::stop_token stop) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // The caller's token stops the cache too.
  link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([src = stop_]() mutable { src.request_stop(); }));
  for (auto& [gvr, inf] : informers_) Launch(inf);
}

void Cache::Stop() {
  std::vector<std::jthread> threads;
  {
    // Only the swap happens under the lock. Joining while holding it would deadlock with an
    // informer thread that needs the cache before it can end.
    std::lock_guard lock(mu_);
    stop_.request_stop();
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

bool Cache::WaitForCacheSync(const Context& ctx) {
  std::vector<std::shared_ptr<kube::SharedIndexInformer>> all;
  {
    // Waits on a copy, so GetInformer is not blocked meanwhile; informers added after this point
    // are not waited for.
    std::lock_guard lock(mu_);
    for (auto& [gvr, inf] : informers_) all.push_back(inf);
  }
  for (auto& inf : all) {
    while (!inf->HasSynced()) {
      if (ctx.Done() || stop_.stop_requested()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

bool Cache::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace orvane::controller
