#include "internal/repository/mfa_keycloak.h"

#include <gtest/gtest.h>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/product_realm.h"

namespace orvane::repository {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
const Context mfaCtx = Context::Background();
const std::string kExecutions = "/auth/admin/realms/orvane/authentication/flows/browser/executions";

class MFAStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(idp_.Start());
    store_ = std::make_unique<MFAKeycloak>(idp_.client);
  }
  void TearDown() override { idp_.Close(); }

  http::Response Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    http::Request r;
    r.method = method;
    r.path = path;
    r.headers.Set("Content-Type", "application/json");
    if (!path.starts_with("/_standin"))
      r.headers.Set("Authorization", "Bearer " + idp_.client->getAccessToken().value());
    if (!body.is_null()) r.body = body.dump();
    return idp_.server->Handle(r);
  }
  // The planted answer serves one request, so the call after it meets normal behaviour again. Its
  // body travels as a string inside the JSON, hence the inner dump.
  void Fault(const std::string& method, const std::string& path, int status, const Json& body) {
    Control("POST", "/_standin/faults",
            {{"method", method}, {"path", path}, {"status", status}, {"body", body.dump()}, {"times", 1}});
  }
  // Called right before the step under test, so that Log shows only the requests that step caused.
  void ClearLog() { Control("DELETE", "/_standin/requests"); }
  Json Log() { return Json::parse(Control("GET", "/_standin/requests").body); }
  // Looks the step up through the client rather than the store, which gives the tests a view that
  // does not depend on the code they check. Null means the step is absent.
  Json ConditionalOTP() {
    auto executions = idp_.client->GetAuthenticationExecutions(mfaCtx, "browser").value();
    for (const auto& e : executions) {
      if (e.DisplayName() == "Browser - Conditional OTP") return e.json();
    }
    return nullptr;
  }

  keycloak::testing::StandinProductRealm idp_;
  std::unique_ptr<MFAKeycloak> store_;
};

TEST_F(MFAStore, TheSwitchSetsTheRequirementAndSendsTheRestAsRead) {
  EXPECT_FALSE(store_->GetGlobal2FAEnabled(mfaCtx).value());  // "CONDITIONAL" at first
  const Json before = ConditionalOTP();
  ASSERT_FALSE(before.is_null());

  ClearLog();
  ASSERT_TRUE(store_->EnableGlobal2FA(mfaCtx));
  Json sent;
  // Enabling first reads the flow with a GET; only the PUT body matters here.
  for (const auto& e : Log()) {
    if (e["method"] == "PUT") sent = e["json"];
  }
  Json want = before;
  want["requirement"] = "REQUIRED";
  if (!want.contains("description")) want["description"] = nullptr;  // the record always writes it
  EXPECT_EQ(sent, want);
  EXPECT_TRUE(store_->GetGlobal2FAEnabled(mfaCtx).value());

  ASSERT_TRUE(store_->DisableGlobal2FA(mfaCtx));
  EXPECT_EQ(ConditionalOTP()["requirement"], "DISABLED");
  EXPECT_FALSE(store_->GetGlobal2FAEnabled(mfaCtx).value());
}

TEST_F(MFAStore, FlowFailures) {
  Fault("GET", kExecutions, 404, {{"error", "Flow not found"}});
  auto r = store_->EnableGlobal2FA(mfaCtx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "get browser flow err: 404 Not Found: Flow not found");
  EXPECT_TRUE(keycloak::IsNotFound(r.error()));

  // A flow without the step: nothing is sent.
  Json others = Json::array({{{"id", "e1"}, {"displayName", "Cookie"}, {"requirement", "REQUIRED"}},
                             {{"id", "e2"}, {"displayName", "Browser - Conditional OTP "}, {"requirement", "REQUIRED"}}});
  // The first round takes the write path, the second the query. The name in "e2" ends in a blank,
  // so the lookup must not trim or match by prefix.
  for (int i = 0; i < 2; ++i) {
    Fault("GET", kExecutions, 200, others);
    // Clearing the log must leave the planted fault in place, as the call below depends on it.
    ClearLog();
    Error failed = i == 0 ? store_->DisableGlobal2FA(mfaCtx).error() : store_->GetGlobal2FAEnabled(mfaCtx).error();
    EXPECT_EQ(failed.text(), "authentication flow not found");
    for (const auto& e : Log()) EXPECT_NE(e["method"], "PUT");
  }

  // Only the PUT is made to fail: the flow is read normally, and the update's error comes back
  // without the "get browser flow err" prefix.
  Fault("PUT", kExecutions, 400, {{"errorMessage", "bad requirement"}});
  EXPECT_EQ(store_->EnableGlobal2FA(mfaCtx).error().text(), "400 Bad Request: bad requirement");
}

TEST_F(MFAStore, ResetDeletesOnlyTheUsersOneTimePasswords) {
  kv::User u;
  u.SetUsername("ann");
  u.SetEnabled(true);
  const std::string uid = idp_.client->CreateUser(mfaCtx, u).value();
  ASSERT_TRUE(idp_.client->SetPassword(mfaCtx, uid, "s3cret-Pass", false));
  const std::string creds = "/auth/admin/realms/orvane/users/" + uid + "/credentials";
  // With the password set above, the user now holds three credentials. Dividing by 100 accepts any
  // 2xx status, for instance 201 / 100 = 2.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Control("POST", creds, {{"type", "otp"}}).status / 100, 2);

  // The first failed delete ends the reset; the second one is not tried.
  Fault("DELETE", "", 403, {{"error", "forbidden"}});
  ClearLog();
  auto r = store_->UserReset2FA(mfaCtx, uid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "403 Forbidden: forbidden");
  int deletes = 0;
  for (const auto& e : Log()) deletes += e["method"] == "DELETE";
  EXPECT_EQ(deletes, 1);

  ClearLog();
  // The fault is used up and the refused delete removed nothing, so both one-time passwords are
  // still there: two deletes are expected, and only the password remains.
  ASSERT_TRUE(store_->UserReset2FA(mfaCtx, uid));
  std::vector<std::string> types;
  auto left = idp_.client->GetCredentials(mfaCtx, uid).value();
  for (const auto& c : left) types.push_back(c.Type().value_or(""));
  EXPECT_EQ(types, std::vector<std::string>{"password"});
  deletes = 0;
  for (const auto& e : Log()) deletes += e["method"] == "DELETE";
  EXPECT_EQ(deletes, 2);

  // Credentials without an id are skipped.
  Fault("GET", creds, 200, Json::array({{{"type", "otp"}}, {{"type", "otp"}, {"id", ""}}}));
  ClearLog();
  ASSERT_TRUE(store_->UserReset2FA(mfaCtx, uid));
  for (const auto& e : Log()) EXPECT_NE(e["method"], "DELETE");
}

}  // namespace
}  // namespace orvane::repository
