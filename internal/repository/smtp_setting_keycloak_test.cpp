#include "internal/repository/smtp_setting_keycloak.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/protogen/v1alpha1/smtpsetting/smtpsetting.pb.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "standins/smtp-sink/smtp_sink.h"

namespace orvane::repository {
namespace {

namespace ss = v1alpha1::smtpsetting;
using Json = nlohmann::json;
using namespace std::chrono_literals;
// Has no deadline, so the limits in SmtpTestOptions are what ends a test unless a case derives a
// context with a timeout.
const Context smtpCtx = Context::Background();
// Error texts are searched for this exact string, so it must not occur in them for another reason.
constexpr char kPassword[] = "Tr0ub4dor-and-3";

// A scripted SMTP server on a loopback address: one session per
// connection, the commands it received kept in order.
class SmtpResponder {
 public:
  struct Script {
    bool starttls = false;     // offer STARTTLS (the "TLS" that follows is not)
    bool auth = true;          // offer AUTH PLAIN
    // Only 235 is told apart: any other value makes the responder answer 535. In the same way, any
    // rcpt_reply but 250 becomes 550.
    int auth_reply = 235;
    int rcpt_reply = 250;
    bool silent = false;       // accept, then never answer
  };

  // The port is left at 0 so that the kernel picks a free one, which getsockname then reads back.
  // A failure is only kept in ok_, so a test must check ok() before it uses the port.
  SmtpResponder(const std::string& address, Script script) : script_(script) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Once listen has succeeded, a client may connect before the thread reaches accept; the
    // connection waits in the backlog.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket and port are set, because Serve uses fd_ at once.
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~SmtpResponder() {
    // The thread polls fd_ until it is joined, so the socket is closed only afterwards. The stop
    // is noticed within about one 50 ms poll.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::vector<std::string> Commands() {
    // The copy is made under the lock because the serving thread may still be appending.
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  bool Saw(const std::string& prefix) {
    // Compares prefixes on a snapshot, so "AUTH" matches "AUTH PLAIN" with or without a response
    // after it.
    for (const auto& c : Commands()) {
      if (c.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  void Serve(std::stop_token st) {
    // Connections are served one after another; a second client waits until the first session has
    // returned. The short poll lets the loop see a stop request while nobody connects.
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      Session(conn, st);
      ::close(conn);
    }
  }
  // One line without its CR LF; empty on end of input or stop.
  std::optional<std::string> ReadLine(int conn, std::stop_token& st) {
    for (;;) {
      // Lines already buffered are used up before the socket is read again, since one recv may
      // bring several lines or part of one. From "DATA\r\nTo:" the call returns "DATA" and leaves
      // "To:" for the next.
      if (auto eol = buf_.find("\r\n"); eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return line;
      }
      pollfd p{conn, POLLIN, 0};
      if (st.stop_requested()) return std::nullopt;
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      // Zero means that the client closed the connection and a negative value is an error; both
      // end the session, and a partial line is dropped.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
  // SIGPIPE. The result is ignored because the next ReadLine notices the closed connection.
  void Send(int conn, const std::string& s) { (void)!::send(conn, s.data(), s.size(), MSG_NOSIGNAL); }
  void Record(std::string line) {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(line));
  }
  void Session(int conn, std::stop_token& st) {
    // Leftover bytes of the previous connection must not be read as commands of this one.
    buf_.clear();
    if (script_.silent) {
      // Input is drained without a greeting or a record, until the client gives up or the
      // responder is stopped.
      while (ReadLine(conn, st)) {
      }
      return;
    }
    Send(conn, "220 responder ESMTP\r\n");
    while (auto line = ReadLine(conn, st)) {
      // Recorded before the reply goes out, so a client that has seen the answer can rely on the
      // command being in the list.
      Record(*line);
      const std::string& l = *line;
      if (l.starts_with("EHLO")) {
        // A hyphen after the code announces another line and a space marks the last one. 8BITMIME
        // always comes last, so the reply ends correctly whichever extensions are offered.
        Send(conn, std::string("250-responder\r\n") + (script_.starttls ? "250-STARTTLS\r\n" : "") +
                       (script_.auth ? "250-AUTH PLAIN\r\n" : "") + "250 8BITMIME\r\n");
      } else if (l == "STARTTLS") {
        Send(conn, "220 go ahead\r\n");
        // The client expects a TLS handshake after the 220, so this text makes the upgrade fail
        // before any login is sent.
        Send(conn, "this is not a TLS handshake\r\n");
        return;
      } else if (l.starts_with("AUTH PLAIN")) {
        // A client may put its response on the AUTH line or wait for the 334 prompt. In the second
        // case the response is a line of its own and is recorded as another command.
        if (l == "AUTH PLAIN") {
          Send(conn, "334 \r\n");
          auto response = ReadLine(conn, st);
          if (!response) return;
          Record(*response);
        }
        Send(conn, script_.auth_reply == 235 ? "235 2.7.0 accepted\r\n" : "535 5.7.8 credentials invalid\r\n");
      } else if (l.starts_with("MAIL FROM:")) {
        Send(conn, "250 ok\r\n");
      } else if (l.starts_with("RCPT TO:")) {
        Send(conn, script_.rcpt_reply == 250 ? "250 ok\r\n" : "550 no such user\r\n");
      } else if (l == "DATA") {
        Send(conn, "354 go on\r\n");
        std::string data;
        while (auto body = ReadLine(conn, st)) {
          // A single dot ends the message and is not part of it.
          if (*body == ".") break;
          data += *body + "\r\n";
        }
        {
          std::lock_guard lock(mu_);
          // Stored before "250 queued" is sent, so Data() is complete once the client reports
          // success.
          data_ = data;
        }
        Send(conn, "250 queued\r\n");
      } else if (l == "QUIT") {
        Send(conn, "221 bye\r\n");
        return;
      } else {
        // Any other command is refused and the session goes on, which leaves the client to decide
        // whether it can do without it.
        Send(conn, "502 not here\r\n");
      }
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::string buf_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::string data_;
  std::jthread thread_;
};

// The sender carries a display name and the recipient is a bare address, so each mail passes
// through both forms that AddrSpec handles.
ss::SmtpConnTestRequest Request(const std::string& host, int port, bool credentials) {
  ss::SmtpConnTestRequest r;
  r.set_host(host);
  r.set_port(port);
  r.set_from("Platform <noreply@example.org>");
  r.set_to("ann@example.org");
  if (credentials) {
    r.set_user("mailer");
    r.set_password(kPassword);
  }
  return r;
}

// The null identity server is enough for SmtpServerConnTest, which does not touch it.
// SetSmtpServerConfig would dereference it and must not be called on this store.
SmtpSettingKeycloak TestStore(SmtpTestOptions o = {}) { return SmtpSettingKeycloak(nullptr, {}, o); }

TEST(SmtpConnTest, SendsTheTestMail) {
  SmtpResponder server("127.0.0.1", {});
  ASSERT_TRUE(server.ok());
  auto r = TestStore().SmtpServerConnTest(smtpCtx, Request("127.0.0.1", server.port(), false));
  ASSERT_TRUE(r) << r.error().text();
  auto commands = server.Commands();
  // Stops the test before the indexed reads below could run past the end. More commands, such as
  // QUIT, may follow the four.
  ASSERT_GE(commands.size(), 4u);
  // The name comes from the path "/localhost" at the end of the connection URL.
  EXPECT_EQ(commands[0], "EHLO localhost");
  EXPECT_EQ(commands[1], "MAIL FROM:<noreply@example.org>");
  EXPECT_EQ(commands[2], "RCPT TO:<ann@example.org>");
  EXPECT_EQ(commands[3], "DATA");
  // The responder offers AUTH by default, so this shows that a request without credentials does
  // not log in.
  EXPECT_FALSE(server.Saw("AUTH"));
  // The header keeps the display name that the envelope dropped. The last line break is not in the
  // message the store builds; it arises when the body is closed with a dot on a line of its own.
  EXPECT_EQ(server.Data(),
            "To: ann@example.org\r\nFrom: Platform <noreply@example.org>\r\nSubject: SMTP test message\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\nThis is a test message.\r\n");
}

TEST(SmtpConnTest, CredentialsGoWithAuthPlainOnlyWhereTheyCannotBeOverheard) {
  // To this machine by its loopback name, a clear connection is allowed.
  {
    SmtpResponder server("127.0.0.1", {});
    ASSERT_TRUE(server.ok());
    auto r = TestStore().SmtpServerConnTest(smtpCtx, Request("127.0.0.1", server.port(), true));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(server.Saw("AUTH PLAIN"));
    EXPECT_TRUE(server.Saw("DATA"));
  }
  // Any other host without STARTTLS: the test fails before any credential
  // is sent. (127.0.0.2 is loopback too, but not "this host" by name.)
  {
    SmtpResponder server("127.0.0.2", {});
    ASSERT_TRUE(server.ok());
    auto r = TestStore().SmtpServerConnTest(smtpCtx, Request("127.0.0.2", server.port(), true));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("not sent over an unencrypted connection"), std::string::npos)
        << r.error().text();
    EXPECT_EQ(r.error().text().find(kPassword), std::string::npos);
    EXPECT_FALSE(server.Saw("AUTH"));
    EXPECT_FALSE(server.Saw("MAIL"));
  }
  // Without credentials the same server takes the mail in clear.
  {
    // The refusal depends on the credentials, not on the host alone: address and server are the
    // same as in the block above.
    SmtpResponder server("127.0.0.2", {});
    ASSERT_TRUE(server.ok());
    auto r = TestStore().SmtpServerConnTest(smtpCtx, Request("127.0.0.2", server.port(), false));
    EXPECT_TRUE(r) << r.error().text();
  }
}

TEST(SmtpConnTest, FailuresNameTheStepAndNeverThePassword) {
  struct Case {
    const char* name;
    SmtpResponder::Script script;
    bool starttls;
    bool auth_sent;
  } cases[] = {
      {"refused credentials", {.auth_reply = 535}, false, true},
      {"refused recipient", {.rcpt_reply = 550}, false, true},
      {"offered STARTTLS, then no TLS", {.starttls = true}, true, false},
      {"STARTTLS asked for and not offered", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpResponder server("127.0.0.1", c.script);
    ASSERT_TRUE(server.ok());
    auto req = Request("127.0.0.1", server.port(), true);
    req.set_starttls(c.starttls);
    auto r = TestStore().SmtpServerConnTest(smtpCtx, req);
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    // The prefix comes from the store and the detail after it from the failed step, so only the
    // prefix is compared exactly.
    EXPECT_TRUE(text.starts_with("send test mail via 127.0.0.1:" + std::to_string(server.port()) + ": ")) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(server.Saw("AUTH"), c.auth_sent);
    // In each case the failure comes before the message body, a refused recipient included.
    EXPECT_FALSE(server.Saw("DATA"));
  }
}

TEST(SmtpConnTest, TheSslAndStarttlsFlagsChooseTheExchangeAndTheCertificateIsVerified) {
  struct Case {
    const char* name;
    bool implicit_tls_server;
    bool ssl, starttls;
    // When false, the sink's certificate is not handed to the client, so verification has nothing
    // to accept it by.
    bool trusted;
    bool sent;
    bool tls;  // of the received mail
  } cases[] = {
      {"starttls", false, false, true, true, true, true},
      {"ssl", true, true, false, true, true, true},
      {"ssl wins over starttls", true, true, true, true, true, true},
      {"neither: plain SMTP although STARTTLS is offered", false, false, false, true, true, false},
      {"starttls with a certificate nobody vouches for", false, false, true, false, false, false},
      {"ssl against a server that waits for plain SMTP", false, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins::smtp::SinkOptions o;
    o.implicit_tls = c.implicit_tls_server;
    o.idle_timeout = 2s;
    standins::smtp::SmtpSink sink(o);
    ASSERT_TRUE(sink.Start("127.0.0.1", 0));
    SmtpTestOptions options;
    // The sink's own certificate is passed as an extra authority, which lets verification succeed
    // without switching it off.
    if (c.trusted) options.trust.ca_pem = sink.certificate_pem();
    options.replyTimeout = 2s;
    auto req = Request("127.0.0.1", sink.port(), false);
    req.set_ssl(c.ssl);
    req.set_starttls(c.starttls);
    auto r = TestStore(options).SmtpServerConnTest(smtpCtx, req);
    // The error text is read only on the failing branch, because a successful result holds no
    // error.
    ASSERT_EQ(static_cast<bool>(r), c.sent) << (r ? "" : r.error().text());
    if (!c.sent) continue;
    auto mails = sink.Mails();
    ASSERT_EQ(mails.size(), 1u);
    // Tells whether the mail really arrived encrypted; a successful result alone would not show
    // that for the plain case.
    EXPECT_EQ(mails[0].tls, c.tls);
    EXPECT_EQ(mails[0].to, std::vector<std::string>{"ann@example.org"});
  }
}

TEST(SmtpConnTest, LogsInOverStarttlsAndNeverSendsTheLoginInClearToAnotherHost) {
  standins::smtp::SinkOptions o;
  // Gives the sink the account that the request logs in with, so the user name can be checked on
  // the received mail.
  o.accounts["mailer"] = kPassword;
  standins::smtp::SmtpSink sink(o);
  ASSERT_TRUE(sink.Start("127.0.0.1", 0));
  SmtpTestOptions options;
  options.trust.ca_pem = sink.certificate_pem();
  auto req = Request("127.0.0.1", sink.port(), true);
  req.set_starttls(true);
  auto r = TestStore(options).SmtpServerConnTest(smtpCtx, req);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(sink.Mails().size(), 1u);
  EXPECT_EQ(sink.Mails()[0].user, "mailer");
  EXPECT_TRUE(sink.Mails()[0].tls);

  // A wrong password: refused by the server, and the text never holds it.
  req.set_password("wrong-" + std::string(kPassword));
  r = TestStore(options).SmtpServerConnTest(smtpCtx, req);
  ASSERT_FALSE(r);
  // The wrong password contains kPassword as its tail, so this search would also find the longer
  // one if it leaked.
  EXPECT_EQ(r.error().text().find(kPassword), std::string::npos) << r.error().text();

  // Another host (by name) without a TLS flag: nothing is sent at all, even
  // a user alone.
  SmtpResponder other("127.0.0.2", {});
  ASSERT_TRUE(other.ok());
  auto clear = Request("127.0.0.2", other.port(), false);
  // A user without a password would not cause a login, yet the store still refuses it on an
  // unencrypted connection to another host.
  clear.set_user("mailer");
  r = TestStore().SmtpServerConnTest(smtpCtx, clear);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("turn on ssl or starttls"), std::string::npos) << r.error().text();
  // The refusal comes before connecting, so not even an EHLO arrives.
  EXPECT_TRUE(other.Commands().empty());
}

TEST(SmtpConnTest, ASilentServerCannotHoldTheRequest) {
  SmtpResponder server("127.0.0.1", {.silent = true});
  ASSERT_TRUE(server.ok());
  SmtpTestOptions o;
  // With no deadline on the context, the reply limit is what ends this wait, after 1 s instead of
  // the default 10 s.
  o.replyTimeout = 1s;
  auto r = TestStore(o).SmtpServerConnTest(smtpCtx, Request("127.0.0.1", server.port(), false));
  ASSERT_FALSE(r);

  // Here the context is the tighter limit: 200 ms left plus 50 ms gives a total of about 250 ms,
  // well below the default reply limit. The transfer therefore ends just after the deadline, and
  // the caller sees the context's error instead of libcurl's timeout text.
  auto timed = smtpCtx.WithTimeout(200ms);
  r = TestStore().SmtpServerConnTest(timed, Request("127.0.0.1", server.port(), false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
}

TEST(SmtpConnTest, InputThatWouldChangeTheExchangeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(ss::SmtpConnTestRequest&)> change;
  } cases[] = {
      {"host with a path", [](auto& r) { r.set_host("mail.example.org/x?y"); }},
      {"host with a user", [](auto& r) { r.set_host("user@mail.example.org"); }},
      {"empty host", [](auto& r) { r.set_host(""); }},
      {"header line in the recipient", [](auto& r) { r.set_to("ann@example.org\r\nBcc: all@example.org"); }},
      {"header line in the sender", [](auto& r) { r.set_from("a@example.org\nX: y"); }},
  };
  for (const auto& c : cases) {
    // No server is started for these cases, since the input checks run before a connection is
    // tried.
    auto req = Request("127.0.0.1", 1, false);
    c.change(req);
    EXPECT_FALSE(TestStore().SmtpServerConnTest(smtpCtx, req)) << c.name;
  }
}

// ---- the realm's settings ----

class SmtpSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(idp_.Start());
    store_ = std::make_unique<SmtpSettingKeycloak>(idp_.client, keycloak::testing::ProductRealmConfig());
  }
  void TearDown() override { idp_.Close(); }
  // Reads the realm afresh on each call, so a test sees what was stored and not a copy from before
  // the write.
  Json Realm() { return idp_.client->GetRealm(smtpCtx, "orvane").value().json(); }

  keycloak::testing::StandinProductRealm idp_;
  std::unique_ptr<SmtpSettingKeycloak> store_;
};

TEST_F(SmtpSettings, WritesTheEightKeysAndKeepsTheOthers) {
  auto realm = idp_.client->GetRealm(smtpCtx, "orvane").value();
  // Seeds two keys that the request cannot set, and the next line a realm setting outside the mail
  // record; both must survive the write.
  realm.json()["smtpServer"] = {{"fromDisplayName", "Orvane"}, {"replyTo", "ops@example.org"}};
  realm.Set("displayName", "Orvane Platform");
  ASSERT_TRUE(idp_.client->UpdateRealm(smtpCtx, realm));

  ss::SetSmtpServerRequest req;
  req.set_host("smtp.example.org");
  req.set_port(587);
  req.set_starttls(true);
  req.set_from("noreply@example.org");
  req.set_user("mailer");
  req.set_password(kPassword);
  ASSERT_TRUE(store_->SetSmtpServerConfig(smtpCtx, req));
  Json stored = Realm();
  // Compares the whole record, eight written keys plus the two seeded ones, so a lost key and an
  // extra one both fail.
  EXPECT_EQ(stored["smtpServer"], (Json{{"auth", "true"},
                                        {"user", "mailer"},
                                        {"password", kPassword},
                                        {"host", "smtp.example.org"},
                                        {"port", "587"},
                                        {"from", "noreply@example.org"},
                                        {"ssl", "false"},
                                        {"starttls", "true"},
                                        {"fromDisplayName", "Orvane"},
                                        {"replyTo", "ops@example.org"}}));
  EXPECT_EQ(stored["displayName"], "Orvane Platform");

  // The second write has no credentials. The keys must then hold empty strings and auth must turn
  // "false", which shows that old credentials are overwritten and not kept like the seeded keys.
  req.clear_user();
  req.clear_password();
  req.set_ssl(true);
  ASSERT_TRUE(store_->SetSmtpServerConfig(smtpCtx, req));
  stored = Realm()["smtpServer"];
  EXPECT_EQ(stored["auth"], "false");
  EXPECT_EQ(stored["user"], "");
  EXPECT_EQ(stored["password"], "");
  EXPECT_EQ(stored["ssl"], "true");
}

TEST_F(SmtpSettings, CreatesTheMapWhenTheRealmHasNone) {
  ss::SetSmtpServerRequest req;
  req.set_host("127.0.0.1");
  req.set_port(25);
  req.set_from("noreply@example.org");
  req.set_user("mailer");  // a user alone also switches authentication on
  ASSERT_TRUE(store_->SetSmtpServerConfig(smtpCtx, req));
  Json stored = Realm()["smtpServer"];
  // Starting from no record, exactly the keys the store writes are present.
  EXPECT_EQ(stored.size(), 8u);
  EXPECT_EQ(stored["auth"], "true");
  EXPECT_EQ(stored["port"], "25");
}

// The write sends the realm's name and its mail record only, so a change of
// another realm setting made between this store's read and its write (by
// another request or another replica) stays.
TEST_F(SmtpSettings, TheWriteCarriesOnlyTheMailRecord) {
  auto control = [&](const std::string& method, const std::string& path) {
    http::Request r;
    r.method = method;
    r.path = path;
    return idp_.server->Handle(r);
  };
  // Empties the log so that requests made while the fixture started are not counted below.
  control("DELETE", "/_standin/requests");
  ss::SetSmtpServerRequest req;
  req.set_host("smtp.example.org");
  req.set_port(25);
  req.set_from("noreply@example.org");
  ASSERT_TRUE(store_->SetSmtpServerConfig(smtpCtx, req));
  std::vector<Json> puts;
  for (const auto& e : Json::parse(control("GET", "/_standin/requests").body)) {
    // The store's read uses a GET, so filtering on PUT leaves only the write. An entry without a
    // body yields a null value.
    if (e["path"] == "/auth/admin/realms/orvane" && e["method"] == "PUT") puts.push_back(e.value("json", Json()));
  }
  ASSERT_EQ(puts.size(), 1u);
  std::vector<std::string> members;
  for (const auto& [key, value] : puts[0].items()) members.push_back(key);
  // nlohmann's default object iterates in key order, so the expected names are listed
  // alphabetically. A full realm sent back would show up here as further members.
  EXPECT_EQ(members, (std::vector<std::string>{"realm", "smtpServer"}));
  EXPECT_EQ(puts[0]["smtpServer"]["host"], "smtp.example.org");
}

}  // namespace
}  // namespace orvane::repository
