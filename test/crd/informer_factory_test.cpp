// The shared informer factories against the API server stand-in: one
// informer (one list, one watch) per kind whoever asks, listers answering
// from the cache with the kind's not-found text, WaitForCacheSync's report,
// and ForResource's exact matching.
#include <gtest/gtest.h>

#include "api/crd/client/informers/externalversions/factory.h"
#include "api/lodmir/crd/client/informers/externalversions/factory.h"
#include "pkg/kube/status_error.h"
#include "test/crd/recording_standin.h"

namespace orvane::testing::informer_factory_test {
namespace {

namespace a1 = crd::v1alpha1;
namespace a2 = crd::v1alpha2;
using crd::client::informers::NewSharedInformerFactoryWithOptions;

class InformerFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.host = server_.url();
    cfg_.qps = -1;
    auto cs = crd::client::Clientset::NewForConfig(cfg_);
    ASSERT_TRUE(cs) << cs.error().text();
    cs_ = *cs;
    factory_ = NewSharedInformerFactoryWithOptions(cs_, std::chrono::nanoseconds(0));
  }
  // Stops the informers while the server and client set still exist, since the members are
  // destroyed after this. The pause gives the tasks time to notice; it does not join them.
  void TearDown() override {
    stop_.request_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the informer tasks see it
  }

  // Writes through the client set, not through an informer, so a test sees the object in a lister
  // only after a list or watch has brought it. The alias is derived from the name: "42" gets
  // "ws-42".
  void CreateWorkspace(const std::string& name) {
    a1::Workspace ws;
    ws.ObjectMeta["name"] = name;
    ws.Spec.Alias = "ws-" + name;
    ASSERT_TRUE(cs_->OrvaneV1alpha1()->Workspaces().Create(ctx_, ws));
  }

  // Declared first and so destroyed last, after the clients and the factory that talk to it.
  RecordingStandIn server_;
  kube::RestConfig cfg_;
  std::shared_ptr<crd::client::Clientset> cs_;
  std::shared_ptr<crd::client::informers::SharedInformerFactory> factory_;
  std::stop_source stop_;
  // One deadline of 30 seconds shared by the direct API calls of a test, not a new one for each
  // call.
  const Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
};

TEST_F(InformerFactoryTest, OneInformerOneListOneWatchPerKind) {
  CreateWorkspace("42");
  auto v1 = factory_->Orvane().V1alpha1();
  // Asking for an informer is what registers its kind with the factory; nothing runs before Start.
  auto first = v1.Workspaces().Informer();
  auto second = v1.Workspaces().Informer();
  auto lister = v1.Workspaces().Lister();  // registers nothing new
  EXPECT_EQ(first, second);
  // The two versions of QProductResource have two informers.
  auto r1 = v1.QProductResources().Informer();
  auto r2 = factory_->Orvane().V1alpha2().QProductResources().Informer();
  EXPECT_NE(r1, r2);

  factory_->Start(stop_.get_token());
  factory_->Start(stop_.get_token());  // starts nothing twice
  // Five requests for informers and listers above give three entries. The key contains the
  // version, which keeps the two QProductResource kinds apart.
  auto synced = factory_->WaitForCacheSync(stop_.get_token());
  EXPECT_EQ(synced, (std::map<std::string, bool>{
                        {"*v1alpha1.Workspace", true}, {"*v1alpha1.QProductResource", true},
                        {"*v1alpha2.QProductResource", true}}));

  const std::string path = "/apis/orvane.io/v1alpha1/workspaces";
  // The last argument selects watch requests when true and plain lists when false. The watch is
  // opened after the list, so the cache can be in sync before the watch request arrives; hence the
  // polling here and the direct check for the list.
  EXPECT_TRUE(Eventually([&] { return server_.CountOf("GET", path, true) == 1; }));
  EXPECT_EQ(server_.CountOf("GET", path, false), 1);
  EXPECT_EQ(server_.CountOf("GET", "/apis/orvane.io/v1alpha2/qproductresources", false), 1);

  // The lister answers from the cache: no request.
  size_t before = server_.Count();
  auto ws = lister.Get("42");
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->Spec.Alias, "ws-42");
  EXPECT_EQ(ws->get(), lister.Get("42")->get());  // the shared cached object, not a copy
  auto all = lister.List();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  // Two Get calls and one List have not added a request.
  EXPECT_EQ(server_.Count(), before);

  // The watch keeps the cache current.
  CreateWorkspace("43");
  // Polls because the new object arrives through the watch, some time after the create call has
  // returned.
  EXPECT_TRUE(Eventually([&] { return lister.Get("43").has_value(); }));
}

