// The user-space work of one request on the in-process gateway route, without
// sockets: parsing the request as wrk sends it, and serving it through the
// router and the gateway into a writer that keeps only the reply's size.
// Run under callgrind for a per-function count that the machine's load does
// not disturb.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pkg/gateway/mux.h"
#include "pkg/http/request_reader.h"
#include "pkg/rpc/http_router.h"
#include "pkg/rpc/method_table.h"
#include "test/rpc/proto/testsvc.pb.h"

namespace {

namespace v1 = ::rpctest::v1;

constexpr std::string_view kWrkRequest = "GET /apis/test.io/v1/things/abc HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n";

class CountingWriter : public orvane::http::ResponseWriter {
 public:
  void Reply(int status, std::string_view, std::string body) override { bytes += body.size() + status; }
  void Reply(orvane::http::Response response) override { bytes += response.body.size() + response.status; }
  bool WriteHeader(int, const orvane::http::Headers&) override { return true; }
  bool Write(std::string_view chunk) override {
    bytes += chunk.size();
    return true;
  }
  bool Stopping() const override { return false; }
  size_t bytes = 0;
};

void BM_ParseRequest(benchmark::State& state) {
  for (auto _ : state) {
    orvane::http::RequestReader reader;
    reader.Feed(kWrkRequest);
    benchmark::DoNotOptimize(reader.Take("127.0.0.1:40124"));
  }
}
BENCHMARK(BM_ParseRequest);

void BM_InProcessRoute(benchmark::State& state) {
  auto methods = std::make_shared<orvane::rpc::MethodTable>();
  auto added = methods->AddTyped<v1::GetThingRequest, v1::Thing>(
      "/rpctest.v1.Things/GetThing", [](const orvane::Context&, const v1::GetThingRequest& req) -> orvane::Result<v1::Thing> {
        v1::Thing thing;
        thing.set_name(req.name());
        thing.set_size(9007199254740993);
        return thing;
      });
  orvane::gateway::MuxOptions options;
  options.forward_response_options.push_back(orvane::gateway::ResponseHeaderLocation());
  orvane::gateway::ServeMux mux(options);
  if (!added || !mux.RegisterInProcess("rpctest.v1.Things", methods)) {
    state.SkipWithError("cannot register the route");
    return;
  }
  orvane::rpc::Router router;
  router.Use(orvane::rpc::FailureGuard());
  router.HandlePrefix("", "/apis/", mux.AsHandler());
  orvane::http::RequestReader reader;
  reader.Feed(kWrkRequest);
  const orvane::http::Request request = reader.Take("127.0.0.1:40124");
  CountingWriter writer;
  for (auto _ : state) router.Serve(request, writer);
  benchmark::DoNotOptimize(writer.bytes);
}
BENCHMARK(BM_InProcessRoute);

}  // namespace
