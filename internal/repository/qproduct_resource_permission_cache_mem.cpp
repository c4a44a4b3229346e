/*
 * Turns the listed declarations into lookup indexes and per-product permission trees, and answers
 * queries from the published copies. A refresh copies the objects into plain records in a fixed
 * order, fills the indexes from all of them in a first pass, publishes these, and builds the trees
 * in a second pass that resolves names against the merged indexes. The query methods load one
 * snapshot into a local pointer and work on that, so a rebuild in the middle of a call does not
 * change what the call sees. The refresh itself takes no lock and counts on its callers not to
 * overlap.
 */
#include "internal/repository/qproduct_resource_permission_cache_mem.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::repository {
namespace {

namespace cat = domain::catalogue;
namespace roleapi = domain::roleapi;
namespace crdv1 = crd::v1alpha1;

// --- One declaration in the catalogue's own records. Null entries of the
// object's lists (which the API server accepts) are left out.

struct resourcePermission {
  std::string resourceType;
  std::vector<cat::ActionEntry> actions;
};

struct scopePermissions {
  std::string scope;
  std::vector<resourcePermission> resourcePermissions;
};

// Holds its own copies of the object's data, because the listed objects are released before a
// refresh makes its two passes over the records.
struct declaration {
  std::string product;
  std::vector<cat::Category> categories;
  std::vector<cat::ResourceType> resourceTypes;
  std::vector<cat::Action> actions;
  std::vector<scopePermissions> scopes;
};

// An absent map reads as an empty one, so the code that copies names and tips needs no check of
// its own.
cat::LocalizedText texts(const std::optional<crdv1::StringMap>& m) { return m ? *m : cat::LocalizedText{}; }

// Keeps the listed order. A scope without permissions, or a resource type without actions, stays
// in the result with an empty list.
declaration readDeclaration(const crdv1::QProductResourcePermissionsSpec& spec) {
  declaration d;
  d.product = spec.QProduct;
  for (const auto& c : spec.Categories) {
    if (c) d.categories.push_back({c->Name, texts(c->LocalizedName)});
  }
  if (spec.ResourceTypes) {
    for (const auto& r : *spec.ResourceTypes) {
      if (r) d.resourceTypes.push_back({r->Name, r->Category, texts(r->LocalizedName)});
    }
  }
  for (const auto& a : spec.Actions) {
    if (a) d.actions.push_back({a->Name, texts(a->LocalizedName)});
  }
  if (spec.AuthScopes) {
    for (const auto& s : *spec.AuthScopes) {
      if (!s) continue;
      scopePermissions scope{s->Scope, {}};
      if (s->ResourcePermissions) {
        for (const auto& rp : *s->ResourcePermissions) {
          if (!rp) continue;
          resourcePermission perm{rp->ResourceType, {}};
          if (rp->Actions) {
            for (const auto& a : *rp->Actions) {
              if (!a) continue;
              cat::ActionEntry entry{a->Name, {}, {}};
              if (a->Tips) {
                // A null tip is not skipped but kept as an empty text map, so [null, X] gives two
                // entries. An entry without text in the wanted language is left out when the tips
                // are read.
                for (const auto& tip : *a->Tips) entry.Tips.push_back(texts(tip));
              }
              for (const auto& dep : a->DependPermissions) {
                if (dep) entry.DependPermissions.push_back({dep->Action, dep->ResourceType, dep->QProduct});
              }
              perm.actions.push_back(std::move(entry));
            }
          }
          scope.resourcePermissions.push_back(std::move(perm));
        }
      }
      d.scopes.push_back(std::move(scope));
    }
  }
  return d;
}

// The declarations in build order: the non-custom ones, then the custom
// ones, each group by object name.
std::vector<declaration> orderDeclarations(QProductResourcePermissionCacheRepository::DeclarationList objects) {
  // Nulls have to go first, since the comparison below dereferences both sides.
  std::erase(objects, nullptr);
  // In the indexes a later record replaces an earlier one of the same name, so the custom
  // declarations must come last to win. For example, a custom "a-orvane-custom" with the plain
  // "tovrela" and "orvane-base" is ordered orvane-base, tovrela, a-orvane-custom. Objects of equal
  // name keep their listed order.
  std::stable_sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) {
    if (a->Spec.IsCustom != b->Spec.IsCustom) return !a->Spec.IsCustom;
    return a->Name() < b->Name();
  });
  std::vector<declaration> out;
  out.reserve(objects.size());
  for (const auto& o : objects) out.push_back(readDeclaration(o->Spec));
  return out;
}

