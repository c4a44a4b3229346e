#include "internal/apiserver/handler/idp_handler.h"

#include "internal/domain/idp_errors.h"
#include "internal/infra/utils/browser_address.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <string_view>
#include <vector>

#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/infra/keycloak/keycloak.h"
#include "pkg/base/gofmt.h"
#include "pkg/http/clean_path.h"
#include "pkg/http/path_segments.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

Error IdpInvalid(std::string text) { return rpc::StatusError(rpc::Code::kInvalidArgument, std::move(text)); }
Error IdpInternal(const Error& err) { return rpc::StatusError(rpc::Code::kInternal, err.text()); }

constexpr char kIdpAliasEmpty[] = "alias must not be empty";
constexpr char kIdpAliasCharacters[] =
    "alias must not contain blanks, control characters, \".\" or \"..\" alone, or any of :/?#@!$&()*+,;=[]\\";
// The identity server keeps aliases in a column of this many characters.
constexpr size_t kIdpAliasMaxBytes = 255;

// The aliases the identity server accepts: no blank and none of the RFC 3986
// reserved characters. Control characters are refused at this edge as well,
// and "." or ".." alone, which an address would read as a path step rather
// than a name. Everything else (hyphens, dots, underscores, non-ASCII text,
// "%") is a name that the addresses built from it escape.
bool IdpAliasCharactersAccepted(const std::string& alias) {
  if (alias == "." || alias == "..") return false;
  static constexpr std::string_view kReserved = ":/?#@!$&()*+,;=[]\\";
  for (char ch : alias) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == ' ' || kReserved.find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// An alias that goes into an address (the identity server's admin paths, the
// redirect address) must name one provider: not empty, and a name the
// identity server could have stored, so that once escaped it stays inside
// its path segment.
Result<void> CheckIdpAddressAlias(const std::string& alias) {
  if (alias.empty()) return Fail(IdpInvalid(kIdpAliasEmpty));
  // An alias that decodes to "/" or a dot segment would leave its path
  // segment wherever an address is decoded more than once.
  if (alias.size() > kIdpAliasMaxBytes || !IdpAliasCharactersAccepted(alias) ||
      !http::PathSegmentFault(alias).empty()) {
    return Fail(IdpInvalid(kIdpAliasCharacters));
  }
  return Ok();
}

// The domain record of a create or update request; enumeration numbers
// must name a value (their names are what the identity server stores).
template <class Req>
Result<domain::IDP> IdpRecordOf(const Req& req) {
  if (!idppb::ClientAuthentications_IsValid(req.client_authentications())) {
    return Fail(IdpInvalid("unknown clientAuthentications: " + std::to_string(req.client_authentications())));
  }
  if (!idppb::ProviderType_IsValid(req.provider_id())) {
    return Fail(IdpInvalid("unknown providerId: " + std::to_string(req.provider_id())));
  }
  // The browser is sent to these two: absolute http or https addresses only.
  if (!utils::IsEmptyOrBrowserAddress(req.logout_url())) {
    return Fail(IdpInvalid("logoutUrl must be an absolute http or https address"));
  }
  if (!utils::IsEmptyOrBrowserAddress(req.authorization_url())) {
    return Fail(IdpInvalid("authorizationUrl must be an absolute http or https address"));
  }
  domain::IDP idp;
  idp.Alias = req.alias();
  idp.DisplayName = req.display_name();
  idp.ClientId = req.client_id();
  idp.ClientSecret = req.client_secret();
  idp.ClientAuthentications = idppb::ClientAuthentications_Name(req.client_authentications());
  idp.ProviderId = idppb::ProviderType_Name(req.provider_id());
  idp.Enabled = req.enabled();
  idp.AuthorizationUrl = req.authorization_url();
  idp.UserInfoUrl = req.user_info_url();
  idp.TokenUrl = req.token_url();
  idp.LogoutUrl = req.logout_url();
  idp.EnableAutoLinkFlow = req.enable_auto_link_flow();
  return idp;
}

void FillIdpInfo(const domain::IDP& idp, idppb::IDPInfo* info) {
  info->set_display_name(idp.DisplayName);
  info->set_client_id(idp.ClientId);
  info->set_client_secret(idp.ClientSecret);
  idppb::ClientAuthentications auth = idppb::client_secret_post;
  if (!idppb::ClientAuthentications_Parse(idp.ClientAuthentications, &auth)) auth = idppb::client_secret_post;
  info->set_client_authentications(auth);
  idppb::ProviderType provider = idppb::oidc;
  if (!idppb::ProviderType_Parse(idp.ProviderId, &provider)) provider = idppb::oidc;
  info->set_provider_id(provider);
  info->set_authorization_url(idp.AuthorizationUrl);
  info->set_user_info_url(idp.UserInfoUrl);
  info->set_token_url(idp.TokenUrl);
  info->set_logout_url(idp.LogoutUrl);
  info->set_enable_auto_link_flow(idp.EnableAutoLinkFlow);
  info->set_alias(idp.Alias);
  info->set_enabled(idp.Enabled);
}

// This API manages OIDC providers only: other identity providers of the
// realm (the enterprise-messaging provider, say) are neither changed nor
// removed through it.
Result<void> CheckOidcProvider(domain::IIDPService& idps, const Context& ctx, const std::string& alias) {
  auto stored = idps.GetIdentityProvider(ctx, alias);
  if (!stored) return Fail(IdpInternal(stored.error()));
  if (stored->ProviderId != idppb::ProviderType_Name(idppb::oidc)) {
    return Fail(IdpInvalid(gofmt::Sprintf("identity provider %s is not an OIDC provider", alias)));
  }
  return Ok();
}

std::string IdpImportedSetting(const std::map<std::string, std::string>& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? "" : it->second;
}

}  // namespace

