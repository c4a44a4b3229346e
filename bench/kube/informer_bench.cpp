// Time and memory of an informer over 10,000 objects of about 2 KB each,
// against the API server stand-in: the initial list until the cache has
// synced, and a watch that replays the 10,000 creations. The list's parts
// are timed apart too: the stand-in answering the list (its serialisation
// and the transfer) as the client reads it, the same transfer read by
// libcurl alone (its floor), and the client decoding the body.
//
// Memory of the initial list, against the list body's size ("payload"):
// rss_peak_MiB is the most memory the process touched while listing and
// syncing, above its resident size before (the kernel's high-water mark,
// reset first); heap_peak_MiB the most heap handed out, reservations the
// parser never touches included; cache_heap_MiB what the synced cache holds.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "pkg/kube/json_decode.h"

#include "pkg/kube/informer.h"
#include "pkg/kube/resource_client.h"
#include "test/kube_client/child_process.h"

using namespace orvane;

namespace {

constexpr int kObjects = 10000;
const kube::ResourceInfo kWidgets{{"example.test", "v1", "widgets"}, "Widget", true, true};

double HeapMiB() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0;
}

// The highest heap use seen while it runs, sampled every 200 microseconds.
class HeapPeak {
 public:
  HeapPeak() : peak_(HeapMiB()), sampler_([this](std::stop_token st) {
    while (!st.stop_requested()) {
      Sample();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }) {}
  double Stop() {
    sampler_.request_stop();
    sampler_.join();
    Sample();
    return peak_.load();
  }

 private:
  void Sample() {
    double now = HeapMiB(), seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {}
  }
  std::atomic<double> peak_;
  std::jthread sampler_;
};

// Restarts the kernel's record of the most memory resident at once.
void ResetRssPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double StatusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
  }
  return 0;
}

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
    auto body = ListBody();
    if (!body) return;
    payload_MiB = static_cast<double>(body->size()) / 1048576.0;
    ok = true;
  }

  // The list as the informer asks for it (every namespace).
  Result<std::string> ListBody() { return rest->Get().Resource(kWidgets.gvr.resource).DoRaw(Context::Background()); }

  double payload_MiB = 0;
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
  double rss_delta = 0, rss_peak = 0, heap_peak = 0, cache_heap = 0;
  for (auto _ : state) {
    ResetRssPeak();
    double before = RssMiB(), heap_before = HeapMiB();
    HeapPeak peak;
    auto inf = kube::NewFilteredInformer(kube::ResourceClient(s.rest, kWidgets, ""), {});
    std::jthread run([&](std::stop_token st) { inf->Run(st); });
    while (!inf->HasSynced()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    heap_peak = std::max(heap_peak, peak.Stop() - heap_before);
    rss_peak = std::max(rss_peak, StatusMiB("VmHWM") - before);
    cache_heap = std::max(cache_heap, HeapMiB() - heap_before);
    if (inf->GetIndexer()->Size() != kObjects) state.SkipWithError("cache incomplete");
    rss_delta = std::max(rss_delta, RssMiB() - before);  // the first run allocates; later ones reuse
    run.request_stop();
    run.join();
    state.ResumeTiming();
  }
  state.counters["objects"] = kObjects;
  state.counters["payload_MiB"] = s.payload_MiB;
  state.counters["cache_rss_MiB"] = rss_delta;
  state.counters["rss_peak_MiB"] = rss_peak;
  state.counters["rss_peak_per_payload"] = rss_peak / s.payload_MiB;
  state.counters["heap_peak_MiB"] = heap_peak;
  state.counters["cache_heap_MiB"] = cache_heap;
}
BENCHMARK(BM_InformerInitialList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same list from the same stand-in read by libcurl alone: a bare easy
// handle, its connection kept from one read to the next, whose write
// callback only counts the bytes. The floor of BM_StandInListReply, which
// reads the body through the HTTP client into one string.
void BM_CurlListTransfer(benchmark::State& state) {
  auto& s = Shared();
  if (!s.ok) {
    state.SkipWithError("stand-in not available");
    return;
  }
  CURL* h = curl_easy_init();
  const std::string url = s.standin.url() + "/apis/" + kWidgets.gvr.group + "/" + kWidgets.gvr.version + "/" +
                          kWidgets.gvr.resource;
  size_t bytes = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* user) {
    *static_cast<size_t*>(user) += size * n;
    return size * n;
  });
  for (auto _ : state) {
    bytes = 0;
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl transfer failed");
  }
  curl_easy_cleanup(h);
  state.counters["payload_MiB"] = static_cast<double>(bytes) / 1048576.0;
}
BENCHMARK(BM_CurlListTransfer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The stand-in answering the list: its serialisation and the transfer.
void BM_StandInListReply(benchmark::State& state) {
  auto& s = Shared();
  if (!s.ok) {
    state.SkipWithError("stand-in not available");
    return;
  }
  for (auto _ : state) {
    auto body = s.ListBody();
    if (!body) state.SkipWithError(body.error().text().c_str());
    benchmark::DoNotOptimize(body);
  }
  state.counters["payload_MiB"] = s.payload_MiB;
}
BENCHMARK(BM_StandInListReply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The client decoding the list body into documents.
void BM_DecodeListBody(benchmark::State& state) {
  auto& s = Shared();
  if (!s.ok) {
    state.SkipWithError("stand-in not available");
    return;
  }
  auto body = s.ListBody();
  if (!body) {
    state.SkipWithError(body.error().text().c_str());
    return;
  }
  size_t items = 0;
  for (auto _ : state) {
    auto doc = kube::DecodeJSON(*body);
    if (!doc) state.SkipWithError("the body did not decode");
    else items = (*doc)["items"].size();
  }
  if (items != static_cast<size_t>(kObjects)) state.SkipWithError("items missing");
  state.counters["payload_MiB"] = s.payload_MiB;
}
BENCHMARK(BM_DecodeListBody)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same body through nlohmann's parser, the way lists were decoded before.
void BM_DecodeListBodyNlohmann(benchmark::State& state) {
  auto& s = Shared();
  if (!s.ok) {
    state.SkipWithError("stand-in not available");
    return;
  }
  auto body = s.ListBody();
  if (!body) {
    state.SkipWithError(body.error().text().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(*body, nullptr, false));
  state.counters["payload_MiB"] = s.payload_MiB;
}
BENCHMARK(BM_DecodeListBodyNlohmann)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