// Gives the three-part text, such as "orvane.user.get", under which a permission stands both in
// the permission index and in the trees. The two agree because both take it from here.
std::string permissionText(const std::string& product, const std::string& resourceType, const std::string& action) {
  return gofmt::Sprintf("%s.%s.%s", product, resourceType, action);
}

// Makes sure that the scope has an entry for the category of the resource
// type (name only, no resources yet).
void appendCategoryPerms(const std::string& qproduct, roleapi::AuthScopeAllPermissions& authscopePerm,
                         const cat::ResourceType& resourceType, const domain::CategoryCache& categories) {
  // This step has to run before the resource is filed, because it is the one that creates named
  // categories, in the order in which the scope first needs them. Finding no category is no error:
  // the resource later goes to the unnamed one.
  const cat::Category* category = categories.GetByResourceType(qproduct, resourceType.Name);
  if (category == nullptr) {
    log::Debugw("CategoryNotFound", "QProduct", qproduct, "resourceType", resourceType.Name);
    return;
  }
  // Resources of one category share an entry: "user" and "group", both in "iam", give a single
  // "iam".
  for (const auto& c : authscopePerm.category_perms) {
    if (c.category.name == category->Name) return;
  }
  roleapi::CategoryAllPermissions entry;
  entry.category.name = category->Name;
  authscopePerm.category_perms.push_back(std::move(entry));
}

// Files the resource under its category in the scope. Resources without a
// category gather in one unnamed category, placed first.
Result<void> appendResourcePermToAuthScope(const domain::CategoryCache* categories, const std::string& qproduct,
                                           roleapi::AuthScopeAllPermissions& authscopePerm,
                                           roleapi::ResourceAllPermissions resourcePerm) {
  if (categories == nullptr) return Fail(domain::ErrCategoryNotFound());
  // This reads the published snapshot, while appendCategoryPerms reads the new index. The two
  // agree because refresh stores the new index before it loads the published one.
  const cat::Category* category = categories->GetByResourceType(qproduct, resourcePerm.resource_type.name);
  auto& list = authscopePerm.category_perms;
  if (category != nullptr) {
    auto it = std::find_if(list.begin(), list.end(), [&](const roleapi::CategoryAllPermissions& c) {
      return c.category.name == category->Name;
    });
    // A named category is not created here. Without an entry for it the resource is dropped with a
    // warning, and the call still succeeds.
    if (it == list.end()) {
      log::Warn(domain::ErrCategoryNotFound());
      return Ok();
    }
    it->resource_perms.push_back(std::move(resourcePerm));
    return Ok();
  }
  auto unnamed = std::find_if(list.begin(), list.end(),
                              [](const roleapi::CategoryAllPermissions& c) { return c.category.name.empty(); });
  // An insert can move the elements of the list, so the iterator is taken from its result.
  if (unnamed == list.end()) unnamed = list.insert(list.begin(), roleapi::CategoryAllPermissions{});
  unnamed->resource_perms.push_back(std::move(resourcePerm));
  return Ok();
}