TEST_F(InformerFactoryTest, ListersAnswerWithTheKindsNotFoundText) {
  a1::FoldersAuthz authz;
  authz.ObjectMeta["name"] = "folders-authz";
  ASSERT_TRUE(cs_->OrvaneV1alpha1()->FoldersAuthzes("orvane-system").Create(ctx_, authz));
  auto v1 = factory_->Orvane().V1alpha1();
  // Both listers are taken before Start, because taking one registers the informer that fills its
  // cache.
  auto authz_lister = v1.FoldersAuthzes().Lister();
  auto ws_lister = v1.Workspaces().Lister();
  factory_->Start(stop_.get_token());
  for (const auto& [type, ok] : factory_->WaitForCacheSync(stop_.get_token())) EXPECT_TRUE(ok) << type;

  EXPECT_TRUE(authz_lister.Namespace("orvane-system").Get("folders-authz"));
  // Holds an outcome without its value, so that results for different kinds fit into one table.
  struct Case {
    const char* name;
    Result<void> got;
    const char* want;
  };
  // Drops the value of a result and keeps its error, whatever kind of object was asked for.
  auto err = [](auto r) -> Result<void> {
    if (r) return Ok();
    return Fail(r.error());
  };
  // The object exists, but under neither of the namespaces asked for, nor as a Workspace. The
  // expected texts use the lower-case singular, "foldersauthz", not the plural "foldersauthzes"
  // under which the resource is requested.
  const Case cases[] = {
      {"namespaced, other namespace", err(authz_lister.Namespace("team").Get("folders-authz")),
       "foldersauthz.orvane.io \"folders-authz\" not found"},
      {"namespaced, empty namespace looks up \"/name\"", err(authz_lister.Namespace("").Get("folders-authz")),
       "foldersauthz.orvane.io \"folders-authz\" not found"},
      {"cluster-scoped: a FoldersAuthz name is no Workspace", err(ws_lister.Get("folders-authz")),
       "workspace.orvane.io \"folders-authz\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fatal, because the lines below read the error, which a successful result does not have.
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().text(), c.want);
    EXPECT_TRUE(kube::IsNotFound(c.got.error()));
    // Looks behind the text: callers can also tell the case by the status code and the API group.
    auto* status = kube::AsStatus(c.got.error());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 404);
    EXPECT_EQ(status->details.group, "orvane.io");
  }
  // The empty namespace lists every namespace; an empty cache lists nothing.
  auto everywhere = authz_lister.Namespace("").List();
  ASSERT_TRUE(everywhere);
  // Differs from Get above, where an empty namespace found nothing: List finds the object stored
  // in orvane-system.
  EXPECT_EQ(everywhere->size(), 1u);
  auto none = ws_lister.List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(InformerFactoryTest, WaitForCacheSyncReportsOnlyStartedInformersAndUnsyncedOnes) {
  EXPECT_TRUE(factory_->WaitForCacheSync(stop_.get_token()).empty());  // nothing started yet

  // A factory whose server does not answer never syncs: the stop signal ends the wait.
  kube::RestConfig dead;
  // An address where no API server is expected to answer, so the first list cannot succeed.
  dead.host = "http://127.0.0.1:1";
  dead.qps = -1;
  auto cs = crd::client::Clientset::NewForConfig(dead);
  ASSERT_TRUE(cs);
  auto unreachable = NewSharedInformerFactoryWithOptions(*cs, std::chrono::nanoseconds(0));
  unreachable->Orvane().V1alpha1().OrvaneConfigs().Informer();
  std::stop_source give_up;
  unreachable->Start(give_up.get_token());
  // Without this the wait below would not end, as the cache cannot fill. The thread is declared
  // after give_up, so it is joined before the stop source it refers to is destroyed.
  std::jthread timer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    give_up.request_stop();
  });
  // An informer that was started but did not sync is reported as false rather than left out.
  EXPECT_EQ(unreachable->WaitForCacheSync(give_up.get_token()),
            (std::map<std::string, bool>{{"*v1alpha1.OrvaneConfig", false}}));

  // An informer first asked for after Start is not running and not reported.
  factory_->Orvane().V1alpha1().Workspaces().Informer();
  factory_->Start(stop_.get_token());
  // Registered after Start, so it would need another Start to run. Until then its lister answers
  // with an empty list, not an error, as the last check shows.
  auto late = factory_->Orvane().V1alpha1().MembersRoleses().Lister();
  EXPECT_EQ(factory_->WaitForCacheSync(stop_.get_token()),
            (std::map<std::string, bool>{{"*v1alpha1.Workspace", true}}));
  EXPECT_TRUE(late.List()->empty());
}

