// The security policies on a fresh system, as the console drives them: each
// realm setter changes exactly its members of the identity server's stored
// realm and leaves every other one (members this system does not know
// included) as it was; two-factor login switches the browser flow's
// one-time-password step; the session limits and the logout policy are read
// and written and survive a restart; rule texts reach the caller; the public
// reads answer anyone, the rest only holders of the security-policy
// permissions; and a direct gRPC call of each of the 16 methods gets the
// decision its REST route gets.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <google/protobuf/util/json_util.h>

#include <latch>
#include <thread>
#include <vector>

#include "api/protogen/v1alpha1/securitypolicy/securitypolicy.pb.h"
#include "pkg/http/client.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRealm = "/auth/admin/realms/orvane";

// The 16 methods with a request their REST route and gRPC accept alike.
struct Method {
  const char* name;
  const char* verb;
  const char* route;  // below securitypolicy/
  const char* body;   // JSON of the request (empty for a GET)
  bool publicRead;
};
const Method kMethods[] = {
    {"GetPasswordPolicy", "GET", "password", "", true},
    {"SetPasswordPolicy", "PUT", "password", R"({"items":[{"type":"MinimumLengthLabel","value":"8"}]})", false},
    {"GetAccountLockoutPolicy", "GET", "accountlockout", "", false},
    {"SetAccountLockoutPolicy", "PUT", "accountlockout",
     R"({"enabled":false,"maxLoginFailures":3,"maxFailuresWaitSeconds":60,"failureResetSeconds":60})", false},
    {"GetLogoutPolicy", "GET", "logout", "", true},
    {"SetLogoutPolicy", "PUT", "logout", R"({"enabled":false})", false},
    {"GetSessionTimeout", "GET", "sessiontimeout", "", true},
    {"SetSessionTimeout", "PUT", "sessiontimeout", R"({"timeoutSeconds":36000})", false},
    {"GetUserSessionLimit", "GET", "sessionlimit/user", "", true},
    {"SetUserSessionLimit", "PUT", "sessionlimit/user", R"({"enabled":false,"number":10})", false},
    {"GetSystemSessionLimit", "GET", "sessionlimit/system", "", true},
    {"SetSystemSessionLimit", "PUT", "sessionlimit/system", R"({"enabled":false,"number":1000})", false},
    {"GetTimeSessionLimit", "GET", "sessionlimit/time", "", true},
    {"SetTimeSessionLimit", "PUT", "sessionlimit/time", R"({"enabled":false,"start":"0","end":"0"})", false},
    {"GetMFA", "GET", "mfa", "", false},
    {"SetMFA", "PUT", "mfa", R"({"enabled":false})", false},
};

// A unary call of the method straight to the server's port, the request
// given as JSON and sent in the wire encoding.
grpc::Status DirectCall(int port, const Method& m, const std::string& token) {
  // Through a generated type, so that the schema's descriptors are linked in.
  const auto* file = ::v1alpha1::securitypolicy::GetMFARequest::descriptor()->file();
  const auto* type = file->FindMessageTypeByName(std::string(m.name) + "Request");
  if (type == nullptr) return grpc::Status(grpc::StatusCode::INTERNAL, "no request type");
  std::unique_ptr<google::protobuf::Message> req(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (*m.body && !google::protobuf::util::JsonStringToMessage(m.body, req.get()).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "bad test request");
  }
  const std::string wire = req->SerializeAsString();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  if (!token.empty()) ctx.AddMetadata("authorization", "Bearer " + token);
  grpc::Slice slice(wire);
  grpc::ByteBuffer request(&slice, 1), response;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, std::string("/v1alpha1.securitypolicy.SecurityPolicy/") + m.name, request,
                                    &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  return status;
}

