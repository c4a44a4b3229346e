// The security-policy API served as the API server serves it (REST through
// the loopback endpoint), over the real stores: the identity-server stand-in
// for the realm settings and the MFA step, a fresh PostgreSQL database for
// the session limits and the logout policy.
#include "internal/apiserver/handler/security_policy_handler.h"

#include <gtest/gtest.h>

#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/repository/account_lockout_policy_keycloak.h"
#include "internal/repository/logout_policy_db.h"
#include "internal/repository/mfa_keycloak.h"
#include "internal/repository/security_policy_keycloak.h"
#include "internal/repository/session_limit_db.h"
#include "internal/service/mfa_service.h"
#include "internal/service/security_policy_service.h"
#include "standins/identity-server/identity_server.h"
#include "test/support/test_databases.h"

namespace orvane::apiserver::handler {
namespace {

using testing::Reply;
using testing::ServedHandler;
using Json = nlohmann::json;
namespace kv = keycloak::kelvoro;

// Below /apis/orvane.io/v1alpha1/, which the served handler's calls add.
const std::string kBase = "securitypolicy/";
// The MFA test uses this path twice, to fetch the step list and to name the request that gets a
// prepared answer. It has to equal the path the client requests for the browser flow's executions,
// or the prepared answer would not be used.
const std::string kExecutions = "/auth/admin/realms/orvane/authentication/flows/browser/executions";

// Each test gets its own identity server, database and served handler, so changes made by one test
// are not seen by the next. Tests write through Put and Get, then look behind the API with Realm
// and OTPRequirement to check what was really stored.
class SecurityPolicyAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity server comes first because the repositories below are built on its client. A
    // failed ASSERT here ends SetUp and skips the test body, but TearDown still runs.
    ASSERT_TRUE(idp_.Start());

    auto tdb = testsupport::TestDatabase::CreateMigrated(testsupport::Engine::kPostgres);
    ASSERT_TRUE(tdb) << tdb.error().text();
    // The optional lets the database be created after the fixture is constructed, and keeps it
    // alive until the fixture is destroyed.
    tdb_.emplace(std::move(*tdb));
    auto db = db::New(tdb_->MigratingConfig(), false);
    ASSERT_TRUE(db) << db.error().text();

    auto policies = service::NewSecurityPolicyService(
        std::make_shared<repository::SecurityPolicyKeycloak>(idp_.client, keycloak::testing::ProductRealmConfig()),
        std::make_shared<repository::AccountLockoutPolicyKeycloak>(idp_.client,
                                                                   keycloak::testing::ProductRealmConfig()),
        std::make_shared<repository::LogoutPolicyDBRepository>(*db),
        std::make_shared<repository::SessionLimitDBRepository>(*db));
    auto mfa = service::NewMFAService(std::make_shared<repository::MFAKeycloak>(idp_.client));
    // Construction makes the session-limit row.
    auto handler = NewSecurityPolicyHandler(policies, mfa);
    server_ = std::make_unique<ServedHandler>();
    auto started = server_->Start(handler);
    ASSERT_TRUE(started) << started.error().text();
  }
  void TearDown() override {
    // The server goes before the identity server closes, so no request is served against a closed
    // one. The database outlives both, as it is released with the fixture.
    server_.reset();
    idp_.Close();
  }

  Reply Get(const std::string& route) { return server_->Call("GET", kBase + route); }
  Reply Put(const std::string& route, const std::string& body) { return server_->Call("PUT", kBase + route, body); }
  // Reads the realm with the client directly, so a fault in the handler's own translation cannot
  // hide in the comparison.
  Json Realm() { return idp_.client->GetRealm(Context::Background(), "orvane").value().json(); }
  // Sends only the realm name and the one member; the tests rely on the other members staying as
  // they are. The ASSERT leaves this helper only, so the calling test goes on after a failure.
  void SetRealmMember(const std::string& key, Json value) {
    kv::RealmRepresentation change;
    change.SetRealm("orvane");
    change.json()[key] = std::move(value);
    ASSERT_TRUE(idp_.client->UpdateRealm(Context::Background(), change));
  }
  std::string OTPRequirement() {
    const auto executions = idp_.client->GetAuthenticationExecutions(Context::Background(), "browser").value();
    for (const auto& e : executions) {
      if (e.DisplayName() == "Browser - Conditional OTP") return e.Requirement().value_or("");
    }
    return "<none>";
  }

