// The controllers' client: reads come from the manager's cache (informers),
// writes go straight to the API server. Objects are JSON documents that
// carry their apiVersion and kind; the scheme finds each kind's resource.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/controller/cache.h"
#include "pkg/controller/metrics.h"
#include "pkg/kube/options.h"
#include "pkg/kube/resource_client.h"
#include "pkg/kube/scheme.h"
#include "pkg/kube/selector.h"

namespace orvane::controller {

class Client {
 public:
  Client(std::shared_ptr<kube::Scheme> scheme, std::shared_ptr<Cache> cache, Cache::RESTClientFor rest_for);

  // From the cache (waiting for the kind's first list, bounded by ctx); a
  // copy of the cached object with apiVersion and kind set.
  Result<kube::Object> Get(const Context& ctx, const kube::GroupVersionKind& gvk, const std::string& ns,
                           const std::string& name);
  // From the cache; `ns` empty lists every namespace.
  Result<std::vector<kube::Object>> List(const Context& ctx, const kube::GroupVersionKind& gvk,
                                         const std::string& ns = "", const kube::LabelSelector& selector = {});

  // Straight to the API server.
  Result<kube::Object> GetDirect(const Context& ctx, const kube::GroupVersionKind& gvk, const std::string& ns,
                                 const std::string& name);
  Result<kube::Object> Create(const Context& ctx, const kube::Object& obj, const kube::CreateOptions& o = {});
  Result<kube::Object> Update(const Context& ctx, const kube::Object& obj, const kube::UpdateOptions& o = {});
  Result<kube::Object> Patch(const Context& ctx, const kube::Object& obj, const std::string& patch_type,
                             const std::string& data, const kube::PatchOptions& o = {});
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const kube::DeleteOptions& o = {});

  // Writes of the status sub-resource.
  class StatusWriter {
   public:
    explicit StatusWriter(Client& c) : c_(c) {}
    Result<kube::Object> Update(const Context& ctx, const kube::Object& obj, const kube::UpdateOptions& o = {});
    Result<kube::Object> Patch(const Context& ctx, const kube::Object& obj, const std::string& patch_type,
                               const std::string& data, const kube::PatchOptions& o = {});

   private:
    Client& c_;
  };
  StatusWriter Status() { return StatusWriter(*this); }

  // Whether `obj`'s status is one this client wrote last for that object
  // (as sent, or as the server answered it): an update event that carries
  // it is this client's own write coming back, not an edit by someone else.
  // `kind` names obj's kind (the informers' objects need not carry it).
  bool WroteStatus(const std::string& kind, const kube::Object& obj) const;

  // A direct client of one kind in one namespace.
  Result<kube::ResourceClient> ResourceFor(const kube::ResourceInfo& info, const std::string& ns);
  const std::shared_ptr<kube::Scheme>& scheme() const { return scheme_; }

  // Counts every write sent through this client (attempted, whatever the
  // answer) as controller_client_writes_total{verb} on `metrics`: a
  // controller that writes only what changed shows it there.
  void CountWritesIn(std::shared_ptr<MetricsRegistry> metrics) { metrics_ = std::move(metrics); }

 private:
  void CountWrite(const char* verb);
  Result<kube::ResourceClient> ForObject(const kube::Object& obj);
  // Called before a status write (answer null) and after it.
  void RememberStatus(const kube::Object& sent, const Result<kube::Object>* answer);

  std::shared_ptr<kube::Scheme> scheme_;
  std::shared_ptr<Cache> cache_;
  Cache::RESTClientFor rest_for_;
  std::shared_ptr<MetricsRegistry> metrics_;
  // Per object (kind, namespace, name): the status last sent and the one
  // the server stored.
  mutable std::mutex written_mu_;
  std::unordered_map<std::string, std::pair<nlohmann::json, nlohmann::json>> written_;
};

// Makes `owner` the controlling owner of `obj` (an owner reference with the
// controller flag). Fails when `obj` already has another controller, or when
// the owner is namespaced and `obj` is cluster-scoped or in another namespace.
Result<void> SetControllerReference(const kube::Object& owner, kube::Object& obj, const kube::Scheme& scheme);

}  // namespace orvane::controller