Result<std::string> IdpBrokerEndpoint(const std::string& frontendUrl, const std::string& realm,
                                      const std::string& alias) {
  auto parsed = boost::urls::parse_uri_reference(frontendUrl);
  if (!parsed) return Fail(gofmt::Sprintf("parse %q: %s", frontendUrl, parsed.error().message()));
  boost::urls::url url(*parsed);
  url.set_path(http::CleanPath(std::string(url.path()) + "/" + "/realms/" + realm + "/broker/" + alias + "/endpoint"));
  return std::string(url.buffer());
}

IDPHandler::IDPHandler(std::shared_ptr<domain::IIDPService> idpService, const config::Config& conf,
                       netguard::TargetGuard::Resolver resolver)
    : IDPService(std::move(idpService)), importGuard_(conf.webhook.allowedHosts, std::move(resolver), "fromUrl") {
  if (const auto& realm = conf.keycloak.orvaneRealmRepresentation) {
    realm_ = realm->realm;
    if (auto it = realm->attributes.find("frontendUrl"); it != realm->attributes.end()) frontendUrl_ = it->second;
  }
}

Result<void> IDPHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("identity-provider handler: the method table and the gateway are needed");
  }
  using H = IDPHandler;
  MethodBinder<H> bind(*opts.Methods, kIDPServiceName, shared_from_this());
  // In the order the service declares them: the literal wellknown-url route
  // comes after GET {alias} and so wins its path.
  for (auto r : {
           bind("CreateIDP", &H::CreateIDP),
           bind("GetIDP", &H::GetIDP),
           bind("ListIDPs", &H::ListIDPs),
           bind("GetRedirectUrl", &H::GetRedirectUrl),
           bind("DeleteIDP", &H::DeleteIDP),
           bind("UpdateIDP", &H::UpdateIDP),
           bind("GetWellKnownUrl", &H::GetWellKnownUrl),
       }) {
    if (!r) return r;
  }
  MethodBinder<H> bindImport(*opts.Methods, kIDPImportServiceName, shared_from_this());
  if (auto r = bindImport("ImportIDPConfig", &H::ImportIDPConfig); !r) return r;
  if (auto r = opts.GatewayMux->RegisterInProcess(kIDPServiceName, opts.Methods); !r) return r;
  return opts.GatewayMux->RegisterInProcess(kIDPImportServiceName, opts.Methods);
}

