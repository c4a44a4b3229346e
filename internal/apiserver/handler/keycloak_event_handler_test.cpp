// The event intake on a real loopback port: REST through the router and the
// gateway, gRPC through the gRPC server, with the identity-server stand-in
// posting its events the way its realm listener does and the user service
// over that stand-in's user store.
#include "internal/apiserver/handler/keycloak_event_handler.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "api/protogen/v1alpha1/keycloakevent/keycloakevent.grpc.pb.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/infra/keycloak/testing/transports.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/infra/log/log.h"
#include "internal/repository/user_keycloak.h"
#include "internal/service/member_cleanup.h"
#include "internal/service/user_service.h"
#include "internal/service/webhook_service/event_exchange.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "pkg/rpc/direct_grpc.h"
#include "pkg/rpc/port_mux.h"
#include "standins/identity-server/identity_server.h"

namespace orvane::apiserver::handler {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace kv = keycloak::kelvoro;
const Context ctx = Context::Background();
constexpr char kSecret[] = "event-secret-for-tests";
constexpr char kEventRoute[] = "/apis/orvane.io/v1alpha1/keycloak-event";

// The API server's frame on one loopback port: the gRPC server over a method
// table, the gateway under /apis/orvane.io/v1alpha1/ on the router, and the
// port multiplexer in front.
class Frame {
 public:
  Frame() : mux_(rpc::PortMuxOptions{std::chrono::milliseconds(2000), nullptr, nullptr}) {}
  ~Frame() {
    mux_.Close();
    if (http_) http_->Shutdown(std::chrono::milliseconds(1000));
    if (grpc_) grpc_->Shutdown(std::chrono::milliseconds(1000));
  }

  Result<void> Start(IHandler& handler) {
    methods_ = std::make_shared<rpc::MethodTable>();
    rpc::GrpcServerOptions grpc_options;
    grpc_options.interceptors.push_back(rpc::RecoveryInterceptor());
    grpc_ = std::make_unique<rpc::GrpcServer>(methods_, grpc_options);
    if (auto ok = mux_.Listen("127.0.0.1", 0); !ok) return ok;
    gateway::MuxOptions gateway_options;
    gateway_options.forwarded_headers = {kEventSecretHeader};
    gateway_ = std::make_unique<gateway::ServeMux>(gateway_options);
    router_.Use(rpc::FailureGuard());
    router_.HandlePrefix("", "/apis/orvane.io/v1alpha1/", gateway_->AsHandler());
    ServerOptions opts;
    opts.Router = &router_;
    opts.GatewayMux = gateway_.get();
    opts.GRPCServer = grpc_.get();
    opts.Methods = methods_;
    opts.GRPCAddr = ":" + std::to_string(mux_.port());
    opts.GRPCDialOpt.marker = grpc_->loopback_marker();
    opts.GRPCDialOpt.server = grpc_.get();
    if (auto ok = handler.RegisterToServer(opts); !ok) return ok;
    if (auto ok = grpc_->Start(); !ok) return ok;
    http_ = std::make_unique<http::Server>(router_.AsHandler());
    direct_ = std::make_unique<rpc::DirectGrpc>(*grpc_, methods_);
    mux_.OnGrpc([this, factory = direct_->Factory()](int fd) { http_->ServeWith(fd, factory); });
    mux_.OnHttp([this](int fd) { http_->ServeFd(fd); });
    mux_.Start();
    return Ok();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(mux_.port()); }
  std::string url(std::string_view path) const { return "http://" + address() + std::string(path); }

 private:
  std::shared_ptr<rpc::MethodTable> methods_;
  std::unique_ptr<rpc::GrpcServer> grpc_;
  std::unique_ptr<rpc::DirectGrpc> direct_;
  std::unique_ptr<http::Server> http_;
  rpc::Router router_;
  std::unique_ptr<gateway::ServeMux> gateway_;
  rpc::PortMux mux_;
};

struct EventReply {
  int status = 0;
  http::Headers headers;
  std::string body;
  Json Parsed() const { return Json::parse(body, nullptr, false); }
};

EventReply Post(const std::string& url, const std::string& body, const http::Headers& headers) {
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(10000);
  options.proxy_from_environment = false;
  http::Client client(options);
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = headers;
  auto resp = client.Do(ctx, req);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().text());
  if (!resp) return {};
  return EventReply{resp->status, resp->headers, resp->body};
}

