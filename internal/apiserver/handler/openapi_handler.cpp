/*
 * Answers with the public signing key and checks presented tokens in two stages. The token itself
 * is examined first, with the key and the clock, and yields an id; only then is the service asked
 * about that id, so a bad token costs no lookup. Registration refuses missing parts up front,
 * because the calls use the key and the service without testing them.
 */
#include "internal/apiserver/handler/openapi_handler.h"

#include "internal/apiserver/handler/method_registration.h"
#include "internal/infra/openapi/token_check.h"
#include "pkg/jwt/jwt.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

// The full protobuf name. Its package is v1alpha1.audit, although the generated header lies under
// openapi.
constexpr char kOpenapiService[] = "v1alpha1.audit.Openapi";

}  // namespace

OpenapiHandler::OpenapiHandler(std::shared_ptr<domain::IOpenApiService> openApiService,
                               std::shared_ptr<const openapi::SigningKey> key, Clock clock)
    : OpenApiService(std::move(openApiService)), key_(std::move(key)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, and MakeOpenapiHandler passes no clock.
  if (!clock_) clock_ = jwt::UnixNow;
}

Result<openapipb::CertsResponse> OpenapiHandler::Certs(const Context&, const openapipb::CertsRequest&) {
  openapipb::CertsResponse resp;
  auto* key = resp.add_keys();
  key->set_kid(std::string(openapi::kKeyId));
  key->set_kty(key_->JwkKty());
  key->set_e(key_->JwkE());
  key->set_n(key_->JwkN());
  return resp;
}

Result<openapipb::AuthTokenResponse> OpenapiHandler::AuthToken(const Context& ctx, const openapipb::AuthTokenRequest&) {
  auto id = openapi::AccessTokenIdOfRequest(ctx, *key_, clock_());
  if (!id) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, id.error().text()));
  // Why the record failed stays here: the caller learns only that it did.
  if (auto valid = OpenApiService->ValidateJwtToken(ctx, *id); !valid) {
    return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "Jwt token validated failed"));
  }
  openapipb::AuthTokenResponse resp;
  resp.set_message("Hello World");
  return resp;
}

Result<void> OpenapiHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("openapi handler: the method table and the gateway are needed");
  }
  if (!key_ || !OpenApiService) return Fail("openapi handler: the signing key and the service are needed");
  // shared_from_this needs a handler already owned by a shared_ptr, as MakeOpenapiHandler creates
  // it.
  MethodBinder<OpenapiHandler> bind(*opts.Methods, kOpenapiService, shared_from_this());
  if (auto r = bind("Certs", &OpenapiHandler::Certs); !r) return r;
  if (auto r = bind("AuthToken", &OpenapiHandler::AuthToken); !r) return r;
  // Reached only when both methods are bound, so a failed bind opens no route.
  return opts.GatewayMux->RegisterInProcess(kOpenapiService, opts.Methods);
}

std::shared_ptr<IHandler> MakeOpenapiHandler(std::shared_ptr<domain::IOpenApiService> openApi,
                                             std::shared_ptr<const openapi::SigningKey> key) {
  return std::make_shared<OpenapiHandler>(std::move(openApi), std::move(key));
}

}  // namespace orvane::apiserver::handler
