// The login handler over fakes of the identity server, the token call, the
// user service, the session-limit setting, the event exchange and the audit
// client; tokens are signed by a test realm key the installed verifier
// trusts. The whole flow against the real processes is in the end-to-end
// test; here each rule is driven to its edges.
#include "internal/apiserver/handler/login_handler.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/protogen/v1alpha1/login/login.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/handler/user_service_mock_test_support.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/utils/field_cipher.h"
#include "internal/infra/utils/token_verifier.h"
#include "internal/infra/keycloak/testing/answer_errors.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

using keycloak::testing::AnswerError;

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using json = nlohmann::json;

// One issuer for the whole test: the token helpers write it as "iss", LoginRealmKeys accepts no
// other, and Build derives the login address from it. Changing it in one place only would make the
// signed tokens unverifiable.
constexpr const char* kLoginRealm = "https://idp.example/auth/realms/orvane";

// The key is made on the first call and kept for the life of the process. Signing and look-up must
// see the same key: a new one per call would leave tokens that the public half from LoginRealmKeys
// cannot verify.
const jwt::RsaPrivateKey& LoginRealmKey() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}

// Supplies the installed verifier with the public half of the realm key. It needs no state of its
// own, since the key lives in LoginRealmKey().
class LoginRealmKeys : public utils::IKeySource {
 public:
  Result<jwt::RsaPublicKey> Lookup(const Context&, std::string_view issuer, std::string_view kid) override {
    // Issuer and key id must both match. "realm-1" is the id SignLoginToken passes when it signs,
    // so the two literals have to change together.
    if (issuer != kLoginRealm || kid != "realm-1") return Fail("unknown key");
    return LoginRealmKey().PublicKey();
  }
};

// Whole seconds since the epoch, the unit the "iat" and "exp" claims are written in.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Signed by the realm; an ID token issued now unless the claims say
// otherwise.
std::string SignLoginToken(json claims) {
  // Defaults fill only what is absent, so a caller's own claim wins: RefreshOf passes "Refresh"
  // and keeps it.
  if (!claims.contains("typ")) claims["typ"] = "ID";
  // Dated ten seconds back so that the token is never issued ahead of the clock that checks it.
  // With a clock at 1000, an IdToken carries iat 990 and exp 1300.
  if (!claims.contains("iat")) claims["iat"] = Now() - 10;
  return *jwt::SignRS256(claims.dump(), LoginRealmKey(), "realm-1");
}

// An ID token of the realm for this user and session.
std::string IdToken(const std::string& uid, const std::string& name, const std::string& session) {
  // "azp" is deliberately different from the handler's own ClientId "orvane": the LOGIN and LOGOUT
  // events are expected to carry "console-app", which proves they take the client from the token.
  // "session_state" names the session that a logout with this token ends.
  return SignLoginToken({{"iss", kLoginRealm}, {"exp", Now() + 300}, {"sub", uid}, {"preferred_username", name},
               {"session_state", session}, {"typ", "ID"}, {"azp", "console-app"}});
}
std::string RefreshOf(const std::string& uid) {
  // The subject is what RefreshToken compares with the caller's. No user name or session is
  // included, so a refresh token cannot stand in for an ID token in these tests.
  return SignLoginToken({{"iss", kLoginRealm}, {"exp", Now() + 1800}, {"sub", uid}, {"typ", "Refresh"}});
}

// Builds the incoming metadata of a call, one "authorization" entry per value. An empty list still
// yields metadata, only without that header; a context with no metadata at all is
// Context::Background(), and logout answers the two differently.
Context WithAuthorization(const std::vector<std::string>& values) {
  IncomingMetadata md;
  for (const auto& v : values) md.md.Append("authorization", v);
  md.md.Append("x-forwarded-for", "127.0.0.1");
  return Context::Background().WithValue(md);
}
Context Anonymous() { return WithAuthorization({}); }

// Looks for a translated error first, then for a gRPC status. An error that is neither gives
// kUnknown, so a plain Fail(text) can never satisfy a test that expects kInvalidArgument.
rpc::Code LoginCodeOf(const Error& e) {
  if (const auto* i = e.As<errs::I18nError>()) return i->code;
  const rpc::Status* s = rpc::StatusOf(e);
  return s ? s->code : rpc::Code::kUnknown;
}
// The message a caller sees: a status error's own, else the error's text.
std::string MessageOf(const Error& e) {
  const rpc::Status* s = rpc::StatusOf(e);
  return s ? s->message : e.text();
}
// Gives nullopt for an error that is not a translated one, so comparing it with an expected
// refusal type fails the test instead of reading through a null pointer.
std::optional<errs::ErrType> I18nTypeOf(const Error& e) {
  const errs::I18nError* i = e.As<errs::I18nError>();
  return i ? std::optional(i->type) : std::nullopt;
}

