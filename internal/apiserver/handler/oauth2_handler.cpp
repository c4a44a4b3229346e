/*
 * Serves the one OAuth2 provider by translating between protobuf messages and the domain::Oauth2
 * records behind Oauth2Service. Create and update share a path: Oauth2RecordOf validates and
 * converts the request, the service writes it, and a service failure is answered as Internal. Read
 * and delete ignore their request and address the provider by the fixed alias. The redirect domain
 * comes from configuration copied at construction, without asking the service. The object must
 * already be owned by a shared pointer when RegisterToServer runs.
 */
#include "internal/apiserver/handler/oauth2_handler.h"

#include <boost/url/parse.hpp>

#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"
#include "pkg/base/gofmt.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

Error Oauth2Invalid(std::string text) { return rpc::StatusError(rpc::Code::kInvalidArgument, std::move(text)); }
// Only the error's text goes on; whatever status it carried is replaced by Internal.
Error Oauth2Internal(const Error& err) { return rpc::StatusError(rpc::Code::kInternal, err.text()); }

// The one provider's name: its alias and provider id.
std::string Oauth2ProviderAlias() { return oauthpb::ProviderType_Name(oauthpb::wechatwork); }

// A template because the create and update requests are separate generated types with the same
// getters.
template <class Req>
Result<domain::Oauth2> Oauth2RecordOf(const Req& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(Oauth2Invalid(v.error().text()));
  // A protobuf enum field can hold a number that has no name, and ProviderType_Name gives an empty
  // string for one, which would end up as the record's provider. If 99 names no value, the caller
  // reads "unknown providerType: 99".
  if (!oauthpb::ProviderType_IsValid(req.provider_type())) {
    return Fail(Oauth2Invalid("unknown providerType: " + std::to_string(req.provider_type())));
  }
  // The values are matched by position, so their order must follow domain::Oauth2; two swapped
  // strings would still compile.
  return domain::Oauth2{oauthpb::ProviderType_Name(req.provider_type()), req.display_name(), req.client_id(),
                        req.client_secret(), req.agent_id()};
}

}  // namespace

Oauth2Handler::Oauth2Handler(std::shared_ptr<domain::IOauth2Service> oauth2Service, const config::Config& conf)
    : Oauth2Service(std::move(oauth2Service)) {
  // The address is copied once, so later changes to conf are not seen. Without a realm or the
  // attribute, frontendUrl_ stays unset; an attribute that is present but empty is stored as an
  // empty string.
  if (const auto& realm = conf.keycloak.orvaneRealmRepresentation) {
    if (auto it = realm->attributes.find("frontendUrl"); it != realm->attributes.end()) frontendUrl_ = it->second;
  }
}

Result<void> Oauth2Handler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("oauth2 handler: the method table and the gateway are needed");
  }
  using H = Oauth2Handler;
  // shared_from_this() throws std::bad_weak_ptr unless a shared pointer already owns the handler.
  MethodBinder<H> bind(*opts.Methods, kOauth2ServiceName, shared_from_this());
  // The braced list makes all five bind calls before the loop reads the first result, so one
  // failure does not stop the later methods from being added. The first failure in list order is
  // returned, and the gateway is then not reached.
  for (auto r : {
           bind("GetOauth2RedirectDomain", &H::GetOauth2RedirectDomain),
           bind("GetOauth2", &H::GetOauth2),
           bind("CreateOauth2", &H::CreateOauth2),
           bind("UpdateOauth2", &H::UpdateOauth2),
           bind("DeleteOauth2", &H::DeleteOauth2),
       }) {
    if (!r) return r;
  }
  return opts.GatewayMux->RegisterInProcess(kOauth2ServiceName, opts.Methods);
}

Result<oauthpb::GetOauth2RedirectDomainResponse> Oauth2Handler::GetOauth2RedirectDomain(
    const Context&, const oauthpb::GetOauth2RedirectDomainRequest&) {
  oauthpb::GetOauth2RedirectDomainResponse resp;
  if (!frontendUrl_) return resp;
  // A URI reference may be relative, so a bare path such as /auth parses, has no authority and
  // leaves the domain empty. An absolute address with port 8443 and path /auth gives "host:8443";
  // user info, if present, is left out.
  auto url = boost::urls::parse_uri_reference(*frontendUrl_);
  if (!url) return Fail(gofmt::Sprintf("parse %q: %s", *frontendUrl_, url.error().message()));
  if (url->has_authority()) resp.set_redirect_domain(std::string(url->encoded_host_and_port()));
  return resp;
}

Result<oauthpb::GetOauth2Response> Oauth2Handler::GetOauth2(const Context& ctx, const oauthpb::GetOauth2Request&) {
  auto provider = Oauth2Service->GetOauth2Provider(ctx, Oauth2ProviderAlias());
  if (!provider) return Fail(provider.error());  // Unknown, with its text
  oauthpb::GetOauth2Response resp;
  oauthpb::ProviderType type = oauthpb::wechatwork;
  // A stored name that matches no enum value, such as the empty text before a provider exists, is
  // answered as wechatwork instead of failing the read.
  if (!oauthpb::ProviderType_Parse(provider->Provider, &type)) type = oauthpb::wechatwork;
  resp.set_provider_type(type);
  resp.set_display_name(provider->DisplayName);
  resp.set_client_id(provider->ClientId);
  // No masking happens here: the value is passed on as the service returned it, so the mask has to
  // be applied behind GetOauth2Provider.
  resp.set_client_secret(provider->ClientSecret);
  resp.set_agent_id(provider->AgentId);
  return resp;
}

Result<oauthpb::CreateOauth2Response> Oauth2Handler::CreateOauth2(const Context& ctx,
                                                                  const oauthpb::CreateOauth2Request& req) {
  auto record = Oauth2RecordOf(req);
  if (!record) return Fail(record.error());
  // The id the service returns only signals success; the response does not carry it.
  if (auto id = Oauth2Service->CreateOauth2Provider(ctx, *record); !id) return Fail(Oauth2Internal(id.error()));
  return oauthpb::CreateOauth2Response();
}

Result<oauthpb::UpdateOauth2Response> Oauth2Handler::UpdateOauth2(const Context& ctx,
                                                                  const oauthpb::UpdateOauth2Request& req) {
  auto record = Oauth2RecordOf(req);
  if (!record) return Fail(record.error());
  // An empty or masked secret travels in the record unchanged; telling it from a new one is left
  // to the service.
  if (auto r = Oauth2Service->UpdateOauth2Provider(ctx, *record); !r) return Fail(Oauth2Internal(r.error()));
  return oauthpb::UpdateOauth2Response();
}

Result<oauthpb::DeleteOauth2Response> Oauth2Handler::DeleteOauth2(const Context& ctx,
                                                                  const oauthpb::DeleteOauth2Request&) {
  // A failure is recoded as Internal here, unlike in GetOauth2, which hands the service's error on
  // as it is.
  if (auto r = Oauth2Service->DeleteOauth2Provider(ctx, Oauth2ProviderAlias()); !r) {
    return Fail(Oauth2Internal(r.error()));
  }
  return oauthpb::DeleteOauth2Response();
}

std::shared_ptr<IHandler> MakeOauth2Handler(const config::Config& conf,
                                            std::shared_ptr<domain::IOauth2Service> oauth2) {
  // conf is only read during construction, so it need not outlive this call.
  return std::make_shared<Oauth2Handler>(std::move(oauth2), conf);
}

}  // namespace orvane::apiserver::handler