  keycloak::testing::StandinProductRealm idp_;
  std::optional<testsupport::TestDatabase> tdb_;
  std::unique_ptr<ServedHandler> server_;
};

TEST_F(SecurityPolicyAPI, PasswordRulesTranslateBothWaysInOrder) {
  // Types may arrive as names or as numbers: 0 is stored as "length" and read back as
  // MinimumLengthLabel.
  Reply put = Put("password", R"({"items":[{"type":"DigitsLabel","value":"2"},{"type":0,"value":"10"},
                                          {"type":"NotUsernameLabel","value":"whatever"}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Json(), Json::object());
  // The rules keep the request's order. The value "whatever" is lost because notUsername takes no
  // argument and is stored as "undefined", which is also what the read returns.
  EXPECT_EQ(Realm()["passwordPolicy"], "digits(2) and length(10) and notUsername(undefined)");
  Reply got = Get("password");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json(), Json::parse(R"({"items":[{"type":"DigitsLabel","value":"2"},
                                                  {"type":"MinimumLengthLabel","value":"10"},
                                                  {"type":"NotUsernameLabel","value":"undefined"}]})"));

  // Refusals change nothing: a type the table lacks, values the codec refuses.
  struct Case {
    // The lengths 7 and 33 lie just outside the accepted range of 8 to 32. In the first body the
    // second item is unknown, which refuses the whole list.
    const char* body;
    std::string message;
  } refused[] = {
      {R"({"items":[{"type":4,"value":"1"},{"type":9,"value":"1"}]})", "password policy not matched"},
      {R"({"items":[{"type":"MinimumLengthLabel","value":"7"}]})", "password length must be in the range of 8 to 32"},
      {R"({"items":[{"type":"MinimumLengthLabel","value":"33"}]})", "password length must be in the range of 8 to 32"},
      {R"({"items":[{"type":"DigitsLabel","value":"x"}]})", "strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    Reply r = Put("password", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message(), c.message);
    // Code 3 is gRPC's InvalidArgument, which the gateway reports as HTTP 400.
    EXPECT_EQ(r.Json().value("code", 0), 3);
  }
  // The realm still holds the three rules of the first Put, so no refused list was written even in
  // part.
  EXPECT_EQ(Realm()["passwordPolicy"], "digits(2) and length(10) and notUsername(undefined)");

  // A rule set in the identity server directly, which this API cannot name,
  // fails every read until the rules are rewritten here.
  SetRealmMember("passwordPolicy", "length(8) and hashIterations(27500)");
  // "length(8)" alone could be named; "hashIterations" is what makes the whole read fail.
  Reply unknown = Get("password");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.message(), "password policy not matched");
  // The write replaces the list without needing to understand the old one, so an empty list is a
  // way out of the unreadable state.
  ASSERT_EQ(Put("password", R"({"items":[]})").status, 200);
  EXPECT_EQ(Realm()["passwordPolicy"], "");
  EXPECT_EQ(Get("password").Json(), Json::parse(R"({"items":[]})"));
}

