// The SMTP setting API served as the API server serves it (REST through the
// loopback gRPC connection, and direct gRPC), over the real service, an
// in-memory platform configuration store that seals passwords with the real
// cipher, and a recording mail store.
#include "internal/apiserver/handler/smtp_setting_handler.h"

#include <grpcpp/client_context.h>

#include "api/protogen/v1alpha1/smtpsetting/smtpsetting.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/infra/utils/smtp_password_cipher.h"
#include "internal/service/smtp_setting_service.h"

namespace orvane::apiserver::handler::testing {
namespace {

constexpr char kSmtpRoute[] = "smtp-setting";
constexpr char kTestRoute[] = "smtp-setting/conn-test";
// Every store built with a key uses this one, and the constructor takes value() of the parsed key,
// so a text that FromKeyText refuses ends the test in SetUp rather than in a request.
constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Sent in requests and expected in answers. With another number of asterisks it would be an
// ordinary new password, and the mask cases below would test something else.
constexpr char kMask[] = "**********";
constexpr char kSmtpPassword[] = "Mail-Pass-1";

// These four texts are compared with the whole error message, so a change of wording in the
// service has to be repeated here.
constexpr char kUserOrPassword[] = "username or password cannot be empty";
constexpr char kMaskWithoutSaved[] = "no SMTP password is saved: enter the password";
constexpr char kMaskElsewhere[] =
    "the saved SMTP password is used only with the saved host, port and user: enter the password to use another "
    "server or user";
constexpr char kLoginInClear[] =
    "SMTP credentials are sent only over TLS: turn on ssl or starttls (or use a loopback host)";

// The "smtp" object in memory; passwords in the real stored form.
class MemoryConfig : public domain::IOrvaneConfigCacheRepository {
 public:
  // Without a key cipher_ stays null, and the encode and decode functions below receive that null
  // pointer. The last part of StoreFailuresAreInternalWithTheirText relies on this to get the "not
  // configured" error.
  explicit MemoryConfig(bool withKey) {
    if (withKey) cipher_ = utils::SmtpPasswordCipher::FromKeyText(kKey).value();
  }
  // Until something is saved this answers a default-constructed setting, not an error. That is how
  // the service sees "no password saved". The setting is copied out under the lock, so a later
  // write cannot change what a caller holds.
  Result<domain::SmtpSetting> GetSmtpConfig(const Context&) override {
    std::lock_guard l(mu);
    if (!read_error.empty()) return Fail(read_error);
    return saved;
  }
  std::optional<domain::SystemMessage> GetSystemMessageConfig(const Context&) override { return std::nullopt; }
  // The error is looked at before the assignment, so a failed write leaves both the saved setting
  // and the counter as they were. writes therefore counts successful saves only.
  Result<void> SetSmtpConfig(const Context&, const domain::SmtpSetting& setting) override {
    std::lock_guard l(mu);
    if (!write_error.empty()) return Fail(write_error);
    saved = setting;
    ++writes;
    return Ok();
  }
  // Neither this nor the decoding takes the lock: cipher_ is set once in the constructor and only
  // read afterwards.
  Result<std::string> EncodeSmtpPassword(std::string_view plain) const override {
    return utils::EncodeSmtpPassword(cipher_.get(), plain);
  }
  Result<std::string> DecodeSmtpPassword(std::string_view stored) const override {
    return utils::DecodeSmtpPassword(cipher_.get(), stored);
  }

  // Guards the saved setting, the counter and the error texts while requests are served. The tests
  // set the error texts directly between calls.
  std::mutex mu;
  domain::SmtpSetting saved;
  int writes = 0;
  // An empty text means the operation succeeds; any other text is returned as the failure, word
  // for word.
  std::string read_error, write_error;

