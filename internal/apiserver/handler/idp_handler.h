// The external identity-provider API (gRPC service v1alpha1.idp.IDP and its
// seven REST routes under /apis/orvane.io/v1alpha1/idp, plus the discovery
// import v1alpha1.idp.IDPImport at POST .../idp/import-config): OIDC
// providers of the product realm, the redirect address a provider sends
// users back to, and the system's own discovery address.
//
// Create and update run their rules first (InvalidArgument with every
// failure). An alias builds identity-server addresses and the redirect
// address, escaped there; wherever one is used it must be a name the
// identity server accepts (not empty; no blank, control character or RFC
// 3986 reserved character; not "." or ".." alone); a taken alias on create is
// "alias already exists", also when two creates meet. Secrets are answered
// masked, and an update that sends the mask keeps the stored secret.
// Enumeration numbers that name no value are refused. Only OIDC providers
// are read, changed or deleted here: another provider of the realm (the
// enterprise-messaging one) reads as not found and is refused by update and
// delete.
//
// The REST routes are bound in process: no interceptor runs for them; the
// REST authorization middleware admits them by orvane.idp.get, .create,
// .update and .delete, and direct gRPC callers meet the same permission
// through the server's direct-call check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/protogen/v1alpha1/idp/idp.pb.h"
#include "api/protogen/v1alpha1/idp/idp_import.pb.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/idp.h"
#include "internal/infra/config/config.h"
#include "internal/infra/netguard/target_guard.h"

namespace orvane::apiserver::handler {

namespace idppb = ::v1alpha1::idp;

inline constexpr std::string_view kIDPServiceName = "v1alpha1.idp.IDP";
inline constexpr std::string_view kIDPImportServiceName = "v1alpha1.idp.IDPImport";

class IDPHandler : public IHandler, public std::enable_shared_from_this<IDPHandler> {
 public:
  // `resolver` looks up the host names of imported addresses (the system's
  // resolver when empty).
  IDPHandler(std::shared_ptr<domain::IIDPService> idpService, const config::Config& conf,
             netguard::TargetGuard::Resolver resolver = nullptr);

  // Adds the methods of both services to the method table and serves their
  // routes in process, in the order of the schema.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<idppb::CreateIDPResponse> CreateIDP(const Context& ctx, const idppb::CreateIDPRequest& req);
  // Not found: an answer without idpInfo, no error.
  Result<idppb::GetIDPResponse> GetIDP(const Context& ctx, const idppb::GetIDPRequest& req);
  // The providers whose provider id is "oidc", in the identity server's order.
  Result<idppb::ListIDPsResponse> ListIDPs(const Context& ctx, const idppb::ListIDPsRequest& req);
  Result<idppb::GetRedirectUrlResponse> GetRedirectUrl(const Context& ctx, const idppb::GetRedirectUrlRequest& req);
  Result<idppb::DeleteIDPResponse> DeleteIDP(const Context& ctx, const idppb::DeleteIDPRequest& req);
  Result<idppb::UpdateIDPResponse> UpdateIDP(const Context& ctx, const idppb::UpdateIDPRequest& req);
  Result<idppb::GetWellKnownUrlResponse> GetWellKnownUrl(const Context& ctx,
                                                         const idppb::GetWellKnownUrlRequest& req);
  // The endpoints of the discovery document at from_url, read by the
  // identity server; a document it cannot read or use is InvalidArgument
  // with its text. The identity server fetches what it is given from inside
  // the installation, so the address passes the webhook target check first
  // (every address its host resolves to public, or allowed by
  // webhook.allowedHosts): a refused one is InvalidArgument and the
  // identity server is not asked.
  Result<idppb::ImportIDPConfigResponse> ImportIDPConfig(const Context& ctx,
                                                         const idppb::ImportIDPConfigRequest& req);

  const std::shared_ptr<domain::IIDPService> IDPService;

 private:
  std::string realm_;                      // keycloak.orvaneRealmRepresentation.realm
  std::optional<std::string> frontendUrl_;  // the realm attribute, when configured
  netguard::TargetGuard importGuard_;
};

// The broker endpoint of `alias` below `frontendUrl`: the URL's path joined
// with "/realms/<realm>/broker/<alias>/endpoint" and cleaned (no doubled
// slash, "." and ".." resolved, no trailing slash), its query and fragment
// kept. Fails with the parser's text when `frontendUrl` is not a URL.
Result<std::string> IdpBrokerEndpoint(const std::string& frontendUrl, const std::string& realm,
                                      const std::string& alias);

}  // namespace orvane::apiserver::handler
