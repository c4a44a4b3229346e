// Permission matching with a warm pattern cache: the per-check cost the
// authorizer pays for each held/required pair.
#include <benchmark/benchmark.h>

#include "internal/infra/types/permission.h"

namespace orvane::types {
namespace {

void BM_MatchWildcardHeld(benchmark::State& state) {
  const Permission held("orvane.user.*"), required("orvane.user.get");
  PermissionMatches(held, required);  // warm the cache
  for (auto _ : state) benchmark::DoNotOptimize(PermissionMatches(held, required));
}
BENCHMARK(BM_MatchWildcardHeld);

void BM_MatchWildcardRequired(benchmark::State& state) {
  const Permission held("orvane.group.get"), required("orvane.*.get");
  PermissionMatches(held, required);
  for (auto _ : state) benchmark::DoNotOptimize(PermissionMatches(held, required));
}
BENCHMARK(BM_MatchWildcardRequired);

void BM_MatchPlainMiss(benchmark::State& state) {
  const Permission held("orvane.user.get"), required("orvane.user.create");
  for (auto _ : state) benchmark::DoNotOptimize(PermissionMatches(held, required));
}
BENCHMARK(BM_MatchPlainMiss);

// A role of a few wildcard permissions checked against every platform right.
void BM_RightsOverGlobalPermissions(benchmark::State& state) {
  const Permissions role = {"orvane.user.*", "orvane.group.*", "*.cluster.*", "orvane.audit.get"};
  auto granted = [&](const Permission& p) {
    for (const auto& h : role) {
      if (PermissionMatches(h, p)) return true;
    }
    return false;
  };
  for (const auto& p : GlobalPermissions()) granted(p);
  for (auto _ : state) {
    int n = 0;
    for (const auto& p : GlobalPermissions()) n += granted(p);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(GlobalPermissions().size()));
}
BENCHMARK(BM_RightsOverGlobalPermissions);

}  // namespace
}  // namespace orvane::types