// The catalogue tree of one declaration, over the new indexes of all
// declarations (resource types, actions, categories) and the published
// category snapshot.
roleapi::QProductAllPermissions buildTree(const declaration& d, const domain::ResourceTypeCache& resourceTypes,
                                          const domain::ActionCache& actions, const domain::CategoryCache& categories,
                                          const domain::CategoryCache* published) {
  roleapi::QProductAllPermissions tree;
  tree.qproduct.qproduct = d.product;
  for (const auto& scope : d.scopes) {
    // A scope text that the parser does not know drops out of the tree with its permissions,
    // although refresh has indexed them under that same text.
    auto authScope = domain::ParseAuthScope(scope.scope);
    if (!authScope) {
      log::Warnf("%w. authScope: %s", domain::ErrAuthScopeNotFound(), scope.scope);
      continue;
    }
    roleapi::AuthScopeAllPermissions scopePerms;
    scopePerms.auth_scope = *authScope;
    for (const auto& rp : scope.resourcePermissions) {
      // Resource types and actions are looked up in the merged indexes, so a custom declaration
      // can refer to ones that only another declaration of its product declares.
      const cat::ResourceType* resourceType = resourceTypes.Get(d.product, rp.resourceType);
      if (resourceType == nullptr) {
        log::Warn(domain::ErrResourceTypeNotFound());
        continue;
      }
      appendCategoryPerms(d.product, scopePerms, *resourceType, categories);

      roleapi::ResourceAllPermissions resource;
      resource.resource_type.name = resourceType->Name;
      for (const auto& entry : rp.actions) {
        // An unknown action is skipped alone. The resource is still filed, even when no action is
        // left in it.
        if (actions.Get(d.product, entry.Name) == nullptr) {
          log::Warnf("%w. action: %s", domain::ErrActionNotFound(), entry.Name);
          continue;
        }
        roleapi::ResourceActionWithDependency action;
        action.action.name = permissionText(d.product, resourceType->Name, entry.Name);
        for (const auto& dep : entry.DependPermissions) {
          roleapi::Permission p;
          // Blank parts of a dependency are filled from the permission that holds it: under "user"
          // of "orvane", a bare "get" becomes "orvane.user.get". The result is not looked up, so
          // it can name a permission that no declaration has.
          p.qproduct = dep.QProduct.empty() ? d.product : dep.QProduct;
          p.resource_type = dep.ResourceType.empty() ? rp.resourceType : dep.ResourceType;
          p.action = permissionText(p.qproduct, p.resource_type, dep.Action);
          action.depend_perms.push_back(std::move(p));
        }
        resource.actions.push_back(std::move(action));
      }
      // An error comes back only when there is no published category snapshot. The resource is
      // then missing from the tree, and the rest is still built.
      if (auto r = appendResourcePermToAuthScope(published, d.product, scopePerms, std::move(resource)); !r) {
        log::Warn(r.error());
      }
    }
    // The scope is added even when all of its resources were skipped.
    tree.authscope_perms.push_back(std::move(scopePerms));
  }
  return tree;
}

// Removes from every scope of the tree the categories named
// "operation-management", unless the operations module is installed.
void filterPermissions(roleapi::QProductAllPermissions& tree, bool tovrelaExists) {
  if (tovrelaExists) return;
  for (auto& scope : tree.authscope_perms) {
    // This edits the tree in place, so the caller must pass a copy of a published one. A scope
    // stays in the tree even if no category is left in it.
    std::erase_if(scope.category_perms, [](const roleapi::CategoryAllPermissions& c) {
      return c.category.name == "operation-management";
    });
  }
}

// Spares the callers of the getters a null check before the first refresh. Until then each call
// makes a new object, so the pointers from two calls differ.
template <class T>
std::shared_ptr<const T> orEmpty(std::shared_ptr<const T> snapshot) {
  return snapshot ? snapshot : std::make_shared<const T>();
}

}  // namespace

QProductResourcePermissionCacheRepository::QProductResourcePermissionCacheRepository(ListFunc list)
    : list_(std::move(list)) {}

