// The kinds of orvane.io/v1alpha1 as the client code sees them: list type,
// plural, scope, status sub-resource, resource word and type name.
#pragma once

#include "api/crd/apis/orvane/v1alpha1/authz_types.h"
#include "api/crd/apis/orvane/v1alpha1/config_types.h"
#include "api/crd/apis/orvane/v1alpha1/product_types.h"
#include "api/crd/client/gen/kind_traits.h"

namespace orvane::crd::v1alpha1 {
// Being inline, this is one object shared by all translation units that include the header. The
// kind entries below refer to it, so it has to be declared before them.
inline const kube::GroupVersion SchemeGroupVersion{"orvane.io", "v1alpha1"};
}  // namespace orvane::crd::v1alpha1

// The type names are fully qualified because the macro is used outside the namespace. For
// FoldersAuthz, Kind##List gives FoldersAuthzList and #Kind gives "FoldersAuthz", so a list type
// must be named after its kind.
#define ORVANE_V1ALPHA1_KIND(Kind, plural, word, namespaced, status)                                      \
  ORVANE_CRD_KIND(::orvane::crd::v1alpha1::Kind, ::orvane::crd::v1alpha1::Kind##List,                     \
                  ::orvane::crd::v1alpha1::SchemeGroupVersion, #Kind, plural, word, "v1alpha1", namespaced, \
                  status)
// The two flags are namespaced and status, in that order. They must agree with the types:
// MembersRoles is cluster-scoped and has a status, hence false, true, while OrvanePredefinedRole
// is a SpecOnlyObject, hence false for status.
ORVANE_V1ALPHA1_KIND(FoldersAuthz, "foldersauthzes", "foldersauthz", true, true)
ORVANE_V1ALPHA1_KIND(FolderTree, "foldertrees", "foldertree", true, true)
ORVANE_V1ALPHA1_KIND(OrvaneRoles, "orvaneroleses", "orvaneroles", true, true)
ORVANE_V1ALPHA1_KIND(MembersRoles, "membersroleses", "membersroles", false, true)
ORVANE_V1ALPHA1_KIND(Workspace, "workspaces", "workspace", false, true)
ORVANE_V1ALPHA1_KIND(QProductNavigator, "qproductnavigators", "qproductnavigator", false, false)
ORVANE_V1ALPHA1_KIND(NavigatorCategory, "navigatorcategories", "navigatorcategory", false, false)
ORVANE_V1ALPHA1_KIND(QProductProxy, "qproductproxies", "qproductproxy", false, true)
ORVANE_V1ALPHA1_KIND(QProductResource, "qproductresources", "qproductresource", false, true)
ORVANE_V1ALPHA1_KIND(QProductResourcePermissions, "qproductresourcepermissionses", "qproductresourcepermissions",
                     false, true)
ORVANE_V1ALPHA1_KIND(QProductVersion, "qproductversions", "qproductversion", false, false)
ORVANE_V1ALPHA1_KIND(OrvaneConfig, "orvaneconfigs", "orvaneconfig", false, true)
ORVANE_V1ALPHA1_KIND(OrvanePredefinedRole, "orvanepredefinedroles", "orvanepredefinedrole", false, false)
#undef ORVANE_V1ALPHA1_KIND