// ForResource takes group, version and plural name and must lead to the same shared informer as
// the typed accessors, not to a second one for the same kind.
TEST_F(InformerFactoryTest, ForResourceMatchesExactly) {
  auto ws = factory_->ForResource({"orvane.io", "v1alpha1", "workspaces"});
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(ws->Informer(), factory_->Orvane().V1alpha1().Workspaces().Informer());
  auto v2 = factory_->ForResource({"orvane.io", "v1alpha2", "qproductresources"});
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Informer(), factory_->Orvane().V1alpha2().QProductResources().Informer());

  // The refused rows are near misses: a kind asked for in the wrong version, a capital letter, the
  // singular, and a resource of a group that another factory serves.
  struct Case {
    kube::GroupVersionResource gvr;
    const char* want;
  };
  const Case refused[] = {
      {{"orvane.io", "v1alpha2", "workspaces"}, "no informer found for orvane.io/v1alpha2, Resource=workspaces"},
      {{"orvane.io", "v1alpha1", "Workspaces"}, "no informer found for orvane.io/v1alpha1, Resource=Workspaces"},
      {{"orvane.io", "v1alpha1", "workspace"}, "no informer found for orvane.io/v1alpha1, Resource=workspace"},
      {{"cluster.lodmir.io", "v1alpha1", "clusters"},
       "no informer found for cluster.lodmir.io/v1alpha1, Resource=clusters"},
  };
  for (const auto& c : refused) {
    auto r = factory_->ForResource(c.gvr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Every plural of the table is served.
  for (const char* plural : {"foldertrees", "foldersauthzes", "qproductnavigators", "qproductproxies",
                             "qproductresources", "qproductresourcepermissionses", "qproductversions",
                             "orvaneconfigs", "orvanepredefinedroles", "orvaneroleses", "membersroleses",
                             "navigatorcategories", "workspaces"}) {
    // Thirteen plurals, asked for in v1alpha1. A kind added to the factory needs its plural in
    // this list to be covered.
    EXPECT_TRUE(factory_->ForResource({"orvane.io", "v1alpha1", plural})) << plural;
  }
}

TEST_F(InformerFactoryTest, NamespaceAndTweakOptionsReachEveryListAndWatch) {
  // Atomic because the tweak function is called from the informers' tasks while the test reads the
  // count.
  std::atomic<int> tweaks{0};
  auto factory = NewSharedInformerFactoryWithOptions(
      cs_, std::chrono::nanoseconds(0),
      {crd::gen::WithNamespace("orvane-system"), crd::gen::WithTweakListOptions([&](kube::ListOptions& o) {
         ++tweaks;
         o.label_selector = "app=orvane";
       })});
  factory->Orvane().V1alpha1().FolderTrees().Informer();
  factory->Orvane().V1alpha1().Workspaces().Informer();
  factory->Start(stop_.get_token());
  factory->WaitForCacheSync(stop_.get_token());
  // Two kinds with a list and a watch each make four calls. The check allows more, since a watch
  // that ends and is opened again would count as well.
  EXPECT_TRUE(Eventually([&] { return tweaks.load() >= 4; }));  // two lists and two watches
  // The namespace reaches only the namespaced kind.
  EXPECT_EQ(server_.CountOf("GET", "/apis/orvane.io/v1alpha1/namespaces/orvane-system/foldertrees", false), 1);
  EXPECT_EQ(server_.CountOf("GET", "/apis/orvane.io/v1alpha1/workspaces", false), 1);
  // Covers each request the server has seen, which works because this test creates no objects. The
  // value is compared as it stood in the URL, with "=" encoded as %3D.
  for (const auto& r : server_.Requests()) EXPECT_EQ(r.Q("labelSelector"), "app%3Dorvane") << r.path;
}

TEST_F(InformerFactoryTest, ContainerManagementFactoryServesClusters) {
  auto lm = lodmir::client::Clientset::NewForConfig(cfg_);
  ASSERT_TRUE(lm) << lm.error().text();
  lodmir::cluster::v1alpha1::Cluster c;
  c.ObjectMeta["name"] = "c1";
  c.Status.KubeSystemID = "uuid-1";
  c.Status.Conditions.push_back({{"Running"}, "True", {}, {}, "", ""});
  // The status takes a second call. UpdateStatus gets the object that Create returned with the
  // status of c put in, so the update carries the metadata as the server returned it.
  auto created = (*lm)->ClusterV1alpha1()->Clusters().Create(ctx_, c);
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE((*lm)->ClusterV1alpha1()->Clusters().UpdateStatus(ctx_, [&] {
    auto with_status = *created;
    with_status.Status = c.Status;
    return with_status;
  }()));

  auto factory = lodmir::client::informers::NewSharedInformerFactoryWithOptions(*lm, std::chrono::nanoseconds(0));
  auto clusters = factory->Cluster().V1alpha1().Clusters();
  EXPECT_EQ(clusters.Informer(), factory->Cluster().V1alpha1().Clusters().Informer());
  auto lister = clusters.Lister();
  factory->Start(stop_.get_token());
  EXPECT_EQ(factory->WaitForCacheSync(stop_.get_token()), (std::map<std::string, bool>{{"*v1alpha1.Cluster", true}}));
  auto got = lister.Get("c1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)->Status.KubeSystemID, "uuid-1");
  // The Running condition set above has to survive the way through server and cache for this to
  // hold.
  EXPECT_TRUE(lodmir::cluster::v1alpha1::IsRunning(**got));
  auto missing = lister.Get("c9");
  ASSERT_FALSE(missing);
  // Not a doubled word by mistake: the kind "cluster" is followed by its group
  // "cluster.lodmir.io".
  EXPECT_EQ(missing.error().text(), "cluster.cluster.lodmir.io \"c9\" not found");

  // Taken after Start, so its informer is not running; the not-found answer comes from an empty
  // cache.
  auto releases = factory->Helm().V1alpha1().HelmReleases().Lister();
  EXPECT_EQ(releases.Namespace("team").Get("r").error().text(), "helmrelease.helm.lodmir.io \"r\" not found");
  auto helm = factory->ForResource({"helm.lodmir.io", "v1alpha1", "helmrepos"});
  ASSERT_TRUE(helm);
  EXPECT_EQ(helm->Informer(), factory->Helm().V1alpha1().HelmRepos().Informer());
  // "clusters" is a valid plural, but in the group cluster.lodmir.io; the group has to match too.
  EXPECT_FALSE(factory->ForResource({"helm.lodmir.io", "v1alpha1", "clusters"}));
}

}  // namespace
}  // namespace orvane::testing::informer_factory_test
