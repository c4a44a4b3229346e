// The permission catalogue: every permission that the product modules
// declare (as QProductResourcePermissions objects), indexed for the role
// service. It answers which products, resource types and actions exist, in
// which scope (platform, folder, workspace) an action can be granted, how
// resource types are grouped into categories, what an action depends on,
// and the localized names and tips that the console shows.
//
// The indexes below are plain values. The store builds a whole new set from
// every declaration and publishes each index as one immutable snapshot;
// callers only read them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/role_repository.h"
#include "internal/infra/utils/accept_language.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// --- Errors of the catalogue's lookups (compare with Error::Is).
inline const Error& ErrCategoryNotFound() {
  static const Error e("cannot match category");
  return e;
}
inline const Error& ErrQProductNotFound() {
  static const Error e("cannot match qproduct");
  return e;
}
inline const Error& ErrAuthScopeNotFound() {
  static const Error e("cannot match authScope");
  return e;
}
inline const Error& ErrResourceTypeNotFound() {
  static const Error e("cannot match resourceType");
  return e;
}
inline const Error& ErrActionNotFound() {
  static const Error e("cannot match action");
  return e;
}

// The records of a declaration, as the catalogue keeps them.
namespace catalogue {

// Language tag ("zh-CN", "en-US") -> text.
using LocalizedText = std::map<std::string, std::string>;

// The text for exactly this language; empty when missing (there is no
// fall-back to another language).
std::string Localized(const LocalizedText& texts, std::string_view language);

struct Category {
  std::string Name;
  LocalizedText LocalizedName;
  friend bool operator==(const Category&, const Category&) = default;
};

struct ResourceType {
  std::string Name;
  std::string Category;  // the name of a category of the same declaration
  LocalizedText LocalizedName;
  friend bool operator==(const ResourceType&, const ResourceType&) = default;
};

struct Action {
  std::string Name;  // the bare action name ("get")
  LocalizedText LocalizedName;
  friend bool operator==(const Action&, const Action&) = default;
};

// A permission that an action depends on. As declared, an empty ResourceType
// or QProduct means "the declaring one"; the catalogue stores them completed.
struct DependPermission {
  std::string Action;  // bare action name
  std::string ResourceType;
  std::string QProduct;
  friend bool operator==(const DependPermission&, const DependPermission&) = default;

  // "&{get user orvane}", the %v form of the record.
  std::string GoString() const;
  // "&{Action:get ResourceType:user QProduct:orvane}", the %+v form.
  std::string PlusString() const;
};

// The %+v form of a list of dependencies: "[" the entries' PlusString
// separated by blanks "]".
std::string PlusString(const std::vector<DependPermission>& deps);

// One action entry of a resource permission: a bare action name with its
// tips (one language map each) and its declared dependencies.
struct ActionEntry {
  std::string Name;
  std::vector<LocalizedText> Tips;
  std::vector<DependPermission> DependPermissions;
};

}  // namespace catalogue

// The role API's catalogue messages, as plain records with the messages'
// field names. Localized names and tips are empty in the catalogue's trees;
// the role service fills them per request.
namespace roleapi {

struct QProduct {
  std::string qproduct;
  std::string localized_name;
  friend bool operator==(const QProduct&, const QProduct&) = default;
};
struct Category {
  std::string name;
  std::string localized_name;
  friend bool operator==(const Category&, const Category&) = default;
};
struct ResourceType {
  std::string name;
  std::string localized_name;
  friend bool operator==(const ResourceType&, const ResourceType&) = default;
};
struct ResourceAction {
  std::string name;  // in the trees: the full permission text
  std::string localized_name;
  std::vector<std::string> tips;
  friend bool operator==(const ResourceAction&, const ResourceAction&) = default;
};
// In a tree's depend_perms `action` is the dependency's full permission
// text; as an argument of IncludeDependPerms it is the bare action name.
struct Permission {
  std::string action;
  std::string resource_type;
  std::string qproduct;
  friend bool operator==(const Permission&, const Permission&) = default;

  // The message's compact text form, fields at their default left out:
  // `action:"get" resource_type:"user" qproduct:"orvane"`.
  std::string GoString() const;
};
struct ResourceActionWithDependency {
  ResourceAction action;
  std::vector<Permission> depend_perms;
  friend bool operator==(const ResourceActionWithDependency&, const ResourceActionWithDependency&) = default;
};
struct ResourceAllPermissions {
  ResourceType resource_type;
  std::vector<ResourceActionWithDependency> actions;
  friend bool operator==(const ResourceAllPermissions&, const ResourceAllPermissions&) = default;
};
struct CategoryAllPermissions {
  Category category;
  std::vector<ResourceAllPermissions> resource_perms;
  friend bool operator==(const CategoryAllPermissions&, const CategoryAllPermissions&) = default;
};
struct AuthScopeAllPermissions {
  domain::AuthScope auth_scope = domain::AuthScope::platform;
  std::vector<CategoryAllPermissions> category_perms;
  friend bool operator==(const AuthScopeAllPermissions&, const AuthScopeAllPermissions&) = default;
};
struct QProductAllPermissions {
  QProduct qproduct;
  std::vector<AuthScopeAllPermissions> authscope_perms;
  friend bool operator==(const QProductAllPermissions&, const QProductAllPermissions&) = default;
};
struct ListAllPermissionsResponse {
  std::vector<QProductAllPermissions> qproduct_perms;
  friend bool operator==(const ListAllPermissionsResponse&, const ListAllPermissionsResponse&) = default;
};

}  // namespace roleapi

