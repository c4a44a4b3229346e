// Each process's Kubernetes requests against the roles deploy/rbac binds to
// its service account. The real processes run against the stand-in, which
// logs every request; each (verb, group, resource, namespace) a process used
// must be granted by a ClusterRole bound cluster-wide or by a role bound in
// that namespace. The other way round, every write a role grants must be
// one the process made in the run, where the role grants it: a
// ClusterRole's writes on cluster-scoped objects, a Role's in its namespace.
// Reads granted and not used are reported, not failed: a run does not reach
// every path. The comparison of the run's requests is checked on altered
// copies of the manifests too: a verb taken away, a write granted too widely.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "test/e2e/audit_server_fixture.h"
#include "test/e2e/manifests.h"

namespace orvane::e2e::cluster_roles_e2e_test {
namespace {

using namespace std::chrono_literals;

struct Access {
  std::string verb, group, resource;  // resource with its subresource: "workspaces/status"
  std::string ns;                     // empty: a cluster-scoped object, or across all namespaces
  auto operator<=>(const Access&) const = default;
};

std::string Where(const std::string& ns) { return ns.empty() ? " (cluster-wide)" : " in " + ns; }
std::string Text(const Access& a) {
  return a.verb + " " + (a.group.empty() ? "core" : a.group) + "/" + a.resource + Where(a.ns);
}

// What a request line of the stand-in's log asked for, as the API server's
// authorizer names it; nullopt for discovery and other non-resource paths.
// `host`: the address the process was given for the Kubernetes API (the
// processes of one run reach the stand-in under different names).
std::optional<Access> Parse(const std::string& line, const std::string& host) {
  static const std::regex re(R"re(^kube-apiserver-standin: ([A-Z]+) (\S+) \d+ \d+ms "[^"]*" "([^"]*)"$)re");
  std::smatch m;
  if (!std::regex_match(line, m, re) || m[3] != host) return std::nullopt;
  const std::string method = m[1], target = m[2];
  const std::string path = target.substr(0, target.find('?'));
  const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?'));
  std::vector<std::string> segs;
  std::stringstream ss(path);
  for (std::string s; std::getline(ss, s, '/');) {
    if (!s.empty()) segs.push_back(s);
  }
  Access a;
  size_t i = 0;
  if (segs.size() >= 2 && segs[0] == "api") {
    i = 2;
  } else if (segs.size() >= 3 && segs[0] == "apis") {
    a.group = segs[1];
    i = 3;
  } else {
    return std::nullopt;
  }
  bool watch = query.find("watch=true") != std::string::npos || query.find("watch=1") != std::string::npos;
  if (i < segs.size() && segs[i] == "watch") {
    watch = true;
    ++i;
  }
  if (i >= segs.size()) return std::nullopt;  // discovery of a group version
  if (segs[i] == "namespaces" && i + 2 < segs.size()) {  // a namespaced resource
    a.ns = segs[i + 1];
    i += 2;
  }
  a.resource = segs[i];
  const bool named = i + 1 < segs.size();
  if (i + 2 < segs.size()) a.resource += "/" + segs[i + 2];
  if (method == "GET") a.verb = watch ? "watch" : named ? "get" : "list";
  else if (method == "POST") a.verb = "create";
  else if (method == "PUT") a.verb = "update";
  else if (method == "PATCH") a.verb = "patch";
  else if (method == "DELETE") a.verb = named ? "delete" : "deletecollection";
  else return std::nullopt;
  return a;
}

std::set<Access> Used(const std::string& log, const std::string& host) {
  std::set<Access> out;
  std::stringstream ss(log);
  for (std::string line; std::getline(ss, line);) {
    if (auto a = Parse(line, host)) out.insert(*a);
  }
  return out;
}

// A rule of a role bound to a process's service account: a ClusterRole
// bound by a ClusterRoleBinding holds everywhere (ns empty), any role bound
// by a RoleBinding only in the binding's namespace.
struct Rule {
  std::set<std::string> groups, resources, verbs;
  std::string ns;
  std::string role;  // "ClusterRole orvane-apiserver", for the messages
  bool Grants(const Access& a) const {
    auto has = [](const std::set<std::string>& s, const std::string& v) { return s.contains("*") || s.contains(v); };
    return has(groups, a.group) && has(resources, a.resource) && has(verbs, a.verb) && (ns.empty() || ns == a.ns);
  }
};

bool IsWrite(const std::string& verb) {
  return verb == "create" || verb == "update" || verb == "patch" || verb == "delete" || verb == "deletecollection";
}

// The manifests of deploy/rbac.
std::vector<Manifest> ShippedRbac() {
  auto docs = ReadManifests(SourceDir() + "/deploy/rbac");
  EXPECT_TRUE(docs) << docs.error().text();
  return docs ? *docs : std::vector<Manifest>{};
}

// The rules `docs` grant the service account orvane-<process> of orvane-system.
std::vector<Rule> RulesOf(const std::vector<Manifest>& docs, const std::string& process) {
  std::vector<Rule> rules;
  auto find = [&](const std::string& kind, const std::string& name, const std::string& ns) -> const Json* {
    for (const Manifest& m : docs) {
      const Json& meta = m.object.value("metadata", Json::object());
      if (m.object.value("kind", "") == kind && meta.value("name", "") == name && meta.value("namespace", "") == ns) {
        return &m.object;
      }
    }
    return nullptr;
  };
  for (const Manifest& m : docs) {
    const std::string kind = m.object.value("kind", "");
    if (kind != "ClusterRoleBinding" && kind != "RoleBinding") continue;
    bool bound = false;
    for (const Json& s : m.object.value("subjects", Json::array())) {
      bound |= s.value("kind", "") == "ServiceAccount" && s.value("name", "") == "orvane-" + process &&
               s.value("namespace", "") == "orvane-system";
    }
    if (!bound) continue;
    const std::string ns = kind == "RoleBinding" ? m.object["metadata"].value("namespace", "") : "";
    const Json ref = m.object.value("roleRef", Json::object());
    const std::string refKind = ref.value("kind", ""), refName = ref.value("name", "");
    const Json* role = find(refKind, refName, refKind == "Role" ? ns : "");
    EXPECT_NE(role, nullptr) << m.file << ": " << kind << " names " << refKind << " " << refName << Where(ns)
                             << ", which deploy/rbac does not hold";
    if (!role) continue;
    for (const Json& r : role->value("rules", Json::array())) {
      Rule rule;
      for (const Json& g : r.value("apiGroups", Json::array())) rule.groups.insert(g.get<std::string>());
      for (const Json& g : r.value("resources", Json::array())) rule.resources.insert(g.get<std::string>());
      for (const Json& g : r.value("verbs", Json::array())) rule.verbs.insert(g.get<std::string>());
      rule.ns = ns;
      rule.role = refKind + " " + refName + Where(ns);
      rules.push_back(std::move(rule));
    }
  }
  EXPECT_FALSE(rules.empty()) << "deploy/rbac binds no role to orvane-" << process;
  return rules;
}

// The roles against the requests of a run.
struct Findings {
  std::vector<std::string> notGranted;    // each access used that no rule grants
  std::vector<std::string> unusedWrites;  // "<role> grants <verb> <group>/<resource>": a write not made there
  std::vector<std::string> unusedReads;   // reads granted that the run did not use anywhere
};

Findings Compare(const std::vector<Rule>& rules, const std::set<Access>& used) {
  Findings out;
  for (const Access& a : used) {
    if (std::none_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.Grants(a); })) {
      out.notGranted.push_back(Text(a));
    }
  }
  for (const Rule& r : rules) {
    for (const auto& g : r.groups) {
      for (const auto& res : r.resources) {
        for (const auto& v : r.verbs) {
          // A ClusterRole's write is used only by a write on a cluster-scoped
          // object: granted for a namespaced kind, it would reach every namespace.
          const bool made = std::any_of(used.begin(), used.end(), [&](const Access& a) {
            return a.verb == v && a.group == g && a.resource == res && a.ns == r.ns;
          });
          if (made) continue;
          const std::string text = v + " " + (g.empty() ? "core" : g) + "/" + res;
          if (IsWrite(v)) {
            out.unusedWrites.push_back(r.role + " grants " + text);
          } else if (!std::any_of(used.begin(), used.end(), [&](const Access& a) {
                       return a.verb == v && a.group == g && a.resource == res;
                     })) {
            out.unusedReads.push_back(text + Where(r.ns));
          }
        }
      }
    }
  }
  return out;
}

