// Fuzzes the gateway's decoding of a REST request into a call: route match,
// path variables, query string, JSON body, headers to metadata, time-out.
// The input is a small text form of a request:
//   METHOD SP TARGET LF { NAME ":" VALUE LF } LF BODY
// The methods answer in process with what they received, so the response
// encoding runs too. Every request must get exactly one sensible reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/gateway/mux.h"
#include "pkg/gateway/testdata/binding_test.pb.h"
#include "pkg/rpc/method_table.h"
#include "test/fuzz/gateway_fuzz.pb.h"

namespace {

namespace gw = orvane::gateway;
namespace http = orvane::http;
namespace rpc = orvane::rpc;

void Check(bool ok, std::string_view what = "") {
  if (ok) return;
  std::fprintf(stderr, "check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

class RecordingWriter final : public http::ResponseWriter {
 public:
  void Reply(int status, std::string_view, std::string body) override { Record(status, std::move(body)); }
  void Reply(http::Response r) override { Record(r.status, std::move(r.body)); }
  bool WriteHeader(int status, const http::Headers&) override {
    Record(status, "");
    return true;
  }
  bool Write(std::string_view) override { return true; }
  bool Stopping() const override { return false; }
  int replies = 0;
  int status = 0;

 private:
  void Record(int s, std::string) {
    ++replies;
    status = s;
  }
};

// Every method of `service` answers with its name and the request it got.
std::shared_ptr<rpc::MethodTable> EchoTable(std::string_view service) {
  auto table = std::make_shared<rpc::MethodTable>();
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  Check(desc != nullptr, service);
  for (int i = 0; i < desc->method_count(); ++i) {
    std::string name = rpc::FullMethodName(desc->method(i));
    auto added = table->Add(name, [name](const orvane::Context&, const rpc::Message& m) -> orvane::Result<rpc::MessagePtr> {
      auto resp = std::make_unique<gatewaytest::NameResponse>();
      resp->set_method(name);
      resp->set_name(m.ShortDebugString());
      return rpc::MessagePtr(std::move(resp));
    });
    Check(added.has_value(), added ? "" : added.error().text());
  }
  return table;
}

const gw::ServeMux& Mux() {
  static const gw::ServeMux* mux = [] {
    // Links the generated code in, so its descriptors are in the pool.
    Check(fuzzgateway::Item::descriptor() != nullptr && gatewaytest::NameRequest::descriptor() != nullptr);
    auto* m = new gw::ServeMux();
    for (const char* service : {"gatewaytest.Roles", "fuzzgateway.Items"}) {
      auto registered = m->RegisterInProcess(service, EchoTable(service));
      Check(registered.has_value(), registered ? "" : registered.error().text());
    }
    return m;
  }();
  return *mux;
}

// Cuts the next line (without its LF) off the front of `rest`.
std::string_view Line(std::string_view& rest) {
  size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  http::Request request;
  std::string_view start = Line(rest);
  size_t sp = start.find(' ');
  request.method = std::string(sp == std::string_view::npos ? "GET" : start.substr(0, sp));
  request.target = std::string(sp == std::string_view::npos ? start : start.substr(sp + 1));
  size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  while (!rest.empty()) {
    std::string_view field = Line(rest);
    if (field.empty()) break;
    size_t colon = field.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.Append(field.substr(0, colon), std::string(value));
  }
  request.body = std::string(rest);
  request.remote_address = "127.0.0.1:1";

  RecordingWriter writer;
  Mux().ServeHTTP(request, writer);
  Check(writer.replies == 1);
  Check(writer.status >= 200 && writer.status <= 599);
  return 0;
}
