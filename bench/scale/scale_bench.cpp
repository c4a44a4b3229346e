// How the requests users make grow with the installation: a whole system
// (the end-to-end fixture: a fresh PostgreSQL database on the fixture
// server, the identity and Kubernetes stand-ins, `orvane apiserver` and
// `orvane controller-manager` from ORVANE_BIN_DIR) is filled in steps to N
// workspaces (a three-level folder tree: 10 folders below the root, 10
// below each of those, the workspaces spread over the 100 lowest), N users
// and N roles, and at each step the benchmark times:
//   - GET workspaces?page=1&pageSize=10 as the administrator and as a
//     Folder Viewer of the root, GET folders?page=1&pageSize=10 as that
//     viewer, GET roles?page=1&pageSize=10, GET workspaces/{id},
//     GET users?page=1&pageSize=10 and the token route
//     (GET current-user/global-permissions), each the median of --samples
//     sequential requests;
//   - the stand-ins' own create cost at that size: a user created in the
//     identity stand-in's admin API and an object created in the Kubernetes
//     stand-in (medians of 20);
//   - the controller manager restarted over current mirrors: the time until
//     it is ready, has reconciled every workspace and its queues are empty,
//     and the writes it sent meanwhile (controller_client_writes_total).
// It prints each step and then the growth per tenfold step.
//
// How it fills: workspaces and users through the API (POST workspaces, POST
// users, --parallel at once) up to --api-fill (default 10000); beyond that
// workspaces are written into the database as the folder store writes them
// (the folder row and its closure rows) and users into the identity
// stand-in's admin API (the store the user service reads). Roles are always
// written into the roles table (their REST creation checks permissions
// against the catalogue, which a fill does not need to exercise).
//
// --cm-qps N runs the controller manager with that client rate (burst 2N)
// throughout, so that a large store fill (whose objects the controller
// manager creates at its client's rate) takes less time; a restart over
// current mirrors writes nothing, whatever the rate.
//
// Run from the repository root of a Release tree (not by ctest):
//   bash test/fixtures/databases.sh start
//   ORVANE_BIN_DIR=build-rel/bin build-rel/bin/scale-bench --steps 100,1000,10000,100000
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/gofmt.h"
#include "test/e2e/system_fixture.h"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::Json;

struct Options {
  std::vector<int> steps{100, 1000, 10000};
  int api_fill = 10000;
  int parallel = 8;
  int samples = 30;
  int cm_qps = 0;  // the controller manager's --kube-api-qps (burst twice that); 0: its default
};

// The sum of a Prometheus text page's samples whose line starts with
// `prefix` (a name, or a name and the start of its labels).
double CounterSum(const std::string& page, const std::string& prefix) {
  double sum = 0;
  std::stringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0 || line.size() <= prefix.size()) continue;
    const char next = line[prefix.size()];
    if (prefix.back() != '"' && next != '{' && next != ' ') continue;  // a longer name
    sum += std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
  }
  return sum;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `one(i)` for i in [from, to) on `parallel` threads.
void Parallel(int from, int to, int parallel, const std::function<void(int)>& one) {
  std::atomic<int> next{from};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < to; i = next++) one(i);
    });
  }
  for (auto& t : threads) t.join();
}

class ScaleSystem : public e2e::SystemFixture {
 public:
  explicit ScaleSystem(int cm_qps) : cm_qps_(cm_qps) {}
  void TestBody() override {}
  using SystemFixture::SetUp;
  using SystemFixture::TearDown;

