// The console's sign-in cycle on a running system: the login address leads
// to the identity server's authorization endpoint, which sends the browser
// back with a code and the state; the code sign-in takes only that state,
// once; the ID token then opens the platform's routes, is refreshed, and the
// sign-out ends the session in the identity server. Beside it: the password
// sign-in (direct gRPC only), the LOGIN and LOGOUT webhook events, the audit
// record of a sign-in on a loopback audit receiver, the session limits, the
// same decisions for direct gRPC callers as for REST, and a start that fails
// on a missing or wrong discovery document.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"
#include "api/protogen/v1alpha1/login/login.grpc.pb.h"
#include "pkg/http/server.h"
#include "pkg/http/client.h"
#include "test/e2e/batch_audit_receiver.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e::login_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace lg = ::v1alpha1::login;

constexpr char kCallback[] = "http://console.example/login/callback";
// The console's client, which the login route signs users in at: its
// webhooks get the sign-in and sign-out events.
constexpr char kClient[] = "orvane";
constexpr auto kPatience = 30s;

// The query of an address, percent-decoded.
std::map<std::string, std::string> QueryOf(const std::string& address) {
  std::map<std::string, std::string> out;
  const size_t q = address.find('?');
  if (q == std::string::npos) return out;
  auto decode = [](std::string_view s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        o += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        o += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        o += s[i];
      }
    }
    return o;
  };
  std::string_view rest(address);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Records every request and answers 200.
class HookReceiver {
 public:
  HookReceiver()
      : server_([this](const http::Request& r, http::ResponseWriter& w) {
          {
            std::lock_guard l(mu_);
            got_.push_back(r.body);
          }
          w.Reply(200, "application/json", "{}");
        }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    server_.Start();
  }
  ~HookReceiver() { server_.Shutdown(1000ms); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> bodies() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> got_;
  http::Server server_;
};

class LoginE2E : public SystemFixture {
 protected:
  struct CodeReturn {
    std::string code, state, sessionState;
  };

  // The console's way to a code: the login address, then the identity
  // server's authorization endpoint (the stand-in takes the user's
  // credentials in the query instead of a login page).
  CodeReturn FollowLogin(const std::string& user, const std::string& password, const std::string& callback = kCallback) {
    Reply start = Send("GET", Api("login?callback_url=" + http::QueryEscape(callback)));
    EXPECT_EQ(start.status, 302) << start.body;
    const std::string location = start.headers.count("location") ? start.headers["location"] : "";
    EXPECT_TRUE(location.starts_with(OidcIssuer(values_, "orvane") + "/protocol/openid-connect/auth?")) << location;
    auto asked = QueryOf(location);
    EXPECT_EQ(asked["client_id"], "orvane");
    EXPECT_EQ(asked["redirect_uri"], callback);
    EXPECT_EQ(asked["response_type"], "code");
    EXPECT_EQ(asked["scope"], "openid profile email");
    EXPECT_FALSE(asked["state"].empty());
    EXPECT_NE(asked["state"], "somestate");
    Reply idp =
        Send("GET", location + "&username=" + http::QueryEscape(user) + "&password=" + http::QueryEscape(password));
    EXPECT_EQ(idp.status, 302) << idp.body;
    const std::string back = idp.headers.count("location") ? idp.headers["location"] : "";
    EXPECT_TRUE(back.starts_with(callback + "?")) << back;
    auto got = QueryOf(back);
    EXPECT_EQ(got["state"], asked["state"]) << "the identity server echoes the state";
    return {got["code"], got["state"], got["session_state"]};
  }
  Reply PostCode(const CodeReturn& c, const std::string& callback = kCallback) {
    Json body{{"code", c.code}, {"state", c.state}, {"sessionState", c.sessionState}, {"callbackUrl", callback}};
    return Send("POST", Api("login"), body.dump());
  }
  std::string UserId(const std::string& name) {
    Reply users = Send("GET", Identity("/auth/admin/realms/orvane/users?username=" + name + "&exact=true"), "",
                       MasterToken());
    for (const auto& u : users.json()) {
      if (u.value("username", "") == name) return u.value("id", "");
    }
    return "";
  }
  size_t SessionsOf(const std::string& uid) {
    Reply r = Send("GET", Identity("/auth/admin/realms/orvane/users/" + uid + "/sessions"), "", MasterToken());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().is_array() ? r.json().size() : 0;
  }
  // Waits until the administrator's platform binding has reached the
  // authorization snapshot: a permission-checked route lets the token in.
  bool AdminLetIn(const std::string& token) {
    return Eventually([&] { return Send("GET", Api("groups?page=1&page_size=10"), "", token).status == 200; },
                      kPatience);
  }
  std::unique_ptr<lg::Login::Stub> Stub() {
    return lg::Login::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
  }
  grpc::Status PasswordSignIn(const std::string& user, const std::string& password,
                              lg::AuthenticateWithPasswordResponse* out = nullptr) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    lg::AuthenticateWithPasswordRequest req;
    req.set_username(user);
    req.set_password(password);
    lg::AuthenticateWithPasswordResponse resp;
    auto status = Stub()->AuthenticateWithPassword(&c, req, &resp);
    if (out) *out = resp;
    return status;
  }
};

