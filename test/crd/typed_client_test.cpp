// The typed clients of every kind against the API server stand-in: each
// operation's method, path, query and body as the server received them,
// options on the wire, the building errors, and the clientsets' shared
// transport and rate limiter.
#include <gtest/gtest.h>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "api/lodmir/crd/client/clientset/versioned/clientset.h"
#include "pkg/kube/rate_limiter.h"
#include "pkg/kube/status_error.h"
#include "test/crd/recording_standin.h"

namespace orvane::testing::typed_client_test {
namespace {

namespace a1 = crd::v1alpha1;
namespace a2 = crd::v1alpha2;
using nlohmann::json;

// Typed clients are driven against a RecordingStandIn, and after a call the test reads the
// server's latest record to see what went over the wire. That record is replaced by the next
// request, so a check has to follow its call directly. The static_asserts settle at compile time
// which kinds can update their status. The fixture builds both clientsets for the server's URL,
// and EveryOperation takes one object from creation to deletion, with later steps using the
// objects that earlier ones returned.
template <class K>
concept HasUpdateStatus = requires(const crd::gen::TypedClient<K>& c, const Context& ctx, const K& k) {
  c.UpdateStatus(ctx, k);
};
// A status update on one of these kinds is a compile error, not a failed request, which is why
// EveryOperation has to guard its own call with if constexpr.
static_assert(!HasUpdateStatus<a1::QProductNavigator>);
static_assert(!HasUpdateStatus<a1::NavigatorCategory>);
static_assert(!HasUpdateStatus<a1::QProductVersion>);
static_assert(!HasUpdateStatus<a1::OrvanePredefinedRole>);
static_assert(HasUpdateStatus<a1::FoldersAuthz> && HasUpdateStatus<a1::QProductProxy> &&
              HasUpdateStatus<a2::QProductResource> && HasUpdateStatus<lodmir::cluster::v1alpha1::Cluster>);

// GoogleTest makes a new fixture for each test, so the server starts without objects or recorded
// requests from another test.
class TypedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is a member and is already listening when SetUp runs, so its URL holds a real
    // port.
    cfg_.host = server_.url();
    cfg_.qps = -1;  // these tests look at requests, not at the limiter
    auto cs = crd::client::Clientset::NewForConfig(cfg_);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use cs_ and
    // lodmir_ without checking them.
    ASSERT_TRUE(cs) << cs.error().text();
    cs_ = *cs;
    auto lm = lodmir::client::Clientset::NewForConfig(cfg_);
    ASSERT_TRUE(lm) << lm.error().text();
    lodmir_ = *lm;
  }

