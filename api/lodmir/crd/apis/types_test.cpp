// The container-management kinds against JSON fixtures: written and
// left-out fields, null times, base64 byte lists, raw values, optional
// booleans, null list entries; and the module's own scheme.
#include <gtest/gtest.h>

#include <functional>

#include "api/crd/client/gen/codec.h"
#include "api/lodmir/crd/apis/cluster/v1alpha1/kinds.h"
#include "api/lodmir/crd/apis/helm/v1alpha1/kinds.h"
#include "api/lodmir/crd/client/clientset/versioned/scheme/register.h"

namespace orvane::lodmir::types_test {
namespace {

using nlohmann::json;

// Returns a closure with K already fixed, so checks for different kinds share one function type
// and fit in one table. The closure returns void, which ASSERT_TRUE needs; a failed decode leaves
// that closure and the remaining cases still run.
template <class K>
std::function<void(const json&)> RoundTrip() {
  return [](const json& fixture) {
    auto decoded = crd::gen::Decode<K>(client::scheme::Scheme(), fixture);
    ASSERT_TRUE(decoded) << decoded.error().text();
    // Compares parsed JSON, so key order and spacing do not matter. A field that is lost, or a
    // default that is written although the fixture omits it, makes the check fail.
    EXPECT_EQ(json(*decoded), fixture);
    auto copy = *decoded;  // a copy is a value: changing it leaves the source alone
    copy.ObjectMeta["name"] = "other";
    EXPECT_EQ(json(*decoded), fixture);
  };
}

// Each fixture must come back unchanged, so it may hold an empty or null value only where the
// writer really emits one. When a field is added to a type, this shows whether its default is
// written or left out.
TEST(LodmirJson, EveryKindRoundTripsItsFixture) {
  struct Case {
    const char* kind;
    std::function<void(const json&)> check;
    const char* fixture;
  };
  // The second case has no apiVersion or kind and must still decode, because the type is given by
  // K. It also pins that the empty syncMode and provider strings are written and that an empty
  // status stays {}. The null in the first case's resources list must be kept as an entry and not
  // dropped.
  const Case cases[] = {
      {"Cluster", RoundTrip<cluster::v1alpha1::Cluster>(), R"({"apiVersion":"cluster.lodmir.io/v1alpha1","kind":"Cluster",
        "metadata":{"name":"c1"},
        "spec":{"syncMode":"Push","provider":"GENERIC","apiEndpoint":"https://10.0.0.1:6443",
                "secretRef":{"namespace":"ns","name":"s","resourceVersion":""},"insecureSkipTlsVerification":true,
                "taints":[{"key":"k","effect":"NoSchedule"}]},
        "status":{"kubeSystemId":"uuid-1","serviceCIDR":"10.96.0.0/12","proxyUrl":"http://p",
                  "apiEnablements":[{"groupVersion":"v1","resources":[{"name":"pods","kind":"Pod"},null]}],
                  "conditions":[{"type":"Running","status":"True","lastHeartbeatTime":null,
                                 "lastTransitionTime":"2024-01-01T00:00:00Z"}],
                  "nodeSummary":{"totalNum":3,"readyNum":3},"deploymentSummary":{},
                  "resourceSummary":{"allocatable":{"cpu":"8"}}}})"},
      {"Cluster with empty status", RoundTrip<cluster::v1alpha1::Cluster>(), R"({"metadata":{"name":"c2"},
        "spec":{"syncMode":"","provider":""},"status":{}})"},
      {"HelmOperation", RoundTrip<helm::v1alpha1::HelmOperation>(), R"({"apiVersion":"helm.lodmir.io/v1alpha1","kind":"HelmOperation",
        "metadata":{"name":"op","namespace":"ns"},
        "status":{"observedGeneration":0,"action":"install","releaseName":"r","projectId":"p","command":["helm","install"],
                  "jobCreated":true,"conditions":[{"type":"Ready","status":"False","lastUpdateTime":null,"lastTransitionTime":null}]}})"},
      {"HelmRelease", RoundTrip<helm::v1alpha1::HelmRelease>(), R"({"apiVersion":"helm.lodmir.io/v1alpha1","kind":"HelmRelease",
        "metadata":{"name":"r","namespace":"ns"},
        "spec":{"name":"r","info":{"lastDeployed":"2024-01-01T00:00:00Z","status":"deployed"},
                "chart":{"metadata":{"name":"nginx","deprecated":true,"annotations":{"a":"b"},
                                     "maintainers":[{"email":"x@example.com"}]},"values":[1,"two"]},
                "values":"text","resources":[{"kind":"Service","name":"web"}],"helmVersion":3},
        "status":{"summary":{},"observedGeneration":2}})"},
      {"HelmRepo", RoundTrip<helm::v1alpha1::HelmRepo>(), R"({"apiVersion":"helm.lodmir.io/v1alpha1","kind":"HelmRepo",
        "metadata":{"name":"charts"},
        "spec":{"url":"https://charts.example.com","caBundle":"aGVsbG8=","enabled":false,
                "clientSecret":{"namespace":"n","name":"s","resourceVersion":"1"}},
        "status":{"observedGeneration":1,"downloadTime":null}})"},
  };
  for (const auto& c : cases) {
    // Failures are reported at the same lines inside RoundTrip for each case; the trace adds which
    // kind was being checked.
    SCOPED_TRACE(c.kind);
    c.check(json::parse(c.fixture));
  }
}