TEST_F(LoginE2E, TheConsoleSignsInWithACodeRefreshesAndSignsOut) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string adminId = UserId(values_.admin_username);
  ASSERT_FALSE(adminId.empty());

  CodeReturn got = FollowLogin(values_.admin_username, values_.admin_password);
  ASSERT_FALSE(HasFailure());
  // A state the server did not sign is refused before the code is used.
  CodeReturn forged = got;
  forged.state = got.state.substr(0, got.state.size() - 2) + (got.state.ends_with("AA") ? "BB" : "AA");
  Reply refused = PostCode(forged);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json().value("message", ""), "login state is not valid");
  CodeReturn none = got;
  none.state.clear();
  EXPECT_EQ(PostCode(none).json().value("message", ""),
            "the field \"state\" is required: code, state and callbackUrl come from the identity server's redirect "
            "to the callback address (sessionState too, when it sends one)");

  Reply in = PostCode(got);
  ASSERT_EQ(in.status, 200) << in.body;
  const Json tokens = in.json();
  EXPECT_EQ(tokens["username"], values_.admin_username);
  const std::string idToken = tokens.value("idToken", "");
  const std::string refreshToken = tokens.value("refreshToken", "");
  ASSERT_FALSE(idToken.empty());
  ASSERT_FALSE(refreshToken.empty());
  EXPECT_EQ(SessionsOf(adminId), 1u);

  Reply replay = PostCode(got);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.json().value("message", ""), "login state was already used");

  // The ID token is the console's bearer token.
  EXPECT_TRUE(AdminLetIn(idToken)) << api_.Log();

  Reply fresh = Send("POST", Api("refresh-token"), Json{{"refreshToken", refreshToken}}.dump(), idToken);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  const std::string idToken2 = fresh.json().value("idToken", "");
  ASSERT_FALSE(idToken2.empty());
  EXPECT_NE(idToken2, idToken);
  EXPECT_NE(fresh.json().value("refreshToken", ""), refreshToken);
  EXPECT_EQ(Send("GET", Api("groups?page=1&page_size=10"), "", idToken2).status, 200);

  Reply out = Send("DELETE", Api("logout"), "{\"ignored\":true}", idToken2);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.json(), Json({{"externalLogoutUrl", ""}}));
  EXPECT_EQ(SessionsOf(adminId), 0u) << "the session is gone in the identity server";
  // A second sign-out of the ended session still succeeds.
  EXPECT_EQ(Send("DELETE", Api("logout"), "", idToken2).status, 200);

  // The refresh token of the ended session: the identity server refuses it,
  // and the console gets back the tokens it holds.
  const std::string sent = fresh.json().value("refreshToken", "");
  Reply stale = Send("POST", Api("refresh-token"), Json{{"refresh_token", sent}}.dump(), idToken2);
  ASSERT_EQ(stale.status, 200) << stale.body;
  EXPECT_EQ(stale.json().value("idToken", ""), idToken2);
  EXPECT_EQ(stale.json().value("refreshToken", ""), sent);
}

