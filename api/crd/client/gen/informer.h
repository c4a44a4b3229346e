// Informers of the custom-resource kinds and the shared informer factory
// they come from. A factory keeps at most one informer per kind and version
// (keyed by the kind's type name, "*v1alpha1.Workspace"), made on the first
// request; its locking is kube::SharedInformerFactory's: one mutex over the
// informer and started tables, held for all of InformerFor and Start and
// only while copying in WaitForCacheSync.
//
// `Client` is a clientset with `For<K>(namespace)` (the kind's typed client)
// and `Scheme()` (the scheme the listers decode with).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "api/crd/client/gen/lister.h"
#include "api/crd/client/gen/typed_client.h"
#include "pkg/kube/informer.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/informer_factory.h"
#include "pkg/klog/klog.h"

namespace orvane::crd::gen {

// Decodes each cached object into K once per change, through the scheme.
// An object that does not decode (a kind the scheme does not know, a member
// of the wrong type) is left out of the typed views, so of every cache built
// from the listers; that is logged at error level once per change, naming
// the object.
template <class K>
kube::TypedDecoder SchemeDecoder(const kube::Scheme* scheme) {
  return [scheme](const kube::Object& obj) -> std::shared_ptr<const void> {
    auto k = Decode<K>(*scheme, obj);
    if (!k) {
      klog::Error(gofmt::Sprintf("%s %q cannot be decoded and is left out of the cache: %v",
                                 KindTraits<K>::Info().kind, kube::ObjectKey(obj), k.error().text()));
      return nullptr;
    }
    return std::make_shared<const K>(std::move(*k));
  };
}

// An informer that lists and watches through the kind's typed client of
// `client`, in `ns` (namespaced kinds; all namespaces when empty), calling
// `tweak` on every list and watch call's own options.
template <class K, class Client>
std::shared_ptr<kube::SharedIndexInformer> NewFilteredInformer(const Client& client, const std::string& ns,
                                                               std::chrono::nanoseconds resync, kube::Indexers indexers,
                                                               kube::TweakListOptionsFunc tweak) {
  auto typed = client.template For<K>(ns);
  kube::InformerOptions options;
  options.decoder = SchemeDecoder<K>(client.Scheme());
  return std::make_shared<kube::SharedIndexInformer>(kube::NewListWatch(typed.Untyped(), std::move(tweak)),
                                                     KindTraits<K>::TypeName(), resync, std::move(indexers), options);
}

struct FactoryOptions {
  std::string ns;  // empty: all namespaces
  kube::TweakListOptionsFunc tweak;
  std::map<std::string, std::chrono::nanoseconds> custom_resync;  // type name -> period
};
using SharedInformerOption = std::function<void(FactoryOptions&)>;

inline SharedInformerOption WithNamespace(std::string ns) {
  return [ns = std::move(ns)](FactoryOptions& o) { o.ns = ns; };
}
inline SharedInformerOption WithTweakListOptions(kube::TweakListOptionsFunc tweak) {
  return [tweak = std::move(tweak)](FactoryOptions& o) { o.tweak = tweak; };
}
inline SharedInformerOption WithCustomResyncConfig(std::map<std::string, std::chrono::nanoseconds> periods) {
  return [periods = std::move(periods)](FactoryOptions& o) {
    for (const auto& [k, v] : periods) o.custom_resync[k] = v;
  };
}

template <class Client>
class InformerFactory {
 public:
  using ClientPtr = std::shared_ptr<const Client>;
  using NewInformerFunc =
      std::function<std::shared_ptr<kube::SharedIndexInformer>(const ClientPtr&, std::chrono::nanoseconds)>;

  InformerFactory(ClientPtr client, std::chrono::nanoseconds default_resync,
                  const std::vector<SharedInformerOption>& options)
      : InformerFactory(std::move(client), default_resync, Apply(options)) {}
  virtual ~InformerFactory() = default;

  // The informer of `type_name`, made by `make` on the first request only.
  std::shared_ptr<kube::SharedIndexInformer> InformerFor(const std::string& type_name, const NewInformerFunc& make) {
    return core_.InformerFor(type_name, [&](std::chrono::nanoseconds resync) { return make(client_, resync); });
  }
  // The informer of kind K with the factory's namespace, tweak and the
  // "namespace" index.
  template <class K>
  std::shared_ptr<kube::SharedIndexInformer> InformerOf() {
    return InformerFor(KindTraits<K>::TypeName(), DefaultInformer<K>());
  }
  // Starts every registered informer not started yet (until `stop`; a
  // default token never fires).
  void Start(std::stop_token stop = {}) { core_.Start(stop); }
  // Type name -> synced, for the started informers.
  std::map<std::string, bool> WaitForCacheSync(std::stop_token stop = {}) { return core_.WaitForCacheSync(stop); }
  // The informer of a group version resource the factory serves, or
  // "no informer found for %v".
  Result<kube::GenericInformer> ForResource(const kube::GroupVersionResource& gvr) { return core_.ForResource(gvr); }

  const ClientPtr& client() const { return client_; }
  const std::string& ns() const { return options_.ns; }
  const kube::TweakListOptionsFunc& tweak() const { return options_.tweak; }

 protected:
  // Makes kind K known to ForResource under its plural.
  template <class K>
  void Serve() {
    core_.RegisterResource(KindTraits<K>::Info().gvr, KindTraits<K>::TypeName(),
                           [this, make = DefaultInformer<K>()](std::chrono::nanoseconds resync) {
                             return make(client_, resync);
                           });
  }

 private:
  InformerFactory(ClientPtr client, std::chrono::nanoseconds default_resync, FactoryOptions options)
      : client_(std::move(client)), options_(std::move(options)), core_(default_resync, options_.custom_resync) {}

  static FactoryOptions Apply(const std::vector<SharedInformerOption>& options) {
    FactoryOptions o;
    for (const auto& opt : options) opt(o);
    return o;
  }

  template <class K>
  NewInformerFunc DefaultInformer() const {
    return [ns = options_.ns, tweak = options_.tweak](const ClientPtr& client, std::chrono::nanoseconds resync) {
      return NewFilteredInformer<K>(*client, ns, resync, kube::NamespaceIndexers(), tweak);
    };
  }

  ClientPtr client_;
  FactoryOptions options_;
  kube::SharedInformerFactory core_;
};

// The informer record of one kind, as a version accessor hands it out:
// Informer registers (once) and returns the factory's informer of the kind,
// Lister a lister over its cache. The factory must outlive the record.
template <class K, class Client>
class KindInformer {
 public:
  explicit KindInformer(InformerFactory<Client>* factory) : factory_(factory) {}
  std::shared_ptr<kube::SharedIndexInformer> Informer() const { return factory_->template InformerOf<K>(); }
  ::orvane::crd::gen::Lister<K> Lister() const {
    return ::orvane::crd::gen::Lister<K>(Informer()->GetIndexer(), factory_->client()->Scheme());
  }

 private:
  InformerFactory<Client>* factory_;
};

}  // namespace orvane::crd::gen