  // Runs every operation of `client` on one object and checks what reached
  // the server: `collection` is the collection path the kind must use.
  template <class K>
  void EveryOperation(const crd::gen::TypedClient<K>& client, const std::string& ns, const std::string& collection) {
    // The collection must be empty on entry, because the list check below expects exactly one
    // item; the deletes at the end leave it empty again. A failed ASSERT returns from this helper
    // only, so the caller goes on to the next kind.
    const std::string name = "obj-1";
    const std::string item = collection + "/" + name;
    K obj;
    obj.ObjectMeta["name"] = name;
    // A cluster-scoped kind passes an empty ns, and its object then has no namespace key at all
    // instead of an empty one.
    if (!ns.empty()) obj.ObjectMeta["namespace"] = ns;

    auto created = client.Create(ctx_, obj);
    ASSERT_TRUE(created) << created.error().text();
    Expect("POST", collection);
    // The test never sets kind or apiVersion on the object, so finding them in the body shows that
    // they are filled in before sending.
    EXPECT_EQ(json::parse(server_.Last().body)["kind"], crd::gen::KindTraits<K>::Info().kind);
    EXPECT_EQ(json::parse(server_.Last().body)["apiVersion"], crd::gen::KindTraits<K>::Info().APIVersion());
    EXPECT_EQ(created->Name(), name);

    auto got = client.Get(ctx_, name);
    ASSERT_TRUE(got) << got.error().text();
    Expect("GET", item);

    auto list = client.List(ctx_);
    ASSERT_TRUE(list) << list.error().text();
    Expect("GET", collection);
    ASSERT_EQ(list->Items.size(), 1u);
    EXPECT_EQ(list->Items[0].Name(), name);

    // This sends the object the server returned, not the local obj, so metadata set by the server
    // goes back with the update.
    auto updated = client.Update(ctx_, *got);
    ASSERT_TRUE(updated) << updated.error().text();
    Expect("PUT", item);

    // With a plain if the call would still have to compile, and it can't for kinds that have no
    // UpdateStatus.
    if constexpr (crd::gen::HasStatusSubresource<K>) {
      // The object from Update is used instead of the one from Get, since the update may have
      // given it a newer resource version and a stale one could be refused as a conflict.
      auto status = client.UpdateStatus(ctx_, *updated);
      ASSERT_TRUE(status) << status.error().text();
      Expect("PUT", item + "/status");
      EXPECT_EQ(json::parse(server_.Last().body)["metadata"]["name"], name);  // the whole object
    }

    // The patch adds the whole labels map, because a JSON patch can't add a member below a parent
    // that does not exist and the object was created without labels.
    auto patched = client.Patch(ctx_, name, "application/json-patch+json",
                                R"([{"op":"add","path":"/metadata/labels","value":{"patched":"yes"}}])");
    ASSERT_TRUE(patched) << patched.error().text();
    Expect("PATCH", item);
    EXPECT_EQ(server_.Last().content_type, "application/json-patch+json");
    EXPECT_EQ(patched->ObjectMeta["labels"]["patched"], "yes");

    auto deleted = client.Delete(ctx_, name);
    ASSERT_TRUE(deleted) << deleted.error().text();
    Expect("DELETE", item);
    EXPECT_EQ(json::parse(server_.Last().body)["kind"], "DeleteOptions");  // sent even when empty

    // A successful answer to the delete does not prove the object is gone, so it is read again and
    // the error must be the not-found kind.
    auto gone = client.Get(ctx_, name);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(kube::IsNotFound(gone.error()));

    // The collection is already empty here: the call must still succeed, and what is checked is
    // that its path has no object name.
    auto collection_deleted = client.DeleteCollection(ctx_);
    ASSERT_TRUE(collection_deleted) << collection_deleted.error().text();
    Expect("DELETE", collection);
  }

  // Both checks use one copy of the record, so they describe the same request even if another
  // arrives in between.
  void Expect(const std::string& method, const std::string& path) {
    auto last = server_.Last();
    EXPECT_EQ(last.method, method);
    EXPECT_EQ(last.path, path);
  }

  RecordingStandIn server_;
  kube::RestConfig cfg_;
  std::shared_ptr<crd::client::Clientset> cs_;
  std::shared_ptr<lodmir::client::Clientset> lodmir_;
  // The context is made once with the fixture, so the 30 seconds cover all requests of a test
  // together, not each one.
  const Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
};

TEST_F(TypedClientTest, EveryKindEveryOperationOnItsPath) {
  const std::string base = "/apis/orvane.io/v1alpha1";
  const std::string sys = "/namespaces/orvane-system";
  auto v1 = cs_->OrvaneV1alpha1();
  // The namespace is given twice: to the client, which puts it in the path, and to EveryOperation,
  // which puts it in the object's metadata. Cluster-scoped kinds pass "" and have no namespaces
  // segment in their path.
  EveryOperation(v1->FoldersAuthzes("orvane-system"), "orvane-system", base + sys + "/foldersauthzes");
  EveryOperation(v1->FolderTrees("orvane-system"), "orvane-system", base + sys + "/foldertrees");
  EveryOperation(v1->OrvaneRoleses("orvane-system"), "orvane-system", base + sys + "/orvaneroleses");
  EveryOperation(v1->MembersRoleses(), "", base + "/membersroleses");
  EveryOperation(v1->Workspaces(), "", base + "/workspaces");
  EveryOperation(v1->QProductNavigators(), "", base + "/qproductnavigators");
  EveryOperation(v1->NavigatorCategories(), "", base + "/navigatorcategories");
  EveryOperation(v1->QProductProxies(), "", base + "/qproductproxies");
  EveryOperation(v1->QProductResources(), "", base + "/qproductresources");
  EveryOperation(v1->QProductResourcePermissionses(), "", base + "/qproductresourcepermissionses");
  EveryOperation(v1->QProductVersions(), "", base + "/qproductversions");
  EveryOperation(v1->OrvaneConfigs(), "", base + "/orvaneconfigs");
  EveryOperation(v1->OrvanePredefinedRoles(), "", base + "/orvanepredefinedroles");
  // This has the same plural as the v1alpha1 kind above, so just the version segment tells the two
  // paths apart.
  EveryOperation(cs_->OrvaneV1alpha2()->QProductResources(), "", "/apis/orvane.io/v1alpha2/qproductresources");

  EveryOperation(lodmir_->ClusterV1alpha1()->Clusters(), "", "/apis/cluster.lodmir.io/v1alpha1/clusters");
  auto helm = lodmir_->HelmV1alpha1();
  EveryOperation(helm->HelmOperations("team"), "team", "/apis/helm.lodmir.io/v1alpha1/namespaces/team/helmoperations");
  EveryOperation(helm->HelmReleases("team"), "team", "/apis/helm.lodmir.io/v1alpha1/namespaces/team/helmreleases");
  EveryOperation(helm->HelmRepos(), "", "/apis/helm.lodmir.io/v1alpha1/helmrepos");
}