// The key of an action's tips and dependencies within a product: scope,
// resource type and bare action name joined by "-".
std::string PermissionIndexKey(std::string_view scope, std::string_view resourceType, std::string_view action);

// --- The indexes. Every one is keyed by the product name outermost.

// product -> scope text -> permission texts ("product.resource.action").
class PermCache {
 public:
  void Add(const std::string& qproduct, const std::string& scope, const std::string& perm);
  // The texts of that product and scope (in no particular order), or
  // nothing when the pair does not exist.
  std::optional<std::vector<std::string>> Get(const std::string& qproduct, const std::string& scope) const;
  bool Check(const std::string& qproduct, const std::string& scope, const std::string& tagetPerm) const;

  const std::map<std::string, std::map<std::string, std::set<std::string>>>& Data() const { return perms_; }

 private:
  std::map<std::string, std::map<std::string, std::set<std::string>>> perms_;
};

// product -> action name -> action record.
class ActionCache {
 public:
  // A later record of a name replaces the earlier.
  void Add(const std::string& qproduct, const std::vector<catalogue::Action>& actions);
  // Null when the product or the action is absent.
  const catalogue::Action* Get(const std::string& qproduct, const std::string& actionName) const;
  // The localized name of the action of a permission text, looked up by its
  // product (first part) and action (third part); the resource type plays no
  // part. A text of other than three dot-separated parts is logged as a
  // warning and gives "", as does an absent action.
  std::string GetLocalizedName(const Context& ctx, const std::string& permStr) const {
    return GetLocalizedNameIn(utils::GetDefaultLanguage(ctx), permStr);
  }
  std::string GetLocalizedNameIn(std::string_view language, const std::string& permStr) const;

  const std::map<std::string, std::map<std::string, catalogue::Action>>& Data() const { return actions_; }

 private:
  std::map<std::string, std::map<std::string, catalogue::Action>> actions_;
};

// product -> index key -> the tips of that action, one language map each.
class ActionTipsCache {
 public:
  void Add(const std::string& qproduct, const std::string& authScope, const std::string& restype,
           const std::string& action, std::vector<catalogue::LocalizedText> tips);
  // The tips in the request's language, in order, leaving out those missing
  // or empty in it; empty when the product or the key is absent.
  std::vector<std::string> Get(const Context& ctx, const std::string& qproduct, const std::string& authScope,
                               const std::string& restype, const std::string& action) const {
    return GetIn(utils::GetDefaultLanguage(ctx), qproduct, authScope, restype, action);
  }
  std::vector<std::string> GetIn(std::string_view language, const std::string& qproduct, const std::string& authScope,
                                 const std::string& restype, const std::string& action) const;
  void Delete(const std::string& qproduct) { tips_.erase(qproduct); }

 private:
  std::map<std::string, std::map<std::string, std::vector<catalogue::LocalizedText>>> tips_;
};

// product -> resource type name -> resource type record.
class ResourceTypeCache {
 public:
  // A later record of a name replaces the earlier; an empty list creates
  // nothing (not even the product).
  void Add(const std::string& qproduct, const std::vector<catalogue::ResourceType>& resourceTypes);
  const catalogue::ResourceType* Get(const std::string& qproduct, const std::string& resourceName) const;
  // The product's records sorted by name ascending; nothing for an absent
  // product.
  std::optional<std::vector<catalogue::ResourceType>> List(const std::string& qproduct) const;
  // "" for an absent product or resource type.
  std::string GetLocalizedName(const Context& ctx, const std::string& qproduct, const std::string& resourceName) const {
    return GetLocalizedNameIn(utils::GetDefaultLanguage(ctx), qproduct, resourceName);
  }
  std::string GetLocalizedNameIn(std::string_view language, const std::string& qproduct,
                                 const std::string& resourceName) const;

 private:
  std::map<std::string, std::map<std::string, catalogue::ResourceType>> types_;
};

// Two maps: categories by product and category name, and the category of
// each resource type by product and resource type name.
class CategoryCache {
 public:
  // Every category of categorys under its name; then each resource type
  // under its name, but only when its category names one of categorys (a
  // category declared elsewhere, or nowhere, gives it none).
  void Add(const std::string& qproduct, const std::vector<catalogue::Category>& categorys,
           const std::vector<catalogue::ResourceType>& resTypes);
  const catalogue::Category* Get(const std::string& qproduct, const std::string& cname) const;
  const catalogue::Category* GetByResourceType(const std::string& qproduct,
                                               const std::string& resourceTypeName) const;
  void Delete(const std::string& qproduct) {
    resourceType_.erase(qproduct);
    category_.erase(qproduct);
  }