 private:
  std::shared_ptr<const utils::SmtpPasswordCipher> cipher_;
};

class RecordingMailStore : public domain::ISmtpSettingRepository {
 public:
  // The request is recorded before the error is looked at, so a send that fails is also found in
  // requests.
  Result<void> SmtpServerConnTest(const Context&, const smtppb::SmtpConnTestRequest& req) override {
    std::lock_guard l(mu);
    requests.push_back(req);
    if (!error.empty()) return Fail(error);
    return Ok();
  }
  std::mutex mu;
  std::vector<smtppb::SmtpConnTestRequest> requests;
  std::string error;
};

class SmtpSettingHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(true); }
  // Builds a new server, store and mail recorder on each call, so a test that calls it again
  // starts without saved settings, counts or error texts from before.
  void Serve(bool withKey) {
    server_ = std::make_unique<ServedHandler>();
    config_ = std::make_shared<MemoryConfig>(withKey);
    mail_ = std::make_shared<RecordingMailStore>();
    WireVerifier(verify_, grants_);
    grants_.global = {"orvane.smtp.get", "orvane.smtp.update"};
    auto handler = NewSmtpSettingHandler(service::NewSmtpSettingService(mail_, config_));
    // verify_ is a member of the fixture, so the shared pointer gets a deleter that does nothing;
    // the default one would delete an object that was not allocated on its own.
    auto r = server_->Start(handler, std::shared_ptr<domain::IAuthzVerifyService>(&verify_, [](auto*) {}));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Saves the settings straight into the store, password sealed.
  void Save(domain::SmtpSetting s, const std::string& plain) {
    // Replaces whatever password the caller put in s, which is why the tests pass an empty one.
    // The field is written directly, so writes does not change and write_error has no effect.
    s.password = config_->EncodeSmtpPassword(plain).value();
    std::lock_guard l(config_->mu);
    config_->saved = s;
  }
  domain::SmtpSetting Saved() {
    std::lock_guard l(config_->mu);
    return config_->saved;
  }
  // The defaults pass every check: starttls is on because the host is not a loopback one and a
  // login is given. A case can therefore change a single member and know that this member caused
  // the refusal.
  static json Settings(std::string host = "smtp.example.org", int port = 587, std::string user = "mailer",
                       std::string password = kSmtpPassword) {
    return {{"host", host},      {"port", port},         {"ssl", false},         {"starttls", true},
            {"from", "Platform <noreply@example.org>"}, {"user", user}, {"password", password}};
  }
  // The test mail request has the members of the settings plus a recipient, so one body can be
  // sent to both routes.
  static json TestRequest(json settings) {
    settings["to"] = "ann@example.org";
    return settings;
  }

  // Declared before server_ and so destroyed after it, since the server holds a pointer to this
  // object that does not own it.
  NiceMock<MockAuthzVerify> verify_;
  Grants grants_;
  std::unique_ptr<ServedHandler> server_;
  std::shared_ptr<MemoryConfig> config_;
  std::shared_ptr<RecordingMailStore> mail_;
};

TEST_F(SmtpSettingHandlerTest, SavesTheSealedPasswordAndAnswersItMasked) {
  Reply empty = server_->Call("GET", kSmtpRoute);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Members that were never set are answered with their zero values rather than left out, so a
  // client gets the same shape before and after the first save.
  EXPECT_EQ(empty.Json(), json::parse(R"({"host":"","port":0,"ssl":false,"starttls":false,"from":"","user":"",
                                          "password":""})"));

  Reply put = server_->Call("PUT", kSmtpRoute, Settings().dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Json(), json::object());
  // Read from the store and not through the API, which would answer the mask and hide the form in
  // which the password is kept.
  const domain::SmtpSetting saved = Saved();
  EXPECT_NE(saved.password, kSmtpPassword);
  EXPECT_NE(saved.password, utils::Base64StdEncode(kSmtpPassword)) << "sealed, not merely encoded";
  EXPECT_EQ(config_->DecodeSmtpPassword(saved.password).value(), kSmtpPassword);

  Reply got = server_->Call("GET", kSmtpRoute);
  ASSERT_EQ(got.status, 200) << got.body;
  json want = Settings();
  want["password"] = kMask;
  EXPECT_EQ(got.Json(), want);
  EXPECT_EQ(got.body.find(kSmtpPassword), std::string::npos);

  // Without user and password nothing is stored as a password.
  json anonymous = Settings("127.0.0.1", 25, "", "");
  anonymous["starttls"] = false;
  ASSERT_EQ(server_->Call("PUT", kSmtpRoute, anonymous.dump()).status, 200);
  // The PUT before this one stored a sealed password, so this also shows that an empty user and
  // password clear it. The GET then answers an empty password: the mask appears only when one is
  // stored.
  EXPECT_EQ(Saved().password, "");
  EXPECT_EQ(server_->Call("GET", kSmtpRoute).Json()["password"], "");
}

TEST_F(SmtpSettingHandlerTest, TheMaskKeepsTheSavedPasswordOnlyForTheSavedServerAndUser) {
  Save({"smtp.example.org", 587, false, true, "noreply@example.org", "mailer", ""}, kSmtpPassword);
  // Compared again after each step below: a masked PUT has to carry this stored text over, not
  // seal the ten asterisks as a new password.
  const std::string sealed = Saved().password;

  // Same server and user (host compared as the host rule reads it); other
  // settings may change.
  json same = Settings("SMTP.Example.ORG.", 587, "mailer", kMask);
  same["ssl"] = true;
  same["from"] = "ops@example.org";
  Reply kept = server_->Call("PUT", kSmtpRoute, same.dump());
  ASSERT_EQ(kept.status, 200) << kept.body;
  // The password was kept, so SMTP.Example.ORG. counted as smtp.example.org: neither letter case
  // nor a final dot makes it another host.
  EXPECT_EQ(Saved().password, sealed);
  EXPECT_EQ(Saved().from, "ops@example.org");
  EXPECT_TRUE(Saved().ssl);

  // Each case differs from the saved settings in exactly one of host, port and user, so a match of
  // two out of three is shown not to be enough.
  struct Case {
    const char* name;
    json body;
  } elsewhere[] = {
      {"another host", Settings("mail.attacker.example", 587, "mailer", kMask)},
      {"another port", Settings("smtp.example.org", 2525, "mailer", kMask)},
      {"another user", Settings("smtp.example.org", 587, "someone", kMask)},
  };
  for (const auto& c : elsewhere) {
    SCOPED_TRACE(c.name);
    Reply r = server_->Call("PUT", kSmtpRoute, c.body.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message(), kMaskElsewhere);
    // A test mail logs in too, so without the same rule here the saved password would reach the
    // other server by this route.
    Reply t = server_->Call("POST", kTestRoute, TestRequest(c.body).dump());
    EXPECT_EQ(t.status, 400) << t.body;
    EXPECT_EQ(t.message(), kMaskElsewhere);
  }
  EXPECT_EQ(Saved().password, sealed);
  EXPECT_TRUE(mail_->requests.empty()) << "no test mail went out";
}

TEST_F(SmtpSettingHandlerTest, TheTestMailUsesTheRequestsServerWithTheSavedOrTheGivenPassword) {
  Save({"smtp.example.org", 587, false, true, "noreply@example.org", "mailer", ""}, kSmtpPassword);
  json masked = TestRequest(Settings("smtp.example.org", 587, "mailer", kMask));
  masked["from"] = "tester@example.org";
  Reply r = server_->Call("POST", kTestRoute, masked.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json::object());

  json given = TestRequest(Settings("mail.other.example", 465, "other", "Other-Pass"));
  given["ssl"] = true;
  given["starttls"] = false;
  ASSERT_EQ(server_->Call("POST", kTestRoute, given.dump()).status, 200);

  // Stops the test here if a request is missing, because the lines below index the vector.
  ASSERT_EQ(mail_->requests.size(), 2u);
  // first and second refer into the vector. The failing request further down is recorded as well
  // and may move the elements, so neither may be used after it.
  const auto& first = mail_->requests[0];
  EXPECT_EQ(first.password(), kSmtpPassword);  // the saved one, in plain text for the login
  EXPECT_EQ(first.from(), "tester@example.org");
  EXPECT_EQ(first.to(), "ann@example.org");
  EXPECT_TRUE(first.starttls());
  const auto& second = mail_->requests[1];
  EXPECT_EQ(second.host(), "mail.other.example");
  EXPECT_EQ(second.port(), 465);
  EXPECT_EQ(second.user(), "other");
  EXPECT_EQ(second.password(), "Other-Pass");
  EXPECT_TRUE(second.ssl());
  EXPECT_EQ(Saved().host, "smtp.example.org") << "a test stores nothing";

  // The mail store's failure is Internal with its text.
  mail_->error = "send test mail via smtp.example.org:587: Login denied";
  Reply failed = server_->Call("POST", kTestRoute, masked.dump());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.message(), mail_->error);
}