TEST_F(TypedClientTest, NamespacedClientWithoutNamespaceCoversEveryNamespace) {
  auto v1 = cs_->OrvaneV1alpha1();
  // Both objects have the same name and differ in namespace alone, so a list of two items proves
  // that both namespaces were read. The objects carry no namespace themselves; the client supplies
  // it.
  for (const char* ns : {"orvane-system", "other"}) {
    a1::FolderTree t;
    t.ObjectMeta["name"] = "folder-tree";
    ASSERT_TRUE(v1->FolderTrees(ns).Create(ctx_, t));
  }
  auto all = v1->FolderTrees("").List(ctx_);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(server_.Last().path, "/apis/orvane.io/v1alpha1/foldertrees");
  EXPECT_EQ(all->Items.size(), 2u);
  auto stream = lodmir_->HelmV1alpha1()->HelmReleases("").Watch(ctx_, {});
  ASSERT_TRUE(stream) << stream.error().text();
  (*stream)->Stop();
  // The watch was recorded before the server began to answer it, so the record is there once Watch
  // has returned a stream, and stopping the stream does not remove it.
  EXPECT_EQ(server_.Last().path, "/apis/helm.lodmir.io/v1alpha1/helmreleases");
  EXPECT_EQ(server_.Last().Q("watch"), "true");
}

