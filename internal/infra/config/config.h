// The configuration records of the three processes and their loader.
//
// Each process reads one YAML file at start. The API server and the controller
// manager share `Config`; the audit server has `AuditConfig`. Member names are
// the YAML keys exactly (case-sensitive); a key the file lacks keeps the zero
// value of its type, and keys that match no member are ignored. A few keys are
// overridden from the environment (see Init).
//
//   auto cfg = config::Init("/etc/orvane/config.yaml", "sql");
//   if (!cfg) return Fail(gofmt::Sprintf("config init failed: %v", cfg.error()));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::config {

// The `log` section: settings of the process logger.
struct LogConfig {
  std::string level;    // lowest level written outside debug mode
  std::string encoder;  // "json" selects JSON lines, anything else the console layout
  std::optional<std::string> filePath;  // present: also write to this file, rotated
  int64_t fileMaxSize = 0;              // megabytes before rotation
  int64_t fileMaxBackups = 0;           // rotated files kept
  int64_t fileMaxAges = 0;              // days a rotated file is kept
  bool compress = false;                // gzip rotated files
};

// The `database` and `auditDatabase` sections.
struct DBConfig {
  bool debug = false;  // statement logging; always set from the top-level `debug`
  std::string driver;
  std::string accessType;
  std::string dsn;  // may hold a password: never log it
  int64_t maxOpenConns = 0;
  int64_t maxIdleConns = 0;
  int64_t connMaxLifetimeSeconds = 0;
  int64_t connMaxIdleSeconds = 0;
  std::string sqlPath;  // migration directory; set by the loader when `migrate`
  bool migrate = false;
};

// `keycloak.orvaneClient`: the product's own OIDC client in the product realm.
struct OrvaneClient {
  std::string clientId;
  // The client's secret. Never read from the file: it is filled at start from
  // the identity server.
  std::string clientSecret;
};

// `keycloak.orvaneRealmRepresentation`: how the product realm is set up.
struct OrvaneRealmRepresentation {
  std::string realm;
  std::vector<std::string> supportedLocales;
  std::string defaultLocale;
  std::map<std::string, std::string> attributes;
  std::string defaultRealmTheme;
};

inline constexpr int64_t kDefaultKeycloakRequestTimeoutSeconds = 10;

// The `keycloak` section: the identity server.
struct KeycloakConfig {
  std::string url;
  std::string adminUsername;  // ADMIN_USERNAME overrides
  std::string adminPassword;  // ADMIN_PASSWORD overrides; never log it
  std::optional<OrvaneClient> orvaneClient;
  std::optional<OrvaneRealmRepresentation> orvaneRealmRepresentation;
  // How long one call to the identity server (admin logins included) may
  // take, connecting included; zero or less means the default.
  int64_t requestTimeoutSeconds = kDefaultKeycloakRequestTimeoutSeconds;
};

// The `kubeConfig` section: both empty means the in-cluster configuration.
struct KubernetesConfig {
  std::string masterUrl;
  std::string kubeConfig;  // path of a kubeconfig file
};

// The `ldap` section: defaults of a new LDAP federation, handed to the
// identity server as they are.
struct LdapConfig {
  std::string enable;
  std::string priority;
  std::string changedSyncPeriod;
  std::string cachePolicy;
  std::string batchSizeForSync;
  std::string importEnabled;
  std::string syncRegistrations;
  std::string authType;
  std::string searchScope;
  std::string validatePasswordPolicy;
  std::string trustEmail;
  std::string useTrustStoreSpi;
  std::string connectionPooling;
  std::string pagination;
  std::string allowKerberosAuthentication;
  std::string debug;
  std::string useKerberosForPasswordAuthentication;
  std::string readTimeout;
  std::string connectionTimeout;
  std::string editMode;
  std::string usernameLDAPAttributeLdap;
  std::string rdnLDAPAttributeLdap;
  std::string uuidLdapAttributeLdap;
  std::string usernameLDAPAttributeAD;
  std::string rdnLDAPAttributeAD;
  std::string uuidLdapAttributeAD;
};

// `userCertify.alipay`: the face-verification service.
struct AliConfig {
  std::string appID;
  std::string appPrivateKey;  // never log it
  std::string alipayPublicKey;
  bool isProduction = false;
  std::string notifyHost;
  // The gateway the calls go to; empty: the production or sandbox gateway.
  std::string gatewayUrl;
  int64_t timeoutSeconds = 0;  // each platform call; 0 or less: 10
};