// The console languages users chose, in memory.
class UserInfos : public domain::IUserInfoRepository {
 public:
  Result<domain::UserInfo> CreateUserInfo(const Context&, const domain::UserInfo& record) override {
    std::lock_guard lock(mu_);
    return rows_.emplace(record.ID, record).first->second;
  }
  Result<domain::UserInfo> GetUserInfo(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return Fail(domain::ErrUserInfoRecordNotFound());
    return it->second;
  }
  Result<void> UpdateUserInfo(const Context&, const domain::UserInfo& record) override {
    std::lock_guard lock(mu_);
    rows_[record.ID] = record;
    return Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, domain::UserInfo> rows_;
};

// Everything the intake meets: the identity-server stand-in (whose listener
// posts to the intake's port), the user service over its user store, an
// exchange of the test's own with one subscription, the handler and the frame.
class Intake {
 public:
  explicit Intake(std::string configured_secret, std::string sent_secret = kSecret,
                  std::shared_ptr<service::MemberCleanup> cleanup = nullptr, EventIntakeOptions options = {}) {
    standins::identity::Options o;
    o.rsa_bits = 1024;
    o.event_url = "set when the frame listens";
    o.event_secret = std::move(sent_secret);
    o.post_event = [this](const std::string&, const std::string& body, const http::Headers& headers) {
      std::lock_guard lock(mu_);
      posted_.push_back(Post(frame_.url(kEventRoute), body, headers).status);
      bodies_.push_back(body);
    };
    identity_ = std::make_unique<standins::identity::IdentityServer>(o);
    EXPECT_TRUE(identity_->Start());
    keycloak::Settings s;
    s.clientOptions = {kv::WithTransport(std::make_shared<keycloak::testing::StandinTransport>(*identity_))};
    kc_ = keycloak::NewKeycloakClient(keycloak::testing::ProductRealmConfig(), s).value();
    auto init = kc_->Init();  // sets the product realm up, listener included
    EXPECT_TRUE(init) << init.error().text();
    store_ = std::make_shared<repository::UserKeycloak>(kc_, keycloak::testing::ProductRealmConfig());
    infos_ = std::make_shared<UserInfos>();
    // Of its stores, the user service reads only these two for a user.
    users_ = service::NewUserService(store_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, infos_,
                                     nullptr, keycloak::testing::ProductRealmConfig(), nullptr);
    exchange_ = std::make_shared<service::webhook_service::exchange>();
    events_ = exchange_->Subscribe(ctx);
    auto router = std::make_shared<EventRouter>();
    router->Start(users_, exchange_, std::move(cleanup), NewKeycloakEventWitness(kc_), options);
    handler_ = std::make_shared<KeycloakEventHandler>(router, keycloak::testing::ProductRealmConfig(),
                                                      std::move(configured_secret), options);
    auto started = frame_.Start(*handler_);
    EXPECT_TRUE(started) << started.error().text();
  }
  ~Intake() { kc_->Close(); }

  std::string CreateUser(const std::string& name, const Json& extra = Json::object()) {
    Json rep = extra;
    rep["username"] = name;
    rep["enabled"] = true;
    return kc_->CreateUser(ctx, kv::User(rep)).value();
  }
  // The user as the user service gives it.
  domain::User StoredUser(const std::string& id) { return users_->GetUser(ctx, id).value(); }
  // The user as the identity server's store holds it.
  domain::User RawUser(const std::string& id) { return store_->GetUser(ctx, id).value(); }
  void ChooseLanguage(const std::string& id, const std::string& locale) {
    ASSERT_TRUE(users_->UpdateUserLanguage(ctx, id, locale));
  }

  // The next webhook event; nothing after 5 s.
  std::optional<domain::WebhookEvent> NextEvent() {
    std::stop_source stop;
    auto got = std::async(std::launch::async, [&] { return events_->Receive(stop.get_token()); });
    if (got.wait_for(5s) != std::future_status::ready) stop.request_stop();
    return got.get();
  }
  // Whether nothing was published since the last event taken: a marker
  // published now must be the next event (the exchange keeps the order in
  // which it took events, and the intake publishes before it answers).
  bool NothingPublished() {
    domain::WebhookEvent marker;
    marker.Action = "MARKER";
    EXPECT_TRUE(exchange_->Publish(marker));
    auto next = NextEvent();
    return next && next->Action == "MARKER";
  }