TEST_F(TypedClientTest, ListOptionsOnTheWire) {
  auto ws = cs_->OrvaneV1alpha1()->Workspaces();
  // One setting drives two query parameters: timeoutSeconds carries the plain number and timeout a
  // duration text. For 90 they are "90" and "1m30s"; for 0 just timeoutSeconds is sent; with no
  // value neither is.
  struct Case {
    const char* name;
    std::optional<int64_t> timeout_seconds;
    const char* want_timeout_seconds;  // null: not sent
    const char* want_timeout;
  };
  const Case cases[] = {
      {"absent", std::nullopt, nullptr, nullptr},
      {"zero", 0, "0", nullptr},
      {"ninety seconds", 90, "90", "1m30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kube::ListOptions o;
    o.timeout_seconds = c.timeout_seconds;
    o.label_selector = "app=x";
    ASSERT_TRUE(ws.List(ctx_, o));
    auto r = server_.Last();
    // Presence is checked apart from the value, because Q gives "" for a missing parameter as well
    // as for an empty one.
    EXPECT_EQ(r.Has("timeoutSeconds"), c.want_timeout_seconds != nullptr);
    if (c.want_timeout_seconds) {
      EXPECT_EQ(r.Q("timeoutSeconds"), c.want_timeout_seconds);
    }
    EXPECT_EQ(r.Has("timeout"), c.want_timeout != nullptr);
    if (c.want_timeout) {
      EXPECT_EQ(r.Q("timeout"), c.want_timeout);
    }
    // The '=' inside the selector arrives as %3D, and the recorder does not decode it. That
    // encoding also keeps it apart from the '=' that separates key and value.
    EXPECT_EQ(r.Q("labelSelector"), "app%3Dx");
    EXPECT_FALSE(r.Has("watch"));
  }
  // Watch sets the flag on its own copy; the caller's options stay as they were.
  kube::ListOptions o;
  o.timeout_seconds = 30;
  auto stream = ws.Watch(ctx_, o);
  ASSERT_TRUE(stream) << stream.error().text();
  (*stream)->Stop();
  EXPECT_EQ(server_.Last().Q("watch"), "true");
  EXPECT_EQ(server_.Last().Q("timeout"), "30s");
  EXPECT_FALSE(o.watch);
  // DeleteCollection takes its query from the list options.
  kube::ListOptions sel;
  sel.label_selector = "gone=yes";
  ASSERT_TRUE(ws.DeleteCollection(ctx_, {}, sel));
  EXPECT_EQ(server_.Last().Q("labelSelector"), "gone%3Dyes");
  // Patch with sub-resources joins them into the path.
  a1::QProductProxy proxy;
  // The patch below needs an existing object, so the proxy is created first.
  proxy.ObjectMeta["name"] = "p";
  ASSERT_TRUE(cs_->OrvaneV1alpha1()->QProductProxies().Create(ctx_, proxy));
  // The last argument lists the sub-resources; the single entry "status" makes the path end in
  // /p/status. A merge patch changes just the fields it names, so the body can hold one status
  // field.
  auto patched = cs_->OrvaneV1alpha1()->QProductProxies().Patch(
      ctx_, "p", "application/merge-patch+json", R"({"status":{"virtualService":"Success"}})", {}, {"status"});
  ASSERT_TRUE(patched) << patched.error().text();
  EXPECT_EQ(server_.Last().path, "/apis/orvane.io/v1alpha1/qproductproxies/p/status");
  EXPECT_EQ(patched->Status.VirtualService, "Success");
}

TEST_F(TypedClientTest, BuildingErrorsSendNothing) {
  auto v1 = cs_->OrvaneV1alpha1();
  a1::Workspace unnamed;
  struct Case {
    const char* name;
    Result<void> got;
    const char* want;
  };
  // Drops the value of a successful result and keeps the error of a failed one, so that calls with
  // different return types fit in one table. Delete needs no conversion.
  auto err = [](auto r) -> Result<void> {
    if (r) return Ok();
    return Fail(r.error());
  };
  // The count has to be taken before the table, because the calls run while the array is being
  // initialised.
  size_t before = server_.Count();
  const Case cases[] = {
      {"empty name on Get", err(v1->Workspaces().Get(ctx_, "")), "resource name may not be empty"},
      {"empty name on Delete", v1->Workspaces().Delete(ctx_, ""), "resource name may not be empty"},
      {"empty name on Patch", err(v1->Workspaces().Patch(ctx_, "", "application/json-patch+json", "[]")),
       "resource name may not be empty"},
      {"object without name on Update", err(v1->Workspaces().Update(ctx_, unnamed)), "resource name may not be empty"},
      {"object without name on UpdateStatus", err(v1->Workspaces().UpdateStatus(ctx_, unnamed)),
       "resource name may not be empty"},
      {"namespace with a slash", err(v1->FoldersAuthzes("a/b").List(ctx_)),
       "invalid namespace \"a/b\": [may not contain '/']"},
      {"name of two dots", err(v1->Workspaces().Get(ctx_, "..")), "invalid resource name \"..\": [may not be '..']"},
      {"name with a percent sign", err(v1->Workspaces().Get(ctx_, "a%b")),
       "invalid resource name \"a%b\": [may not contain '%']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().text(), c.want);
  }
  // An unchanged count shows that the names and namespaces were refused in the client, before a
  // request was sent.
  EXPECT_EQ(server_.Count(), before);
}

TEST_F(TypedClientTest, ClientsetsShareOneTransportAndLimiter) {
  // The configuration's own limiter serves every group client, whatever qps and burst say.
  kube::RestConfig cfg;
  cfg.host = server_.url();
  // A positive qps with a burst of 0 is refused while no limiter is set, by both clientsets.
  cfg.qps = 5;
  cfg.burst = 0;
  auto missing = crd::client::Clientset::NewForConfig(cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
  EXPECT_FALSE(lodmir::client::Clientset::NewForConfig(cfg));

  // The qps of 5 and burst of 0 that were just refused stay in the configuration; once a limiter
  // is given they no longer matter.
  cfg.rate_limiter = kube::NewTokenBucketRateLimiter(500, 200);
  auto cs = crd::client::Clientset::NewForConfig(cfg);
  ASSERT_TRUE(cs) << cs.error().text();
  auto lm = lodmir::client::Clientset::NewForConfig(cfg);
  ASSERT_TRUE(lm) << lm.error().text();
  // These comparisons are about identity: each group client must hold the very limiter from the
  // configuration, not another one with equal rates.
  EXPECT_EQ((*cs)->OrvaneV1alpha1()->RESTClient()->rate_limiter(), cfg.rate_limiter);
  EXPECT_EQ((*cs)->OrvaneV1alpha2()->RESTClient()->rate_limiter(), cfg.rate_limiter);
  EXPECT_EQ((*lm)->ClusterV1alpha1()->RESTClient()->rate_limiter(), cfg.rate_limiter);
  EXPECT_EQ((*lm)->HelmV1alpha1()->RESTClient()->rate_limiter(), cfg.rate_limiter);
  // Comparing addresses shows that both versions use one transport object. The check covers the
  // groups within one clientset, not the two clientsets against each other.
  EXPECT_EQ(&(*cs)->OrvaneV1alpha1()->RESTClient()->transport(), &(*cs)->OrvaneV1alpha2()->RESTClient()->transport());

  // With qps > 0 and no limiter, the clientset makes one for all its clients.
  kube::RestConfig fresh;
  fresh.host = server_.url();
  fresh.qps = 50;
  fresh.burst = 10;
  auto made = crd::client::Clientset::NewForConfig(fresh);
  ASSERT_TRUE(made);
  // Checked first because two null limiters would also compare equal in the next expectation.
  ASSERT_NE((*made)->OrvaneV1alpha1()->RESTClient()->rate_limiter(), nullptr);
  EXPECT_EQ((*made)->OrvaneV1alpha1()->RESTClient()->rate_limiter(),
            (*made)->OrvaneV1alpha2()->RESTClient()->rate_limiter());
  EXPECT_EQ(fresh.rate_limiter, nullptr);  // the caller's setting is unchanged
  EXPECT_TRUE(fresh.user_agent.empty());

  // With qps 0 there is none to share: each group client has its own bucket.
  fresh.qps = 0;
  fresh.burst = 0;
  auto own = crd::client::Clientset::NewForConfig(fresh);
  ASSERT_TRUE(own);
  EXPECT_NE((*own)->OrvaneV1alpha1()->RESTClient()->rate_limiter(),
            (*own)->OrvaneV1alpha2()->RESTClient()->rate_limiter());

  // The orvane.io clientset fills in the default user agent of its HTTP client.
  ASSERT_TRUE((*own)->OrvaneV1alpha1()->Workspaces().List(ctx_));
  // The configuration's user_agent was empty, so the value that reached the server is the default
  // one.
  EXPECT_EQ(server_.Last().user_agent, kube::DefaultUserAgent());
}

TEST_F(TypedClientTest, DiscoveryAnswersForTheGroups) {
  auto resources = cs_->Discovery()->ServerResourcesForGroupVersion(ctx_, "orvane.io/v1alpha1");
  ASSERT_TRUE(resources) << resources.error().text();
  EXPECT_EQ(server_.Last().path, "/apis/orvane.io/v1alpha1");
  bool found = false;
  // Resources are listed by their plural name, the same word that forms the last segment of the
  // collection path.
  for (const auto& r : (*resources)["resources"]) found = found || r["name"] == "qproductresourcepermissionses";
  EXPECT_TRUE(found);
  auto groups = lodmir_->Discovery()->ServerGroups(ctx_);
  ASSERT_TRUE(groups) << groups.error().text();
  // The group is looked for in the whole answer as text, so the check does not depend on where in
  // the JSON it stands.
  EXPECT_NE(groups->dump().find("cluster.lodmir.io"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing::typed_client_test