// What one client may hold of a server and send it, under `limits` of the
// server's section. 0 or less: the default named.
struct ClientLimits {
  // Bodies of requests without credentials and of the sign-in routes: 64 KiB.
  int64_t publicBodyBytes = 0;
  // Connections served at once: 4096; from one client address: 256.
  int64_t maxConnections = 0;
  int64_t maxConnectionsPerClient = 0;
  // The time a new connection has to show its protocol: 5000 ms; the time a
  // request's header may take: 10000 ms.
  int64_t protocolTimeoutMs = 0;
  int64_t headerTimeoutMs = 0;
  // The rate a body must keep after a grace of 10 s: 4096 bytes a second.
  int64_t minBodyBytesPerSecond = 0;
  // gRPC calls open at once on one connection: 100.
  int64_t grpcMaxConcurrentStreams = 0;
  // The proxies in front of the server (addresses and CIDR blocks): only
  // from these are X-Forwarded-For and X-Real-Ip believed. None: every
  // connection's peer is the client.
  std::vector<std::string> trustedProxies;
  // gRPC calls one connection may end early within a second (streams reset
  // before their answer, or without a message): 200; beyond, the connection
  // is closed with GOAWAY.
  int64_t grpcMaxResetStreamsPerSecond = 0;
  // Read so that older files still load; it has no effect: the stream
  // bounds above always hold, judged on every gRPC client's frames by the
  // port's own HTTP/2 layer before a call starts (it used to turn off a
  // frame relay in front of gRPC's own server, which no longer serves the
  // port). false is logged as a warning.
  bool grpcFrameWatch = true;
};

struct APIServerConfig {
  int64_t port = 0;  // APISERVER_PORT overrides
  ClientLimits limits;
};

struct AuditServerConfig {
  int64_t port = 0;  // AUDITSERVER_PORT overrides
  // The bearer token every caller of the two intakes presents. Best given
  // by AUDITSERVER_TOKEN rather than the file; the server does not start
  // without one.
  std::string token;
  // Caps of one Kubernetes-audit request: its decompressed bytes (and its
  // compressed body) and its events. 0: 64 MiB and 50000.
  int64_t kubeMaxBytes = 0;
  int64_t kubeMaxEvents = 0;
  ClientLimits limits;
};

struct OIDCProvider {
  std::string master;
  std::string orvane;  // issuer URL of the product realm
};

struct IngressLabel {
  std::string app;
  std::string istio;
};

struct Istio {
  // The YAML key is `namespace`, a reserved word here.
  std::string namespace_;
  IngressLabel ingressLabel;
};

struct Tracing {
  bool enabled = false;
};

struct Metrics {
  bool enabled = false;
  std::string path;
  int64_t port = 0;
};

struct Telemetry {
  Tracing tracing;
  Metrics metrics;
};

struct Webhook {
  int64_t day = 0;  // delivery records older than this many days are pruned (0 or less: 7)
  // Host names and addresses or CIDR blocks webhooks may reach although they
  // are loopback, link-local or private ("hooks.internal", "10.1.0.0/16").
  std::vector<std::string> allowedHosts;
  // Deliveries one webhook may have waiting; more are dropped, with a
  // delivery record saying so (0 or less: 500).
  int64_t queuePerWebhook = 0;
  // Deliveries under way at once to one webhook and to the webhooks of one
  // client, out of the 10 senders (0 or less: 3 and 5).
  int64_t sendersPerWebhook = 0;
  int64_t sendersPerClient = 0;
  // A delivery under way this long is slow, and so is its client until one
  // of its deliveries ends sooner (0 or less: 1000 ms). Slow deliveries hold
  // at most slowSenders of the senders together (0 or less: 5; always below
  // the 10): past that, while other clients wait, the newest are stopped.
  int64_t slowAfterMs = 0;
  int64_t slowSenders = 0;
};

struct Appearance {
  // The longest platform style sheet, login-page style sheet or footer an
  // administrator may store, in bytes (0 or less: 1 MiB, as the images).
  int64_t maxThemeBytes = 0;
};

