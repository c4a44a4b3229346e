// Each process's Kubernetes requests against the ClusterRole deploy/rbac
// grants its service account. The real processes run against the stand-in,
// which logs every request; each (verb, group, resource) a process used must
// be granted by its role. Grants no request used are reported, not failed:
// a run does not reach every path.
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
  auto operator<=>(const Access&) const = default;
};

std::string Text(const Access& a) { return a.verb + " " + (a.group.empty() ? "core" : a.group) + "/" + a.resource; }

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
  if (segs[i] == "namespaces" && i + 2 < segs.size()) i += 2;  // a namespaced resource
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

// The rules of deploy/rbac/<process>-clusterrole.yaml.
struct Rule {
  std::set<std::string> groups, resources, verbs;
  bool Grants(const Access& a) const {
    auto has = [](const std::set<std::string>& s, const std::string& v) { return s.contains("*") || s.contains(v); };
    return has(groups, a.group) && has(resources, a.resource) && has(verbs, a.verb);
  }
};

std::vector<Rule> RoleOf(const std::string& process) {
  auto docs = ReadManifests(SourceDir() + "/deploy/rbac/" + process + "-clusterrole.yaml");
  EXPECT_TRUE(docs && docs->size() == 1) << (docs ? "not one ClusterRole" : docs.error().text());
  std::vector<Rule> rules;
  if (!docs || docs->empty()) return rules;
  for (const Json& r : (*docs)[0].object.value("rules", Json::array())) {
    Rule rule;
    for (const Json& g : r.value("apiGroups", Json::array())) rule.groups.insert(g.get<std::string>());
    for (const Json& g : r.value("resources", Json::array())) rule.resources.insert(g.get<std::string>());
    for (const Json& g : r.value("verbs", Json::array())) rule.verbs.insert(g.get<std::string>());
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Fails for each used access the role does not grant; prints the grants
// nothing used.
void ExpectGranted(const std::string& process, const std::set<Access>& used) {
  const std::vector<Rule> rules = RoleOf(process);
  EXPECT_FALSE(used.empty()) << process << " made no Kubernetes request the log shows";
  for (const Access& a : used) {
    EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.Grants(a); }))
        << process << " used " << Text(a) << ", which its ClusterRole does not grant";
  }
  std::string usedList;
  for (const Access& a : used) usedList += "\n  " + Text(a);
  std::cout << process << ": used in this run:" << usedList << "\n";
  std::vector<std::string> unused;
  for (const Rule& r : rules) {
    for (const auto& g : r.groups) {
      for (const auto& res : r.resources) {
        for (const auto& v : r.verbs) {
          if (!used.contains({v, g, res})) unused.push_back(v + " " + (g.empty() ? "core" : g) + "/" + res);
        }
      }
    }
  }
  if (!unused.empty()) {
    std::string list;
    for (const auto& u : unused) list += "\n  " + u;
    std::cout << process << ": granted, not used in this run:" << list << "\n";
  }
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
       Access{"update", "orvane.io", "foldersauthzes/status"}},
      {"GET /apis/coordination.k8s.io/v1/namespaces/orvane-system/leases/orvane 404 0ms" + ua,
       Access{"get", "coordination.k8s.io", "leases"}},
      {"POST /api/v1/namespaces/default/events 201 0ms" + ua, Access{"create", "", "events"}},
      {"GET /api/v1/namespaces/kube-system 200 0ms" + ua, Access{"get", "", "namespaces"}},
      {"DELETE /apis/orvane.io/v1alpha1/workspaces 200 0ms" + ua, Access{"deletecollection", "orvane.io", "workspaces"}},
      {"PATCH /apis/orvane.io/v1alpha1/workspaces/7 200 0ms" + ua, Access{"patch", "orvane.io", "workspaces"}},
      {R"(GET /apis/cluster.lodmir.io/v1alpha1/clusters 200 0ms "" "127.0.0.1:1")", Access{"list", "cluster.lodmir.io", "clusters"}},
      // Discovery and the requests of another host are none of its.
      {"GET /apis/orvane.io/v1alpha1 200 0ms" + ua, std::nullopt},
      {R"(GET /apis/orvane.io/v1alpha1/workspaces 200 0ms "orvane/x" "localhost:1")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse("kube-apiserver-standin: " + c.line, "127.0.0.1:1"), c.want) << c.line;
}

class ClusterRolesE2E : public AuditServerFixture {
 protected:
  ClusterRolesE2E() : AuditServerFixture("cluster-roles-intake-token") { kube_log_requests_ = true; }

  // The processes' requests in the log under `host` after `from`; the
  // lines of watches come when they end, so only after the processes stopped.
  std::set<Access> UsedBy(const std::string& host, size_t from) {
    std::this_thread::sleep_for(500ms);  // the stand-in notices closed watches within 250 ms
    const std::string log = kube_.Log();
    return Used(from < log.size() ? log.substr(from) : std::string(), host);
  }

  // The test's own requests to the stand-in name a host of their own.
  const std::map<std::string, std::string> testHost_ = {{"Host", "cluster-roles-test"}};
  Reply KubeGet(const std::string& path) { return Send("GET", Kube(path), "", "", "application/json", testHost_); }
};

TEST_F(ClusterRolesE2E, EachProcessUsesOnlyWhatItsRoleGrants) {
  // Each process reaches the stand-in under its own name, so the log tells
  // their requests apart: the API server 127.0.0.1, the controller manager
  // and the audit server localhost (the audit server runs after the others),
  // the test itself a Host header of its own.
  const std::string kubePort = values_.kube_url.substr(values_.kube_url.rfind(':') + 1);
  const size_t start = kube_.Log().size();  // after the fixture's own set-up
  StartApiServer();
  if (HasFatalFailure()) return;
  values_.kube_url = "http://localhost:" + kubePort;
  StartControllerManager();
  if (HasFatalFailure()) return;
  values_.kube_url = "http://127.0.0.1:" + kubePort;

  // The paths that read and write Kubernetes objects: a product module and
  // a cluster registered, the proxy rendered, a workspace made, bound and
  // deleted.
  for (const char* file : {"deploy/examples/product-module.yaml", "deploy/examples/cluster.yaml"}) {
    auto objects = ReadManifests(SourceDir() + "/" + file);
    ASSERT_TRUE(objects) << objects.error().text();
    auto made = CreateAll(values_.kube_url, *objects, testHost_);
    ASSERT_TRUE(made) << made.error().text();
  }
  EXPECT_TRUE(Eventually([&] {
    return KubeGet("/apis/orvane.io/v1alpha1/qproductproxies/lodmir").json().value("/status/virtualService"_json_pointer, "") ==
           "Success";
  }, 30s)) << cm_.Log();
  const std::string admin = AdminToken();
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
  EXPECT_TRUE(Eventually([&] { return KubeGet("/apis/orvane.io/v1alpha1/workspaces/" + otherId).status == 404; }, 30s));
  Stop(api_);
  Stop(cm_);
  ExpectGranted("apiserver", UsedBy("127.0.0.1:" + kubePort, start));
  ExpectGranted("controller-manager", UsedBy("localhost:" + kubePort, start));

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
