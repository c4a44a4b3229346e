// The typed client of one kind: the nine operations of the Kubernetes API
// conventions (UpdateStatus only on kinds with the status sub-resource),
// each one request over the group's shared REST client, with responses
// decoded through the clientset's scheme. A value type: accessors make one
// per call, and copies share the REST client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/crd/client/gen/codec.h"
#include "pkg/base/context.h"
#include "pkg/kube/resource_client.h"

namespace orvane::crd::gen {

template <class K>
class TypedClient {
 public:
  using Traits = KindTraits<K>;
  using ListType = typename Traits::List;

  // `ns` only for namespaced kinds; empty addresses every namespace.
  TypedClient(std::shared_ptr<kube::RESTClient> rest, const kube::Scheme* scheme, std::string ns = "")
      : rest_(std::move(rest)), scheme_(scheme), ns_(Traits::kNamespaced ? std::move(ns) : std::string()) {}

  Result<K> Get(const Context& ctx, const std::string& name, const kube::GetOptions& o = {}) const {
    if (!rest_) return Fail(Absent());
    return DecodeOne(Untyped().Get(ctx, name, o));
  }
  Result<ListType> List(const Context& ctx, const kube::ListOptions& o = {}) const {
    if (!rest_) return Fail(Absent());
    auto r = Untyped().List(ctx, o);
    if (!r) return Fail(r.error());
    return DecodeList<K>(*scheme_, *r);
  }
  Result<std::shared_ptr<kube::WatchStream>> Watch(const Context& ctx, const kube::ListOptions& o = {}) const {
    if (!rest_) return Fail(Absent());
    return Untyped().Watch(ctx, o);
  }
  Result<K> Create(const Context& ctx, const K& obj, const kube::CreateOptions& o = {}) const {
    if (!rest_) return Fail(Absent());
    return DecodeOne(Untyped().Create(ctx, kube::Object(obj), o));
  }
  Result<K> Update(const Context& ctx, const K& obj, const kube::UpdateOptions& o = {}) const {
    if (!rest_) return Fail(Absent());
    return DecodeOne(Untyped().Update(ctx, kube::Object(obj), o));
  }
  Result<K> UpdateStatus(const Context& ctx, const K& obj, const kube::UpdateOptions& o = {}) const
    requires HasStatusSubresource<K>
  {
    if (!rest_) return Fail(Absent());
    return DecodeOne(Untyped().UpdateStatus(ctx, kube::Object(obj), o));
  }
  Result<void> Delete(const Context& ctx, const std::string& name, const kube::DeleteOptions& o = {}) const {
    if (!rest_) return Fail(Absent());
    return Untyped().Delete(ctx, name, o);
  }
  Result<void> DeleteCollection(const Context& ctx, const kube::DeleteOptions& o = {},
                                const kube::ListOptions& lo = {}) const {
    if (!rest_) return Fail(Absent());
    return Untyped().DeleteCollection(ctx, o, lo);
  }
  Result<K> Patch(const Context& ctx, const std::string& name, const std::string& patch_type, const std::string& data,
                  const kube::PatchOptions& o = {}, const std::vector<std::string>& subresources = {}) const {
    if (!rest_) return Fail(Absent());
    return DecodeOne(Untyped().Patch(ctx, name, patch_type, data, o, subresources));
  }

  // The same requests on JSON objects (what the informers list and watch with).
  kube::ResourceClient Untyped() const { return kube::ResourceClient(rest_, Traits::Info(), ns_); }
  const std::shared_ptr<kube::RESTClient>& RESTClient() const { return rest_; }
  const std::string& ns() const { return ns_; }

 private:
  static Error Absent() { return Error("the client has no REST client"); }
  Result<K> DecodeOne(Result<kube::Object> r) const {
    if (!r) return Fail(r.error());
    return Decode<K>(*scheme_, *r);
  }

  std::shared_ptr<kube::RESTClient> rest_;
  const kube::Scheme* scheme_;
  std::string ns_;
};

}  // namespace orvane::crd::gen
