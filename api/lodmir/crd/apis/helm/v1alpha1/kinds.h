// helm.lodmir.io/v1alpha1 as the client code sees it, and its registration.
#pragma once

#include "api/crd/client/gen/kind_traits.h"
#include "api/lodmir/crd/apis/helm/v1alpha1/helm_types.h"
#include "pkg/base/result.h"
#include "pkg/kube/scheme.h"

namespace orvane::lodmir::helm::v1alpha1 {
// An inline variable, so the files that include this header share one object.
inline const kube::GroupVersion SchemeGroupVersion{"helm.lodmir.io", "v1alpha1"};
// Registers HelmOperation, HelmRelease and HelmRepo (with their lists).
Result<void> AddToScheme(kube::Scheme& scheme);
inline Result<void> Install(kube::Scheme& scheme) { return AddToScheme(scheme); }
}  // namespace orvane::lodmir::helm::v1alpha1

// The list type is formed by pasting List onto Kind, so a new kind needs a list struct with
// exactly that name.
#define ORVANE_HELM_KIND(Kind, plural, word, namespaced)                                                       \
  ORVANE_CRD_KIND(::orvane::lodmir::helm::v1alpha1::Kind, ::orvane::lodmir::helm::v1alpha1::Kind##List,        \
                  ::orvane::lodmir::helm::v1alpha1::SchemeGroupVersion, #Kind, plural, word, "v1alpha1", namespaced, \
                  true)
// Expanded outside the namespace, hence the full paths in the macro. HelmRepo passes false for
// namespaced, which matches HelmRepos() on the client taking no namespace.
ORVANE_HELM_KIND(HelmOperation, "helmoperations", "helmoperation", true)
ORVANE_HELM_KIND(HelmRelease, "helmreleases", "helmrelease", true)
ORVANE_HELM_KIND(HelmRepo, "helmrepos", "helmrepo", false)
#undef ORVANE_HELM_KIND
