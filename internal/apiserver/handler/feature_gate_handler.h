// The feature-gate API: GET /apis/orvane.io/v1alpha1/feature-gate lists the
// gates of this deployment. The route is public and bound in process (no
// gRPC interceptor runs for REST calls, so they are not audited).
#pragma once

#include <memory>

#include "api/protogen/v1alpha1/featuregate/featuregate.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/feature_gate.h"

namespace orvane::apiserver::handler {

namespace featuregatepb = ::v1alpha1::feature_gate;

class FeatureGateHandler : public IHandler {
 public:
  explicit FeatureGateHandler(std::shared_ptr<domain::IFeatureGateService> featureGateService)
      : featureGateService_(std::move(featureGateService)) {}

  // Adds the method to the gRPC method table and serves its route on the
  // gateway in process.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // The listed gates; a failure of the service is InvalidArgument with its text.
  Result<featuregatepb::ListFeatureGatesResponse> ListFeatureGates(const Context& ctx,
                                                                  const featuregatepb::ListFeatureGatesRequest& req);

 private:
  std::shared_ptr<domain::IFeatureGateService> featureGateService_;
};

}  // namespace orvane::apiserver::handler