// The rule texts of the validated methods reach the caller unchanged; the
// store is not asked.
TEST_F(SecurityPolicyAPI, ValidationTextsAndWhatPassesUnvalidated) {
  // A full snapshot, compared after the refusals to show that no realm setting moved.
  const Json before = Realm();
  // Several violations are joined with "; " in field order. The empty lockout body yields two and
  // not three, because zero login failures is allowed. In the password case items 0 and 2 are
  // reported and item 1 passes, so checking goes on after the first bad item.
  struct Case {
    const char* route;
    const char* body;
    std::string message;
  } cases[] = {
      {"sessiontimeout", R"({"timeoutSeconds":3599})",
       "invalid SetSessionTimeoutRequest.TimeoutSeconds: value must be greater than or equal to 3600"},
      {"accountlockout", "{}",
       "invalid SetAccountLockoutPolicyRequest.MaxFailuresWaitSeconds: value must be greater than or equal to 60; "
       "invalid SetAccountLockoutPolicyRequest.FailureResetSeconds: value must be greater than or equal to 60"},
      {"accountlockout",
       R"({"enabled":true,"maxLoginFailures":-1,"maxFailuresWaitSeconds":60,"failureResetSeconds":60})",
       "invalid SetAccountLockoutPolicyRequest.MaxLoginFailures: value must be greater than or equal to 0"},
      {"sessionlimit/user", "", "invalid SetUserSessionLimitRequest.Number: value must be greater than 0"},
      {"sessionlimit/system", R"({"enabled":false,"number":0})",
       "invalid SetSystemSessionLimitRequest.Number: value must be greater than 0"},
      {"password", R"({"items":[{"type":0,"value":""},{"type":4,"value":"1"},{"type":5,"value":""}]})",
       "invalid SetPasswordPolicyRequest.Items[0]: embedded message failed validation | caused by: invalid "
       "PasswordPolicyInfo.Value: value length must be at least 1 runes; invalid SetPasswordPolicyRequest.Items[2]: "
       "embedded message failed validation | caused by: invalid PasswordPolicyInfo.Value: value length must be at "
       "least 1 runes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    Reply r = Put(c.route, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(Realm(), before);
  // Session limits live in the database, outside the realm snapshot, so they need a check of their
  // own. The values are still the defaults.
  EXPECT_EQ(Get("sessionlimit/system").Json(), Json::parse(R"({"enabled":false,"number":1000})"));

  // The bounds themselves pass, also when switching off; a single non-ASCII
  // character is one character.
  EXPECT_EQ(Put("sessiontimeout", R"({"timeoutSeconds":3600})").status, 200);
  // All three numbers sit exactly on their lower bounds, and the missing "enabled" reads as false.
  EXPECT_EQ(Put("accountlockout", R"({"maxLoginFailures":0,"maxFailuresWaitSeconds":60,"failureResetSeconds":60})")
                .status,
            200);
  EXPECT_EQ(Put("sessionlimit/user", R"({"number":1})").status, 200);
  // A value of one non-ASCII character passes the length rule; the codec
  // then refuses it as a number.
  Reply one_char = Put("password", R"({"items":[{"type":0,"value":"é"}]})");
  EXPECT_EQ(one_char.status, 400);
  // Both refusals answer 400, so only the text tells them apart. The character is two bytes in
  // UTF-8 but one rune, and the missing validator prefix shows that the minimum of one was met.
  EXPECT_EQ(one_char.message().find("invalid PasswordPolicyInfo"), std::string::npos) << one_char.message();

  // An empty body to the logout route is a request to switch it off.
  ASSERT_EQ(Put("logout", R"({"enabled":true})").status, 200);
  // The policy is seen switched on first; otherwise the "off" after the empty body would prove
  // nothing.
  EXPECT_EQ(Get("logout").Json(), Json::parse(R"({"enabled":true})"));
  ASSERT_EQ(Put("logout", "").status, 200);
  // Compares the raw body, so the test also requires that false is written out and not omitted.
  EXPECT_EQ(Get("logout").body, R"({"enabled":false})");
  // A body that is no JSON is the decoder's refusal, before the handler.
  EXPECT_EQ(Put("logout", "{not json").status, 400);
}

TEST_F(SecurityPolicyAPI, LockoutAndSessionTimeoutOverTheRealm) {
  // A marker that neither setter writes. It is checked at the end to show that the updates leave
  // unrelated realm members alone.
  SetRealmMember("displayName", "Kept");
  ASSERT_EQ(Put("accountlockout", R"({"enabled":true,"maxLoginFailures":5,"maxFailuresWaitSeconds":120,
                                      "failureResetSeconds":600})")
                .status,
            200);
  EXPECT_EQ(Get("accountlockout").Json(), Json::parse(R"({"enabled":true,"maxLoginFailures":5,
                                                           "maxFailuresWaitSeconds":120,"failureResetSeconds":600})"));
  ASSERT_EQ(Put("accountlockout", R"({"enabled":false,"maxLoginFailures":9,"maxFailuresWaitSeconds":99,
                                      "failureResetSeconds":99})")
                .status,
            200);
  // Off reads as zeros while the realm keeps the numbers.
  EXPECT_EQ(Get("accountlockout").Json(), Json::parse(R"({"enabled":false,"maxLoginFailures":0,
                                                           "maxFailuresWaitSeconds":0,"failureResetSeconds":0})"));
  Json realm = Realm();
  // Still 5 and 120, not the 9 and 99 sent with the switch-off: numbers that come with
  // enabled=false are not written.
  EXPECT_EQ(realm["failureFactor"], 5);
  EXPECT_EQ(realm["maxFailureWaitSeconds"], 120);

  ASSERT_EQ(Put("sessiontimeout", R"({"timeoutSeconds":7200})").status, 200);
  realm = Realm();
  // One timeout sets two realm members, the idle time of the session and the lifespan of the
  // access token.
  EXPECT_EQ(realm["ssoSessionIdleTimeout"], 7200);
  EXPECT_EQ(realm["accessTokenLifespan"], 7200);
  EXPECT_EQ(realm["displayName"], "Kept");
  EXPECT_EQ(Get("sessiontimeout").Json(), Json::parse(R"({"timeoutSeconds":7200})"));
}

