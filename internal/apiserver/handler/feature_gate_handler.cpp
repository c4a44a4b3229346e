#include "internal/apiserver/handler/feature_gate_handler.h"

#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

constexpr char kService[] = "v1alpha1.feature_gate.FeatureGate";
constexpr char kMethod[] = "/v1alpha1.feature_gate.FeatureGate/ListFeatureGates";

}  // namespace

Result<featuregatepb::ListFeatureGatesResponse> FeatureGateHandler::ListFeatureGates(
    const Context&, const featuregatepb::ListFeatureGatesRequest&) {
  auto gates = featureGateService_->ListFeatureGates();
  if (!gates) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, gates.error().text()));
  featuregatepb::ListFeatureGatesResponse out;
  for (const auto& g : gates->items) {
    auto* item = out.add_items();
    item->set_id(static_cast<featuregatepb::FeatureGateID>(g.id));
    item->set_description(g.description);
    item->set_enabled(g.enabled);
  }
  return out;
}

Result<void> FeatureGateHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("feature gate handler: the method table and the gateway are needed");
  }
  // The handler lives as long as the API server that calls it.
  auto added = opts.Methods->AddTyped<featuregatepb::ListFeatureGatesRequest, featuregatepb::ListFeatureGatesResponse>(
      kMethod, [this](const Context& ctx, const featuregatepb::ListFeatureGatesRequest& req) {
        return ListFeatureGates(ctx, req);
      });
  if (!added) return added;
  return opts.GatewayMux->RegisterInProcess(kService, opts.Methods);
}

}  // namespace orvane::apiserver::handler
