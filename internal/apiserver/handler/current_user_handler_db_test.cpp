// The caller's own account served as the API server serves it (REST through
// the gateway and the loopback connection, and direct gRPC) over the real
// user service: accounts and passwords in the identity-server stand-in (its
// token endpoint over HTTP for the old-password check), console languages,
// bindings and SMS codes in PostgreSQL and MariaDB. Callers carry bearer
// tokens signed by a test realm key, or open-API access tokens.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include "internal/infra/utils/phone_number.h"

#include <functional>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/protogen/v1alpha1/currentuser/currentuser.grpc.pb.h"
#include "internal/apiserver/handler/current_user_handler.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/openapi/signing_key.h"
#include "internal/infra/utils/token_verifier.h"
#include "internal/repository/distributed_lock_db.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/login_keycloak.h"
#include "internal/repository/members_roles_db.h"
#include "internal/repository/security_policy_keycloak.h"
#include "internal/repository/message_db.h"
#include "internal/repository/sms_db.h"
#include "internal/repository/ssh_db.h"
#include "internal/repository/user_info_db.h"
#include "internal/repository/user_keycloak.h"
#include "internal/service/distributed_lock.h"
#include "internal/service/login_service.h"
#include "internal/service/security_policy_service.h"
#include "internal/service/sms_service.h"
#include "internal/service/ssh_service.h"
#include "internal/service/user_service.h"
#include "pkg/http/server.h"
#include "pkg/jwt/jwt.h"
#include "standins/identity-server/identity_server.h"
#include "test/support/service_db_test_support.h"

namespace orvane::apiserver::handler {
namespace {

namespace kv = keycloak::kelvoro;
using json = nlohmann::json;
using testing::Reply;
using testing::ServedHandler;
using namespace std::chrono_literals;

// Issuer of the test's sign-in tokens. AccountTokenOf signs with it and AccountRealmKeys compares
// it exactly, so both must use this one constant.
constexpr char kAccountRealm[] = "https://idp.example/realms/orvane";
constexpr char kOldPassword[] = "Old-Passw0rd!";
constexpr char kNewPassword[] = "New-Passw0rd!";
// This text and kOldWrong are compared word for word with the replies, so rewording a refusal
// breaks the tests that use them.
constexpr char kNoToken[] = "metadata does not have authorization";
constexpr char kOldWrong[] = "old password authentication error";

// One key pair for the whole process: generating RSA keys is slow, and the tokens signed in
// AccountTokenOf verify only against the public half of the same pair.
const jwt::RsaPrivateKey& AccountRealmKey() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}

// Kept for the whole process like the realm key. The verifier built in SetUp and the access token
// made in the password test must share it, or that token would be refused as forged instead of as
// the wrong kind.
std::shared_ptr<const openapi::SigningKey> OpenApiKey() {
  static const auto key = *openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  return key;
}

// Knows a single key. Any other issuer or key id fails the lookup, so the "realm-1" here must stay
// equal to the key id that AccountTokenOf signs with.
class AccountRealmKeys : public utils::IKeySource {
 public:
  Result<jwt::RsaPublicKey> Lookup(const Context&, std::string_view issuer, std::string_view kid) override {
    if (issuer != kAccountRealm || kid != "realm-1") return Fail("unknown key");
    return AccountRealmKey().PublicKey();
  }
};

// A sign-in token of the realm for this account.
std::string AccountTokenOf(const std::string& uid, const std::string& username) {
  // Issued ten seconds ago and valid for an hour, so neither small clock differences nor a slow
  // run makes it invalid. Nothing checks that the account exists, which lets tests sign tokens for
  // accounts that are gone.
  json claims{{"iss", kAccountRealm}, {"exp", std::time(nullptr) + 3600}, {"iat", std::time(nullptr) - 10},
              {"typ", "ID"},          {"sub", uid},                       {"preferred_username", username}};
  return *jwt::SignRS256(claims.dump(), AccountRealmKey(), "realm-1");
}

// Platform permissions granted per user id; nothing through folders.
class GrantingCache : public testsupport::TriggerRecorder {
 public:
  // Walks the permissions asked for, not the grants, so the result keeps the order of the
  // argument. The lookup with [] inserts an empty set for an unknown user, which is a write and
  // needs the lock too.
  Result<types::Permissions> VerifyAndFilterGlobalRoles(const std::string& userId, const std::vector<std::string>&,
                                                        const types::Permissions& permissions) override {
    std::lock_guard l(mu);
    types::Permissions out;
    for (const auto& p : permissions) {
      if (granted[userId].contains(p.String())) out.push_back(p);
    }
    return out;
  }
  Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const std::string&, const std::vector<std::string>&,
                                                             const types::Permissions&,
                                                             const types::VerifyMode&) override {
    return false;
  }
  // Guards granted: server threads read it while a test fills it in.
  std::mutex mu;
  std::map<std::string, std::set<std::string>> granted;
};