// Fails for each used access no role grants, and for each write a role
// grants that the process did not make where the role grants it; prints
// the reads nothing used.
void ExpectGranted(const std::string& process, const std::set<Access>& used,
                   const std::vector<Manifest>& rbac = ShippedRbac()) {
  EXPECT_FALSE(used.empty()) << process << " made no Kubernetes request the log shows";
  const Findings found = Compare(RulesOf(rbac, process), used);
  for (const auto& a : found.notGranted) ADD_FAILURE() << process << " used " << a << ", which its roles do not grant";
  for (const auto& w : found.unusedWrites) {
    ADD_FAILURE() << process << ": " << w << ", a write it did not make where that role holds";
  }
  std::string usedList;
  for (const Access& a : used) usedList += "\n  " + Text(a);
  std::cout << process << ": used in this run:" << usedList << "\n";
  if (!found.unusedReads.empty()) {
    std::string list;
    for (const auto& u : found.unusedReads) list += "\n  " + u;
    std::cout << process << ": reads granted, not used in this run:" << list << "\n";
  }
}

// A copy of `rbac` whose `kind` `name` has `verbs` set on the rule naming `resource`.
std::vector<Manifest> WithVerbs(std::vector<Manifest> rbac, const std::string& kind, const std::string& name,
                                const std::string& resource, const std::vector<std::string>& verbs) {
  int changed = 0;
  for (Manifest& m : rbac) {
    if (m.object.value("kind", "") != kind || m.object["metadata"].value("name", "") != name) continue;
    for (Json& rule : m.object["rules"]) {
      const Json& resources = rule.value("resources", Json::array());
      if (std::find(resources.begin(), resources.end(), resource) == resources.end()) continue;
      rule["verbs"] = verbs;
      ++changed;
    }
  }
  EXPECT_EQ(changed, 1) << kind << " " << name << " has no one rule for " << resource;
  return rbac;
}