  EventReply PostEvent(const Json& body, const std::string& secret = kSecret) {
    return PostRaw(body.dump(), secret);
  }
  EventReply PostRaw(const std::string& body, const std::string& secret = kSecret) {
    http::Headers h;
    h.Set("Content-Type", "application/json");
    if (!secret.empty()) h.Set(standins::identity::kEventSecretHeader, secret);
    return PostWith(body, h);
  }
  EventReply PostWith(const std::string& body, const http::Headers& headers) {
    return Post(frame_.url(kEventRoute), body, headers);
  }
  grpc::Status Call(const Json& body, const std::optional<std::string>& secret) {
    auto channel = grpc::CreateChannel(frame_.address(), grpc::InsecureChannelCredentials());
    auto stub = ::v1alpha1::keycloakevent::KeycloakEvent::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    if (secret) context.AddMetadata(kEventSecretMetadataKey, *secret);
    ::v1alpha1::keycloakevent::KeycloakEventRequest req;
    req.set_realm_id(body.value("realmId", ""));
    req.set_resource_type(body.value("resourceType", ""));
    req.set_operation_type(body.value("operationType", ""));
    const Json details = body.value("details", Json::object());
    for (const auto& [k, v] : details.items()) (*req.mutable_details())[k] = v;
    ::v1alpha1::keycloakevent::KeycloakEventResponse resp;
    return stub->KeycloakEvent(&context, req, &resp);
  }

  std::vector<int> Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }
  // The bodies the listener posted, in order.
  std::vector<std::string> PostedBodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  standins::identity::IdentityServer& identity() { return *identity_; }
  keycloak::KeycloakClient& kc() { return *kc_; }

 private:
  std::mutex mu_;
  std::vector<int> posted_;  // statuses the listener's posts got
  std::vector<std::string> bodies_;
  std::unique_ptr<standins::identity::IdentityServer> identity_;
  std::shared_ptr<keycloak::KeycloakClient> kc_;
  std::shared_ptr<repository::UserKeycloak> store_;
  std::shared_ptr<UserInfos> infos_;
  std::shared_ptr<service::UserService> users_;
  std::shared_ptr<service::webhook_service::exchange> exchange_;
  std::shared_ptr<domain::WebhookEventStream> events_;
  std::shared_ptr<KeycloakEventHandler> handler_;
  Frame frame_;  // last: stopped before what its routes use
};

int64_t NowMs() { return types::Time::Now().UnixMS(); }

// A fresh event id, as the listener gives each event.
std::string NextEventId() {
  static std::atomic<int> n{0};
  return "event-" + std::to_string(++n);
}

// An admin event on a user as the listener posts it.
Json AdminEvent(const std::string& operation, const std::string& user_id, const std::string& realm = "orvane") {
  return Json{{"id", NextEventId()},
              {"time", NowMs()},
              {"realmId", realm},
              {"authDetails", {{"realmId", "master"}, {"clientId", "admin-cli"}, {"userId", "admin-id"}}},
              {"resourceType", "USER"},
              {"operationType", operation},
              {"resourcePath", "users/" + user_id},
              {"details", {{"userId", user_id}}}};
}

void ExpectUserEvent(const std::optional<domain::WebhookEvent>& e, std::string_view action, const domain::User& user,
                     std::string_view clientId = "") {
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ResourceType, "user");
  // Directory changes concern every client; a registration only its client.
  EXPECT_EQ(e->ClientId, clientId);
  EXPECT_EQ(e->Action, action);
  EXPECT_EQ(e->Data, domain::UserEventData(user));
  EXPECT_LT(std::llabs(e->Time.UnixMS() - types::Time::Now().UnixMS()), 60000);
}

TEST(KeycloakEventIntake, TheListenersUserEventsBecomeWebhookEvents) {
  Intake intake(kSecret);
  // Created by an administrator.
  const std::string id = intake.CreateUser("ann", {{"email", "ann@example.org"}, {"firstName", "Ann"}});
  domain::User ann = intake.StoredUser(id);
  EXPECT_EQ(ann.Email, "ann@example.org");
  ExpectUserEvent(intake.NextEvent(), "CREATE", ann);
  // Updated: the data are the user as the store reads it now.
  Json rep = intake.kc().GetUserByID(ctx, id).value().json();
  rep["lastName"] = "Lee";
  ASSERT_TRUE(intake.kc().UpdateUser(ctx, kv::User(rep)));
  domain::User updated = intake.StoredUser(id);
  EXPECT_EQ(updated.LastName, "Lee");
  ExpectUserEvent(intake.NextEvent(), "UPDATE", updated);
  // Deleted: only the id, the user is not looked up.
  ASSERT_TRUE(intake.kc().DeleteUser(ctx, id));
  ExpectUserEvent(intake.NextEvent(), "DELETE", domain::User{.ID = id});
  // A self-registration arrives as access.REGISTER with the user in authDetails.
  http::Request reg;
  reg.method = "POST";
  reg.path = reg.target = "/auth/realms/orvane/protocol/openid-connect/registrations";
  reg.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  reg.body = "username=bob&password=Bob-pass-1234&email=bob%40example.org&client_id=orvane";
  reg.remote_address = "127.0.0.1:40001";
  http::Response registered = intake.identity().Handle(reg);
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string bob_id = Json::parse(registered.body)["id"];
  ExpectUserEvent(intake.NextEvent(), "CREATE", intake.StoredUser(bob_id), "orvane");
  EXPECT_TRUE(intake.NothingPublished());
  EXPECT_EQ(intake.Posted(), (std::vector<int>{200, 200, 200, 200}));
}

