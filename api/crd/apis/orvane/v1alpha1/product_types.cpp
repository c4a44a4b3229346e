#include "api/crd/apis/orvane/v1alpha1/product_types.h"

namespace orvane::crd::v1alpha1 {

using meta::OmitEmpty;
using meta::Read;
using meta::Written;

void to_json(json& j, const PositionType& v) { j = v.value; }
void from_json(const json& j, PositionType& v) { j.get_to(v.value); }
void to_json(json& j, const EmptyStatus&) { j = json::object(); }
void from_json(const json&, EmptyStatus&) {}

void to_json(json& j, const VisibleDependency& v) {
  j = json::object();
  OmitEmpty(j, "permissions", v.Permissions);
}
void from_json(const json& j, VisibleDependency& v) { Read(j, "permissions", v.Permissions); }

void to_json(json& j, const QProductNavigatorSpec& v) {
  j = json::object();
  Written(j, "name", v.Name);
  Written(j, "qproduct", v.QProduct);
  Written(j, "category", v.Category);
  Written(j, "url", v.URL);
  Written(j, "iconName", v.IconName);
  Written(j, "iconUrl", v.IconUrl);
  Written(j, "target", v.Target);
  Written(j, "order", v.Order);
  OmitEmpty(j, "localizedName", v.LocalizedName);
  Written(j, "visible", v.Visible);
  Written(j, "parentQProduct", v.ParentQProduct);
  Written(j, "isCustom", v.IsCustom);
  OmitEmpty(j, "menus", v.Menus);
  Written(j, "visibleDependency", v.VisibleDependency);
  if (!v.PositionType.empty()) j["positionType"] = v.PositionType;
}
void from_json(const json& j, QProductNavigatorSpec& v) {
  Read(j, "name", v.Name);
  Read(j, "qproduct", v.QProduct);
  Read(j, "category", v.Category);
  Read(j, "url", v.URL);
  Read(j, "iconName", v.IconName);
  Read(j, "iconUrl", v.IconUrl);
  Read(j, "target", v.Target);
  Read(j, "order", v.Order);
  Read(j, "localizedName", v.LocalizedName);
  Read(j, "visible", v.Visible);
  Read(j, "parentQProduct", v.ParentQProduct);
  Read(j, "isCustom", v.IsCustom);
  Read(j, "menus", v.Menus);
  Read(j, "visibleDependency", v.VisibleDependency);
  Read(j, "positionType", v.PositionType);
}

void to_json(json& j, const NavigatorCategorySpec& v) {
  j = json::object();
  Written(j, "name", v.Name);
  Written(j, "order", v.Order);
  OmitEmpty(j, "localizedName", v.LocalizedName);
  Written(j, "isCustom", v.IsCustom);
}
void from_json(const json& j, NavigatorCategorySpec& v) {
  Read(j, "name", v.Name);
  Read(j, "order", v.Order);
  Read(j, "localizedName", v.LocalizedName);
  Read(j, "isCustom", v.IsCustom);
}

void to_json(json& j, const ProxiesMatchUri& v) {
  j = json::object();
  OmitEmpty(j, "prefix", v.Prefix);
  OmitEmpty(j, "exact", v.Exact);
}
void from_json(const json& j, ProxiesMatchUri& v) {
  Read(j, "prefix", v.Prefix);
  Read(j, "exact", v.Exact);
}
void to_json(json& j, const ProxiesMatch& v) {
  j = json::object();
  Written(j, "uri", v.Uri);
}
void from_json(const json& j, ProxiesMatch& v) { Read(j, "uri", v.Uri); }
void to_json(json& j, const ProxiesRewrite& v) {
  j = json::object();
  OmitEmpty(j, "uri", v.Uri);
}
void from_json(const json& j, ProxiesRewrite& v) { Read(j, "uri", v.Uri); }
void to_json(json& j, const ProxiesDestination& v) {
  j = json::object();
  OmitEmpty(j, "host", v.Host);
  OmitEmpty(j, "port", v.Port);
}
void from_json(const json& j, ProxiesDestination& v) {
  Read(j, "host", v.Host);
  Read(j, "port", v.Port);
}
void to_json(json& j, const Proxies& v) {
  j = json::object();
  OmitEmpty(j, "name", v.Name);
  OmitEmpty(j, "labels", v.Labels);
  Written(j, "match", v.Match);
  Written(j, "rewrite", v.Rewrite);
  Written(j, "destination", v.Destination);
  OmitEmpty(j, "tokenToCookie", v.TokenToCookie);
  OmitEmpty(j, "authnCheck", v.AuthnCheck);
}
void from_json(const json& j, Proxies& v) {
  Read(j, "name", v.Name);
  Read(j, "labels", v.Labels);
  Read(j, "match", v.Match);
  Read(j, "rewrite", v.Rewrite);
  Read(j, "destination", v.Destination);
  Read(j, "tokenToCookie", v.TokenToCookie);
  Read(j, "authnCheck", v.AuthnCheck);
}
void to_json(json& j, const QProductProxySpec& v) {
  j = json::object();
  OmitEmpty(j, "proxies", v.Proxies);
  Written(j, "qproduct", v.QProduct);
}
void from_json(const json& j, QProductProxySpec& v) {
  Read(j, "proxies", v.Proxies);
  Read(j, "qproduct", v.QProduct);
}
void to_json(json& j, const QProductProxyStatus& v) {
  j = json::object();
  OmitEmpty(j, "virtualService", v.VirtualService);
  OmitEmpty(j, "authorizationPolicy", v.AuthorizationPolicy);
  Written(j, "conditions", v.Conditions);
}
void from_json(const json& j, QProductProxyStatus& v) {
  Read(j, "virtualService", v.VirtualService);
  Read(j, "authorizationPolicy", v.AuthorizationPolicy);
  Read(j, "conditions", v.Conditions);
}

void to_json(json& j, const QuotaResource& v) {
  j = json::object();
  Written(j, "name", v.Name);
  Written(j, "quota", v.Quota);
}
void from_json(const json& j, QuotaResource& v) {
  Read(j, "name", v.Name);
  Read(j, "quota", v.Quota);
}
void to_json(json& j, const Subresources& v) {
  j = json::object();
  Written(j, "type", v.Type);
  OmitEmpty(j, "objects", v.Objects);
}
void from_json(const json& j, Subresources& v) {
  Read(j, "type", v.Type);
  Read(j, "objects", v.Objects);
}
void to_json(json& j, const QuotaTypeResource& v) {
  j = json::object();
  Written(j, "key", v.Key);
  Written(j, "alias", v.Alias);
  Written(j, "aliasCN", v.AliasCN);
}
void from_json(const json& j, QuotaTypeResource& v) {
  Read(j, "key", v.Key);
  Read(j, "alias", v.Alias);
  Read(j, "aliasCN", v.AliasCN);
}
void to_json(json& j, const QuotaType& v) {
  j = json::object();
  Written(j, "type", v.Type);
  Written(j, "alias", v.Alias);
  OmitEmpty(j, "aliasCN", v.AliasCN);
  OmitEmpty(j, "resources", v.Resources);
}
void from_json(const json& j, QuotaType& v) {
  Read(j, "type", v.Type);
  Read(j, "alias", v.Alias);
  Read(j, "aliasCN", v.AliasCN);
  Read(j, "resources", v.Resources);
}
void to_json(json& j, const QProductResourceSpec& v) {
  j = json::object();
  Written(j, "qproduct", v.Qproduct);
  Written(j, "type", v.Type);
  OmitEmpty(j, "quotaTypes", v.QuotaTypes);
  Written(j, "subresources", v.Subresources);
}
void from_json(const json& j, QProductResourceSpec& v) {
  Read(j, "qproduct", v.Qproduct);
  Read(j, "type", v.Type);
  Read(j, "quotaTypes", v.QuotaTypes);
  Read(j, "subresources", v.Subresources);
}

void to_json(json& j, const Category& v) {
  j = json::object();
  Written(j, "name", v.Name);
  Written(j, "localizedName", v.LocalizedName);
}
void from_json(const json& j, Category& v) {
  Read(j, "name", v.Name);
  Read(j, "localizedName", v.LocalizedName);
}
void to_json(json& j, const ResourceType& v) {
  j = json::object();
  Written(j, "name", v.Name);
  Written(j, "category", v.Category);
  Written(j, "localizedName", v.LocalizedName);
}
void from_json(const json& j, ResourceType& v) {
  Read(j, "name", v.Name);
  Read(j, "category", v.Category);
  Read(j, "localizedName", v.LocalizedName);
}
void to_json(json& j, const Action& v) {
  j = json::object();
  Written(j, "name", v.Name);
  Written(j, "localizedName", v.LocalizedName);
}
void from_json(const json& j, Action& v) {
  Read(j, "name", v.Name);
  Read(j, "localizedName", v.LocalizedName);
}
void to_json(json& j, const AuthScopesResourcePermissionActionDependPermission& v) {
  j = json::object();
  Written(j, "action", v.Action);
  Written(j, "resourceType", v.ResourceType);
  Written(j, "qproduct", v.QProduct);
}
void from_json(const json& j, AuthScopesResourcePermissionActionDependPermission& v) {
  Read(j, "action", v.Action);
  Read(j, "resourceType", v.ResourceType);
  Read(j, "qproduct", v.QProduct);
}
void to_json(json& j, const AuthScopesResourcePermissionAction& v) {
  j = json::object();
  Written(j, "name", v.Name);
  OmitEmpty(j, "dependPermissions", v.DependPermissions);
  Written(j, "tips", v.Tips);
}
void from_json(const json& j, AuthScopesResourcePermissionAction& v) {
  Read(j, "name", v.Name);
  Read(j, "dependPermissions", v.DependPermissions);
  Read(j, "tips", v.Tips);
}
void to_json(json& j, const AuthScopesResourcePermission& v) {
  j = json::object();
  Written(j, "resourceType", v.ResourceType);
  Written(j, "actions", v.Actions);
}
void from_json(const json& j, AuthScopesResourcePermission& v) {
  Read(j, "resourceType", v.ResourceType);
  Read(j, "actions", v.Actions);
}
void to_json(json& j, const AuthScope& v) {
  j = json::object();
  Written(j, "scope", v.Scope);
  Written(j, "resourcePermissions", v.ResourcePermissions);
}
void from_json(const json& j, AuthScope& v) {
  Read(j, "scope", v.Scope);
  Read(j, "resourcePermissions", v.ResourcePermissions);
}
void to_json(json& j, const QProductResourcePermissionsSpec& v) {
  j = json::object();
  Written(j, "qproduct", v.QProduct);
  OmitEmpty(j, "categories", v.Categories);
  Written(j, "resourceTypes", v.ResourceTypes);
  OmitEmpty(j, "actions", v.Actions);
  Written(j, "authScopes", v.AuthScopes);
  Written(j, "isCustom", v.IsCustom);
}
void from_json(const json& j, QProductResourcePermissionsSpec& v) {
  Read(j, "qproduct", v.QProduct);
  Read(j, "categories", v.Categories);
  Read(j, "resourceTypes", v.ResourceTypes);
  Read(j, "actions", v.Actions);
  Read(j, "authScopes", v.AuthScopes);
  Read(j, "isCustom", v.IsCustom);
}
void to_json(json& j, const QProductResourcePermissionsStatus& v) {
  j = json::object();
  Written(j, "conditions", v.Conditions);
}
void from_json(const json& j, QProductResourcePermissionsStatus& v) { Read(j, "conditions", v.Conditions); }

void to_json(json& j, const QProductVersionSpec& v) {
  j = json::object();
  OmitEmpty(j, "qproduct", v.QProduct);
  OmitEmpty(j, "version", v.Version);
}
void from_json(const json& j, QProductVersionSpec& v) {
  Read(j, "qproduct", v.QProduct);
  Read(j, "version", v.Version);
}

}  // namespace orvane::crd::v1alpha1