Result<idppb::CreateIDPResponse> IDPHandler::CreateIDP(const Context& ctx, const idppb::CreateIDPRequest& req) {
  // The identity server refuses an empty alias: refused here with the other
  // rules' failures, the alias's first as it is the first field.
  const std::string emptyAlias =
      req.alias().empty() ? "invalid CreateIDPRequest.Alias: value length must be at least 1 runes" : "";
  if (auto v = validate::ValidateAll(&req); !v) {
    return Fail(IdpInvalid(emptyAlias.empty() ? v.error().text() : emptyAlias + "; " + v.error().text()));
  }
  if (!emptyAlias.empty()) return Fail(IdpInvalid(emptyAlias));
  auto existing = IDPService->ListIdentityProvider(ctx);
  if (!existing && !keycloak::IsNotFound(existing.error())) return Fail(IdpInvalid(existing.error().text()));
  if (existing) {
    for (const auto& idp : *existing) {
      if (idp.Alias == req.alias()) return Fail(IdpInvalid("alias already exists"));
    }
  }
  if (auto a = CheckIdpAddressAlias(req.alias()); !a) return Fail(a.error());
  auto idp = IdpRecordOf(req);
  if (!idp) return Fail(idp.error());
  if (auto id = IDPService->CreateIdentityProvider(ctx, *idp); !id) {
    // Another create of the alias got there between the check and the write:
    // the identity server keeps aliases unique and refuses this one.
    if (keycloak::IsAlreadyExists(id.error())) return Fail(IdpInvalid("alias already exists"));
    return Fail(IdpInternal(id.error()));
  }
  return idppb::CreateIDPResponse();
}

Result<idppb::GetIDPResponse> IDPHandler::GetIDP(const Context& ctx, const idppb::GetIDPRequest& req) {
  if (auto a = CheckIdpAddressAlias(req.alias()); !a) return Fail(a.error());
  auto idp = IDPService->GetIdentityProvider(ctx, req.alias());
  idppb::GetIDPResponse resp;
  if (!idp) {
    if (keycloak::IsNotFound(idp.error())) return resp;
    return Fail(IdpInternal(idp.error()));
  }
  // Like the list, the read shows OIDC providers only.
  if (idp->ProviderId == idppb::ProviderType_Name(idppb::oidc)) FillIdpInfo(*idp, resp.mutable_idp_info());
  return resp;
}

Result<idppb::ListIDPsResponse> IDPHandler::ListIDPs(const Context& ctx, const idppb::ListIDPsRequest&) {
  auto idps = IDPService->ListIdentityProvider(ctx);
  idppb::ListIDPsResponse resp;
  if (!idps) {
    if (keycloak::IsNotFound(idps.error())) return resp;
    return Fail(IdpInternal(idps.error()));
  }
  const std::string oidc = idppb::ProviderType_Name(idppb::oidc);
  for (const auto& idp : *idps) {
    if (idp.ProviderId == oidc) FillIdpInfo(idp, resp.add_items());
  }
  return resp;
}

Result<idppb::GetRedirectUrlResponse> IDPHandler::GetRedirectUrl(const Context&,
                                                                 const idppb::GetRedirectUrlRequest& req) {
  if (auto a = CheckIdpAddressAlias(req.alias()); !a) return Fail(a.error());
  if (!frontendUrl_ || frontendUrl_->empty()) return Fail(IdpInvalid("failed to format frontendUrl"));
  auto url = IdpBrokerEndpoint(*frontendUrl_, realm_, req.alias());
  if (!url) return Fail(IdpInternal(url.error()));
  idppb::GetRedirectUrlResponse resp;
  resp.set_url(*url);
  return resp;
}