// The identity server as the handler sees it.
class FakeIdentity : public ILoginIdentityServer {
 public:
  Result<void> CheckProductClient(const Context&) override {
    if (!clientError.empty()) return Fail(AnswerError(clientError));
    return Ok();
  }
  Result<domain::LoginTokens> RefreshUserToken(const Context&, const std::string& token) override {
    std::lock_guard l(mu);
    // Recorded before the error is looked at, so a refused refresh is listed too. An empty list
    // therefore means that no call was made, not that none succeeded.
    refreshed.push_back(token);
    if (!refreshError.empty()) return Fail(AnswerError(refreshError));
    return domain::LoginTokens{"new-id", "new-refresh"};
  }
  // `userSessions` sessions: the sign-in's own "s-new" (when counted) the
  // latest, the others older.
  Result<std::vector<SessionStart>> UserSessions(const Context&, const std::string&) override {
    // Counts attempts, failed ones included, and is shared with ClientSessionCount. Zero means
    // that neither the user's sessions nor the client's were asked for.
    ++sessionReads;
    if (!countError.empty()) return Fail(AnswerError(countError));
    // A list that is set wins over userSessions, even when it is empty.
    if (sessionList) return *sessionList;
    std::vector<SessionStart> out;
    // The loop makes one session fewer than the count, leaving room for "s-new". For a count of 3
    // the result is s-old-0 at 100, s-old-1 at 101 and s-new at 1000; for 1 it is s-new alone; for
    // 0 it is empty. The new session thus stands last in order of start, and its place equals the
    // count.
    for (int64_t i = 0; i + 1 < userSessions; ++i) out.push_back({"s-old-" + std::to_string(i), 100 + i});
    if (userSessions > 0) out.push_back({"s-new", 1000});
    return out;
  }
  // The number behind the system limit, set apart from the user's own list so that a test can
  // drive either limit past its bound alone.
  Result<int64_t> ClientSessionCount(const Context&) override {
    ++sessionReads;
    if (!countError.empty()) return Fail(AnswerError(countError));
    return clientSessions;
  }
  Result<void> DeleteUserSession(const Context&, const std::string& id) override {
    std::lock_guard l(mu);
    // The id is kept even when deleteError then fails the call, so tests see which session was
    // meant to end.
    deleted.push_back(id);
    if (!deleteError.empty()) return Fail(AnswerError(deleteError));
    return Ok();
  }

  std::mutex mu;
  // Each text works as a switch: while empty the call succeeds, otherwise it becomes the error
  // through AnswerError. countError serves both session reads, so setting it breaks the user count
  // and the system count together.
  std::string clientError, refreshError, countError, deleteError;
  int64_t userSessions = 1, clientSessions = 1;
  std::optional<std::vector<SessionStart>> sessionList;  // set: the user's sessions as they are
  int sessionReads = 0;
  std::vector<std::string> refreshed, deleted;
};

// The token call: every grant signs "u-ann" in with session "s-new".
class FakeLogin : public domain::ILoginService {
 public:
  Result<domain::LoginTokens> OpenidConnectToken(const Context&, const domain::LoginGrant& grant) override {
    // Every grant is kept, also those refused below. Tests use the size of this list to show that
    // a request was turned away before the token call.
    grants.push_back(grant);
    if (!error.empty()) return Fail(error);
    return domain::LoginTokens{idToken, RefreshOf("u-ann")};
  }
  Result<void> EndSession(const Context&, const domain::LoginTokens&) override { return Ok(); }
  std::vector<domain::LoginGrant> grants;
  std::string error;
  // Signed when the fake is built, which is once per test, and then reused for each sign-in. Tests
  // compare answers and audit rows with this exact text, or replace it to drive the handler with a
  // token it cannot use.
  std::string idToken = IdToken("u-ann", "ann", "s-new");
};

// Only the session limit can be set here. The other methods fail with "unused", so a handler path
// that began to depend on one of them would meet an error and not a silent default.
class FixedLimits : public domain::ISecurityPolicyService {
 public:
  Result<domain::SessionLimit> GetSessionLimit(const Context&) override {
    // The error is checked first, so a test can leave generous limits in place and still make
    // reading them fail.
    if (!error.empty()) return Fail(error);
    return limit;
  }
  Result<domain::AccountLockoutPolicy> GetAccountLockoutPolicy(const Context&) override { return Fail("unused"); }
  Result<bool> GetLogoutPolicy(const Context&) override { return Fail("unused"); }
  Result<std::vector<domain::PasswordPolicy>> GetPasswordPolicy(const Context&) override { return Fail("unused"); }
  Result<int64_t> GetSessionTimeoutPolicy(const Context&) override { return Fail("unused"); }
  Result<void> InsureSessionLimit(const Context&) override { return Fail("unused"); }
  Result<void> SetAccountLockoutPolicy(const Context&, const domain::AccountLockoutPolicy&) override {
    return Fail("unused");
  }
  Result<void> SetLogoutPolicy(const Context&, bool) override { return Fail("unused"); }
  Result<void> SetPasswordPolicy(const Context&, const std::vector<domain::PasswordPolicy>&) override {
    return Fail("unused");
  }
  Result<void> SetSessionTimeoutPolicy(const Context&, int64_t) override { return Fail("unused"); }
  Result<void> SetSystemSessionLimit(const Context&, int64_t, bool) override { return Fail("unused"); }
  Result<void> SetTimeSessionLimit(const Context&, const types::Time&, const types::Time&, bool) override {
    return Fail("unused");
  }
  Result<void> SetUserSessionLimit(const Context&, int64_t, bool) override { return Fail("unused"); }

  domain::SessionLimit limit;
  std::string error;
};

// Collects published events in order. A closed exchange returns its error before anything is
// stored, so the list holds accepted events only.
class RecordingEvents : public domain::WebhookPublisher {
 public:
  Result<void> Publish(domain::WebhookEvent event) override {
    if (closed) return Fail("broadcaster: sink closed");
    events.push_back(std::move(event));
    return Ok();
  }
  std::vector<domain::WebhookEvent> events;
  bool closed = false;
};

class RecordingAudit : public auditsdk::v1alpha1::types::AuditInterface {
 public:
  void CloseAudit() override {}
  void WriteAudit(const Context& ctx, auditsdk::v1alpha1::types::Audit event) override {
    // The pointer is null when the context carries no metadata. Something is appended in that case
    // too, so authorizations and events stay the same length and share their indexes.
    const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
    authorizations.push_back(md ? md->md.First("authorization") : "");
    events.push_back(std::move(event));
  }
  std::vector<auditsdk::v1alpha1::types::Audit> events;
  std::vector<std::string> authorizations;
};

using testing::MockUserService;

// Matches the token FakeLogin hands out: the ID is its subject and the name its user name, so a
// look-up by either one finds this user.
domain::User Ann() {
  domain::User u;
  u.ID = "u-ann";
  u.Name = "ann";
  u.Email = "ann@example.com";
  u.Enabled = true;
  return u;
}