// Everything is built in local objects, so readers keep the previous snapshots until the stores
// below. Two overlapping calls could mix their stores, so calls have to follow one another.
void QProductResourcePermissionCacheRepository::refresh() {
  auto listed = list_();
  if (!listed) return;  // the previous snapshots stay
  const std::vector<declaration> declarations = orderDeclarations(std::move(*listed));

  auto resourceTypes = std::make_shared<domain::ResourceTypeCache>();
  auto actions = std::make_shared<domain::ActionCache>();
  auto tips = std::make_shared<domain::ActionTipsCache>();
  auto perms = std::make_shared<domain::PermCache>();
  auto categories = std::make_shared<domain::CategoryCache>();
  auto deps = std::make_shared<domain::DependPermsCache>();

  // The first pass covers all declarations before any tree is built, because a tree may need a
  // record that a later declaration adds or replaces.
  for (const auto& d : declarations) {
    resourceTypes->Add(d.product, d.resourceTypes);
    actions->Add(d.product, d.actions);
    // Only the actions this declaration itself declares become permissions.
    std::set<std::string> ownActions;
    for (const auto& a : d.actions) ownActions.insert(a.Name);
    for (const auto& scope : d.scopes) {
      for (const auto& rp : scope.resourcePermissions) {
        for (const auto& entry : rp.actions) {
          // Tips and dependencies are stored even for an action this declaration does not declare.
          // A custom declaration can thus replace those of "orvane.user.update" while "update"
          // itself is declared by the base alone.
          tips->Add(d.product, scope.scope, rp.resourceType, entry.Name, entry.Tips);
          // The resource type is not checked here, so a permission on an undeclared type is
          // indexed although the trees leave it out.
          if (ownActions.contains(entry.Name)) {
            perms->Add(d.product, scope.scope, permissionText(d.product, rp.resourceType, entry.Name));
          }
          deps->Add(d.product, scope.scope, rp.resourceType, entry);
        }
      }
    }
    // Both lists go in together because a resource type is tied to a category of its own
    // declaration.
    categories->Add(d.product, d.categories, d.resourceTypes);
  }

  // These stores come before the trees' store, so a reader that finds the trees loaded finds these
  // indexes loaded too. Once stored, the objects must not be changed, as readers use them without
  // a lock.
  actionCache_.store(actions);
  actionTipsCache_.store(tips);
  permCache_.store(perms);
  resourceTypeCache_.store(resourceTypes);
  categoryCache_.store(categories);
  dependPermsCache_.store(deps);

  const std::shared_ptr<const domain::CategoryCache> published = categoryCache_.load();
  auto trees = std::make_shared<domain::QProductPermsCache>();
  // Add merges a tree into the one its product already has, so the build order also fixes the
  // order of scopes, categories and actions in the result.
  for (const auto& d : declarations) trees->Add(buildTree(d, *resourceTypes, *actions, *categories, published.get()));
  qproductPermsCache_.store(trees);
}

// The store must already be owned by a shared pointer. Otherwise weak_from_this gives an empty
// pointer and the handlers do nothing.
kube::ResourceEventHandler QProductResourcePermissionCacheRepository::EventHandler() {
  std::weak_ptr<QProductResourcePermissionCacheRepository> weak = weak_from_this();
  kube::ResourceEventHandler h;
  // The object of the event is ignored, since a rebuild reads the whole listing. The locked
  // pointer keeps the store alive until refresh returns.
  h.on_add = [weak](const kube::ObjectPtr&, bool) {
    if (auto self = weak.lock()) self->refresh();
  };
  h.on_update = [weak](const kube::ObjectPtr& oldObj, const kube::ObjectPtr& newObj) {
    // If either object is null, the versions cannot be compared and the rebuild runs.
    if (oldObj && newObj && kube::meta::ResourceVersion(*oldObj) == kube::meta::ResourceVersion(*newObj)) return;
    if (auto self = weak.lock()) self->refresh();
  };
  h.on_delete = [weak](const kube::ObjectPtr&, bool) {
    if (auto self = weak.lock()) self->refresh();
  };
  return h;
}

