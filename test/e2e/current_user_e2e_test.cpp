// A user's own account on a fresh system: the user signs in through the
// identity server's token endpoint and changes their e-mail, language,
// phone (with a code the SMS provider stand-in delivered) and password,
// reads their profile, password description and global permissions; bad
// input is refused with the texts the console shows and changes nothing;
// direct gRPC callers get the same answers as REST callers.
#include <grpcpp/grpcpp.h>

#include "api/protogen/v1alpha1/currentuser/currentuser.grpc.pb.h"
#include "pkg/http/client.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace cupb = ::v1alpha1::currentuser;

// Must differ from kE2EUserPassword: the sign-in checks tell the old password from the new one by
// which of the two still works.
constexpr char kNewPassword[] = "E2e-N3w-Passw0rd!";
constexpr char kNoToken[] = "metadata does not have authorization";
constexpr char kWrongCode[] = "The verification code is wrong";

// The provider has to run before the system starts, because its port is known only then and goes
// into the server's configuration. Tests then act as a user through Me() or the gRPC stub and read
// the result back with Profile() or a new SignIn().
class CurrentUserE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    // A failed ASSERT in the base SetUp() returns only from that function, so this one has to look
    // for the failure itself before going on.
    if (HasFatalFailure()) return;
    // Port 0 lets the operating system pick a free port. The key pair is the same as accessKeyId
    // and accessKeySecret in the YAML below; change them together.
    ASSERT_TRUE(provider_.Start("sms-provider-standin", {"--listen", "127.0.0.1:0"}, dir_.path() + "/sms.log",
                                {{"SMS_STANDIN_ACCESS_KEY", "e2e-key:e2e-secret"}}));
    const uint16_t port = provider_.WaitForListening(10s);
    ASSERT_NE(port, 0) << provider_.Log();
    provider_url_ = "http://127.0.0.1:" + std::to_string(port);
    // Appended rather than assigned, so settings already in extra_yaml_ stay, and done before
    // StartSystem() because the endpoint carries the port found above.
    extra_yaml_ +=
        "smsConfig:\n"
        "  aliyun:\n"
        "    endpoint: " +
        provider_url_ +
        "\n"
        "    accessKeyId: e2e-key\n"
        "    accessKeySecret: e2e-secret\n"
        "    signName: Orvane\n";
    StartSystem();
    if (HasFatalFailure()) return;
    // The name 'aliyun' ties three places together: the key under smsConfig, this row and the
    // channel column of the template row. The channel is on for verification and notification and
    // off for marketing.
    ASSERT_TRUE(db_->Execute(
        "INSERT INTO sms_channels (name, verification, verification_priority, notification, notification_priority, "
        "marketing, marketing_priority) VALUES ('aliyun', 1, 10, 1, 10, 0, 0)"));
    ASSERT_TRUE(
        db_->Execute("INSERT INTO sms_templates (template, channel, channel_template, enable) VALUES "
                     "('verification-code', 'aliyun', 'SMS_CODE', 1)"));
  }

  // The password sign-in of the console, through the product client: the
  // token endpoint's status and access token.
  std::pair<int, std::string> SignIn(const std::string& name, const std::string& password) {
    // The master token only serves to find the product client's secret: the clientId query gives
    // the client's internal id, the id gives the secret, and the secret goes into the password
    // grant.
    const std::string master = MasterToken();
    Reply clients = Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=orvane"), "", master);
    const Json list = clients.json();
    // 0 is no HTTP status, so a caller that expects 200 fails when the client is not found.
    if (!list.is_array() || list.empty()) return {0, ""};
    const std::string id = list[0].value("id", "");
    Reply secret = Send("GET", Identity("/auth/admin/realms/orvane/clients/" + id + "/client-secret"), "", master);
    // The body is a form, so the secret, name and password are escaped: a raw "&" would end the
    // field and a raw "+" would be read as a space.
    Reply token =
        Send("POST", Identity("/auth/realms/orvane/protocol/openid-connect/token"),
             "grant_type=password&client_id=orvane&client_secret=" +
                 http::QueryEscape(secret.json().value("value", "")) +
                 "&username=" + http::QueryEscape(name) + "&password=" + http::QueryEscape(password),
             "", "application/x-www-form-urlencoded");
    return {token.status, token.json().value("access_token", "")};
  }

  // The path is joined straight onto "current-user", so it is either empty (the profile itself) or
  // starts with a slash, as in "/phone".
  Reply Me(const std::string& method, const std::string& path, const std::string& body, const std::string& token,
           const std::string& language = "") {
    std::map<std::string, std::string> headers;
    // Without a language no header is set here, so such calls show the text the server picks by
    // itself.
    if (!language.empty()) headers["Accept-Language"] = language;
    return Send(method, Api("current-user" + path), body, token, "application/json", headers);
  }
  // Asks the server anew on each call, so a check after a refused change sees what is stored. The
  // status check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  Json Profile(const std::string& token) {
    Reply r = Me("GET", "", "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  static std::string Message(const Reply& r) { return r.json().value("message", ""); }

  // Asks for a change-phone code and reads it from the provider.
  std::string CodeFor(const std::string& token, const std::string& phone, const std::string& countryCode = "+86") {
    Reply sent = Send("POST", Api("sms/verification"),
                      Json{{"phone", phone}, {"countryCode", countryCode}, {"scene", "ChangePhone"}}.dump(), token);
    EXPECT_EQ(sent.status, 200) << sent.body;
    Reply delivered = Send("GET", provider_url_ + "/admin/messages");
    // The provider serves every user of the test, so the last message is taken as the one just
    // sent; this relies on the list being in order of delivery.
    const Json all = delivered.json();
    if (!all.is_array() || all.empty()) return "";
    // templateParam is a string that itself holds JSON, hence the second parse to reach the code.
    return Json::parse(all.back().value("templateParam", "{}")).value("code", "");
  }
  Reply ChangePhone(const std::string& token, const std::string& phone, const std::string& code,
                    const std::string& countryCode = "+86") {
    return Me("PUT", "/phone", Json{{"phone", phone}, {"countryCode", countryCode}, {"verificationCode", code}}.dump(),
              token);
  }

  std::unique_ptr<cupb::Account::Stub> Stub() {
    // The stub shares ownership of the channel, so the channel created here lives as long as the
    // returned stub.
    return cupb::Account::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
  }
  // Call it once on each new context, since a ClientContext serves a single call. An empty token
  // leaves the authorization entry out altogether, and the deadline turns a hanging call into an
  // error after ten seconds.
  static void Prepare(grpc::ClientContext& c, const std::string& token) {
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
  }

  Process provider_;
  std::string provider_url_;
};