// GoogleTest builds a new fixture object for each test, so the fakes, their records and the state
// signer start afresh every time. The handler and the test share the fakes through shared
// pointers, which lets a test change an answer after the handler is built. The token verifier is
// the exception: it is installed for the whole process.
class LoginHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Goes in before any token is read and is taken out in TearDown, so that it does not outlive
    // the test that relies on it.
    utils::SetTokenVerifier(std::make_shared<utils::TokenVerifier>(nullptr, std::make_shared<LoginRealmKeys>()));
    ON_CALL(*users_, GetUser(_, "u-ann")).WillByDefault(Return(Result<domain::User>(Ann())));
    ON_CALL(*users_, GetUserByUsername(_, "ann")).WillByDefault(Return(Result<domain::User>(Ann())));
    // The typed "no user of that name" error matters here. The limit check lets such a name
    // through, while it refuses on another look-up failure, as the "flaky" case shows.
    ON_CALL(*users_, GetUserByUsername(_, "nobody"))
        .WillByDefault(Return(Result<domain::User>(Fail(domain::NoUserOfThatNameError("nobody")))));
    ON_CALL(*users_, GetUserExternalIdentityEndSessionEndpoint(_, _)).WillByDefault(Return(Result<std::string>("")));
    ON_CALL(*users_, UpdateUserLastLoginTime(_, _, _)).WillByDefault(Return(Result<void>(Ok())));
    Build();
  }
  void TearDown() override { utils::SetTokenVerifier(nullptr); }

  // May be called again within a test: the new handler is wired to the same fakes and state
  // signer, so their settings and records carry over. Without limits the handler gets no security
  // service, and refuseWithoutLimits decides whether a sign-in is then refused or goes uncounted.
  void Build(bool withLimits = true, bool refuseWithoutLimits = false) {
    LoginHandlerParts p;
    p.Keycloak = identity_;
    p.Provider = {kLoginRealm, std::string(kLoginRealm) + "/protocol/openid-connect/auth", ""};
    p.ClientId = "orvane";
    p.AuditEnabled = true;
    p.AuditClient = audit_;
    p.UserService = users_;
    p.LoginService = login_;
    if (withLimits) p.SecurityService = limits_;
    p.RefuseWithoutLimits = refuseWithoutLimits;
    p.Events = events_;
    p.States = states_;
    // One origin is allowed, and any path the tests use on it passes: /callback, /cb and
    // /login/callback.
    p.Callbacks = utils::CallbackAllowList::Create({"https://console.example"}).value();
    // No delay is needed, as the fake identity server lists the new session from its first answer.
    p.SessionSettle = std::chrono::milliseconds(0);
    handler_ = std::make_shared<LoginHandler>(std::move(p));
  }
  // Writes into the object the handler already holds, so new limits count from the next call
  // without another Build().
  void Limits(bool userOn, int64_t user, bool systemOn, int64_t system) {
    limits_->limit.UserLimitEnabled = userOn;
    limits_->limit.UserLimit = user;
    limits_->limit.SystemLimitEnabled = systemOn;
    limits_->limit.SystemLimit = system;
  }
  // With a fresh state unless one is given.
  lg::LoginPostRequest CodeRequest(std::optional<std::string> state = std::nullopt) {
    lg::LoginPostRequest r;
    r.set_code("the-code");
    // Each request needs its own state, because a state is accepted once. Reusing one across
    // sign-ins would get the second refused for its state and hide the rule under test.
    r.set_state(state ? *state : states_->Issue());
    r.set_session_state("s-new");
    r.set_callback_url("https://console.example/callback");
    return r;
  }
  lg::AuthenticateWithPasswordRequest PasswordRequest() {
    lg::AuthenticateWithPasswordRequest r;
    r.set_username("ann");
    r.set_password("pw");
    return r;
  }

  std::shared_ptr<FakeIdentity> identity_ = std::make_shared<FakeIdentity>();
  std::shared_ptr<FakeLogin> login_ = std::make_shared<FakeLogin>();
  std::shared_ptr<FixedLimits> limits_ = std::make_shared<FixedLimits>();
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingAudit> audit_ = std::make_shared<RecordingAudit>();
  std::shared_ptr<NiceMock<MockUserService>> users_ = std::make_shared<NiceMock<MockUserService>>();
  std::shared_ptr<LoginStateSigner> states_ = std::make_shared<LoginStateSigner>("unit-test-key");
  std::shared_ptr<LoginHandler> handler_;
};

