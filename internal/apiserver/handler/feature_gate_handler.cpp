/*
 * Answers the listing of feature gates from a shared gate service, for direct gRPC calls and for
 * REST. The handler's own method and the function placed in the method table go through one
 * conversion, so both give the same answer. Registration fills the method table first and then
 * hands that table to the gateway, which serves the route from it in process.
 */
#include "internal/apiserver/handler/feature_gate_handler.h"

#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

constexpr char kFeatureGateService[] = "v1alpha1.feature_gate.FeatureGate";
constexpr char kListFeatureGatesMethod[] = "/v1alpha1.feature_gate.FeatureGate/ListFeatureGates";

// The service's gates in the API's form.
Result<featuregatepb::ListFeatureGatesResponse> ListGates(domain::IFeatureGateService& service) {
  auto gates = service.ListFeatureGates();
  if (!gates) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, gates.error().text()));
  featuregatepb::ListFeatureGatesResponse out;
  for (const auto& g : gates->items) {
    auto* item = out.add_items();
    // The cast carries the number over unchanged, so the domain ids and the protobuf enum must
    // keep equal values.
    item->set_id(static_cast<featuregatepb::FeatureGateID>(g.id));
    item->set_description(g.description);
    item->set_enabled(g.enabled);
  }
  return out;
}

}  // namespace

Result<featuregatepb::ListFeatureGatesResponse> FeatureGateHandler::ListFeatureGates(
    const Context&, const featuregatepb::ListFeatureGatesRequest&) {
  return ListGates(*featureGateService_);
}

Result<void> FeatureGateHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("feature gate handler: the method table and the gateway are needed");
  }
  // The method holds the service, not the handler: it may outlive the handler.
  auto added = opts.Methods->AddTyped<featuregatepb::ListFeatureGatesRequest, featuregatepb::ListFeatureGatesResponse>(
      kListFeatureGatesMethod, [service = featureGateService_](const Context&, const featuregatepb::ListFeatureGatesRequest&) {
        return ListGates(*service);
      });
  // The gateway is touched only once the method is in the table; a failed add is returned as it
  // came.
  if (!added) return added;
  return opts.GatewayMux->RegisterInProcess(kFeatureGateService, opts.Methods);
}

std::shared_ptr<IHandler> MakeFeatureGateHandler(std::shared_ptr<domain::IFeatureGateService> gates) {
  return std::make_shared<FeatureGateHandler>(std::move(gates));
}

}  // namespace orvane::apiserver::handler