// The sections build on each other: Bob's refusals need the address and number Ann took before,
// and the password comes last because it changes how Ann signs in.
TEST_F(CurrentUserE2E, AUserLooksAfterTheirOwnAccount) {
  const std::string annId = CreateUser("cu-e2e-ann");
  const std::string bobId = CreateUser("cu-e2e-bob");
  auto [status, ann] = SignIn("cu-e2e-ann", kE2EUserPassword);
  ASSERT_EQ(status, 200);
  const std::string bob = UserToken("cu-e2e-bob");
  ASSERT_FALSE(ann.empty());

  // The whole object is compared, so a missing or additional field fails too. An account without a
  // phone shows "-", not an empty string.
  EXPECT_EQ(Profile(ann), Json({{"uid", annId},
                                {"username", "cu-e2e-ann"},
                                {"email", ""},
                                {"locale", ""},
                                {"source", "local"},
                                {"phoneNumber", "-"}}));
  EXPECT_EQ(Me("GET", "/password-description", "", ann).json(),
            Json({{"allowModify", true}, {"emptyPassword", false}}));

  // E-mail: the address rules, then one address per account.
  Reply email = Me("PUT", "/email", R"({"email":"Ann <cu-e2e-ann@example.com>"})", ann);
  // The form with a display name is accepted, but only the address inside the angle brackets is
  // kept, as the next profile shows.
  ASSERT_EQ(email.status, 200) << email.body;
  EXPECT_EQ(email.body, "{}");
  EXPECT_EQ(Profile(ann)["email"], "cu-e2e-ann@example.com");
  // One case for each rule: no "@", an underscore in the host, and an address that is too long
  // (300 + 12 = 312 characters).
  for (const std::string& bad :
       {std::string("cu-e2e-ann"), std::string("ann@bad_host.example"), std::string(300, 'a') + "@example.com"}) {
    Reply r = Me("PUT", "/email", Json{{"email", bad}}.dump(), ann);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Message(r), "The email address is invalid") << bad;
  }
  EXPECT_EQ(Message(Me("PUT", "/email", R"({"email":"nope"})", ann, "zh-CN")), "邮箱格式不正确");
  Reply taken = Me("PUT", "/email", R"({"email":"cu-e2e-ann@example.com"})", bob);
  EXPECT_EQ(taken.status, 400) << taken.body;
  EXPECT_EQ(Message(taken), "The email address is already in use");
  EXPECT_EQ(Profile(bob)["email"], "");
  EXPECT_EQ(Profile(ann)["email"], "cu-e2e-ann@example.com");

  // Language: one of the realm's.
  ASSERT_EQ(Me("PUT", "/language", R"({"locale":"en"})", ann).status, 200);
  EXPECT_EQ(Profile(ann)["locale"], "en");
  // Differs from the accepted "en" only in case, so the list is matched exactly.
  Reply badLocale = Me("PUT", "/language", R"({"locale":"EN"})", ann);
  EXPECT_EQ(badLocale.status, 400);
  EXPECT_EQ(Message(badLocale), "invalid locale: value must be in list [zh-CN en]");
  EXPECT_EQ(Profile(ann)["locale"], "en");

  // Global permissions: none for a user without roles; the administrator's
  // never include reading audit records on a system without auditing.
  EXPECT_EQ(Me("GET", "/global-permissions", "", ann).json(), Json({{"permissions", Json::array()}}));
  Reply adminPermissions = Me("GET", "/global-permissions", "", AdminToken());
  ASSERT_EQ(adminPermissions.status, 200) << adminPermissions.body;
  // The quotes are part of the search, so a longer permission name that merely begins with
  // GetAudit would not match.
  EXPECT_EQ(adminPermissions.body.find("\"GetAudit\""), std::string::npos) << adminPermissions.body;

  // Phone: a wrong code changes nothing, the right one once.
  const std::string code = CodeFor(ann, "13800000042");
  ASSERT_EQ(code.size(), 6u);
  // Chooses a code sure to be wrong: "000000", or "111111" in the case that the real one is
  // "000000".
  Reply wrong = ChangePhone(ann, "13800000042", code == "000000" ? "111111" : "000000");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(Message(wrong), kWrongCode);
  EXPECT_EQ(Profile(ann)["phoneNumber"], "-");
  // The same code is sent after the wrong attempt, so one failed try must not use it up.
  Reply changed = ChangePhone(ann, "13800000042", code);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The country code, the first three and the last four digits stay readable: 138 0000 0042
  // becomes 138****0042.
  EXPECT_EQ(Profile(ann)["phoneNumber"], "+86138****0042");
  // A code already used is refused with the same text as a wrong one.
  EXPECT_EQ(Message(ChangePhone(ann, "13800000042", code)), kWrongCode);
  // Bob's own right code cannot take Ann's number, spelled without the "+".
  const std::string bobCode = CodeFor(bob, "138-0000-0042", "86");
  // Ann's number was stored with "+86" and Bob sends "86", so this refusal comes only if both
  // spellings count as the same number.
  Reply phoneTaken = ChangePhone(bob, "13800000042", bobCode, "86");
  EXPECT_EQ(phoneTaken.status, 400);
  EXPECT_EQ(Message(phoneTaken), "The phone number is already in use");
  EXPECT_EQ(Profile(bob)["phoneNumber"], "-");
  // No code ever reaches the server's log.
  for (const std::string& c : {code, bobCode}) EXPECT_EQ(api_.Log().find("\"" + c + "\""), std::string::npos);

  // Password: a wrong old password changes nothing; the right one does.
  const std::string change = Json{{"password", kNewPassword}, {"oldPassword", "Not-The-Passw0rd!"}}.dump();
  Reply refused = Me("PUT", "/password", change, ann);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Message(refused), "old password authentication error");
  // The pair belongs together: the new password must fail and the old one must work, which also
  // shows that signing in itself is in order.
  EXPECT_NE(SignIn("cu-e2e-ann", kNewPassword).first, 200);
  EXPECT_EQ(SignIn("cu-e2e-ann", kE2EUserPassword).first, 200);
  Reply accepted =
      Me("PUT", "/password", Json{{"password", kNewPassword}, {"oldPassword", kE2EUserPassword}}.dump(), ann);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_NE(SignIn("cu-e2e-ann", kE2EUserPassword).first, 200);
  // A fresh token from the new password; the uid check below shows it still leads to the same
  // account.
  auto [newStatus, again] = SignIn("cu-e2e-ann", kNewPassword);
  ASSERT_EQ(newStatus, 200);
  EXPECT_EQ(Profile(again)["uid"], annId);
  // The set-password route replaces an existing password only for its owner.
  Reply set =
      Me("PUT", "/set-password", Json{{"oldPassword", ""}, {"newPassword", "E2e-Th1rd-Passw0rd!"}}.dump(), again);
  EXPECT_EQ(set.status, 400);
  EXPECT_EQ(Message(set), "old password authentication error");
  // The second password still works, so the refused call did not put the third one in its place.
  EXPECT_EQ(SignIn("cu-e2e-ann", kNewPassword).first, 200);
  (void)bobId;
}