  bool Start() {
    SetUp();
    if (values_.api_port == 0) {
      std::cerr << "the database or a stand-in did not start (is `bash test/fixtures/databases.sh start` done?)\n";
      return false;
    }
    values_.debug_logging = false;
    StartSystem(false);
    if (!api_.Running()) {
      std::cerr << "the API server did not start:\n" << api_.Log() << "\n";
      return false;
    }
    if (!StartManager()) return false;
    admin_ = AdminToken();
    master_ = MasterToken();
    if (!e2e::Eventually([&] { return e2e::Send("GET", Api("folders/1"), "", admin_).status == 200; },
                         std::chrono::seconds(60))) {
      std::cerr << "the administrator was given no rights within a minute\n";
      return false;
    }
    // The tree's upper levels, and a Folder Viewer of the root.
    for (int i = 0; i < 10; ++i) {
      const int top = NewFolder("bench-f" + std::to_string(i), 1);
      for (int j = 0; j < 10; ++j) lowest_.push_back(NewFolder(gofmt::Sprintf("bench-f%d-%d", i, j), top));
    }
    if (std::count(lowest_.begin(), lowest_.end(), 0) > 0) return false;
    const std::string viewerId = CreateUser("bench-viewer");
    e2e::Reply granted = e2e::Send("POST", Api("folders/1/authorize"),
                                   Json{{"memberName", "bench-viewer"}, {"memberType", "user"}, {"memberId", viewerId},
                                        {"roleNames", {"Folder Viewer"}}}
                                       .dump(),
                                   admin_);
    if (granted.status != 200) {
      std::cerr << "granting Folder Viewer on the root: " << granted.status << " " << granted.body << "\n";
      return false;
    }
    viewer_ = UserToken("bench-viewer");
    return !viewer_.empty();
  }

  // Fills to `n` workspaces, users and roles.
  bool FillTo(int n, const Options& o) {
    const int have = workspaces_;
    const int viaApi = std::clamp(o.api_fill - have, 0, n - have);
    std::atomic<int> failed{0};
    std::atomic<int> firstWorkspace{0};
    Parallel(have, have + viaApi, o.parallel, [&](int i) {
      e2e::Reply r = e2e::Send("POST", Api("workspaces"),
                               Json{{"alias", "bench-ws-" + std::to_string(i)},
                                    {"parentFolderId", lowest_[i % lowest_.size()]}}
                                   .dump(),
                               admin_);
      if (r.status != 200) {
        if (failed++ == 0) std::cerr << "POST workspaces: " << r.status << " " << r.body << "\n";
        return;
      }
      int expected = 0;
      firstWorkspace.compare_exchange_strong(expected, r.json().value("workspaceId", 0));
    });
    if (have + viaApi < n) InsertWorkspaces(have + viaApi, n);
    if (workspace_id_ == 0) workspace_id_ = firstWorkspace.load();
    if (workspace_id_ == 0) workspace_id_ = FirstWorkspaceId();
    workspaces_ = n;

    const int usersViaApi = std::clamp(o.api_fill - users_, 0, n - users_);
    Parallel(users_, users_ + usersViaApi, o.parallel, [&](int i) {
      e2e::Reply r = e2e::Send("POST", Api("users"),
                               Json{{"name", "bench-user-" + std::to_string(i)}, {"password", e2e::kE2EUserPassword}}
                                   .dump(),
                               admin_);
      if (r.status != 200 && failed++ == 0) std::cerr << "POST users: " << r.status << " " << r.body << "\n";
    });
    Parallel(users_ + usersViaApi, n, o.parallel, [&](int i) {
      e2e::Reply r = e2e::Send("POST", Identity("/auth/admin/realms/" + std::string("orvane") + "/users"),
                               Json{{"username", "bench-user-" + std::to_string(i)}, {"enabled", true}}.dump(), master_);
      if (r.status != 201 && failed++ == 0) std::cerr << "identity users: " << r.status << " " << r.body << "\n";
    });
    users_ = n;
    InsertRoles(roles_, n);
    roles_ = n;
    // The role service announces its writes so; rows written here are announced the same way.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    e2e::Reply announced =
        e2e::Send("PATCH", Kube("/apis/orvane.io/v1alpha1/namespaces/orvane-system/orvaneroleses/orvane-roles"),
                  Json{{"spec", {{"changeTriggeredTime", std::to_string(ms)}}}}.dump(), "",
                  "application/merge-patch+json");
    if (announced.status != 200) std::cerr << "announcing the roles: " << announced.status << " " << announced.body << "\n";
    return failed.load() == 0 && !failed_;
  }

