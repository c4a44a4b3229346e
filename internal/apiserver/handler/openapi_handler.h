// The open-API service: GET /apis/orvane.io/v1alpha1/certs publishes the
// public half of the open-API signing key as a JWK set, and GET
// /apis/orvane.io/v1alpha1/auth-token answers success only for a genuine,
// unexpired open-API token whose record is live. Both routes are public and
// bound in process, so no gRPC interceptor runs for their REST calls and
// neither is audited.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "api/protogen/v1alpha1/openapi/openapi.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/openapi_service.h"
#include "internal/infra/openapi/signing_key.h"

namespace orvane::apiserver::handler {

namespace openapipb = ::v1alpha1::audit;

class OpenapiHandler : public IHandler, public std::enable_shared_from_this<OpenapiHandler> {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds

  // `key` is the signing key loaded at start; it never changes afterwards.
  OpenapiHandler(std::shared_ptr<domain::IOpenApiService> openApiService,
                 std::shared_ptr<const openapi::SigningKey> key, Clock clock = {});

  // Adds both methods to the method table, then serves their routes on the
  // gateway in process, Certs first.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // The one key, from the values kept at start; never fails.
  Result<openapipb::CertsResponse> Certs(const Context& ctx, const openapipb::CertsRequest& req);
  // InvalidArgument with the reader's text when the bearer token is not a
  // genuine unexpired open-API token (the record is then not read);
  // InvalidArgument "Jwt token validated failed" when its record is unknown,
  // disabled, expired or unreadable; else "Hello World".
  Result<openapipb::AuthTokenResponse> AuthToken(const Context& ctx, const openapipb::AuthTokenRequest& req);

 private:
  std::shared_ptr<domain::IOpenApiService> OpenApiService;
  std::shared_ptr<const openapi::SigningKey> key_;
  Clock clock_;
};

}  // namespace orvane::apiserver::handler
