/*
 * Gives controllers one client for reads and writes. Kinds are resolved through the scheme; Get
 * and List are answered from the cache's informers once the cache has started and by the API
 * server before that, while writes go to the server and are counted by verb. Status updates are
 * also remembered per object, so that WroteStatus can recognise a status this client wrote.
 * SetControllerReference stands apart and only edits the object it is given.
 */
#include "pkg/controller/client.h"

#include "pkg/base/gofmt.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller {

Client::Client(std::shared_ptr<kube::Scheme> scheme, std::shared_ptr<Cache> cache, Cache::RESTClientFor rest_for)
    : scheme_(std::move(scheme)), cache_(std::move(cache)), rest_for_(std::move(rest_for)) {}

Result<kube::ResourceClient> Client::ResourceFor(const kube::ResourceInfo& info, const std::string& ns) {
  auto rest = rest_for_(info.gvr.GV());
  if (!rest) return Fail(rest.error());
  // The namespace is ignored for cluster-scoped kinds, so callers can pass on whatever they have.
  return kube::ResourceClient(*rest, info, info.namespaced ? ns : "");
}

Result<kube::ResourceClient> Client::ForObject(const kube::Object& obj) {
  auto info = scheme_->ForObject(obj);
  if (!info) return Fail(info.error());
  return ResourceFor(*info, kube::meta::Namespace(obj));
}