TEST_F(LoginE2E, BadCodesStatesRefreshTokensAndAddressesGetClearErrors) {
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  CreateUser("rita");

  // A code posted with another of the console's addresses than it was
  // issued for: the identity server refuses it.
  CodeReturn got = FollowLogin("rita", kE2EUserPassword);
  Reply moved = PostCode(got, "http://console.example/elsewhere");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.json().value("message", ""), "400 Bad Request");
  // An unknown code with a good state.
  CodeReturn bogus = FollowLogin("rita", kE2EUserPassword);
  bogus.code = "no-such-code";
  EXPECT_EQ(PostCode(bogus).json().value("message", ""), "400 Bad Request");

  struct Case {
    const char* name;
    std::string method, path, body, token;
    int status;
    std::string message;  // empty: not compared
  } cases[] = {
      {"login body is an array", "POST", "login", "[]", "", 400, ""},
      {"login body is not JSON", "POST", "login", "{", "", 400, ""},
      {"an empty login body", "POST", "login", "", "", 400,
       "the field \"code\" is required: code, state and callbackUrl come from the identity server's redirect to "
       "the callback address (sessionState too, when it sends one)"},
      {"a login body without its callback address", "POST", "login", R"({"code":"c","state":"s"})", "", 400,
       "the field \"callbackUrl\" is required: code, state and callbackUrl come from the identity server's "
       "redirect to the callback address (sessionState too, when it sends one)"},
      {"callback given twice", "GET", "login?callback_url=a&callback_url=b", "", "", 400, ""},
      {"refresh without a token", "POST", "refresh-token", R"({"refreshToken":"a.b.c"})", "", 400,
       "metadata does not have authorization"},
      {"logout without a token", "DELETE", "logout", "", "", 400, "metadata does not have authorization"},
      {"logout with a forged token", "DELETE", "logout", "", "e30.e30.sig", 400, ""},
      {"password route over REST", "POST", "authenticate-with-password",
       Json{{"username", "rita"}, {"password", kE2EUserPassword}}.dump(), "", 403, "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Send(c.method, Api(c.path), c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.json().value("message", ""), c.message);
    }
  }

  lg::AuthenticateWithPasswordResponse signedIn;
  ASSERT_TRUE(PasswordSignIn("rita", kE2EUserPassword, &signedIn).ok());
  const std::string token = signedIn.id_token();
  struct RefreshCase {
    const char* name;
    std::string refresh;
    std::string message;
  } refreshes[] = {
      {"no dots", "abc", "refresh token cannot be format"},
      {"another user's", "x.eyJzdWIiOiJzb21lb25lLWVsc2UifQ.y", "refresh token not for this user"},
      {"payload not base64url", "x.%%%.y", ""},
  };
  for (const auto& c : refreshes) {
    SCOPED_TRACE(c.name);
    Reply r = Send("POST", Api("refresh-token"), Json{{"refreshToken", c.refresh}}.dump(), token);
    EXPECT_EQ(r.status, 400) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.json().value("message", ""), c.message);
    }
  }
  // Still serving.
  EXPECT_EQ(Send("GET", Api("login")).status, 302);
}