Result<idppb::DeleteIDPResponse> IDPHandler::DeleteIDP(const Context& ctx, const idppb::DeleteIDPRequest& req) {
  if (auto a = CheckIdpAddressAlias(req.alias()); !a) return Fail(a.error());
  if (auto o = CheckOidcProvider(*IDPService, ctx, req.alias()); !o) return Fail(o.error());
  if (auto r = IDPService->DeleteIdentityProvider(ctx, req.alias()); !r) return Fail(IdpInternal(r.error()));
  return idppb::DeleteIDPResponse();
}

Result<idppb::UpdateIDPResponse> IDPHandler::UpdateIDP(const Context& ctx, const idppb::UpdateIDPRequest& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(IdpInvalid(v.error().text()));
  if (auto a = CheckIdpAddressAlias(req.alias()); !a) return Fail(a.error());
  auto idp = IdpRecordOf(req);
  if (!idp) return Fail(idp.error());
  if (auto o = CheckOidcProvider(*IDPService, ctx, req.alias()); !o) return Fail(o.error());
  if (auto r = IDPService->UpdateIdentityProvider(ctx, *idp); !r) {
    if (r.error().Is(domain::ErrIdpMaskElsewhere())) return Fail(IdpInvalid(r.error().text()));
    return Fail(IdpInternal(r.error()));
  }
  return idppb::UpdateIDPResponse();
}

Result<idppb::GetWellKnownUrlResponse> IDPHandler::GetWellKnownUrl(const Context&,
                                                                   const idppb::GetWellKnownUrlRequest&) {
  if (!frontendUrl_ || frontendUrl_->empty()) return Fail(IdpInvalid("frontendUrl does not exist"));
  std::string base = *frontendUrl_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  idppb::GetWellKnownUrlResponse resp;
  resp.set_url(gofmt::Sprintf("%s/realms/%s/.well-known/openid-configuration", base, realm_));
  return resp;
}

Result<idppb::ImportIDPConfigResponse> IDPHandler::ImportIDPConfig(const Context& ctx,
                                                                   const idppb::ImportIDPConfigRequest& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(IdpInvalid(v.error().text()));
  auto url = boost::urls::parse_uri(req.from_url());
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->encoded_host().empty()) {
    return Fail(IdpInvalid("fromUrl must be an http or https URL"));
  }
  // The identity server resolves the name again when it fetches: every
  // address must pass, not only the first.
  if (auto target = importGuard_.Check(req.from_url(), netguard::TargetGuard::Need::kEveryAddress);
      !target) {
    return Fail(IdpInvalid(target.error().text()));
  }
  auto config = IDPService->ImportIdentityProviderConfig(ctx, req.from_url());
  if (!config) {
    // The identity server answers 400 for a document it cannot read or use:
    // the caller's address or document is at fault.
    if (keycloak::IsBadRequest(config.error())) {
      return Fail(IdpInvalid(config.error().text()));
    }
    return Fail(IdpInternal(config.error()));
  }
  idppb::ImportIDPConfigResponse resp;
  resp.set_issuer(IdpImportedSetting(*config, "issuer"));
  resp.set_authorization_url(IdpImportedSetting(*config, "authorizationUrl"));
  resp.set_token_url(IdpImportedSetting(*config, "tokenUrl"));
  resp.set_user_info_url(IdpImportedSetting(*config, "userInfoUrl"));
  resp.set_logout_url(IdpImportedSetting(*config, "logoutUrl"));
  resp.set_jwks_url(IdpImportedSetting(*config, "jwksUrl"));
  return resp;
}

std::shared_ptr<IHandler> MakeIDPHandler(const config::Config& conf, std::shared_ptr<domain::IIDPService> idps) {
  return std::make_shared<IDPHandler>(std::move(idps), conf);
}

}  // namespace orvane::apiserver::handler