TEST_F(CurrentUserE2E, DirectGrpcCallersGetTheAnswersOfRest) {
  // Despite its name, annId holds the id of cu-e2e-cat in this test.
  const std::string annId = CreateUser("cu-e2e-cat");
  const std::string cat = UserToken("cu-e2e-cat");
  ASSERT_FALSE(cat.empty());
  auto stub = Stub();

  // No token: refused both ways, with the same text.
  {
    grpc::ClientContext c;
    Prepare(c, "");
    cupb::GetUserResponse out;
    grpc::Status st = stub->GetUser(&c, cupb::GetUserRequest(), &out);
    // A missing token counts as a bad argument here, not as unauthenticated: INVALID_ARGUMENT over
    // gRPC and 400 over REST, the pairing the later cases keep as well.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), kNoToken);
    Reply rest = Me("GET", "", "", "");
    EXPECT_EQ(rest.status, 400);
    EXPECT_EQ(Message(rest), kNoToken);
  }
  {
    grpc::ClientContext c;
    Prepare(c, "");
    cupb::UpdateLanguageRequest req;
    // The locale is a valid one, so only the missing token can be the reason for the refusal.
    req.set_locale("en");
    cupb::UpdateLanguageResponse out;
    EXPECT_EQ(stub->UpdateLanguage(&c, req, &out).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  // With a token: the caller's own profile, as over REST.
  {
    grpc::ClientContext c;
    Prepare(c, cat);
    cupb::GetUserResponse out;
    grpc::Status st = stub->GetUser(&c, cupb::GetUserRequest(), &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(out.uid(), annId);
    EXPECT_EQ(out.username(), "cu-e2e-cat");
    EXPECT_EQ(Profile(cat)["uid"], out.uid());
  }
  // The same refusals with the same texts.
  struct {
    // An empty message marks a locale that must be accepted.
    std::string locale, message;
  } cases[] = {{"de", "invalid locale: value must be in list [zh-CN en]"}, {"zh-CN", ""}};
  // Each locale goes over gRPC first and then over REST, so "zh-CN" is set twice and setting the
  // current value again must succeed. The accepted case comes last, and the profile check after
  // the loop reads its result.
  for (const auto& k : cases) {
    grpc::ClientContext c;
    Prepare(c, cat);
    cupb::UpdateLanguageRequest req;
    req.set_locale(k.locale);
    cupb::UpdateLanguageResponse out;
    grpc::Status st = stub->UpdateLanguage(&c, req, &out);
    Reply rest = Me("PUT", "/language", Json{{"locale", k.locale}}.dump(), cat);
    if (k.message.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(rest.status, 200);
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), k.message);
      EXPECT_EQ(rest.status, 400);
      EXPECT_EQ(Message(rest), k.message);
    }
  }
  EXPECT_EQ(Profile(cat)["locale"], "zh-CN");
  // The e-mail check translates for gRPC callers too.
  {
    grpc::ClientContext c;
    Prepare(c, cat);
    // The grpc-gateway passes HTTP headers on under the "grpcgateway-" prefix, so a direct caller
    // has to write the prefixed key itself to choose a language.
    c.AddMetadata("grpcgateway-accept-language", "zh-CN");
    cupb::UpdateEmailRequest req;
    req.set_email("not-an-address");
    cupb::UpdateEmailResponse out;
    grpc::Status st = stub->UpdateEmail(&c, req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "邮箱格式不正确");
  }
  // A wrong old password over gRPC leaves the password as it was.
  {
    grpc::ClientContext c;
    Prepare(c, cat);
    cupb::UpdatePasswordRequest req;
    // The first test changes to this same password successfully, so the wrong old password is what
    // gets the call refused.
    req.set_password(kNewPassword);
    req.set_old_password("Wrong-Passw0rd!");
    cupb::UpdatePasswordResponse out;
    grpc::Status st = stub->UpdatePassword(&c, req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "old password authentication error");
    EXPECT_EQ(SignIn("cu-e2e-cat", kE2EUserPassword).first, 200);
  }
}

}  // namespace
}  // namespace orvane::e2e