TEST_F(LoginE2E, SignInsAndSignOutsReachWebhooksAndTheAuditLog) {
  BatchAuditReceiver audits;
  HookReceiver hooks;
  UseAuditDatabase(db_->dsn(), 2);
  extra_yaml_ += "webhook:\n  day: 7\n  allowedHosts:\n    - 127.0.0.1\n";
  api_env_["ORVANE_AUDIT_SERVER_HOST"] = audits.address();
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  ASSERT_TRUE(AdminLetIn(admin)) << api_.Log();
  for (const char* action : {"action_login", "action_logout"}) {
    Json hook{{"name", std::string("on-") + action}, {"clientId", kClient}, {"resourceType", "resource_type_user"},
              {"action", action}, {"url", hooks.url() + "/" + action}, {"method", "method_post"},
              {"headers", "{}"}, {"requestParameter", R"({"who":"{{$$.Name$$}}"})"}};
    Reply r = Send("POST", Api("webhook"), hook.dump(), admin);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  CreateUser("lena");
  Reply in = PostCode(FollowLogin("lena", kE2EUserPassword));
  ASSERT_EQ(in.status, 200) << in.body;
  ASSERT_EQ(Send("DELETE", Api("logout"), "", in.json().value("idToken", "")).status, 200);
  // A refused code over REST is audited as a failed sign-in.
  CodeReturn bad = FollowLogin("lena", kE2EUserPassword);
  bad.code = "no-such-code";
  EXPECT_EQ(PostCode(bad).status, 400);

  EXPECT_TRUE(Eventually([&] { return hooks.bodies().size() >= 2; }, kPatience)) << api_.Log();
  auto bodies = hooks.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(Json::parse(bodies[0], nullptr, false), Json({{"who", "lena"}}));
  EXPECT_EQ(Json::parse(bodies[1], nullptr, false), Json({{"who", "lena"}}));

  auto find = [&](const std::string& verb, int code) {
    for (const auto& line : audits.lines()) {
      if (line.value("verb", "") == verb && line["responseStatus"].value("code", 0) == code) return line;
    }
    return Json();
  };
  ASSERT_TRUE(Eventually([&] { return !find("Login", 200).is_null() && !find("Logout", 200).is_null() &&
                                      !find("Login", 400).is_null(); },
                         kPatience))
      << api_.Log();
  const Json login = find("Login", 200);
  EXPECT_EQ(login.value("requestURI", ""), "/apis/orvane.io/v1alpha1/login");
  EXPECT_EQ(login["objectRef"].value("name", ""), "lena");
  EXPECT_EQ(login["objectRef"].value("resource", ""), "User");
  EXPECT_EQ(login["user"].value("username", ""), "lena");
  EXPECT_EQ(find("Logout", 200)["objectRef"].value("name", ""), "lena");
  // The refused code with the status its caller got.
  EXPECT_EQ(find("Login", 400)["objectRef"].value("name", ""), "");
}

TEST_F(LoginE2E, DirectGrpcCallsGetTheSameDecisionsAsRest) {
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  CreateUser("gia");
  auto stub = Stub();
  auto call = [](auto&& invoke) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    return invoke(c);
  };
  auto restClass = [](int status) { return status == 200 || status == 302 ? 0 : status; };
  auto grpcClass = [](const grpc::Status& s) {
    switch (s.error_code()) {
      case grpc::StatusCode::OK: return 0;
      case grpc::StatusCode::INVALID_ARGUMENT: return 400;
      case grpc::StatusCode::PERMISSION_DENIED: return 403;
      default: return 500;
    }
  };

  EXPECT_EQ(restClass(Send("GET", Api("login?callback_url=x")).status), grpcClass(call([&](grpc::ClientContext& c) {
              lg::LoginGetRequest r;
              r.set_callback_url("x");
              lg::LoginGetResponse o;
              return stub->RedirectLogin(&c, r, &o);
            })));
  EXPECT_EQ(restClass(Send("POST", Api("login"), R"({"code":"c","state":"s"})").status),
            grpcClass(call([&](grpc::ClientContext& c) {
              lg::LoginPostRequest r;
              r.set_code("c");
              r.set_state("s");
              lg::LoginPostResponse o;
              return stub->OIDCLogin(&c, r, &o);
            })));
  EXPECT_EQ(restClass(Send("DELETE", Api("logout")).status), grpcClass(call([&](grpc::ClientContext& c) {
              lg::LogoutResponse o;
              return stub->OIDCLogout(&c, lg::LogoutRequest{}, &o);
            })));
  EXPECT_EQ(restClass(Send("POST", Api("refresh-token"), R"({"refreshToken":"a.b.c"})").status),
            grpcClass(call([&](grpc::ClientContext& c) {
              lg::RefreshTokenRequest r;
              r.set_refresh_token("a.b.c");
              lg::RefreshTokenResponse o;
              return stub->RefreshToken(&c, r, &o);
            })));
  EXPECT_EQ(restClass(Send("POST", Api("session-limit"), R"({"username":"gia"})").status),
            grpcClass(call([&](grpc::ClientContext& c) {
              lg::CheckSessionLimitRequest r;
              r.set_username("gia");
              lg::CheckSessionLimitResponse o;
              return stub->CheckSessionLimit(&c, r, &o);
            })));
  // The one documented difference: the password sign-in is refused at the
  // REST layer (browsers use the login page) and served to gRPC callers.
  EXPECT_EQ(Send("POST", Api("authenticate-with-password"), R"({"username":"gia"})").status, 403);
  lg::AuthenticateWithPasswordResponse in;
  ASSERT_TRUE(PasswordSignIn("gia", kE2EUserPassword, &in).ok());
  EXPECT_EQ(in.username(), "gia");
  EXPECT_EQ(grpcClass(PasswordSignIn("gia", "wrong")), 400);
}

