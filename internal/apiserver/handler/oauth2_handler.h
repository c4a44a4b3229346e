// The OAuth2 provider API (gRPC service v1alpha1.oauth.Oauth2 and its five
// REST routes under /apis/orvane.io/v1alpha1/oauth2): the one
// enterprise-messaging provider, kept in the identity server under the alias
// "wechatwork", and the domain it redirects to.
//
// Create and update run their rules (InvalidArgument with every failure);
// an update may leave the secret empty or send back the mask it read, and
// either keeps the stored secret; an update also adds the source mapper when
// it is missing. The secret is answered masked. A provider-type number that
// names no value is refused; delete acts on the one provider whatever it
// names.
//
// The REST routes are bound in process (no interceptor runs for them); the
// REST authorization middleware admits them by orvane.idp.get, .create,
// .update and .delete, and direct gRPC callers meet the same permission
// through the server's direct-call check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/protogen/v1alpha1/oauth2/oauth2.pb.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/oauth2.h"
#include "internal/infra/config/config.h"

namespace orvane::apiserver::handler {

namespace oauthpb = ::v1alpha1::oauth;

inline constexpr std::string_view kOauth2ServiceName = "v1alpha1.oauth.Oauth2";

class Oauth2Handler : public IHandler, public std::enable_shared_from_this<Oauth2Handler> {
 public:
  Oauth2Handler(std::shared_ptr<domain::IOauth2Service> oauth2Service, const config::Config& conf);

  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // The host (and port) of the configured frontendUrl; empty without one,
  // the parser's text (Unknown) when it is not a URL.
  Result<oauthpb::GetOauth2RedirectDomainResponse> GetOauth2RedirectDomain(
      const Context& ctx, const oauthpb::GetOauth2RedirectDomainRequest& req);
  // The provider, secret masked; every text empty before one exists.
  Result<oauthpb::GetOauth2Response> GetOauth2(const Context& ctx, const oauthpb::GetOauth2Request& req);
  Result<oauthpb::CreateOauth2Response> CreateOauth2(const Context& ctx, const oauthpb::CreateOauth2Request& req);
  Result<oauthpb::UpdateOauth2Response> UpdateOauth2(const Context& ctx, const oauthpb::UpdateOauth2Request& req);
  Result<oauthpb::DeleteOauth2Response> DeleteOauth2(const Context& ctx, const oauthpb::DeleteOauth2Request& req);

  const std::shared_ptr<domain::IOauth2Service> Oauth2Service;

 private:
  std::optional<std::string> frontendUrl_;
};

}  // namespace orvane::apiserver::handler