// The data are the user as the platform shows it, not the identity server's
// record: an OIDC account's source names its provider (a lone dash when it
// is linked to none) and the language chosen in the console wins over the
// identity server's attribute.
TEST(KeycloakEventIntake, PublishedUsersAreTheUserServicesView) {
  Intake intake(kSecret);
  const std::string id = intake.CreateUser("fay", {{"attributes", {{"ORVANE_SOURCE", {"OIDC"}}, {"locale", {"en"}}}}});
  ASSERT_TRUE(intake.NextEvent());  // the listener's own CREATE
  intake.ChooseLanguage(id, "zh");
  const domain::User raw = intake.RawUser(id);
  ASSERT_EQ(raw.Source, "OIDC");
  ASSERT_EQ(raw.Locale, "en");

  for (const char* operation : {"CREATE", "UPDATE"}) {
    SCOPED_TRACE(operation);
    EventReply r = intake.PostEvent(AdminEvent(operation, id));
    ASSERT_EQ(r.status, 200) << r.body;
    auto e = intake.NextEvent();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Action, operation);
    EXPECT_EQ(e->Data.at("Source"), "OIDC-");
    EXPECT_EQ(e->Data.at("Locale"), "zh");
    EXPECT_EQ(e->Data.at("Name"), "fay");
    domain::User shown = raw;
    shown.Source = "OIDC-";
    shown.Locale = "zh";
    EXPECT_EQ(e->Data, domain::UserEventData(shown));
  }
  EXPECT_TRUE(intake.NothingPublished());
}