TEST_F(SecurityPolicyAPI, SessionLimitsStartAsDefaultsAndChangeOneAtATime) {
  // No setter has run yet, so these values come from the row that was made while SetUp built the
  // handler.
  EXPECT_EQ(Get("sessionlimit/user").Json(), Json::parse(R"({"enabled":false,"number":10})"));
  EXPECT_EQ(Get("sessionlimit/system").Json(), Json::parse(R"({"enabled":false,"number":1000})"));
  Json window = Get("sessionlimit/time").Json();
  EXPECT_EQ(window["enabled"], false);
  // The default window is empty, with both bounds at the same instant.
  EXPECT_EQ(window["start"], window["end"]);
  // The bounds travel as text, hence the conversion. The threshold also fixes the unit as
  // milliseconds, since a current time in seconds would be about a thousand times smaller.
  EXPECT_GT(std::stoll(window["start"].get<std::string>()), 1'700'000'000'000LL);

  // All three limits are written before any is read back, so a setter that overwrote its
  // neighbours' values in the shared row would be noticed. The time window is 3,600,000 ms, one
  // hour.
  ASSERT_EQ(Put("sessionlimit/system", R"({"enabled":true,"number":3})").status, 200);
  ASSERT_EQ(Put("sessionlimit/user", R"({"enabled":false,"number":5})").status, 200);
  ASSERT_EQ(Put("sessionlimit/time", R"({"enabled":true,"start":"1767225600000","end":"1767229200000"})").status,
            200);
  EXPECT_EQ(Get("sessionlimit/user").Json(), Json::parse(R"({"enabled":false,"number":5})"));
  EXPECT_EQ(Get("sessionlimit/system").Json(), Json::parse(R"({"enabled":true,"number":3})"));
  EXPECT_EQ(Get("sessionlimit/time").Json(),
            Json::parse(R"({"enabled":true,"start":"1767225600000","end":"1767229200000"})"));

  // The window's bounds: the start is read first; nothing is stored on failure.
  struct Case {
    // With "12a" and "x" both bad, the text names "12a", the start. 9223372036854775808 is one
    // above the largest signed 64-bit number and fails to parse; 9223372036854775807 parses and is
    // then refused by the year range. Sending enabled=false exempts none of them.
    const char* body;
    std::string message;
  } refused[] = {
      {R"({"enabled":false,"start":"12a","end":"x"})", "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {R"({"enabled":false,"start":"1767225600000","end":""})", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {R"({"enabled":false,"start":"1","end":"9223372036854775808"})",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {R"({"enabled":false,"start":"1","end":"9223372036854775807"})",
       "the session time window must lie between the years 1000 and 9999 (UTC)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    Reply r = Put("sessionlimit/time", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message(), c.message);
  }
  // The window written before the refusals is intact, including its enabled flag.
  EXPECT_EQ(Get("sessionlimit/time").Json(),
            Json::parse(R"({"enabled":true,"start":"1767225600000","end":"1767229200000"})"));
  // No order between the bounds is demanded.
  ASSERT_EQ(Put("sessionlimit/time", R"({"enabled":false,"start":"2000","end":"1000"})").status, 200);
  EXPECT_EQ(Get("sessionlimit/time").Json(), Json::parse(R"({"enabled":false,"start":"2000","end":"1000"})"));

  // The row gone (deleted behind the server's back): reads fail with the
  // store's text until a restart makes it again.
  ASSERT_TRUE(tdb_->Execute("DELETE FROM session_limits"));
  for (const char* route : {"sessionlimit/user", "sessionlimit/system", "sessionlimit/time"}) {
    Reply r = Get(route);
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.message(), "record not found") << route;
  }
}