class SecurityPolicyE2E : public SystemFixture {
 protected:
  std::string Route(const std::string& r) const { return Api("securitypolicy/" + r); }
  Reply Call(const Method& m, const std::string& token) { return Send(m.verb, Route(m.route), m.body, token); }
  Json StoredRealm() {
    Reply r = Send("GET", Identity(kRealm), "", MasterToken());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  Json BrowserExecutions() {
    Reply r = Send("GET", Identity(kRealm + "/authentication/flows/browser/executions"), "", MasterToken());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // The administrator, once the authorization snapshot holds the binding.
  std::string ReadyAdmin() {
    const std::string admin = AdminToken();
    EXPECT_TRUE(Eventually([&] { return Send("GET", Route("accountlockout"), "", admin).status == 200; }, 30s));
    return admin;
  }
};

TEST_F(SecurityPolicyE2E, EachSetterChangesExactlyItsRealmMembers) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  // Members the system never names must come through every write.
  Reply seeded = Send("PUT", Identity(kRealm),
                      R"({"realm":"orvane","displayName":"E2E Platform","e2eUnknownMember":{"kept":[1,"two"]}})",
                      MasterToken());
  ASSERT_EQ(seeded.status, 204) << seeded.body;

  struct Case {
    const char* name;
    const char* route;
    const char* body;
    Json changed;  // the members that must hold these values afterwards
  } cases[] = {
      {"password rules", "password",
       R"({"items":[{"type":"DigitsLabel","value":"1"},{"type":"MinimumLengthLabel","value":"9"}]})",
       {{"passwordPolicy", "digits(1) and length(9)"}}},
      {"lockout on", "accountlockout",
       R"({"enabled":true,"maxLoginFailures":5,"maxFailuresWaitSeconds":120,"failureResetSeconds":600})",
       {{"bruteForceProtected", true},
        {"failureFactor", 5},
        {"maxFailureWaitSeconds", 120},
        {"waitIncrementSeconds", 120},
        {"maxDeltaTimeSeconds", 600}}},
      {"lockout off keeps the numbers", "accountlockout",
       R"({"enabled":false,"maxLoginFailures":9,"maxFailuresWaitSeconds":90,"failureResetSeconds":90})",
       {{"bruteForceProtected", false}}},
      {"session timeout", "sessiontimeout", R"({"timeoutSeconds":7200})",
       {{"ssoSessionIdleTimeout", 7200}, {"accessTokenLifespan", 7200}}},
      {"logout policy (database)", "logout", R"({"enabled":true})", Json::object()},
      {"user session limit (database)", "sessionlimit/user", R"({"enabled":true,"number":2})", Json::object()},
      {"two-factor login (browser flow)", "mfa", R"({"enabled":true})", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = StoredRealm();
    Reply put = Send("PUT", Route(c.route), c.body, admin);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.json(), Json::object());
    Json want = before;
    for (const auto& [k, v] : c.changed.items()) want[k] = v;
    const Json after = StoredRealm();
    EXPECT_EQ(after, want) << "diff: " << Json::diff(want, after).dump();
  }
  EXPECT_EQ(StoredRealm()["e2eUnknownMember"], Json::parse(R"({"kept":[1,"two"]})"));

  // What the reads answer after those writes.
  EXPECT_EQ(Send("GET", Route("password"), "", admin).json(),
            Json::parse(R"({"items":[{"type":"DigitsLabel","value":"1"},{"type":"MinimumLengthLabel","value":"9"}]})"));
  EXPECT_EQ(Send("GET", Route("accountlockout"), "", admin).json(),
            Json::parse(R"({"enabled":false,"maxLoginFailures":0,"maxFailuresWaitSeconds":0,)"
                        R"("failureResetSeconds":0})"));
  EXPECT_EQ(Send("GET", Route("sessiontimeout"), "", admin).json(), Json::parse(R"({"timeoutSeconds":7200})"));

  // Setters of different policies released together: none may restore what
  // another one just wrote.
  {
    const Json before = StoredRealm();
    const std::pair<const char*, const char*> puts[] = {
        {"password", R"({"items":[{"type":"MinimumLengthLabel","value":"12"}]})"},
        {"sessiontimeout", R"({"timeoutSeconds":9000})"},
        {"accountlockout",
         R"({"enabled":true,"maxLoginFailures":7,"maxFailuresWaitSeconds":60,"failureResetSeconds":60})"},
    };
    constexpr int kPerPolicy = 8;
    std::latch start(3 * kPerPolicy);
    std::vector<std::thread> writers;
    std::vector<int> statuses(3 * kPerPolicy, 0);
    for (int i = 0; i < 3 * kPerPolicy; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        statuses[i] = Send("PUT", Route(puts[i % 3].first), puts[i % 3].second, admin).status;
      });
    }
    for (auto& t : writers) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    Json want = before;
    want["passwordPolicy"] = "length(12)";
    want["ssoSessionIdleTimeout"] = 9000;
    want["accessTokenLifespan"] = 9000;
    want["bruteForceProtected"] = true;
    want["failureFactor"] = 7;
    want["maxFailureWaitSeconds"] = 60;
    want["waitIncrementSeconds"] = 60;
    want["maxDeltaTimeSeconds"] = 60;
    const Json after = StoredRealm();
    EXPECT_EQ(after, want) << "diff: " << Json::diff(want, after).dump();
  }
}

