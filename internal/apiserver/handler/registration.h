// The API handlers as the server assembles them: one factory per handler,
// taking the services it needs and returning it as an IHandler. Each factory
// is defined in its handler's own source, so the unit that assembles the
// server compiles neither the handlers' message types nor the services'
// interfaces, only these declarations.
//
// A new handler adds its factory here (declared with forward declarations
// only) and defines it beside the handler:
//
//   // registration.h
//   std::shared_ptr<IHandler> MakeThingHandler(std::shared_ptr<domain::IThingService> things);
//   // thing_handler.cpp
//   std::shared_ptr<IHandler> MakeThingHandler(std::shared_ptr<domain::IThingService> things) {
//     return std::make_shared<ThingHandler>(std::move(things));
//   }
//   // apiserver.cpp
//   s->handlers.push_back(handler::MakeThingHandler(s->services->Thing));
//
// Building a handler from its full header in the assembly still works; it
// only costs that unit the handler's headers.
#pragma once

#include <memory>
#include <string>

namespace orvane::keycloak {
class KeycloakInterface;
}  // namespace orvane::keycloak

namespace orvane::config {
struct AuditExports;
struct Config;
struct KeycloakConfig;
}  // namespace orvane::config

namespace orvane::domain {
class IAuthzVerifyService;
class IAuditQueryService;
class IClientService;
class IDistributedLockService;
class IFeatureGateService;
class IFolderService;
class IGroupService;
class IIDPService;
class ILdapService;
class IAboutService;
class ILoginPageService;
class IThemeService;
class ITopNavService;
class ILoginService;
class IMemberLifeService;
class IMessagePublishService;
class IMessageService;
class IMFAService;
class IOauth2Service;
class IOIDCService;
class IOpenApiService;
class IProductNavService;
class IQProductService;
class IResourceService;
class IRoleService;
class ISecurityPolicyService;
class ISSHService;
class ISmsService;
class ISmtpSettingService;
class IUserCertifyService;
class IUserService;
class IWebhookService;
class WebhookPublisher;
}  // namespace orvane::domain

namespace orvane::openapi {
class SigningKey;
}  // namespace orvane::openapi

namespace orvane::keycloak {
class KeycloakClient;
}  // namespace orvane::keycloak

namespace orvane::auditsdk::v1alpha1::types {
class AuditInterface;
}  // namespace orvane::auditsdk::v1alpha1::types

namespace orvane::apiserver {
class IHandler;
}  // namespace orvane::apiserver

