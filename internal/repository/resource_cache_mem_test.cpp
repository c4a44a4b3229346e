/*
 * Most tests fill plain lists, hand the cache functions that read those lists, call refresh()
 * themselves and then check what the read methods answer. A refresh lists workspaces and both API
 * versions of product resources and builds one snapshot from them; existence, quota and listing
 * reads are answered from that snapshot. Quota types take another path: they fetch a single object
 * through getResource, so they work before a refresh. The last two tests leave refreshing to the
 * cache's own background task, started by Notify() and Start() in one and by watch events from a
 * local API server in the other.
 */
#include "internal/repository/resource_cache_mem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "api/protogen/v1alpha1/workspace/workspace.pb.h"
#include "internal/infra/log/capture_stderr.h"
#include "pkg/kube/status_error.h"
#include "standins/kube-apiserver/local_server.h"
#include "test/support/eventually.h"

namespace orvane::repository {
namespace {

using namespace std::chrono_literals;
namespace crdv1 = crd::v1alpha1;
namespace crdv2 = crd::v1alpha2;
using domain::ResourceIndex;
using rescache::Ref;
using types::QuotaList;
using Texts = std::vector<std::string>;

// --- watched objects

// A binding in a Workspace status: type, name, scope, quota text.
struct ResourceBinding {
  std::string type, name, scope, quota;
};

// The name doubles as the workspace id, which the cache parses as a number: "10" is asked for
// later as workspace 10, while a name such as "team-a" makes the cache log the workspace and leave
// it out.
Ref<crdv1::Workspace> WorkspaceWithBindings(std::string name, std::vector<ResourceBinding> bindings) {
  auto o = std::make_shared<crdv1::Workspace>();
  o->ObjectMeta["name"] = std::move(name);
  // A status entry takes the scope before the name, whereas ResourceBinding has the name first.
  // The fields are all strings, so a swapped pair would compile and merely produce bindings that
  // match nothing.
  for (auto& b : bindings) o->Status.Resources.push_back({"kpanda", b.type, b.scope, b.name, b.quota});
  return o;
}

// Sub-resources: name -> quota text.
using ObjectRefs = std::vector<std::pair<std::string, std::string>>;

// Fills the fields that both API versions have under the same names. The pointer it returns is
// still mutable, so a caller can complete the object before putting it in a World.
template <class K>
std::shared_ptr<K> ResourceObject(const std::string& name, const std::string& type, const std::string& subType,
                                  const ObjectRefs& objects) {
  auto o = std::make_shared<K>();
  o->ObjectMeta["name"] = name;
  o->Spec.Qproduct = "kpanda";
  o->Spec.Type = type;
  o->Spec.Subresources.Type = subType;
  // The given order is kept, because the cache reports the names of sub-resources in object order
  // and a test checks it.
  for (const auto& [n, q] : objects) o->Spec.Subresources.Objects.push_back({n, q});
  return o;
}
// v1alpha1 objects get no spec name here, so the metadata name is what the cache registers them
// under.
Ref<crdv1::QProductResource> V1(const std::string& name, const std::string& type, const std::string& subType,
                                const ObjectRefs& objects = {}) {
  return ResourceObject<crdv1::QProductResource>(name, type, subType, objects);
}
// Takes both names because the cache treats them differently: the snapshot is keyed by specName,
// or by the metadata name when specName is empty, while the quota types lookup goes by the
// metadata name. It returns a mutable object so that tests can add quota types.
std::shared_ptr<crdv2::QProductResource> V2(const std::string& name, const std::string& specName,
                                            const std::string& type, const std::string& subType,
                                            const ObjectRefs& objects = {}) {
  auto o = ResourceObject<crdv2::QProductResource>(name, type, subType, objects);
  o->Spec.Name = specName;
  return o;
}

// What the cache reads: plain lists that a test changes between refreshes.
struct World {
  std::vector<Ref<crdv1::Workspace>> workspaces;
  std::vector<Ref<crdv1::QProductResource>> resourcesV1;
  std::vector<Ref<crdv2::QProductResource>> resourcesV2;
  // One switch per lister: while a value is set, that lister fails with it, and after reset() it
  // returns its list again.
  std::optional<Error> failWorkspaces, failV1, failV2;