std::shared_ptr<const domain::ActionCache> QProductResourcePermissionCacheRepository::GetActionCache() {
  return orEmpty(actionCache_.load());
}

std::string QProductResourcePermissionCacheRepository::GetActionLocalizedName(const Context& ctx,
                                                                              const std::string& permStr) {
  auto actions = actionCache_.load();
  return actions ? actions->GetLocalizedName(ctx, permStr) : "";
}

std::shared_ptr<const domain::ActionTipsCache> QProductResourcePermissionCacheRepository::GetActionTipsCache() {
  return orEmpty(actionTipsCache_.load());
}

std::shared_ptr<const domain::CategoryCache> QProductResourcePermissionCacheRepository::GetCategoryCache() {
  return orEmpty(categoryCache_.load());
}

Result<cat::Action> QProductResourcePermissionCacheRepository::GetQProductAction(const std::string& qproduct,
                                                                                 const std::string& name) {
  auto actions = actionCache_.load();
  const cat::Action* action = actions ? actions->Get(qproduct, name) : nullptr;
  // An index not yet loaded and a name not found give the same error, here and in the category and
  // resource type lookups below.
  if (action == nullptr) return Fail(domain::ErrActionNotFound());
  // A copy is returned because the record lives in a snapshot that a later refresh may release.
  return *action;
}

Result<cat::Category> QProductResourcePermissionCacheRepository::GetQProductCategoryByResourceName(
    const std::string& qproduct, const std::string& resourceName) {
  auto categories = categoryCache_.load();
  const cat::Category* category = categories ? categories->GetByResourceType(qproduct, resourceName) : nullptr;
  if (category == nullptr) return Fail(domain::ErrCategoryNotFound());
  return *category;
}

Result<cat::ResourceType> QProductResourcePermissionCacheRepository::GetQProductResourceType(
    const std::string& qproduct, const std::string& resname) {
  auto types = resourceTypeCache_.load();
  const cat::ResourceType* type = types ? types->Get(qproduct, resname) : nullptr;
  if (type == nullptr) return Fail(domain::ErrResourceTypeNotFound());
  return *type;
}

std::shared_ptr<const domain::PermCache> QProductResourcePermissionCacheRepository::GetPermCache() {
  return orEmpty(permCache_.load());
}

std::shared_ptr<const domain::ResourceTypeCache> QProductResourcePermissionCacheRepository::GetResourceTypeCache() {
  return orEmpty(resourceTypeCache_.load());
}

std::string QProductResourcePermissionCacheRepository::GetResourceTypeLocalizedName(const Context& ctx,
                                                                                    const std::string& qproduct,
                                                                                    const std::string& resourceName) {
  auto types = resourceTypeCache_.load();
  return types ? types->GetLocalizedName(ctx, qproduct, resourceName) : "";
}