namespace orvane::apiserver::handler {

// The header the identity server's event listener sends its shared secret
// in: the gateway must forward it to the event handler.
inline constexpr char kEventSecretHeader[] = "X-Orvane-Event-Secret";

// The installed-product list (REST in process).
std::shared_ptr<IHandler> MakeQProductHandler(std::shared_ptr<domain::IQProductService> qproducts,
                                              std::shared_ptr<domain::IUserService> users);

// The console's sign-in cycle (REST through the gRPC server's in-process path). Runs
// OIDC discovery of oidcProvider.orvane first and ends the process when it
// fails ("new oidc provider failed"). Without a security-policy service
// every sign-in is refused; a null audit client writes no audit.
// `caFile`: extra authorities for the discovery call's TLS.
std::shared_ptr<IHandler> MakeLoginHandler(const config::Config& conf,
                                           std::shared_ptr<keycloak::KeycloakClient> keycloak,
                                           std::shared_ptr<domain::IUserService> users,
                                           std::shared_ptr<domain::ILoginService> login,
                                           std::shared_ptr<domain::ISecurityPolicyService> security,
                                           std::shared_ptr<auditsdk::v1alpha1::types::AuditInterface> audit,
                                           std::shared_ptr<domain::WebhookPublisher> events, const std::string& caFile);

// The console's navigation menu for the caller (REST in process).
std::shared_ptr<IHandler> MakeProductNavHandler(const config::Config& conf,
                                                std::shared_ptr<domain::IProductNavService> productNav,
                                                std::shared_ptr<domain::IUserService> users);

// The administrators' user API (REST through the gRPC server's in-process path). A null
// SSH-key or certification service leaves out the steps that need it;
// `memberLife` runs its deletes and updates under the account's lock.
std::shared_ptr<IHandler> MakeUserHandler(std::shared_ptr<domain::IUserService> users,
                                          const config::KeycloakConfig& keycloak,
                                          std::shared_ptr<domain::ILoginService> login,
                                          std::shared_ptr<domain::IMFAService> mfa,
                                          std::shared_ptr<domain::ISSHService> ssh,
                                          std::shared_ptr<domain::IUserCertifyService> certify,
                                          std::shared_ptr<domain::IFeatureGateService> gates,
                                          std::shared_ptr<domain::IMemberLifeService> memberLife);

// The folder and workspace API; `conf` gives the user isolation mode, the
// user and group services the member searches.
std::shared_ptr<IHandler> MakeWorkspaceHandler(const config::Config& conf,
                                               std::shared_ptr<domain::IFolderService> folders,
                                               std::shared_ptr<domain::IAuthzVerifyService> verify,
                                               std::shared_ptr<domain::IResourceService> resources,
                                               std::shared_ptr<domain::IUserService> users,
                                               std::shared_ptr<domain::IGroupService> groups);

// The group API (REST through the gRPC server's in-process path).
std::shared_ptr<IHandler> MakeGroupHandler(std::shared_ptr<domain::IGroupService> groups);

// The signed-in user's own account (REST through the gRPC server's in-process path):
// the realm's supported console languages come from `keycloak`. A null
// SSH-key or certification service leaves those methods refusing; phone
// changes take their lock from `locks`; a password change reads the
// password policy from `security`.
std::shared_ptr<IHandler> MakeCurrentUserHandler(std::shared_ptr<domain::IUserService> users,
                                                 const config::KeycloakConfig& keycloak,
                                                 std::shared_ptr<domain::ILoginService> login,
                                                 std::shared_ptr<domain::ISSHService> ssh,
                                                 std::shared_ptr<domain::IUserCertifyService> certify,
                                                 std::shared_ptr<domain::ISmsService> sms,
                                                 std::shared_ptr<domain::IAuthzVerifyService> verify,
                                                 bool auditEnabled,
                                                 std::shared_ptr<domain::IDistributedLockService> locks,
                                                 std::shared_ptr<domain::ISecurityPolicyService> security);

// The SMTP settings (REST through the gRPC server's in-process path).
std::shared_ptr<IHandler> MakeSmtpSettingHandler(std::shared_ptr<domain::ISmtpSettingService> smtp);

// The caller's in-app messages (REST in process).
std::shared_ptr<IHandler> MakeMessageHandler(std::shared_ptr<domain::IMessageService> messages);

// The role API (REST through the gRPC server's in-process path).
std::shared_ptr<IHandler> MakeRoleHandler(std::shared_ptr<domain::IRoleService> roles,
                                          std::shared_ptr<domain::IAuthzVerifyService> verify);

// Message publishing by product modules (REST in process); `verify`
// checks the caller's permission.
std::shared_ptr<IHandler> MakePublishHandler(std::shared_ptr<domain::IMessagePublishService> publisher,
                                             std::shared_ptr<domain::IAuthzVerifyService> verify);

// The security policies (REST through the gRPC server's in-process path); makes sure the
// session-limit row exists, and ends the process when it cannot.
std::shared_ptr<IHandler> MakeSecurityPolicyHandler(std::shared_ptr<domain::ISecurityPolicyService> policies,
                                                    std::shared_ptr<domain::IMFAService> mfa);
// The LDAP federations and their group mappers (REST through the in-process
// path).
std::shared_ptr<IHandler> MakeLdapV2Handler(std::shared_ptr<domain::ILdapService> ldap);

// The open-API key set and token check (REST in process, both routes
// public); `key` is the signing key loaded at start.
std::shared_ptr<IHandler> MakeOpenapiHandler(std::shared_ptr<domain::IOpenApiService> openApi,
                                             std::shared_ptr<const openapi::SigningKey> key);

// Client applications' webhooks and their delivery records (REST in process).
std::shared_ptr<IHandler> MakeWebhookHandler(std::shared_ptr<domain::IWebhookService> webhooks);

// The audit log API, both versions (REST through the gRPC server's in-process path).
// A null service (auditing off) makes its methods refuse; the client records
// the identity server's page events.
// `exports` bounds the exports running at once (see config::AuditExports).
std::shared_ptr<IHandler> MakeAuditHandler(std::shared_ptr<domain::IAuditQueryService> audits,
                                           std::shared_ptr<auditsdk::v1alpha1::types::AuditInterface> client,
                                           const config::AuditExports& exports);

// OIDC client applications of other web applications (REST in process).
std::shared_ptr<IHandler> MakeClientHandler(std::shared_ptr<domain::IClientService> clients);

// The identity server's event intake: starts its event router over `users`,
// publishing user events on `events`, confirming deletions and registrations
// with `identity`, and reads the shared secret and the event window from the
// environment.
std::shared_ptr<IHandler> MakeKeycloakEventHandler(const config::KeycloakConfig& keycloak,
                                                   std::shared_ptr<domain::IUserService> users,
                                                   std::shared_ptr<domain::WebhookPublisher> events,
                                                   std::shared_ptr<keycloak::KeycloakInterface> identity);

// The feature-gate list (REST in process).
std::shared_ptr<IHandler> MakeFeatureGateHandler(std::shared_ptr<domain::IFeatureGateService> gates);

// Verification codes and template messages by SMS (REST in process).
std::shared_ptr<IHandler> MakeSMSHandler(std::shared_ptr<domain::ISmsService> sms,
                                         std::shared_ptr<domain::IUserService> users);

// The OIDC facade (REST in process); `verify` admits the readers of the
// product client's settings.
std::shared_ptr<IHandler> MakeOIDCHandler(const config::Config& conf, std::shared_ptr<domain::IOIDCService> oidc,
                                          std::shared_ptr<domain::IAuthzVerifyService> verify);

// External OIDC identity providers and their discovery import (REST in
// process); the redirect and discovery addresses come from `conf`.
std::shared_ptr<IHandler> MakeIDPHandler(const config::Config& conf, std::shared_ptr<domain::IIDPService> idps);

// The enterprise-messaging OAuth2 provider (REST in process); its redirect
// domain comes from `conf`.
std::shared_ptr<IHandler> MakeOauth2Handler(const config::Config& conf,
                                            std::shared_ptr<domain::IOauth2Service> oauth2);

// The appearance settings (REST in process). Each reads its start-up files
// under fixturePath and has its store create the missing rows; a missing or
// unreadable file, or a failing store, ends the process.
std::shared_ptr<IHandler> MakeTopNavHandler(const config::Config& conf, std::shared_ptr<domain::ITopNavService> topNav);
std::shared_ptr<IHandler> MakeLoginPageHandler(const config::Config& conf,
                                               std::shared_ptr<domain::ILoginPageService> pages);
std::shared_ptr<IHandler> MakeThemeHandler(const config::Config& conf, std::shared_ptr<domain::IThemeService> themes);
// The about page (REST in process); loads its two lists from fixturePath.
std::shared_ptr<IHandler> MakeAboutHandler(const config::Config& conf, std::shared_ptr<domain::IAboutService> about);

}  // namespace orvane::apiserver::handler
