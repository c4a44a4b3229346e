// The grant and admin calls that involve another party: client_credentials,
// identity-provider import from a discovery document, and the LDAP and SMTP
// connection tests, each against a real peer on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/http/server.h"
#include "pkg/jwt/jwk.h"
#include "pkg/jwt/jwt.h"
#include "standins/identity-server/identity_server.h"
#include "standins/identity-server/loopback_request_test_support.h"
#include "standins/smtp-sink/smtp_sink.h"
#include "test/support/closed_port.h"

namespace orvane::standins::identity::network_checks_test {
namespace {

// ---- loopback peers ----

// Reads what arrives within `ms`; "" on timeout or close.
std::string ReadSome(int fd, int ms) {
  // The poll bounds the wait, and the single recv returns whatever has arrived, up to 4096 bytes.
  // A caller that needs a whole line or message has to collect it over several calls.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return "";
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just part of the data, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A TCP listener on 127.0.0.1 that hands each accepted connection to `serve`
// on its own thread, until destroyed.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port, which getsockname reads back
    // below. That lets several peers run side by side.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // One thread both accepts and serves, so connections are handled one after another and a
    // second one waits in the listen queue until `serve` returns.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at the stop request. With an endless poll, the join
        // in the destructor would wait for a connection that does not come.
        if (::poll(&p, 1, 50) <= 0) continue;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        ++accepted_;
        serve_(conn);
        ::close(conn);
      }
    });
  }
  ~LoopbackPeer() {
    thread_.request_stop();
    // The join comes before the close so that the loop cannot poll a closed or reused descriptor.
    // A callback still running is waited for, as long as its own reads and sleeps take.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// An LDAP server that answers the first message with a BindResponse carrying
// `result_code` (or with `raw` when set) and records what it got.
struct LdapPeer {
  explicit LdapPeer(int result_code, std::string raw = {})
      : peer([this, result_code, raw](int fd) {
          std::string got = ReadSome(fd, 2000);
          {
            // Recorded before the answer is written: once the caller has seen a response,
            // Received() holds the bytes that led to it.
            std::lock_guard lock(mu);
            received += got;
          }
          // A connection-only test closes without sending, so the read comes back empty and no
          // answer is due.
          if (got.empty()) return;
          if (!raw.empty()) {
            WriteAll(fd, raw);
          } else {
            // LDAPMessage { id 1, BindResponse { resultCode, matchedDN "", diagnosticMessage "" } }
            std::string op = std::string("\x0a\x01", 2) + static_cast<char>(result_code) + std::string("\x04\x00\x04\x00", 4);
            // `op` is 3 + 4 = 7 bytes, so the response starts 0x61 0x07. With the message id in
            // front, `msg` is 3 + 2 + 7 = 12 bytes and the envelope starts 0x30 0x0c. One length
            // byte is enough because the sizes stay below 128.
            std::string msg = std::string("\x02\x01\x01", 3) + "\x61" + static_cast<char>(op.size()) + op;
            WriteAll(fd, "\x30" + std::string(1, static_cast<char>(msg.size())) + msg);
          }
        }) {}
  std::string Received() {
    std::lock_guard lock(mu);
    return received;
  }
  std::mutex mu;
  std::string received;
  // Declared last because its thread uses the members above. It is built after them and, as
  // members are destroyed in reverse order, joined before they go. SmtpPeer keeps the same order.
  LoopbackPeer peer;
};

// An SMTP server that follows the conversation and records each command line
// and the message text. AUTH answers `auth_code`.
struct SmtpPeer {
  explicit SmtpPeer(int auth_code = 235)
      : peer([this, auth_code](int fd) {
          WriteAll(fd, "220 mail.test ESMTP\r\n");
          std::string buffer;
          bool in_data = false;
          // Bounds a conversation that does not reach QUIT. A silent client ends it earlier, at
          // the 2000 ms read limit.
          for (int reads = 0; reads < 100; ++reads) {
            std::string got = ReadSome(fd, 2000);
            if (got.empty()) return;
            buffer += got;
            // The terminator is chosen anew on each round, as DATA may switch modes while the
            // buffer still holds input. "QUIT\r\n" gives the item "QUIT" and drops 6 bytes; a
            // message ends at the lone dot and loses its 5-byte terminator too.
            for (size_t eol; (eol = buffer.find(in_data ? "\r\n.\r\n" : "\r\n")) != std::string::npos;) {
              std::string item = buffer.substr(0, eol);
              buffer.erase(0, eol + (in_data ? 5 : 2));
              std::lock_guard lock(mu);
              if (in_data) {
                message = item;
                in_data = false;
                WriteAll(fd, "250 queued\r\n");
                continue;
              }
              // Stored before the reply goes out, so a client that has its answer can rely on the
              // command being in `lines`.
              lines.push_back(item);
              std::string verb = item.substr(0, 4);
              // A hyphen after the code announces more lines and a space marks the last. STARTTLS
              // is not among the extensions, which the test of a missing STARTTLS offer relies on.
              if (verb == "EHLO") WriteAll(fd, "250-mail.test\r\n250 AUTH PLAIN\r\n");
              else if (verb == "AUTH") WriteAll(fd, std::to_string(auth_code) + " auth\r\n");
              else if (verb == "DATA") {
                // From here to the lone dot the input is message text. Without the switch, the
                // lines of the mail would be recorded and answered as commands.
                in_data = true;
                WriteAll(fd, "354 go on\r\n");
              } else if (verb == "QUIT") {
                WriteAll(fd, "221 bye\r\n");
                return;
              } else WriteAll(fd, "250 ok\r\n");
            }
          }
        }) {}
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::string message;
  LoopbackPeer peer;
};

// ---- the stand-in ----

class NetworkChecks : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(""); }

  // A fresh stand-in whose SMTP test trusts `smtp_ca_pem` (the system's
  // authorities when empty), with the realm "prod".
  void StartServer(const std::string& smtp_ca_pem) {
    Options o;
    o.rsa_bits = 1024;
    // A fixed clock, in seconds, makes token times predictable: an access token with a life of 300
    // seconds expires at 1800000300.
    o.now = [] { return int64_t{1'800'000'000}; };
    o.smtp_ca_pem = smtp_ca_pem;
    server_ = std::make_unique<IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
    auto admin = Send("POST", "/auth/realms/master/protocol/openid-connect/token",
                      "client_id=admin-cli&grant_type=password&username=admin&password=admin",
                      "application/x-www-form-urlencoded", "");
    ASSERT_EQ(admin.status, 200) << admin.body;
    token_ = Json::parse(admin.body)["access_token"];
    ASSERT_EQ(Post("/auth/admin/realms/", {{"realm", "prod"}}).status, 201);
    Send("DELETE", "/_standin/requests");
  }

  http::Response Send(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& content_type = "application/json", const std::string& auth = "admin") {
    // "admin" is a marker, not a header value: it is replaced with the bearer token from
    // StartServer, while other values go through as given. Handle is called directly on the test's
    // thread, with no socket in between.
    return server_->Handle(
        LoopbackRequest(method, target, body, content_type, auth == "admin" ? "Bearer " + token_ : auth));
  }
  http::Response Post(const std::string& target, const Json& body) { return Send("POST", target, body.dump()); }
  http::Response Grant(const std::string& form, const std::string& auth = "") {
    // The token endpoint authenticates the client, not the administrator, so the authorization is
    // empty by default here.
    return Send("POST", "/auth/realms/prod/protocol/openid-connect/token", form, "application/x-www-form-urlencoded",
                auth);
  }
  std::string ErrorText(const http::Response& r) {
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
    // object and yields "". The caller's expectation then fails in the ordinary way instead of the
    // test ending in an exception.
    Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("errorMessage", "") : "";
  }
  std::string Log() { return Send("GET", "/_standin/requests").body; }

  std::unique_ptr<IdentityServer> server_;
  std::string token_;
};

// ---- client_credentials ----

TEST_F(NetworkChecks, ClientCredentialsIssuesAServiceAccountToken) {
  ASSERT_EQ(Post("/auth/admin/realms/prod/clients",
                 {{"clientId", "svc"}, {"secret", "svc-secret-1"}, {"serviceAccountsEnabled", true}})
                .status,
            201);
  auto form = Grant("grant_type=client_credentials&client_id=svc&client_secret=svc-secret-1");
  ASSERT_EQ(form.status, 200) << form.body;
  Json tokens = Json::parse(form.body);
  // A service account has no user session, so there is nothing for a refresh token to renew.
  EXPECT_FALSE(tokens.contains("refresh_token"));
  EXPECT_EQ(tokens["token_type"], "Bearer");

  auto keys = jwt::DecodeJwkSet(Send("GET", "/auth/realms/prod/protocol/openid-connect/certs").body);
  ASSERT_TRUE(keys && keys->size() == 1);
  auto key = jwt::PublicKeyFromJwk((*keys)[0]);
  ASSERT_TRUE(key);
  jwt::VerifyOptions o;
  o.now = 1'800'000'000;
  auto access = jwt::Verify(tokens["access_token"].get<std::string>(),
                            [&](const jwt::Token& t) -> Result<jwt::RsaPublicKey> {
                              EXPECT_EQ(t.header.kid, (*keys)[0].kid);
                              return *key;
                            },
                            o);
  ASSERT_TRUE(access) << access.error().text();
  Json claims = Json::parse(access->payload_json);
  EXPECT_EQ(claims["azp"], "svc");
  EXPECT_EQ(claims["preferred_username"], "service-account-svc");
  auto user = Send("GET", "/auth/admin/realms/prod/users/" + claims["sub"].get<std::string>());
  ASSERT_EQ(user.status, 200);
  EXPECT_EQ(Json::parse(user.body)["username"], "service-account-svc");

  // HTTP Basic authenticates as well, and the same service-account user stands for the client.
  auto basic = Grant("grant_type=client_credentials", "Basic c3ZjOnN2Yy1zZWNyZXQtMQ==");  // svc:svc-secret-1
  ASSERT_EQ(basic.status, 200) << basic.body;
  auto again = jwt::Parse(Json::parse(basic.body)["access_token"].get<std::string>());
  ASSERT_TRUE(again);
  // Equal subjects show that the second grant found the user the first one created and did not add
  // another.
  EXPECT_EQ(Json::parse(again->payload_json)["sub"], claims["sub"]);
  // Service accounts are neither listed nor counted among users.
  EXPECT_EQ(Send("GET", "/auth/admin/realms/prod/users/count").body, "0");
  EXPECT_EQ(Log().find("svc-secret-1"), std::string::npos);
}

TEST_F(NetworkChecks, ClientCredentialsRefusals) {
  ASSERT_EQ(Post("/auth/admin/realms/prod/clients",
                 {{"clientId", "svc"}, {"secret", "svc-secret-1"}, {"serviceAccountsEnabled", true}})
                .status,
            201);
  ASSERT_EQ(Post("/auth/admin/realms/prod/clients", {{"clientId", "plain"}, {"secret", "plain-secret"}}).status, 201);
  ASSERT_EQ(Post("/auth/admin/realms/prod/clients", {{"clientId", "spa"}, {"publicClient", true}}).status, 201);
  // The cases stop at different checks in Token. A wrong and a missing secret fail the comparison,
  // and "nobody" is not found at all, hence the other error code. "spa" passes without a secret
  // but is turned away as a public client. "plain" shows the right secret but does not have
  // service accounts enabled.
  struct Case {
    std::string form;
    int status;
    std::string error;
  } cases[] = {
      {"client_id=svc&client_secret=wrong", 401, "unauthorized_client"},
      {"client_id=svc", 401, "unauthorized_client"},
      {"client_id=nobody&client_secret=x", 401, "invalid_client"},
      {"client_id=spa", 401, "unauthorized_client"},
      {"client_id=plain&client_secret=plain-secret", 401, "unauthorized_client"},
  };
  for (const auto& tc : cases) {
    auto r = Grant("grant_type=client_credentials&" + tc.form);
    EXPECT_EQ(r.status, tc.status) << tc.form;
    EXPECT_EQ(Json::parse(r.body)["error"], tc.error) << tc.form;
    EXPECT_FALSE(Json::parse(r.body).contains("access_token")) << tc.form;
  }
}

// ---- import-config ----

class ImportConfig : public NetworkChecks {
 protected:
  void SetUp() override {
    NetworkChecks::SetUp();
    // The path picks the kind of answer: a usable document, a page that is not JSON, JSON with
    // none of the expected members, or a 404.
    docs_ = std::make_unique<http::Server>([](const http::Request& r, http::ResponseWriter& w) {
      if (r.path == "/good/.well-known/openid-configuration") {
        w.Reply(200, "application/json",
                Json{{"issuer", "https://idp.test/realms/x"},
                     {"authorization_endpoint", "https://idp.test/auth"},
                     {"token_endpoint", "https://idp.test/token"},
                     {"userinfo_endpoint", "https://idp.test/userinfo"},
                     {"jwks_uri", "https://idp.test/certs"},
                     {"end_session_endpoint", "https://idp.test/logout"}}
                    .dump());
      } else if (r.path == "/html") {
        w.Reply(200, "text/html", "<html>hello</html>");
      } else if (r.path == "/other-json") {
        w.Reply(200, "application/json", R"({"hello":"world"})");
      } else {
        w.Reply(404, "text/plain", "not found");
      }
    });
    ASSERT_TRUE(docs_->Listen("127.0.0.1", 0));
    docs_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(docs_->port());
  }
  void TearDown() override { docs_->Shutdown(std::chrono::milliseconds(500)); }
  http::Response Import(const std::string& url, const std::string& provider = "oidc") {
    return Post("/auth/admin/realms/prod/identity-provider/import-config", {{"fromUrl", url}, {"providerId", provider}});
  }
  std::unique_ptr<http::Server> docs_;
  std::string base_;
};

TEST_F(ImportConfig, MapsTheDiscoveryDocument) {
  auto r = Import(base_ + "/good/.well-known/openid-configuration");
  ASSERT_EQ(r.status, 200) << r.body;
  // Whole-object equality, so a missing or an extra member fails the test. Six entries come from
  // the document (token_endpoint becomes tokenUrl); validateSignature and useJwksUrl are added, as
  // text and not as booleans.
  EXPECT_EQ(Json::parse(r.body), (Json{{"issuer", "https://idp.test/realms/x"},
                                       {"authorizationUrl", "https://idp.test/auth"},
                                       {"tokenUrl", "https://idp.test/token"},
                                       {"userInfoUrl", "https://idp.test/userinfo"},
                                       {"jwksUrl", "https://idp.test/certs"},
                                       {"logoutUrl", "https://idp.test/logout"},
                                       {"validateSignature", "true"},
                                       {"useJwksUrl", "true"}}));
}

TEST_F(ImportConfig, ReadsTheStandInsOwnDiscoveryWithoutBlockingIt) {
  // The stand-in behind an HTTP server imports from itself: the fetch must run
  // outside its lock.
  http::Server self([this](const http::Request& r, http::ResponseWriter& w) { w.Reply(server_->Handle(r)); });
  ASSERT_TRUE(self.Listen("127.0.0.1", 0));
  self.Start();
  std::string issuer = "http://127.0.0.1:" + std::to_string(self.port()) + "/auth/realms/prod";
  // Two calls into Handle overlap here: this one waits for the fetch, and the fetch is answered by
  // another on the server's side. If the first held the lock meanwhile, neither could go on until
  // the fetch gave up.
  auto r = Import(issuer + "/.well-known/openid-configuration");
  // Stopped before the assertions, because a failing ASSERT leaves the function at once.
  self.Shutdown(std::chrono::milliseconds(500));
  ASSERT_EQ(r.status, 200) << r.body;
  Json config = Json::parse(r.body);
  EXPECT_EQ(config["issuer"], issuer);
  EXPECT_EQ(config["tokenUrl"], issuer + "/protocol/openid-connect/token");
  EXPECT_EQ(config["jwksUrl"], issuer + "/protocol/openid-connect/certs");
}

TEST_F(ImportConfig, RefusesWhatIsNotADiscoveryDocument) {
  // The cases fail for different reasons: no document, no JSON, no known members, no connection, a
  // scheme other than HTTP, and a usable document asked for with a provider other than oidc.
  const std::pair<std::string, std::string> cases[] = {
      {base_ + "/missing", "oidc"},
      {base_ + "/html", "oidc"},
      {base_ + "/other-json", "oidc"},
      {"http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/x", "oidc"},
      {"file:///etc/passwd", "oidc"},
      {base_ + "/good/.well-known/openid-configuration", "saml"},
  };
  for (const auto& [url, provider] : cases) {
    auto r = Import(url, provider);
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_FALSE(ErrorText(r).empty()) << url << " " << r.body;
  }
}

// ---- testLDAPConnection ----

Json LdapBody(const std::string& action, uint16_t port) {
  // The timeout and the flags are given as text, one of the two forms TextMember reads. A test
  // below overwrites connectionTimeout with a plain number to cover the other.
  return Json{{"action", action},
              {"connectionUrl", "ldap://127.0.0.1:" + std::to_string(port)},
              {"bindDn", "cn=admin,dc=example,dc=org"},
              {"bindCredential", "ldap-pass-9"},
              {"connectionTimeout", "2000"},
              {"startTls", "false"},
              {"useTruststoreSpi", "ldapsOnly"}};
}

TEST_F(NetworkChecks, LdapConnectionTest) {
  LdapPeer ldap(0);
  EXPECT_EQ(Post("/auth/admin/realms/prod/testLDAPConnection", LdapBody("testConnection", ldap.peer.port())).status, 204);
  // connect can succeed as soon as the kernel has queued the connection, before the peer's thread
  // accepts it. The loop gives the counter up to 100 times 10 ms, about one second, to move.
  for (int i = 0; i < 100 && ldap.peer.accepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ldap.peer.accepted(), 1);

  auto refused = Post("/auth/admin/realms/prod/testLDAPConnection", LdapBody("testConnection", testsupport::ClosedLoopbackPort()));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(ErrorText(refused).find("LDAP test error"), std::string::npos) << refused.body;
}

TEST_F(NetworkChecks, LdapBindSendsASimpleBindRequest) {
  LdapPeer ldap(0);
  auto r = Post("/auth/admin/realms/prod/testLDAPConnection", LdapBody("testAuthentication", ldap.peer.port()));
  EXPECT_EQ(r.status, 204) << r.body;
  std::string dn = "cn=admin,dc=example,dc=org", pw = "ldap-pass-9";
  // Version 3, then the name as an octet string (tag 0x04) and the password under tag 0x80 for
  // simple authentication. With a 26-byte name and an 11-byte password that makes 4 + 1 + 26 + 1 +
  // 1 + 11 = 44 bytes.
  std::string bind = std::string("\x02\x01\x03\x04", 4) + static_cast<char>(dn.size()) + dn + "\x80" +
                     static_cast<char>(pw.size()) + pw;
  // Message id 1, then the bind request under tag 0x60: 4 + 1 + 44 = 49 bytes, so the envelope
  // starts 0x30 0x31.
  std::string msg = std::string("\x02\x01\x01\x60", 4) + static_cast<char>(bind.size()) + bind;
  EXPECT_EQ(ldap.Received(), "\x30" + std::string(1, static_cast<char>(msg.size())) + msg);
}

TEST_F(NetworkChecks, LdapBindWithALongDnUsesTheLongLengthForm) {
  LdapPeer ldap(0);
  Json body = LdapBody("testAuthentication", ldap.peer.port());
  // 3 + 200 + 18 = 221 bytes. A length of 128 or more does not fit the short form, so it is
  // written as 0x81 followed by 0xDD.
  std::string dn = "cn=" + std::string(200, 'a') + ",dc=example,dc=org";
  body["bindDn"] = dn;
  EXPECT_EQ(Post("/auth/admin/realms/prod/testLDAPConnection", body).status, 204);
  std::string got = ldap.Received();
  ASSERT_GT(got.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(got[1]), 0x81);  // one length byte follows
  // The outer length counts what follows the three header bytes. Here that is 246 of 249 bytes,
  // which still fits in one length byte.
  EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(got[2])), got.size() - 3);
  EXPECT_NE(got.find(std::string("\x04\x81", 2) + static_cast<char>(dn.size()) + dn), std::string::npos);
}

