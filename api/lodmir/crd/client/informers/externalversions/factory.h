// The shared informer factory of the container-management kinds:
// Cluster() -> V1alpha1() -> Clusters, Helm() -> V1alpha1() ->
// HelmOperations, HelmReleases, HelmRepos; ForResource by group, version
// and plural.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "api/crd/client/gen/informer.h"
#include "api/lodmir/crd/client/clientset/versioned/clientset.h"
#include "api/lodmir/crd/client/listers/cluster/v1alpha1/listers.h"
#include "api/lodmir/crd/client/listers/helm/v1alpha1/listers.h"

namespace orvane::lodmir::client::informers {

using Factory = crd::gen::InformerFactory<Clientset>;
// Binds the generic informer to this module's Clientset, so the aliases below name just the kind.
template <class K>
using Informer = crd::gen::KindInformer<K, Clientset>;

namespace cluster {
using ClusterInformer = Informer<::orvane::lodmir::cluster::v1alpha1::Cluster>;
namespace v1alpha1 {
// Last step of the accessor chain. It wraps the factory pointer in an informer for the kind and
// keeps nothing else.
class Interface {
 public:
  explicit Interface(Factory* f) : f_(f) {}
  ClusterInformer Clusters() const { return ClusterInformer(f_); }

 private:
  // Borrowed, not owned: the factory must outlive this object. The same holds for the other
  // accessor classes here.
  Factory* f_;
};
}  // namespace v1alpha1
// Same name as the class in v1alpha1, but one level up; it passes the factory pointer on to the
// version level.
class Interface {
 public:
  explicit Interface(Factory* f) : f_(f) {}
  v1alpha1::Interface V1alpha1() const { return v1alpha1::Interface(f_); }

 private:
  Factory* f_;
};
}  // namespace cluster

namespace helm {
using HelmOperationInformer = Informer<::orvane::lodmir::helm::v1alpha1::HelmOperation>;
using HelmReleaseInformer = Informer<::orvane::lodmir::helm::v1alpha1::HelmRelease>;
using HelmRepoInformer = Informer<::orvane::lodmir::helm::v1alpha1::HelmRepo>;
namespace v1alpha1 {
// The informers are made without a namespace, for HelmOperation and HelmRelease too, although
// those kinds are namespaced.
class Interface {
 public:
  explicit Interface(Factory* f) : f_(f) {}
  HelmOperationInformer HelmOperations() const { return HelmOperationInformer(f_); }
  HelmReleaseInformer HelmReleases() const { return HelmReleaseInformer(f_); }
  HelmRepoInformer HelmRepos() const { return HelmRepoInformer(f_); }

 private:
  Factory* f_;
};
}  // namespace v1alpha1
class Interface {
 public:
  explicit Interface(Factory* f) : f_(f) {}
  v1alpha1::Interface V1alpha1() const { return v1alpha1::Interface(f_); }

 private:
  Factory* f_;
};
}  // namespace helm

// Adds typed accessors to the generic factory. Its constructor registers the kinds, so they are
// known before Cluster() or Helm() can be called.
class SharedInformerFactory : public Factory {
 public:
  SharedInformerFactory(std::shared_ptr<const Clientset> client, std::chrono::nanoseconds default_resync,
                        const std::vector<crd::gen::SharedInformerOption>& options);
  // Returns a small value built on each call, so keeping or dropping it has no effect on the
  // factory. Do not keep it longer than the factory, since it holds this as a plain pointer.
  cluster::Interface Cluster() { return cluster::Interface(this); }
  helm::Interface Helm() { return helm::Interface(this); }
};

// The default for options stands only in this declaration; C++ does not allow the definition to
// repeat it.
std::shared_ptr<SharedInformerFactory> NewSharedInformerFactoryWithOptions(
    std::shared_ptr<const Clientset> client, std::chrono::nanoseconds default_resync,
    const std::vector<crd::gen::SharedInformerOption>& options = {});

}  // namespace orvane::lodmir::client::informers
