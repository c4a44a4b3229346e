// Time and memory of an informer over 10,000 objects of about 2 KB each,
// against the API server stand-in: the initial list until the cache has
// synced, and a watch that replays the 10,000 creations.
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "pkg/kube/informer.h"
#include "pkg/kube/resource_client.h"
#include "test/kube_client/child_process.h"

using namespace orvane;

namespace {

constexpr int kObjects = 10000;
const kube::ResourceInfo kWidgets{{"example.test", "v1", "widgets"}, "Widget", true, true};

double RssMiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, rss = 0;
  in >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1048576.0);
}

struct Server {
  testing::TempDir dir;
  testing::StandIn standin;
  std::shared_ptr<kube::RESTClient> rest;
  std::string start_rv;
  bool ok = false;

  Server() {
    auto kinds = dir.Write("kinds.yaml", testing::kTestKinds);
    if (!standin.Start(
            {"--kinds", kinds, "--history", "20000", "--watch-queue", "20000", "--namespace", "bench"})) return;
    kube::RestConfig cfg;
    cfg.host = standin.url();
    cfg.qps = -1;
    rest = *kube::RESTClientFor(cfg, kWidgets.gvr.GV());
    kube::ResourceClient team(rest, kWidgets, "bench");
    auto before = team.List(Context::Background());
    start_rv = (*before)["metadata"].value("resourceVersion", "");
    std::string payload(2000, 'x');
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = t; i < kObjects; i += 4) {
          kube::Object o{{"metadata", {{"name", "w" + std::to_string(i)}, {"namespace", "bench"}}},
                         {"spec", {{"payload", payload}, {"index", i}}}};
          (void)team.Create(Context::Background(), o);
        }
      });
    }
    writers.clear();
    ok = true;
  }
};

Server& Shared() {
  static Server s;
  return s;
}

void BM_InformerInitialList(benchmark::State& state) {
  auto& s = Shared();
  if (!s.ok) {
    state.SkipWithError("stand-in not available");
    return;
  }
  double rss_delta = 0;
  for (auto _ : state) {
    double before = RssMiB();
    auto inf = kube::NewFilteredInformer(kube::ResourceClient(s.rest, kWidgets, ""), {});
    std::jthread run([&](std::stop_token st) { inf->Run(st); });
    while (!inf->HasSynced()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    if (inf->GetIndexer()->Size() != kObjects) state.SkipWithError("cache incomplete");
    rss_delta = std::max(rss_delta, RssMiB() - before);  // the first run allocates; later ones reuse
    run.request_stop();
    run.join();
    state.ResumeTiming();
  }
  state.counters["objects"] = kObjects;
  state.counters["cache_rss_MiB"] = rss_delta;
}
BENCHMARK(BM_InformerInitialList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WatchReplayOfCreations(benchmark::State& state) {
  auto& s = Shared();
  if (!s.ok) {
    state.SkipWithError("stand-in not available");
    return;
  }
  for (auto _ : state) {
    kube::ListOptions o;
    o.resource_version = s.start_rv;
    auto w = kube::ResourceClient(s.rest, kWidgets, "").Watch(Context::Background(), o);
    if (!w) {
      state.SkipWithError(w.error().text().c_str());
      return;
    }
    int seen = 0;
    while (seen < kObjects) {
      auto e = (*w)->NextFor(std::chrono::seconds(10));
      if (!e) break;
      seen += e->type == kube::EventType::kAdded;
    }
    state.PauseTiming();
    (*w)->Stop();
    if (seen != kObjects) state.SkipWithError("watch ended early");
    state.ResumeTiming();
  }
  state.counters["events"] = kObjects;
}
BENCHMARK(BM_WatchReplayOfCreations)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