TEST_F(SmtpSettingHandlerTest, BadRequestsAreRefusedBeforeAnythingIsReadOrWritten) {
  // Lengths are chosen just past the limits: 257 bytes against 256 for the user, 1025 against 1024
  // for the password. The sender is 600 + 16 = 616 bytes against 512 although its address has only
  // 13, so the limit covers the display name.
  const std::string longText(257, 'u');
  auto with = [](json j, const std::string& key, json value) {
    j[key] = std::move(value);
    return j;
  };
  // The cases need a store in which nothing was ever saved: after one successful PUT the mask case
  // would no longer get the "no SMTP password is saved" answer.
  struct Case {
    const char* name;
    json body;
    std::string want;
  } cases[] = {
      {"port 0", with(Settings(), "port", 0), "invalid SetSmtpServerRequest.Port: value must be greater than 0"},
      {"user without password", Settings("smtp.example.org", 587, "mailer", ""), kUserOrPassword},
      {"password without user", Settings("smtp.example.org", 587, "", kSmtpPassword), kUserOrPassword},
      {"mask without user", Settings("smtp.example.org", 587, "", kMask), kUserOrPassword},
      {"mask while no password is saved", Settings("smtp.example.org", 587, "mailer", kMask), kMaskWithoutSaved},
      {"login in clear to another host", with(Settings(), "starttls", false), kLoginInClear},
      {"wrong type", with(Settings(), "port", "587x"), ""},
      {"overlong user and password", Settings("smtp.example.org", 587, longText, std::string(1025, 'p')),
       "invalid SetSmtpServerRequest.User: value length must be at most 256 bytes; "
       "invalid SetSmtpServerRequest.Password: value length must be at most 1024 bytes"},
      {"line break in the password", Settings("smtp.example.org", 587, "mailer", "a\r\nRSET"),
       "invalid SetSmtpServerRequest.Password: value must not contain line breaks or NUL"},
      {"overlong sender display name", with(Settings(), "from", std::string(600, 'n') + " <a@example.org>"),
       "invalid SetSmtpServerRequest.From: value length must be at most 512 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = server_->Call("PUT", kSmtpRoute, c.body.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    // An empty want leaves the message open, as for the wrong type, where only the status matters.
    if (!c.want.empty()) {
      EXPECT_EQ(r.message(), c.want);
    }
    Reply t = server_->Call("POST", kTestRoute, TestRequest(c.body).dump());
    // Only the status is compared here, because rule failures begin with the name of the request
    // type, which is SmtpConnTestRequest on this route.
    EXPECT_EQ(t.status, 400) << t.body;
  }
  // Nothing given: every rule's failure, in field order.
  Reply all = server_->Call("PUT", kSmtpRoute, "");
  EXPECT_EQ(all.status, 400);
  // An empty body is read as an empty request, so the field rules answer it. Only the beginning is
  // compared, which leaves the wording of the From rule open.
  EXPECT_TRUE(all.message().starts_with(
      "invalid SetSmtpServerRequest.Host: value must be a valid hostname, or ip address; "
      "invalid SetSmtpServerRequest.Port: value must be greater than 0; invalid SetSmtpServerRequest.From: "))
      << all.message();
  json noRecipient = Settings();
  Reply t = server_->Call("POST", kTestRoute, noRecipient.dump());
  EXPECT_EQ(t.status, 400);
  EXPECT_TRUE(t.message().starts_with("invalid SmtpConnTestRequest.To: value must be a valid email address"))
      << t.message();

  EXPECT_EQ(config_->writes, 0);
  EXPECT_TRUE(mail_->requests.empty());
}

// The password is given in full each time: every round saves another host, so from the second
// round on the mask would be refused.
TEST_F(SmtpSettingHandlerTest, LoginsInClearAreAllowedOnlyToALoopbackHost) {
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
    SCOPED_TRACE(host);
    json clear = Settings(host, 2525, "mailer", kSmtpPassword);
    clear["starttls"] = false;
    EXPECT_EQ(server_->Call("PUT", kSmtpRoute, clear.dump()).status, 200);
    EXPECT_EQ(server_->Call("POST", kTestRoute, TestRequest(clear).dump()).status, 200);
  }
  json remote = Settings("127.0.0.2", 2525, "mailer", kSmtpPassword);  // loopback, but not by this host's name
  remote["starttls"] = false;
  EXPECT_EQ(server_->Call("POST", kTestRoute, TestRequest(remote).dump()).message(), kLoginInClear);
}

