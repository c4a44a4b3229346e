/*
 * Keeps the permission catalogue in memory and answers lookups by product, then by name or by a
 * joined key. The Add methods fill the maps and may be called repeatedly for one product; some
 * replace an entry, while PermCache collects values and QProductPermsCache merges trees. Lookups
 * use find rather than operator[], so asking for something unknown leaves no entry behind. The
 * methods take no lock, so an Add must not run alongside other calls on the same cache.
 */
#include "internal/domain/permission_cache.h"

#include <algorithm>
#include <unordered_set>

#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::domain {

namespace catalogue {

// There is no fallback to another language: a missing translation gives the empty text, just as a
// translation that is itself empty does.
std::string Localized(const LocalizedText& texts, std::string_view language) {
  auto it = texts.find(std::string(language));
  return it == texts.end() ? std::string() : it->second;
}

// Writes the values by position, as in "&{Get user iam}". An empty field still keeps its blank, so
// the places of the others can be told.
std::string DependPermission::GoString() const { return "&{" + Action + " " + ResourceType + " " + QProduct + "}"; }

std::string DependPermission::PlusString() const {
  return "&{Action:" + Action + " ResourceType:" + ResourceType + " QProduct:" + QProduct + "}";
}

// Joins the entries with single blanks inside brackets; an empty list gives "[]".
std::string PlusString(const std::vector<DependPermission>& deps) {
  std::string out = "[";
  for (size_t i = 0; i < deps.size(); ++i) {
    if (i) out += ' ';
    out += deps[i].PlusString();
  }
  return out + "]";
}

}  // namespace catalogue

namespace roleapi {

std::string Permission::GoString() const {
  std::string out;
  auto field = [&](std::string_view name, const std::string& value) {
    // Empty fields are left out along with their names. With no resource_type, the text holds
    // action and qproduct with one blank between them.
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += name;
    out += ':';
    out += gofmt::Quote(value);
  };
  field("action", action);
  field("resource_type", resource_type);
  field("qproduct", qproduct);
  return out;
}

}  // namespace roleapi

// Builds the key shared by ActionTipsCache and DependPermsCache: "platform", "user" and "Get" give
// "platform-user-Get". Their Add and lookup methods must pass the parts in this same order, or
// stored entries are not found.
std::string PermissionIndexKey(std::string_view scope, std::string_view resourceType, std::string_view action) {
  std::string key;
  key.reserve(scope.size() + resourceType.size() + action.size() + 2);
  key.append(scope).append("-").append(resourceType).append("-").append(action);
  return key;
}

// --- PermCache

void PermCache::Add(const std::string& qproduct, const std::string& scope, const std::string& perm) {
  // Creates the product and scope levels on first use, so calls for the same pair add up rather
  // than replace each other.
  perms_[qproduct][scope].insert(perm);
}

// Returns a copy of the scope's permissions; nullopt means that the product or the scope is
// unknown.
std::optional<std::vector<std::string>> PermCache::Get(const std::string& qproduct, const std::string& scope) const {
  auto p = perms_.find(qproduct);
  if (p == perms_.end()) return std::nullopt;
  auto s = p->second.find(scope);
  if (s == p->second.end()) return std::nullopt;
  return std::vector<std::string>(s->second.begin(), s->second.end());
}

bool PermCache::Check(const std::string& qproduct, const std::string& scope, const std::string& tagetPerm) const {
  auto p = perms_.find(qproduct);
  if (p == perms_.end()) return false;
  auto s = p->second.find(scope);
  return s != p->second.end() && s->second.contains(tagetPerm);
}

// --- ActionCache

void ActionCache::Add(const std::string& qproduct, const std::vector<catalogue::Action>& actions) {
  auto& byName = actions_[qproduct];
  // A later action of the same name replaces the earlier one, within this call as well as across
  // calls.
  for (const auto& a : actions) byName[a.Name] = a;
}

// Returns a pointer to the cache's own entry, not a copy, or null when product or action is
// unknown. A later Add of the same name writes over what it points to.
const catalogue::Action* ActionCache::Get(const std::string& qproduct, const std::string& actionName) const {
  auto p = actions_.find(qproduct);
  if (p == actions_.end()) return nullptr;
  auto a = p->second.find(actionName);
  return a == p->second.end() ? nullptr : &a->second;
}

// Expects three parts separated by dots. For "iam.user.Get" it looks up action "Get" of product
// "iam"; the middle part is required but takes no part in the lookup. A text of another shape is
// logged and gives the empty text, as does an unknown action.
std::string ActionCache::GetLocalizedNameIn(std::string_view language, const std::string& permStr) const {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = permStr.find('.', start);
    // The last part is stored before the loop ends, so "a.b." splits into three parts, the last
    // one empty.
    parts.push_back(permStr.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    log::Warnf("cannot format permisstion: %s", parts);
    return "";
  }
  const catalogue::Action* action = Get(parts[0], parts[2]);
  return action ? catalogue::Localized(action->LocalizedName, language) : "";
}

// --- ActionTipsCache