// The lockout the policy sets in the realm is what the identity server
// enforces: after the allowed failures the account is refused, its right
// password too.
TEST_F(SecurityPolicyE2E, ALockedAccountIsRefused) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  Reply set = Send("PUT", Api("securitypolicy/accountlockout"),
                   R"({"enabled":true,"maxLoginFailures":2,"maxFailuresWaitSeconds":600,"failureResetSeconds":600})",
                   admin);
  ASSERT_EQ(set.status, 200) << set.body;
  const std::string master = MasterToken();
  const std::string clientId =
      Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=orvane"), "", master).json()[0].value("id", "");
  const std::string secret = Send("GET", Identity("/auth/admin/realms/orvane/clients/" + clientId + "/client-secret"),
                                  "", master)
                                 .json()
                                 .value("value", "");
  // The console's password sign-in at the identity server: its status.
  auto signIn = [&](const std::string& name, const std::string& password) {
    return Send("POST", Identity("/auth/realms/orvane/protocol/openid-connect/token"),
                "grant_type=password&client_id=orvane&client_secret=" + http::QueryEscape(secret) +
                    "&username=" + name + "&password=" + http::QueryEscape(password),
                "", "application/x-www-form-urlencoded")
        .status;
  };
  CreateUser("lena");
  EXPECT_EQ(signIn("lena", kE2EUserPassword), 200) << "signs in before any failure";
  EXPECT_EQ(signIn("lena", "wrong-Passw0rd-1"), 401);
  EXPECT_EQ(signIn("lena", "wrong-Passw0rd-2"), 401);
  EXPECT_EQ(signIn("lena", kE2EUserPassword), 401) << "locked: the right password is refused";
  CreateUser("leo");
  EXPECT_EQ(signIn("leo", kE2EUserPassword), 200) << "other accounts are not locked";
}

// The two-factor switch is what the identity server enforces at the
// console's sign-in: with it on, a password alone no longer signs in.
TEST_F(SecurityPolicyE2E, TwoFactorLoginAsksForTheOneTimePassword) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  const std::string uid = CreateUser("otto");
  // The stand-in's one-time password of a user is the value its OTP
  // credential was made with.
  ASSERT_EQ(Send("POST", Identity("/auth/admin/realms/orvane/users/" + uid + "/credentials"),
                 R"({"type":"otp","value":"271828"})", MasterToken())
                .status,
            201);
  auto authorize = [&](const std::string& extra) {
    return Send("GET", Identity("/auth/realms/orvane/protocol/openid-connect/auth?client_id=orvane&response_type=code"
                                "&scope=openid&redirect_uri=") +
                           http::QueryEscape(std::string(kE2EConsoleAddress) + "/login/callback") +
                           "&username=otto&password=" + http::QueryEscape(kE2EUserPassword) + extra)
        .status;
  };
  ASSERT_EQ(Send("PUT", Route("mfa"), R"({"enabled":true})", admin).status, 200);
  EXPECT_EQ(authorize(""), 401) << "the password alone is not enough";
  EXPECT_EQ(authorize("&totp=000000"), 401);
  EXPECT_EQ(authorize("&totp=271828"), 302);
  ASSERT_EQ(Send("PUT", Route("mfa"), R"({"enabled":false})", admin).status, 200);
  EXPECT_EQ(authorize(""), 302);
}

TEST_F(SecurityPolicyE2E, TwoFactorLoginSwitchesTheConditionalOTPStepOnly) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  auto otp_index = [](const Json& executions) {
    for (size_t i = 0; i < executions.size(); ++i) {
      if (executions[i].value("displayName", "") == "Browser - Conditional OTP") return static_cast<int>(i);
    }
    return -1;
  };
  const Json initial = BrowserExecutions();
  const int at = otp_index(initial);
  ASSERT_GE(at, 0) << initial.dump();
  EXPECT_EQ(Send("GET", Route("mfa"), "", admin).json(), Json::parse(R"({"enabled":false})"));

  for (const auto& [enabled, requirement] : {std::pair{true, "REQUIRED"}, std::pair{false, "DISABLED"}}) {
    SCOPED_TRACE(requirement);
    ASSERT_EQ(Send("PUT", Route("mfa"), Json{{"enabled", enabled}}.dump(), admin).status, 200);
    Json want = initial;
    want[at]["requirement"] = requirement;
    EXPECT_EQ(BrowserExecutions(), want);
    const Json want_answer = {{"enabled", enabled}};
    EXPECT_EQ(Send("GET", Route("mfa"), "", admin).json(), want_answer);
  }
}