TEST_F(LoginE2E, SessionLimitsRefuseTheSignInBeyondThemAndLeaveOneSession) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  ASSERT_TRUE(AdminLetIn(admin)) << api_.Log();
  Reply set = Send("PUT", Api("securitypolicy/sessionlimit/user"), R"({"enabled":true,"number":1})", admin);
  if (set.status == 404) GTEST_SKIP() << "the security-policy API is not served by this build";
  ASSERT_EQ(set.status, 200) << set.body;

  const std::string sam = CreateUser("sam");
  ASSERT_TRUE(PasswordSignIn("sam", kE2EUserPassword).ok());
  auto second = PasswordSignIn("sam", kE2EUserPassword);
  EXPECT_EQ(second.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(second.error_message(), "The user has reached the maximum number of sessions");
  Reply code = PostCode(FollowLogin("sam", kE2EUserPassword));
  EXPECT_EQ(code.status, 400);
  EXPECT_EQ(code.json().value("message", ""), "The user has reached the maximum number of sessions");
  EXPECT_EQ(SessionsOf(sam), 1u) << "the refused sign-ins' sessions were ended";
  Reply check = Send("POST", Api("session-limit"), R"({"username":"sam"})");
  EXPECT_EQ(check.status, 400);
  EXPECT_EQ(check.json().value("message", ""), "The user has reached the maximum number of sessions");

  // Twenty sign-ins of one user released together: exactly as many succeed
  // as the limit allows, and exactly their sessions stay.
  auto releasedTogether = [&](const std::string& user) {
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    {
      std::vector<std::jthread> tasks;
      for (int i = 0; i < 20; ++i) {
        tasks.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          if (PasswordSignIn(user, kE2EUserPassword).ok()) ++ok;
        });
      }
      go = true;
    }
    return ok.load();
  };
  const std::string tess = CreateUser("tess");
  EXPECT_EQ(releasedTogether("tess"), 1);
  EXPECT_EQ(SessionsOf(tess), 1u);
  ASSERT_EQ(Send("PUT", Api("securitypolicy/sessionlimit/user"), R"({"enabled":true,"number":2})", admin).status, 200);
  const std::string tom = CreateUser("tom");
  EXPECT_EQ(releasedTogether("tom"), 2);
  EXPECT_EQ(SessionsOf(tom), 2u);

  // The facade's password grant opens sessions too, and keeps the limit.
  Reply product = Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=orvane"), "", MasterToken());
  const std::string productSecret =
      Send("GET", Identity("/auth/admin/realms/orvane/clients/" + product.json()[0].value("id", "") + "/client-secret"),
           "", MasterToken())
          .json()
          .value("value", "");
  const std::string facadeGrant = Json{{"clientId", "orvane"}, {"clientSecret", productSecret}, {"grantType", "password"},
                                       {"username", "tom"},     {"password", kE2EUserPassword},  {"scope", "openid"}}
                                      .dump();
  Reply third = Send("POST", Api("oidc/token"), facadeGrant);
  EXPECT_EQ(third.status, 400) << third.body;
  EXPECT_EQ(third.json().value("message", ""), "The user has reached the maximum number of sessions");
  EXPECT_EQ(SessionsOf(tom), 2u) << "the facade's refused sign-in ended its session";

  // The system limit: room for exactly one more session of the product client.
  ASSERT_EQ(Send("PUT", Api("securitypolicy/sessionlimit/user"), R"({"enabled":false,"number":1})", admin).status, 200);
  Reply clients = Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=orvane"), "", MasterToken());
  const std::string clientId = clients.json()[0].value("id", "");
  Reply count = Send("GET", Identity("/auth/admin/realms/orvane/clients/" + clientId + "/session-count"), "",
                     MasterToken());
  const int64_t open = count.json().value("count", 0);
  ASSERT_EQ(Send("PUT", Api("securitypolicy/sessionlimit/system"),
                 Json{{"enabled", true}, {"number", open + 1}}.dump(), admin)
                .status,
            200);
  EXPECT_TRUE(PasswordSignIn("tess", kE2EUserPassword).ok());
  auto beyond = PasswordSignIn("tess", kE2EUserPassword);
  EXPECT_EQ(beyond.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(beyond.error_message(), "The system has reached the maximum number of sessions");
  Reply after = Send("GET", Identity("/auth/admin/realms/orvane/clients/" + clientId + "/session-count"), "",
                     MasterToken());
  EXPECT_EQ(after.json().value("count", 0), open + 1);
}

