#include "internal/service/services.h"
#include "internal/service/audit_query_service.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "internal/domain/lookup_tables.h"
#include "internal/infra/keycloak/settings_env.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/browser_address.h"
#include "internal/infra/utils/smtp_password_cipher.h"
#include "internal/repository/access_token_db.h"
#include "internal/repository/audit_db.h"
#include "internal/repository/ldap_lease_db.h"
#include "internal/repository/member_records_db.h"
#include "internal/repository/login_page_db.h"
#include "internal/repository/theme_db.h"
#include "internal/repository/top_nav_db.h"
#include "internal/service/about_service.h"
#include "internal/service/theme_service.h"
#include "internal/repository/access_token_records.h"
#include "internal/authz/authz_cache_mem.h"
#include "internal/repository/certify_db.h"
#include "internal/repository/client_keycloak.h"
#include "internal/repository/cluster_mem.h"
#include "internal/repository/distributed_lock_db.h"
#include "internal/repository/feature_gate_mem.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/folder_db.h"
#include "internal/repository/group_keycloak.h"
#include "internal/repository/idp_keycloak.h"
#include "internal/repository/account_lockout_policy_keycloak.h"
#include "internal/repository/ldap_keycloak.h"
#include "internal/repository/login_keycloak.h"
#include "internal/repository/logout_policy_db.h"
#include "internal/repository/members_roles_db.h"
#include "internal/repository/message_db.h"
#include "internal/repository/mfa_keycloak.h"
#include "internal/repository/oauth2_keycloak.h"
#include "internal/repository/oidc_keycloak.h"
#include "internal/repository/orvane_config_kubeclient.h"
#include "internal/repository/product_nav_mem.h"
#include "internal/repository/qproduct_resource_permission_cache_mem.h"
#include "internal/repository/qproduct_version_mem.h"
#include "internal/repository/resource_cache_mem.h"
#include "internal/repository/role_db.h"
#include "internal/repository/security_policy_keycloak.h"
#include "internal/repository/session_limit_db.h"
#include "internal/repository/sms_db.h"
#include "internal/repository/smtp_setting_keycloak.h"
#include "internal/repository/ssh_db.h"
#include "internal/repository/user_info_db.h"
#include "internal/repository/user_keycloak.h"
#include "internal/repository/webhook_db.h"
#include "internal/repository/workspace_resource_db.h"
#include "internal/service/authz_verify.h"
#include "internal/service/client_service.h"
#include "internal/service/distributed_lock.h"
#include "internal/service/feature_gate_service.h"
#include "internal/service/folder_service.h"
#include "internal/service/group_service.h"
#include "internal/service/idp_service.h"
#include "internal/service/init_admin.h"
#include "internal/service/ldap_service.h"
#include "internal/service/login_service.h"
#include "internal/service/member_guard.h"
#include "internal/service/member_life_service.h"
#include "internal/service/member_sync.h"
#include "internal/service/message_service.h"
#include "internal/service/mfa_service.h"
#include "internal/service/account_groups.h"
#include "internal/service/oauth2_service.h"
#include "internal/service/oidc_service.h"
#include "internal/service/openapi_service.h"
#include "internal/service/orvane_config_service.h"
#include "internal/service/product_nav_service.h"
#include "internal/service/qproduct_service.h"
#include "internal/service/user_certify_service.h"
#include "internal/service/resource_service.h"
#include "internal/service/role_service.h"
#include "internal/service/security_policy_service.h"
#include "internal/service/smtp_setting_service.h"
#include "internal/service/sms_service.h"
#include "internal/service/ssh_service.h"
#include "internal/service/user_service.h"
#include "internal/service/webhook_service/webhook_service.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/rest_config.h"