TEST_F(SecurityPolicyAPI, MFASwitchesTheConditionalOTPStep) {
  EXPECT_EQ(Get("mfa").Json(), Json::parse(R"({"enabled":false})"));
  ASSERT_EQ(Put("mfa", R"({"enabled":true})").status, 200);
  // Asks the identity server directly, so the switch is proven at the login step and not only
  // through the API's own read.
  EXPECT_EQ(OTPRequirement(), "REQUIRED");
  EXPECT_EQ(Get("mfa").Json(), Json::parse(R"({"enabled":true})"));
  // The empty object leaves "enabled" unset, which reads as false.
  ASSERT_EQ(Put("mfa", "{}").status, 200);
  EXPECT_EQ(OTPRequirement(), "DISABLED");
  EXPECT_EQ(Get("mfa").Json(), Json::parse(R"({"enabled":false})"));

  // Without the step in the browser flow both directions fail.
  http::Request list;
  list.method = "GET";
  list.path = kExecutions;
  // The request is handed straight to the identity server without the client, so it has to carry
  // the token itself.
  list.headers.Set("Authorization", "Bearer " + idp_.client->getAccessToken().value());
  Json executions = Json::parse(idp_.server->Handle(list).body);
  // Renaming every step leaves none that the lookup by display name can match, while the rest of
  // the list stays realistic.
  for (auto& e : executions) e["displayName"] = "renamed " + e.value("displayName", "");
  http::Request fault;
  fault.method = "POST";
  fault.path = "/_standin/faults";
  fault.headers.Set("Content-Type", "application/json");
  // The prepared answer is used twice, once for the Get and once for the Put below, so the last
  // check sees the true list again. The body is itself JSON text inside a JSON string, hence the
  // inner dump.
  fault.body = Json{{"method", "GET"}, {"path", kExecutions}, {"status", 200}, {"body", executions.dump()},
                    {"times", 2}}
                   .dump();
  ASSERT_LT(idp_.server->Handle(fault).status, 300);
  EXPECT_EQ(Get("mfa").message(), "authentication flow not found");
  EXPECT_EQ(Put("mfa", R"({"enabled":true})").message(), "authentication flow not found");
  // The step is still off, so the failed Put changed nothing.
  EXPECT_EQ(OTPRequirement(), "DISABLED");
}

}  // namespace
}  // namespace orvane::apiserver::handler