  // The functions capture this, so the World must stay in place and outlive each cache built from
  // it. They return the lists as they are at the time of the call, which is why a change made by a
  // test shows up in snapshot reads only after another refresh.
  ResourceCacheSources Sources() {
    ResourceCacheSources s;
    s.listWorkspaces = [this]() -> Result<std::vector<Ref<crdv1::Workspace>>> {
      if (failWorkspaces) return Fail(*failWorkspaces);
      return workspaces;
    };
    s.listResourcesV1 = [this]() -> Result<std::vector<Ref<crdv1::QProductResource>>> {
      if (failV1) return Fail(*failV1);
      return resourcesV1;
    };
    s.listResources = [this]() -> Result<std::vector<Ref<crdv2::QProductResource>>> {
      if (failV2) return Fail(*failV2);
      return resourcesV2;
    };
    s.getResource = [this](const std::string& name) -> Result<Ref<crdv2::QProductResource>> {
      // Searches by metadata name in the current list, not in a snapshot, and returns the first
      // match.
      for (const auto& r : resourcesV2) {
        if (r->Name() == name) return r;
      }
      // The cache tells this status error apart from other failures: callers of the quota types
      // see "resource not found" for it, while another error keeps its own text.
      return Fail(kube::NewNotFound({"orvane.io", "qproductresources"}, name));
    };
    return s;
  }
};

// Turns a quota list into text, so that expected values can be written as literals such as "3" or
// "1Gi".
std::map<std::string, std::string> AsTexts(const QuotaList& q) { return q.ToMap(false); }
using QuotaTexts = std::map<std::string, std::string>;

// --- before the first refresh

TEST(ResourceCache, EveryReadButQuotaTypesFailsBeforeTheFirstRefresh) {
  World w;
  auto quotaTypes = V2("c1", "", "cluster", "cluster-namespace");
  quotaTypes->Spec.QuotaTypes.push_back({"nvidia-vgpu", "vGPU", "", {}});
  w.resourcesV2 = {quotaTypes};
  IResourceCacheRepository cache(w.Sources());
  const Context ctx = Context::Background();

  const std::string want = "qproduct resource is not refreshed";
  EXPECT_EQ(cache.CalculateQuotaForWorkspaceResource("c1", "shared-cluster", 1).error().text(), want);
  EXPECT_EQ(cache.FindSubResourceWithQuota("ns", "cluster-namespace", "c1", "cluster").error().text(), want);
  EXPECT_EQ(cache.ListResources(ctx).error().text(), want);
  EXPECT_EQ(cache.ListTypes(ctx).error().text(), want);
  // The result wraps a bool. ASSERT_FALSE here checks that there is no answer at all, which
  // differs from an answer of false for an unknown resource.
  auto exists = cache.WorkspaceResourceExists("c1", "cluster");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().Is(domain::ErrResourceCacheNotRefreshed()));

  // Succeeds on the same unrefreshed cache because the object comes straight from getResource.
  auto types = cache.ListSharedResourceQuotaTypes(ctx, "c1", "cluster");
  ASSERT_TRUE(types) << types.error().text();
  ASSERT_TRUE(*types);
  ASSERT_EQ((*types)->gpus_size(), 1);
  EXPECT_EQ((*types)->gpus(0).type(), "nvidia-vgpu");
}

// --- registered product resources

TEST(ResourceCacheBuild, RegistersClustersOfV1AndEveryTypeOfV2) {
  World w;
  w.resourcesV1 = {
      V1("c1", "cluster", "cluster-namespace", {{"ns-a", R"({"requests.cpu":"1"})"}}),
      V1("m1", "mesh", "mesh-namespace"),  // v1alpha1 registers clusters only
      V1("c3", "cluster", "cluster-namespace", {{"old", ""}}),
  };
  w.resourcesV2 = {
      V2("m2-object", "m2", "mesh", "mesh-namespace", {{"ns-m", R"({"requests.cpu":"2"})"}}),
      V2("c2", "", "cluster", "cluster-namespace", {{"ns-z", ""}, {"ns-y", R"({"requests.cpu":"3"})"}}),
      V2("c3-object", "c3", "cluster", "cluster-namespace", {{"new", R"({"requests.cpu":"4"})"}}),
  };
  IResourceCacheRepository cache(w.Sources());
  cache.refresh();

  struct Case {
    std::string name, type;
    bool exists;
  };
  for (const auto& c : std::vector<Case>{
           {"c1", "cluster", true},
           {"c1", "shared-cluster", true},  // a shared cluster is a registered cluster
           {"m1", "mesh", false},
           {"m2", "mesh", true},  // v1alpha2 keys by spec name
           {"m2-object", "mesh", false},
           {"c2", "cluster", true},  // empty spec name: the metadata name
           {"c1", "mesh", false},
           {"c3-object", "cluster", false},
       }) {
    // Two separate checks: the call must succeed even for a resource that is not registered, and
    // only then is the answer itself compared.
    auto got = cache.WorkspaceResourceExists(c.name, c.type);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.exists) << c.name << " " << c.type;
  }