// A direct gRPC call of one method with the request of a JSON body, as
// `token`'s bearer (none when empty).
using DirectCall = std::function<grpc::Status(const std::string& body, const std::string& token)>;
// Req and Resp are deduced from the stub method passed in, so calls with different message types
// fit the one DirectCall type. Given &Stub::GetUser, the body is parsed as a GetUserRequest.
template <class Req, class Resp>
DirectCall Direct(std::shared_ptr<grpc::Channel> channel,
                  grpc::Status (cupb::Account::Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  return [channel, method](const std::string& body, const std::string& token) {
    Req req;
    if (!body.empty()) {
      auto parsed = google::protobuf::util::JsonStringToMessage(body, &req);
      // A body that does not parse marks the test failed, but the call still goes out with
      // whatever was parsed.
      EXPECT_TRUE(parsed.ok()) << body;
    }
    grpc::ClientContext c;
    // Without a deadline a server that never answers would hang the test instead of failing it.
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    Resp resp;
    auto stub = cupb::Account::NewStub(channel);
    // unique_ptr has no ->* operator, so the stub is dereferenced before the member pointer is
    // applied.
    return ((*stub).*method)(&c, req, &resp);
  };
}

// The test's open-API tokens were issued here; their records count as live.
class LiveTokenRecords : public utils::IOpenApiTokenRecords {
 public:
  // Echoes the subject of whatever token is asked about, so the record lookup never refuses one.
  Result<std::optional<utils::OpenApiTokenRecord>> Find(const Context&, const openapi::AccessToken& token) override {
    return std::optional<utils::OpenApiTokenRecord>(utils::OpenApiTokenRecord{token.subject, true, std::nullopt});
  }
};

// Runs once per database engine. Each test gets one API server (server_) over replica_, with
// accounts and sessions in the identity server and codes and languages in the database. Tests that
// need another set of services start a ServedHandler of their own beside it.
class CurrentUserHandlerDBTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    // A failed ASSERT leaves only the function it stands in, so after each setup step that can
    // fail this way the flag has to be read before going on.
    if (HasFatalFailure()) return;
    identity_.Start();
    if (HasFatalFailure()) return;
    kc_ = identity_.client();
    // The token endpoint over real HTTP, as the login store reaches it.
    http_ = std::make_unique<http::Server>(
        [this](const http::Request& r, http::ResponseWriter& w) { w.Reply(identity_.server().Handle(r)); });
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The real number
    // is known only after Listen, which is why the login configuration is built below.
    ASSERT_TRUE(http_->Listen("127.0.0.1", 0));
    http_->Start();
    // A copy of the product configuration with only the address replaced, so realm and client
    // settings stay those the other repositories use.
    config::KeycloakConfig overHttp = testsupport::ProductKeycloakConfig();
    overHttp.url = "http://127.0.0.1:" + std::to_string(http_->port());
    login_ = service::NewLoginService(std::make_shared<repository::LoginKeycloakRepository>(kc_, overHttp));

    cache_ = std::make_shared<GrantingCache>();
    // NewReplica uses kc_ and cache_, so both must be set by now.
    replica_ = NewReplica(db_);
    smsStore_ = replica_.smsStore;
    // The verifier is shared by the whole process, not owned by a server. It takes both kinds of
    // bearer: open-API tokens against OpenApiKey and the token records, sign-in tokens against
    // AccountRealmKeys. It must be in place before the first request.
    utils::SetTokenVerifier(std::make_shared<utils::TokenVerifier>(OpenApiKey(), std::make_shared<AccountRealmKeys>(),
                                                                   utils::TokenVerifier::Clock{},
                                                                   std::make_shared<LiveTokenRecords>()));
    Serve(server_, /*audit=*/false);
  }
  void TearDown() override {
    // Takes the process-wide verifier away again, so the next test cannot run with this one's
    // keys.
    utils::SetTokenVerifier(nullptr);
    // SetUp may have returned before the server was made, and TearDown runs all the same.
    if (http_) http_->Shutdown(500ms);
  }

  // The services one API server builds over its own database handle; the
  // identity server and the database are shared.
  struct Replica {
    std::shared_ptr<service::UserService> users;
    std::shared_ptr<repository::SmsRepository> smsStore;
    std::shared_ptr<service::SmsService> sms;
    std::shared_ptr<service::DistributedLockService> locks;
  };
  // Called again with another handle, this gives the services of a second API server. Users,
  // grants and the clock remain common to both; the repositories and the lock service work over
  // the handle passed in.
  Replica NewReplica(const db::DBPtr& db) {
    Replica r;
    auto userRepo = std::make_shared<repository::UserKeycloak>(kc_, testsupport::ProductKeycloakConfig());
    r.users = service::NewUserService(userRepo, std::make_shared<repository::MessageDBRepository>(db),
                                      std::make_shared<repository::MembersRolesDBRepository>(db),
                                      std::make_shared<repository::FolderAuthzDBRepository>(db), cache_, nullptr,
                                      nullptr, nullptr, std::make_shared<repository::UserInfoDBRepository>(db),
                                      nullptr, testsupport::ProductKeycloakConfig(), nullptr);
    // More codes a day for one number than the default allows: the races
    // below send one to each of many accounts.
    config::SMSConfig smsConf;
    smsConf.maxDailyVerificationCountPerPhone = 100;
    // The store asks the fixture for the time, so a test can let a code expire with Advance
    // instead of sleeping. The lambda holds a plain pointer to the fixture, which must outlive the
    // store's use.
    r.smsStore = std::make_shared<repository::SmsRepository>(db, smsConf, [this] {
      std::lock_guard l(clockMu_);
      return now_;
    });
    r.sms = std::make_shared<service::SmsService>(r.smsStore, userRepo);
    r.locks = std::make_shared<service::DistributedLockService>(
        std::make_shared<repository::DistributedLockDBRepository>(db));
    return r;
  }
  // A second handle on the test's database, as another API server holds.
  db::DBPtr OtherHandle() {
    auto db = db::New(tdb_->MigratingConfig(), false);
    EXPECT_TRUE(db) << db.error().text();
    // Null after a failure that is only recorded, so callers must test the handle before using it.
    return db ? *db : nullptr;
  }

  void Serve(ServedHandler& server, bool audit) { Serve(server, audit, replica_); }
  // Starts a handler without SSH, certification and authorization services, and without a password
  // policy: here nothing judges a new password ahead of the old one. Tests that need keys or the
  // policy build their own handler. The ASSERT ends only this function, so callers that go on
  // should look at HasFatalFailure.
  void Serve(ServedHandler& server, bool audit, const Replica& replica) {
    config::OrvaneRealmRepresentation realm;
    realm.realm = "orvane";
    realm.supportedLocales = {"en-US", "zh-CN"};
    auto h = std::make_shared<CurrentUserHandler>(replica.users, realm, login_, nullptr, nullptr, replica.sms, nullptr,
                                                  audit, replica.locks);
    auto r = server.Start(h);
    ASSERT_TRUE(r) << r.error().text();
  }

  // The token is signed locally and not issued by the identity server, so it still verifies after
  // the account is deleted or disabled.
  struct Account {
    std::string id, name, token;
  };
  // An enabled account of the product realm, with kOldPassword unless told
  // otherwise, and its sign-in token.
  Account NewAccount(const std::string& name, bool withPassword = true, const json& extra = json::object()) {
    // extra supplies further fields of the account, such as {"attributes": {...}}. The name and
    // the enabled flag are written after it and win over the same keys in it.
    json rep = extra;
    rep["username"] = name;
    rep["enabled"] = true;
    auto id = kc_->CreateUser(ctx_, kv::User(rep));
    EXPECT_TRUE(id) << id.error().text();
    // An account with empty id and token. The failure is already recorded, so the test goes on but
    // cannot pass.
    if (!id) return {};
    if (withPassword) {
      EXPECT_TRUE(kc_->SetPassword(ctx_, *id, kOldPassword, false));
    }
    return {*id, name, AccountTokenOf(*id, name)};
  }

  // Whether the password grant accepts this password now.
  bool SignsIn(const std::string& name, const std::string& password) {
    // Tries the password at the identity server through login_, past the API server under test, so
    // it shows what was really stored.
    return service::PasswordIsRight(login_.get(), ctx_, name, password);
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body, const std::string& token,
             const std::string& language = "") {
    // The path is appended directly, so "" reaches current-user itself, which is GetUser, and
    // "/phone" reaches current-user/phone. Requests go to server_ only; another ServedHandler
    // needs its own Call.
    return server_.Call(method, "current-user" + path, body, token, language);
  }
  json Profile(const Account& a) {
    Reply r = Call("GET", "", "", a.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }

  // A change-phone code for the number, as the SMS API stores it.
  void SendCode(const Account& a, const std::string& number, const std::string& code) {
    // Written through the store and not requested over the API, so the test picks the code. The
    // number must be in the full form with country code, as that is how the handler's check looks
    // it up.
    domain::Sms s;
    s.UserId = a.id;
    s.Phone = number;
    s.CountryCode = "+86";
    s.Type = std::string(domain::kSmsTypeVerification);
    s.Scene = "ChangePhone";
    s.Channel = "dummy";
    s.VerificationCode = code;
    // Counted from the fixture's clock, the one the store reads too. With the real time here,
    // Advance would no longer decide when the code ends.
    s.ExpireAt = types::Time::Unix(Now().UnixSeconds() + 300, 0);
    s.Template = "SMS_CODE";
    s.TemplateVars = {{"code", code}};
    auto r = smsStore_->SendTemplateSms(ctx_, s);
    ASSERT_TRUE(r) << r.error().text();
  }
  types::Time Now() {
    std::lock_guard l(clockMu_);
    return now_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard l(clockMu_);
    // The fraction of a second is dropped, as it is in SendCode's expiry. With the clock at T.6 a
    // code ends at T+300, and advancing by 301 gives exactly T+301, one second past the end.
    now_ = types::Time::Unix(now_.UnixSeconds() + d.count(), 0);
  }
  // Reads the unmasked number from the identity server, where GetUser would show it masked. A
  // missing attribute, an empty value list and a failed read all give "", the last with a recorded
  // failure.
  std::string PhoneOf(const Account& a) {
    auto u = kc_->GetUserByID(ctx_, a.id);
    EXPECT_TRUE(u) << u.error().text();
    if (!u) return "";
    auto attrs = u->Attributes().value_or(kv::MultiValuedMap{});
    auto it = attrs.find("phoneNumber");
    return it == attrs.end() || it->second.empty() ? "" : it->second[0];
  }

  const Context ctx_ = Context::Background();
  std::shared_ptr<keycloak::KeycloakClient> kc_;
  std::unique_ptr<http::Server> http_;
  std::shared_ptr<service::LoginService> login_;
  std::shared_ptr<GrantingCache> cache_;
  Replica replica_;
  std::shared_ptr<repository::SmsRepository> smsStore_;
  // Guards now_, which request threads read through the store's clock while the test moves it.
  std::mutex clockMu_;
  types::Time now_ = types::Time::Now();
  // Declared last so that it is destroyed first: requests it serves can still reach the clock and
  // the services declared above.
  ServedHandler server_;
};

