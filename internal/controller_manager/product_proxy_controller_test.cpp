// The product-proxy reconciler against the Kubernetes API server stand-in
// (in process): which writes a reconcile makes. A pass that finds every mesh
// object as the proxies render it writes nothing; a changed proxy rewrites
// only what changed; the shared filter's patches are compared with what the
// cluster holds, so a hand edit of them is put back while an edit of the
// parts that are not ours is left alone; a conflict still requeues.
#include "internal/controller_manager/product_proxy_controller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/controller_manager/controller_test_support.h"
#include "internal/controller_manager/reconcile_common.h"
#include "pkg/http/client.h"

namespace orvane::controller_manager {
namespace product_proxy_controller_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const kube::GroupVersionKind kProxyGvk{"orvane.io", "v1alpha1", "QProductProxy"};
const kube::GroupVersionKind kFilterGvk{"networking.istio.io", "v1alpha3", "EnvoyFilter"};
constexpr char kFilterPath[] = "/namespaces/istio-system/envoyfilters/orvane-token-to-cookie";

class ProductProxyReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ns : {"orvane-system", "istio-system"}) {
      http::ClientRequest req;
      req.method = "POST";
      req.url = front_.url() + "/api/v1/namespaces";
      req.headers.Set("Content-Type", "application/json");
      req.body = json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}.dump();
      auto r = http_.Do(ctx_, req);
      // The stand-in may start with some of them.
      ASSERT_TRUE(r && (r->status == 201 || r->status == 409)) << (r ? r->body : r.error().text());
    }
    rec_->Client = &runner_.mgr().GetClient();
    rec_->Scheme = runner_.mgr().scheme();
    rec_->Mesh = {"istio-system", "istio-ingressgateway", "ingressgateway", true};
    json proxy = {{"apiVersion", "orvane.io/v1alpha1"},
                  {"kind", "QProductProxy"},
                  {"metadata", {{"name", "lodmir"}}},
                  {"spec",
                   {{"qproduct", "lodmir"},
                    {"proxies", json::parse(R"([
                      {"name":"ui","match":{"uri":{"prefix":"/lodmir/"}},"tokenToCookie":"lodmir_token",
                       "destination":{"host":"ui.lodmir-system.svc","port":80}}])")}}}};
    ASSERT_TRUE(Client().Create(ctx_, proxy));
  }

  controller::Client& Client() { return runner_.mgr().GetClient(); }
  Result<controller::ReconcileResult> Reconcile() { return rec_->Reconcile(ctx_, {"", "lodmir"}); }
  // Writes of any kind the stand-in received since the last Clear.
  size_t Writes(const std::string& part = "") {
    return front_.Seen("PUT", part).size() + front_.Seen("PATCH", part).size() + front_.Seen("POST", part).size();
  }
  json Filter() {
    auto f = Client().GetDirect(ctx_, kFilterGvk, "istio-system", "orvane-token-to-cookie");
    EXPECT_TRUE(f) << f.error().text();
    return f ? *f : json();
  }
  void PutFilter(const json& filter) { ASSERT_TRUE(Client().Update(ctx_, filter)); }
  void EditProxy(const std::function<void(json&)>& edit) {
    auto p = Client().GetDirect(ctx_, kProxyGvk, "", "lodmir");
    ASSERT_TRUE(p) << p.error().text();
    edit(*p);
    ASSERT_TRUE(Client().Update(ctx_, *p));
  }

  Context ctx_ = Context::Background();
  cmtest::KubeFront front_;
  cmtest::ManagerRunner runner_{front_};  // not started: reads go to the server
  http::Client http_;
  std::shared_ptr<QProductProxyReconciler> rec_ = std::make_shared<QProductProxyReconciler>();
};

TEST_F(ProductProxyReconcileTest, AReconcileThatFindsEverythingInPlaceWritesNothing) {
  ASSERT_TRUE(Reconcile());
  // The first pass made the three mesh objects and wrote the status.
  EXPECT_EQ(front_.Seen("POST", "/envoyfilters").size(), 1u);
  EXPECT_EQ(front_.Seen("POST", "/virtualservices").size(), 1u);
  EXPECT_EQ(front_.Seen("POST", "/authorizationpolicies").size(), 1u);
  const std::string version = Filter()["metadata"].value("resourceVersion", "");
  ASSERT_FALSE(version.empty());

  front_.Clear();
  for (int pass = 0; pass < 2; ++pass) {
    auto r = Reconcile();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->requeue_after, 0s);
  }
  EXPECT_EQ(Writes(), 0u) << front_.Seen("PUT").size() << " PUTs, the first to "
                          << (front_.Seen("PUT").empty() ? "" : front_.Seen("PUT")[0].path);
  EXPECT_EQ(Filter()["metadata"].value("resourceVersion", ""), version);
}