  auto s = cache.snapshot();
  ASSERT_TRUE(s);
  // An index is name, type, scope and workspace id. A registered product resource has no scope and
  // belongs to no workspace, hence the empty text and 0.
  const auto& c2 = s->productResources.at({"c2", "cluster", "", 0});
  EXPECT_EQ(c2.QProduct, "kpanda");
  EXPECT_EQ(c2.SubResource.Type, "cluster-namespace");
  EXPECT_EQ(c2.SubResource.Names, (Texts{"ns-z", "ns-y"}));  // object order
  ASSERT_EQ(c2.Index.size(), 2u);
  // An empty quota text still registers the namespace. Its entry is present with a null quota, so
  // being registered and having a quota must be checked separately.
  EXPECT_TRUE(c2.Index.at({"ns-z", "cluster-namespace", "c2", 0}).IsNull());
  EXPECT_EQ(AsTexts(c2.Index.at({"ns-y", "cluster-namespace", "c2", 0})), (QuotaTexts{{"requests.cpu", "3"}}));
  // The scope of a v1alpha2 sub-resource is the resource's name.
  EXPECT_TRUE(s->productResources.at({"m2", "mesh", "", 0}).Index.contains({"ns-m", "mesh-namespace", "m2", 0}));
  // v1alpha2 replaces the v1alpha1 entry of the same name and type.
  const auto& c3 = s->productResources.at({"c3", "cluster", "", 0});
  // The replacement is complete, not a merge: "old" from the v1alpha1 object is gone.
  EXPECT_EQ(c3.SubResource.Names, (Texts{"new"}));
}

TEST(ResourceCacheBuild, ListTypesSortsDistinctTypesDescending) {
  World w;
  w.resourcesV1 = {V1("c1", "cluster", "cluster-namespace"), V1("c2", "cluster", "cluster-namespace")};
  // "x" has neither type and must add no empty text to the lists, and "f" adds a type but no
  // sub-resource type. The two clusters of the v1alpha1 list count once.
  w.resourcesV2 = {V2("m1", "", "mesh", "mesh-namespace"), V2("x", "", "", ""), V2("f", "", "fentilor", "")};
  IResourceCacheRepository cache(w.Sources());
  cache.refresh();
  auto types = cache.ListTypes(Context::Background());
  ASSERT_TRUE(types) << types.error().text();
  EXPECT_EQ(types->ResourceTypes, (Texts{"mesh", "fentilor", "cluster"}));
  EXPECT_EQ(types->SubResourceTypes, (Texts{"mesh-namespace", "cluster-namespace"}));
}

TEST(ResourceCacheBuild, InvalidDataIsLoggedAndSkippedOrKeptWithoutQuota) {
  World w;
  w.resourcesV1 = {V1("c1", "cluster", "cluster-namespace", {{"ns-bad", "{not json"}})};
  w.workspaces = {
      WorkspaceWithBindings("team-a", {{"cluster", "c1", "", R"({"requests.cpu":"1"})"}}),
      WorkspaceWithBindings("7", {{"shared-cluster", "c1", "", "[1]"}, {"cluster-namespace", "ns-bad", "c1", "{x"}}),
  };
  IResourceCacheRepository cache(w.Sources());
  // The capture spans the refresh alone, since building the snapshot is what logs invalid data.
  log::testing::CaptureStderr captured;
  cache.refresh();
  captured.Restore();
  const std::string logged = captured.Text();
  EXPECT_NE(logged.find("invalid workspace id: team-a"), std::string::npos) << logged;
  // "[1]" is well-formed JSON but an array, and a quota has to be an object of names and amounts.
  EXPECT_NE(logged.find(", raw: [1]"), std::string::npos) << logged;
  EXPECT_NE(logged.find(", raw: {not json, cluster: c1, resource: ns-bad"), std::string::npos) << logged;

  auto s = cache.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->workspaceResources.size(), 1u);  // team-a skipped
  // The bindings stay, without quota; an invalid hard quota sets nothing.
  const auto& ws = s->workspaceResources.at(7);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_TRUE(ws.at({"ns-bad", "cluster-namespace", "c1", 7}).QuotaHard.IsNull());
  // Nothing is left to record: the valid quota of team-a went with its workspace, and the texts of
  // workspace 7 cannot be read as quotas.
  EXPECT_TRUE(s->resourceQuotas.empty());
  // The sub-resource with an invalid quota is registered with none.
  auto sub = cache.FindSubResourceWithQuota("ns-bad", "cluster-namespace", "c1", "cluster");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->ResourceExists);
  EXPECT_TRUE(sub->Quota.IsNull());
}

