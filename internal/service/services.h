// The API server's service layer in one record: the database handles, the
// identity-server admin client, the custom-resource clients and informer
// factories, and one instance of every domain service. NewServices builds
// the whole graph by hand, once, and runs the start-up work (init) before
// the API server opens its listener.
//
// Subsystems add their repositories and services at their place in the
// construction order of services.cpp (the tables there), and their fields
// here in the order below.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "api/crd/client/informers/externalversions/factory.h"
#include "api/lodmir/crd/client/clientset/versioned/clientset.h"
#include "api/lodmir/crd/client/informers/externalversions/factory.h"
#include "internal/domain/about.h"
#include "internal/domain/access_token_repository.h"
#include "internal/domain/audit_store_service.h"
#include "internal/domain/authz_cache.h"
#include "internal/domain/authz_engine.h"
#include "internal/domain/authz_verify.h"
#include "internal/domain/client_service.h"
#include "internal/domain/cluster_cache.h"
#include "internal/domain/distributed_lock.h"
#include "internal/domain/feature_gate.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/domain/folder_repository.h"
#include "internal/domain/folder_service.h"
#include "internal/domain/group_repository.h"
#include "internal/domain/group_service.h"
#include "internal/domain/idp.h"
#include "internal/domain/ldap.h"
#include "internal/domain/login_page.h"
#include "internal/domain/login_service.h"
#include "internal/domain/message_service.h"
#include "internal/domain/mfa_service.h"
#include "internal/domain/oauth2.h"
#include "internal/domain/oidc_service.h"
#include "internal/domain/openapi_service.h"
#include "internal/domain/permission_cache.h"
#include "internal/domain/product_nav.h"
#include "internal/domain/product_nav_service.h"
#include "internal/domain/qproduct.h"
#include "internal/domain/qproduct_version.h"
#include "internal/domain/resource_cache.h"
#include "internal/domain/resource_service.h"
#include "internal/domain/role_repository.h"
#include "internal/domain/role_service.h"
#include "internal/domain/security_policy_service.h"
#include "internal/domain/smtp_setting_service.h"
#include "internal/domain/sms.h"
#include "internal/domain/ssh_service.h"
#include "internal/domain/theme.h"
#include "internal/domain/top_nav.h"
#include "internal/domain/user_certify_service.h"
#include "internal/domain/user_info_repository.h"
#include "internal/domain/user_service.h"
#include "internal/domain/webhook.h"
#include "internal/domain/workspace_resource_repository.h"
#include "internal/infra/config/config.h"
#include "internal/infra/db/db.h"
#include "internal/infra/keycloak/keycloak.h"
#include "pkg/base/result.h"

namespace orvane::openapi {
class SigningKey;
}  // namespace orvane::openapi

namespace orvane::service {
class MemberLifeService;
}  // namespace orvane::service

namespace orvane::utils {
class IOpenApiTokenRecords;
}  // namespace orvane::utils

namespace orvane::service {

class OrvaneConfigService;
class AccountStates;
class AccountGroups;
class MemberCleanup;
class MemberSync;

struct Services {
  db::DBPtr ApiserverDatabase;
  db::DBPtr AuditDatabase;  // null unless auditEnabled
  bool AuditDBEnabled = false;
  std::shared_ptr<keycloak::KeycloakClient> Keycloak;
  std::shared_ptr<crd::client::informers::SharedInformerFactory> OrvaneInformerFactory;
  std::shared_ptr<lodmir::client::informers::SharedInformerFactory> LodmirInformerFactory;
  std::shared_ptr<lodmir::client::Clientset> lodmirClient;
  // The orvane.io clientset, built once and shared by the repositories and
  // services that need it.
  std::shared_ptr<crd::client::Clientset> orvaneClient;

  // The stores and caches of the authorization data, shared by the services
  // built over them. The caches run refresh tasks from construction on; they
  // only register informer handlers, and runInformers starts the informers.
  std::shared_ptr<domain::IFolderAuthzRepository> FolderAuthzRepo;
  std::shared_ptr<domain::IRoleRepository> RoleRepo;
  std::shared_ptr<domain::IAuthzEngine> AuthzCacheRepo;
  std::shared_ptr<domain::IResourceCacheRepository> ResourceCacheRepo;
  std::shared_ptr<domain::IFolderRepository> FolderRepo;
  std::shared_ptr<domain::IWorkspaceResourceRepository> WorkspaceResourceRepo;
  std::shared_ptr<domain::IMembersRolesRepository> MembersRolesRepo;
  std::shared_ptr<domain::IProductNavRepository> ProductNavRepo;  // the product-navigation cache
  // The permission catalogue, fed by the QProductResourcePermissions informer.
  std::shared_ptr<domain::IPermissionCacheRepository> PermissionCacheRepo;
  // The identity server's groups, one store for the group and folder services.
  std::shared_ptr<domain::IGroupRepository> GroupRepo;
  std::shared_ptr<domain::ClusterMemRepository> ClusterMemRepo;
  std::shared_ptr<domain::IQProductVersionRepository> QProductVersionRepo;
  // The feature gates of the configuration; the user and role services take it.
  std::shared_ptr<domain::IFeatureGateRepository> FeatureGateRepo;
  std::shared_ptr<domain::IUserInfoRepository> UserInfoRepo;
  // The records of the personal access tokens and the open-API signing key
  // (fixturePath/openapi/jwk.pem, loaded once): the user service issues
  // tokens with the key, and the token verifier checks them against both.
  std::shared_ptr<domain::IAccessTokenRepository> AccessTokenRepo;
  std::shared_ptr<const openapi::SigningKey> OpenApiKey;
  // What the token verifier reads of an open-API token's record: the record
  // itself on every check, and its owner's groups as they stand now.
  std::shared_ptr<utils::IOpenApiTokenRecords> OpenApiTokenRecords;

