#include "internal/apiserver/apiserver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "api/auditsdk/v1alpha1/audit_client.h"
#include "internal/apiserver/audit_interceptor.h"
#include "internal/apiserver/audit_lookups_of.h"
#include "internal/apiserver/client_address.h"
#include "internal/apiserver/client_limits.h"
#include "internal/apiserver/dependency_failures.h"
#include "internal/apiserver/handler/keycloak_event_handler.h"
#include "internal/apiserver/handler/oidc_handler_factory.h"
#include "internal/apiserver/handler/member_event_registration.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/interceptors.h"
#include "internal/apiserver/readiness.h"
#include "internal/apiserver/server_options.h"
#include "internal/apiserver/middleware/authz.h"
#include "internal/apiserver/middleware/grpc_info.h"
#include "internal/apiserver/small_body_routes.h"
#include "internal/apiserver/audit_table/audit_manager.h"
#include "internal/infra/keycloak/realm_key_source.h"
#include "internal/infra/log/log.h"
#include "internal/infra/metric/metric.h"
#include "internal/infra/openapi/signing_key.h"
#include "internal/infra/utils/field_cipher.h"
#include "internal/infra/config/config.h"
#include "internal/infra/utils/account_state_check.h"
#include "internal/infra/utils/token_verifier.h"
#include "internal/service/member_life_service.h"
#include "internal/service/member_sync.h"
#include "internal/service/services.h"
#include "internal/service/webhook_service/event_exchange.h"
#include "pkg/base/context.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/one_line.h"
#include "pkg/gateway/mux.h"
#include "pkg/http/server.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/http_router.h"
#include "pkg/rpc/nul_text.h"
#include "pkg/rpc/port_mux.h"

