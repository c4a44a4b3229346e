// The workloads of deploy/ as an installation runs them: every container
// starts the image's `orvane` with a hardened security context, a writable
// /tmp and resource requests; each setting an installation needs comes from
// a Secret or the settings ConfigMap (the required ones without `optional`,
// so a missing one keeps the pod from starting with its name); each Secret
// they name is one the README tells how to make; and the shipped mesh
// objects are the ones the rendered product proxies refer to.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "internal/controller_manager/product_proxy_render.h"
#include "internal/infra/config/decode.h"
#include "test/e2e/manifests.h"
#include "test/e2e/process.h"

namespace orvane::e2e::deploy_workloads_test {
namespace {

namespace proxy = controller_manager::productproxy;

std::vector<Manifest> Read(const std::string& file) {
  auto docs = ReadManifests(SourceDir() + "/deploy/" + file);
  EXPECT_TRUE(docs) << (docs ? "" : docs.error().text());
  return docs ? *docs : std::vector<Manifest>{};
}

const Json* Find(const std::vector<Manifest>& docs, const std::string& kind, const std::string& name) {
  for (const Manifest& m : docs) {
    if (m.object.value("kind", "") == kind && m.object["metadata"].value("name", "") == name) return &m.object;
  }
  return nullptr;
}

struct Workload {
  std::string file, name;
  // The environment from Secrets: variable -> whether the Secret may be missing.
  std::map<std::string, bool> secrets;
  std::set<std::string> settings;  // variables from the ConfigMap orvane-settings
  bool disruptionBudget;
};

const std::vector<Workload>& Workloads() {
  static const std::vector<Workload> all = {
      {"apiserver.yaml", "orvane-apiserver",
       {{"ORVANE_DATABASE_DSN", false}, {"AUDIT_DATABASE_DSN", false}, {"ADMIN_USERNAME", false},
        {"ADMIN_PASSWORD", false}, {"ORVANE_AUDIT_SERVER_TOKEN", false}, {"ORVANE_LOGIN_STATE_KEY", false},
        {"ORVANE_KEYCLOAK_EVENT_SECRET", true}, {"ORVANE_SMTP_PASSWORD_KEY", true},
        {"ORVANE_FIELD_CIPHER_PASSPHRASE", true}, {"ORVANE_CERTIFY_DATA_KEY", true},
        {"ORVANE_SMS_ACCESS_KEY_SECRET", true}},
       {"ORVANE_CONSOLE_ADDRESSES", "ORVANE_KEYCLOAK_MASTER_SSL_NONE", "ORVANE_KEYCLOAK_MASTER_LIFESPANS"},
       true},
      {"auditserver.yaml", "orvane-auditserver", {{"AUDIT_DATABASE_DSN", false}, {"AUDITSERVER_TOKEN", false}}, {}, false},
      // No identity-server credentials: it talks to the database and the Kubernetes API only.
      {"controller-manager.yaml", "orvane-controller-manager", {{"ORVANE_DATABASE_DSN", false}}, {}, false},
  };
  return all;
}

TEST(DeployWorkloads, ContainersRunHardenedWithEverySettingTheyNeed) {
  for (const Workload& w : Workloads()) {
    SCOPED_TRACE(w.file);
    const auto docs = Read(w.file);
    const Json* deployment = Find(docs, "Deployment", w.name);
    ASSERT_NE(deployment, nullptr);
    const Json& pod = (*deployment)["spec"]["template"]["spec"];
    EXPECT_EQ(pod["securityContext"].value("runAsNonRoot", false), true);
    EXPECT_EQ(pod["securityContext"]["seccompProfile"].value("type", ""), "RuntimeDefault");
    std::set<std::string> emptyDirs;
    for (const Json& v : pod.value("volumes", Json::array())) {
      if (v.contains("emptyDir")) emptyDirs.insert(v.value("name", ""));
    }
    ASSERT_EQ(pod["containers"].size(), 1u);
    const Json& c = pod["containers"][0];
    EXPECT_EQ(c.value("command", Json()), Json::array({"orvane"}));
    const Json& sc = c.value("securityContext", Json::object());
    EXPECT_EQ(sc.value("allowPrivilegeEscalation", true), false);
    EXPECT_EQ(sc.value("readOnlyRootFilesystem", false), true);
    EXPECT_EQ(sc.value("capabilities", Json::object()).value("drop", Json()), Json::array({"ALL"}));
    EXPECT_TRUE(c["resources"]["requests"].contains("cpu") && c["resources"]["requests"].contains("memory"));
    bool tmp = false;
    for (const Json& m : c.value("volumeMounts", Json::array())) {
      tmp |= m.value("mountPath", "") == "/tmp" && emptyDirs.contains(m.value("name", ""));
    }
    EXPECT_TRUE(tmp) << "no writable /tmp";
    // Liveness must not depend on being the leader or on the dependencies.
    EXPECT_EQ(c["livenessProbe"]["httpGet"].value("path", ""), "/healthz");

    std::map<std::string, bool> secrets;
    std::set<std::string> settings;
    for (const Json& e : c.value("env", Json::array())) {
      const Json& from = e.value("valueFrom", Json::object());
      if (from.contains("secretKeyRef")) secrets[e.value("name", "")] = from["secretKeyRef"].value("optional", false);
      if (from.contains("configMapKeyRef")) {
        EXPECT_EQ(from["configMapKeyRef"].value("name", ""), "orvane-settings") << e.dump();
        EXPECT_FALSE(from["configMapKeyRef"].value("optional", false)) << e.dump();
        settings.insert(e.value("name", ""));
      }
    }
    EXPECT_EQ(secrets, w.secrets);
    EXPECT_EQ(settings, w.settings);

    const Json* budget = Find(docs, "PodDisruptionBudget", w.name);
    EXPECT_EQ(budget != nullptr, w.disruptionBudget);
    if (budget) {
      EXPECT_EQ((*budget)["spec"]["selector"], (*deployment)["spec"]["selector"]);
      EXPECT_EQ((*budget)["spec"].value("maxUnavailable", 0), 1);
    }
  }
}

// Every key of the shipped configuration files names a setting: a misspelt
// one would be warned about at every start and leave its setting at the default.
TEST(DeployWorkloads, TheShippedConfigurationFilesHoldOnlyKnownKeys) {
  std::map<std::string, std::string> files;  // name -> text
  for (const Manifest& m : Read("config.yaml")) {
    if (m.object["metadata"].value("name", "") != "orvane-config") continue;
    for (const auto& [name, text] : m.object["data"].items()) files["deploy/config.yaml " + name] = text.get<std::string>();
  }
  for (const char* name : {"config/config.yaml", "config/audit-config.yaml"}) {
    std::ifstream in(SourceDir() + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    files[name] = text.str();
  }
  ASSERT_EQ(files.size(), 4u);
  for (const auto& [name, text] : files) {
    std::vector<std::string> unknown;
    const bool audit = name.find("audit-config") != std::string::npos;
    const bool parsed = audit ? config::decode::ParseAuditConfig(text, &unknown).has_value()
                              : config::decode::ParseConfig(text, &unknown).has_value();
    EXPECT_TRUE(parsed) << name;
    EXPECT_TRUE(unknown.empty()) << name << ": " << ::testing::PrintToString(unknown);
  }
}

// The README's deployment section: from "## Deploying into a cluster" to the next section.
std::string DeploySection() {
  std::ifstream in(SourceDir() + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const size_t start = all.find("## Deploying into a cluster");
  EXPECT_NE(start, std::string::npos);
  if (start == std::string::npos) return "";
  return all.substr(start, all.find("\n## ", start + 1) - start);
}

TEST(DeployWorkloads, EverySecretTheWorkloadsNameIsMadeByAReadmeCommand) {
  const std::string readme = DeploySection();
  std::set<std::string> named;
  for (const Workload& w : Workloads()) {
    const auto docs = Read(w.file);
    const Json* deployment = Find(docs, "Deployment", w.name);
    ASSERT_NE(deployment, nullptr);
    const Json& pod = (*deployment)["spec"]["template"]["spec"];
    for (const Json& e : pod["containers"][0].value("env", Json::array())) {
      const Json& ref = e.value("valueFrom", Json::object()).value("secretKeyRef", Json::object());
      if (!ref.empty()) {
        const std::string cmd = "create secret generic " + ref.value("name", "") + " ";
        EXPECT_NE(readme.find(cmd), std::string::npos) << "the README does not make " << ref.dump();
        // The command gives the key the workload reads.
        const size_t at = readme.find(cmd);
        if (at != std::string::npos) {
          const std::string line = readme.substr(at, readme.find('\n', at) - at);
          EXPECT_NE(line.find("--from-literal=" + ref.value("key", "") + "="), std::string::npos) << line;
        }
      }
    }
    for (const Json& v : pod.value("volumes", Json::array())) {
      if (v.contains("secret")) {
        const std::string name = v["secret"].value("secretName", "");
        EXPECT_NE(readme.find("create secret generic " + name + " "), std::string::npos) << name;
      }
    }
  }
}

// The mesh settings of the ConfigMap's config.yaml: namespace, gateway label "istio".
std::pair<std::string, std::string> ShippedMesh() {
  for (const Manifest& m : Read("config.yaml")) {
    if (m.object["metadata"].value("name", "") != "orvane-config") continue;
    const YAML::Node config = YAML::Load(m.object["data"].value("config.yaml", ""));
    return {config["istio"]["namespace"].as<std::string>(""), config["istio"]["ingressLabel"]["istio"].as<std::string>("")};
  }
  ADD_FAILURE() << "deploy/config.yaml holds no config.yaml";
  return {};
}

TEST(DeployWorkloads, MeshObjectsAreTheOnesTheProxiesReferTo) {
  const auto [meshNamespace, gatewayLabel] = ShippedMesh();
  ASSERT_FALSE(meshNamespace.empty());
  const auto docs = Read("mesh.yaml");
  // The gateway every proxy's VirtualService binds to, selecting the
  // gateway workloads the filter selects.
  const Json* gateway = Find(docs, "Gateway", "orvane-gateway");
  ASSERT_NE(gateway, nullptr);
  EXPECT_EQ((*gateway)["metadata"].value("namespace", "") + "/orvane-gateway", proxy::kGateway);
  EXPECT_EQ((*gateway)["spec"]["selector"].value("istio", ""), gatewayLabel);

  // Each route the shared filter patches is a route of the API server's
  // VirtualService, behind the same gateway, reaching the API server.
  const proxy::MeshSettings mesh{meshNamespace, "istio-ingressgateway", gatewayLabel, false};
  const Json filter = proxy::EnvoyFilterFor("", "", mesh);
  const Json* vs = Find(docs, "VirtualService", "orvane-apiserver");
  ASSERT_NE(vs, nullptr);
  EXPECT_EQ((*vs)["metadata"].value("namespace", ""), proxy::kVirtualServiceNamespace);
  EXPECT_EQ((*vs)["spec"]["gateways"], Json::array({proxy::kGateway}));
  EXPECT_EQ((*vs)["spec"]["exportTo"], Json::array({meshNamespace}));
  const std::map<std::string, std::string> paths = {{"orvane-login", "/apis/orvane.io/v1alpha1/login"},
                                                    {"orvane-refresh-token", "/apis/orvane.io/v1alpha1/refresh-token"},
                                                    {"orvane-logout", "/apis/orvane.io/v1alpha1/logout"}};
  size_t patched = 0;
  for (const Json& patch : filter["spec"]["configPatches"]) {
    const std::string route = patch["match"]["routeConfiguration"]["vhost"]["route"].value("name", "");
    ++patched;
    const Json* found = nullptr;
    for (const Json& r : (*vs)["spec"]["http"]) {
      if (r.value("name", "") == route) found = &r;
    }
    ASSERT_NE(found, nullptr) << "the filter patches route " << route << ", which the VirtualService lacks";
    ASSERT_TRUE(paths.contains(route)) << route;
    EXPECT_EQ((*found)["match"][0]["uri"].value("exact", ""), paths.at(route)) << route;
    EXPECT_EQ((*found)["route"][0]["destination"].value("host", ""), "orvane-apiserver.orvane-system.svc.cluster.local");
    EXPECT_EQ((*found)["route"][0]["destination"]["port"].value("number", 0), 8090);
  }
  EXPECT_EQ(patched, paths.size());

  // The controller manager's role for the mesh objects is in that namespace.
  bool bound = false;
  for (const Manifest& m : Read("rbac")) {
    bound |= m.object.value("kind", "") == "RoleBinding" && m.object["metadata"].value("namespace", "") == meshNamespace &&
             m.object["roleRef"].value("name", "") == "orvane-controller-manager";
  }
  EXPECT_TRUE(bound) << "no RoleBinding of the controller manager in " << meshNamespace;
}

}  // namespace
}  // namespace orvane::e2e::deploy_workloads_test