// Covers what the fixtures cannot show well: bytes that are not text, an unset optional, input
// that must be refused, and the rule for a running cluster.
TEST(LodmirJson, ValuesAndRunningState) {
  helm::v1alpha1::HelmRepo repo;
  // The explicit length 2 keeps the leading zero byte, which would otherwise end the string. The
  // bytes 00 ff 6f 6b encode as AP9v for the first three and aw== for the last one.
  repo.Spec.CABundle.data = std::string("\x00\xff", 2) + "ok";
  EXPECT_EQ(json(repo)["spec"]["caBundle"], "AP9vaw==");
  EXPECT_FALSE(json(repo)["spec"].contains("enabled"));  // absent stays out
  auto back = json(repo).get<helm::v1alpha1::HelmRepo>();
  EXPECT_EQ(back.Spec.CABundle.data, repo.Spec.CABundle.data);
  EXPECT_FALSE(back.Spec.Enabled.has_value());
  // The space and the exclamation mark are outside the base64 alphabet. The error must surface as
  // an exception, not as an empty bundle.
  EXPECT_THROW(json::parse(R"({"spec":{"caBundle":"not base64!"}})").get<helm::v1alpha1::HelmRepo>(),
               std::exception);

  // Running: type exactly "Running" and status exactly "True".
  struct Case {
    const char* type;
    const char* status;
    bool running;
  };
  // Only the first pair matches on both parts. The last one differs from it just in the case of
  // the type's first letter, so it fails if the comparison ever ignores case.
  for (const auto& c : {Case{"Running", "True", true}, Case{"Running", "False", false},
                        Case{"Running", "Unknown", false}, Case{"running", "True", false}}) {
    // A new cluster for each pass, so that the condition under test is the only one it holds.
    cluster::v1alpha1::Cluster cl;
    cl.Status.Conditions.push_back({{c.type}, c.status, {}, {}, "", ""});
    EXPECT_EQ(cluster::v1alpha1::IsRunning(cl), c.running) << c.type << " " << c.status;
  }
  // With no status in the JSON there are no conditions to look at, and the cluster counts as not
  // running.
  EXPECT_FALSE(cluster::v1alpha1::IsRunning(json::parse(R"({"metadata":{"name":"x"}})").get<cluster::v1alpha1::Cluster>()));
}

// The lookup goes by group, version and kind together. Cluster is registered, but not under the
// helm group, so that combination must not be found.
TEST(LodmirScheme, KnowsOnlyItsOwnKinds) {
  const auto& scheme = client::scheme::Scheme();
  EXPECT_TRUE(scheme.ForKind({"cluster.lodmir.io", "v1alpha1", "Cluster"}));
  EXPECT_TRUE(scheme.ForKind({"helm.lodmir.io", "v1alpha1", "HelmRepo"}));
  EXPECT_FALSE(scheme.ForKind({"orvane.io", "v1alpha1", "Workspace"}));
  EXPECT_FALSE(scheme.ForKind({"helm.lodmir.io", "v1alpha1", "Cluster"}));
  // nlohmann::json turns a braced list of pairs that start with strings into an object, here with
  // the keys apiVersion and kind.
  json wrong{{"apiVersion", "helm.lodmir.io/v1alpha1"}, {"kind", "Cluster"}};
  // Decoding must fail when the object names another group than K's, although an object that names
  // none is accepted.
  EXPECT_FALSE(crd::gen::Decode<cluster::v1alpha1::Cluster>(scheme, wrong));
}

}  // namespace
}  // namespace orvane::lodmir::types_test