  // Waits until the controller manager has caught up (its queues empty and
  // no write for two seconds) and every workspace has its object.
  bool WaitSettled(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    double lastWrites = -1;
    auto quietSince = Clock::now();
    while (Clock::now() < until) {
      const std::string page = Metrics();
      const double writes = CounterSum(page, "controller_client_writes_total");
      const bool idle = CounterSum(page, "workqueue_depth") == 0;
      if (writes != lastWrites || !idle) {
        lastWrites = writes;
        quietSince = Clock::now();
      } else if (Clock::now() - quietSince > std::chrono::seconds(2) && KubeWorkspaces() >= workspaces_) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  struct Restart {
    double seconds = -1;
    double writes = -1;
  };
  // Restarts the controller manager and measures its settling.
  Restart RestartManager(std::chrono::seconds limit) {
    Restart out;
    cm_.Signal(SIGTERM);
    if (!cm_.Wait(std::chrono::seconds(60)).has_value()) return out;
    const auto began = Clock::now();
    if (!StartManager()) return out;
    const auto until = began + limit;
    while (Clock::now() < until) {
      if (e2e::HttpGet(probes_ + "/readyz").status == 200) {
        const std::string page = Metrics();
        const double reconciled = CounterSum(page, "controller_runtime_reconcile_total{controller=\"workspace\"");
        if (reconciled >= workspaces_ && CounterSum(page, "workqueue_depth") == 0) {
          out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
          std::this_thread::sleep_for(std::chrono::seconds(1));
          out.writes = CounterSum(Metrics(), "controller_client_writes_total");
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }

  // The median time of `samples` sequential GETs of `path` with `token` (-1: a failure).
  double Time(const std::string& path, const std::string& token, int samples) {
    std::vector<double> ms;
    for (int i = 0; i < 3; ++i) e2e::Send("GET", Api(path), "", token);  // warm caches and connections
    for (int i = 0; i < samples; ++i) {
      const auto t = Clock::now();
      e2e::Reply r = e2e::Send("GET", Api(path), "", token);
      if (r.status != 200) {
        std::cerr << "GET " << path << ": " << r.status << " " << r.body.substr(0, 200) << "\n";
        return -1;
      }
      ms.push_back(Ms(Clock::now() - t));
    }
    return Median(ms);
  }
  // The stand-ins' create costs at the current size (medians of 20).
  std::pair<double, double> StandinCreates() {
    std::vector<double> identity, kube;
    for (int i = 0; i < 20; ++i) {
      const std::string name = gofmt::Sprintf("bench-probe-%d-%d", workspaces_, i);
      auto t = Clock::now();
      e2e::Send("POST", Identity("/auth/admin/realms/" + std::string("orvane") + "/users"),
                Json{{"username", name}, {"enabled", true}}.dump(), master_);
      identity.push_back(Ms(Clock::now() - t));
      t = Clock::now();
      e2e::Send("POST", Kube("/api/v1/namespaces/default/configmaps"),
                Json{{"metadata", {{"name", name}}}, {"data", {{"k", "v"}}}}.dump());
      kube.push_back(Ms(Clock::now() - t));
    }
    return {Median(identity), Median(kube)};
  }

  const std::string& admin() const { return admin_; }
  const std::string& viewer() const { return viewer_; }
  int workspace_id() const { return workspace_id_; }

 private:
  bool StartManager() {
    const uint16_t metrics = e2e::FreePort(), probes = e2e::FreePort();
    if (kubeconfig_path_.empty()) kubeconfig_path_ = dir_.Write("kubeconfig", e2e::KubeconfigYaml(values_.kube_url));
    metrics_ = "http://127.0.0.1:" + std::to_string(metrics);
    probes_ = "http://127.0.0.1:" + std::to_string(probes);
    std::vector<std::string> args{"controller-manager", "-c", config_path_, "--kubeconfig", kubeconfig_path_,
                                  "--leader-elect=false", "--metrics-bind-address",
                                  "127.0.0.1:" + std::to_string(metrics), "--health-probe-bind-address",
                                  "127.0.0.1:" + std::to_string(probes)};
    if (cm_qps_ > 0) {
      args.insert(args.end(), {"--kube-api-qps", std::to_string(cm_qps_), "--kube-api-burst", std::to_string(2 * cm_qps_)});
    }
    if (!cm_.Start("orvane", args, dir_.path() + "/cm.log")) {
      std::cerr << "the controller manager did not start\n";
      return false;
    }
    return true;
  }
  std::string Metrics() { return e2e::HttpGet(metrics_ + "/metrics").body; }
  int NewFolder(const std::string& alias, int parent) {
    e2e::Reply r =
        e2e::Send("POST", Api("folders"), Json{{"alias", alias}, {"parentFolderId", parent}}.dump(), admin_);
    if (r.status != 200) std::cerr << "POST folders: " << r.status << " " << r.body << "\n";
    return r.json().value("folderId", 0);
  }
  void Exec(const std::string& sql) {
    auto r = db_->Execute(sql);
    if (!r) {
      std::cerr << sql.substr(0, 200) << ": " << r.error().text() << "\n";
      failed_ = true;
    }
  }
  // Workspaces [from, to) as the folder store writes them, in batches: the
  // folder rows, their own closure rows, and the rows of the ancestors of
  // the lowest folder each goes below (chosen by the workspace's id).
  void InsertWorkspaces(int from, int to) {
    for (int batchStart = from; batchStart < to; batchStart += 5000) {
      const int batchEnd = std::min(to, batchStart + 5000);
      std::string values;
      for (int i = batchStart; i < batchEnd; ++i) {
        const std::string name = "'bench-ws-" + std::to_string(i) + "'";
        values += std::string(i > batchStart ? ", " : "") + "(" + name + ", 1, " + name +
                  ", CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3))";
      }
      const int after = MaxFolderId();
      Exec("INSERT INTO folders (name, is_workspace, alias, created_at, updated_at) VALUES " + values);
      const std::string batch = gofmt::Sprintf("f.is_workspace = 1 AND f.id > %d", after);
      Exec("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) SELECT f.id, f.id, 0 FROM folders f WHERE " +
           batch);
      const int n = static_cast<int>(lowest_.size());
      for (int k = 0; k < n; ++k) {
        Exec(gofmt::Sprintf("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) SELECT t.ancestor_id, "
                            "f.id, t.distance + 1 FROM folders f, folder_tree t WHERE %s AND MOD(f.id, %d) = %d AND "
                            "t.descendant_id = %d",
                            batch, n, k, lowest_[k]));
      }
    }
    // Their objects come with the workspace controller's next
    // re-synchronisation; the step waits for them.
  }
  int QueryInt(const std::string& sql) {
    auto r = db_->QueryText(sql);
    return r ? std::atoi(r->c_str()) : 0;
  }
  int MaxFolderId() { return QueryInt("SELECT MAX(id) FROM folders"); }
  int FirstWorkspaceId() { return QueryInt("SELECT MIN(id) FROM folders WHERE is_workspace = 1"); }
  void InsertRoles(int from, int to) {
    for (int batchStart = from; batchStart < to; batchStart += 1000) {
      const int batchEnd = std::min(to, batchStart + 1000);
      std::string values;
      for (int i = batchStart; i < batchEnd; ++i) {
        const std::string name = "'bench-role-" + std::to_string(i) + "'";
        values += std::string(i > batchStart ? ", " : "") + "(" + name + ", " + name +
                  ", '{}', 'custom', 'folder', 'orvane', '[\"orvane.folder.get\"]', CURRENT_TIMESTAMP(3), "
                  "CURRENT_TIMESTAMP(3))";
      }
      Exec("INSERT INTO roles (name, alias, description, type, auth_scope, qproduct, permissions, created_at, "
           "updated_at) VALUES " + values);
    }
  }
  size_t KubeWorkspaces() {
    e2e::Reply r = e2e::Send("GET", Kube("/apis/orvane.io/v1alpha1/workspaces?limit=1"));
    const Json list = r.json();
    if (!list.is_object() || !list["items"].is_array()) return 0;
    return list["items"].size() + list["metadata"].value("remainingItemCount", int64_t{0});
  }

  std::string admin_, master_, viewer_, metrics_, probes_;
  std::vector<int> lowest_;
  int workspaces_ = 0, users_ = 0, roles_ = 0;
  int workspace_id_ = 0;
  bool failed_ = false;
  const int cm_qps_;
};

std::vector<int> ParseSteps(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (const int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int Run(const Options& o) {
  ScaleSystem system(o.cm_qps);
  if (!system.Start()) return 1;
  struct Row {
    std::string name;
    std::function<double()> measure;
  };
  const int samples = o.samples;
  const std::vector<Row> rows = {
      {"workspaces page 1 (admin)", [&] { return system.Time("workspaces?page=1&pageSize=10", system.admin(), samples); }},
      {"workspaces page 1 (root viewer)",
       [&] { return system.Time("workspaces?page=1&pageSize=10", system.viewer(), samples); }},
      {"folders page 1 (root viewer)", [&] { return system.Time("folders?page=1&pageSize=10", system.viewer(), samples); }},
      {"roles page 1", [&] { return system.Time("roles?page=1&pageSize=10", system.admin(), samples); }},
      {"workspaces/{id}",
       [&] { return system.Time("workspaces/" + std::to_string(system.workspace_id()), system.admin(), samples); }},
      {"users page 1", [&] { return system.Time("users?page=1&pageSize=10", system.admin(), samples); }},
      {"token route", [&] { return system.Time("current-user/global-permissions", system.admin(), samples); }},
  };
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name + " ms");
  for (const char* extra : {"identity create ms", "kube create ms", "cm restart settle s", "cm restart writes"}) {
    names.push_back(extra);
  }
  std::vector<std::vector<double>> table;  // per step
  for (int step : o.steps) {
    const auto filling = Clock::now();
    if (!system.FillTo(step, o)) std::fprintf(stderr, "step %d: the fill had failures\n", step);
    const bool settled = system.WaitSettled(std::chrono::seconds(std::max(120, step / 50)));
    std::printf("step %d: filled in %.1f s%s\n", step, std::chrono::duration<double>(Clock::now() - filling).count(),
                settled ? "" : " (the controller manager had not settled)");
    std::vector<double> figures;
    for (const auto& r : rows) figures.push_back(r.measure());
    auto [identity, kube] = system.StandinCreates();
    figures.push_back(identity);
    figures.push_back(kube);
    auto restart = system.RestartManager(std::chrono::seconds(std::max(300, step / 20)));
    figures.push_back(restart.seconds);
    figures.push_back(restart.writes);
    for (size_t k = 0; k < names.size(); ++k) std::printf("  %-36s %10.3f\n", names[k].c_str(), figures[k]);
    std::fflush(stdout);
    table.push_back(std::move(figures));
  }
  std::printf("\ngrowth per step (value at the step / value at the step before):\n%-38s", "");
  for (size_t s = 1; s < o.steps.size(); ++s) std::printf(" %8d->%-8d", o.steps[s - 1], o.steps[s]);
  std::printf("\n");
  for (size_t k = 0; k < names.size(); ++k) {
    std::printf("  %-36s", names[k].c_str());
    for (size_t s = 1; s < table.size(); ++s) {
      const double before = table[s - 1][k], now = table[s][k];
      if (before > 0 && now >= 0) {
        std::printf(" %17.2fx", now / before);
      } else {
        std::printf(" %18s", "-");
      }
    }
    std::printf("\n");
  }
  system.TearDown();
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  orvane::bench::Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--steps") {
      o.steps = orvane::bench::ParseSteps(value);
    } else if (flag == "--api-fill") {
      o.api_fill = std::atoi(value.c_str());
    } else if (flag == "--parallel") {
      o.parallel = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--cm-qps") {
      o.cm_qps = std::max(0, std::atoi(value.c_str()));
    } else if (flag == "--samples") {
      o.samples = std::max(1, std::atoi(value.c_str()));
    } else {
      std::cerr << "usage: scale-bench [--steps 100,1000,10000] [--api-fill 10000] [--parallel 8] [--samples 30]"
                   " [--cm-qps N]\n";
      return 2;
    }
  }
  return orvane::bench::Run(o);
}
