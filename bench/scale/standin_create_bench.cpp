// What one create costs the stand-ins as they fill: users created through
// the identity stand-in's admin API and Workspace objects through the
// Kubernetes stand-in, each in process (no sockets: the figures are the
// stand-ins' own work), both with a state file as the local run keeps one.
// At each size on the way to --count it prints the median time of the next
// 200 creates, and at the end the ratio of the last size to 1,000.
//
//   standin-create-bench [--count 100000] [--state 0 (no state files)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/identity-server/identity_server.h"
#include "standins/identity-server/loopback_request_test_support.h"
#include "standins/kube-apiserver/api_server.h"
#include "standins/kube-apiserver/default_kinds.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace identity = orvane::standins::identity;
namespace kube = orvane::standins::kubeapiserver;

constexpr int kProbe = 200;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `create(i)` for i in [0, count); at each probe size, the median
// microseconds of the kProbe creates that start there.
std::vector<std::pair<int, double>> Fill(int count, const std::vector<int>& probes,
                                         const std::function<bool(int)>& create) {
  std::vector<std::pair<int, double>> out;
  size_t next = 0;
  for (int i = 0; i < count;) {
    if (next < probes.size() && i == probes[next]) {
      std::vector<double> us;
      for (int k = 0; k < kProbe && i < count; ++k, ++i) {
        const auto t = Clock::now();
        if (!create(i)) return out;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
      out.emplace_back(probes[next++], Median(us));
      continue;
    }
    if (!create(i++)) return out;
  }
  return out;
}

void Print(const char* what, const std::vector<std::pair<int, double>>& rows) {
  std::printf("%s\n", what);
  double at1000 = 0;
  for (const auto& [n, us] : rows) {
    if (n == 1000) at1000 = us;
    std::printf("  create #%-8d %10.1f us\n", n + 1, us);
  }
  if (at1000 > 0 && !rows.empty()) {
    std::printf("  #%d / #1001: %.2fx\n", rows.back().first + 1, rows.back().second / at1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100000;
  bool state = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--count") count = std::max(2000, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--state") state = std::string(argv[i + 1]) != "0";
  }
  std::vector<int> probes;
  for (int n : {100, 1000, 10000, 100000, 1000000}) {
    if (n + kProbe <= count) probes.push_back(n);
  }
  const std::string dir = std::filesystem::temp_directory_path() / ("standin-create-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  {
    identity::Options o;
    o.rsa_bits = 1024;
    if (state) o.state_file = dir + "/identity.json";
    identity::IdentityServer server(o);
    if (!server.Start()) return 1;
    auto send = [&](const std::string& method, const std::string& target, const std::string& body,
                    const std::string& type, const std::string& auth) {
      return server.Handle(identity::LoopbackRequest(method, target, body, type, auth));
    };
    auto token = send("POST", "/auth/realms/master/protocol/openid-connect/token",
                      "client_id=admin-cli&grant_type=password&username=admin&password=admin",
                      "application/x-www-form-urlencoded", "");
    const std::string auth = "Bearer " + json::parse(token.body)["access_token"].get<std::string>();
    send("POST", "/auth/admin/realms/", json{{"realm", "fill"}, {"accessTokenLifespan", 36000}}.dump(),
         "application/json", auth);
    Print("identity stand-in: POST users", Fill(count, probes, [&](int i) {
            auto r = send("POST", "/auth/admin/realms/fill/users",
                          json{{"username", "user-" + std::to_string(i)}, {"email", std::to_string(i) + "@example.org"},
                               {"enabled", true}}
                              .dump(),
                          "application/json", auth);
            if (r.status != 201) std::fprintf(stderr, "create %d: %d %s\n", i, r.status, r.body.c_str());
            return r.status == 201;
          }));
  }
  {
    kube::ApiServerOptions o;
    auto kinds = kube::KindRegistry::Parse(kube::DefaultKindsText());
    if (!kinds) return 1;
    o.kinds = std::move(*kinds);
    if (state) o.state_file = dir + "/kube.json";
    auto server = kube::ApiServer::Create(std::move(o));
    if (!server) return 1;
    // The store knows a kind by its resource: a second copy of the registry names it.
    auto registry = kube::KindRegistry::Parse(kube::DefaultKindsText());
    const kube::Kind* workspaces = registry->Find("orvane.io", "v1alpha1", "workspaces");
    if (!workspaces) return 1;
    Print("Kubernetes stand-in: create Workspace", Fill(count, probes, [&](int i) {
            auto r = (*server)->store().Create(
                *workspaces, "",
                json{{"apiVersion", "orvane.io/v1alpha1"},
                     {"kind", "Workspace"},
                     {"metadata", {{"name", std::to_string(i + 1)}}},
                     {"spec", {{"alias", "ws-" + std::to_string(i)}, {"changeTriggeredTime", "1"}}}},
                false);
            return bool(r);
          }));
    (*server)->Stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