TEST_P(CurrentUserHandlerDBTest, RegistersEveryMethodOfTheServiceWithItsRoute) {
  const std::string service(kAccountServiceName);
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
  ASSERT_NE(desc, nullptr);
  std::vector<std::string> expected;
  // Names are collected in the order of the service descriptor and compared as a list, so both the
  // set of registered methods and their order have to match.
  for (int i = 0; i < desc->method_count(); ++i) expected.push_back("/" + service + "/" + desc->method(i)->name());
  // Pins the count as well: a method added to the service fails here even when it is registered
  // properly.
  EXPECT_EQ(expected.size(), 18u);
  std::vector<std::string> served;
  for (const rpc::Method* m : server_.methods().ServiceMethods(kAccountServiceName)) served.push_back(m->full_name);
  EXPECT_EQ(served, expected);
  // A sample of the routes, not all of them: the bare path, one with an id inside the path (7),
  // and each of the verbs PUT, GET, DELETE and POST.
  struct {
    const char* verb;
    const char* path;
    const char* method;
  } routes[] = {
      {"PUT", "/apis/orvane.io/v1alpha1/current-user/phone", "UpdatePhone"},
      {"PUT", "/apis/orvane.io/v1alpha1/current-user/set-password", "SetCurrentUserPassword"},
      {"GET", "/apis/orvane.io/v1alpha1/current-user", "GetUser"},
      {"DELETE", "/apis/orvane.io/v1alpha1/current-user/sshkeys/7", "DeleteSSHKey"},
      {"POST", "/apis/orvane.io/v1alpha1/current-user/certify/check", "CertifyCheck"},
  };
  for (const auto& r : routes) {
    auto route = server_.gateway().Lookup(r.verb, r.path);
    ASSERT_TRUE(route) << r.path;
    EXPECT_EQ(route->full_method, "/v1alpha1.currentuser.Account/" + std::string(r.method));
  }
}