namespace orvane::service {
namespace {

// Every informer of a factory shares one token bucket with both clientsets.
constexpr float kKubeQPS = 500;
constexpr int kKubeBurst = 200;

// "[a b c]" of the informers that did not sync; their count.
std::pair<int, std::string> NotSynced(const std::map<std::string, bool>& synced) {
  int n = 0;
  std::string names;
  for (const auto& [type, ok] : synced) {
    if (ok) continue;
    names += (n++ ? " " : "") + type;
  }
  return {n, "[" + names + "]"};
}

std::string Names(const std::map<std::string, bool>& synced) {
  std::string names;
  for (const auto& [type, ok] : synced) names += (names.empty() ? "" : " ") + type;
  return "[" + names + "]";
}

// Sleeps for `d` unless `stop` fires first; false when it fired.
bool Sleep(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// The test mail's extra certificate authorities for the mail server
// (ORVANE_SMTP_CA_FILE, a PEM bundle); the system roots are always trusted.
repository::SmtpTestOptions SmtpTestOptionsFromEnvironment() {
  repository::SmtpTestOptions options;
  if (const char* ca = std::getenv("ORVANE_SMTP_CA_FILE"); ca != nullptr && *ca != '\0') options.trust.ca_file = ca;
  return options;
}

// The settings of the member clean-up: the interval of the comparison with
// the identity server, and how long an account's state is trusted before a
// request with its token reads it again (the longest a token of an account
// deleted or disabled in the identity server stays honoured when no event
// reported the change).
constexpr char kMemberSyncIntervalEnv[] = "ORVANE_MEMBER_SYNC_INTERVAL_SECONDS";
constexpr int64_t kDefaultMemberSyncIntervalSeconds = 60;
constexpr char kAccountStateSecondsEnv[] = "ORVANE_ACCOUNT_STATE_SECONDS";
constexpr int64_t kDefaultAccountStateSeconds = 2;

// A whole number of seconds from the environment; the default when unset,
// not a number, or not positive (logged).
std::chrono::seconds SecondsFromEnvironment(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::chrono::seconds(fallback);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0) {
    log::Warnf("%s is not a positive number of seconds: %d is used", name, fallback);
    return std::chrono::seconds(fallback);
  }
  return std::chrono::seconds(value);
}

}  // namespace

Services::~Services() {
  clusterWait_.request_stop();
  if (clusterWait_.joinable()) clusterWait_.join();
}

// How many member changes of one process hold their member lock at once.
constexpr int64_t kMemberLockConnections = 8;

std::shared_ptr<Services> NewServices(const config::Config& conf) {
  auto s = std::make_shared<Services>();
  const bool tracing = conf.telemetry.tracing.enabled;

  log::Debug("init database");
  auto main_db = db::New(conf.database, tracing);
  if (!main_db) log::Fatalw("create apiserver database failed", "error", main_db.error());
  s->ApiserverDatabase = *main_db;
  s->AuditDBEnabled = conf.auditEnabled;
  if (conf.auditEnabled) {
    auto audit_db = db::New(conf.auditDatabase, tracing);
    if (!audit_db) log::Fatalw("create audit database failed", "error", audit_db.error());
    s->AuditDatabase = *audit_db;
  }

  log::Debug("init kubeclients and informers");
  auto kube_conf = kube::BuildConfigFromFlags(conf.kubeConfig.masterUrl, conf.kubeConfig.kubeConfig);
  if (!kube_conf) log::Fatalw("build kube conf failed", "error", kube_conf.error());
  kube_conf->qps = kKubeQPS;
  kube_conf->burst = kKubeBurst;
  kube_conf->rate_limiter = kube::NewTokenBucketRateLimiter(kKubeQPS, kKubeBurst);
  auto orvane_client = crd::client::Clientset::NewForConfig(*kube_conf);
  if (!orvane_client) log::Fatalw("create orvaneClient clientset failed", "error", orvane_client.error());
  s->orvaneClient = *orvane_client;
  auto lodmir_client = lodmir::client::Clientset::NewForConfig(*kube_conf);
  if (!lodmir_client) log::Fatalw("create lodmir clientset failed", "error", lodmir_client.error());
  s->lodmirClient = *lodmir_client;
  s->OrvaneInformerFactory = crd::client::informers::NewSharedInformerFactoryWithOptions(s->orvaneClient, {});
  s->LodmirInformerFactory = lodmir::client::informers::NewSharedInformerFactoryWithOptions(s->lodmirClient, {});

  log::Debug("create keycloak");
  auto kc_settings = keycloak::SettingsFromEnvironment();
  if (!kc_settings) log::Fatalw("create keycloak client failed", "error", kc_settings.error());
  // The product client hands codes only to the console's own addresses
  // (never the settings' wildcard default).
  auto console = utils::CallbackAllowList::Create(utils::ConsoleAddressesFromEnvironment());
  if (!console) log::Fatalw("create keycloak client failed", "error", console.error());
  kc_settings->clientRedirectURIs = console->RedirectPatterns();
  auto kc = keycloak::NewKeycloakClient(conf.keycloak, *kc_settings);
  if (!kc) log::Fatalw("create keycloak client failed", "error", kc.error());
  s->Keycloak = *kc;
  // The key of the stored SMTP passwords; without one, none can be stored.
  auto smtp_password_cipher = utils::SmtpPasswordCipherFromEnvironment();

  // Repositories, in construction order (main handle = ApiserverDatabase,
  // client = Keycloak, factory = OrvaneInformerFactory):
  s->FolderAuthzRepo = std::make_shared<repository::FolderAuthzDBRepository>(s->ApiserverDatabase);
  auto user_repo = std::make_shared<repository::UserKeycloak>(s->Keycloak, conf.keycloak);
  auto message_repo = std::make_shared<repository::MessageDBRepository>(s->ApiserverDatabase);
  s->RoleRepo = std::make_shared<repository::RoleDBRepository>(s->ApiserverDatabase);
  s->AuthzCacheRepo = repository::NewAuthzCacheRepository(s->ApiserverDatabase, s->orvaneClient,
                                                          s->OrvaneInformerFactory);
  s->ResourceCacheRepo = repository::NewResourceCacheStoreRepository(*s->OrvaneInformerFactory);
  s->FolderRepo = std::make_shared<repository::FolderDBRepository>(s->ApiserverDatabase);
  s->WorkspaceResourceRepo = std::make_shared<repository::WorkspaceResourceDBRepository>(s->ApiserverDatabase);
  s->AccessTokenRepo = std::make_shared<repository::AccessTokenDBRepository>(s->ApiserverDatabase);
  auto smtp_setting_repo =
      std::make_shared<repository::SmtpSettingKeycloak>(s->Keycloak, conf.keycloak, SmtpTestOptionsFromEnvironment());
  auto orvane_config_repo =
      repository::NewOrvaneConfigRepository(*s->OrvaneInformerFactory, s->orvaneClient, smtp_password_cipher);
  s->MembersRolesRepo = std::make_shared<repository::MembersRolesDBRepository>(s->ApiserverDatabase);
  s->ProductNavRepo = repository::NewProductNavStoreRepository(*s->OrvaneInformerFactory);
  auto client_repo = std::make_shared<repository::ClientKeycloakRepository>(
      s->Keycloak, conf.keycloak.orvaneClient.value_or(config::OrvaneClient{}));
  auto oidc_repo = std::make_shared<repository::OIDCKeycloak>(s->Keycloak, conf, kc_settings->trust);
  auto permission_cache = repository::NewQProductResourcePermissionCacheRepository(*s->OrvaneInformerFactory);
  s->PermissionCacheRepo = permission_cache;
  s->afterInformersSynced_.push_back([permission_cache] { permission_cache->refresh(); });
  s->GroupRepo = std::make_shared<repository::GroupKeycloak>(s->Keycloak);
  s->ClusterMemRepo = repository::NewClusterMemRepository(*s->LodmirInformerFactory);
  s->QProductVersionRepo = repository::NewQProductVersionRepository(*s->OrvaneInformerFactory);
  auto webhook_repo = std::make_shared<repository::WebhookDBRepository>(s->ApiserverDatabase);
  auto login_repo =
      std::make_shared<repository::LoginKeycloakRepository>(s->Keycloak, conf.keycloak, kc_settings->trust);
  auto webhook_record_repo =
      std::make_shared<repository::WebhookRecordDBRepository>(s->ApiserverDatabase, conf.webhook.day);
  auto lock_repo = std::make_shared<repository::DistributedLockDBRepository>(s->ApiserverDatabase);
  auto ldap_repo = std::make_shared<repository::LdapKeycloak>(s->Keycloak, conf.ldap);
  s->FeatureGateRepo = repository::NewFeatureGateRepository(conf);
  auto mfa_repo = std::make_shared<repository::MFAKeycloak>(s->Keycloak);
  auto security_policy_repo = std::make_shared<repository::SecurityPolicyKeycloak>(s->Keycloak, conf.keycloak);
  auto account_lockout_policy_repo =
      std::make_shared<repository::AccountLockoutPolicyKeycloak>(s->Keycloak, conf.keycloak);
  auto logout_policy_repo = std::make_shared<repository::LogoutPolicyDBRepository>(s->ApiserverDatabase);
  auto session_limit_repo = std::make_shared<repository::SessionLimitDBRepository>(s->ApiserverDatabase);
  auto ssh_repo = std::make_shared<repository::SSHDBRepository>(s->ApiserverDatabase);
  auto certify_repo =
      std::make_shared<repository::UserCertifyDBRepository>(s->ApiserverDatabase, CertifyDataCipher(conf));
  auto sms_repo = std::make_shared<repository::SmsRepository>(s->ApiserverDatabase, conf.smsConfig);
  s->UserInfoRepo = std::make_shared<repository::UserInfoDBRepository>(s->ApiserverDatabase);

  // Services, in construction order: User, QProduct, ProductNav, TopNav,
  // Group, Message, MessagePublisher, LoginPage, SmtpSetting, Role, About,
  // The open-API key is read once; the token verifier shares it.
  auto open_api_key = openapi::SigningKey::GenJwk(conf.fixturePath + "/openapi/jwk.pem");
  if (!open_api_key) log::Fatalw("init openapi jwk failed", "error", open_api_key.error());
  s->OpenApiKey = *open_api_key;
  s->OpenApiTokenRecords = std::make_shared<repository::AccessTokenRecords>(s->AccessTokenRepo, user_repo);
  // One lock per member id, shared by every API server of the database:
  // the changes of one user or group take turns (see member_guard.h). The
  // lock rows are held on connections of their own: a change keeps its lock
  // transaction open while its work runs on the main pool, so requests that
  // wait for a member's lock can never take every connection its holder
  // needs. Waiters beyond this pool wait in the process, holding nothing.
  config::DBConfig member_lock_conf = conf.database;
  member_lock_conf.migrate = false;
  member_lock_conf.maxOpenConns = kMemberLockConnections;
  member_lock_conf.maxIdleConns = 2;
  auto member_lock_db = db::New(member_lock_conf, tracing);
  if (!member_lock_db) log::Fatalw("create member lock database failed", "error", member_lock_db.error());
  auto member_guard = std::make_shared<const MemberGuard>(
      std::make_shared<DistributedLockService>(
          std::make_shared<repository::DistributedLockDBRepository>(*member_lock_db)),
      user_repo, s->GroupRepo);
  // The caller's current groups, by id, for every permission check and
  // every kind of token: bindings hold the id of the group they were made
  // for, and a token's group names may be stale or another group's.
  auto group_ids = std::make_shared<const AccountGroups>(
      IdentityServerAccountGroups(s->Keycloak),
      SecondsFromEnvironment(kAccountStateSecondsEnv, kDefaultAccountStateSeconds));
  s->Memberships = group_ids;
  auto user_service = NewUserService(user_repo, message_repo, s->MembersRolesRepo, s->FolderAuthzRepo,
                                     s->AuthzCacheRepo, s->AccessTokenRepo, s->FolderRepo, s->FeatureGateRepo,
                                     s->UserInfoRepo, s->orvaneClient, conf.keycloak, s->OpenApiKey);
  user_service->Guard = member_guard;
  user_service->Groups = group_ids;
  s->User = user_service;
  s->QProduct = NewQProductMemService(*s->OrvaneInformerFactory);
  auto product_nav = std::make_shared<ProductNavService>(s->ProductNavRepo, s->AuthzCacheRepo);
  product_nav->Groups = group_ids;
  s->ProductNav = product_nav;
  s->TopNav = std::make_shared<TopNavService>(std::make_shared<repository::TopNavDBRepository>(s->ApiserverDatabase));
  auto group_service =
      NewGroupService(s->GroupRepo, s->MembersRolesRepo, s->FolderAuthzRepo, s->AuthzCacheRepo, s->orvaneClient);
  group_service->Guard = member_guard;
  group_service->Memberships = group_ids;
  s->Group = group_service;
  s->Message = std::make_shared<MessageService>(message_repo, orvane_config_repo);
  s->MessagePublisher = std::make_shared<MessagePublishService>(message_repo, user_repo);
  s->LoginPage =
      std::make_shared<LoginPageService>(std::make_shared<repository::LoginPageDBRepository>(s->ApiserverDatabase));
  s->SmtpSetting = NewSmtpSettingService(smtp_setting_repo, orvane_config_repo);
  s->Role = NewRoleService(s->orvaneClient, s->RoleRepo, s->MembersRolesRepo, s->FolderAuthzRepo,
                           s->PermissionCacheRepo, s->ProductNavRepo, s->QProductVersionRepo, s->FeatureGateRepo);
  s->About = std::make_shared<AboutService>(s->QProductVersionRepo, s->ProductNavRepo);
  auto authz_verify = NewAuthzVerifyService(s->AuthzCacheRepo, s->orvaneClient, s->FolderAuthzRepo);
  authz_verify->Groups = group_ids;
  s->AuthzVerify = authz_verify;
  auto folder_service = NewFolderService(s->FolderRepo, s->FolderAuthzRepo, s->WorkspaceResourceRepo,
                                         s->AuthzCacheRepo, s->ResourceCacheRepo, s->orvaneClient, user_repo,
                                         s->GroupRepo);
  folder_service->Guard = member_guard;
  s->Folder = folder_service;
  s->SecurityPolicy = NewSecurityPolicyService(security_policy_repo, account_lockout_policy_repo, logout_policy_repo,
                                               session_limit_repo);
  s->Ldap = NewLdapService(ldap_repo, LdapLockOver(std::make_shared<repository::LdapLeaseDB>(s->ApiserverDatabase)));
  s->Oauth2 = std::make_shared<Oauth2Service>(std::make_shared<repository::Oauth2Keycloak>(s->Keycloak),
                                              std::make_shared<DistributedLockService>(lock_repo));
  s->Resource = NewResourceService(s->WorkspaceResourceRepo, s->FolderRepo, s->AuthzCacheRepo, s->ResourceCacheRepo,
                                   s->orvaneClient, s->ClusterMemRepo);
  if (s->AuditDatabase) {
    s->AuditOrvane = std::make_shared<AuditQueryService>(
        std::make_shared<repository::AuditOrvaneDBRepository>(s->AuditDatabase),
        std::make_shared<repository::AuditCommonDBRepository>(s->AuditDatabase), s->ProductNavRepo);
  }
  s->IDP = std::make_shared<IDPService>(std::make_shared<repository::IDPKeycloak>(s->Keycloak),
                                        std::make_shared<DistributedLockService>(lock_repo));
  s->OpenApi = std::make_shared<OpenApiService>(s->AccessTokenRepo);
  s->Client = NewClientService(client_repo, webhook_repo);
  s->orvaneConfigWatcher_ = NewOrvaneConfigService(*s->OrvaneInformerFactory, smtp_setting_repo, orvane_config_repo);
  s->OIDC = NewOIDCService(oidc_repo);
  s->Theme = std::make_shared<ThemeService>(std::make_shared<repository::ThemeDBRepository>(
      s->ApiserverDatabase, static_cast<size_t>(std::max<int64_t>(conf.appearance.maxThemeBytes, 0))));
  {
    webhook_service::NotificatorOptions webhook_options;
    webhook_options.allowedHosts = conf.webhook.allowedHosts;
    if (conf.webhook.queuePerWebhook > 0) webhook_options.queues.perWebhook = conf.webhook.queuePerWebhook;
    if (conf.webhook.sendersPerWebhook > 0) {
      webhook_options.queues.sendersPerWebhook = static_cast<int>(conf.webhook.sendersPerWebhook);
    }
    if (conf.webhook.sendersPerClient > 0) {
      webhook_options.queues.sendersPerClient = static_cast<int>(conf.webhook.sendersPerClient);
    }
    if (conf.webhook.slowAfterMs > 0) {
      webhook_options.queues.slowAfter = std::chrono::milliseconds(conf.webhook.slowAfterMs);
    }
    if (conf.webhook.slowSenders > 0) {
      webhook_options.queues.slowSenders = static_cast<int>(conf.webhook.slowSenders);
    }
    s->Webhook = webhook_service::NewWebhookService(webhook_repo, webhook_record_repo, std::move(webhook_options));
  }
  s->Login = NewLoginService(login_repo);
  s->DistributedLock = std::make_shared<DistributedLockService>(lock_repo);
  s->FeatureGate = std::make_shared<FeatureGateService>(s->FeatureGateRepo);
  s->MFA = NewMFAService(mfa_repo);
  auto ssh_service = std::make_shared<SSHService>(ssh_repo);
  ssh_service->Guard = member_guard;
  s->SSH = ssh_service;
  auto certify_service = NewUserCertifyService(conf, certify_repo);
  certify_service->Guard = member_guard;
  s->UserCertify = certify_service;
  s->MemberLife = std::make_shared<MemberLifeService>(MemberLifeDeps{.users = s->User,
                                                                     .bindings = s->MembersRolesRepo,
                                                                     .messages = message_repo,
                                                                     .triggers = s->AuthzCacheRepo,
                                                                     .ssh = s->SSH,
                                                                     .certify = s->UserCertify,
                                                                     .guard = member_guard});
  s->Sms = std::make_shared<SmsService>(sms_repo, user_repo);

  // Members deleted or disabled in the identity server itself: the account
  // states the token readers check, the clean-up the event intake and the
  // periodic comparison run (the API server starts the comparison).
  s->AccountStateCache =
      std::make_shared<AccountStates>(user_repo, SecondsFromEnvironment(kAccountStateSecondsEnv, kDefaultAccountStateSeconds));
  MemberCleanupStores cleanup_stores;
  cleanup_stores.MembersRoles = s->MembersRolesRepo;
  cleanup_stores.AuthzCache = s->AuthzCacheRepo;
  cleanup_stores.AccessTokens = s->AccessTokenRepo;
  cleanup_stores.SSHKeys = s->SSH;
  cleanup_stores.Certify = certify_repo;
  cleanup_stores.Messages = message_repo;
  cleanup_stores.Accounts = s->AccountStateCache;
  cleanup_stores.Memberships = group_ids;
  cleanup_stores.Guard = member_guard;
  s->MemberCleaner = std::make_shared<MemberCleanup>(std::move(cleanup_stores));
  s->MemberComparison = std::make_shared<MemberSync>(
      s->Keycloak, std::make_shared<repository::MemberRecordsDBRepository>(s->ApiserverDatabase), s->MemberCleaner,
      s->DistributedLock, SecondsFromEnvironment(kMemberSyncIntervalEnv, kDefaultMemberSyncIntervalSeconds));

  if (auto r = s->init(conf); !r) log::Fatalw("init services failed", "error", r.error());
  return s;
}

Result<void> Services::init(const config::Config& conf) {
  log::Debug("init keycloak");
  // Only the identity-server set-up runs under the start-up lock: replicas
  // that start together take turns here.
  // The administrator set-up runs under the same lock: replicas starting
  // together would otherwise both find no administrator and both create one.
  auto locked = DistributedLock->Transaction(Context::Background(), [this, &conf]() -> Result<void> {
    if (auto r = Keycloak->Init(); !r) return r;
    log::Debug("init admin");
    return InitOrvaneAdmin(*User, conf.keycloak, &AdminId);
  });
  if (!locked) return locked;

  log::Debug("add orvane client to keycloak internal");
  if (conf.keycloak.orvaneClient) domain::AddInternalClient(conf.keycloak.orvaneClient->clientId);

  log::Debug("sync member_id to member_role_folder table");
  return Folder->SyncEmptyMemberId(Context::Background());
}

Result<void> Services::runInformers() {
  OrvaneInformerFactory->Start();
  log::Info("wait informer caches synched ...");
  auto synced = OrvaneInformerFactory->WaitForCacheSync();
  if (auto [n, names] = NotSynced(synced); n > 0) {
    return Fail(gofmt::Sprintf("%d informers not started yet: %v", n, names));
  }
  for (const auto& build : afterInformersSynced_) build();

  // The container-management module may not be installed (yet): list its
  // clusters until that works, then start its informers.
  auto lodmir = lodmirClient;
  auto factory = LodmirInformerFactory;
  auto interval = clusterRetryInterval;
  clusterWait_ = std::jthread([lodmir, factory, interval](std::stop_token stop) {
    while (true) {
      auto list = lodmir->ClusterV1alpha1()->Clusters().List(Context::Background());
      if (list) break;
      log::Debug("wait cluster CRD ready");
      if (!Sleep(stop, interval)) return;
    }
    factory->Start();
    log::Info("cluster CRD ready");
    log::Info("wait lodmir informer caches synched ...");
    auto synced = factory->WaitForCacheSync(stop);
    if (auto [n, names] = NotSynced(synced); n > 0) {
      log::Errorf(" %d informers not started yet: %v", n, names);
    } else {
      log::Infof("informer caches is synced: %v", Names(synced));
    }
  });
  return Ok();
}

Result<void> Services::Close() {
  // The webhook workers drain and stop first: their deliveries are still
  // recorded in the main database.
  if (Webhook) Webhook->Shutdown();
  // The authorization cache's builds read the folder store: they end before
  // the database closes. (The other caches read informer caches only.)
  if (AuthzCacheRepo) AuthzCacheRepo->StopRefresh();
  if (ApiserverDatabase) ApiserverDatabase->Close();
  if (AuditDBEnabled && AuditDatabase) AuditDatabase->Close();
  return Ok();
}

}  // namespace orvane::service
