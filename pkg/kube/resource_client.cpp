/*
 * Turns each operation on a Kubernetes resource into one REST request. A request is built as a
 * chain, from verb, namespace and resource to name, subresource, query and body, and is sent by
 * the final Do, DoNoResult or Watch. Mistakes found while building, such as an empty name, come
 * back as the error of that last call. The methods are const and share one RESTClient.
 */
#include "pkg/kube/resource_client.h"

namespace orvane::kube {

namespace {
std::chrono::nanoseconds TimeoutOf(const ListOptions& o) {
  // Zero stands for no timeout, so an unset timeout_seconds and an explicit 0 look the same here;
  // ToQuery still tells them apart.
  if (!o.timeout_seconds) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(*o.timeout_seconds);
}
}  // namespace

ResourceClient::ResourceClient(std::shared_ptr<RESTClient> rest, ResourceInfo info, std::string ns)
    : rest_(std::move(rest)), info_(std::move(info)), ns_(std::move(ns)) {}

Request ResourceClient::Start(const std::string& verb) const {
  Request r = rest_->Verb(verb);
  if (info_.namespaced) r.Namespace(ns_);
  r.Resource(info_.gvr.resource);
  return r;
}

Object ResourceClient::WithTypeMeta(const Object& obj) const {
  // Objects made from C++ types may lack kind and apiVersion, so they are set from info_, on a
  // copy because obj is const.
  Object out = obj;
  meta::SetTypeMeta(out, info_.APIVersion(), info_.kind);
  return out;
}

Result<Object> ResourceClient::Get(const Context& ctx, const std::string& name, const GetOptions& opts) const {
  GetOptions o = opts;
  return Start("GET").Name(name).Params(ToQuery(o)).Do(ctx);
}

Result<Object> ResourceClient::List(const Context& ctx, const ListOptions& opts) const {
  ListOptions o = opts;
  return Start("GET").Params(ToQuery(o)).Timeout(TimeoutOf(o)).Do(ctx);
}

Result<std::shared_ptr<WatchStream>> ResourceClient::Watch(const Context& ctx, const ListOptions& opts) const {
  ListOptions o = opts;
  // The query parameter is what asks the server for a stream, so it is set whatever the caller
  // passed.
  o.watch = true;
  return Start("GET").Params(ToQuery(o)).Timeout(TimeoutOf(o)).Watch(ctx);
}

Result<Object> ResourceClient::Create(const Context& ctx, const Object& obj, const CreateOptions& opts) const {
  CreateOptions o = opts;
  return Start("POST").Params(ToQuery(o)).Body(WithTypeMeta(obj)).Do(ctx);
}

Result<Object> ResourceClient::Update(const Context& ctx, const Object& obj, const UpdateOptions& opts) const {
  UpdateOptions o = opts;
  // The name in the path is read from the object, so an object without one fails before sending.
  return Start("PUT").Name(meta::Name(obj)).Params(ToQuery(o)).Body(WithTypeMeta(obj)).Do(ctx);
}

Result<Object> ResourceClient::UpdateStatus(const Context& ctx, const Object& obj, const UpdateOptions& opts) const {
  UpdateOptions o = opts;
  return Start("PUT").Name(meta::Name(obj)).SubResource({"status"}).Params(ToQuery(o)).Body(WithTypeMeta(obj)).Do(ctx);
}

Result<void> ResourceClient::Delete(const Context& ctx, const std::string& name, const DeleteOptions& opts) const {
  return Start("DELETE").Name(name).Body(ToBody(opts)).DoNoResult(ctx);
}

Result<void> ResourceClient::DeleteCollection(const Context& ctx, const DeleteOptions& opts,
                                              const ListOptions& list_opts) const {
  ListOptions o = list_opts;
  // List options choose the objects through the query, while delete options travel in the body.
  return Start("DELETE").Params(ToQuery(o)).Timeout(TimeoutOf(o)).Body(ToBody(opts)).DoNoResult(ctx);
}

Result<Object> ResourceClient::Patch(const Context& ctx, const std::string& name, const std::string& patch_type,
                                     const std::string& data, const PatchOptions& opts,
                                     const std::vector<std::string>& subresources) const {
  PatchOptions o = opts;
  // Starts from the REST client's own Patch instead of Start, because the patch type has to become
  // the content type.
  Request r = rest_->Patch(patch_type);
  if (info_.namespaced) r.Namespace(ns_);
  r.Resource(info_.gvr.resource).Name(name);
  if (!subresources.empty()) r.SubResource(subresources);
  return r.Params(ToQuery(o)).Body(data).Do(ctx);
}

}  // namespace orvane::kube