// No verified token, no account: refused over REST and over direct gRPC
// alike, and nothing is changed.
TEST_P(CurrentUserHandlerDBTest, EveryAccountMethodRefusesACallerWithoutAVerifiedToken) {
  Account ann = NewAccount("ann");
  // With a real account, its right password and a live code in place, the requests below are
  // complete apart from the token, so a refusal can only come from the caller's identity.
  SendCode(ann, "+8613800000001", "123456");
  // Has the three-part shape of a JWT but no signature by a known key, so it reaches the verifier
  // and fails there.
  const std::string forged = "e30.e30.e30";
  // set-password reports a missing token as the whole text of a gRPC status, so the common message
  // arrives with this prefix.
  const std::string bearerGone = "rpc error: code = InvalidArgument desc = " + std::string(kNoToken);
  struct Case {
    std::string grpcMethod, verb, path, body, message;
    DirectCall direct;
  };
  // One channel to the same server carries all direct calls, so REST and gRPC are compared on one
  // handler.
  auto ch = server_.Channel();
  using Stub = cupb::Account::Stub;
  const std::string passwords = json{{"password", kNewPassword}, {"oldPassword", kOldPassword}}.dump();
  const std::string phone = R"({"phone":"13800000001","countryCode":"+86","verificationCode":"123456"})";
  const std::vector<Case> cases = {
      {"UpdateEmail", "PUT", "/email", R"({"email":"ann@example.com"})", kNoToken, Direct(ch, &Stub::UpdateEmail)},
      {"UpdatePassword", "PUT", "/password", passwords, kNoToken, Direct(ch, &Stub::UpdatePassword)},
      {"UpdateLanguage", "PUT", "/language", R"({"locale":"zh-CN"})", kNoToken, Direct(ch, &Stub::UpdateLanguage)},
      {"GetUser", "GET", "", "", kNoToken, Direct(ch, &Stub::GetUser)},
      {"GetGlobalPermissions", "GET", "/global-permissions", "", kNoToken, Direct(ch, &Stub::GetGlobalPermissions)},
      {"PasswordDescription", "GET", "/password-description", "", kNoToken, Direct(ch, &Stub::PasswordDescription)},
      {"SetCurrentUserPassword", "PUT", "/set-password", json{{"newPassword", kNewPassword}}.dump(), bearerGone,
       Direct(ch, &Stub::SetCurrentUserPassword)},
      {"UpdatePhone", "PUT", "/phone", phone, kNoToken, Direct(ch, &Stub::UpdatePhone)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grpcMethod);
    for (const std::string& token : {std::string(), forged}) {
      Reply r = Call(c.verb, c.path, c.body, token);
      // 400 and not 401: the missing caller is reported as InvalidArgument, which the gateway
      // turns into 400.
      EXPECT_EQ(r.status, 400) << r.body;
      // The raw-token reader of set-password reports a forged token its own way.
      if (c.grpcMethod != "SetCurrentUserPassword" || token.empty()) {
        EXPECT_EQ(r.message(), c.message);
      }
      // The same request straight over gRPC.
      grpc::Status st = c.direct(c.body, token);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
      if (c.grpcMethod != "SetCurrentUserPassword" || token.empty()) {
        EXPECT_EQ(st.error_message(), c.message);
      }
    }
  }
  // The refusals alone would not show that nothing was written, so password, phone and e-mail are
  // read back.
  EXPECT_TRUE(SignsIn("ann", kOldPassword));
  EXPECT_EQ(PhoneOf(ann), "");
  EXPECT_EQ(Profile(ann)["email"], "");
}

TEST_P(CurrentUserHandlerDBTest, EmailFollowsTheAddressRulesAndStaysUnique) {
  Account ann = NewAccount("ann");
  Account bob = NewAccount("bob");
  struct Case {
    std::string email, language;
    int status;
    std::string message;  // when refused
    std::string stored;   // ann's e-mail afterwards
  };
  // The rows run in order on one account, so a refused row must leave the address of the last
  // accepted one. The two long rows are just over the limits for mail addresses: 65 characters
  // before the @ where 64 are allowed, and a domain label of 64 where 63 are.
  const std::vector<Case> cases = {
      {"ann@example.com", "", 200, "", "ann@example.com"},
      // The display name is not part of the address the account keeps.
      {"Ann Example <ann.e@Example.COM>", "", 200, "", "ann.e@example.com"},
      {"", "", 400, "The email address is invalid", "ann.e@example.com"},
      {"not-an-address", "zh-CN", 400, "邮箱格式不正确", "ann.e@example.com"},
      {"ann@bad_domain.com", "", 400, "The email address is invalid", "ann.e@example.com"},
      {std::string(65, 'a') + "@example.com", "", 400, "The email address is invalid", "ann.e@example.com"},
      {"ann@" + std::string(64, 'd') + ".com", "", 400, "The email address is invalid", "ann.e@example.com"},
      {"bob@example.com", "", 200, "", "bob@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    Reply r = Call("PUT", "/email", json{{"email", c.email}}.dump(), ann.token, c.language);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message);
    }
    // The identity server keeps addresses in lower case.
    std::string stored = Profile(ann)["email"];
    // Lowers the reply before comparing, so the test does not depend on where the case is folded.
    // The parameter is unsigned char because tolower is undefined for negative values.
    std::transform(stored.begin(), stored.end(), stored.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(stored, c.stored);
  }
  // Ann holds bob@example.com now: Bob cannot take it.
  for (const auto& [language, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "The email address is already in use"}, {"zh-CN,zh;q=0.9", "邮箱已被使用"}}) {
    // Tried in both languages. The second header is a full browser-style list with a weight, of
    // which zh-CN has to be picked.
    Reply taken = Call("PUT", "/email", R"({"email":"bob@example.com"})", bob.token, language);
    EXPECT_EQ(taken.status, 400) << taken.body;
    EXPECT_EQ(taken.message(), message);
  }
  // Bob never had an address, so an empty one shows that neither attempt was stored.
  EXPECT_EQ(Profile(bob)["email"], "");
}