Result<kube::Object> Client::Get(const Context& ctx, const kube::GroupVersionKind& gvk, const std::string& ns,
                                 const std::string& name) {
  auto info = scheme_->ForKind(gvk);
  if (!info) return Fail(info.error());
  if (!cache_->Started()) return GetDirect(ctx, gvk, ns, name);
  auto inf = cache_->GetInformer(*info);
  if (!inf) return Fail(inf.error());
  // GetInformer may just have created this informer. Reading its index before the first sync would
  // report existing objects as not found, so the call waits, until `ctx` ends at the latest.
  while (!(*inf)->HasSynced()) {
    if (ctx.Done()) return Fail(ctx.Err());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto obj = (*inf)->GetIndexer()->GetByKey(kube::ObjectKey(info->namespaced ? ns : "", name));
  if (!obj) return Fail(kube::NewNotFound(info->GR(), name));
  // The index shares its objects with other readers, so the type is set on a copy, which the
  // caller may then change freely.
  kube::Object out = *obj;
  kube::meta::SetTypeMeta(out, info->APIVersion(), info->kind);
  return out;
}

Result<std::vector<kube::Object>> Client::List(const Context& ctx, const kube::GroupVersionKind& gvk,
                                               const std::string& ns, const kube::LabelSelector& selector) {
  auto info = scheme_->ForKind(gvk);
  if (!info) return Fail(info.error());
  std::vector<kube::ObjectPtr> objs;
  if (!cache_->Started()) {
    auto c = ResourceFor(*info, ns);
    if (!c) return Fail(c.error());
    kube::ListOptions o;
    o.label_selector = selector.String();
    auto lst = c->List(ctx, o);
    if (!lst) return Fail(lst.error());
    // An answer without an `items` array gives an empty list, not an error.
    if (lst->contains("items") && (*lst)["items"].is_array()) {
      for (auto& item : (*lst)["items"]) objs.push_back(std::make_shared<const kube::Object>(item));
    }
  } else {
    auto inf = cache_->GetInformer(*info);
    if (!inf) return Fail(inf.error());
    while (!(*inf)->HasSynced()) {
      if (ctx.Done()) return Fail(ctx.Err());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto lister = kube::GenericLister((*inf)->GetIndexer(), info->GR());
    auto r = lister.ByNamespace(ns).List(selector);
    if (!r) return Fail(r.error());
    objs = std::move(*r);
  }
  std::vector<kube::Object> out;
  out.reserve(objs.size());
  for (const auto& o : objs) {
    // Copied for the same reason as in Get; both sources then return objects that carry their
    // apiVersion and kind.
    out.push_back(*o);
    kube::meta::SetTypeMeta(out.back(), info->APIVersion(), info->kind);
  }
  return out;
}

// Asks the API server even while the cache runs, so the answer does not depend on how far an
// informer has caught up.
Result<kube::Object> Client::GetDirect(const Context& ctx, const kube::GroupVersionKind& gvk, const std::string& ns,
                                       const std::string& name) {
  auto info = scheme_->ForKind(gvk);
  if (!info) return Fail(info.error());
  auto c = ResourceFor(*info, ns);
  if (!c) return Fail(c.error());
  return c->Get(ctx, name);
}

Result<kube::Object> Client::Create(const Context& ctx, const kube::Object& obj, const kube::CreateOptions& o) {
  // Counted before the kind is resolved, as in the other writes, so the metric counts attempts,
  // including failed ones.
  CountWrite("create");
  auto c = ForObject(obj);
  if (!c) return Fail(c.error());
  return c->Create(ctx, obj, o);
}

Result<kube::Object> Client::Update(const Context& ctx, const kube::Object& obj, const kube::UpdateOptions& o) {
  CountWrite("update");
  auto c = ForObject(obj);
  if (!c) return Fail(c.error());
  return c->Update(ctx, obj, o);
}

Result<kube::Object> Client::Patch(const Context& ctx, const kube::Object& obj, const std::string& patch_type,
                                   const std::string& data, const kube::PatchOptions& o) {
  CountWrite("patch");
  auto c = ForObject(obj);
  if (!c) return Fail(c.error());
  return c->Patch(ctx, kube::meta::Name(obj), patch_type, data, o);
}

Result<void> Client::Delete(const Context& ctx, const kube::Object& obj, const kube::DeleteOptions& o) {
  CountWrite("delete");
  auto c = ForObject(obj);
  if (!c) return Fail(c.error());
  return c->Delete(ctx, kube::meta::Name(obj), o);
}

void Client::CountWrite(const char* verb) {
  // Without a metrics sink, writes go uncounted.
  if (metrics_) metrics_->CounterAdd("controller_client_writes_total", {{"verb", verb}});
}

namespace {
// Gives for example "Pod/default/web"; for a cluster-scoped object the middle part is empty, as in
// "Node//n1".
std::string WrittenKey(const std::string& kind, const kube::Object& obj) {
  return kind + "/" + kube::meta::Namespace(obj) + "/" + kube::meta::Name(obj);
}
// Returns a reference into `obj`, valid only as long as that object, or a shared null when it has
// no status.
const nlohmann::json& StatusOf(const kube::Object& obj) {
  static const nlohmann::json none;
  auto it = obj.find("status");
  return it == obj.end() ? none : *it;
}
}  // namespace

// StatusWriter::Update calls this twice: with no answer before the write, then with the server's
// answer. An entry pairs the status sent with the status the server returned. The first call
// replaces only the sent half, so the previous answer is still recognised while the new write is
// under way.
void Client::RememberStatus(const kube::Object& sent, const Result<kube::Object>* answer) {
  auto info = scheme_->ForObject(sent);
  if (!info) return;
  const std::string key = WrittenKey(info->kind, sent);
  std::lock_guard lock(written_mu_);
  if (answer == nullptr) {
    // Before the write: its event may come back before its answer does.
    written_[key].first = StatusOf(sent);
  } else if (!*answer) {
    // Nothing was stored (a conflict, the server away): forget the write.
    written_.erase(key);
  } else {
    // The server may store something other than what was sent, for instance after dropping unknown
    // fields, so both forms are kept.
    written_[key] = {StatusOf(sent), StatusOf(**answer)};
  }
}

// Compares whole statuses by content, not by resource version. An object with no remembered write
// is never a match.
bool Client::WroteStatus(const std::string& kind, const kube::Object& obj) const {
  std::lock_guard lock(written_mu_);
  auto it = written_.find(WrittenKey(kind, obj));
  if (it == written_.end()) return false;
  const auto& status = StatusOf(obj);
  return status == it->second.first || status == it->second.second;
}

Result<kube::Object> Client::StatusWriter::Update(const Context& ctx, const kube::Object& obj,
                                                  const kube::UpdateOptions& o) {
  c_.CountWrite("update_status");
  auto c = c_.ForObject(obj);
  if (!c) return Fail(c.error());
  // Comes after the kind is resolved, so a write that is never sent leaves no entry; the call
  // after the write completes the entry or erases it.
  c_.RememberStatus(obj, nullptr);
  auto written = c->UpdateStatus(ctx, obj, o);
  c_.RememberStatus(obj, &written);
  return written;
}

Result<kube::Object> Client::StatusWriter::Patch(const Context& ctx, const kube::Object& obj,
                                                 const std::string& patch_type, const std::string& data,
                                                 const kube::PatchOptions& o) {
  c_.CountWrite("patch_status");
  auto c = c_.ForObject(obj);
  if (!c) return Fail(c.error());
  // The last argument directs the patch to the status subresource instead of the object itself.
  return c->Patch(ctx, kube::meta::Name(obj), patch_type, data, o, {"status"});
}

// Makes `owner` the controller of `obj`, in memory only; the caller still has to write the object.
// A cluster-scoped owner may own objects anywhere, a namespaced one only those in its own
// namespace.
Result<void> SetControllerReference(const kube::Object& owner, kube::Object& obj, const kube::Scheme& scheme) {
  auto owner_info = scheme.ForObject(owner);
  if (!owner_info) return Fail(owner_info.error());
  std::string owner_ns = kube::meta::Namespace(owner);
  if (owner_info->namespaced) {
    std::string obj_ns = kube::meta::Namespace(obj);
    if (obj_ns.empty()) {
      return Fail(gofmt::Sprintf("cluster-scoped resource must not have a namespace-scoped owner, owner's namespace %s",
                                 owner_ns));
    }
    if (obj_ns != owner_ns) {
      return Fail(gofmt::Sprintf("cross-namespace owner references are disallowed, owner's namespace %s, obj's namespace %s",
                                 owner_ns, obj_ns));
    }
  }
  kube::OwnerReference ref{owner_info->APIVersion(), owner_info->kind, kube::meta::Name(owner),
                           kube::meta::UID(owner), true, true};
  auto refs = kube::meta::OwnerReferences(obj);
  auto owner_gv = kube::GroupVersion::Parse(ref.api_version);
  bool replaced = false;
  for (auto& r : refs) {
    auto gv = kube::GroupVersion::Parse(r.api_version);
    // The version is left out, so a reference made as apps/v1beta1 still matches an owner now seen
    // as apps/v1. The UID is not compared either: an owner recreated under the same name replaces
    // its old reference and brings its new UID.
    bool same = gv.group == owner_gv.group && r.kind == ref.kind && r.name == ref.name;
    // An object may have only one controller. `refs` is a copy, so failing here leaves `obj`
    // unchanged.
    if (r.controller && !same) {
      return Fail(gofmt::Sprintf("Object %s/%s is already owned by another %s controller %s",
                                 kube::meta::Namespace(obj), kube::meta::Name(obj), r.kind, r.name));
    }
    if (same) {
      r = ref;
      replaced = true;
    }
  }
  if (!replaced) refs.push_back(ref);
  // The only change to `obj`, made once all checks have passed; references to other,
  // non-controller owners are kept.
  kube::meta::SetOwnerReferences(obj, refs);
  return Ok();
}

}  // namespace orvane::controller
