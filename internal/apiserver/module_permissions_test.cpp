// The system's own module declares its permissions like any product module
// (deploy/orvane-permissions.json, applied to the cluster beside the
// system). Every permission the route tables and the folder and workspace
// checks ask for must be declared in its scope, or no custom role could
// grant it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/crd/apis/orvane/v1alpha1/product_types.h"
#include "internal/apiserver/middleware/authz.h"
#include "internal/infra/types/permission.h"
#include "internal/repository/qproduct_resource_permission_cache_mem.h"

namespace orvane::apiserver {
namespace {

namespace crdv1 = crd::v1alpha1;
using Store = repository::QProductResourcePermissionCacheRepository;

constexpr char kManifest[] = "deploy/orvane-permissions.json";

nlohmann::json Manifest() {
  std::ifstream in(kManifest);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// The catalogue built from the manifest alone, as the API server builds it.
std::shared_ptr<Store> Catalogue() {
  const nlohmann::json manifest = Manifest();
  crdv1::QProductResourcePermissions object;
  object.ObjectMeta["name"] = manifest["metadata"]["name"];
  object.Spec = manifest["spec"].get<crdv1::QProductResourcePermissionsSpec>();
  auto declared = std::make_shared<const crdv1::QProductResourcePermissions>(std::move(object));
  auto store = std::make_shared<Store>([declared]() -> Result<Store::DeclarationList> {
    return Store::DeclarationList{declared};
  });
  store->refresh();
  return store;
}

bool OwnModule(const std::string& permission) { return permission.starts_with("orvane."); }

TEST(ModulePermissions, EveryPermissionTheSystemChecksIsDeclaredInItsScope) {
  auto catalogue = Catalogue();
  struct Scope {
    std::string name;
    std::vector<std::string> checked;
  };
  std::vector<std::string> platform = middleware::RoutePermissions();
  for (const auto& p : types::StringSlice(types::GlobalPermissions())) platform.push_back(p);
  for (const auto& p : types::StringSlice(types::TovrelaPermissions())) platform.push_back(p);
  platform.push_back("orvane.foldertree.get");
  platform.push_back("orvane.foldertree.update");
  std::vector<std::string> folder = types::StringSlice(types::FolderPermissions());
  for (const auto& p : types::StringSlice(types::WorkspacePermissions())) folder.push_back(p);
  const std::vector<Scope> scopes = {
      {"platform", platform},
      {"folder", folder},
      {"workspace", types::StringSlice(types::WorkspacePermissions())},
  };
  ASSERT_GT(platform.size(), 30u) << "the route tables are empty";
  for (const auto& scope : scopes) {
    const std::vector<std::string> declared = catalogue->ListPermCacheBy("orvane", scope.name);
    for (const auto& permission : scope.checked) {
      if (!OwnModule(permission)) continue;  // another module declares its own
      EXPECT_NE(std::find(declared.begin(), declared.end(), permission), declared.end())
          << permission << " is checked in scope " << scope.name << " but not declared in " << kManifest;
    }
  }
}

TEST(ModulePermissions, EachReadStandsAloneAndEachChangeNeedsItsRead) {
  auto catalogue = Catalogue();
  using P = domain::roleapi::Permission;
  auto allowed = [&](const std::vector<P>& perms) {
    auto r = catalogue->IncludeDependPerms("platform", perms);
    return r && *r;
  };
  EXPECT_TRUE(allowed({{"get", "user", "orvane"}}));
  EXPECT_FALSE(allowed({{"update", "user", "orvane"}})) << "an edit without the read it depends on";
  EXPECT_TRUE(allowed({{"update", "user", "orvane"}, {"get", "user", "orvane"}}));

  // Both languages name every category, resource type and action.
  const nlohmann::json spec = Manifest()["spec"];
  for (const char* list : {"categories", "resourceTypes", "actions"}) {
    for (const auto& entry : spec[list]) {
      for (const char* language : {"en-US", "zh-CN"}) {
        EXPECT_FALSE(entry["localizedName"].value(language, "").empty())
            << list << " " << entry["name"] << " has no " << language << " name";
      }
    }
  }
}

}  // namespace
}  // namespace orvane::apiserver
