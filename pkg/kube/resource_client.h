// Clients of one resource: ResourceClient works on JSON objects, and
// TypedClient<T, TList> converts to and from a kind's C++ types (anything
// with to_json/from_json). Each operation is one request of the Kubernetes API
// conventions; nothing is cached, retried or logged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/result.h"
#include "pkg/kube/object.h"
#include "pkg/kube/options.h"
#include "pkg/kube/rest_client.h"
#include "pkg/kube/watch.h"

namespace orvane::kube {

// What a client needs to know of a kind.
struct ResourceInfo {
  GroupVersionResource gvr;
  std::string kind;       // "Widget"
  bool namespaced = false;
  bool has_status = false;  // has the status sub-resource
  GroupResource GR() const { return gvr.GR(); }
  // Text such as "example.test/v1", which is written into the bodies of create and update.
  std::string APIVersion() const { return gvr.GV().String(); }
};

// Untyped client bound to one resource and one namespace. Copies, including those from
// InNamespace, share the RESTClient.
class ResourceClient {
 public:
  // `ns` is used only for namespaced kinds; empty means all namespaces.
  ResourceClient(std::shared_ptr<RESTClient> rest, ResourceInfo info, std::string ns = "");

  Result<Object> Get(const Context& ctx, const std::string& name, const GetOptions& opts = {}) const;
  Result<Object> List(const Context& ctx, const ListOptions& opts = {}) const;
  Result<std::shared_ptr<WatchStream>> Watch(const Context& ctx, const ListOptions& opts = {}) const;
  // obj need not carry kind or apiVersion; they are filled in from info_ on a copy.
  Result<Object> Create(const Context& ctx, const Object& obj, const CreateOptions& opts = {}) const;
  Result<Object> Update(const Context& ctx, const Object& obj, const UpdateOptions& opts = {}) const;
  Result<Object> UpdateStatus(const Context& ctx, const Object& obj, const UpdateOptions& opts = {}) const;
  Result<void> Delete(const Context& ctx, const std::string& name, const DeleteOptions& opts = {}) const;
  // opts go into the body and list_opts into the query; with default list_opts no selector narrows
  // the collection.
  Result<void> DeleteCollection(const Context& ctx, const DeleteOptions& opts = {},
                                const ListOptions& list_opts = {}) const;
  // data must already be in the format that patch_type names; it is not converted here.
  Result<Object> Patch(const Context& ctx, const std::string& name, const std::string& patch_type,
                       const std::string& data, const PatchOptions& opts = {},
                       const std::vector<std::string>& subresources = {}) const;

  const ResourceInfo& info() const { return info_; }
  const std::string& ns() const { return ns_; }
  const std::shared_ptr<RESTClient>& rest() const { return rest_; }
  // The same client for another namespace.
  ResourceClient InNamespace(const std::string& ns) const { return ResourceClient(rest_, info_, ns); }

 private:
  Request Start(const std::string& verb) const;
  Object WithTypeMeta(const Object& obj) const;

  std::shared_ptr<RESTClient> rest_;
  ResourceInfo info_;
  std::string ns_;
};

// Turns an untyped result into T. An error passes through, and an exception from T's from_json
// becomes an error, so a badly shaped answer does not throw at the caller. After a write, a
// decoding error concerns the response alone: the server may already have stored the change.
template <class T>
Result<T> DecodeAs(Result<Object> r) {
  if (!r) return Fail(r.error());
  try {
    return r->template get<T>();
  } catch (const std::exception& e) {
    return Fail(gofmt::Sprintf("unable to decode the response: %s", e.what()));
  }
}

// An Object is already JSON and is returned as it is; other types go through their to_json. The
// choice is made at compile time, so just the branch that fits T is instantiated.
template <class T>
Object EncodeObject(const T& obj) {
  if constexpr (std::is_same_v<T, Object>) {
    return obj;
  } else {
    return Object(obj);
  }
}

// Typed layer over ResourceClient: arguments are encoded with to_json, the untyped client sends
// the request, and the answer is decoded with from_json. T needs both conversions for create and
// update, while TList is only read, so from_json is enough for it.
template <class T, class TList>
class TypedClient {
 public:
  TypedClient(std::shared_ptr<RESTClient> rest, ResourceInfo info, std::string ns = "")
      : c_(std::move(rest), std::move(info), std::move(ns)) {}
  explicit TypedClient(ResourceClient c) : c_(std::move(c)) {}

  Result<T> Get(const Context& ctx, const std::string& name, const GetOptions& o = {}) const {
    return DecodeAs<T>(c_.Get(ctx, name, o));
  }
  Result<TList> List(const Context& ctx, const ListOptions& o = {}) const { return DecodeAs<TList>(c_.List(ctx, o)); }
  // The stream is handed on as it is, with JSON objects in its events; turning them into T is left
  // to the caller.
  Result<std::shared_ptr<WatchStream>> Watch(const Context& ctx, const ListOptions& o = {}) const {
    return c_.Watch(ctx, o);
  }
  Result<T> Create(const Context& ctx, const T& obj, const CreateOptions& o = {}) const {
    return DecodeAs<T>(c_.Create(ctx, EncodeObject(obj), o));
  }
  Result<T> Update(const Context& ctx, const T& obj, const UpdateOptions& o = {}) const {
    return DecodeAs<T>(c_.Update(ctx, EncodeObject(obj), o));
  }
  Result<T> UpdateStatus(const Context& ctx, const T& obj, const UpdateOptions& o = {}) const {
    return DecodeAs<T>(c_.UpdateStatus(ctx, EncodeObject(obj), o));
  }
  Result<void> Delete(const Context& ctx, const std::string& name, const DeleteOptions& o = {}) const {
    return c_.Delete(ctx, name, o);
  }
  Result<void> DeleteCollection(const Context& ctx, const DeleteOptions& o = {}, const ListOptions& lo = {}) const {
    return c_.DeleteCollection(ctx, o, lo);
  }
  // data is ready-made text, so T is not encoded; the answer is decoded as T even when a
  // subresource is patched.
  Result<T> Patch(const Context& ctx, const std::string& name, const std::string& patch_type,
                  const std::string& data, const PatchOptions& o = {},
                  const std::vector<std::string>& subresources = {}) const {
    return DecodeAs<T>(c_.Patch(ctx, name, patch_type, data, o, subresources));
  }

  // Gives access to the JSON answers, for instance to read fields that T does not model.
  const ResourceClient& untyped() const { return c_; }

 private:
  ResourceClient c_;
};

}  // namespace orvane::kube
