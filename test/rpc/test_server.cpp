/*
 * Builds a complete server on one loopback port, with handlers whose replies show what reached
 * them. Start() registers the handlers in one shared method table, starts the gRPC server over it,
 * opens the port, and then puts the gateway, the router and the HTTP server on top. Both kinds of
 * connection end in that HTTP server: plain ones directly, gRPC ones with the direct server's
 * factory. The order matters, since the gateway needs the bound port and the loopback marker, and
 * the multiplexer's callbacks need the HTTP server. The destructor begins at the port and ends at
 * the gRPC server.
 */
#include "test/rpc/test_server.h"

#include <stdexcept>

#include "google/api/httpbody.pb.h"
#include "pkg/rpc/call.h"
#include "test/rpc/proto/testsvc.pb.h"

namespace orvane::rpctest {
namespace {

namespace v1 = ::rpctest::v1;

// Adds `fn` under the method `name` of both test services (where declared).
template <class Req, class Resp, class Fn>
Result<void> AddBoth(rpc::MethodTable& table, std::string_view name, Fn fn) {
  for (std::string_view service : {"rpctest.v1.Things", "rpctest.v1.LoopThings"}) {
    // The same method is spelled two ways: the table takes "/rpctest.v1.Things/Ping", the
    // descriptor pool "rpctest.v1.Things.Ping".
    std::string full = "/" + std::string(service) + "/" + std::string(name);
    std::string dotted = std::string(service) + "." + std::string(name);
    // A service that does not declare the method is passed over without an error, so a name
    // neither service declares registers nothing and still gives Ok.
    if (google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(dotted) == nullptr) continue;
    if (auto ok = table.AddTyped<Req, Resp>(full, fn); !ok) return ok;
  }
  return Ok();
}

// Tries the gRPC codes 0 to 16 and compares their names. A name that fits none gives kUnknown, so
// Echo still fails for a fail_code it cannot place.
rpc::Code CodeByName(std::string_view name) {
  for (int c = 0; c <= 16; ++c) {
    if (rpc::CodeName(static_cast<rpc::Code>(c)) == name) return static_cast<rpc::Code>(c);
  }
  return rpc::Code::kUnknown;
}

// Stops at the first registration that fails and returns its error, which makes Start() fail
// before a server exists.
Result<void> AddHandlers(rpc::MethodTable& t) {
  using R = Result<void>;
  R ok = AddBoth<v1::PingRequest, v1::PingResponse>(t, "Ping", [](const Context&, const v1::PingRequest&) -> Result<v1::PingResponse> {
    v1::PingResponse r;
    r.set_pong("pong");
    return r;
  });
  if (!ok) return ok;
  ok = AddBoth<v1::PingRequest, v1::PingResponse>(t, "Hidden", [](const Context&, const v1::PingRequest&) -> Result<v1::PingResponse> {
    v1::PingResponse r;
    r.set_pong("hidden");
    return r;
  });
  if (!ok) return ok;
  ok = AddBoth<v1::ListThingsRequest, v1::ListThingsResponse>(
      t, "ListThings", [](const Context&, const v1::ListThingsRequest& req) -> Result<v1::ListThingsResponse> {
        v1::ListThingsResponse r;
        *r.mutable_query() = req;
        return r;
      });
  if (!ok) return ok;
  ok = AddBoth<v1::ListMembersRequest, v1::ListThingsResponse>(
      t, "ListMembers", [](const Context&, const v1::ListMembersRequest& req) -> Result<v1::ListThingsResponse> {
        v1::ListThingsResponse r;
        *r.mutable_members() = req;
        return r;
      });
  if (!ok) return ok;
  ok = AddBoth<v1::GetThingRequest, v1::Thing>(t, "GetThing", [](const Context&, const v1::GetThingRequest& req) -> Result<v1::Thing> {
    if (req.name() == "missing") return Fail(rpc::StatusError(rpc::Code::kNotFound, "thing missing not found"));
    v1::Thing thing;
    thing.set_name(req.name());
    // This is 2^53 + 1, which a double cannot hold (it rounds to 9007199254740992), so a lossy
    // trip through floating point shows in the reply.
    thing.set_size(9007199254740993);
    return thing;
  });
  if (!ok) return ok;
  auto echo_thing = [](const Context&, const v1::Thing& req) -> Result<v1::Thing> { return req; };
  ok = AddBoth<v1::Thing, v1::Thing>(t, "CreateThing", echo_thing);
  if (!ok) return ok;
  ok = AddBoth<v1::Thing, v1::Thing>(t, "UpdateThing", echo_thing);
  if (!ok) return ok;
  ok = AddBoth<v1::EchoRequest, v1::EchoResponse>(
      t, "Echo", [](const Context& ctx, const v1::EchoRequest& req) -> Result<v1::EchoResponse> {
        // Checked before anything else, so a call that is to fail sets no response header.
        if (!req.fail_code().empty()) {
          return Fail(rpc::StatusError(CodeByName(req.fail_code()), "echo failed as asked"));
        }
        v1::EchoResponse r;
        r.set_text(req.text());
        // Returns the metadata the handler saw, with several values of one key joined: "a" and "b"
        // come back as "a,b".
        for (const auto& [k, values] : rpc::IncomingMetadataOf(ctx).map()) {
          std::string joined;
          for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
          (*r.mutable_metadata())[k] = joined;
        }
        // Without a ServerCall in the context both fields keep their protobuf defaults.
        if (const rpc::ServerCall* call = rpc::CallOf(ctx)) {
          r.set_from_gateway(call->from_gateway());
          r.set_peer(call->peer());
        }
        if (!req.location().empty()) rpc::SetHeader(ctx, "location", req.location());
        return r;
      });
  if (!ok) return ok;
  ok = AddBoth<v1::ExportRequest, google::api::HttpBody>(
      t, "Export", [](const Context& ctx, const v1::ExportRequest& req) -> Result<google::api::HttpBody> {
        rpc::SetHeader(ctx, "content-disposition", "attachment; filename=" + req.name() + ".csv");
        google::api::HttpBody body;
        body.set_content_type("text/csv; charset=utf-8");
        body.set_data("a,b\n1,2\n");
        return body;
      });
  if (!ok) return ok;
  // Leaves by an exception where the other handlers return a Result; Start() installs
  // RecoveryInterceptor on the gRPC server and FailureGuard on the router.
  return AddBoth<v1::BoomRequest, v1::BoomResponse>(
      t, "Boom", [](const Context&, const v1::BoomRequest&) -> Result<v1::BoomResponse> {
        throw std::runtime_error("boom: the handler failed");
      });
}

}  // namespace

namespace {

rpc::PortMuxOptions MuxOptions(const TestServerOptions& options) {
  rpc::PortMuxOptions mux;
  mux.sniff_timeout = options.sniff_timeout;
  return mux;
}

}  // namespace

// The options are copied, not moved, so the argument is still whole when MuxOptions reads it for
// mux_.
TestServer::TestServer(TestServerOptions options) : options_(options), mux_(MuxOptions(options)) {}

// The port goes first because its callbacks use http_. The null checks cover a Start() that failed
// early or was not called.
TestServer::~TestServer() {
  mux_.Close();
  // Direct gRPC connections end with the HTTP server, before the calls' server.
  if (http_) http_->Shutdown(std::chrono::milliseconds(1000));
  if (grpc_) grpc_->Shutdown(std::chrono::milliseconds(1000));
}

Result<void> TestServer::Start() {
  methods_ = std::make_shared<rpc::MethodTable>();
  if (auto ok = AddHandlers(*methods_); !ok) return ok;
  if (options_.get_thing_non_blocking) {
    // Only the method of Things is marked; GetThing of LoopThings stays as registered.
    if (auto ok = methods_->MarkNonBlocking("/rpctest.v1.Things/GetThing"); !ok) return ok;
  }

  rpc::GrpcServerOptions grpc_options;
  grpc_options.worker_threads = options_.grpc_worker_threads;
  grpc_options.interceptors.push_back(rpc::RecoveryInterceptor());
  if (options_.authorize_direct_calls) {
    grpc_options.interceptors.push_back(
        rpc::AuthorizationInterceptor([this](const Context&, std::string_view, const Metadata& md) -> Result<void> {
          // Counted before the token is compared, so permission_checks() includes refused calls.
          // The counter is atomic because calls can run on several threads.
          ++checks_;
          if (md.First("authorization") == "Bearer let-me-in") return Ok();
          return Fail("permission denied");
        }));
  }
  grpc_ = std::make_unique<rpc::GrpcServer>(methods_, grpc_options);
  if (auto ok = grpc_->Start(); !ok) return ok;
  // Port 0 lets the kernel pick a free port. It has to be bound before port() is read for the
  // loopback endpoint below.
  if (auto ok = mux_.Listen("127.0.0.1", 0); !ok) return ok;

  gateway::MuxOptions gw;
  gw.forward_response_options.push_back(gateway::ResponseHeaderLocation());
  gateway_ = std::make_unique<gateway::ServeMux>(gw);
  if (auto ok = gateway_->RegisterInProcess("rpctest.v1.Things", methods_); !ok) return ok;
  gateway::LoopbackOptions loop;
  loop.marker = grpc_->loopback_marker();
  if (!options_.loopback_over_tcp) loop.server = grpc_.get();
  // The server's own port without a host, as the API server passes it.
  std::string own = ":" + std::to_string(port());
  if (auto ok = gateway_->RegisterFromEndpoint("rpctest.v1.LoopThings", own, loop); !ok) return ok;

  router_.Use(rpc::FailureGuard());
  router_.Handle("GET", "/healthz", [](const http::Request&, http::ResponseWriter& w) {
    w.Reply(200, "text/plain; charset=utf-8", "OK");
  });
  router_.HandlePrefix("", "/apis/", gateway_->AsHandler());
  http::ServerOptions http_options;
  http_options.loop_threads = options_.http_loop_threads;
  http_ = std::make_unique<http::Server>(router_.AsHandler(), http_options);

  direct_ = std::make_unique<rpc::DirectGrpc>(*grpc_, methods_, options_.direct);
  // Both callbacks dereference http_, so they are set after it is made and before the multiplexer
  // starts handing out connections. The factory is made once and kept in the callback.
  mux_.OnGrpc([this, factory = direct_->Factory()](int fd) { http_->ServeWith(fd, factory); });
  mux_.OnHttp([this](int fd) { http_->ServeFd(fd); });
  mux_.Start();
  return Ok();
}

}  // namespace orvane::rpctest
