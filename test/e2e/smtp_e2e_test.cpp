// The SMTP settings of a running system, with a real mail server of our own
// (the SMTP sink) that offers STARTTLS with a certificate made at its start
// and wants a login: the administrator saves the settings, reads them back
// with the password masked, sees them reach the identity server's realm,
// and has a test mail sent with the saved password, which arrives over TLS
// after the login. The masked password is refused for any other server, so
// it cannot be sent to a host the caller chooses; a user without the SMTP
// permissions reads nothing.
#include <fstream>
#include <sstream>

#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kSmtpRefresh = 30s;
constexpr char kSmtpSettingKey[] = "7d1e0c3b5a4f69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr char kMailPassword[] = "Sink-Mail-Pass-9";
constexpr char kMask[] = "**********";

class SmtpE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    if (HasFatalFailure()) return;
    cert_ = dir_.path() + "/smtp-sink.pem";
    mail_log_ = dir_.path() + "/mail.jsonl";
    ASSERT_TRUE(sink_.Start("smtp-sink-standin",
                            {"--listen", "127.0.0.1:0", "--cert-out", cert_, "--log", mail_log_},
                            dir_.path() + "/smtp-sink.log",
                            {{"SMTP_SINK_ACCOUNTS", std::string("mailer:") + kMailPassword}}));
    sink_port_ = sink_.WaitForListening(10s);
    ASSERT_NE(sink_port_, 0) << sink_.Log();
    api_env_["ORVANE_SMTP_PASSWORD_KEY"] = kSmtpSettingKey;
    api_env_["ORVANE_SMTP_CA_FILE"] = cert_;
  }

  // The sink's record: one JSON object per received mail or login.
  std::vector<Json> MailLog() const {
    std::ifstream in(mail_log_);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }
  std::vector<Json> Events(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& e : MailLog()) {
      if (e.is_object() && e.value("event", "") == kind) out.push_back(e);
    }
    return out;
  }
  Json Settings(const std::string& password) const {
    return {{"host", "127.0.0.1"}, {"port", sink_port_},  {"ssl", false},          {"starttls", true},
            {"from", "Platform <noreply@example.org>"}, {"user", "mailer"}, {"password", password}};
  }
  Json RealmSmtp() {
    Reply realm = Send("GET", Identity("/auth/admin/realms/orvane"), "", MasterToken());
    Json smtp = realm.json().value("smtpServer", Json::object());
    return smtp.is_object() ? smtp : Json::object();
  }

  Process sink_;
  uint16_t sink_port_ = 0;
  std::string cert_, mail_log_;
};

TEST_F(SmtpE2E, SavedSettingsReadMaskedAndTheTestMailArrivesOverStarttlsWithTheLogin) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("smtp-setting"), "", admin).status == 200; }, kSmtpRefresh))
      << api_.Log();

  Reply saved = Send("PUT", Api("smtp-setting"), Settings(kMailPassword).dump(), admin);
  ASSERT_EQ(saved.status, 200) << saved.body;

  // The cache follows the write a moment later; the password never comes back.
  Json want = Settings(kMask);
  Reply got;
  ASSERT_TRUE(Eventually([&] {
    got = Send("GET", Api("smtp-setting"), "", admin);
    return got.json() == want;
  }, kSmtpRefresh)) << got.body;
  EXPECT_EQ(got.body.find(kMailPassword), std::string::npos);
  // The watcher hands the plain password to the identity server's realm only.
  ASSERT_TRUE(Eventually([&] { return RealmSmtp().value("port", "") == std::to_string(sink_port_); }, kSmtpRefresh))
      << RealmSmtp().dump();
  EXPECT_EQ(RealmSmtp().value("password", ""), kMailPassword);
  EXPECT_EQ(RealmSmtp().value("starttls", ""), "true");

  // The test mail with the saved password, to the saved server.
  Json test = Settings(kMask);
  test["to"] = "ann@example.org";
  Reply sent = Send("POST", Api("smtp-setting/conn-test"), test.dump(), admin);
  ASSERT_EQ(sent.status, 200) << sent.body << api_.Log();
  auto mails = Events("mail");
  ASSERT_EQ(mails.size(), 1u) << sink_.Log();
  EXPECT_EQ(mails[0]["from"], "noreply@example.org");
  EXPECT_EQ(mails[0]["to"], Json::array({"ann@example.org"}));
  EXPECT_TRUE(mails[0]["tls"].get<bool>());
  EXPECT_EQ(mails[0]["user"], "mailer");
  const std::string data = mails[0].value("data", "");
  EXPECT_NE(data.find("Subject: SMTP test message\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("This is a test message."), std::string::npos) << data;
  auto logins = Events("auth");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_TRUE(logins[0]["tls"].get<bool>() && logins[0]["accepted"].get<bool>());

  // The mask for any other server (even this machine by another name, or
  // another port) is refused before anything is sent.
  for (const auto& [host, port] : {std::pair<std::string, int>{"mail.attacker.example", sink_port_},
                                   {"localhost", sink_port_}, {"127.0.0.1", sink_port_ + 1}}) {
    SCOPED_TRACE(host + ":" + std::to_string(port));
    Json elsewhere = test;
    elsewhere["host"] = host;
    elsewhere["port"] = port;
    Reply refused = Send("POST", Api("smtp-setting/conn-test"), elsewhere.dump(), admin);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.json().value("message", "").find("saved host, port and user"), std::string::npos)
        << refused.body;
    Json setting = elsewhere;
    setting.erase("to");
    Reply moved = Send("PUT", Api("smtp-setting"), setting.dump(), admin);
    EXPECT_EQ(moved.status, 400) << moved.body;
  }
  EXPECT_EQ(Events("mail").size(), 1u);
  EXPECT_EQ(Events("auth").size(), 1u);

  // A wrong password given in clear reaches the server and is refused there.
  test["password"] = "not-the-password";
  Reply denied = Send("POST", Api("smtp-setting/conn-test"), test.dump(), admin);
  EXPECT_EQ(denied.status, 500) << denied.body;
  EXPECT_EQ(denied.body.find("not-the-password"), std::string::npos) << denied.body;

  // Someone without the SMTP permissions reads nothing.
  CreateUser("smtp-e2e-reader");
  const std::string reader = UserToken("smtp-e2e-reader");
  EXPECT_EQ(Send("GET", Api("smtp-setting"), "", reader).status, 403);
  EXPECT_EQ(Send("POST", Api("smtp-setting/conn-test"), test.dump(), reader).status, 403);

  for (const std::string& log : {api_.Log(), sink_.Log()}) {
    EXPECT_EQ(log.find(kMailPassword), std::string::npos) << "a log names the mail password";
    EXPECT_EQ(log.find(kSmtpSettingKey), std::string::npos);
  }
  EXPECT_EQ(MailLog().size(), Events("mail").size() + Events("auth").size());
  std::ifstream raw(mail_log_);
  std::stringstream text;
  text << raw.rdbuf();
  EXPECT_EQ(text.str().find(kMailPassword), std::string::npos) << "the sink's record names the password";
}


