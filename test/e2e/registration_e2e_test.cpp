// A cluster registered as the README shows an operator (kubectl apply of
// deploy/examples), then bound to a workspace through the API as a user
// would, on the kinds as deploy/crds defines them.
#include <gtest/gtest.h>

#include "test/e2e/kubectl_run.h"
#include "test/e2e/manifests.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e::registration_e2e_test {
namespace {

using namespace std::chrono_literals;

class RegistrationE2E : public SystemFixture {
 protected:
  // Applies a file as `kubectl apply -f FILE` does; through the REST API
  // with the requests kubectl makes where no kubectl is installed.
  void Apply(const std::string& file) {
    if (HaveKubectl()) {
      if (kubeconfig_.empty()) kubeconfig_ = dir_.Write("operator-kubeconfig", KubeconfigYaml(values_.kube_url));
      KubectlResult r = Kubectl(kubeconfig_, "apply -f " + file);
      ASSERT_EQ(r.status, 0) << r.output;
      return;
    }
    auto objects = ReadManifests(SourceDir() + "/" + file);
    ASSERT_TRUE(objects) << objects.error().text();
    auto made = CreateAll(values_.kube_url, *objects);
    ASSERT_TRUE(made) << made.error().text();
  }

  std::string kubeconfig_;
};

TEST_F(RegistrationE2E, AClusterRegisteredWithTheReadmeStepsIsBoundToAWorkspace) {
  StartSystem();
  if (HasFatalFailure()) return;
  Apply("deploy/examples/product-module.yaml");
  Apply("deploy/examples/cluster.yaml");
  if (HasFatalFailure()) return;

  // The proxy is rendered into the mesh, as the README's check reads it.
  auto proxyStatus = [&] {
    return Send("GET", Kube("/apis/orvane.io/v1alpha1/qproductproxies/lodmir")).json().value("/status/virtualService"_json_pointer, "");
  };
  EXPECT_TRUE(Eventually([&] { return proxyStatus() == "Success"; }, 30s)) << proxyStatus() << cm_.Log();

  const std::string admin = AdminToken();
  Reply ws = Send("POST", Api("workspaces"), R"({"alias":"registered-cluster","parentFolderId":1})", admin);
  ASSERT_EQ(ws.status, 200) << ws.body;
  const std::string wsId = std::to_string(ws.json().value("workspaceId", 0));

  // The cluster is offered to the workspace once the API server's resource
  // cache has it, and binds.
  const std::string available = Api("workspaces/" + wsId + "/available-exclusiveresources?page=1&page_size=-1");
  ASSERT_TRUE(Eventually([&] { return Send("GET", available, "", admin).body.find("member-1") != std::string::npos; }, 30s))
      << Send("GET", available, "", admin).body;
  Reply bound = Send("POST", Api("workspaces/" + wsId + "/bind-exclusiveresource"),
                     R"({"resourceName":"member-1","resourceType":"cluster","qproduct":"lodmir"})", admin);
  ASSERT_EQ(bound.status, 200) << bound.body;
  Reply listed = Send("GET", Api("workspaces/" + wsId + "/exclusiveresources?page=1&page_size=-1"), "", admin);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("member-1"), std::string::npos) << listed.body;
}

}  // namespace
}  // namespace orvane::e2e::registration_e2e_test