TEST_F(SmtpSettingHandlerTest, StoreFailuresAreInternalWithTheirText) {
  config_->write_error = "orvaneconfigs.orvane.io \"smtp\" is forbidden";
  Reply w = server_->Call("PUT", kSmtpRoute, Settings().dump());
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.message(), config_->write_error);

  // Cleared so that the failure of the PUT below can only come from the read.
  config_->write_error.clear();
  config_->read_error = "cache not synced";
  // The PUT sends the mask, which cannot be resolved without the saved settings. The test mail
  // brings its own password and still fails, so the saved settings are read for it as well.
  for (const auto& [method, route, body] :
       {std::tuple{"GET", kSmtpRoute, std::string()},
        std::tuple{"PUT", kSmtpRoute, Settings("smtp.example.org", 587, "mailer", kMask).dump()},
        std::tuple{"POST", kTestRoute, TestRequest(Settings()).dump()}}) {
    Reply r = server_->Call(method, route, body);
    EXPECT_EQ(r.status, 500) << method;
    EXPECT_EQ(r.message(), "cache not synced") << method;
  }

  // Without a password key, a password cannot be stored (and is not
  // stored in a readable form instead).
  Serve(false);
  // The store is a new one, so the read error set above is gone and the count of writes below
  // covers this request alone.
  Reply noKey = server_->Call("PUT", kSmtpRoute, Settings().dump());
  EXPECT_EQ(noKey.status, 500);
  EXPECT_EQ(noKey.message(), "smtp password key is not configured");
  EXPECT_EQ(config_->writes, 0);
}