TEST_P(CurrentUserHandlerDBTest, PasswordChangeNeedsTheOldPasswordAndARealmToken) {
  Account ann = NewAccount("ann");
  struct Case {
    const char* name;
    json body;
    std::string message;
  };
  // The first row carries the right old password and is still refused for the missing new one. A
  // missing old password gets the same answer as a wrong one.
  const std::vector<Case> refused = {
      {"no new password",
       {{"oldPassword", kOldPassword}},
       "invalid UpdatePasswordRequest.Password: value length must be at least 1 runes"},
      {"no old password", {{"password", kNewPassword}}, kOldWrong},
      {"wrong old password", {{"password", kNewPassword}, {"oldPassword", "Wrong-Passw0rd!"}}, kOldWrong},
  };
  for (const auto& c : refused) {
    Reply r = Call("PUT", "/password", c.body.dump(), ann.token);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
  // An access token of the account, even with the right old password.
  const std::string accessToken = OpenApiKey()->GenOpenApiUserToken(ann.id, "ann", "tok-1", {}, 0).value();
  Reply byToken =
      Call("PUT", "/password", json{{"password", kNewPassword}, {"oldPassword", kOldPassword}}.dump(), accessToken);
  EXPECT_EQ(byToken.status, 403) << byToken.body;
  Reply setByToken =
      Call("PUT", "/set-password", json{{"newPassword", kNewPassword}, {"oldPassword", kOldPassword}}.dump(), accessToken);
  EXPECT_EQ(setByToken.status, 403) << setByToken.body;
  // Both routes were tried with the right old password, so the pair of checks shows that neither
  // wrote the new one.
  EXPECT_TRUE(SignsIn("ann", kOldPassword));
  EXPECT_FALSE(SignsIn("ann", kNewPassword));

  Reply changed =
      Call("PUT", "/password", json{{"password", kNewPassword}, {"oldPassword", kOldPassword}}.dump(), ann.token);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The response message has no fields set, which the gateway writes as an empty JSON object.
  EXPECT_EQ(changed.body, "{}");
  EXPECT_TRUE(SignsIn("ann", kNewPassword));
  // The old password must stop working too; the new one being accepted does not prove that it was
  // replaced.
  EXPECT_FALSE(SignsIn("ann", kOldPassword));
}

TEST_P(CurrentUserHandlerDBTest, FirstPasswordNeedsNoOldOneButReplacingOneDoes) {
  // Created without a password, which is the one state in which set-password asks for no old one.
  Account cat = NewAccount("cat", /*withPassword=*/false);
  Reply described = Call("GET", "/password-description", "", cat.token);
  ASSERT_EQ(described.status, 200) << described.body;
  // Compares the whole object, so both flags must be present, false ones included as the later
  // comparison shows.
  EXPECT_EQ(described.Json(), json({{"allowModify", true}, {"emptyPassword", true}}));

  // An old password alone is not enough: the new one is required even when the account has none
  // yet.
  Reply empty = Call("PUT", "/set-password", R"({"oldPassword":"whatever"})", cat.token);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.message(),
            "invalid SetCurrentUserPasswordRequest.NewPassword: value length must be at least 1 runes");

  // The account has no password to compare with, so "anything" as the old one is ignored and not
  // refused.
  Reply first =
      Call("PUT", "/set-password", json{{"oldPassword", "anything"}, {"newPassword", kOldPassword}}.dump(), cat.token);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(SignsIn("cat", kOldPassword));
  EXPECT_EQ(Call("GET", "/password-description", "", cat.token).Json(),
            json({{"allowModify", true}, {"emptyPassword", false}}));

  // Now there is one: it must be shown to replace it.
  for (const char* old : {"", "Wrong-Passw0rd!"}) {
    // From here on an empty and a wrong old password get the same answer, as on the /password
    // route.
    Reply r = Call("PUT", "/set-password", json{{"oldPassword", old}, {"newPassword", kNewPassword}}.dump(), cat.token);
    EXPECT_EQ(r.status, 400) << old;
    EXPECT_EQ(r.message(), kOldWrong);
  }
  EXPECT_TRUE(SignsIn("cat", kOldPassword));
  Reply replaced =
      Call("PUT", "/set-password", json{{"oldPassword", kOldPassword}, {"newPassword", kNewPassword}}.dump(), cat.token);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_TRUE(SignsIn("cat", kNewPassword));
}

TEST_P(CurrentUserHandlerDBTest, DirectoryAccountsCannotChangeTheirPasswordHere) {
  // Both accounts do get a password from NewAccount. With LDAP_ID alone it is not reported:
  // emptyPassword is true and allowModify false. Adding source-name changes both flags.
  Account dir = NewAccount("dora", true, {{"attributes", {{"LDAP_ID", {"cn=dora"}}}}});
  Account named = NewAccount("dina", true, {{"attributes", {{"LDAP_ID", {"cn=dina"}}, {"source-name", {"corp"}}}}});
  EXPECT_EQ(Call("GET", "/password-description", "", dir.token).Json(),
            json({{"allowModify", false}, {"emptyPassword", true}}));
  // A named directory reports what the account holds.
  EXPECT_EQ(Call("GET", "/password-description", "", named.token).Json(),
            json({{"allowModify", true}, {"emptyPassword", false}}));
  // The source is "LDAP-" followed by the source-name attribute, so "corp" gives LDAP-corp.
  // Accounts without these attributes show "local".
  EXPECT_EQ(Profile(named)["source"], "LDAP-corp");
}

TEST_P(CurrentUserHandlerDBTest, LanguageMustBeSupportedAndOverridesTheAccountsOwn) {
  // The account brings a locale attribute of its own, to tell it apart from the choice made
  // through the API.
  Account ann = NewAccount("ann", true, {{"attributes", {{"locale", {"en-US"}}}}});
  struct Case {
    std::string locale;
    int status;
    std::string shown;  // GetUser's locale afterwards
  };
  // Rows build on each other: zh-CN is chosen first, and the three refused rows must leave it.
  // Matching is exact, so ZH-cn is refused although it differs only in case. The last row removes
  // the choice and en-US from the attribute returns.
  const std::vector<Case> cases = {
      {"zh-CN", 200, "zh-CN"},
      {"ZH-cn", 400, "zh-CN"},
      {"fr-FR", 400, "zh-CN"},
      {std::string(100000, 'x'), 400, "zh-CN"},
      // Empty clears the choice: the account's own attribute shows again.
      {"", 200, "en-US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale.substr(0, 10));
    Reply r = Call("PUT", "/language", json{{"locale", c.locale}}.dump(), ann.token);
    // Cut to 200 characters so that a failure of the oversized row does not flood the log.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.status == 400) {
      // The list is the handler's supportedLocales as set in Serve, in that order; the refused
      // value is not repeated in the message.
      EXPECT_EQ(r.message(), "invalid locale: value must be in list [en-US zh-CN]");
    }
    EXPECT_EQ(Profile(ann)["locale"], c.shown);
  }
}

TEST_P(CurrentUserHandlerDBTest, ProfileShowsTheCallersOwnAccountWithAMaskedPhone) {
  struct Case {
    std::string stored, shown;
  };
  // The mask replaces the four digits before the last four: 13812345678 becomes 138, four stars,
  // 5678, and a leading +86 is kept in front. A twelve-digit number without country code shows as
  // "-", as does an account without a number.
  const std::vector<Case> cases = {
      {"+8613812345678", "+86138****5678"},
      {"13812345678", "138****5678"},
      {"138123456789", "-"},
      {"1381234567a", "1381234567a"},
      {"", "-"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    json extra = json::object();
    // An empty row leaves the attribute out altogether instead of storing an empty string.
    if (!c.stored.empty()) extra = {{"attributes", {{"phoneNumber", {c.stored}}}}};
    Account a = NewAccount("phone" + std::to_string(n++), true, extra);
    json profile = Profile(a);
    // The whole object is compared, so a field added to the profile, or one dropped because it is
    // empty, fails the test.
    EXPECT_EQ(profile, json({{"uid", a.id},
                             {"username", a.name},
                             {"email", ""},
                             {"locale", ""},
                             {"source", "local"},
                             {"phoneNumber", c.shown}}));
  }
  // A verified token of an account that is gone.
  Reply gone = Call("GET", "", "", AccountTokenOf("no-such-id", "ghost"));
  // The signature is good and the verifier knows nothing of accounts, so the answer has to come
  // from the account lookup: 404, not the 400 of a bad token.
  EXPECT_EQ(gone.status, 404) << gone.body;
}

TEST_P(CurrentUserHandlerDBTest, GlobalPermissionsHideAuditReadingWhenAuditingIsOff) {
  Account ann = NewAccount("ann");
  {
    // The lock must be gone before the request below: the server thread takes the same mutex in
    // VerifyAndFilterGlobalRoles and would wait for this one forever.
    std::lock_guard l(cache_->mu);
    cache_->granted[ann.id] = {"orvane.user.get", "orvane.audit.get", "orvane.audit.delete", "orvane.role.update",
                              "lodmir.cluster.edit"};
  }
  // Catalogue order, whatever the grant's order.
  Reply off = Call("GET", "/global-permissions", "", ann.token);
  ASSERT_EQ(off.status, 200) << off.body;
  // Five permissions are granted and four reported. Only reading audits is hidden; deleting them
  // stays in the list.
  EXPECT_EQ(off.Json(), json({{"permissions", {"ListUser", "UpdateRole", "DeleteAudit", "EditCluster"}}}));

  // A second server over the same services and grants, so the audit flag is the only difference
  // between the two replies.
  ServedHandler audited;
  Serve(audited, /*audit=*/true);
  Reply on = audited.Call("GET", "current-user/global-permissions", "", ann.token);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.Json()["permissions"], json({"ListUser", "UpdateRole", "GetAudit", "DeleteAudit", "EditCluster"}));

  Account bob = NewAccount("bob");
  // Without grants the field is still there, as an empty list.
  EXPECT_EQ(Call("GET", "/global-permissions", "", bob.token).Json(), json({{"permissions", json::array()}}));
}