// Checking an old password is no sign-in: a password change, refused or
// accepted, leaves the identity server's sessions of the user and of the
// product client as they were, so the session limits count only the
// sign-ins people made. A new password the policy refuses is refused before
// the old one is tried.
TEST_F(LoginE2E, PasswordChangesLeaveNoSessionBehind) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  ASSERT_TRUE(AdminLetIn(admin)) << api_.Log();
  // Rules of every kind the change judges; the policy is the realm's, as the
  // security-policy API or the identity server's console leave it.
  Json realm = Send("GET", Identity("/auth/admin/realms/orvane"), "", MasterToken()).json();
  realm["passwordPolicy"] = "length(12) and maxLength(40) and digits(1) and passwordHistory(2) and notUsername(undefined)";
  ASSERT_EQ(Send("PUT", Identity("/auth/admin/realms/orvane"), realm.dump(), MasterToken()).status / 100, 2);

  const std::string pia = CreateUser("pia");
  lg::AuthenticateWithPasswordResponse in;
  ASSERT_TRUE(PasswordSignIn("pia", kE2EUserPassword, &in).ok());
  const std::string token = in.id_token();
  Reply clients = Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=orvane"), "", MasterToken());
  const std::string clientId = clients.json()[0].value("id", "");
  auto clientSessions = [&] {
    return Send("GET", Identity("/auth/admin/realms/orvane/clients/" + clientId + "/session-count"), "", MasterToken())
        .json()
        .value("count", int64_t{-1});
  };
  const size_t userBefore = SessionsOf(pia);
  const int64_t clientBefore = clientSessions();
  ASSERT_EQ(userBefore, 1u);

  std::string current = kE2EUserPassword;
  auto change = [&](const std::string& route, const std::string& oldPassword, const std::string& newPassword) {
    const Json body = route == "password" ? Json{{"oldPassword", oldPassword}, {"password", newPassword}}
                                          : Json{{"oldPassword", oldPassword}, {"newPassword", newPassword}};
    return Send("PUT", Api("current-user/" + route), body.dump(), token);
  };
  struct Refused {
    const char* name;
    std::function<std::string()> oldPassword;
    std::string newPassword;
    std::string message;  // empty: not compared
  };
  const std::vector<Refused> refused = {
      {"too short", [&] { return current; }, "Sh0rt!", "400 Bad Request: invalidPasswordMinLengthMessage: Invalid password: minimum length 12."},
      {"no digit", [&] { return current; }, "No-digits-at-all!", "400 Bad Request: invalidPasswordMinDigitsMessage: Invalid password: must contain at least 1 numerical digits."},
      {"too long", [&] { return current; }, "L0ng-" + std::string(60, 'x'), "400 Bad Request: invalidPasswordMaxLengthMessage: Invalid password: maximum length 40."},
      {"the same password", [&] { return current; }, "", "400 Bad Request: invalidPasswordHistoryMessage: Invalid password: must not be equal to any of last 2 passwords."},
      {"the user name", [&] { return current; }, "pia", ""},
      {"empty", [&] { return current; }, "", ""},
      {"a wrong old password", [] { return std::string("Wr0ng-Passw0rd!"); }, "Fine-Passw0rd-1", "old password authentication error"},
  };
  int refusals = 0, accepted = 0;
  for (int round = 0; refusals < 20; ++round) {
    const Refused& c = refused[round % refused.size()];
    SCOPED_TRACE(c.name);
    std::string newPassword = c.newPassword;
    if (std::string(c.name) == "the same password") newPassword = current;
    for (const char* route : {"password", "set-password"}) {
      if (refusals >= 20) break;
      Reply r = change(route, c.oldPassword(), newPassword);
      EXPECT_EQ(r.status, 400) << route << ": " << r.body;
      if (!c.message.empty()) EXPECT_EQ(r.json().value("message", ""), c.message) << route;
      ++refusals;
    }
  }
  for (int i = 1; i <= 5; ++i) {
    const std::string next = "Acc3pted-Passw0rd-" + std::to_string(i);
    Reply r = change(i % 2 ? "password" : "set-password", current, next);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status == 200) {
      current = next;
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_TRUE(PasswordSignIn("pia", current).ok()) << "the last accepted password holds";
  // That sign-in is a real one; the changes left nothing.
  EXPECT_EQ(SessionsOf(pia), userBefore + 1);
  EXPECT_EQ(clientSessions(), clientBefore + 1);
  std::printf("[ measured ] %d refused and %d accepted password changes: user sessions %zu -> %zu, product client "
              "sessions %lld -> %lld (one sign-in after them)\n",
              refusals, accepted, userBefore, SessionsOf(pia), static_cast<long long>(clientBefore),
              static_cast<long long>(clientSessions()));

  // With one session per user: sign in, change the password, sign out, and
  // sign in again.
  ASSERT_EQ(Send("PUT", Api("securitypolicy/sessionlimit/user"), R"({"enabled":true,"number":1})", admin).status, 200);
  const std::string una = CreateUser("una");
  lg::AuthenticateWithPasswordResponse first;
  ASSERT_TRUE(PasswordSignIn("una", kE2EUserPassword, &first).ok());
  Reply changed = Send("PUT", Api("current-user/password"),
                       Json{{"oldPassword", kE2EUserPassword}, {"password", "Una-N3w-Passw0rd"}}.dump(), first.id_token());
  ASSERT_EQ(changed.status, 200) << changed.body;
  ASSERT_EQ(Send("DELETE", Api("logout"), "", first.id_token()).status, 200);
  EXPECT_EQ(SessionsOf(una), 0u);
  auto again = PasswordSignIn("una", "Una-N3w-Passw0rd");
  EXPECT_TRUE(again.ok()) << again.error_message();

  // The system limit just above the sessions open: fifty refused changes of
  // one user leave room for another user's sign-in.
  ASSERT_EQ(Send("PUT", Api("securitypolicy/sessionlimit/user"), R"({"enabled":false,"number":1})", admin).status, 200);
  ASSERT_FALSE(CreateUser("vic").empty());
  ASSERT_EQ(Send("PUT", Api("securitypolicy/sessionlimit/system"),
                 Json{{"enabled", true}, {"number", clientSessions() + 1}}.dump(), admin)
                .status,
            200);
  for (int i = 0; i < 50; ++i) {
    Reply r = change(i % 2 ? "password" : "set-password", current, i % 5 == 4 ? current : "weak");
    EXPECT_EQ(r.status, 400) << r.body;
  }
  auto other = PasswordSignIn("vic", kE2EUserPassword);
  EXPECT_TRUE(other.ok()) << other.error_message();
}