TEST_F(SmtpSettingHandlerTest, DirectGrpcCallersAreCheckedTheSameWay) {
  auto stub = smtppb::SmtpSetting::NewStub(server_->Channel());
  smtppb::SetSmtpServerRequest req;
  req.set_host("smtp.example.org");
  req.set_port(587);
  req.set_starttls(true);
  req.set_from("noreply@example.org");
  req.set_user("mailer");
  req.set_password(kSmtpPassword);
  req.set_password(std::string(1025, 'p'));
  {
    // A ClientContext can be used for one call only, so every block makes its own and sets the
    // token again.
    grpc::ClientContext call;
    call.AddMetadata("authorization", "Bearer alice");
    smtppb::SetSmtpServerResponse out;
    grpc::Status s = stub->SetSmtpServer(&call, req, &out);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "invalid SetSmtpServerRequest.Password: value length must be at most 1024 bytes");
  }
  // A field of a newer schema is ignored, as protobuf readers do.
  req.set_password(kSmtpPassword);
  // Unknown fields are written out again when the message is serialised, so the server does
  // receive field 42 with the value 1.
  req.GetReflection()->MutableUnknownFields(&req)->AddVarint(42, 1);
  {
    grpc::ClientContext call;
    call.AddMetadata("authorization", "Bearer alice");
    smtppb::SetSmtpServerResponse out;
    EXPECT_TRUE(stub->SetSmtpServer(&call, req, &out).ok());
  }
  {
    grpc::ClientContext call;  // no token: the REST route's permission decides
    smtppb::GetSmtpServerResponse out;
    EXPECT_EQ(stub->GetSmtpServer(&call, smtppb::GetSmtpServerRequest(), &out).error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
  }
  {
    grpc::ClientContext call;
    call.AddMetadata("authorization", "Bearer alice");
    smtppb::GetSmtpServerResponse out;
    ASSERT_TRUE(stub->GetSmtpServer(&call, smtppb::GetSmtpServerRequest(), &out).ok());
    // The mask also proves that the call with the unknown field saved its password, since without
    // a stored one the answer would be empty.
    EXPECT_EQ(out.password(), kMask);
  }
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