  // The domain services, in construction order:
  std::shared_ptr<domain::IUserService> User;
  std::shared_ptr<domain::IQProductService> QProduct;
  std::shared_ptr<domain::IProductNavService> ProductNav;
  std::shared_ptr<domain::ITopNavService> TopNav;
  std::shared_ptr<domain::ILoginPageService> LoginPage;
  std::shared_ptr<domain::IGroupService> Group;
  std::shared_ptr<domain::ISmtpSettingService> SmtpSetting;
  std::shared_ptr<domain::IMessageService> Message;
  std::shared_ptr<domain::IMessagePublishService> MessagePublisher;
  std::shared_ptr<domain::IRoleService> Role;
  std::shared_ptr<domain::IAboutService> About;
  std::shared_ptr<domain::IAuthzVerifyService> AuthzVerify;
  std::shared_ptr<domain::IFolderService> Folder;
  std::shared_ptr<domain::ISecurityPolicyService> SecurityPolicy;
  // The LDAP federations and their group mappers, kept in the identity server.
  std::shared_ptr<domain::ILdapService> Ldap;
  std::shared_ptr<domain::IResourceService> Resource;
  // The audit log's reads and retention; null unless auditEnabled.
  std::shared_ptr<domain::IAuditQueryService> AuditOrvane;
  // The external OIDC identity providers, kept in the identity server.
  std::shared_ptr<domain::IIDPService> IDP;
  std::shared_ptr<domain::IOpenApiService> OpenApi;
  // The client applications, over the identity server and the webhook store.
  std::shared_ptr<domain::IClientService> Client;
  std::shared_ptr<domain::IOIDCService> OIDC;
  std::shared_ptr<domain::IThemeService> Theme;
  // The webhooks, their delivery notificator and the daily record pruning.
  std::shared_ptr<domain::IWebhookService> Webhook;
  std::shared_ptr<domain::ILoginService> Login;
  std::shared_ptr<domain::IDistributedLockService> DistributedLock;
  // The enterprise-messaging OAuth2 provider, kept in the identity server.
  std::shared_ptr<domain::IOauth2Service> Oauth2;
  std::shared_ptr<domain::IFeatureGateService> FeatureGate;
  std::shared_ptr<domain::IMFAService> MFA;
  std::shared_ptr<domain::ISSHService> SSH;
  // Real-name certification (the platform client only when the feature is on).
  std::shared_ptr<domain::IUserCertifyService> UserCertify;
  std::shared_ptr<domain::ISmsService> Sms;
  // Deletes, disables and clean-ups of users and groups, each under the
  // member's lock.
  std::shared_ptr<MemberLifeService> MemberLife;
  // Members deleted or disabled in the identity server itself: the account
  // states every token reader checks, the clean-up the event intake runs,
  // and the periodic comparison that catches missed events (started by the
  // API server once it serves).
  std::shared_ptr<AccountStates> AccountStateCache;
  std::shared_ptr<const AccountGroups> Memberships;  // the accounts' current groups, for the permission checks
  std::shared_ptr<MemberCleanup> MemberCleaner;
  std::shared_ptr<MemberSync> MemberComparison;
  // The configured administrator's account id, once the start-up set-up
  // found or made it (empty otherwise): readiness waits for its role.
  std::string AdminId;

  Services() = default;
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The start-up work: the identity-server set-up and the administrator
  // under the start-up lock, the internal client, the member-id repair.
  Result<void> init(const config::Config& conf);
  // Starts the orvane.io informers and waits for their caches; then starts
  // the wait for the container-management cluster kind in the background.
  // Fails with "%d informers not started yet: %v".
  Result<void> runInformers();
  // Stops the webhook workers and the authorization cache's refresh tasks
  // (which read the folder store), then closes the main and the audit
  // database.
  Result<void> Close();

  // How long the cluster wait sleeps between two failed lists (60 s).
  std::chrono::milliseconds clusterRetryInterval{std::chrono::seconds(60)};

 private:
  friend std::shared_ptr<Services> NewServices(const config::Config& conf);
  // The platform configuration watcher: kept in no public field, owned here
  // so that its task ends with the registry.
  std::shared_ptr<OrvaneConfigService> orvaneConfigWatcher_;
  // Snapshots built from the informers' first lists once those have
  // synced, whether or not any object arrived (an empty list sends no
  // event).
  std::vector<std::function<void()>> afterInformersSynced_;
  std::jthread clusterWait_;
};

// Builds the registry from the configuration. Never returns a failure:
// every failure of construction or start-up work is logged at fatal level
// ("create apiserver database failed", "build kube conf failed", ..., "init
// services failed") and ends the process.
std::shared_ptr<Services> NewServices(const config::Config& conf);

}  // namespace orvane::service