// A key write that loses the race with its account's delete (the delete
// took the account's turn first, the caller's token still verifies) is
// answered not found, as an unknown account is, and stores nothing.
TEST_P(CurrentUserHandlerDBTest, AKeyForAnAccountDeletedMeanwhileIsNotFoundAndNotStored) {
  // Kept by the test as well as the service, so that the stored keys can be read without going
  // through the handler.
  auto keys = std::make_shared<repository::SSHDBRepository>(db_);
  auto ssh = std::make_shared<service::SSHService>(keys);
  // The guard looks accounts up in the same identity server that the test deletes from.
  ssh->Guard = MemberGuardOverDatabase(
      std::make_shared<repository::UserKeycloak>(kc_, testsupport::ProductKeycloakConfig()));
  config::OrvaneRealmRepresentation realm;
  realm.realm = "orvane";
  // The fixture's handler has no SSH service, so this test builds its own; the remaining services
  // are those of replica_.
  auto handler = std::make_shared<CurrentUserHandler>(replica_.users, realm, login_, ssh, nullptr, replica_.sms,
                                                      nullptr, false, replica_.locks);
  ServedHandler withKeys;
  ASSERT_TRUE(withKeys.Start(handler));

  const Account kim = NewAccount("kim");
  // The race is played in sequence: the delete is finished before the key write starts, while the
  // token, signed beforehand, still verifies.
  ASSERT_TRUE(kc_->DeleteUser(ctx_, kim.id));
  const std::string body =
      json{{"sshKeyName", "late"},
           {"publicKey", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl late"}}
          .dump();
  Reply late = withKeys.Call("POST", "current-user/sshkeys", body, kim.token);
  EXPECT_EQ(late.status, 404) << late.body;
  EXPECT_EQ(late.message(), "404 Not Found: User not found");
  // An error reply does not prove that the insert was left out, so the repository is asked for the
  // keys of the old id.
  EXPECT_TRUE(keys->ListUserSSHKeys(ctx_, kim.id).value().empty());
}

// A key write that waited for its account's turn while the account was
// disabled (its token still verifies) is refused as the caller's, never as
// the server's failure, and stores nothing.
TEST_P(CurrentUserHandlerDBTest, AKeyForAnAccountDisabledMeanwhileIsRefusedAndNotStored) {
  auto keys = std::make_shared<repository::SSHDBRepository>(db_);
  auto ssh = std::make_shared<service::SSHService>(keys);
  // Here too the guard has to read the live account, since the token says nothing about it being
  // disabled.
  ssh->Guard = MemberGuardOverDatabase(
      std::make_shared<repository::UserKeycloak>(kc_, testsupport::ProductKeycloakConfig()));
  config::OrvaneRealmRepresentation realm;
  realm.realm = "orvane";
  auto handler = std::make_shared<CurrentUserHandler>(replica_.users, realm, login_, ssh, nullptr, replica_.sms,
                                                      nullptr, false, replica_.locks);
  ServedHandler withKeys;
  ASSERT_TRUE(withKeys.Start(handler));

  const Account kay = NewAccount("kay");
  auto account = kc_->GetUserByID(ctx_, kay.id);
  ASSERT_TRUE(account);
  // The account is read first and sent back whole with the one flag changed, so its other fields
  // stay as they were.
  account->SetEnabled(false);
  ASSERT_TRUE(kc_->UpdateUser(ctx_, *account));
  const std::string body =
      json{{"sshKeyName", "late"},
           {"publicKey", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl late"}}
          .dump();
  Reply late = withKeys.Call("POST", "current-user/sshkeys", body, kay.token);
  // A disabled account is told apart from a deleted one, which gets 404 in the test above.
  EXPECT_EQ(late.status, 403) << late.body;
  EXPECT_EQ(late.message(), "user is disabled");
  EXPECT_TRUE(keys->ListUserSSHKeys(ctx_, kay.id).value().empty());
}

// The old password is checked with a sign-in whose session is ended again,
// and only for a new password the realm's policy accepts: refused and
// accepted changes leave the account's sessions as they were.
TEST_P(CurrentUserHandlerDBTest, PasswordChangesLeaveNoSessionAndJudgeTheNewPasswordFirst) {
  auto policies = std::make_shared<repository::SecurityPolicyKeycloak>(kc_, testsupport::ProductKeycloakConfig());
  // Set before ivy is created, so her first password must satisfy it as well: kOldPassword has 13
  // characters and a digit, which meets the minimum of 12 and the one digit.
  ASSERT_TRUE(policies->SetPasswordPolicy(ctx_, {{"length", "12"}, {"digits", "1"}, {"passwordHistory", "2"}}));
  config::OrvaneRealmRepresentation realm;
  realm.realm = "orvane";
  auto security = std::make_shared<service::SecurityPolicyService>(policies, nullptr, nullptr, nullptr);
  // The security service is passed here, unlike in Serve. It is what lets the handler refuse a new
  // password before it tries the old one.
  auto handler = std::make_shared<CurrentUserHandler>(replica_.users, realm, login_, nullptr, nullptr, replica_.sms,
                                                      nullptr, false, replica_.locks, security);
  ServedHandler judged;
  ASSERT_TRUE(judged.Start(handler));
  const Account ivy = NewAccount("ivy");
  // Asks the identity server afresh at each call. A sign-in that was not ended would show up as a
  // count above zero.
  auto sessions = [&] { return kc_->GetUserSessions(ctx_, ivy.id).value().size(); };
  ASSERT_EQ(sessions(), 0u);

  // Each new password breaks one rule: "Sh0rt!" has a digit but 6 characters, "No-digits-here!"
  // has 15 characters but no digit. "Fine-Passw0rd-1" breaks none, so only that row gets as far as
  // the old password and fails there.
  struct Case {
    const char* name;
    std::string route, oldPassword, newPassword, message;
  } refused[] = {
      {"too short", "/password", kOldPassword, "Sh0rt!",
       "400 Bad Request: invalidPasswordMinLengthMessage: Invalid password: minimum length 12."},
      {"no digit", "/set-password", kOldPassword, "No-digits-here!",
       "400 Bad Request: invalidPasswordMinDigitsMessage: Invalid password: must contain at least 1 numerical digits."},
      {"the same password", "/password", kOldPassword, kOldPassword,
       "400 Bad Request: invalidPasswordHistoryMessage: Invalid password: must not be equal to any of last 2 "
       "passwords."},
      // Judged before the old password: a wrong one is not even tried.
      {"too short with a wrong old password", "/set-password", "Wrong-Passw0rd!", "Sh0rt!",
       "400 Bad Request: invalidPasswordMinLengthMessage: Invalid password: minimum length 12."},
      {"a wrong old password", "/password", "Wrong-Passw0rd!", "Fine-Passw0rd-1", kOldWrong},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The two routes name the new password differently: "password" on /password, "newPassword" on
    // /set-password.
    const json body = c.route == "/password" ? json{{"oldPassword", c.oldPassword}, {"password", c.newPassword}}
                                             : json{{"oldPassword", c.oldPassword}, {"newPassword", c.newPassword}};
    Reply r = judged.Call("PUT", "current-user" + c.route, body.dump(), ivy.token);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(sessions(), 0u);
  }
  // Follows the password through the rounds, since each change has to show the one set before it.
  std::string current = kOldPassword;
  for (int i = 1; i <= 4; ++i) {
    const std::string next = "Acc3pted-Passw0rd-" + std::to_string(i);
    // Odd rounds use /password and even ones /set-password, so both routes are tried twice. The
    // number at the end makes every password new, as the history rule demands.
    const json body = i % 2 ? json{{"oldPassword", current}, {"password", next}}
                            : json{{"oldPassword", current}, {"newPassword", next}};
    Reply r = judged.Call("PUT", std::string("current-user") + (i % 2 ? "/password" : "/set-password"), body.dump(),
                          ivy.token);
    // Fatal, because a round that fails leaves the wrong old password for all later ones.
    ASSERT_EQ(r.status, 200) << r.body;
    current = next;
    EXPECT_EQ(sessions(), 0u) << "the check's session was ended";
  }
  EXPECT_TRUE(SignsIn("ivy", current));
  // SignsIn has just made a sign-in of its own, whose session must be gone too.
  EXPECT_EQ(sessions(), 0u);
}

TEST_P(CurrentUserHandlerDBTest, PhoneChangeNeedsAFreshCodeAndAFreeNumber) {
  Account ann = NewAccount("ann");
  Account bob = NewAccount("bob");
  const std::string wrongEn = "The verification code is wrong";
  auto change = [&](const Account& a, const std::string& phone, const std::string& code,
                    const std::string& countryCode = "+86", const std::string& language = "") {
    // Sends the field as country_code, while other tests send countryCode: protobuf's JSON parser
    // takes both the proto name and the camel-case one.
    return Call("PUT", "/phone",
                json{{"phone", phone}, {"country_code", countryCode}, {"verificationCode", code}}.dump(), a.token,
                language);
  };

  // All three violations come back in one message, joined with "; ", instead of only the first.
  Reply empty = Call("PUT", "/phone", "{}", ann.token);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.message(),
            "invalid UpdatePhoneRequest.Phone: value length must be at least 1 runes; "
            "invalid UpdatePhoneRequest.CountryCode: value length must be at least 1 runes; "
            "invalid UpdatePhoneRequest.VerificationCode: value length must be at least 1 runes");

  SendCode(ann, "+8613800000001", "123456");
  // The reason is taken from the phone number parser's own constant, so the test follows its
  // wording.
  const std::string notOne = std::string("invalid UpdatePhoneRequest.Phone: ") + utils::kNotOnePhoneNumber;
  struct Refused {
    const char* name;
    std::string phone, code, countryCode, language, message;
  };
  // Only the first two rows are wrong guesses at a live code; the third names a number for which
  // no code was sent. The last three carry the right code but no single valid number. None of the
  // rows uses the code up, as the successful change below shows.
  const std::vector<Refused> refused = {
      {"wrong code", "13800000001", "654321", "+86", "", wrongEn},
      {"in Chinese", "13800000001", "654321", "+86", "zh-CN", "验证码错误"},
      {"code of another number", "13800000002", "123456", "+86", "", wrongEn},
      {"two numbers", "13800000001,13800000002", "123456", "+86", "", notOne},
      {"letters in the country code", "13800000001", "123456", "+8a", "", notOne},
      {"oversized number", std::string(5000, '1'), "123456", "+86", "", notOne},
  };
  for (const auto& c : refused) {
    Reply r = change(ann, c.phone, c.code, c.countryCode, c.language);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
  EXPECT_EQ(PhoneOf(ann), "");

  // The right code, still fresh (two wrong guesses so far).
  Reply done = change(ann, "13800000001", "123456");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(PhoneOf(ann), "+8613800000001");
  EXPECT_EQ(Profile(ann)["phoneNumber"], "+86138****0001");
  // Used up.
  EXPECT_EQ(change(ann, "13800000001", "123456").message(), wrongEn);

  // Bob's right code for Ann's number: the number is taken, and his code is spent.
  // However he spells it.
  SendCode(bob, "+8613800000001", "222222");
  // Dashes, a trailing space and 0086 must come down to +8613800000001 before the code is looked
  // up. Otherwise the answer would be that the code is wrong, not that the number is in use.
  Reply taken = change(bob, "138-0000-0001 ", "222222", "0086");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.message(), "The phone number is already in use");
  // The code was right and the change still failed, and now the code is wrong: it is spent before
  // the number is checked, so another attempt needs a new one.
  EXPECT_EQ(change(bob, "13800000001", "222222", "86").message(), wrongEn);
  EXPECT_EQ(PhoneOf(bob), "");
  // Ann's own number again is refused the same way.
  SendCode(ann, "+8613800000001", "333333");
  // The check does not make an exception for the number's present holder.
  EXPECT_EQ(change(ann, "13800000001", "333333").message(), "The phone number is already in use");

  // A code past its five minutes.
  SendCode(bob, "+8613900000002", "444444");
  Advance(std::chrono::seconds(301));
  EXPECT_EQ(change(bob, "13900000002", "444444").message(), wrongEn);
  EXPECT_EQ(PhoneOf(bob), "");
}

// Callers on two API servers over one database, racing for one number with
// right codes: exactly one gets it, every other is told it is in use.
TEST_P(CurrentUserHandlerDBTest, ConcurrentChangesToOneNumberOnTwoServersLeaveOneHolder) {
  ServedHandler other;
  db::DBPtr otherDb = OtherHandle();
  ASSERT_NE(otherDb, nullptr);
  // Gets its own services and database handle, so a lock held only in one server's memory could
  // not pass this test.
  Serve(other, /*audit=*/false, NewReplica(otherDb));
  if (HasFatalFailure()) return;
  constexpr int kCallers = 24;
  std::vector<Account> accounts;
  for (int i = 0; i < kCallers; ++i) {
    accounts.push_back(NewAccount("racer" + std::to_string(i)));
    // Every caller has a code of its own, from 700000 to 700023, all for the same number. No
    // caller can fail because another one used up its code.
    SendCode(accounts.back(), "+8613700000007", std::to_string(700000 + i));
  }
  // Every account update of the identity server now takes a while, so the
  // callers' "is it free" checks all come before the first write unless
  // the lock keeps them apart.
  http::Request slowWrites;
  slowWrites.method = "POST";
  slowWrites.path = "/_standin/faults";
  slowWrites.headers.Set("Content-Type", "application/json");
  slowWrites.body = json{{"method", "PUT"}, {"status", 0}, {"delayMs", 200}, {"times", 1000}}.dump();
  // Switched on only after the accounts exist, so that setting them up is not slowed down. Any 2xx
  // answer will do.
  ASSERT_EQ(identity_.server().Handle(slowWrites).status / 100, 2);
  // Sized before the threads start: each thread writes only its own element, so no lock is needed.
  std::vector<Reply> replies(kCallers);
  // Holds every caller until all 24 are ready, so the requests start close together.
  std::latch start(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // The index is copied because the loop goes on changing it. Everything else is taken by
    // reference and lives past the joins below.
    threads.emplace_back([&, i] {
      const std::string body =
          json{{"phone", "13700000007"}, {"countryCode", "+86"}, {"verificationCode", std::to_string(700000 + i)}}
              .dump();
      start.arrive_and_wait();
      // Half of the callers reach each server.
      replies[i] = i % 2 == 0 ? Call("PUT", "/phone", body, accounts[i].token)
                              : other.Call("PUT", "current-user/phone", body, accounts[i].token);
    });
  }
  for (auto& t : threads) t.join();
  int holders = 0;
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    // The truth is read from the identity server and the reply must agree with it: a caller told
    // 200 without holding the number fails, and so does a holder told 400.
    const bool holds = PhoneOf(accounts[i]) == "+8613700000007";
    holders += holds;
    EXPECT_EQ(replies[i].status, holds ? 200 : 400) << replies[i].body;
    if (!holds) {
      EXPECT_EQ(replies[i].message(), "The phone number is already in use");
    }
  }
  EXPECT_EQ(holders, 1);
  // Every lock row left with its transaction.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM distributed_lock"), "0");
}

// While another API server holds the number's lock, a change to that number
// waits in the database; it then sees what the holder wrote.
TEST_P(CurrentUserHandlerDBTest, PhoneChangeWaitsWhileAnotherServerHoldsTheNumber) {
  Account ann = NewAccount("ann");
  Account bob = NewAccount("bob");
  SendCode(ann, "+8613600000006", "666666");
  db::DBPtr otherDb = OtherHandle();
  ASSERT_NE(otherDb, nullptr);
  // Only a lock service over the second handle is needed to play the other server, since it serves
  // no requests here.
  service::DistributedLockService otherLocks(std::make_shared<repository::DistributedLockDBRepository>(otherDb));
  // Statements of this database waiting to insert a lock row.
  const std::string waiters =
      tdb_->engine() == testsupport::Engine::kPostgres
          ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
            "AND query LIKE 'INSERT INTO distributed_lock%'"
          : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() "
            "AND INFO LIKE 'INSERT INTO distributed_lock%'";
  // Polls every 20 ms for up to 20 seconds. A query that fails counts as "nobody yet" and is tried
  // again. Seeing the blocked insert is what proves the wait; a fixed sleep could pass without
  // one.
  auto someoneWaits = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = tdb_->QueryText(waiters);
      if (n && *n != "0") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  Reply reply;
  // Declared outside the lock's callback because it has to outlive it: the request can finish only
  // once the lock is released, so joining inside would wait forever.
  std::thread caller;
  // The key must be exactly the one the handler builds, the prefix and the number in full form.
  // With any other key the two would not meet and someoneWaits would time out.
  auto held = otherLocks.WithLock(ctx_, "PHONE_NUMBER:+8613600000006", [&]() -> Result<void> {
    caller = std::thread([&] {
      reply = Call("PUT", "/phone", R"({"phone":"13600000006","countryCode":"+86","verificationCode":"666666"})",
                   ann.token);
    });
    // EXPECT and not ASSERT: the callback returns a Result, and ASSERT compiles only in functions
    // returning void.
    EXPECT_TRUE(someoneWaits()) << "the change did not wait for the lock";
    // The holder gives the number to Bob before it lets go.
    return replica_.users->UpdateUserAttributes(ctx_, bob.id, {{"phoneNumber", "+8613600000006"}});
  });
  // Comes before the ASSERT because leaving the test with a running thread would end the process.
  // If the lock was never taken, the callback did not run and there is nothing to join.
  if (caller.joinable()) caller.join();
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(reply.status, 400) << reply.body;
  // The request began while the number was free. Being told it is in use shows that the check runs
  // after the lock is obtained and not before.
  EXPECT_EQ(reply.message(), "The phone number is already in use");
  EXPECT_EQ(PhoneOf(ann), "");
  EXPECT_EQ(PhoneOf(bob), "+8613600000006");
}

// Repeats every test above for each engine, with the engine in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, CurrentUserHandlerDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::apiserver::handler