// --- quotas of a workspace on a shared cluster

// Cluster C with four namespaces; workspace 10 binds C shared with a hard
// quota and ns-a, ns-b; workspace 11 binds ns-c.
World SharedClusterWorld(const std::string& hardQuota, const ObjectRefs& namespaces) {
  World w;
  // The workspaces below bind the same namespaces whatever is passed here. A bound namespace
  // missing from the list is not registered on C and adds nothing to the use, which lets a test
  // declare ns-a alone.
  w.resourcesV2 = {V2("C", "", "cluster", "cluster-namespace", namespaces)};
  w.workspaces = {
      WorkspaceWithBindings("10", {{"shared-cluster", "C", "", hardQuota},
                             {"cluster-namespace", "ns-a", "C", ""},
                             {"cluster-namespace", "ns-b", "C", ""},
                             {"cluster-namespace", "ns-d", "C", ""}}),
      WorkspaceWithBindings("11", {{"cluster-namespace", "ns-c", "C", ""}}),
  };
  return w;
}

TEST(ResourceCacheQuota, SettingUsedAndAllocatable) {
  const ObjectRefs namespaces{{"ns-a", R"({"requests.cpu":"1","limits.memory":"1Gi"})"},
                           {"ns-b", R"({"requests.cpu":"2"})"},
                           {"ns-c", R"({"requests.cpu":"4"})"},  // bound elsewhere
                           {"ns-d", ""}};                        // declares no quota
  struct Case {
    std::string label, hardQuota, name, type;
    int64_t workspace;
    // nullopt stands for a null quota list, which is not the same as an empty one: without a hard
    // quota there is no setting and nothing to subtract from.
    std::optional<QuotaTexts> setting, allocatable;
    QuotaTexts used;
    bool exists;
  };
  // Used adds up the declared quotas of those namespaces on the cluster that the workspace binds,
  // and Allocatable is Setting minus Used. For workspace 10, ns-a and ns-b give 1 + 2 = 3 CPUs and
  // 1Gi of memory, so 10 - 3 = 7 CPUs and 4Gi - 1Gi = 3Gi remain. ns-c counts for workspace 11
  // only, with 4 CPUs, and ns-d adds nothing.
  const std::vector<Case> cases{
      {"shared cluster", R"({"requests.cpu":"10","limits.memory":"4Gi"})", "C", "shared-cluster", 10,
       QuotaTexts{{"requests.cpu", "10"}, {"limits.memory", "4Gi"}},
       QuotaTexts{{"requests.cpu", "7"}, {"limits.memory", "3Gi"}},
       QuotaTexts{{"requests.cpu", "3"}, {"limits.memory", "1Gi"}}, true},
      // The hard quota is looked up under the type as given.
      {"asked as cluster", R"({"requests.cpu":"10"})", "C", "cluster", 10, std::nullopt, std::nullopt,
       QuotaTexts{{"requests.cpu", "3"}, {"limits.memory", "1Gi"}}, true},
      {"no hard quota", "", "C", "shared-cluster", 10, std::nullopt, std::nullopt,
       QuotaTexts{{"requests.cpu", "3"}, {"limits.memory", "1Gi"}}, true},
      {"other workspace", R"({"requests.cpu":"10"})", "C", "shared-cluster", 11, std::nullopt, std::nullopt,
       QuotaTexts{{"requests.cpu", "4"}}, true},
      {"unregistered cluster", "", "D", "shared-cluster", 10, std::nullopt, std::nullopt, QuotaTexts{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    World w = SharedClusterWorld(c.hardQuota, namespaces);
    IResourceCacheRepository cache(w.Sources());
    cache.refresh();
    auto got = cache.CalculateQuotaForWorkspaceResource(c.name, c.type, c.workspace);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Exists, c.exists);
    // Nullness is compared before the contents, so that a null list cannot pass for an empty one.
    EXPECT_EQ(got->Setting.IsNull(), !c.setting.has_value());
    EXPECT_EQ(got->Allocatable.IsNull(), !c.allocatable.has_value());
    if (c.setting) {
      EXPECT_EQ(AsTexts(got->Setting), *c.setting);
    }
    if (c.allocatable) {
      EXPECT_EQ(AsTexts(got->Allocatable), *c.allocatable);
    }
    // Used is a real list even where nothing is in use: the unregistered cluster yields an empty
    // one, not null.
    ASSERT_FALSE(got->Used.IsNull());
    EXPECT_EQ(AsTexts(got->Used), c.used);
  }
}

TEST(ResourceCacheQuota, VirtualGPUsInUseAreCappedAtTheSetCount) {
  // The first case has 3 virtual GPUs in use against 2 set, so Used reports min(3, 2) = 2, while
  // the second case keeps its 1. Computing power alone is subtracted: 100 - 150 = -50, where the
  // negative result is kept, and 100 - 50 = 50. Cores and count in Allocatable therefore equal the
  // setting in both cases.
  const std::string hard = R"({"requests.nvidia.com/vgpu":"2","requests.nvidia.com/gpucores":"50"})";
  struct Case {
    std::string label, nsQuota;
    QuotaTexts used, allocatable;
  };
  // The expected use lists GPU memory as "0" although no namespace declares it, because the
  // addition fills in the GPU-sharing types. Leaving that entry out would make the map comparison
  // fail.
  const std::vector<Case> cases{
      {"more in use than set",
       R"({"requests.nvidia.com/vgpu":"3","requests.nvidia.com/gpucores":"50","computingpower":"150"})",
       // Add makes the cores the computing power; the count is capped.
       {{"computingpower", "150"},
        {"requests.nvidia.com/gpucores", "150"},
        {"requests.nvidia.com/gpumem", "0"},
        {"requests.nvidia.com/vgpu", "2"}},
       // Computed before the cap; the GPU-sharing types are not subtracted.
       {{"computingpower", "-50"}, {"requests.nvidia.com/gpucores", "50"}, {"requests.nvidia.com/vgpu", "2"}}},
      {"fewer in use than set",
       R"({"requests.nvidia.com/vgpu":"1","requests.nvidia.com/gpucores":"50","computingpower":"50"})",
       {{"computingpower", "50"},
        {"requests.nvidia.com/gpucores", "50"},
        {"requests.nvidia.com/gpumem", "0"},
        {"requests.nvidia.com/vgpu", "1"}},
       {{"computingpower", "50"}, {"requests.nvidia.com/gpucores", "50"}, {"requests.nvidia.com/vgpu", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    World w = SharedClusterWorld(hard, {{"ns-a", c.nsQuota}});
    IResourceCacheRepository cache(w.Sources());
    cache.refresh();
    auto got = cache.CalculateQuotaForWorkspaceResource("C", "shared-cluster", 10);
    ASSERT_TRUE(got) << got.error().text();
    // The hard quota carries its computing power (2 x 50).
    EXPECT_EQ(AsTexts(got->Setting), (QuotaTexts{{"computingpower", "100"},
                                                 {"requests.nvidia.com/gpucores", "50"},
                                                 {"requests.nvidia.com/vgpu", "2"}}));
    EXPECT_EQ(AsTexts(got->Used), c.used);
    EXPECT_EQ(AsTexts(got->Allocatable), c.allocatable);
  }
}

TEST(ResourceCacheQuota, ResultsAreTheCallersOwn) {
  World w = SharedClusterWorld(R"({"requests.cpu":"10"})", {{"ns-a", R"({"requests.cpu":"1"})"}});
  IResourceCacheRepository cache(w.Sources());
  cache.refresh();
  const auto q = *quantity::Quantity::Parse("99");
  // The second round does the checking. No refresh happens in between, so if an answer shared
  // storage with the snapshot, the 99 written at the end of round one would be read back here
  // instead of 10, 9 and 1.
  for (int round = 0; round < 2; ++round) {
    auto got = cache.CalculateQuotaForWorkspaceResource("C", "shared-cluster", 10);
    ASSERT_TRUE(got);
    EXPECT_EQ(AsTexts(got->Setting), (QuotaTexts{{"requests.cpu", "10"}}));
    EXPECT_EQ(AsTexts(got->Allocatable), (QuotaTexts{{"requests.cpu", "9"}}));
    EXPECT_EQ(AsTexts(got->Used), (QuotaTexts{{"requests.cpu", "1"}}));
    auto sub = cache.FindSubResourceWithQuota("ns-a", "cluster-namespace", "C", "shared-cluster");
    ASSERT_TRUE(sub);
    EXPECT_EQ(AsTexts(sub->Quota), (QuotaTexts{{"requests.cpu", "1"}}));
    // Changing the answers must not reach the snapshot.
    got->Setting.Set("requests.cpu", q);
    got->Allocatable.Set("requests.cpu", q);
    got->Used.Set("requests.cpu", q);
    sub->Quota.Set("requests.cpu", q);
  }
}

TEST(ResourceCacheSubResource, FindsTheDeclaredQuota) {
  World w;
  w.resourcesV2 = {V2("C", "", "cluster", "cluster-namespace", {{"ns-a", R"({"requests.cpu":"1"})"}, {"ns-e", ""}})};
  IResourceCacheRepository cache(w.Sources());
  cache.refresh();
  struct Case {
    std::string name, type, scope, scopeType;
    bool exists;
    std::optional<QuotaTexts> quota;
  };
  // The last four rows each change one part of the matching first row: name, type, scope and scope
  // type. Each mismatch is an ordinary answer with ResourceExists false, not an error. A caller
  // has to look at that flag, since ns-e has a null quota too and yet exists.
  for (const auto& c : std::vector<Case>{
           {"ns-a", "cluster-namespace", "C", "cluster", true, QuotaTexts{{"requests.cpu", "1"}}},
           {"ns-a", "cluster-namespace", "C", "shared-cluster", true, QuotaTexts{{"requests.cpu", "1"}}},
           {"ns-e", "cluster-namespace", "C", "cluster", true, std::nullopt},  // registered without quota
           {"ns-x", "cluster-namespace", "C", "cluster", false, std::nullopt},
           {"ns-a", "mesh-namespace", "C", "cluster", false, std::nullopt},
           {"ns-a", "cluster-namespace", "D", "cluster", false, std::nullopt},
           {"ns-a", "cluster-namespace", "C", "mesh", false, std::nullopt},
       }) {
    SCOPED_TRACE(c.name + " " + c.type + " " + c.scope + " " + c.scopeType);
    auto got = cache.FindSubResourceWithQuota(c.name, c.type, c.scope, c.scopeType);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->ResourceExists, c.exists);
    EXPECT_EQ(got->Quota.IsNull(), !c.quota.has_value());
    if (c.quota) {
      EXPECT_EQ(AsTexts(got->Quota), *c.quota);
    }
  }
}

// --- listings

TEST(ResourceCacheList, ResourcesAndExclusiveBindings) {
  World w;
  w.resourcesV1 = {V1("c1", "cluster", "cluster-namespace")};
  w.resourcesV2 = {V2("m1", "", "mesh", "mesh-namespace")};
  // The bindings mix kinds that must be reported as bound with kinds that must not, and ns-a is
  // bound by two workspaces on purpose.
  w.workspaces = {
      WorkspaceWithBindings("1", {{"cluster", "c1", "", ""},
                            {"cluster-namespace", "ns-a", "c1", ""},
                            {"shared-cluster", "c2", "", R"({"requests.cpu":"1"})"},
                            {"registry", "r1", "", ""}}),
      WorkspaceWithBindings("2", {{"cluster-namespace", "ns-a", "c1", ""}, {"mesh-namespace", "mns", "m1", ""}}),
      WorkspaceWithBindings("3", {{"mesh", "m1", "", ""}}),
  };
  IResourceCacheRepository cache(w.Sources());
  cache.refresh();
  auto got = cache.ListResources(Context::Background());
  ASSERT_TRUE(got) << got.error().text();
  std::set<std::string> names;
  for (const auto& r : got->Resources) names.insert(r->Name + "/" + r->Type);
  // Only the product resources themselves are listed. Names are gathered in a set because their
  // order is not checked here.
  EXPECT_EQ(names, (std::set<std::string>{"c1/cluster", "m1/mesh"}));
  // The workspace id is cleared in these indexes, so the two bindings of ns-a become one entry.
  // The shared cluster c2 is absent because sharing does not take it exclusively, and the registry
  // binding is absent as well.
  EXPECT_EQ(got->Bound, (std::set<ResourceIndex>{{"c1", "cluster", "", 0},
                                                 {"ns-a", "cluster-namespace", "c1", 0},
                                                 {"mns", "mesh-namespace", "m1", 0},
                                                 {"m1", "mesh", "", 0}}));

  // The records stay valid after the snapshot is replaced.
  w.resourcesV1.clear();
  // With both lists empty, the next snapshot holds no product resources, so the c1 record read
  // below can come only from the earlier answer.
  w.resourcesV2.clear();
  cache.refresh();
  EXPECT_EQ(got->Resources.front()->Name, "c1");
  EXPECT_TRUE(cache.ListResources(Context::Background())->Resources.empty());
}

TEST(ResourceCacheList, SharedResourceQuotaTypes) {
  World w;
  // The two names differ so that the lookups further down can show which one counts.
  auto c = V2("c1", "other-name", "cluster", "cluster-namespace");
  // The third text of a quota type must not reach the response, whereas a resource's alias and its
  // Chinese alias both do.
  c->Spec.QuotaTypes = {
      {"nvidia-vgpu", "vGPU", "not used", {{"requests.nvidia.com/vgpu", "count", "数量"}, {"k2", "a2", ""}}},
      {"nvidia-gpu", "GPU", "", {}},
  };
  w.resourcesV2 = {c};
  IResourceCacheRepository cache(w.Sources());
  const Context ctx = Context::Background();

  auto got = cache.ListSharedResourceQuotaTypes(ctx, "c1", "shared-cluster");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  v1alpha1::workspace::ListWorkspaceShareResourceQuotaTypesResponse want;
  auto* vgpu = want.add_gpus();
  vgpu->set_type("nvidia-vgpu");
  vgpu->set_alias("vGPU");
  auto* k1 = vgpu->add_resource();
  k1->set_key("requests.nvidia.com/vgpu");
  k1->set_alias("count");
  k1->set_alias_zh("数量");
  auto* k2 = vgpu->add_resource();
  k2->set_key("k2");
  k2->set_alias("a2");
  auto* gpu = want.add_gpus();
  gpu->set_type("nvidia-gpu");
  gpu->set_alias("GPU");
  // Comparing the serialized messages covers order and nesting in one go, and also catches a field
  // that was filled but is not expected.
  EXPECT_EQ((*got)->SerializeAsString(), want.SerializeAsString()) << (*got)->DebugString();

  // The object is found by its metadata name, for clusters only.
  EXPECT_TRUE(*cache.ListSharedResourceQuotaTypes(ctx, "c1", "cluster"));
  // For a type that is not a cluster the call succeeds with a null message, so a caller must test
  // the pointer as well as the result.
  auto mesh = cache.ListSharedResourceQuotaTypes(ctx, "c1", "mesh");
  ASSERT_TRUE(mesh);
  EXPECT_FALSE(*mesh);
  EXPECT_EQ(cache.ListSharedResourceQuotaTypes(ctx, "other-name", "cluster").error().text(), "resource not found");

  // A copy of the sources with one function replaced; the error must come through unchanged
  // instead of turning into "resource not found".
  auto failing = w.Sources();
  failing.getResource = [](const std::string&) -> Result<Ref<crdv2::QProductResource>> {
    return Fail("connection refused");
  };
  IResourceCacheRepository broken(failing);
  EXPECT_EQ(broken.ListSharedResourceQuotaTypes(ctx, "c1", "cluster").error().text(), "connection refused");
}

// --- refresh

TEST(ResourceCacheRefresh, AFailingListerKeepsThePreviousSnapshot) {
  World w;
  w.resourcesV1 = {V1("c1", "cluster", "cluster-namespace")};
  IResourceCacheRepository cache(w.Sources());
  cache.refresh();
  const auto first = cache.snapshot();
  ASSERT_TRUE(first);

  // Emptied before the failures so that old and new data differ: a refresh that used this list
  // despite an error would lose c1.
  w.resourcesV1.clear();
  // One lister fails at a time and is reset afterwards, which shows that each of the three is
  // enough to abandon a refresh.
  for (auto* fail : {&w.failWorkspaces, &w.failV1, &w.failV2}) {
    *fail = Error("lister broken");
    log::testing::CaptureStderr captured;
    cache.refresh();
    // This compares the snapshots themselves, not their contents, so even an equal rebuilt
    // snapshot would fail the check.
    EXPECT_EQ(cache.snapshot(), first);
    EXPECT_TRUE(*cache.WorkspaceResourceExists("c1", "cluster"));
    fail->reset();
  }
  // All listers work again, and the emptied list finally takes effect.
  cache.refresh();
  EXPECT_FALSE(*cache.WorkspaceResourceExists("c1", "cluster"));

  // Without a first snapshot, a failure leaves the cache unrefreshed.
  w.failV2 = Error("lister broken");
  IResourceCacheRepository fresh(w.Sources());
  log::testing::CaptureStderr captured;
  fresh.refresh();
  EXPECT_FALSE(fresh.snapshot());
}

using ::orvane::testsupport::Eventually;

TEST(ResourceCacheRefresh, SignalsDuringARefreshCoalesceIntoOneMore) {
  World w;
  // These variables are declared before the cache, so they are destroyed after it; its task uses
  // them by reference through the lister below.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  auto sources = w.Sources();
  sources.listWorkspaces = [&]() -> Result<std::vector<Ref<crdv1::Workspace>>> {
    if (runs.fetch_add(1) == 0) released.wait();  // the first refresh waits for the test
    return std::vector<Ref<crdv1::Workspace>>{};
  };
  auto cache = std::make_unique<IResourceCacheRepository>(sources);
  cache->Notify();  // queued before the task runs: not lost
  cache->Start();
  cache->Start();  // a second start does nothing
  // Waits until the first refresh is inside the lister and blocked. Signals sent earlier could
  // merge with the first one, and the test would no longer cover signals arriving during a
  // refresh.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  // Fifty signals may cause one further refresh, making 2 runs in total rather than 51.
  for (int i = 0; i < 50; ++i) cache->Notify();
  release.set_value();
  // The run counter goes up when a refresh starts listing, but the snapshot appears only once it
  // is built, so both are awaited.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2 && cache->snapshot() != nullptr; }));
  // Leaves time for a surplus third refresh to show itself before the count is checked again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 2);

  // Stopping a task that waits for a signal ends at once.
  auto stopped = std::async(std::launch::async, [&] { cache.reset(); });
  // The cache is destroyed on another thread so that the time it takes to stop can be limited
  // here.
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

// --- against the Kubernetes API server stand-in

TEST(ResourceCacheStandIn, ChangesOfWatchedObjectsReachTheAnswers) {
  auto server = standins::kubeapiserver::LocalServer::Start({});
  ASSERT_TRUE(server) << server.error().text();
  kube::RestConfig cfg;
  cfg.host = (*server)->url();
  cfg.qps = -1;
  auto client = crd::client::Clientset::NewForConfig(cfg);
  ASSERT_TRUE(client) << client.error().text();
  const Context ctx = Context::Background().WithTimeout(30s);

  auto factory = crd::client::informers::NewSharedInformerFactoryWithOptions(*client, {});
  // Built before the factory starts, so that the cache is already attached to the informers when
  // the first objects arrive.
  auto cache = NewResourceCacheStoreRepository(*factory);
  std::stop_source stop;
  factory->Start(stop.get_token());

  // Nothing exists yet: no event, no snapshot.
  EXPECT_TRUE(cache->ListTypes(ctx).error().Is(domain::ErrResourceCacheNotRefreshed()));

  auto cluster = *V2("c1", "", "cluster", "cluster-namespace",
                     {{"ns-a", R"({"requests.cpu":"1"})"}, {"ns-b", R"({"requests.cpu":"2"})"}});
  cluster.Spec.QuotaTypes = {{"nvidia-vgpu", "vGPU", "", {}}};
  ASSERT_TRUE((*client)->OrvaneV1alpha2()->QProductResources().Create(ctx, cluster));
  // A created object reaches the cache through a watch event and then a background refresh, so the
  // answer has to be polled. An error from the still unrefreshed cache counts as not yet.
  EXPECT_TRUE(Eventually([&] {
    auto exists = cache->WorkspaceResourceExists("c1", "shared-cluster");
    return exists && *exists;
  }));
  EXPECT_EQ((*cache->ListSharedResourceQuotaTypes(ctx, "c1", "cluster"))->gpus(0).type(), "nvidia-vgpu");

  auto workspace = *WorkspaceWithBindings("42", {});
  // Created without bindings, because Kubernetes treats status as a separate subresource and the
  // bindings follow in a status update.
  auto created = (*client)->OrvaneV1alpha1()->Workspaces().Create(ctx, workspace);
  ASSERT_TRUE(created) << created.error().text();
  // The update starts from the object the server returned, which carries the metadata the server
  // assigned, such as the resource version.
  created->Status.Resources = {{"kpanda", "shared-cluster", "", "c1", R"({"requests.cpu":"10"})"},
                               {"kpanda", "cluster-namespace", "c1", "ns-b", ""}};
  ASSERT_TRUE((*client)->OrvaneV1alpha1()->Workspaces().UpdateStatus(ctx, *created));
  // Of the two namespaces on c1 the workspace binds ns-b alone, so 10 - 2 = 8; the 1 CPU of ns-a
  // does not count. Polling also covers the moments when the cluster is known but the bindings are
  // not yet.
  EXPECT_TRUE(Eventually([&] {
    auto got = cache->CalculateQuotaForWorkspaceResource("c1", "shared-cluster", 42);
    return got && !got->Allocatable.IsNull() && AsTexts(got->Allocatable) == QuotaTexts{{"requests.cpu", "8"}};
  }));

  ASSERT_TRUE((*client)->OrvaneV1alpha2()->QProductResources().Delete(ctx, "c1"));
  // Requires a successful answer of false, so that a failed read is not mistaken for the deletion.
  EXPECT_TRUE(Eventually([&] {
    auto exists = cache->WorkspaceResourceExists("c1", "cluster");
    return exists && !*exists;
  }));
  EXPECT_EQ(cache->ListSharedResourceQuotaTypes(ctx, "c1", "cluster").error().text(), "resource not found");

  stop.request_stop();
  cache.reset();  // the refresh task stops; the informers' handlers find it gone
  // The factory is released last, after the cache that was built from it.
  factory.reset();
}

}  // namespace
}  // namespace orvane::repository