// Passes when each declared dependency of each selected permission is itself selected. Only direct
// dependencies are looked at, yet chains are covered: a dependency that is found is itself in the
// selection and gets checked in its turn. An empty selection passes.
Result<bool> QProductResourcePermissionCacheRepository::IncludeDependPerms(
    const std::string& authScope, const std::vector<roleapi::Permission>& perms) {
  auto deps = dependPermsCache_.load();
  if (!deps) return Fail("failed to load dependPermsCache");

  // The selection: "qproduct-resourceType-action" -> that permission's
  // declared dependencies in this scope.
  std::unordered_map<std::string, const std::vector<cat::DependPermission>*> selected;
  for (const auto& p : perms) {
    // The check needs only the key; the pointers serve the debug text. They lead to lists that the
    // local deps pointer keeps alive, and a permission given twice falls on one key.
    selected[domain::PermissionIndexKey(p.qproduct, p.resource_type, p.action)] =
        &deps->Get(p.qproduct, authScope, p.resource_type, p.action);
  }

  static const std::vector<cat::DependPermission> kNone;
  for (const auto& p : perms) {
    const auto& dependencies = deps->Get(p.qproduct, authScope, p.resource_type, p.action);
    log::Debugw("permission dependency", "permission", p.GoString(), "dependency", cat::PlusString(dependencies));
    for (const auto& d : dependencies) {
      // Dependencies from this index already have their blank product and resource type filled in,
      // so the key can be built from them directly.
      auto found = selected.find(domain::PermissionIndexKey(d.QProduct, d.ResourceType, d.Action));
      log::Debugf("%+v contains %+v", cat::PlusString(found == selected.end() ? kNone : *found->second),
                  d.PlusString());
      if (found != selected.end()) continue;
      std::vector<std::string> selection;
      selection.reserve(perms.size());
      for (const auto& s : perms) selection.push_back(s.GoString());
      log::Debugw("permission dependency error", "authScope", authScope, "permissions", selection, "permission",
                  p.GoString(), "permission dependency", cat::PlusString(dependencies), "invalid dependency",
                  d.PlusString());
      // The first missing dependency ends the check, so the order of perms decides which one is
      // reported.
      return Fail(gofmt::Sprintf("permission dependency error, authScope: %v, permission: %v, invalid dependency: %v",
                                 authScope, p, d));
    }
  }
  return true;
}

Result<roleapi::ListAllPermissionsResponse> QProductResourcePermissionCacheRepository::ListAllPermissions(
    const Context& /*ctx*/, bool tovrelaExists) {
  auto trees = qproductPermsCache_.load();
  // The error marks the time before the first rebuild. After a rebuild without declarations the
  // answer is an empty list.
  if (!trees) return Fail(domain::ErrQProductNotFound());
  roleapi::ListAllPermissionsResponse out;
  for (const auto& product : trees->Products()) {
    roleapi::QProductAllPermissions copy = *trees->Get(product);  // the snapshot itself stays as it is
    filterPermissions(copy, tovrelaExists);
    out.qproduct_perms.push_back(std::move(copy));
  }
  return out;
}

Result<std::vector<cat::ResourceType>> QProductResourcePermissionCacheRepository::ListQProductResourceType(
    const std::string& qproduct) {
  auto types = resourceTypeCache_.load();
  if (!types) return Fail(domain::ErrResourceTypeNotFound());
  auto list = types->List(qproduct);
  if (!list) return Fail(domain::ErrResourceTypeNotFound());
  return std::move(*list);
}

Result<std::vector<std::string>> QProductResourcePermissionCacheRepository::ListQProducts() {
  auto trees = qproductPermsCache_.load();
  if (!trees) return Fail(domain::ErrQProductNotFound());
  return trees->Products();
}

std::vector<std::string> QProductResourcePermissionCacheRepository::ListPermCacheBy(const std::string& qproduct,
                                                                                    const std::string& scope) {
  auto perms = permCache_.load();
  if (!perms) return {};
  // An unknown product or scope gives an empty list, not an error. The scope is matched as text,
  // so one that the trees leave out can still have permissions here.
  return perms->Get(qproduct, scope).value_or(std::vector<std::string>{});
}

std::shared_ptr<QProductResourcePermissionCacheRepository> NewQProductResourcePermissionCacheRepository(
    crd::client::informers::SharedInformerFactory& factory) {
  auto informer = factory.Orvane().V1alpha1().QProductResourcePermissionses();
  auto lister = informer.Lister();
  auto store = std::make_shared<QProductResourcePermissionCacheRepository>(
      [lister]() -> Result<QProductResourcePermissionCacheRepository::DeclarationList> { return lister.List(); });
  // The handlers can be made only after make_shared, not in the constructor. As they hold the
  // store weakly, the caller has to keep the returned pointer, or events stop causing rebuilds.
  informer.Informer()->AddEventHandler(store->EventHandler());
  return store;
}

}  // namespace orvane::repository
