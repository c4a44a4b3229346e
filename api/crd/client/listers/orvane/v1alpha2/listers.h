// The lister of the orvane.io/v1alpha2 QProductResource.
#pragma once

#include "api/crd/apis/orvane/v1alpha2/kinds.h"
#include "api/crd/client/clientset/versioned/scheme/register.h"
#include "api/crd/client/gen/lister.h"

namespace orvane::crd::client::listers::v1alpha2 {

using QProductResourceLister = gen::Lister<::orvane::crd::v1alpha2::QProductResource>;

// Inline so that several sources can include this header without duplicate definitions. The lister
// shares the indexer but only points at the scheme, which must outlive it.
inline QProductResourceLister NewQProductResourceLister(std::shared_ptr<const kube::Indexer> indexer) {
  return QProductResourceLister(std::move(indexer), &scheme::Scheme());
}

}  // namespace orvane::crd::client::listers::v1alpha2