TEST(ClusterRoleLog, RequestsAreNamedAsTheAuthorizerNamesThem) {
  const std::string ua = R"( "orvane/v0.0.0 (linux/amd64) kubernetes/$Format" "127.0.0.1:1")";
  const struct {
    std::string line;
    std::optional<Access> want;
  } cases[] = {
      {"GET /apis/orvane.io/v1alpha1/workspaces?limit=500 200 1ms" + ua, Access{"list", "orvane.io", "workspaces"}},
      {"GET /apis/orvane.io/v1alpha1/workspaces?watch=true&resourceVersion=5 200 9ms" + ua,
       Access{"watch", "orvane.io", "workspaces"}},
      {"GET /apis/orvane.io/v1alpha1/watch/workspaces 200 9ms" + ua, Access{"watch", "orvane.io", "workspaces"}},
      {"PUT /apis/orvane.io/v1alpha1/namespaces/orvane-system/foldersauthzes/folders-authz/status 200 1ms" + ua,
       Access{"update", "orvane.io", "foldersauthzes/status", "orvane-system"}},
      {"GET /apis/coordination.k8s.io/v1/namespaces/orvane-system/leases/orvane 404 0ms" + ua,
       Access{"get", "coordination.k8s.io", "leases", "orvane-system"}},
      {"POST /api/v1/namespaces/default/events 201 0ms" + ua, Access{"create", "", "events", "default"}},
      {"GET /api/v1/namespaces/kube-system 200 0ms" + ua, Access{"get", "", "namespaces"}},
      {"DELETE /apis/orvane.io/v1alpha1/workspaces 200 0ms" + ua, Access{"deletecollection", "orvane.io", "workspaces"}},
      {"PATCH /apis/orvane.io/v1alpha1/workspaces/7 200 0ms" + ua, Access{"patch", "orvane.io", "workspaces"}},
      {"GET /apis/networking.istio.io/v1alpha3/virtualservices?limit=500 200 0ms" + ua,
       Access{"list", "networking.istio.io", "virtualservices"}},
      {"GET /apis/networking.istio.io/v1alpha3/namespaces/istio-system/envoyfilters?watch=true 200 0ms" + ua,
       Access{"watch", "networking.istio.io", "envoyfilters", "istio-system"}},
      {R"(GET /apis/cluster.lodmir.io/v1alpha1/clusters 200 0ms "" "127.0.0.1:1")", Access{"list", "cluster.lodmir.io", "clusters"}},
      // Discovery and the requests of another host are none of its.
      {"GET /apis/orvane.io/v1alpha1 200 0ms" + ua, std::nullopt},
      {R"(GET /apis/orvane.io/v1alpha1/workspaces 200 0ms "orvane/x" "localhost:1")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse("kube-apiserver-standin: " + c.line, "127.0.0.1:1"), c.want) << c.line;
}

class ClusterRolesE2E : public AuditServerFixture {
 protected:
  ClusterRolesE2E() : AuditServerFixture("cluster-roles-intake-token") {
    kube_log_requests_ = true;
    // The mesh settings of deploy/config.yaml.
    extra_yaml_ +=
        "istio:\n  namespace: istio-system\n  ingressLabel:\n    app: istio-ingressgateway\n"
        "    istio: ingressgateway\n";
  }

  // The processes' requests in the log under `host` after `from`; the
  // lines of watches come when they end, so only after the processes stopped.
  std::set<Access> UsedBy(const std::string& host, size_t from) {
    std::this_thread::sleep_for(500ms);  // the stand-in notices closed watches within 250 ms
    const std::string log = kube_.Log();
    return Used(from < log.size() ? log.substr(from) : std::string(), host);
  }
  // True once the log holds a line starting with `request` ("PUT /apis/...")
  // answered `status`.
  bool Logged(const std::string& request, int status) {
    const std::regex re("kube-apiserver-standin: " + request + " " + std::to_string(status) + " ");
    return std::regex_search(kube_.Log(), re);
  }

  // The test's own requests to the stand-in name a host of their own.
  const std::map<std::string, std::string> testHost_ = {{"Host", "cluster-roles-test"}};
  Reply KubeGet(const std::string& path) { return Send("GET", Kube(path), "", "", "application/json", testHost_); }
  Reply KubeSend(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& type = "application/json") {
    return Send(method, Kube(path), body, "", type, testHost_);
  }
};

constexpr char kOrvane[] = "/apis/orvane.io/v1alpha1";

TEST_F(ClusterRolesE2E, EachProcessUsesOnlyWhatItsRoleGrants) {
  // Each process reaches the stand-in under its own name, so the log tells
  // their requests apart: the API server 127.0.0.1, the controller manager
  // and the audit server localhost (the audit server runs after the others),
  // the test itself a Host header of its own.
  const std::string kubePort = values_.kube_url.substr(values_.kube_url.rfind(':') + 1);
  Reply mesh = KubeSend("POST", "/api/v1/namespaces",
                        Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "istio-system"}}}}.dump());
  ASSERT_EQ(mesh.status, 201) << mesh.body;
  const size_t start = kube_.Log().size();  // after the fixture's own set-up
  StartApiServer();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();

  // The API server alone: its change triggers make the mirrors they find
  // missing (a folder and a workspace changed, a role made), and it keeps
  // the SMTP setting (made, then changed).
  Reply early = Send("POST", Api("workspaces"), R"({"alias":"roles-ws-early","parentFolderId":1})", admin);
  ASSERT_EQ(early.status, 200) << early.body;
  // A folder made (the folder mirrors created) and deleted (both patched):
  // a workspace changes only its own object.
  Reply folder = Send("POST", Api("folders"), R"({"alias":"roles-folder-early","parentFolderId":1})", admin);
  ASSERT_EQ(folder.status, 200) << folder.body;
  const std::string folderId = std::to_string(folder.json().value("folderId", 0));
  Reply folderGone = Send("DELETE", Api("folders/" + folderId), "", admin);
  EXPECT_EQ(folderGone.status, 200) << folderGone.body;
  // (once the catalogue of deploy/orvane-permissions.json is read)
  EXPECT_TRUE(Eventually([&] {
    return Send("POST", Api("roles"),
                R"({"name":"roles-test-role","description":"roles","scope":"platform",)"
                R"("perms":[{"qproduct":"orvane","resourceType":"group","action":"get"}]})",
                admin).status == 200;
  }, 30s)) << api_.Log();
  for (const char* host : {"mail-a.example", "mail-b.example"}) {
    const Json smtp = {{"host", host}, {"port", 25}, {"ssl", false}, {"starttls", false}, {"from", "p@example.org"}};
    Reply saved = Send("PUT", Api("smtp-setting"), smtp.dump(), admin);
    EXPECT_EQ(saved.status, 200) << saved.body;
  }
  for (const char* mirror : {"namespaces/orvane-system/foldersauthzes/folders-authz",
                             "namespaces/orvane-system/foldertrees/folder-tree",
                             "namespaces/orvane-system/orvaneroleses/orvane-roles", "membersroleses/members-roles"}) {
    EXPECT_TRUE(Eventually([&] { return KubeGet(std::string(kOrvane) + "/" + mirror).status == 200; }, 30s))
        << mirror << "\n" << api_.Log();
    // Made again by the controller manager when it starts.
    KubeSend("DELETE", std::string(kOrvane) + "/" + mirror);
  }
  // A workspace object whose workspace is gone, removed by the controller
  // manager's first re-synchronisation.
  Reply stale = KubeSend("POST", std::string(kOrvane) + "/workspaces",
                         R"({"apiVersion":"orvane.io/v1alpha1","kind":"Workspace","metadata":{"name":"9999"},"spec":{"alias":"gone"}})");
  ASSERT_EQ(stale.status, 201) << stale.body;

  // The controller manager as deployed: elected on its Lease.
  values_.kube_url = "http://localhost:" + kubePort;
  kubeconfig_path_ = dir_.Write("kubeconfig", KubeconfigYaml(values_.kube_url));
  ASSERT_TRUE(cm_.Start("orvane",
                        {"controller-manager", "-c", config_path_, "--kubeconfig", kubeconfig_path_, "--leader-elect",
                         "--metrics-bind-address", "0", "--health-probe-bind-address", "0"},
                        dir_.path() + "/cm.log"));
  ASSERT_TRUE(cm_.WaitForLog("starting manager", 30s)) << cm_.Log();
  values_.kube_url = "http://127.0.0.1:" + kubePort;
  EXPECT_TRUE(Eventually([&] { return KubeGet(std::string(kOrvane) + "/workspaces/9999").status == 404; }, 30s))
      << cm_.Log();

  // The paths that read and write Kubernetes objects: a product module and
  // a cluster registered, the proxy rendered and changed, a workspace made,
  // bound and deleted.
  for (const char* file : {"deploy/examples/product-module.yaml", "deploy/examples/cluster.yaml"}) {
    auto objects = ReadManifests(SourceDir() + "/" + file);
    ASSERT_TRUE(objects) << objects.error().text();
    auto made = CreateAll(values_.kube_url, *objects, testHost_);
    ASSERT_TRUE(made) << made.error().text();
  }
  EXPECT_TRUE(Eventually([&] {
    return KubeGet(std::string(kOrvane) + "/qproductproxies/lodmir").json().value("/status/virtualService"_json_pointer, "") ==
           "Success";
  }, 30s)) << cm_.Log();
  // A changed proxy: its VirtualService, its AuthorizationPolicy and the
  // shared EnvoyFilter are written again.
  const Json proxyChange = {{"spec", {{"proxies", {{{"name", "ui"}, {"match", {{"uri", {{"prefix", "/lodmir-next"}}}}},
                                                    {"tokenToCookie", "lodmir_token"}, {"authnCheck", true},
                                                    {"destination", {{"host", "lodmir-ui.lodmir-system.svc"}, {"port", 80}}}}}}}}};
  Reply changed = KubeSend("PATCH", std::string(kOrvane) + "/qproductproxies/lodmir", proxyChange.dump(),
                           "application/merge-patch+json");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(Eventually([&] {
    return KubeGet("/apis/networking.istio.io/v1alpha3/namespaces/istio-system/envoyfilters/orvane-token-to-cookie")
               .body.find("lodmir_token") != std::string::npos;
  }, 30s)) << cm_.Log();
  EXPECT_TRUE(Eventually([&] {
    return KubeGet("/apis/networking.istio.io/v1alpha3/namespaces/orvane-system/virtualservices/lodmir")
               .body.find("/lodmir-next") != std::string::npos;
  }, 30s)) << cm_.Log();

  Reply ws = Send("POST", Api("workspaces"), R"({"alias":"roles-ws","parentFolderId":1})", admin);
  ASSERT_EQ(ws.status, 200) << ws.body;
  const std::string wsId = std::to_string(ws.json().value("workspaceId", 0));
  const std::string available = Api("workspaces/" + wsId + "/available-exclusiveresources?page=1&page_size=-1");
  EXPECT_TRUE(Eventually([&] { return Send("GET", available, "", admin).body.find("member-1") != std::string::npos; }, 30s));
  Reply bound = Send("POST", Api("workspaces/" + wsId + "/bind-exclusiveresource"),
                     R"({"resourceName":"member-1","resourceType":"cluster","qproduct":"lodmir"})", admin);
  EXPECT_EQ(bound.status, 200) << bound.body;
  Reply other = Send("POST", Api("workspaces"), R"({"alias":"roles-ws-gone","parentFolderId":1})", admin);
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string otherId = std::to_string(other.json().value("workspaceId", 0));
  Reply deleted = Send("DELETE", Api("workspaces/" + otherId), "", admin);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  // The mirrors follow the delete before the processes stop.
  EXPECT_TRUE(Eventually([&] { return KubeGet(std::string(kOrvane) + "/workspaces/" + otherId).status == 404; }, 30s));
  // The bound cluster deleted: the controller manager updates the
  // workspace that held it.
  Reply gone = KubeSend("DELETE", "/apis/orvane.io/v1alpha2/qproductresources/member-1");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(Eventually([&] { return Logged("PUT " + std::string(kOrvane) + "/workspaces/" + wsId, 200); }, 30s))
      << cm_.Log();
  // A workspace object deleted by hand is made again.
  KubeSend("DELETE", std::string(kOrvane) + "/workspaces/" + wsId);
  EXPECT_TRUE(Eventually([&] { return KubeGet(std::string(kOrvane) + "/workspaces/" + wsId).status == 200; }, 30s))
      << cm_.Log();
  // The leader renews its Lease.
  EXPECT_TRUE(Eventually([&] {
    return Logged("PUT /apis/coordination.k8s.io/v1/namespaces/orvane-system/leases/[^ ]+", 200);
  }, 30s)) << cm_.Log();
  Stop(api_);
  Stop(cm_);
  ExpectGranted("apiserver", UsedBy("127.0.0.1:" + kubePort, start));
  const std::set<Access> cmUsed = UsedBy("localhost:" + kubePort, start);
  ExpectGranted("controller-manager", cmUsed);

  // The same comparison of this run's requests fails on manifests that
  // grant too little or too much.
  const std::vector<Manifest> rbac = ShippedRbac();
  // The verbs the shipped ClusterRole grants on `resource`.
  auto shippedVerbs = [&](const std::string& resource) {
    std::vector<std::string> verbs;
    for (const Manifest& m : rbac) {
      if (m.object.value("kind", "") != "ClusterRole" ||
          m.object["metadata"].value("name", "") != "orvane-controller-manager") {
        continue;
      }
      for (const Json& r : m.object["rules"]) {
        if (r.value("resources", Json::array()) == Json::array({resource})) verbs = r["verbs"].get<std::vector<std::string>>();
      }
    }
    EXPECT_FALSE(verbs.empty()) << resource;
    return verbs;
  };
  std::vector<std::string> withoutUpdate = shippedVerbs("workspaces"), withPatch = withoutUpdate,
                           vsWritable = shippedVerbs("virtualservices");
  ASSERT_EQ(std::erase(withoutUpdate, "update"), 1u);
  withPatch.push_back("patch");
  vsWritable.push_back("create");
  const struct {
    const char* name;
    std::vector<Manifest> rbac;
    std::vector<std::string> notGranted, unusedWrites;
  } mutated[] = {
      {"update of workspaces removed",
       WithVerbs(rbac, "ClusterRole", "orvane-controller-manager", "workspaces", withoutUpdate),
       {"update orvane.io/workspaces (cluster-wide)"}, {}},
      {"patch of workspaces added, which no process sends",
       WithVerbs(rbac, "ClusterRole", "orvane-controller-manager", "workspaces", withPatch),
       {}, {"ClusterRole orvane-controller-manager (cluster-wide) grants patch orvane.io/workspaces"}},
      // Written in orvane-system only: granted cluster-wide, it reaches every namespace.
      {"VirtualServices made writable in every namespace",
       WithVerbs(rbac, "ClusterRole", "orvane-controller-manager", "virtualservices", vsWritable),
       {}, {"ClusterRole orvane-controller-manager (cluster-wide) grants create networking.istio.io/virtualservices"}},
  };
  for (const auto& c : mutated) {
    SCOPED_TRACE(c.name);
    const Findings found = Compare(RulesOf(c.rbac, "controller-manager"), cmUsed);
    EXPECT_EQ(found.notGranted, c.notGranted);
    EXPECT_EQ(found.unusedWrites, c.unusedWrites);
  }

  const size_t mark = kube_.Log().size();
  values_.kube_url = "http://localhost:" + kubePort;
  WriteAuditServerConfig({});
  StartAuditServer();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(audit_.WaitForLog("cluster CRD ready", 20s)) << audit_.Log();
  audit_.Signal(SIGTERM);
  EXPECT_TRUE(audit_.Wait(20s).has_value());
  std::this_thread::sleep_for(500ms);
  ExpectGranted("auditserver", Used(kube_.Log().substr(mark), "localhost:" + kubePort));
}

}  // namespace
}  // namespace orvane::e2e::cluster_roles_e2e_test
