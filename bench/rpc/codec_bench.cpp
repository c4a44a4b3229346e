// The JSON codec on a typical response and request.
#include <benchmark/benchmark.h>

#include "pkg/protojson/protojson.h"
#include "test/rpc/proto/testsvc.pb.h"

namespace {

::rpctest::v1::ListThingsResponse Sample() {
  ::rpctest::v1::ListThingsResponse r;
  for (int i = 0; i < 50; ++i) {
    auto* t = r.add_items();
    t->set_name("thing-" + std::to_string(i));
    t->set_kind(::rpctest::v1::LARGE);
    // Needs more than 32 bits: the items run from 1000000000000 to 1000000000049.
    t->set_size(1000000000000 + i);
    // JSON must escape the quotes, and the accented letters are multi-byte in UTF-8.
    t->mutable_detail()->set_note("a note with \"quotes\" and ünïcode");
    t->add_tags("a");
    t->add_tags("b");
  }
  return r;
}

void BM_Marshal(benchmark::State& state) {
  // Built once, outside the timed loop, so that only the encoding is measured.
  auto r = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(orvane::protojson::Marshal(r));
}
BENCHMARK(BM_Marshal);

void BM_Unmarshal(benchmark::State& state) {
  std::string json = orvane::protojson::Marshal(Sample()).value();
  // Each pass decodes into a new message, so its construction and destruction are timed too.
  for (auto _ : state) {
    ::rpctest::v1::ListThingsResponse r;
    benchmark::DoNotOptimize(orvane::protojson::Unmarshal(json, &r));
  }
}
BENCHMARK(BM_Unmarshal);

}  // namespace