namespace orvane::apiserver {

namespace {

// The HTTP server's loop threads (see where they are set).
constexpr size_t kApiLoopThreads = 4;

// How long one read of the administrator's platform roles may take while
// a roles build waits for it (a build that misses it is asked for again).
constexpr auto kAdministratorReadTimeout = std::chrono::seconds(5);

// Requests that may wait aside at once when the database pools set no
// bound of their own.
constexpr size_t kUnboundedPoolWaits = 64;

// How many requests may wait on the loop aside at once: as many as the
// database pools serve statements at once (more would only wait for a
// connection), never fewer than the loop threads.
size_t WaitingAside(const config::Config& conf) {
  size_t waits = 0;
  for (const config::DBConfig* db : {&conf.database, &conf.auditDatabase}) {
    if (db->driver.empty()) continue;
    if (db->maxOpenConns <= 0) return kUnboundedPoolWaits;
    waits += static_cast<size_t>(db->maxOpenConns);
  }
  return std::clamp(waits, kApiLoopThreads, kUnboundedPoolWaits);
}

// The three API prefixes the gateway serves.
constexpr const char* kGatewayPrefixes[] = {"/apis/orvane.io/v1alpha1/", "/apis/orvane.io/v1alpha2/",
                                            "/apis/orvane.io/v1alpha3/"};

// Whether the router has a route for the request: GET /healthz and every
// method below the gateway prefixes (registerRoutersAndGRPCHandlers). Other
// requests get the router's not-found answer without a permission check.
bool Routed(const http::Request& request) {
  std::string_view path = rpc::PathOf(request);
  if (path == "/healthz") return request.method == "GET";
  for (const char* prefix : kGatewayPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

// The sign-in routes and methods, and the REST requests no caller passes
// the authorization step with: their bodies stay small whatever the request
// carries. The identity server's event callback proves itself with its
// secret header, which counts as credentials.
SignInRoutes APISignInRoutes() {
  SignInRoutes routes;
  routes.rest = SmallBodyRoute;
  // A bearer token that some issuer of ours signed; the check fills the
  // verified-token cache, so the request's authorization step does not
  // verify it again.
  routes.authorization_verifies = [](std::string_view authorization) {
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer)) return false;
    const std::string_view token = authorization.substr(kBearer.size());
    if (token.empty() || token.find(' ') != std::string_view::npos) return false;
    auto verifier = utils::CurrentTokenVerifier();
    return verifier != nullptr && verifier->Genuine(Context::Background(), token);
  };
  routes.grpc = [](std::string_view method) {
    return method.starts_with("/v1alpha1.login.Login/") || method == "/v1alpha1.oidc.OIDC/OIDCToken" ||
           method == "/v1alpha1.sms.Sms/SendVerificationCode";
  };
  routes.credential_headers.push_back(
      {handler::kEventSecretHeader, handler::EventSecretCheck(handler::EventSecretFromEnvironment())});
  return routes;
}

// The interface the port and the metrics page listen on: every interface
// unless APISERVER_LISTEN_HOST names one (loopback for tests and local runs).
std::string ListenHost() {
  const char* h = std::getenv("APISERVER_LISTEN_HOST");
  return h && *h ? h : "0.0.0.0";
}

// The bearer-token check of every request helper: open-API tokens against
// the key the services loaded from fixturePath and against their records in
// the access-token store (read on every check, so that a deleted or disabled
// record withdraws its token at once; the owner's groups are read live, at
// most a few seconds old), the others against the product realm's published
// keys, issued to the product client.
void InstallTokenVerifier(const config::Config& conf, const service::Services& services) {
  if (!services.OpenApiKey) log::Fatal("init openapi jwk failed");
  auto realm_keys = std::make_shared<keycloak::RealmKeySource>(services.Keycloak->admin_client(),
                                                               services.Keycloak->realm());
  // Realm tokens open the console only when issued to the product client.
  const std::string product_client = conf.keycloak.orvaneClient ? conf.keycloak.orvaneClient->clientId : "";
  if (product_client.empty()) log::Fatal("keycloak.orvaneClient.clientId is not set: no realm token can be checked");
  // Verified tokens are kept for their next requests (ORVANE_TOKEN_CACHE_ENTRIES).
  utils::SetTokenVerifier(std::make_shared<const utils::TokenVerifier>(
      services.OpenApiKey, realm_keys, utils::TokenVerifier::Clock{}, services.OpenApiTokenRecords, product_client,
      utils::TokenCacheEntriesSetting()));
  // After verification, the token's account must exist and be enabled.
  utils::SetAccountStateCheck(services.AccountStateCache);
}

// The pass phrase the web console encrypts password fields with is a secret
// of the deployment: ORVANE_FIELD_CIPHER_PASSPHRASE (and, when the console
// uses another, ORVANE_FIELD_CIPHER_NONCE as 24 hex digits). Without it,
// encrypted fields are refused.
void InstallFieldCipher() {
  const char* phrase = std::getenv("ORVANE_FIELD_CIPHER_PASSPHRASE");
  if (phrase == nullptr || *phrase == '\0') {
    log::Warn("ORVANE_FIELD_CIPHER_PASSPHRASE is not set: encrypted password fields cannot be read");
    return;
  }
  const char* nonce = std::getenv("ORVANE_FIELD_CIPHER_NONCE");
  auto cipher = utils::FieldCipher::Create(phrase, nonce && *nonce ? nonce : utils::FieldCipher::kDefaultNonceHex);
  if (!cipher) log::Fatalw("init field cipher failed", "error", cipher.error());
  utils::SetFieldCipher(*cipher);
}

// How long the shutdown goes on sending queued audit records:
// ORVANE_AUDIT_SHUTDOWN_GRACE_SECONDS when a positive whole number, else 10 s.
std::chrono::seconds AuditShutdownGrace() {
  constexpr std::chrono::seconds kDefault{10};
  const char* text = std::getenv("ORVANE_AUDIT_SHUTDOWN_GRACE_SECONDS");
  if (text == nullptr || *text == '\0') return kDefault;
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  if (*end != '\0' || n <= 0) return kDefault;
  return std::chrono::seconds(n);
}

// The audit client of the login records: the audit server at
// ORVANE_AUDIT_SERVER_HOST (host:port), else the in-cluster address, with
// the intake token of ORVANE_AUDIT_SERVER_TOKEN. The
// acting user is read only from a token that the installed verifier accepts.
std::shared_ptr<auditsdk::v1alpha1::types::AuditInterface> NewApiServerAuditClient() {
  namespace sdk = auditsdk::v1alpha1;
  sdk::types::BatchConfig batch = sdk::DefaultConfig("orvane");
  if (const char* host = std::getenv("ORVANE_AUDIT_SERVER_HOST"); host && *host) batch.Host = host;
  sdk::SdkOptions options;
  options.buffer.shutdown_grace = AuditShutdownGrace();
  // The audit server's intake token; without it the server refuses every batch.
  if (const char* token = std::getenv("ORVANE_AUDIT_SERVER_TOKEN"); token && *token) options.grpc.bearer_token = token;
  options.token_check = [](const Context& ctx, std::string_view token) -> Result<void> {
    auto verifier = utils::CurrentTokenVerifier();
    if (!verifier) return Fail("no token verifier is installed");
    auto verified = verifier->Check(ctx, token);
    if (!verified) return Fail(verified.error());
    return Ok();
  };
  auto client = sdk::NewAuditSdk(batch, sdk::DefaultErrorHandler, std::move(options));
  if (!client) log::Fatalw("init audit client failed", "error", client.error());
  return *client;
}

// Extra authorities for the identity server's certificate (also the issuer's).
std::string IdentityServerCaFile() {
  const char* f = std::getenv("ORVANE_KEYCLOAK_CA_FILE");
  return f ? f : "";
}

}  // namespace

std::unique_ptr<APIServer> NewAPIServer(const config::Config& conf) {
  if (!conf.apiServer) {
    std::fputs("apiserver config is nil\n", stderr);
    std::exit(1);
  }
  // The audit client library (address of the audit server, module "orvane",
  // 10000 events, batches of 100) is built below when auditEnabled.

  std::unique_ptr<APIServer> s(new APIServer());
  s->services = service::NewServices(conf);
  InstallTokenVerifier(conf, *s->services);
  InstallFieldCipher();
  if (conf.auditEnabled) s->auditClient = NewApiServerAuditClient();

  // Handlers, in this order, as their subsystems arrive (each through its
  // factory in handler/registration.h, so this unit does not compile it):
  s->handlers.push_back(handler::MakeQProductHandler(s->services->QProduct, s->services->User));
  s->handlers.push_back(handler::MakeLoginHandler(conf, s->services->Keycloak, s->services->User, s->services->Login,
                                                  s->services->SecurityPolicy, s->auditClient,
                                                  service::webhook_service::EventExchange(), IdentityServerCaFile()));
  s->handlers.push_back(handler::MakeProductNavHandler(conf, s->services->ProductNav, s->services->User));
  // then:
  s->handlers.push_back(handler::MakeUserHandler(s->services->User, conf.keycloak, s->services->Login,
                                                 s->services->MFA, s->services->SSH, s->services->UserCertify,
                                                 s->services->FeatureGate, s->services->MemberLife));
  s->handlers.push_back(handler::MakeWorkspaceHandler(conf, s->services->Folder, s->services->AuthzVerify,
                                                      s->services->Resource, s->services->User, s->services->Group));
  s->handlers.push_back(handler::MakeTopNavHandler(conf, s->services->TopNav));
  s->handlers.push_back(handler::MakeGroupHandler(s->services->Group));
  s->handlers.push_back(handler::MakeCurrentUserHandler(s->services->User, conf.keycloak, s->services->Login,
                                                        s->services->SSH, s->services->UserCertify, s->services->Sms,
                                                        s->services->AuthzVerify, conf.auditEnabled,
                                                        s->services->DistributedLock, s->services->SecurityPolicy));
  s->handlers.push_back(handler::MakeLoginPageHandler(conf, s->services->LoginPage));
  s->handlers.push_back(handler::MakeSmtpSettingHandler(s->services->SmtpSetting));
  s->handlers.push_back(handler::MakeMessageHandler(s->services->Message));
  s->handlers.push_back(handler::MakeRoleHandler(s->services->Role, s->services->AuthzVerify));
  s->handlers.push_back(handler::MakePublishHandler(s->services->MessagePublisher, s->services->AuthzVerify));
  s->handlers.push_back(handler::MakeAboutHandler(conf, s->services->About));
  s->handlers.push_back(handler::MakeSecurityPolicyHandler(s->services->SecurityPolicy, s->services->MFA));
  s->handlers.push_back(handler::MakeLdapV2Handler(s->services->Ldap));
  s->handlers.push_back(handler::MakeAuditHandler(s->services->AuditOrvane, s->auditClient, conf.audit));
  s->handlers.push_back(handler::MakeOIDCHandlerWithSessionLimits(conf, s->services->OIDC, s->services->AuthzVerify,
                                                                  s->services->Keycloak, s->services->SecurityPolicy));
  s->handlers.push_back(handler::MakeIDPHandler(conf, s->services->IDP));
  s->handlers.push_back(handler::MakeOpenapiHandler(s->services->OpenApi, s->services->OpenApiKey));
  s->handlers.push_back(handler::MakeClientHandler(s->services->Client));
  s->handlers.push_back(handler::MakeThemeHandler(conf, s->services->Theme));
  s->handlers.push_back(handler::MakeWebhookHandler(s->services->Webhook));
  s->handlers.push_back(handler::MakeKeycloakEventHandlerWithCleanup(
      conf.keycloak, s->services->User, service::webhook_service::EventExchange(), s->services->MemberCleaner,
      s->services->Keycloak));
  s->handlers.push_back(handler::MakeOauth2Handler(conf, s->services->Oauth2));
  s->handlers.push_back(handler::MakeFeatureGateHandler(s->services->FeatureGate));
  s->handlers.push_back(handler::MakeSMSHandler(s->services->Sms, s->services->User));

  s->debug = conf.debug;
  s->port_ = conf.apiServer->port;
  s->fixturePath = conf.fixturePath;

  // The platform-permission check of the REST routes and of direct gRPC callers.
  middleware::VerifyFunc verifyGlobal = [verify = s->services->AuthzVerify](const Context& ctx,
                                                                           const types::Permission& permission) {
    return verify->VerifyGlobalPermission(ctx, permission);
  };

  s->engine = std::make_unique<rpc::Router>();
  s->engine->Use(rpc::FailureGuard([](std::string_view failure) {
    const std::string line = "panic recovered: " + logline::OneLine(failure) + "\n";
    std::fputs(line.c_str(), stderr);
  }));
  // Ready means able to decide: until the snapshots are built, only the
  // probes are answered (GET /readyz by this step itself).
  s->readiness_ = std::make_shared<Readiness>();
  s->engine->Use(s->readiness_->Gate());
  s->engine->Use(middleware::Authz(verifyGlobal, Routed));
  // One client address for every limit per client and every audit record:
  // the forwarding headers count only from the listed proxies. The gateway,
  // the only handler that reads it, sets it (see gw.set_headers below).
  const auto proxies = TrustedProxies(conf.apiServer->limits);

  const std::string host = ListenHost();
  rpc::PortMuxOptions mux_options;
  http::ServerOptions http_options;
  rpc::GrpcServerOptions grpc;
  grpc.max_receive_message_bytes = rpc::kMaxMessageBytes;
  ApplyClientLimits(conf.apiServer->limits, APISignInRoutes(), http_options, mux_options, grpc);
  // Requests run on the loop thread that read them. One that runs a
  // statement, opens or waits for a database connection, or calls the
  // identity server, says so first, and up to as many such requests as the
  // database pools serve at once hand their threads' other connections to
  // other loop threads meanwhile (see WillBlock), so that statements are in
  // flight side by side instead of one per loop thread. More base threads
  // would cost every quick request a thread wake-up of its own (measured:
  // twice the CPU per request with eight); fewer cut the rate of quick
  // requests.
  http_options.loop_threads = kApiLoopThreads;
  http_options.max_waiting_aside = WaitingAside(conf);
  // A refused connection never stops the multiplexer; a broken listener does.
  mux_options.on_error = [](std::string_view what) { log::Debugw("connection refused by the multiplexer", "reason", what); };
  mux_options.on_fatal = [server = s.get()](const Error& err) { server->serveFailed("run api server failed", err); };
  s->connectionMux = std::make_unique<rpc::PortMux>(std::move(mux_options));
  if (auto r = s->connectionMux->Listen(host, static_cast<uint16_t>(s->port_)); !r) log::Fatal(r.error().text());
  s->port_ = s->connectionMux->port();

  if (conf.telemetry.tracing.enabled) s->traceShutdown = trace::RetryInitTracer();
  if (conf.telemetry.metrics.enabled) {
    metric::InitMeterOn(host, conf.telemetry.metrics.path, conf.telemetry.metrics.port);
  }

  gateway::MuxOptions gw;
  gw.forward_response_options.push_back(gateway::ResponseHeaderLocation());
  // An export names its file in the response metadata "content-disposition".
  gw.forward_response_options.push_back([](const auto&, auto& response, const auto&) -> Result<void> {
    if (auto file = response.headers.First("Grpc-Metadata-Content-Disposition"); !file.empty()) {
      response.headers.Set("Content-Disposition", std::string(file));
    }
    return Ok();
  });
  gw.translate_error = ErrorsI18n();
  gw.log_info = [](std::string_view note) { log::Infof("%s", note); };
  gw.log_error = [](std::string_view note) { log::Errorf("%s", note); };
  // The identity server's listener proves itself with this header.
  gw.forwarded_headers.push_back(handler::kEventSecretHeader);
  gw.set_headers = middleware::GrpcInfoHeaders(proxies);
  s->gatewayMux = std::make_unique<gateway::ServeMux>(gw);

  // When auditEnabled, the audit method table is filled here (Regist of
  // AuditManagerHandler) before anything is served.
  std::shared_ptr<audit::AuditManager> auditManager;
  if (conf.auditEnabled) {
    auditManager = std::make_shared<audit::AuditManager>();
    auditManager->Regist(LookupsOf(s->services->User, s->services->Group, s->services->Folder,
                                          s->services->Resource));
  }

  grpc.max_send_message_bytes = rpc::kMaxMessageBytes;
  // Not ready yet: Unavailable before anything else runs. Text with NUL is
  // refused before the caller is even looked at: no method, and no check of
  // a method, may see it. A direct caller's address is settled before
  // anything reads it. A call that met an absent database or identity
  // server answers Unavailable, whatever the handler made of the failure.
  grpc.interceptors = {s->readiness_->Interceptor(), DependencyFailures(), ClientAddressInterceptor(proxies),
                       TracingInterceptor(), GRPCErrorsI18n(), rpc::RecoveryInterceptor(), rpc::NulTextInterceptor(),
                       TokenScopeInterceptor(),
                       rpc::AuthorizationInterceptor(DirectCallPermission(verifyGlobal))};
  grpc.interceptors.push_back(PersonalAccessTokenLimits());
  // The audit interceptor joins the end of the chain when auditEnabled.
  if (conf.auditEnabled) grpc.interceptors.push_back(AuditInterceptor(auditManager, s->auditClient));
  // Every handler here keeps its hand-off to the gRPC server's workers (no
  // method is marked non-blocking): the chain itself may wait (the
  // permission check of a direct caller verifies its token and reads
  // grants), and the handlers read the database or call the identity
  // server, so on gRPC's few callback threads one slow call would stall all.
  s->methods = std::make_shared<rpc::MethodTable>();
  s->grpcServer = std::make_unique<rpc::GrpcServer>(s->methods, grpc);
  s->directGrpc = std::make_unique<rpc::DirectGrpc>(*s->grpcServer, s->methods, DirectGrpcLimits(conf.apiServer->limits, grpc));

  s->httpServer = std::make_unique<http::Server>(s->engine->AsHandler(), http_options);

  s->registerRoutersAndGRPCHandlers();
  if (auto r = s->grpcServer->Start(); !r) log::Fatal(r.error().text());
  return s;
}

void APIServer::registerRoutersAndGRPCHandlers() {
  engine->Handle("GET", "/healthz", [](const http::Request&, http::ResponseWriter& w) {
    w.Reply(200, "text/plain; charset=utf-8", "OK");
  });
  for (const char* prefix : kGatewayPrefixes) engine->HandlePrefix("", prefix, gatewayMux->AsHandler());

  ServerOptions opts;
  opts.Router = engine.get();
  opts.GatewayMux = gatewayMux.get();
  opts.GRPCServer = grpcServer.get();
  opts.Methods = methods;
  opts.GRPCAddr = gofmt::Sprintf(":%d", port_);
  opts.GRPCDialOpt.max_message_bytes = rpc::kMaxMessageBytes;
  opts.GRPCDialOpt.marker = grpcServer->loopback_marker();
  opts.GRPCDialOpt.server = grpcServer.get();
  for (const auto& h : handlers) {
    if (auto r = h->RegisterToServer(opts); !r) log::Errorf("register handler error: %s", r.error());
  }
}

void APIServer::serveFailed(const char* message, const Error& err) {
  // Into the channel first, then the log, as every serving task does.
  if (errors_) errors_->Send(err);
  log::Errorw(message, "error", err);
}

uint16_t APIServer::port() const { return static_cast<uint16_t>(port_); }

std::shared_ptr<ErrorChannel> APIServer::Run(const std::function<void()>& onServing) {
  auto errors = std::make_shared<ErrorChannel>();
  errors_ = errors;  // before anything serves: the serving tasks report here
  if (auto r = services->runInformers(); !r) {
    log::Errorw("Start server.services failed", "error", r.error());
    errors->Send(r.error());
    return errors;
  }
  // The caches hold their first lists: ready once every snapshot is built
  // from them and grants the administrator its role, which the snapshots
  // take from the database until the controller manager has mirrored it.
  domain::IAuthzEngine* authzCache = services->AuthzCacheRepo.get();
  if (authzCache && !services->AdminId.empty() && services->MembersRolesRepo) {
    authzCache->HoldAdministratorUntilMirrored(
        services->AdminId, [repo = services->MembersRolesRepo, id = services->AdminId] {
          const Context ctx = Context::Background().WithTimeout(kAdministratorReadTimeout);
          auto page = repo->ListUserGlobalSubjects(ctx, id, {}, "", 0, -1);
          if (!page) return Result<std::vector<domain::RoleSubject>>(std::unexpected(page.error()));
          return Result<std::vector<domain::RoleSubject>>(std::move(page->Subjects));
        });
  }
  readiness_->Watch(authzCache, services->AdminId);
  connectionMux->OnGrpc([this, factory = directGrpc->Factory()](int fd) { httpServer->ServeWith(fd, factory); });
  connectionMux->OnHttp([this](int fd) { httpServer->ServeFd(fd); });
  // One listener serves all three: the multiplexer accepts and sorts, the
  // HTTP and gRPC servers take the connections it hands them.
  const std::string address = gofmt::Sprintf("%s:%d", ListenHost(), port_);
  if (onServing) onServing();
  log::Infof("Internal http server is listening on %s", address);
  log::Infof("Internal grpc server is listening on %s", address);
  log::Infof("api server is listening on %d", port_);
  connectionMux->Start();
  if (services->MemberComparison) services->MemberComparison->Start();
  return errors;
}

void APIServer::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  log::Info("api server shutdown...");
  connectionMux->Close();
  // False when requests still running at the end of the grace period were cut off.
  if (!httpServer->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPShutdownGrace))) {
    log::Error("shutdown error", "error", Context::DeadlineExceeded());
  }
  // Bounded: calls still running after the grace period are cancelled.
  grpcServer->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kGRPCShutdownGrace));
  if (services->MemberComparison) services->MemberComparison->Stop();
  readiness_->Stop();
  if (auto r = services->Close(); !r) log::Error("close db connection error", "error", r.error());
  if (auditClient) {
    auditClient->CloseAudit();
    const auto counts = auditClient->Counters();
    log::Infow("audit client closed", "sent", counts.sent, "droppedQueueFull", counts.dropped_full,
               "droppedRefused", counts.dropped_refused, "leftUnsent", counts.left_unsent);
  }
  if (traceShutdown) traceShutdown();
}

APIServer::APIServer() = default;

// Without Shutdown the multiplexer still stops first: its accepting thread
// reports into members destroyed before it.
APIServer::~APIServer() {
  if (connectionMux) connectionMux->Close();
  if (readiness_) readiness_->Stop();
}

}  // namespace orvane::apiserver
