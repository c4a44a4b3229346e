// The REST-to-gRPC gateway. Routes come from the google.api.http options of
// the services' methods, read from the descriptor pool; a request is matched
// (per verb, the route added last first), bound into the method's request
// message (path variables, query string, body), sent to the method through
// the service's invoker, and answered with the response as JSON, or with the
// error as {"code","message","details"} under the HTTP status of its code.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/gateway/invoker.h"
#include "pkg/gateway/route_index.h"
#include "pkg/http/server.h"

namespace orvane::gateway {

// Runs after the response headers are set from the metadata and before the
// body is written; may change headers and status. A failure is answered as an error.
using ForwardResponseOption =
    std::function<Result<void>(const http::Request&, http::Response&, const google::protobuf::Message&)>;
// Replaces an error before the error reply is written (translation, say).
using ErrorTranslator = std::function<Error(const http::Request&, const Error&)>;

struct MuxOptions {
  std::vector<ForwardResponseOption> forward_response_options;
  ErrorTranslator translate_error;
  // Notes on a request that goes on: a query key that names no field
  // ("field not found in ...").
  std::function<void(std::string_view)> log_info;
  // Request headers left out of the call's metadata (an invalid key, a value
  // outside printable ASCII, a second source of credentials).
  std::function<void(std::string_view)> log_error;
  // Request headers that reach the method as incoming metadata under their
  // lower-case name, beside the standard ones (see IncomingMetadataFromHeaders).
  std::vector<std::string> forwarded_headers;
  // Request headers the server sets (names in any letter case): the call's
  // metadata is read as if the request held them, in place of any it sent
  // under those names. The request itself is left as it is.
  std::function<void(const http::Request&, Metadata& headers)> set_headers;
  // The most JSON values a request body may hold (see protojson's
  // max_values): what decoding a body may take in memory is bounded by this,
  // not by the body's size. 0: no bound on values; the nesting is bounded
  // either way (protojson's depth of messages).
  size_t max_json_values = size_t{1} << 20;
};

// When the headers hold Grpc-Metadata-Location, sets Location to its first
// value and the status to 302.
ForwardResponseOption ResponseHeaderLocation();

class ServeMux {
 public:
  explicit ServeMux(MuxOptions options = {});
  ~ServeMux();

  // Adds the routes of every method of `service` ("pkg.Service") that has an
  // HTTP rule, in declaration order, calling through `invoker`.
  Result<void> RegisterService(std::string_view service, std::shared_ptr<Invoker> invoker);
  // In process: the handlers of `methods` are called directly.
  Result<void> RegisterInProcess(std::string_view service, std::shared_ptr<const rpc::MethodTable> methods);
  // Loopback: every call is a gRPC call to the server, through its
  // interceptor chain: through options.server's in-process call path when set,
  // else over one gRPC connection to `endpoint`, opened now and kept. An
  // address without a host (":8080") means the local host.
  Result<void> RegisterFromEndpoint(std::string_view service, const std::string& endpoint, LoopbackOptions options);
  // Bodies for the methods of `service` that hold a member naming no field
  // are refused with InvalidArgument (`proto: unknown field ...`) instead of
  // having that member ignored. Call before serving.
  void RejectUnknownBodyMembers(std::string_view service);
  // Query strings for the methods of `service` that hold a parameter naming
  // no field of the request are refused with InvalidArgument (`unknown query
  // parameter "x" for pkg.Request`) instead of having it ignored. Call
  // before serving.
  void RejectUnknownQueryParameters(std::string_view service);

  // The route a request would take: its method's full name and path template.
  struct RouteMatch {
    std::string full_method;
    std::string path_template;
  };
  std::optional<RouteMatch> Lookup(std::string_view verb, std::string_view path) const;

  void ServeHTTP(const http::Request& request, http::ResponseWriter& writer) const;
  http::Handler AsHandler() const;

  // Writes `error` as the gateway's error reply (after translation).
  void WriteError(const http::Request& request, http::ResponseWriter& writer, const Error& error,
                  const Metadata& header = {}) const;

  struct Route;

 private:
  MuxOptions options_;
  std::map<std::string, std::vector<std::shared_ptr<const Route>>, std::less<>> routes_;  // by verb, newest first
  std::map<std::string, RouteIndex, std::less<>> indexes_;  // by verb, over routes_
  // The routes of `verb` that `path` may match, in the order they are tried.
  template <class F>
  const Route* FirstMatch(std::string_view verb, std::string_view path, F&& matches) const;
  std::set<std::string, std::less<>> strict_services_;
  std::set<std::string, std::less<>> strict_query_services_;
};

}  // namespace orvane::gateway
