// The one kind of orvane.io/v1alpha2 as the client code sees it.
#pragma once

#include "api/crd/apis/orvane/v1alpha2/product_resource_types.h"
#include "api/crd/client/gen/kind_traits.h"

namespace orvane::crd::v1alpha2 {
inline const kube::GroupVersion SchemeGroupVersion{"orvane.io", "v1alpha2"};
}  // namespace orvane::crd::v1alpha2

ORVANE_CRD_KIND(::orvane::crd::v1alpha2::QProductResource, ::orvane::crd::v1alpha2::QProductResourceList,
                ::orvane::crd::v1alpha2::SchemeGroupVersion, "QProductResource", "qproductresources",
                "qproductresource", "v1alpha2", false, true)