TEST_F(ProductProxyReconcileTest, AChangedProxyRewritesOnlyWhatItChanges) {
  ASSERT_TRUE(Reconcile());
  // Another cookie name: the filter's Lua changes, the routes and the
  // policy do not.
  EditProxy([](json& p) { p["spec"]["proxies"][0]["tokenToCookie"] = "lodmir_id"; });
  front_.Clear();
  ASSERT_TRUE(Reconcile());
  EXPECT_EQ(front_.Seen("PUT", kFilterPath).size(), 1u);
  EXPECT_EQ(Writes("/virtualservices"), 0u);
  EXPECT_EQ(Writes("/authorizationpolicies"), 0u);
  EXPECT_NE(Filter().dump().find("lodmir_id"), std::string::npos);

  // A new route: the VirtualService and the policy change, the cookie lines
  // (and so the filter) do not.
  EditProxy([](json& p) {
    p["spec"]["proxies"].push_back(json::parse(R"({"name":"api","match":{"uri":{"exact":"/apis/lodmir.io"}},
                                                 "destination":{"host":"api.lodmir-system.svc","port":443}})"));
  });
  front_.Clear();
  ASSERT_TRUE(Reconcile());
  EXPECT_EQ(Writes("/envoyfilters"), 0u);
  EXPECT_EQ(front_.Seen("PUT", "/virtualservices/lodmir").size(), 1u);
  EXPECT_EQ(front_.Seen("PUT", "/authorizationpolicies/lodmir").size(), 1u);
}

TEST_F(ProductProxyReconcileTest, TheFilterIsComparedWithWhatTheClusterHolds) {
  ASSERT_TRUE(Reconcile());
  const json rendered = Filter()["spec"]["configPatches"];

  // Its selector and priority are not ours: edited, they cause no write.
  json filter = Filter();
  filter["spec"]["priority"] = 5;
  filter["spec"]["workloadSelector"] = {{"labels", {{"istio", "custom-gateway"}}}};
  PutFilter(filter);
  front_.Clear();
  ASSERT_TRUE(Reconcile());
  EXPECT_EQ(Writes(), 0u);

  // Its patches are: a hand edit is put back, the other parts kept.
  filter = Filter();
  filter["spec"]["configPatches"] = json::array({{{"applyTo", "HTTP_ROUTE"}}});
  PutFilter(filter);
  front_.Clear();
  ASSERT_TRUE(Reconcile());
  EXPECT_EQ(front_.Seen("PUT", kFilterPath).size(), 1u);
  EXPECT_EQ(Filter()["spec"]["configPatches"], rendered);
  EXPECT_EQ(Filter()["spec"]["priority"], 5);

  // A filter without a spec at all gets one.
  filter = Filter();
  filter.erase("spec");
  PutFilter(filter);
  ASSERT_TRUE(Reconcile());
  EXPECT_EQ(Filter()["spec"]["configPatches"], rendered);
}

TEST_F(ProductProxyReconcileTest, AConflictingFilterWriteStillRequeues) {
  ASSERT_TRUE(Reconcile());
  EditProxy([](json& p) { p["spec"]["proxies"][0]["tokenToCookie"] = "lodmir_id"; });
  front_.ConflictNextPuts(1, kFilterPath);
  auto r = Reconcile();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->requeue_after, defaultConflictRetry);
  EXPECT_EQ(Filter().dump().find("lodmir_id"), std::string::npos);

  // The retry finds the filter still old and writes it.
  r = Reconcile();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->requeue_after, 0s);
  EXPECT_NE(Filter().dump().find("lodmir_id"), std::string::npos);
}

}  // namespace
}  // namespace product_proxy_controller_test
}  // namespace orvane::controller_manager