// The sign-in goes back only to the console: a login address for any other
// callback is refused before a state is issued, the identity server hands
// the product client's codes to no other address, and a code sign-in that
// names another address is refused before the code is exchanged.
TEST_F(LoginE2E, NoCodeOrStateLeavesForAForeignAddress) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  for (const char* foreign : {"https://evil.example/steal", "//evil.example/steal", "http://console.example@evil.example/",
                              "http://console.example.evil.example/", "javascript://console.example/%0Aalert(1)",
                              "https://console.example/login/callback", "http://console.example:8080/"}) {
    SCOPED_TRACE(foreign);
    Reply start = Send("GET", Api("login?callback_url=" + http::QueryEscape(foreign)));
    EXPECT_EQ(start.status, 400) << start.body;
    EXPECT_EQ(start.headers.count("location"), 0u);
    // Straight to the identity server: the product client is registered
    // for the console's address only.
    Reply idp = Send("GET", OidcIssuer(values_, "orvane") + "/protocol/openid-connect/auth?client_id=orvane&"
                                "response_type=code&scope=openid&redirect_uri=" + http::QueryEscape(foreign) +
                                "&username=" + values_.admin_username + "&password=" + values_.admin_password);
    EXPECT_EQ(idp.status, 400) << idp.body;
  }
  // A code and state the console obtained, posted with a foreign address:
  // refused before the exchange, so the same code still signs in at home.
  CodeReturn c = FollowLogin(values_.admin_username, values_.admin_password);
  Reply stolen = PostCode(c, "https://evil.example/steal");
  EXPECT_EQ(stolen.status, 400) << stolen.body;
  EXPECT_EQ(stolen.body.find("id_token"), std::string::npos);
  Reply home = PostCode(c);
  EXPECT_EQ(home.status, 200) << home.body;
  EXPECT_FALSE(home.json().value("idToken", "").empty());
}