TEST_F(NetworkChecks, LdapFailuresAnswer400WithoutTheCredential) {
  // In LDAP, 49 is invalidCredentials and 51 is busy. The raw bytes are a well-formed octet string
  // holding "hi", so they can be decoded but are no LDAP message.
  LdapPeer bad_password(49), busy(51), garbage(0, std::string("\x04\x02hi", 4));
  LoopbackPeer silent([](int fd) {
    ReadSome(fd, 1500);
    // Keeps the connection open well past the 200 ms the client allows. If the peer hung up
    // sooner, the client could report a closed connection instead of a timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  });
  Json ldaps = LdapBody("testConnection", 636);
  ldaps["connectionUrl"] = "ldaps://127.0.0.1:636";
  Json start_tls = LdapBody("testAuthentication", busy.peer.port());
  start_tls["startTls"] = "true";
  Json quick = LdapBody("testAuthentication", silent.port());
  quick["connectionTimeout"] = 200;
  Json unknown = LdapBody("somethingElse", busy.peer.port());
  struct Case {
    const char* name;
    Json body;
    std::string says;
  } cases[] = {
      {"wrong password", LdapBody("testAuthentication", bad_password.peer.port()), "invalid credentials"},
      {"other result code", LdapBody("testAuthentication", busy.peer.port()), "result code 51"},
      {"not LDAP", LdapBody("testAuthentication", garbage.peer.port()), "not an LDAP bind response"},
      {"no answer", quick, "timed out"},
      {"ldaps", ldaps, "not supported by the stand-in"},
      // The peer answers the StartTLS request with a bind response.
      {"StartTLS", start_tls, "StartTLS failed"},
      {"unknown action", unknown, "unknown action"},
  };
  for (const auto& tc : cases) {
    auto r = Post("/auth/admin/realms/prod/testLDAPConnection", tc.body);
    EXPECT_EQ(r.status, 400) << tc.name;
    EXPECT_NE(ErrorText(r).find(tc.says), std::string::npos) << tc.name << ": " << r.body;
    EXPECT_EQ(r.body.find("ldap-pass-9"), std::string::npos) << tc.name;
  }
  EXPECT_EQ(Log().find("ldap-pass-9"), std::string::npos);
}

TEST_F(NetworkChecks, LdapMaskedCredentialUsesTheStoredOne) {
  // Component settings are lists of values, so the stored password is the first element of an
  // array, which is where AdminNetworkChecks looks for it.
  auto created = Post("/auth/admin/realms/prod/components",
                      {{"name", "ldap"},
                       {"providerId", "ldap"},
                       {"providerType", "org.keycloak.storage.UserStorageProvider"},
                       {"config", {{"bindCredential", {"stored-pass-7"}}}}});
  ASSERT_EQ(created.status, 201);
  std::string loc = created.headers.First("location");
  LdapPeer ldap(0);
  Json body = LdapBody("testAuthentication", ldap.peer.port());
  // This text is the mark by which AdminNetworkChecks knows that it has to fetch the credential
  // itself; another text would go out as the password.
  body["bindCredential"] = "**********";
  body["componentId"] = loc.substr(loc.rfind('/') + 1);
  EXPECT_EQ(Post("/auth/admin/realms/prod/testLDAPConnection", body).status, 204);
  EXPECT_NE(ldap.Received().find("stored-pass-7"), std::string::npos);
}

// ---- testSMTPConnection ----

Json SmtpBody(uint16_t port, bool auth) {
  return Json{{"host", "127.0.0.1"},   {"port", std::to_string(port)}, {"from", "noreply@example.org"},
              {"fromDisplayName", "Ops"}, {"auth", auth ? "true" : "false"}, {"user", "mailer"},
              {"password", "smtp-pass-5"}, {"ssl", "false"},                {"starttls", "false"}};
}

TEST_F(NetworkChecks, SmtpTestSendsAMessageToTheCallingAdministrator) {
  {
    // The administrator has no e-mail address: the message goes to the sender.
    SmtpPeer smtp;
    auto r = Post("/auth/admin/realms/prod/testSMTPConnection", SmtpBody(smtp.peer.port(), false));
    ASSERT_EQ(r.status, 204) << r.body;
    // The full list pins the order as well. There is no AUTH line because the body turned login
    // off, and the message text is kept apart in `message`.
    EXPECT_EQ(smtp.Lines(), (std::vector<std::string>{"EHLO localhost", "MAIL FROM:<noreply@example.org>",
                                                      "RCPT TO:<noreply@example.org>", "DATA", "QUIT"}));
    EXPECT_NE(smtp.message.find("Subject: SMTP test message"), std::string::npos);
  }
  auto admins = Json::parse(Send("GET", "/auth/admin/realms/master/users?username=admin&exact=true").body);
  ASSERT_EQ(admins.size(), 1u);
  Json admin = admins[0];
  // AdminNetworkChecks reads the address from the caller's record in the master realm, so it has
  // to be set there and not in "prod".
  admin["email"] = "ops@example.org";
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/master/users/" + admin["id"].get<std::string>(), admin.dump()).status, 204);

  SmtpPeer smtp;
  auto r = Post("/auth/admin/realms/prod/testSMTPConnection", SmtpBody(smtp.peer.port(), true));
  ASSERT_EQ(r.status, 204) << r.body;
  auto lines = smtp.Lines();
  // EHLO, AUTH, MAIL, RCPT, DATA and QUIT: the login adds one line to the five above and moves
  // RCPT to index 3.
  ASSERT_EQ(lines.size(), 6u);
  // base64("\0mailer\0smtp-pass-5")
  EXPECT_EQ(lines[1], "AUTH PLAIN AG1haWxlcgBzbXRwLXBhc3MtNQ==");
  EXPECT_EQ(lines[3], "RCPT TO:<ops@example.org>");
}

TEST_F(NetworkChecks, SmtpFailuresAnswer400WithoutThePassword) {
  SmtpPeer refuses_auth(535);
  // Closes the connection without a greeting, so the client fails on its first read.
  LoopbackPeer hangs_up([](int) {});
  LoopbackPeer not_smtp([](int fd) { WriteAll(fd, "SSH-2.0-OpenSSH\r\n"); });
  Json ssl = SmtpBody(refuses_auth.peer.port(), true);
  ssl["ssl"] = "true";
  Json starttls = SmtpBody(refuses_auth.peer.port(), true);
  // A boolean, where `ssl` above is text: both forms have to be understood.
  starttls["starttls"] = true;
  Json remote_in_clear = SmtpBody(refuses_auth.peer.port(), true);
  remote_in_clear["host"] = "mail.example.org";
  Json injected = SmtpBody(refuses_auth.peer.port(), false);
  // Put unchecked into MAIL FROM, the line break would end that command and turn the rest into a
  // RCPT TO of its own.
  injected["from"] = "a@b.org>\r\nRCPT TO:<victim@example.org";
  struct Case {
    const char* name;
    Json body;
    std::string says;
  } cases[] = {
      {"auth refused", SmtpBody(refuses_auth.peer.port(), true), "AUTH refused: 535"},
      {"connection closed", SmtpBody(hangs_up.port(), true), "greeting"},
      {"not SMTP", SmtpBody(not_smtp.port(), true), "not SMTP"},
      {"nothing listening", SmtpBody(testsupport::ClosedLoopbackPort(), true), "cannot connect"},
      {"ssl against a server that speaks plain SMTP", ssl, "TLS handshake"},
      {"starttls against a server that does not offer it", starttls, "does not offer STARTTLS"},
      {"credentials in clear to another host", remote_in_clear, "unencrypted connection to another host"},
      {"line break in an address", injected, "invalid address"},
  };
  for (const auto& tc : cases) {
    auto r = Post("/auth/admin/realms/prod/testSMTPConnection", tc.body);
    EXPECT_EQ(r.status, 400) << tc.name;
    EXPECT_NE(ErrorText(r).find(tc.says), std::string::npos) << tc.name << ": " << r.body;
    EXPECT_EQ(r.body.find("smtp-pass-5"), std::string::npos) << tc.name;
    // AUTH PLAIN carries the password inside base64 text, so that form must not show up either.
    // The search text leaves off the padding.
    EXPECT_EQ(r.body.find("AG1haWxlcgBzbXRwLXBhc3MtNQ"), std::string::npos) << tc.name;
  }
  EXPECT_EQ(Log().find("smtp-pass-5"), std::string::npos);
}

TEST_F(NetworkChecks, SmtpTestSpeaksTlsAsTheSettingsSayAndVerifiesTheServer) {
  struct Case {
    const char* name;
    bool implicit_tls;  // of the server
    const char* ssl;
    const char* starttls;
    bool trusted;
    std::string says;  // empty: sent
  } cases[] = {
      {"starttls with login", false, "false", "true", true, ""},
      {"ssl with login", true, "true", "false", true, ""},
      {"starttls, certificate of nobody we trust", false, "false", "true", false, "certificate verify failed"},
      {"ssl, certificate of nobody we trust", true, "true", "false", false, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smtp::SinkOptions o;
    o.accounts["mailer"] = "smtp-pass-5";
    o.implicit_tls = c.implicit_tls;
    smtp::SmtpSink sink(o);
    ASSERT_TRUE(sink.Start("127.0.0.1", 0));
    smtp::SmtpSink other({});  // another server's certificate
    ASSERT_TRUE(other.Start("127.0.0.1", 0));
    StartServer(c.trusted ? sink.certificate_pem() : other.certificate_pem());
    Json body = SmtpBody(sink.port(), true);
    body["ssl"] = c.ssl;
    body["starttls"] = c.starttls;
    auto r = Post("/auth/admin/realms/prod/testSMTPConnection", body);
    if (c.says.empty()) {
      ASSERT_EQ(r.status, 204) << r.body;
      auto mails = sink.Mails();
      ASSERT_EQ(mails.size(), 1u);
      EXPECT_TRUE(mails[0].tls);
      EXPECT_EQ(mails[0].user, "mailer");
      EXPECT_EQ(mails[0].to, std::vector<std::string>{"noreply@example.org"});
      EXPECT_NE(mails[0].data.find("Subject: SMTP test message"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(ErrorText(r).find(c.says), std::string::npos) << r.body;
      EXPECT_TRUE(sink.Mails().empty());
      EXPECT_TRUE(sink.AuthAttempts().empty()) << "no login before the server is verified";
    }
  }
}

}  // namespace
}  // namespace orvane::standins::identity::network_checks_test