void ActionTipsCache::Add(const std::string& qproduct, const std::string& authScope, const std::string& restype,
                          const std::string& action, std::vector<catalogue::LocalizedText> tips) {
  // Replaces the tips stored earlier under this key; the lists are not joined.
  tips_[qproduct][PermissionIndexKey(authScope, restype, action)] = std::move(tips);
}

std::vector<std::string> ActionTipsCache::GetIn(std::string_view language, const std::string& qproduct,
                                                const std::string& authScope, const std::string& restype,
                                                const std::string& action) const {
  std::vector<std::string> out;
  auto p = tips_.find(qproduct);
  if (p == tips_.end()) return out;
  auto t = p->second.find(PermissionIndexKey(authScope, restype, action));
  if (t == p->second.end()) return out;
  for (const auto& tip : t->second) {
    std::string text = catalogue::Localized(tip, language);
    // Tips without a text in this language are dropped, so the result can be shorter than the
    // stored list and its positions need not match.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// --- ResourceTypeCache

void ResourceTypeCache::Add(const std::string& qproduct, const std::vector<catalogue::ResourceType>& resourceTypes) {
  // Returning early keeps operator[] below from creating an empty product, which List would report
  // as an empty list instead of nullopt.
  if (resourceTypes.empty()) return;
  auto& byName = types_[qproduct];
  for (const auto& r : resourceTypes) byName[r.Name] = r;
}

const catalogue::ResourceType* ResourceTypeCache::Get(const std::string& qproduct,
                                                      const std::string& resourceName) const {
  auto p = types_.find(qproduct);
  if (p == types_.end()) return nullptr;
  auto r = p->second.find(resourceName);
  return r == p->second.end() ? nullptr : &r->second;
}

// Copies the types out in name order. nullopt stands for a product that has no types stored.
std::optional<std::vector<catalogue::ResourceType>> ResourceTypeCache::List(const std::string& qproduct) const {
  auto p = types_.find(qproduct);
  if (p == types_.end()) return std::nullopt;
  // The map is ordered by name already.
  std::vector<catalogue::ResourceType> out;
  out.reserve(p->second.size());
  for (const auto& [name, r] : p->second) out.push_back(r);
  return out;
}

std::string ResourceTypeCache::GetLocalizedNameIn(std::string_view language, const std::string& qproduct,
                                                  const std::string& resourceName) const {
  const catalogue::ResourceType* r = Get(qproduct, resourceName);
  return r ? catalogue::Localized(r->LocalizedName, language) : "";
}

// --- CategoryCache

void CategoryCache::Add(const std::string& qproduct, const std::vector<catalogue::Category>& categorys,
                        const std::vector<catalogue::ResourceType>& resTypes) {
  auto& byName = category_[qproduct];
  for (const auto& c : categorys) byName[c.Name] = c;
  for (const auto& r : resTypes) {
    // Only a category passed in this same call counts.
    auto c = std::find_if(categorys.begin(), categorys.end(),
                          [&](const catalogue::Category& cat) { return cat.Name == r.Category; });
    // Stores a copy of the category under the resource type's name. Adding the category again
    // later, without its resource types, updates what Get returns but not what GetByResourceType
    // returns.
    if (c != categorys.end()) resourceType_[qproduct][r.Name] = *c;
  }
}

const catalogue::Category* CategoryCache::Get(const std::string& qproduct, const std::string& cname) const {
  auto p = category_.find(qproduct);
  if (p == category_.end()) return nullptr;
  auto c = p->second.find(cname);
  return c == p->second.end() ? nullptr : &c->second;
}

// Gives null also for a resource type that was added without its category in the same call.
const catalogue::Category* CategoryCache::GetByResourceType(const std::string& qproduct,
                                                            const std::string& resourceTypeName) const {
  auto p = resourceType_.find(qproduct);
  if (p == resourceType_.end()) return nullptr;
  auto c = p->second.find(resourceTypeName);
  return c == p->second.end() ? nullptr : &c->second;
}

// --- Trees

namespace {

// Two dependencies are the same when action, resource type and product all match; the merge below
// compares them by this text.
std::string dependencyKey(const roleapi::Permission& p) {
  return p.action + "." + p.resource_type + "." + p.qproduct;
}

// Matches actions by name and only extends the dependency list of a stored one; its other fields
// stay as they were. Stored dependencies {x} merged with {x, y, y} become {x, y, y}.
void mergeActions(roleapi::ResourceAllPermissions& a, const roleapi::ResourceAllPermissions& b) {
  for (const auto& incoming : b.actions) {
    auto stored = std::find_if(a.actions.begin(), a.actions.end(), [&](const roleapi::ResourceActionWithDependency& x) {
      return x.action.name == incoming.action.name;
    });
    if (stored == a.actions.end()) {
      // A new action joins only with dependencies to add.
      if (!incoming.depend_perms.empty()) a.actions.push_back(incoming);
      continue;
    }
    // The keys as the stored action stands before any append: two equal
    // new dependencies of b both join.
    std::unordered_set<std::string> known;
    for (const auto& d : stored->depend_perms) known.insert(dependencyKey(d));
    for (const auto& d : incoming.depend_perms) {
      if (!known.contains(dependencyKey(d))) stored->depend_perms.push_back(d);
    }
  }
}

void mergeResources(roleapi::CategoryAllPermissions& a, const roleapi::CategoryAllPermissions& b) {
  for (const auto& incoming : b.resource_perms) {
    auto stored = std::find_if(a.resource_perms.begin(), a.resource_perms.end(),
                               [&](const roleapi::ResourceAllPermissions& x) {
                                 return x.resource_type.name == incoming.resource_type.name;
                               });
    if (stored == a.resource_perms.end()) {
      // A new resource is copied whole, including actions without dependencies. The filter in
      // mergeActions applies only to resources that both trees hold.
      if (!incoming.actions.empty()) a.resource_perms.push_back(incoming);
      continue;
    }
    mergeActions(*stored, incoming);
  }
}

void mergeCategories(roleapi::AuthScopeAllPermissions& a, const roleapi::AuthScopeAllPermissions& b) {
  for (const auto& incoming : b.category_perms) {
    auto stored = std::find_if(a.category_perms.begin(), a.category_perms.end(),
                               [&](const roleapi::CategoryAllPermissions& x) {
                                 return x.category.name == incoming.category.name;
                               });
    if (stored == a.category_perms.end()) {
      // As with resources, a new category needs content to join, and is then copied without a look
      // at its inner levels.
      if (!incoming.resource_perms.empty()) a.category_perms.push_back(incoming);
      continue;
    }
    mergeResources(*stored, incoming);
  }
}

}  // namespace

// Merges b into a level by level: scope, category, resource, action, dependency. Nothing is
// removed from a, and b is left unchanged.
void mergeQProductAllPermissions(roleapi::QProductAllPermissions& a, const roleapi::QProductAllPermissions& b) {
  for (const auto& incoming : b.authscope_perms) {
    auto stored = std::find_if(a.authscope_perms.begin(), a.authscope_perms.end(),
                               [&](const roleapi::AuthScopeAllPermissions& x) {
                                 return AuthScopeName(x.auth_scope) == AuthScopeName(incoming.auth_scope);
                               });
    if (stored == a.authscope_perms.end()) {
      // A new scope joins even when it has no categories, unlike the levels below it.
      a.authscope_perms.push_back(incoming);
      continue;
    }
    mergeCategories(*stored, incoming);
  }
}

// The first tree of a product is stored untouched, while later ones go through the merge and its
// filters. The order of calls therefore matters: an action without dependencies is kept from the
// first tree but does not join a resource already stored.
void QProductPermsCache::Add(roleapi::QProductAllPermissions obj) {
  auto it = trees_.find(obj.qproduct.qproduct);
  if (it == trees_.end()) {
    // The name is copied out first because moving obj takes its qproduct text along.
    std::string name = obj.qproduct.qproduct;
    trees_.emplace(std::move(name), std::move(obj));
    return;
  }
  mergeQProductAllPermissions(it->second, obj);
}

// The pointer leads to the stored tree itself, so a later Add for the product changes what the
// holder sees.
const roleapi::QProductAllPermissions* QProductPermsCache::Get(const std::string& qproduct) const {
  auto it = trees_.find(qproduct);
  return it == trees_.end() ? nullptr : &it->second;
}

std::vector<std::string> QProductPermsCache::Products() const {
  std::vector<std::string> out;
  out.reserve(trees_.size());
  for (const auto& [name, tree] : trees_) out.push_back(name);  // std::map: byte order
  return out;
}

// --- DependPermsCache

void DependPermsCache::Add(const std::string& qproduct, const std::string& scope, const std::string& restype,
                           const catalogue::ActionEntry& resAction) {
  std::vector<catalogue::DependPermission> completed;
  completed.reserve(resAction.DependPermissions.size());
  // Each dependency is taken by value so that its blanks can be filled without changing the
  // caller's entry. For product "iam" and type "user", a dependency naming only action "Get" is
  // stored as Get, user, iam.
  for (catalogue::DependPermission d : resAction.DependPermissions) {
    if (d.QProduct.empty()) d.QProduct = qproduct;
    if (d.ResourceType.empty()) d.ResourceType = restype;
    completed.push_back(std::move(d));
  }
  // Stored even when the list is empty, and in place of an earlier list under the same key.
  deps_[qproduct][PermissionIndexKey(scope, restype, resAction.Name)] = std::move(completed);
}

const std::vector<catalogue::DependPermission>& DependPermsCache::Get(const std::string& qproduct,
                                                                     const std::string& scope,
                                                                     const std::string& restype,
                                                                     const std::string& action) const {
  // Static, so that the returned reference outlives the call. Callers can loop over the result
  // without a null check, but cannot tell an unknown action from one without dependencies.
  static const std::vector<catalogue::DependPermission> kNone;
  auto p = deps_.find(qproduct);
  if (p == deps_.end()) return kNone;
  auto d = p->second.find(PermissionIndexKey(scope, restype, action));
  return d == p->second.end() ? kNone : d->second;
}

}  // namespace orvane::domain