 private:
  std::map<std::string, std::map<std::string, catalogue::Category>> resourceType_;
  std::map<std::string, std::map<std::string, catalogue::Category>> category_;
};

// Extends a (the tree stored for a product) by b (another tree of the same
// product), matching scopes by name, categories by name, resources by type
// name and actions by name. Of b, a scope a lacks joins even when empty; a
// category or resource only with content; an action only with
// dependencies; and the dependencies a matched action lacks (as the action
// stood before this merge) join it.
void mergeQProductAllPermissions(roleapi::QProductAllPermissions& a, const roleapi::QProductAllPermissions& b);

// product -> the product's catalogue tree.
class QProductPermsCache {
 public:
  // Stores obj under its product, or merges it into the product's tree.
  void Add(roleapi::QProductAllPermissions obj);
  const roleapi::QProductAllPermissions* Get(const std::string& qproduct) const;
  // The product names, ascending (byte order).
  std::vector<std::string> Products() const;

 private:
  std::map<std::string, roleapi::QProductAllPermissions> trees_;
};

// product -> index key -> the action's dependencies, completed.
class DependPermsCache {
 public:
  // Completes every dependency of the entry (empty product: qproduct; empty
  // resource type: restype) and stores the list under the key of scope,
  // restype and the entry's name, replacing; no dependencies store an empty
  // list.
  void Add(const std::string& qproduct, const std::string& scope, const std::string& restype,
           const catalogue::ActionEntry& resAction);
  // Empty when the product or the key is absent.
  const std::vector<catalogue::DependPermission>& Get(const std::string& qproduct, const std::string& scope,
                                                      const std::string& restype, const std::string& action) const;

 private:
  std::map<std::string, std::map<std::string, std::vector<catalogue::DependPermission>>> deps_;
};

// The permission catalogue as the role service uses it. Authorization scopes
// are the texts "platform", "folder" and "workspace". "Not loaded" means
// that the store has not published the index concerned yet. Snapshot
// getters give the shared, immutable snapshot itself.
class IPermissionCacheRepository {
 public:
  virtual ~IPermissionCacheRepository() = default;

  // The action snapshot; a new empty index when not loaded.
  virtual std::shared_ptr<const ActionCache> GetActionCache() = 0;
  // ActionCache::GetLocalizedName on the snapshot; "" when not loaded.
  virtual std::string GetActionLocalizedName(const Context& ctx, const std::string& permStr) = 0;
  virtual std::shared_ptr<const ActionTipsCache> GetActionTipsCache() = 0;
  virtual std::shared_ptr<const CategoryCache> GetCategoryCache() = 0;
  // ErrActionNotFound when the product or action is absent or not loaded.
  virtual Result<catalogue::Action> GetQProductAction(const std::string& qproduct, const std::string& name) = 0;
  // The category of that resource type; ErrCategoryNotFound otherwise.
  virtual Result<catalogue::Category> GetQProductCategoryByResourceName(const std::string& qproduct,
                                                                        const std::string& resourceName) = 0;
  // ErrResourceTypeNotFound when absent or not loaded.
  virtual Result<catalogue::ResourceType> GetQProductResourceType(const std::string& qproduct,
                                                                  const std::string& resname) = 0;
  virtual std::shared_ptr<const PermCache> GetPermCache() = 0;
  virtual std::shared_ptr<const ResourceTypeCache> GetResourceTypeCache() = 0;
  // ResourceTypeCache::GetLocalizedName on the snapshot; "" when not loaded.
  virtual std::string GetResourceTypeLocalizedName(const Context& ctx, const std::string& qproduct,
                                                   const std::string& resourceName) = 0;
  // Whether every declared dependency (in authScope) of every permission of
  // perms (bare action names) is itself among perms. The first missing one
  // fails with "permission dependency error, authScope: %v, permission: %v,
  // invalid dependency: %v"; not loaded: "failed to load dependPermsCache".
  // A permission the catalogue does not declare has no dependencies.
  virtual Result<bool> IncludeDependPerms(const std::string& authScope,
                                          const std::vector<roleapi::Permission>& perms) = 0;
  // Every product's tree, by product name ascending, each a copy; without
  // the operations module (tovrelaExists false) the categories named
  // "operation-management" are left out. ErrQProductNotFound when not
  // loaded.
  virtual Result<roleapi::ListAllPermissionsResponse> ListAllPermissions(const Context& ctx, bool tovrelaExists) = 0;
  // The product's resource types by name; ErrResourceTypeNotFound when it
  // has none or not loaded.
  virtual Result<std::vector<catalogue::ResourceType>> ListQProductResourceType(const std::string& qproduct) = 0;
  // The products of the trees, ascending; ErrQProductNotFound when not loaded.
  virtual Result<std::vector<std::string>> ListQProducts() = 0;
  // The permission texts of that product and scope, in no particular order;
  // empty when absent or not loaded.
  virtual std::vector<std::string> ListPermCacheBy(const std::string& qproduct, const std::string& scope) = 0;
};

}  // namespace orvane::domain