TEST(KeycloakEventIntake, RoutingByKind) {
  Intake intake(kSecret);
  const std::string id = intake.CreateUser("carl");
  ASSERT_TRUE(intake.NextEvent());  // the listener's own CREATE
  const domain::User carl = intake.StoredUser(id);
  struct Case {
    const char* name;
    Json body;
    std::optional<std::pair<std::string, domain::User>> published;
  } cases[] = {
      {"admin create", AdminEvent("CREATE", id), {{"CREATE", carl}}},
      {"another realm", AdminEvent("CREATE", id, "master"), std::nullopt},
      {"realm compared exactly", AdminEvent("CREATE", id, "Orvane"), std::nullopt},
      {"no route for groups", {{"realmId", "orvane"}, {"resourceType", "GROUP"}, {"operationType", "CREATE"}}, std::nullopt},
      {"unknown operation", AdminEvent("ACTION", id), std::nullopt},
      {"user nobody knows", AdminEvent("CREATE", "no-such-user"), std::nullopt},
      {"create without details", {{"realmId", "orvane"}, {"resourceType", "USER"}, {"operationType", "CREATE"}}, std::nullopt},
      {"registration",
       {{"realmId", "orvane"}, {"type", "access.REGISTER"}, {"authDetails", {{"userId", id}, {"clientId", "orvane"}}}},
       {{"CREATE", carl}}},
      {"no operation: routed by type",
       {{"realmId", "orvane"}, {"resourceType", "USER"}, {"type", "access.REGISTER"},
        {"authDetails", {{"userId", id}, {"clientId", "orvane"}}}},
       {{"CREATE", carl}}},
      {"registration without authDetails", {{"realmId", "orvane"}, {"type", "access.REGISTER"}}, std::nullopt},
      {"other access event", {{"realmId", "orvane"}, {"type", "access.LOGIN"}, {"authDetails", {{"userId", id}}}}, std::nullopt},
      // A deletion is believed only once the identity server has no such user.
      {"delete without details", {{"realmId", "orvane"}, {"resourceType", "USER"}, {"operationType", "DELETE"}},
       std::nullopt},
      {"delete of a user still there", AdminEvent("DELETE", id), std::nullopt},
      {"delete of a user nobody knows", AdminEvent("DELETE", "never-existed"), {{"DELETE", domain::User{.ID = "never-existed"}}}},
      {"empty event", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventReply r = intake.PostEvent(c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Parsed(), Json::object());
    // A registration concerns only the client it was made at.
    const std::string client =
        c.body.value("type", "") == "access.REGISTER"
            ? c.body.value("authDetails", Json::object()).value("clientId", std::string())
            : std::string();
    if (c.published) ExpectUserEvent(intake.NextEvent(), c.published->first, c.published->second, client);
    EXPECT_TRUE(intake.NothingPublished());
  }
  // An empty body is an empty event: accepted and ignored.
  EventReply empty = intake.PostRaw("");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(intake.NothingPublished());
}

TEST(KeycloakEventIntake, QuietEndsAreLogged) {
  Intake intake(kSecret);
  ASSERT_TRUE(log::SetLoggerWithConfig(true, "", "", std::nullopt, 0, 0, 0, false));
  log::testing::CaptureStderr capture;
  intake.PostEvent({{"realmId", "orvane"}, {"resourceType", "GROUP"}, {"operationType", "CREATE"}});
  intake.PostEvent(AdminEvent("CREATE", "no-such-user"));
  capture.Restore();
  ASSERT_TRUE(log::SetLoggerWithConfig(false, "", "", std::nullopt, 0, 0, 0, false));
  const std::string text = capture.Text();
  EXPECT_NE(text.find("Keycloak Event"), std::string::npos) << text;
  EXPECT_NE(text.find("unable to match event: GROUP/CREATE"), std::string::npos) << text;
  EXPECT_NE(text.find("404 Not Found"), std::string::npos) << text;  // the failed lookup, with its error
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

http::Headers SecretHeader(std::string_view name, std::string value) {
  http::Headers h;
  h.Set("Content-Type", "application/json");
  if (!name.empty()) h.Set(name, std::move(value));
  return h;
}

TEST(KeycloakEventIntake, SendersWithoutTheSecretAreRefused) {
  Intake intake(kSecret);
  const std::string id = intake.CreateUser("dora");
  ASSERT_TRUE(intake.NextEvent());
  const std::string event = AdminEvent("UPDATE", id).dump();
  struct {
    const char* name;
    http::Headers headers;
  } cases[] = {
      {"no secret", SecretHeader("", "")},
      {"wrong secret", SecretHeader("X-Orvane-Event-Secret", "guess")},
      {"the secret with a tail", SecretHeader("X-Orvane-Event-Secret", std::string(kSecret) + "x")},
      {"a prefix of the secret", SecretHeader("X-Orvane-Event-Secret", std::string(kSecret).substr(0, 5))},
      {"empty secret", SecretHeader("X-Orvane-Event-Secret", "")},
      // Over REST the secret counts only in its own header.
      {"metadata form of the header", SecretHeader("Grpc-Metadata-X-Orvane-Event-Secret", kSecret)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventReply r = intake.PostWith(event, c.headers);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.Parsed()["code"], 16) << r.body;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
    EXPECT_TRUE(intake.NothingPublished());
  }
  // Malformed bodies are refused before the sender is looked at.
  EXPECT_EQ(intake.PostWith("{not json", SecretHeader("", "")).status, 400);

  // Direct gRPC callers send the secret as metadata.
  EXPECT_EQ(intake.Call(AdminEvent("UPDATE", id), std::nullopt).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(intake.Call(AdminEvent("UPDATE", id), "guess").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(intake.NothingPublished());
  grpc::Status ok = intake.Call(AdminEvent("UPDATE", id), std::string(kSecret));
  EXPECT_TRUE(ok.ok()) << ok.error_message();
  ExpectUserEvent(intake.NextEvent(), "UPDATE", intake.StoredUser(id));
}

TEST(KeycloakEventIntake, ABodyThatDoesNotDecodeIsInvalidArgument) {
  Intake intake(kSecret);
  for (const char* body : {"not json", "{\"realmId\":", "[1,2]", R"({"realmId": 5})",
                           R"({"realmId":"orvane","details":{"userId":7}})"}) {
    SCOPED_TRACE(body);
    EventReply r = intake.PostRaw(body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Parsed()["code"], 3) << r.body;
    EXPECT_TRUE(intake.NothingPublished());
  }
}

TEST(KeycloakEventIntake, WithoutAConfiguredSecretEveryEventIsRefused) {
  log::testing::CaptureStderr capture;
  // The listener sends no secret either: nothing matches an empty setting.
  Intake intake("", "");
  capture.Restore();
  EXPECT_NE(capture.Text().find("ORVANE_KEYCLOAK_EVENT_SECRET is not set"), std::string::npos) << capture.Text();
  const std::string id = intake.CreateUser("eve");
  EXPECT_EQ(intake.Posted(), std::vector<int>{401});
  for (const char* sent : {"", "anything"}) {
    EventReply r = intake.PostWith(AdminEvent("CREATE", id).dump(), SecretHeader("X-Orvane-Event-Secret", sent));
    EXPECT_EQ(r.status, 401) << sent;
  }
  EXPECT_EQ(intake.Call(AdminEvent("CREATE", id), std::string("")).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(intake.NothingPublished());
}

// The clean-up calls the intake makes, in order.
class RecordingCleanup : public service::MemberCleanup {
 public:
  RecordingCleanup() : MemberCleanup({}) {}
  Result<void> UserDeleted(const Context&, const std::string& id, const std::string&) override {
    return Note("user deleted " + id);
  }
  Result<void> UserDisabled(const Context&, const std::string& id) override { return Note("user disabled " + id); }
  Result<void> UserEnabled(const Context&, const std::string& id) override { return Note("user enabled " + id); }
  Result<void> GroupDeleted(const Context&, const std::string& id, const std::string&) override {
    return Note("group deleted " + id);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Result<void> Note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return Ok();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(KeycloakEventIntake, DeletesDisablesAndEnablesInTheIdentityServerRunTheMemberCleanUp) {
  auto cleanup = std::make_shared<RecordingCleanup>();
  Intake intake(kSecret, kSecret, cleanup);
  const std::string kept = intake.CreateUser("kept");
  const std::string disabled = intake.CreateUser("dis");
  const std::string deleted = intake.CreateUser("del");
  kv::Group g;
  g.Set("name", "crew");
  const std::string group = intake.kc().CreateGroup(ctx, g).value();

  auto account = intake.kc().GetUserByID(ctx, kept).value();
  account.SetFirstName("Kept");
  // Still enabled: the enable's clean-up, which finds nothing switched off.
  ASSERT_TRUE(intake.kc().UpdateUser(ctx, account));
  account = intake.kc().GetUserByID(ctx, disabled).value();
  account.SetEnabled(false);
  ASSERT_TRUE(intake.kc().UpdateUser(ctx, account));
  ASSERT_TRUE(intake.kc().DeleteUser(ctx, deleted));
  ASSERT_TRUE(intake.kc().DeleteGroup(ctx, group));
  // An event naming a member that never existed is cleaned up too (there is
  // nothing to remove, which is no error).
  EXPECT_EQ(intake.PostEvent(AdminEvent("DELETE", "never-existed")).status, 200);
  // Enabled there again: what the disable switched off comes back.
  account = intake.kc().GetUserByID(ctx, disabled).value();
  account.SetEnabled(true);
  ASSERT_TRUE(intake.kc().UpdateUser(ctx, account));

  EXPECT_EQ(cleanup->Calls(),
            (std::vector<std::string>{"user enabled " + kept, "user disabled " + disabled, "user deleted " + deleted,
                                      "group deleted " + group, "user deleted never-existed",
                                      "user enabled " + disabled}));
}

// Whoever holds the secret cannot have the intake act on what the identity
// server does not show: deletions of members that are still there, bodies
// replayed or out of their time, registrations of accounts that were not
// just created or at clients that do not exist. A deletion made in the
// identity server is still acted on, once; a registration it shows is
// delivered with the identity server's data, not the event's.
TEST(KeycloakEventIntake, ForgedAndReplayedEventsChangeNothing) {
  auto cleanup = std::make_shared<RecordingCleanup>();
  std::atomic<int64_t> ahead{0};  // how far the intake's clock runs ahead
  EventIntakeOptions options;
  options.maxAge = std::chrono::seconds(300);
  options.nowMs = [&ahead] { return NowMs() + ahead.load(); };
  Intake intake(kSecret, kSecret, cleanup, options);
  const std::string live = intake.CreateUser("live", {{"email", "live@example.org"}});
  ASSERT_TRUE(intake.NextEvent());  // the listener's own CREATE
  kv::Group g;
  g.Set("name", "live-crew");
  const std::string group = intake.kc().CreateGroup(ctx, g).value();
  const std::string goner = intake.CreateUser("goner");
  ASSERT_TRUE(intake.NextEvent());

  // Deleted in the identity server: the listener's event is acted on.
  ASSERT_TRUE(intake.kc().DeleteUser(ctx, goner));
  ExpectUserEvent(intake.NextEvent(), "DELETE", domain::User{.ID = goner});
  const std::string realDelete = intake.PostedBodies().back();
  ASSERT_EQ(Json::parse(realDelete).value("operationType", ""), "DELETE");
  ASSERT_EQ(cleanup->Calls(), std::vector<std::string>{"user deleted " + goner});

  auto groupDelete = [&](const std::string& id) {
    return Json{{"id", NextEventId()},         {"time", NowMs()},
                {"realmId", "orvane"},         {"resourceType", "GROUP"},
                {"operationType", "DELETE"},   {"resourcePath", "groups/" + id},
                {"details", {{"groupId", id}}}};
  };
  auto registration = [&](const std::string& user, const std::string& client) {
    return Json{{"id", NextEventId()},
                {"time", NowMs()},
                {"realmId", "orvane"},
                {"type", "access.REGISTER"},
                {"authDetails", {{"realmId", "orvane"}, {"userId", user}, {"clientId", client}}},
                {"details", {{"username", "someone-else"}, {"email", "attacker@example.org"}}}};
  };
  auto upper = [](std::string id) {
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
  };
  Json old = AdminEvent("DELETE", goner);
  old["time"] = NowMs() - 301'000;
  // Both out of the window of the intake's clock, which runs 301 s ahead
  // while the cases are posted.
  Json early = AdminEvent("DELETE", goner);
  early["time"] = NowMs() + 301'000 + 301'000;
  Json forged = AdminEvent("DELETE", live);
  Json foreign = registration(live, "orvane");
  foreign["authDetails"]["realmId"] = "master";
  Json nameless = groupDelete(group);
  nameless.erase("resourcePath");
  nameless.erase("details");
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"deletion of a live user", forged.dump()},
      {"the same forged body again", forged.dump()},
      {"the same forgery under a new id", AdminEvent("DELETE", live).dump()},
      {"deletion of a live group", groupDelete(group).dump()},
      {"the listener's deletion replayed", realDelete},
      {"a deletion older than the window", old.dump()},
      {"a deletion from beyond the window ahead", early.dump()},
      {"a group deletion naming no group", nameless.dump()},
      // Other spellings of live ids: unknown to the identity server, but
      // one id to a database that compares them regardless of case or
      // trailing blanks.
      {"a deletion of the live user's id in upper case", AdminEvent("DELETE", upper(live)).dump()},
      {"an update naming the live user's id in upper case", AdminEvent("UPDATE", upper(live)).dump()},
      {"a deletion of the live group's id with a trailing blank", groupDelete(group + " ").dump()},
      {"a user deletion naming no user",
       Json{{"id", NextEventId()}, {"realmId", "orvane"}, {"resourceType", "USER"}, {"operationType", "DELETE"}}.dump()},
      {"a registration of an account made earlier", registration(live, "orvane").dump()},
      {"a registration at a client that does not exist", registration(live, "no-such-client").dump()},
      {"a registration of an account nobody knows", registration("no-such-user", "orvane").dump()},
      {"a registration of an account of another realm", foreign.dump()},
      {"a registration naming no client", registration(live, "").dump()},
      {"an unknown event type", Json{{"realmId", "orvane"}, {"type", "access.FORGED"}}.dump()},
      {"an unknown resource", Json{{"realmId", "orvane"}, {"resourceType", "REALM"}, {"operationType", "DELETE"}}.dump()},
  };
  // The account of the first registration case was made just now: the
  // intake's clock is put beyond the window for these.
  ahead = 301'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events carry the intake's clock, so only the cases meant to be out
    // of time are.
    Json body = Json::parse(c.body);
    if (body.contains("time") && std::string_view(c.name).find("window") == std::string_view::npos) {
      body["time"] = NowMs() + ahead.load();
    }
    EventReply r = intake.PostEvent(body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Parsed(), Json::object());
    EXPECT_TRUE(intake.NothingPublished());
  }
  ahead = 0;
  EXPECT_EQ(cleanup->Calls(), std::vector<std::string>{"user deleted " + goner});
  EXPECT_TRUE(intake.kc().GetUserByID(ctx, live));
  EXPECT_TRUE(intake.kc().GetGroup(ctx, group));

  // The group deleted there: acted on.
  ASSERT_TRUE(intake.kc().DeleteGroup(ctx, group));
  EXPECT_EQ(cleanup->Calls(), (std::vector<std::string>{"user deleted " + goner, "group deleted " + group}));

  // A registration the identity server shows is delivered with its data.
  const std::string fresh = intake.CreateUser("fresh", {{"email", "fresh@example.org"}});
  ASSERT_TRUE(intake.NextEvent());
  ASSERT_EQ(intake.PostEvent(registration(fresh, "orvane")).status, 200);
  auto delivered = intake.NextEvent();
  ExpectUserEvent(delivered, "CREATE", intake.StoredUser(fresh), "orvane");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->Data.at("Email"), "fresh@example.org");
  EXPECT_TRUE(intake.NothingPublished());
}

TEST(EventAdmission, WindowRepeatsAndBoundedMemory) {
  int64_t now = 10'000'000;
  EventIntakeOptions options;
  options.maxAge = std::chrono::seconds(60);
  options.remembered = 3;
  options.nowMs = [&now] { return now; };
  EventAdmission admission(options);
  EXPECT_FALSE(admission.Admit("a", now));
  EXPECT_TRUE(admission.Admit("a", now));  // a repeat
  EXPECT_TRUE(admission.Admit("b", now - 60'001));
  EXPECT_TRUE(admission.Admit("c", now + 60'001));
  EXPECT_FALSE(admission.Admit("d", now - 60'000));
  EXPECT_FALSE(admission.Admit("", 0));  // neither id nor time: nothing to check
  EXPECT_FALSE(admission.Admit("", 0));
  EXPECT_FALSE(admission.Admit("e", 0));
  EXPECT_TRUE(admission.Admit("e", 0));
  // Three ids are kept: a fourth makes the oldest forgotten.
  EXPECT_FALSE(admission.Admit("f", now));
  EXPECT_FALSE(admission.Admit("a", now));
  // Past twice the window every id is forgotten; its events are out of time.
  now += 120'001;
  EXPECT_FALSE(admission.Admit("f", 0));
  EXPECT_TRUE(admission.Admit("f", now - 120'001));
}

TEST(EventAdmission, TheWindowSetting) {
  auto env = [](std::optional<std::string> v) {
    return [v](const char* name) -> std::optional<std::string> {
      EXPECT_STREQ(name, "ORVANE_KEYCLOAK_EVENT_MAX_AGE_SECONDS");
      return v;
    };
  };
  EXPECT_EQ(EventMaxAgeFromEnvironment(env(std::nullopt)), std::chrono::seconds(300));
  EXPECT_EQ(EventMaxAgeFromEnvironment(env("30")), std::chrono::seconds(30));
  for (const char* bad : {"", "0", "-5", "5s", "86401", "99999999999999999999", " 30"}) {
    EXPECT_EQ(EventMaxAgeFromEnvironment(env(bad)), std::chrono::seconds(300)) << bad;
  }
}

TEST(MemberEventIds, FromTheResourcePathElseTheDetails) {
  keycloakeventpb::KeycloakEventRequest req;
  req.set_resource_path("groups/g-1");
  EXPECT_EQ(MemberEvent::ResourceId(req, "groupId"), "g-1");
  req.set_resource_path("");
  (*req.mutable_details())["userId"] = "u-1";
  EXPECT_EQ(MemberEvent::ResourceId(req, "userId"), "u-1");
  req.set_resource_path("users/");
  EXPECT_EQ(MemberEvent::ResourceId(req, "userId"), "u-1");
  EXPECT_EQ(MemberEvent::ResourceId(keycloakeventpb::KeycloakEventRequest(), "userId"), "");
}

TEST(EventSecret, ReadFromTheEnvironment) {
  auto env = [](std::optional<std::string> v) {
    return [v](const char* name) -> std::optional<std::string> {
      EXPECT_STREQ(name, "ORVANE_KEYCLOAK_EVENT_SECRET");
      return v;
    };
  };
  EXPECT_EQ(EventSecretFromEnvironment(env("s3")), "s3");
  EXPECT_EQ(EventSecretFromEnvironment(env(std::nullopt)), "");
  log::testing::ScopedEnv set("ORVANE_KEYCLOAK_EVENT_SECRET", "from-process");
  EXPECT_EQ(EventSecretFromEnvironment(), "from-process");
}

}  // namespace
}  // namespace orvane::apiserver::handler