// A line break in any SMTP field would start a header of its own in every
// mail the identity server sends: refused on save and on the test alike, with
// the validation text, before anything is stored or sent. Addresses with
// non-ASCII local parts or display names are one address and are kept; a
// domain that is not in its ASCII form fails the host rule.
TEST_F(SmtpE2E, ControlCharactersInAnyFieldAreRefusedOnSaveAndTest) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("smtp-setting"), "", admin).status == 200; }, kSmtpRefresh))
      << api_.Log();
  const std::string control = "value must not contain line breaks, NUL or other control characters";
  struct Case {
    std::string field, value, want;
  };
  const std::vector<Case> cases = {
      {"from", "\"Ops\r\nBcc: spy@evil.example\" <ops@example.com>", "invalid %s.From: " + control},
      {"from", "a@example.com\r\n", "invalid %s.From: " + control},
      {"from", "a@example.com\n", "invalid %s.From: " + control},
      // NUL is refused for every request before any handler runs.
      {"from", std::string("a@example.com\0", 14), "text must not contain the NUL character"},
      {"from", "\"Ops\tTeam\" <ops@example.com>", "invalid %s.From: " + control},
      {"from", "a@example.com, b@example.com", "invalid %s.From: value must be a valid email address"},
      {"from", "ops@bücher.example", "invalid %s.From: value must be a valid email address"},
      {"user", "mailer\r\nRCPT TO:<x@evil.example>", "invalid %s.User: value must not contain line breaks or NUL"},
      {"password", "pw\r\nQUIT", "invalid %s.Password: value must not contain line breaks or NUL"},
      {"to", "ann@example.org\r\nBcc: spy@evil.example", "invalid SmtpConnTestRequest.To: value must be a valid email address"},
      {"to", "ann@example.org\r\n", "invalid SmtpConnTestRequest.To: " + control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + ": " + Json(c.value).dump());
    for (const std::string message : {"SetSmtpServerRequest", "SmtpConnTestRequest"}) {
      const bool test = message == "SmtpConnTestRequest";
      if (c.field == "to" && !test) continue;
      Json body = Settings("a-password");
      if (test) body["to"] = "ann@example.org";
      body[c.field] = c.value;
      Reply r = Send(test ? "POST" : "PUT", Api(test ? "smtp-setting/conn-test" : "smtp-setting"), body.dump(), admin);
      EXPECT_EQ(r.status, 400) << r.body;
      std::string want = c.want;
      if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, message);
      EXPECT_NE(r.json().value("message", "").find(want), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(Events("mail").empty());
  EXPECT_TRUE(Events("auth").empty());
  EXPECT_EQ(Send("GET", Api("smtp-setting"), "", admin).json().value("from", "?"), "");

  // Non-ASCII display names and local parts are kept as given.
  Json intl = Settings(kMailPassword);
  intl["from"] = "Jörg Büro <jörg@example.org>";
  Reply saved = Send("PUT", Api("smtp-setting"), intl.dump(), admin);
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(Eventually([&] {
    return Send("GET", Api("smtp-setting"), "", admin).json().value("from", "") == intl["from"];
  }, kSmtpRefresh));
}

}  // namespace
}  // namespace orvane::e2e