TEST_F(LoginHandlerTest, TheLoginAddressCarriesAStateTheCodeSignInTakesBackOnce) {
  // The callback has a query of its own. It has to come back as %3Fx%3D1, so that its "?" and "="
  // stay inside redirect_uri and do not add to the login address's own parameters.
  const std::string address = handler_->AuthorizationAddress("https://console.example/callback?x=1");
  const std::string prefix = std::string(kLoginRealm) +
                             "/protocol/openid-connect/auth?client_id=orvane&redirect_uri=https%3A%2F%2Fconsole."
                             "example%2Fcallback%3Fx%3D1&response_type=code&scope=openid+profile+email&state=";
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  // The state is the last parameter, so all that follows the prefix is the state, ready to be sent
  // back with the code.
  const std::string state = address.substr(prefix.size());
  EXPECT_EQ(handler_->AuthorizationAddress("").find("redirect_uri"), std::string::npos);

  auto first = handler_->OIDCLogin(Anonymous(), CodeRequest(state));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->username(), "ann");
  EXPECT_EQ(first->id_token(), login_->idToken);
  const auto* grant = std::get_if<domain::GrantAuthorizationCode>(&login_->grants.at(0));
  // get_if gives null when the grant is of another kind; stopping here keeps the checks below from
  // reading through it.
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(grant->Code, "the-code");
  EXPECT_EQ(grant->RedirectUri, "https://console.example/callback");
  EXPECT_EQ(grant->SessionState, "s-new");

  LoginStateSigner elsewhere("another-key");
  // Three ways to be refused: the state just spent on the first sign-in, a text no signer issued,
  // and a well-formed state signed with a different key. The first shows that a valid signature
  // alone is not enough.
  for (const std::string& bad : {state, std::string("somestate"), elsewhere.Issue()}) {
    SCOPED_TRACE(bad);
    auto r = handler_->OIDCLogin(Anonymous(), CodeRequest(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(LoginCodeOf(r.error()), rpc::Code::kInvalidArgument);
    EXPECT_THAT(MessageOf(r.error()), ::testing::StartsWith("login state "));
  }
  EXPECT_EQ(login_->grants.size(), 1u) << "no refused state reaches the token call";
}

TEST_F(LoginHandlerTest, CodesAndStatesGoOnlyToTheConsolesAddresses) {
  for (const char* foreign : {"https://evil.example/steal", "//evil.example/steal", "https://console.example@evil.example/",
                              "javascript://console.example/%0Aalert(1)", "http://console.example/cb",
                              "https://console.example.evil.example/", "https://console.example/cb\r\nX: y"}) {
    SCOPED_TRACE(foreign);
    lg::LoginGetRequest get;
    get.set_callback_url(foreign);
    auto redirect = handler_->RedirectLogin(Anonymous(), get);
    ASSERT_FALSE(redirect);
    EXPECT_EQ(LoginCodeOf(redirect.error()), rpc::Code::kInvalidArgument);
    EXPECT_THAT(MessageOf(redirect.error()), ::testing::StartsWith("callback_url is not allowed"));
    // Carries a fresh, valid state, so the callback address is the only thing left to refuse.
    lg::LoginPostRequest post = CodeRequest();
    post.set_callback_url(foreign);
    auto in = handler_->OIDCLogin(Anonymous(), post);
    ASSERT_FALSE(in);
    EXPECT_EQ(LoginCodeOf(in.error()), rpc::Code::kInvalidArgument);
  }
  EXPECT_TRUE(login_->grants.empty()) << "no code meant for a foreign address is exchanged";
  // The counterpart to the refusals: the console's own addresses still pass, so the loop above is
  // not satisfied by a handler that refuses everything.
  lg::LoginGetRequest own;
  own.set_callback_url("https://console.example/login/callback");
  EXPECT_TRUE(handler_->RedirectLogin(Anonymous(), own));
  EXPECT_TRUE(handler_->OIDCLogin(Anonymous(), CodeRequest()));
}

TEST_F(LoginHandlerTest, ACodeSignInMissingAFieldNamesTheField) {
  // The wanted name is the JSON spelling, "callbackUrl", not the proto field's. The last case
  // empties the whole request and still expects "code", which fixes the order: code is checked
  // before the state and the callback.
  const std::vector<std::pair<std::string, std::function<void(lg::LoginPostRequest&)>>> cases = {
      {"code", [](lg::LoginPostRequest& r) { r.clear_code(); }},
      {"state", [](lg::LoginPostRequest& r) { r.clear_state(); }},
      {"callbackUrl", [](lg::LoginPostRequest& r) { r.clear_callback_url(); }},
      {"code", [](lg::LoginPostRequest& r) { r = lg::LoginPostRequest(); }},
  };
  for (const auto& [field, clear] : cases) {
    SCOPED_TRACE(field);
    lg::LoginPostRequest req = CodeRequest();
    clear(req);
    auto r = handler_->OIDCLogin(Anonymous(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(LoginCodeOf(r.error()), rpc::Code::kInvalidArgument);
    EXPECT_THAT(MessageOf(r.error()), ::testing::StartsWith("the field \"" + field + "\" is required: "));
  }
  EXPECT_TRUE(login_->grants.empty()) << "nothing reaches the token call";
}

TEST_F(LoginHandlerTest, ASignInRecordsTheLoginPublishesAnEventAndIsAudited) {
  // The first sign-in meets a failing write and later ones a working write. The expectation also
  // requires at least one call for "u-ann", so leaving the write out would fail the test.
  EXPECT_CALL(*users_, UpdateUserLastLoginTime(_, "u-ann", _))
      .WillOnce(Return(Result<void>(Fail("write failed"))))
      .WillRepeatedly(Return(Result<void>(Ok())));
  auto r = handler_->OIDCLogin(Anonymous(), CodeRequest());
  ASSERT_TRUE(r) << "a failed last-login write does not stop the sign-in";
  ASSERT_EQ(events_->events.size(), 1u);
  EXPECT_EQ(events_->events[0].Action, "LOGIN");
  EXPECT_EQ(events_->events[0].ClientId, "console-app") << "for the webhooks of the client signed in at only";
  EXPECT_EQ(events_->events[0].ResourceType, "user");
  EXPECT_EQ(events_->events[0].Data["Name"], "ann");
  EXPECT_EQ(events_->events[0].Data["Email"], "ann@example.com");
  ASSERT_EQ(audit_->events.size(), 1u);
  EXPECT_EQ(audit_->events[0].RequestURI, "/apis/orvane.io/v1alpha1/login");
  EXPECT_EQ(audit_->events[0].Verb, "Login");
  EXPECT_EQ(audit_->events[0].ResponseStatus.Code, 200);
  EXPECT_EQ(audit_->events[0].ObjectRef.Name, "ann");
  EXPECT_EQ(audit_->events[0].ObjectRef.Resource, "User");
  // The request itself was anonymous, so this bearer value can only come from the token just
  // obtained: the handler must put it into the context before it writes the audit row.
  EXPECT_EQ(audit_->authorizations[0], "Bearer " + login_->idToken) << "audited as the user who signed in";

  // A refused code: status line, audited with the caller's status (400) without a user.
  login_->error = "400 Bad Request";
  auto refused = handler_->OIDCLogin(Anonymous(), CodeRequest());
  ASSERT_FALSE(refused);
  // The token call's text starts with an HTTP status. It decides the code, 400 giving
  // InvalidArgument, and the text itself reaches the caller unchanged.
  EXPECT_EQ(LoginCodeOf(refused.error()), rpc::Code::kInvalidArgument);
  EXPECT_EQ(MessageOf(refused.error()), "400 Bad Request");
  ASSERT_EQ(audit_->events.size(), 2u);
  EXPECT_EQ(audit_->events[1].ResponseStatus.Code, 400);
  EXPECT_EQ(audit_->events[1].ObjectRef.Name, "");
  EXPECT_EQ(events_->events.size(), 1u);

  // The password sign-in: its own audit row; a closed exchange changes nothing.
  login_->error.clear();
  events_->closed = true;
  auto password = handler_->AuthenticateWithPassword(Anonymous(), PasswordRequest());
  ASSERT_TRUE(password) << password.error().text();
  EXPECT_EQ(password->username(), "ann");
  // The newest of three grants: the accepted code, the refused code, and now the password.
  const auto* grant = std::get_if<domain::GrantPassword>(&login_->grants.back());
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(grant->Username, "ann");
  EXPECT_EQ(grant->Password, "pw");
  EXPECT_EQ(audit_->events.back().RequestURI, "/apis/orvane.io/v1alpha1/authenticate-with-password");
  EXPECT_EQ(audit_->events.back().Verb, "AuthenticateWithPassword");
  EXPECT_EQ(audit_->events.back().ResponseStatus.Code, 200);
}

TEST_F(LoginHandlerTest, AnUnreadableIdTokenRefusesTheSignIn) {
  // The first two tokens are properly signed and unexpired, so they get through verification and
  // fail only for the claim they lack. The third cannot be split into a token at all. Each wanted
  // text belongs to one of these steps.
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"no user name", SignLoginToken({{"iss", kLoginRealm}, {"exp", Now() + 60}, {"sub", "u-ann"}}),
       "jwt token does not exist username"},
      {"no subject", SignLoginToken({{"iss", kLoginRealm}, {"exp", Now() + 60}, {"preferred_username", "ann"}}),
       "jwt token does not exist sub"},
      {"not a token", "garbage", "jwt token cannot be format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    login_->idToken = c.token;
    auto r = handler_->AuthenticateWithPassword(Anonymous(), PasswordRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(LoginCodeOf(r.error()), rpc::Code::kInvalidArgument);
    EXPECT_EQ(MessageOf(r.error()), c.want);
  }
  // All three refusals come before publishing, so no LOGIN is sent for a user who could not be
  // read from the token.
  EXPECT_TRUE(events_->events.empty());
}

TEST_F(LoginHandlerTest, BothSignInsEndASessionBeyondTheLimitsAndRefuse) {
  // Counts as the identity server answers after the sign-in opened its session.
  struct Case {
    // The session counts include the one just opened, so a count equal to the limit is admitted
    // and one above it is refused. With a limit of 1 and two sessions, s-old-0 started at 100 and
    // s-new at 1000: the new one is second, past the limit. The system limit works on the plain
    // number: 3 of 3 passes, 4 of 3 does not.
    const char* name;
    bool userOn;
    int64_t userLimit, userSessions;
    bool systemOn;
    int64_t systemLimit, systemSessions;
    std::optional<errs::ErrType> refusal;
  } cases[] = {
      {"limits off", false, 1, 5, false, 1, 9, std::nullopt},
      {"user: the first session of a limit of one", true, 1, 1, false, 0, 9, std::nullopt},
      {"user: one past the limit", true, 1, 2, false, 0, 9, errs::ErrType::SessionLimitUserErr},
      {"user: the tenth of ten", true, 10, 10, false, 0, 0, std::nullopt},
      {"user: the eleventh of ten", true, 10, 11, false, 0, 0, errs::ErrType::SessionLimitUserErr},
      {"system: within", false, 0, 0, true, 3, 3, std::nullopt},
      {"system: past", false, 0, 0, true, 3, 4, errs::ErrType::SessionLimitSystemErr},
      {"both past: the user limit first", true, 1, 2, true, 1, 2, errs::ErrType::SessionLimitUserErr},
  };
  // Both ways in run through the same table, so a change to one that skips the limits shows up at
  // once.
  for (bool password : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (password ? " (password)" : " (code)"));
      Limits(c.userOn, c.userLimit, c.systemOn, c.systemLimit);
      identity_->userSessions = c.userSessions;
      identity_->clientSessions = c.systemSessions;
      // Deletions and events are cleared for each case because they are compared whole. The audit
      // list keeps growing, which is why only its last row is read below.
      identity_->deleted.clear();
      events_->events.clear();
      // Reduces either answer to success or error, so the checks below serve both sign-ins.
      Result<void> outcome = Ok();
      if (password) {
        auto r = handler_->AuthenticateWithPassword(Anonymous(), PasswordRequest());
        if (!r) outcome = Fail(r.error());
      } else {
        auto r = handler_->OIDCLogin(Anonymous(), CodeRequest());
        if (!r) outcome = Fail(r.error());
      }
      if (!c.refusal) {
        EXPECT_TRUE(outcome) << outcome.error().text();
        EXPECT_TRUE(identity_->deleted.empty());
        EXPECT_EQ(events_->events.size(), 1u);
        continue;
      }
      ASSERT_FALSE(outcome);
      // Both sides are optionals and c.refusal is set here, so an error that is not a translated
      // one compares as nullopt and fails.
      EXPECT_EQ(I18nTypeOf(outcome.error()), c.refusal);
      EXPECT_EQ(LoginCodeOf(outcome.error()), rpc::Code::kInvalidArgument);
      EXPECT_EQ(identity_->deleted, std::vector<std::string>{"s-new"}) << "the new session is ended";
      EXPECT_TRUE(events_->events.empty()) << "no LOGIN for a refused sign-in";
      // The translated refusal reaches its caller as 400, and so it is audited.
      ASSERT_FALSE(audit_->events.empty());
      EXPECT_EQ(audit_->events.back().ResponseStatus.Code, 400);
    }
  }
}

TEST_F(LoginHandlerTest, ASignInIsDecidedByItsPlaceInTheOrderOfSessionStarts) {
  // Sessions are ordered by start time, then by id, and the new one is admitted when its place is
  // within the limit. Counting alone would turn away both of two racing sign-ins, as each would
  // see 2 sessions for 1 place. At equal starts "s-a" sorts before "s-new" and takes the place,
  // while "s-z" sorts after it. In "second of two places" three sessions exist, yet s-new is
  // second and stays.
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<SessionStart> sessions;
    bool admitted;
  } cases[] = {
      {"the earliest of two racing for one place", 1, {{"s-later", 2000}, {"s-new", 1000}}, true},
      {"the later of two racing for one place", 1, {{"s-earlier", 500}, {"s-new", 1000}}, false},
      {"same start: the session id decides", 1, {{"s-a", 1000}, {"s-new", 1000}}, false},
      {"same start, own id first", 1, {{"s-z", 1000}, {"s-new", 1000}}, true},
      {"second of two places", 2, {{"s-earlier", 500}, {"s-new", 1000}, {"s-later", 2000}}, true},
      {"own session already gone", 5, {{"s-other", 500}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits(true, c.limit, false, 0);
    // Replaces the counted sessions, so the start times and ids below are exactly those of the
    // case.
    identity_->sessionList = c.sessions;
    identity_->deleted.clear();
    auto r = handler_->AuthenticateWithPassword(Anonymous(), PasswordRequest());
    EXPECT_EQ(r.has_value(), c.admitted);
    if (c.admitted) {
      EXPECT_TRUE(identity_->deleted.empty());
    } else {
      EXPECT_EQ(I18nTypeOf(r.error()), errs::ErrType::SessionLimitUserErr);
      // Also holds for the case whose list no longer contains "s-new": without a place in the
      // order the sign-in is refused, although only one of five places is taken, and the session
      // is still asked to end.
      EXPECT_EQ(identity_->deleted, std::vector<std::string>{"s-new"});
    }
  }
}

TEST_F(LoginHandlerTest, ALimitThatCannotBeReadRefusesTheSignIn) {
  for (const char* which : {"setting", "count"}) {
    SCOPED_TRACE(which);
    // One session is far within 5 and 50, so a refusal here can only come from the failed read.
    Limits(true, 5, true, 50);
    limits_->error = std::string(which) == "setting" ? "database is down" : "";
    identity_->countError = std::string(which) == "count" ? "503 Service Unavailable" : "";
    identity_->deleted.clear();
    auto r = handler_->AuthenticateWithPassword(Anonymous(), PasswordRequest());
    ASSERT_FALSE(r);
    // The identity server opened the session before the limits were read, so refusing has to end
    // it as well; otherwise it would go on taking a place.
    EXPECT_EQ(identity_->deleted, std::vector<std::string>{"s-new"});
  }
  // Without a security-policy service: the server's wiring refuses (and
  // ends the session); a handler built without limits counts nothing.
  limits_->error.clear();
  identity_->countError.clear();
  identity_->sessionReads = 0;
  identity_->deleted.clear();
  Build(/*withLimits=*/false, /*refuseWithoutLimits=*/true);
  auto refused = handler_->AuthenticateWithPassword(Anonymous(), PasswordRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(LoginCodeOf(refused.error()), rpc::Code::kUnavailable);
  EXPECT_EQ(identity_->deleted, std::vector<std::string>{"s-new"});
  // The separate limit check follows the same wiring and refuses when limits are required but no
  // service can supply them.
  lg::CheckSessionLimitRequest ask;
  ask.set_username("ann");
  EXPECT_FALSE(handler_->CheckSessionLimit(Anonymous(), ask));
  Build(/*withLimits=*/false);
  EXPECT_TRUE(handler_->AuthenticateWithPassword(Anonymous(), PasswordRequest()));
  // The counter was reset before both rebuilt handlers ran, so zero covers the two of them:
  // neither the refusing one nor the one without limits read any sessions.
  EXPECT_EQ(identity_->sessionReads, 0);
}

TEST_F(LoginHandlerTest, LogoutReadsTheCallersOwnBearerToken) {
  const std::string token = IdToken("u-ann", "ann", "s-1");
  // Each case gets a step further than the ones before it: metadata, header, scheme and word
  // count, signature, and last the session claim. The forged token keeps its length, header and
  // claims and differs only in the final four characters, so nothing but the signature check can
  // refuse it.
  struct Case {
    const char* name;
    Context ctx;
    std::string want;
  } cases[] = {
      {"no metadata", Context::Background(), "metadata does not exist"},
      {"no authorization", Anonymous(), "metadata does not have authorization"},
      {"an empty value", WithAuthorization({""}), "bearer token not found or bad format"},
      {"lower-case scheme", WithAuthorization({"bearer " + token}), "bearer token not found or bad format"},
      {"two words", WithAuthorization({"Bearer " + token + " extra"}), "bearer token not found or bad format"},
      {"forged signature", WithAuthorization({"Bearer " + token.substr(0, token.size() - 4) + "AAAA"}),
       "jwt token cannot be verified"},
      {"no session",
       WithAuthorization({"Bearer " + SignLoginToken({{"iss", kLoginRealm}, {"exp", Now() + 60}, {"sub", "u-ann"}})}),
       "jwt token does not exist session_state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = handler_->OIDCLogout(c.ctx, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(LoginCodeOf(r.error()), rpc::Code::kInvalidArgument);
    EXPECT_EQ(MessageOf(r.error()), c.want);
  }
  // Above all for the forged token, which names the real session "s-1": a session may end only
  // once the token naming it is verified.
  EXPECT_TRUE(identity_->deleted.empty());
  // Each refusal is audited with the status its caller gets.
  EXPECT_EQ(audit_->events.size(), std::size(cases));
  for (const auto& a : audit_->events) EXPECT_EQ(a.ResponseStatus.Code, 400);

  auto ok = handler_->OIDCLogout(WithAuthorization({"Bearer " + token}), {});
  ASSERT_TRUE(ok) << ok.error().text();
  // "s-1" occurs in the bearer token and nowhere in the fakes, so the id was read from the
  // caller's token.
  EXPECT_EQ(identity_->deleted, std::vector<std::string>{"s-1"});
  ASSERT_EQ(events_->events.size(), 1u);
  EXPECT_EQ(events_->events[0].Action, "LOGOUT");
  EXPECT_EQ(events_->events[0].ClientId, "console-app");
  EXPECT_EQ(audit_->events.back().Verb, "Logout");
  EXPECT_EQ(audit_->events.back().RequestURI, "/apis/orvane.io/v1alpha1/logout");
  EXPECT_EQ(audit_->events.back().ResponseStatus.Code, 200);
  EXPECT_EQ(audit_->events.back().ObjectRef.Name, "ann");
}

TEST_F(LoginHandlerTest, LogoutToleratesAGoneSessionAndPassesOnlyAbsoluteExternalAddresses) {
  const Context ctx = WithAuthorization({"Bearer " + IdToken("u-ann", "ann", "s-1")});
  // Only a 404 is tolerated, at either step. A session already gone lets the logout go on to the
  // provider, and an unlinked user just gets no address; a 500 at either step fails with
  // kInternal. An address that is not acceptable does not fail the logout either, it is left out
  // of the answer.
  struct Case {
    const char* name;
    std::string deleteError;
    // Three meanings: nothing set demands that the provider is never asked, a text is the address
    // it returns, and a failed Result is its error.
    std::optional<Result<std::string>> external;  // nothing: not asked
    std::optional<rpc::Code> failure;
    std::string url;
  } cases[] = {
      {"gone session", "404 Not Found: Session not found", std::string("https://idp.example/logout?x=1"), std::nullopt,
       "https://idp.example/logout?x=1"},
      {"path only", "", std::string("/logout"), std::nullopt, ""},
      {"no host", "", std::string("mailto:someone"), std::nullopt, ""},
      {"script", "", std::string("javascript://evil.example/%0Aalert(document.domain)"), std::nullopt, ""},
      {"scheme-relative", "", std::string("//evil.example/logout"), std::nullopt, ""},
      {"user info", "", std::string("https://idp.example@evil.example/"), std::nullopt, ""},
      {"line break", "", std::string("https://idp.example/logout\r\nX: y"), std::nullopt, ""},
      {"not linked", "", Result<std::string>(Fail(AnswerError("404 Not Found: no identity"))), std::nullopt, ""},
      {"session end fails", "500 Internal Server Error: boom", std::nullopt, rpc::Code::kInternal, ""},
      {"provider read fails", "", Result<std::string>(Fail(AnswerError("500 Internal Server Error: boom"))),
       rpc::Code::kInternal,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identity_->deleteError = c.deleteError;
    // Expectations are set for one case and verified and cleared straight after the call. Left in
    // place they would pile up on the shared mock, and a case that must not ask the provider would
    // clash with earlier ones. Clearing expectations keeps the defaults from SetUp.
    if (c.external) {
      EXPECT_CALL(*users_, GetUserExternalIdentityEndSessionEndpoint(_, "u-ann")).WillOnce(Return(*c.external));
    } else {
      EXPECT_CALL(*users_, GetUserExternalIdentityEndSessionEndpoint(_, _)).Times(0);
    }
    auto r = handler_->OIDCLogout(ctx, {});
    ::testing::Mock::VerifyAndClearExpectations(users_.get());
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(LoginCodeOf(r.error()), *c.failure);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->external_logout_url(), c.url);
  }
}

TEST_F(LoginHandlerTest, RefreshIsForTheCallersOwnTokenAndARefusalAnswersTheCurrentTokens) {
  const std::string bearer = IdToken("u-ann", "ann", "s-1");
  const Context ctx = WithAuthorization({"Bearer " + bearer});
  // Takes the context as an argument so that the same request can be sent with and without a
  // caller token.
  auto refresh = [&](const std::string& token, const Context& c) {
    lg::RefreshTokenRequest req;
    req.set_refresh_token(token);
    return handler_->RefreshToken(c, req);
  };
  // The caller is "u-ann" throughout. A token has to have three parts before its subject is looked
  // at: "abc" has one and "a.b.c.d" four. The "x." and ".y" wrappers give the made-up claims the
  // right shape, so those two cases reach the subject check, where the number 7 counts as no
  // subject.
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"another user's", RefreshOf("u-bob"), "refresh token not for this user"},
      {"no dots", "abc", "refresh token cannot be format"},
      {"four parts", "a.b.c.d", "refresh token cannot be format"},
      {"no subject", "x." + jwt::Base64UrlEncode(R"({"typ":"Refresh"})") + ".y", "refresh token not exist sub"},
      {"subject not a text", "x." + jwt::Base64UrlEncode(R"({"sub":7})") + ".y", "refresh token not exist sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = refresh(c.token, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(LoginCodeOf(r.error()), rpc::Code::kInvalidArgument);
    EXPECT_EQ(MessageOf(r.error()), c.want);
  }
  EXPECT_FALSE(refresh(RefreshOf("u-ann"), Anonymous())) << "no caller token";
  EXPECT_TRUE(identity_->refreshed.empty()) << "none of these reached the identity server";

  auto fresh = refresh(RefreshOf("u-ann"), ctx);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->id_token(), "new-id");
  EXPECT_EQ(fresh->refresh_token(), "new-refresh");

  const std::string sent = RefreshOf("u-ann");
  // A 400 with invalid_grant is the identity server's answer to the refresh token itself. The
  // caller then gets back the bearer token it called with and the refresh token it sent, as a
  // success.
  identity_->refreshError = "400 Bad Request: {\"error\":\"invalid_grant\"}";
  auto kept = refresh(sent, ctx);
  ASSERT_TRUE(kept) << "a refused refresh answers the tokens the console holds";
  EXPECT_EQ(kept->id_token(), bearer);
  EXPECT_EQ(kept->refresh_token(), sent);

  // A failure without such an answer is not hidden behind the old tokens: its text is passed on as
  // it is.
  identity_->refreshError = "could not get token: connection refused";
  auto other = refresh(sent, ctx);
  ASSERT_FALSE(other);
  EXPECT_EQ(MessageOf(other.error()), "could not get token: connection refused");
  EXPECT_EQ(rpc::StatusOf(other.error()), nullptr) << "no gRPC code: the caller sees Unknown";
}

TEST_F(LoginHandlerTest, TheSessionLimitCheckLooksTheUserUpExactly) {
  auto cipher = utils::FieldCipher::Create("unit-test-phrase").value();
  // The cipher is set for the whole process, like the token verifier, and is removed at the end of
  // this test.
  utils::SetFieldCipher(cipher);
  auto check = [&](const std::string& name) {
    lg::CheckSessionLimitRequest req;
    req.set_username(name);
    return handler_->CheckSessionLimit(Anonymous(), req);
  };
  Limits(true, 2, false, 0);
  // This check runs before a sign-in has opened its session, so a place must still be free: 2
  // sessions at a limit of 2 refuse, 1 session passes. The sign-in itself counts its new session
  // and therefore admits the second of two.
  identity_->userSessions = 2;
  auto full = check("ann");
  ASSERT_FALSE(full);
  EXPECT_EQ(I18nTypeOf(full.error()), errs::ErrType::SessionLimitUserErr);
  auto encrypted = check(cipher->Encrypt("ann").value());
  ASSERT_FALSE(encrypted) << "the console's encrypted name is checked decrypted";
  identity_->userSessions = 1;
  EXPECT_TRUE(check("ann"));
  EXPECT_TRUE(check("nobody")) << "no such user: nothing to limit";

  // Added beside the defaults from SetUp; it matches this name only, so "ann" and "nobody" answer
  // as before.
  ON_CALL(*users_, GetUserByUsername(_, "flaky"))
      .WillByDefault(Return(Result<domain::User>(Fail(AnswerError("500 Internal Server Error: down")))));
  EXPECT_FALSE(check("flaky")) << "a failed look-up refuses";

  Limits(false, 0, false, 0);
  identity_->sessionReads = 0;
  EXPECT_TRUE(check("ann"));
  EXPECT_EQ(identity_->sessionReads, 0) << "limits off: no session read";
  // A text longer than any user name is answered without a look-up, also
  // when it arrives encrypted; one at the bound is still looked up.
  const std::string longest(64, 'l');
  const std::string over(65, 'l');
  // Once a mocked method has expectations, a call that matches none of them fails the test. From
  // here on a long text looked up in another form, such as cut short or still encrypted, would be
  // caught too. The bound lies between 64 and 65 characters.
  EXPECT_CALL(*users_, GetUserByUsername(_, over)).Times(0);
  EXPECT_CALL(*users_, GetUserByUsername(_, std::string(2048, 'x'))).Times(0);
  EXPECT_CALL(*users_, GetUserByUsername(_, longest))
      .WillOnce(Return(Result<domain::User>(Fail(domain::NoUserOfThatNameError(longest)))));
  EXPECT_TRUE(check(over));
  EXPECT_TRUE(check(cipher->Encrypt(over).value()));
  EXPECT_TRUE(check(std::string(2048, 'x')));
  EXPECT_TRUE(check(longest));

  utils::SetFieldCipher(nullptr);
}

// Served as the API server serves it: the login address as a response
// header, the REST bindings, and the refusal of an unreachable admin side.
TEST_F(LoginHandlerTest, ServedRedirectCarriesTheLocationHeaderAndBadBodiesAreRefused) {
  testing::ServedHandler served;
  ASSERT_TRUE(served.Start(handler_));
  auto stub = ::v1alpha1::login::Login::NewStub(served.Channel());
  grpc::ClientContext c;
  ::v1alpha1::login::LoginGetRequest req;
  req.set_callback_url("https://console.example/cb");
  ::v1alpha1::login::LoginGetResponse resp;
  ASSERT_TRUE(stub->RedirectLogin(&c, req, &resp).ok());
  // The server's initial metadata may be read only after it has arrived, which the finished call
  // above guarantees. The check against end() comes before the entry is used.
  auto location = c.GetServerInitialMetadata().find("location");
  ASSERT_NE(location, c.GetServerInitialMetadata().end());
  // gRPC hands out a reference to text that need not end in a null character, so the string is
  // built from pointer and length.
  const std::string address(location->second.data(), location->second.size());
  EXPECT_THAT(address, ::testing::HasSubstr("redirect_uri=https%3A%2F%2Fconsole.example%2Fcb"));
  EXPECT_THAT(address, ::testing::HasSubstr("&state="));

  EXPECT_EQ(served.Call("POST", "login", "[1]").status, 400);
  EXPECT_EQ(served.Call("POST", "login", "not json").status, 400);
  // Unlike the two bodies above, this one gets past parsing and is refused by the handler's own
  // field check, which names "code" first.
  auto empty = served.Call("POST", "login", "", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_THAT(empty.message(), ::testing::StartsWith("the field \"code\" is required: "));
  EXPECT_TRUE(login_->grants.empty());

  // Makes CheckProductClient fail. The callback "x" in the request below is not an allowed address
  // either, yet the answer speaks of the client, so the client is checked before the callback.
  identity_->clientError = "404 Not Found: not found client by ClientID";
  auto refused = served.Call("GET", "login?callback_url=x", "", "");
  // The identity server's 404 is not passed on as a 404: the handler wraps it as InvalidArgument,
  // which the REST side answers with 400.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.message(),
            "rpc error: code = InvalidArgument desc = get client failed 404 Not Found: not found client by ClientID");
}

}  // namespace
}  // namespace orvane::apiserver::handler
