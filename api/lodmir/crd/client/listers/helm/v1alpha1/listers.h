// Listers of the helm.lodmir.io kinds over an informer's cache.
#pragma once

#include "api/crd/client/gen/lister.h"
#include "api/lodmir/crd/apis/helm/v1alpha1/kinds.h"
#include "api/lodmir/crd/client/clientset/versioned/scheme/register.h"

namespace orvane::lodmir::client::listers::helm::v1alpha1 {

namespace api = ::orvane::lodmir::helm::v1alpha1;
using HelmOperationLister = crd::gen::Lister<api::HelmOperation>;
using HelmOperationNamespaceLister = crd::gen::NamespaceLister<api::HelmOperation>;
using HelmReleaseLister = crd::gen::Lister<api::HelmRelease>;
using HelmReleaseNamespaceLister = crd::gen::NamespaceLister<api::HelmRelease>;
using HelmRepoLister = crd::gen::Lister<api::HelmRepo>;

// Builds a lister for one kind from a shared read-only indexer and the address of the clientset's
// scheme. K appears in the return type alone, so it cannot be deduced and callers must name it, as
// in NewLister<api::HelmRepo>(indexer).
template <class K>
crd::gen::Lister<K> NewLister(std::shared_ptr<const kube::Indexer> indexer) {
  // Moving the by-value pointer passes the caller's reference on without another count update.
  return crd::gen::Lister<K>(std::move(indexer), &scheme::Scheme());
}

}  // namespace orvane::lodmir::client::listers::helm::v1alpha1
