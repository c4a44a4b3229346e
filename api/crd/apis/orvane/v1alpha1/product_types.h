// Registrations of product modules: navigation entries and categories, mesh
// routes, bindable resources, permission catalogues and installed versions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/crd/apis/meta/object.h"

namespace orvane::crd::v1alpha1 {

using meta::Condition;
using meta::json;
using meta::StringMap;

// Where the console places a navigation entry: "normal", "shortcut-left",
// "shortcut-right", or empty.
struct PositionType {
  std::string value;
  const std::string& String() const { return value; }
  bool empty() const { return value.empty(); }
  bool operator==(const PositionType&) const = default;
};

// An empty status record, written as {}.
struct EmptyStatus {};

// --- QProductNavigator
struct VisibleDependency {
  std::vector<std::string> Permissions;
};
struct QProductNavigatorSpec {
  std::string Name;
  std::string QProduct;
  std::string Category;
  std::string URL;
  std::string IconName;
  std::string IconUrl;
  std::string Target;
  int64_t Order = 0;
  // Absent when the object gives no map (the navigation tells the two
  // apart: a menu without a map shows its name).
  std::optional<StringMap> LocalizedName;
  bool Visible = false;
  std::string ParentQProduct;
  bool IsCustom = false;
  std::vector<QProductNavigatorSpec> Menus;  // nested to any depth
  ::orvane::crd::v1alpha1::VisibleDependency VisibleDependency;
  ::orvane::crd::v1alpha1::PositionType PositionType;
};
struct QProductNavigatorStatus : EmptyStatus {};
struct QProductNavigator : meta::Object<QProductNavigatorSpec, QProductNavigatorStatus> {};
struct QProductNavigatorList : meta::List<QProductNavigator> {};

// --- NavigatorCategory
struct NavigatorCategorySpec {
  std::string Name;
  int64_t Order = 0;
  StringMap LocalizedName;
  bool IsCustom = false;
};
struct NavigatorCategoryStatus : EmptyStatus {};
struct NavigatorCategory : meta::Object<NavigatorCategorySpec, NavigatorCategoryStatus> {};
struct NavigatorCategoryList : meta::List<NavigatorCategory> {};

// --- QProductProxy
struct ProxiesMatchUri {
  std::string Prefix;
  std::string Exact;
};
struct ProxiesMatch {
  ProxiesMatchUri Uri;
};
struct ProxiesRewrite {
  std::string Uri;
};
struct ProxiesDestination {
  std::string Host;
  int64_t Port = 0;
};
struct Proxies {
  std::string Name;
  StringMap Labels;
  ProxiesMatch Match;
  ProxiesRewrite Rewrite;
  ProxiesDestination Destination;
  std::string TokenToCookie;
  bool AuthnCheck = false;
};
struct QProductProxySpec {
  std::vector<std::optional<::orvane::crd::v1alpha1::Proxies>> Proxies;
  std::string QProduct;
};
struct QProductProxyStatus {
  std::string VirtualService;
  std::string AuthorizationPolicy;
  std::optional<std::vector<Condition>> Conditions;
};
struct QProductProxy : meta::Object<QProductProxySpec, QProductProxyStatus> {};
struct QProductProxyList : meta::List<QProductProxy> {};

// --- QProductResource (v1alpha1)
struct QuotaResource {
  std::string Name;
  std::string Quota;  // a quota-list text
};
struct Subresources {
  std::string Type;
  std::vector<QuotaResource> Objects;
};
struct QuotaTypeResource {
  std::string Key;
  std::string Alias;
  std::string AliasCN;
};
struct QuotaType {
  std::string Type;
  std::string Alias;
  std::string AliasCN;
  std::vector<QuotaTypeResource> Resources;
};
struct QProductResourceSpec {
  std::string Qproduct;
  std::string Type;
  std::vector<QuotaType> QuotaTypes;
  ::orvane::crd::v1alpha1::Subresources Subresources;
};
struct QProductResourceStatus : EmptyStatus {};
struct QProductResource : meta::Object<QProductResourceSpec, QProductResourceStatus> {};
struct QProductResourceList : meta::List<QProductResource> {};

// --- QProductResourcePermissions
// The localizedName maps of the permission catalogue are always written:
// null when absent, {} when present but empty.
struct Category {
  std::string Name;
  std::optional<StringMap> LocalizedName;
};
struct ResourceType {
  std::string Name;
  std::string Category;
  std::optional<StringMap> LocalizedName;
};
struct Action {
  std::string Name;
  std::optional<StringMap> LocalizedName;
};
struct AuthScopesResourcePermissionActionDependPermission {
  std::string Action;
  std::string ResourceType;
  std::string QProduct;
};
struct AuthScopesResourcePermissionAction {
  std::string Name;
  std::vector<std::optional<AuthScopesResourcePermissionActionDependPermission>> DependPermissions;
  std::optional<std::vector<std::optional<StringMap>>> Tips;  // a null map stays null
};
struct AuthScopesResourcePermission {
  std::string ResourceType;
  std::optional<std::vector<std::optional<AuthScopesResourcePermissionAction>>> Actions;
};
struct AuthScope {
  std::string Scope;
  std::optional<std::vector<std::optional<AuthScopesResourcePermission>>> ResourcePermissions;
};
struct QProductResourcePermissionsSpec {
  std::string QProduct;
  std::vector<std::optional<Category>> Categories;
  std::optional<std::vector<std::optional<ResourceType>>> ResourceTypes;
  std::vector<std::optional<Action>> Actions;
  std::optional<std::vector<std::optional<AuthScope>>> AuthScopes;
  bool IsCustom = false;
};
struct QProductResourcePermissionsStatus {
  std::optional<std::vector<Condition>> Conditions;
};
struct QProductResourcePermissions
    : meta::Object<QProductResourcePermissionsSpec, QProductResourcePermissionsStatus> {};
struct QProductResourcePermissionsList : meta::List<QProductResourcePermissions> {};

// --- QProductVersion (no status)
struct QProductVersionSpec {
  std::string QProduct;
  std::string Version;
};
struct QProductVersion : meta::SpecOnlyObject<QProductVersionSpec> {};
struct QProductVersionList : meta::List<QProductVersion> {};

#define ORVANE_RECORD_JSON(T)        \
  void to_json(json& j, const T& v); \
  void from_json(const json& j, T& v);
ORVANE_RECORD_JSON(PositionType)
ORVANE_RECORD_JSON(EmptyStatus)
ORVANE_RECORD_JSON(VisibleDependency)
ORVANE_RECORD_JSON(QProductNavigatorSpec)
ORVANE_RECORD_JSON(NavigatorCategorySpec)
ORVANE_RECORD_JSON(ProxiesMatchUri)
ORVANE_RECORD_JSON(ProxiesMatch)
ORVANE_RECORD_JSON(ProxiesRewrite)
ORVANE_RECORD_JSON(ProxiesDestination)
ORVANE_RECORD_JSON(Proxies)
ORVANE_RECORD_JSON(QProductProxySpec)
ORVANE_RECORD_JSON(QProductProxyStatus)
ORVANE_RECORD_JSON(QuotaResource)
ORVANE_RECORD_JSON(Subresources)
ORVANE_RECORD_JSON(QuotaTypeResource)
ORVANE_RECORD_JSON(QuotaType)
ORVANE_RECORD_JSON(QProductResourceSpec)
ORVANE_RECORD_JSON(Category)
ORVANE_RECORD_JSON(ResourceType)
ORVANE_RECORD_JSON(Action)
ORVANE_RECORD_JSON(AuthScopesResourcePermissionActionDependPermission)
ORVANE_RECORD_JSON(AuthScopesResourcePermissionAction)
ORVANE_RECORD_JSON(AuthScopesResourcePermission)
ORVANE_RECORD_JSON(AuthScope)
ORVANE_RECORD_JSON(QProductResourcePermissionsSpec)
ORVANE_RECORD_JSON(QProductResourcePermissionsStatus)
ORVANE_RECORD_JSON(QProductVersionSpec)
#undef ORVANE_RECORD_JSON

// The empty statuses share EmptyStatus's encoding.
inline void to_json(json& j, const QProductNavigatorStatus&) { j = json::object(); }
inline void from_json(const json&, QProductNavigatorStatus&) {}
inline void to_json(json& j, const NavigatorCategoryStatus&) { j = json::object(); }
inline void from_json(const json&, NavigatorCategoryStatus&) {}
inline void to_json(json& j, const QProductResourceStatus&) { j = json::object(); }
inline void from_json(const json&, QProductResourceStatus&) {}

ORVANE_CRD_KIND_JSON(QProductNavigator, QProductNavigatorList)
ORVANE_CRD_KIND_JSON(NavigatorCategory, NavigatorCategoryList)
ORVANE_CRD_KIND_JSON(QProductProxy, QProductProxyList)
ORVANE_CRD_KIND_JSON(QProductResource, QProductResourceList)
ORVANE_CRD_KIND_JSON(QProductResourcePermissions, QProductResourcePermissionsList)
ORVANE_CRD_KIND_JSON(QProductVersion, QProductVersionList)

}  // namespace orvane::crd::v1alpha1