TEST_F(SecurityPolicyE2E, SessionLimitsAndLogoutPolicyKeepTheirValuesOverARestart) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  // The row the first start made: the defaults, all off.
  EXPECT_EQ(Send("GET", Route("sessionlimit/user")).json(), Json::parse(R"({"enabled":false,"number":10})"));
  EXPECT_EQ(Send("GET", Route("sessionlimit/system")).json(), Json::parse(R"({"enabled":false,"number":1000})"));
  EXPECT_EQ(Send("GET", Route("logout")).body, R"({"enabled":false})");

  ASSERT_EQ(Send("PUT", Route("sessionlimit/user"), R"({"enabled":true,"number":1})", admin).status, 200);
  ASSERT_EQ(Send("PUT", Route("sessionlimit/system"), R"({"enabled":true,"number":50})", admin).status, 200);
  ASSERT_EQ(Send("PUT", Route("sessionlimit/time"), R"({"enabled":true,"start":"1767225600000","end":"1767312000000"})",
                 admin)
                .status,
            200);
  ASSERT_EQ(Send("PUT", Route("logout"), R"({"enabled":true})", admin).status, 200);

  // Rule texts and the parser's texts, unchanged, as HTTP 400 with code 3.
  struct Refusal {
    const char* route;
    const char* body;
    const char* message;
  } refusals[] = {
      {"sessionlimit/user", "", "invalid SetUserSessionLimitRequest.Number: value must be greater than 0"},
      {"sessionlimit/time", R"({"start":"soon","end":"1"})", "strconv.ParseInt: parsing \"soon\": invalid syntax"},
      {"sessiontimeout", R"({"timeoutSeconds":60})",
       "invalid SetSessionTimeoutRequest.TimeoutSeconds: value must be greater than or equal to 3600"},
  };
  for (const auto& r : refusals) {
    Reply got = Send("PUT", Route(r.route), r.body, admin);
    EXPECT_EQ(got.status, 400) << r.route << " " << got.body;
    EXPECT_EQ(got.json().value("code", 0), 3) << r.route;
    EXPECT_EQ(got.json().value("message", ""), r.message) << r.route;
  }

  Stop(api_);
  StartApiServer();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Send("GET", Route("sessionlimit/user")).json(), Json::parse(R"({"enabled":true,"number":1})"));
  EXPECT_EQ(Send("GET", Route("sessionlimit/system")).json(), Json::parse(R"({"enabled":true,"number":50})"));
  EXPECT_EQ(Send("GET", Route("sessionlimit/time")).json(),
            Json::parse(R"({"enabled":true,"start":"1767225600000","end":"1767312000000"})"));
  EXPECT_EQ(Send("GET", Route("logout")).json(), Json::parse(R"({"enabled":true})"));
  EXPECT_EQ(db_->QueryText("SELECT COUNT(*) FROM session_limits").value_or(""), "1");
}

// Who is served: the public reads answer anyone; everything else needs the
// security-policy permissions, which a plain user lacks. A direct gRPC call
// of each method gets the decision of its REST route.
TEST_F(SecurityPolicyE2E, RestAndDirectGrpcCallsGetTheSameDecisions) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  CreateUser("plain");
  const std::string plain = UserToken("plain");
  ASSERT_FALSE(plain.empty());
  struct Caller {
    const char* who;
    std::string token;
    bool privileged;
  } callers[] = {{"anonymous", "", false}, {"plain user", plain, false}, {"administrator", admin, true}};
  for (const auto& m : kMethods) {
    for (const auto& c : callers) {
      SCOPED_TRACE(std::string(m.name) + " as " + c.who);
      const bool allowed = c.privileged || m.publicRead;
      Reply rest = Call(m, c.token);
      if (allowed) {
        EXPECT_EQ(rest.status, 200) << rest.body;
      } else {
        EXPECT_EQ(rest.status, 403) << rest.body;
        EXPECT_EQ(rest.json(), Json::parse(R"({"code":7,"message":"permission denied"})")) << rest.body;
      }
      grpc::Status direct = DirectCall(apiPort(), m, c.token);
      EXPECT_EQ(direct.error_code(), allowed ? grpc::StatusCode::OK : grpc::StatusCode::PERMISSION_DENIED)
          << direct.error_message();
    }
  }
  // A refusal by the handler is the same over both: InvalidArgument, 400.
  const Method bad{"SetSessionTimeout", "PUT", "sessiontimeout", R"({"timeoutSeconds":1})", false};
  EXPECT_EQ(Call(bad, admin).status, 400);
  grpc::Status refused = DirectCall(apiPort(), bad, admin);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(),
            "invalid SetSessionTimeoutRequest.TimeoutSeconds: value must be greater than or equal to 3600");
}

}  // namespace
}  // namespace orvane::e2e