// Console addresses written with a trailing slash, a path, capitals and the
// default port spelled out: the product client is registered in the
// spelling the callbacks use, so each sign-in they allow completes, and a
// callback beside the page is refused before a state is issued.
TEST_F(LoginE2E, ConsoleAddressesWithAPathOrATrailingSlashSignIn) {
  api_env_["ORVANE_CONSOLE_ADDRESSES"] = "http://console.example/, HTTP://Portal.Example:80/app/callback";
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  Reply clients = Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=orvane"), "", MasterToken());
  ASSERT_EQ(clients.status, 200) << clients.body;
  std::vector<std::string> registered = clients.json()[0].value("redirectUris", std::vector<std::string>{});
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered, (std::vector<std::string>{"http://console.example/*", "http://portal.example/app/callback"}));
  for (const char* callback : {"http://console.example/login/callback", "http://portal.example/app/callback"}) {
    SCOPED_TRACE(callback);
    Reply in = PostCode(FollowLogin(values_.admin_username, values_.admin_password, callback), callback);
    EXPECT_EQ(in.status, 200) << in.body;
    EXPECT_FALSE(in.json().value("idToken", "").empty());
  }
  for (const char* beside : {"http://portal.example/app/callback/", "http://portal.example/app/other", "http://portal.example/"}) {
    Reply start = Send("GET", Api("login?callback_url=" + http::QueryEscape(beside)));
    EXPECT_EQ(start.status, 400) << beside << ": " << start.body;
    EXPECT_EQ(start.headers.count("location"), 0u) << beside;
  }
}

TEST_F(LoginE2E, AStartWithoutAUsableDiscoveryDocumentEnds) {
  const std::string discovery = "/auth/realms/orvane/.well-known/openid-configuration";
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"missing", 404, R"({"error":"Realm does not exist"})"},
      {"without endpoints", 200, R"({"issuer":"x"})"},
      {"not JSON", 200, "<html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Send("DELETE", Identity("/_standin/faults"), "", MasterToken()).status / 100, 2);
    Json fault{{"method", "GET"}, {"path", discovery}, {"status", c.status}, {"body", c.body},
               {"contentType", "application/json"}, {"times", 1000}};
    ASSERT_EQ(Send("POST", Identity("/_standin/faults"), fault.dump(), MasterToken()).status / 100, 2);
    config_path_ = dir_.Write("config.yaml", ConfigYaml(values_));
    ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_path_}, dir_.path() + "/api-" + c.name + ".log",
                           {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
    auto exit = api_.Wait(60s);
    ASSERT_TRUE(exit.has_value()) << api_.Log();
    EXPECT_NE(*exit, 0);
    EXPECT_NE(api_.Log().find("new oidc provider failed"), std::string::npos) << api_.Log();
  }
  Send("DELETE", Identity("/_standin/faults"), "", MasterToken());
}

}  // namespace
}  // namespace orvane::e2e::login_e2e_test
