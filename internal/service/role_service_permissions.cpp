// The permission trees of the role service: the catalogue localised for the
// role editor, one role's stored permissions expanded and grouped for
// display, and the stored permission text of a request.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <set>

#include "internal/infra/log/log.h"
#include "internal/infra/utils/accept_language.h"
#include "internal/service/role_service.h"
#include "pkg/base/gofmt.h"

namespace orvane::service {
namespace {

namespace roleapi = domain::roleapi;

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty string gives one empty part.
// The result is therefore never empty, and a size of 3 means exactly two dots, which is the test
// the callers use to recognise a product.resource.action name.
std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// The product's display name: its own name when the navigation does not
// know it, empty when it knows it but not in this language.
std::string productName(const domain::QProductsLocalizedName& names, const std::string& qproduct,
                        const std::string& language) {
  auto it = names.find(qproduct);
  if (it == names.end()) return qproduct;
  auto text = it->second.find(language);
  return text == it->second.end() ? std::string() : text->second;
}

// A permission part the stored text can carry as one literal part: not
// empty, no "." (which would shift the parts) and no "*" (which the
// authorizer reads as a wildcard).
bool literalPart(const std::string& part) {
  return !part.empty() && part.find_first_of(".*") == std::string::npos;
}

}  // namespace

// The lookup of kTovrelaQProduct comes first because its result is an argument to the repository's
// listing. The tree that comes back is then localised in place, and a failure at any of the three
// steps returns the error instead of a partly named tree.
Result<roleapi::ListAllPermissionsResponse> RoleService::ListAllPermissions(const Context& ctx) {
  auto tovrela = QProductVersionRepo->QProductExists(ctx, std::string(kTovrelaQProduct));
  if (!tovrela) return Fail(tovrela.error());
  auto resp = PermissionRepo->ListAllPermissions(ctx, *tovrela);
  if (!resp) return Fail(resp.error());
  if (auto r = transferAllPermsLocalizedName(ctx, *resp); !r) return Fail(r.error());
  return resp;
}

// Writes display names and tips into the caller's tree. The navigation lookup is the only step
// that can return an error, and it runs before the first write, so on failure resp is unchanged.
Result<void> RoleService::transferAllPermsLocalizedName(const Context& ctx,
                                                        roleapi::ListAllPermissionsResponse& resp) {
  auto names = ProductNavRepo->GetQProductsLocalizedName(ctx);
  if (!names) return Fail(names.error());
  const std::string language = utils::GetDefaultLanguage(ctx);
  // One generation of each index for the whole tree.
  const auto categories = PermissionRepo->GetCategoryCache();
  const auto resourceTypes = PermissionRepo->GetResourceTypeCache();
  const auto actions = PermissionRepo->GetActionCache();
  const auto tips = PermissionRepo->GetActionTipsCache();

  for (auto& product : resp.qproduct_perms) {
    const std::string& qproduct = product.qproduct.qproduct;
    product.qproduct.localized_name = productName(*names, qproduct, language);
    for (auto& scope : product.authscope_perms) {
      const std::string scopeName(domain::AuthScopeName(scope.auth_scope));
      for (auto& category : scope.category_perms) {
        // A missing index and a missing entry take the same path: both leave a null pointer, and
        // the raw name is shown instead. Resource types and actions below follow the same pattern,
        // so an index that is not there costs display names but does not fail the request.
        const auto* c = categories ? categories->Get(qproduct, category.category.name) : nullptr;
        category.category.localized_name =
            c ? domain::catalogue::Localized(c->LocalizedName, language) : category.category.name;
        for (auto& resource : category.resource_perms) {
          const std::string& resourceName = resource.resource_type.name;
          const auto* rt = resourceTypes ? resourceTypes->Get(qproduct, resourceName) : nullptr;
          resource.resource_type.localized_name =
              rt ? domain::catalogue::Localized(rt->LocalizedName, language) : resourceName;
          for (auto& entry : resource.actions) {
            auto& action = entry.action;
            const auto parts = splitDots(action.name);
            // A name without exactly three parts has no parts[2] to look up safely, so the entry
            // stays in the tree with the localized name and tips it came with.
            if (parts.size() != 3) continue;
            // Actions are indexed by product and last part alone: for "p.doc.read" the key is "p"
            // and "read". When nothing is found, the fallback is the full dotted name, not just
            // "read".
            const auto* a = actions ? actions->Get(qproduct, parts[2]) : nullptr;
            action.localized_name = a ? domain::catalogue::Localized(a->LocalizedName, language) : action.name;
            action.tips = tips ? tips->GetIn(language, qproduct, scopeName, resourceName, parts[2])
                               : std::vector<std::string>{};
          }
        }
      }
    }
  }
  return Ok();
}

// Turns the resource part of a stored permission into concrete names. Anything but "*" comes back
// as the single element, without a catalogue lookup; a name the catalogue does not know is dropped
// later, when dbPermissionToCrdPermission checks the candidates built from it.
Result<std::vector<std::string>> RoleService::formatResource(const std::string& qproduct,
                                                             const std::string& resource) {
  // Only a part that is exactly "*" expands; "doc*" would be treated as a plain name.
  if (resource != "*") return std::vector<std::string>{resource};
  auto types = PermissionRepo->ListQProductResourceType(qproduct);
  if (!types) return Fail(types.error());
  std::vector<std::string> out;
  out.reserve(types->size());
  for (const auto& t : *types) out.push_back(t.Name);
  return out;
}

// Gives candidate permission names for one product and resource. A literal action yields one
// composed name that is not checked here, so the caller has to test it against the permission
// cache; "*" yields the matching names listed for the product and scope, possibly none.
std::vector<std::string> RoleService::formatAction(const std::string& qproduct, const std::string& resource,
                                                   const std::string& action, const std::string& authScope) {
  if (action != "*") return {gofmt::Sprintf("%s.%s.%s", qproduct, resource, action)};
  std::vector<std::string> out;
  for (auto& perm : PermissionRepo->ListPermCacheBy(qproduct, authScope)) {
    const auto parts = splitDots(perm);
    // The whole middle part is compared, so for resource "doc" the name "p.doc.read" is kept and
    // "p.docs.read" is not. The parts are copies, which is why perm can be moved after the test.
    if (parts.size() == 3 && parts[1] == resource) out.push_back(std::move(perm));
  }
  // The catalogue gives them in no fixed order; show them in a stable one.
  std::sort(out.begin(), out.end());
  return out;
}

// Expands each stored entry from product to resource to action, keyed by product. With products p
// and q, "*.doc.read" becomes the candidates "p.doc.read" and "q.doc.read". Entries that cannot be
// expanded are logged and skipped, so one bad entry does not hide the rest of the role. Each entry
// adds its own groups, so a resource type can occur several times under one product; GetRole
// merges them.
std::map<std::string, std::vector<roleapi::ResourcePermissions>> RoleService::dbPermissionToCrdPermission(
    const Context& ctx, const std::vector<std::string>& perms, const std::string& authScope) {
  std::map<std::string, std::vector<roleapi::ResourcePermissions>> out;
  // Fetched once, so every candidate is checked against the same cache object. If it is null no
  // candidate passes, and the result is an empty map.
  const auto permCache = PermissionRepo->GetPermCache();
  for (const auto& perm : perms) {
    const auto parts = splitDots(perm);
    if (parts.size() != 3) {
      log::Warnf("cannot format permisstion: %s", perm);
      continue;
    }
    std::vector<std::string> products;
    if (parts[0] == "*") {
      auto all = PermissionRepo->ListQProducts();
      if (!all) {
        log::Warnf("cannot format qproduct: %s", parts[0]);
        continue;
      }
      products = std::move(*all);
    } else {
      products.push_back(parts[0]);
    }
    for (const auto& qproduct : products) {
      auto resources = formatResource(qproduct, parts[1]);
      if (!resources) {
        log::Warnf("cannot format resource: %s", parts[1]);
        // Skips this product only; the remaining products of a "*" entry are still expanded.
        continue;
      }
      for (const auto& resource : *resources) {
        roleapi::ResourcePermissions group;
        group.resource_type.name = resource;
        group.resource_type.localized_name = PermissionRepo->GetResourceTypeLocalizedName(ctx, qproduct, resource);
        for (const auto& candidate : formatAction(qproduct, resource, parts[2], authScope)) {
          // Only what the catalogue declares today for the role's scope.
          if (!permCache || !permCache->Check(qproduct, authScope, candidate)) continue;
          group.actions.push_back({candidate, PermissionRepo->GetActionLocalizedName(ctx, candidate), {}});
        }
        // out[qproduct] creates the key on first use, so it must stay behind this test: a product
        // whose candidates were all filtered out then never appears in the role's tree.
        if (!group.actions.empty()) out[qproduct].push_back(std::move(group));
      }
    }
  }
  return out;
}

// Loads the role, then rebuilds its stored permissions as product, category, resource type and
// actions. An unknown scope or type, unreadable permissions or a failed name lookup ends the
// request with an error, while a description that cannot be translated is only logged.
Result<roleapi::GetRoleResponse> RoleService::GetRole(const Context& ctx, const std::string& name) {
  domain::Role key;
  key.Name = name;
  auto role = RoleRepo->GetRole(ctx, key);
  if (!role) return Fail(role.error());

  roleapi::GetRoleResponse resp;
  resp.name = role->Name;
  // Parsing rejects an unknown scope before any expansion is done. The expansion further down
  // takes the stored scope text, not this parsed value.
  auto scope = domain::ParseAuthScope(role->AuthScope);
  if (!scope) return Fail(gofmt::Sprintf("undefined authScope: %s", role->AuthScope));
  resp.scope = *scope;
  auto type = domain::ParseGlobalRoleType(role->Type);
  if (!type) return Fail(gofmt::Sprintf("undefined roleType: %v", role->Type));
  resp.type = *type;

  const std::string language = utils::GetDefaultLanguage(ctx);
  if (auto description = role->GetTranslatedDescription(language)) {
    resp.description = std::move(*description);
  } else {
    log::Warn(description.error());
  }
  resp.created_at = role->CreatedAt.String();
  resp.updated_at = role->UpdatedAt.String();

  auto stored = role->GetPermissions();
  if (stored.error) return Fail(*stored.error);
  // std::map: the products come out in ascending byte order.
  const auto expanded = dbPermissionToCrdPermission(ctx, stored.names, role->AuthScope);

  auto names = ProductNavRepo->GetQProductsLocalizedName(ctx);
  if (!names) return Fail(names.error());

  for (const auto& [qproduct, groups] : expanded) {
    roleapi::QProductPermissions entry;
    entry.qproduct.qproduct = qproduct;
    entry.qproduct.localized_name = productName(*names, qproduct, language);
    auto& categories = entry.category_perms;
    for (const auto& group : groups) {
      // The stored permissions carry no category, so it is looked up from the resource type. Only
      // the not-found error is tolerated; any other one fails the whole request.
      auto category = PermissionRepo->GetQProductCategoryByResourceName(qproduct, group.resource_type.name);
      roleapi::CategoryPermissions* target = nullptr;
      if (!category) {
        if (!category.error().Is(domain::ErrCategoryNotFound())) return Fail(category.error());
        // Uncategorised resource types gather in one nameless entry, first.
        auto it = std::find_if(categories.begin(), categories.end(),
                               [](const auto& c) { return c.category.name.empty(); });
        // Inserting can move the elements, so the iterator is taken from insert, and target is set
        // afterwards and used only within this pass of the loop.
        if (it == categories.end()) it = categories.insert(categories.begin(), roleapi::CategoryPermissions{});
        target = &*it;
      } else {
        // Named categories keep the order in which the role's groups first reach them, since new
        // ones are appended.
        auto it = std::find_if(categories.begin(), categories.end(),
                               [&](const auto& c) { return c.category.name == category->Name; });
        if (it == categories.end()) {
          roleapi::CategoryPermissions made;
          made.category.name = category->Name;
          made.category.localized_name = domain::catalogue::Localized(category->LocalizedName, language);
          categories.push_back(std::move(made));
          // push_back may reallocate the vector and invalidate the old iterator, so it is taken
          // again from the end.
          it = std::prev(categories.end());
        }
        target = &*it;
      }
      // Merges groups that came from separate stored entries: "p.doc.read" and "p.doc.write"
      // arrive as two groups for "doc" and leave as one resource entry holding both actions, in
      // stored order.
      auto same = std::find_if(target->resource_perms.begin(), target->resource_perms.end(),
                               [&](const auto& r) { return r.resource_type.name == group.resource_type.name; });
      if (same == target->resource_perms.end()) {
        target->resource_perms.push_back(group);
      } else {
        same->actions.insert(same->actions.end(), group.actions.begin(), group.actions.end());
      }
    }
    resp.qproduct_perms.push_back(std::move(entry));
  }
  return resp;
}

// Builds the JSON array text for a custom role, for example ["p.doc.read","p.doc.write"], in
// request order. The first permission that fails a check rejects the whole list, so no partial
// text is returned.
Result<std::string> RoleService::customRolePermissionsToString(const std::vector<roleapi::Permission>& perms) {
  std::vector<std::string> elements;
  std::set<std::string> seen;
  for (const auto& perm : perms) {
    // An action the catalogue lookup does not find is reported with the repository's own error,
    // followed by the permission concerned.
    if (auto action = PermissionRepo->GetQProductAction(perm.qproduct, perm.action); !action) {
      return Fail(gofmt::Errorf("%w. permission: %v", action.error(), perm));
    }
    // A wildcard or a dot inside a part would make the stored text grant
    // more than the catalogue's permission it names.
    if (!literalPart(perm.qproduct) || !literalPart(perm.resource_type) || !literalPart(perm.action)) {
      return Fail(gofmt::Sprintf("invalid permission. permission: %v", perm));
    }
    // One JSON string per requested permission, escaped as JSON requires;
    // bytes that are not UTF-8 are replaced rather than refused.
    std::string element = nlohmann::json(gofmt::Sprintf("%s.%s.%s", perm.qproduct, perm.resource_type, perm.action))
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Duplicates are compared in their final escaped form, the text that would be stored. The set
    // keeps its own copy, so the element can be moved into the list afterwards.
    if (!seen.insert(element).second) return Fail(gofmt::Sprintf("action already exists: %v", element));
    elements.push_back(std::move(element));
  }
  std::string joined;
  for (size_t i = 0; i < elements.size(); ++i) {
    // The comma goes before each element except the first, which leaves no trailing comma; an
    // empty request ends up as "[]".
    if (i > 0) joined += ',';
    joined += elements[i];
  }
  return gofmt::Sprintf("[%s]", joined);
}

}  // namespace orvane::service