// The API server's audit exports.
struct AuditExports {
  // Exports running at once (0 or less: 2); one more waits up to
  // exportWaitSeconds for a turn (negative: 10), then is answered 429.
  int64_t maxConcurrentExports = 0;
  int64_t exportWaitSeconds = -1;
  // Where workbooks are written before they are sent (files of mode 0600,
  // removed after); empty: the system's temporary directory.
  std::string exportTempDir;
};

struct UserCertify {
  bool enabled = false;
  std::optional<AliConfig> alipay;
  // The key that seals real names and identity-card numbers at rest: 64 hex
  // digits or the base64 of 32 bytes (ORVANE_CERTIFY_DATA_KEY overrides).
  // No built-in value: without it nothing of a certification is stored.
  std::string dataKey;  // never log it
};

struct AliyunConfig {
  std::string endpoint;
  std::string accessKeyId;
  std::string accessKeySecret;  // never log it
  std::string signName;
};

struct SMSConfig {
  std::optional<AliyunConfig> aliyun;
  int64_t maxDailyVerificationCount = 0;
  // Verification codes one phone number may receive per day; 0 or less: the
  // per-user limit.
  int64_t maxDailyVerificationCountPerPhone = 0;
};

struct AutoClean {
  std::string kube;    // five-field cron specification
  std::string orvane;  // five-field cron specification
};

struct RecordFilingUrl {
  std::string icp;
  std::string police;
};

// The file of the API server and of the controller manager.
struct Config {
  bool debug = false;
  LogConfig log;
  std::optional<APIServerConfig> apiServer;
  std::string fixturePath;
  bool auditEnabled = false;
  DBConfig database;
  DBConfig auditDatabase;
  KeycloakConfig keycloak;
  OIDCProvider oidcProvider;
  KubernetesConfig kubeConfig;
  LdapConfig ldap;
  Istio istio;
  RecordFilingUrl recordFilingUrl;
  Telemetry telemetry;
  Webhook webhook;
  Appearance appearance;
  AuditExports audit;
  std::string userIsolationMode;  // "Folder" or "Default"
  std::vector<std::string> featureGates;
  bool navigatorVisibleDependency = false;
  bool requireSSL = false;
  UserCertify userCertify;
  SMSConfig smsConfig;

  // Checks that fixturePath names an existing directory (links followed).
  // Errors: the lookup error ("stat <path>: ..."), or "<name> is not dir"
  // with the path's last element.
  Result<void> Validate() const;
};

// The file of the audit server.
struct AuditConfig {
  bool debug = false;
  LogConfig log;
  std::string fixturePath;
  std::optional<AuditServerConfig> auditServer;
  DBConfig auditDatabase;
  AutoClean autoClean;
  KubernetesConfig kubeConfig;
  Telemetry telemetry;

  // The same check as Config::Validate.
  Result<void> Validate() const;
};

// Loads the file at configPath (API server, controller manager). sqlPath is
// the migration directory below fixturePath ("sql"). Environment overrides:
// APISERVER_PORT and ALIPAY_* inside sections the file has;
// ORVANE_DATABASE_DSN, AUDIT_DATABASE_DSN, ADMIN_USERNAME, ADMIN_PASSWORD when
// set (a warning for each that is not). A missing file is not itself an
// error; the fixturePath check then fails. Errors:
// "failed to load config(<path>): <reason>" and "config invalid: <reason>".
Result<Config> Init(const std::string& configPath, const std::string& sqlPath);

// Loads the audit server's file; its caller passes "audit_sql". Overrides:
// AUDITSERVER_PORT and AUDITSERVER_TOKEN inside `auditServer`, AUDIT_DATABASE_DSN.
Result<AuditConfig> InitAudit(const std::string& configPath, const std::string& sqlPath);

// The settings each process cannot start without, checked once the
// environment is applied: the first that is empty fails the start with
// "<key> is not set: give it in <variable> or the file's <key>" (in a
// cluster the variable comes from a Secret). Without them the process would
// otherwise fail later on something else (a database at the local socket,
// an identity server refusing an empty password), never naming the setting.
Result<void> RequireApiServerSettings(const Config& c);
Result<void> RequireControllerManagerSettings(const Config& c);
Result<void> RequireAuditServerSettings(const AuditConfig& c);

}  // namespace orvane::config
