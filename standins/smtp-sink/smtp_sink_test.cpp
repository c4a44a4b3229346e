// The SMTP sink against a real client (libcurl) over STARTTLS and implicit
// TLS with both login mechanisms, and against a raw socket for what a client
// library would never send: credentials in clear, mail without login,
// overlong lines and messages, commands out of order.
#include "standins/smtp-sink/smtp_sink.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvane::standins::smtp::smtp_sink_test {
namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "mailer";
// The colon inside the password checks that a login is not split at a colon. The fixed AUTH PLAIN
// argument in the clear-text test must match this account, so a change to either constant needs a
// new argument there.
constexpr char kPassword[] = "s3cret:with-colon";

// With one account configured the sink demands a login before MAIL. Tests that want mail without
// login start from a default SinkOptions instead.
SinkOptions WithAccount() {
  SinkOptions o;
  o.accounts[kUser] = kPassword;
  return o;
}

// What one curl client does. The defaults make curl insist on STARTTLS (CURLUSESSL_ALL fails the
// transfer when TLS cannot be had), and the message has a line starting with a dot so that
// dot-stuffing is exercised on the way.
struct CurlSend {
  std::string scheme = "smtp";
  long use_ssl = CURLUSESSL_ALL;
  // An empty user sends no credentials; empty login_options leave the choice of mechanism to curl.
  std::string user, password, login_options;
  bool trust_sink = true;
  std::string message = "Subject: hello\r\n\r\nline one\r\n.leading dot\r\n";
};

struct CurlResult {
  CURLcode code;
  std::string error;
};

// Curl's read callback. It hands out the next piece of the view and moves the view past it, so
// that returning 0 on an empty view marks the end of the message. The default message is 42 bytes:
// a call with a larger buffer returns 42, the next one 0.
size_t ReadMessage(char* buffer, size_t size, size_t count, void* user) {
  auto* rest = static_cast<std::string_view*>(user);
  size_t n = std::min(size * count, rest->size());
  std::memcpy(buffer, rest->data(), n);
  rest->remove_prefix(n);
  return n;
}

// Runs one complete SMTP transfer on a fresh handle and blocks until it ends. The view, the
// recipient list and the error buffer are locals that curl uses by pointer, so they have to live
// until curl_easy_perform is done.
CurlResult Send(const SmtpSink& sink, const CurlSend& s) {
  CURL* c = curl_easy_init();
  // For SMTP, curl takes the URL path as the name it gives in EHLO, here client.test.
  const std::string url = s.scheme + "://127.0.0.1:" + std::to_string(sink.port()) + "/client.test";
  std::string_view rest = s.message;
  curl_slist* rcpt = curl_slist_append(nullptr, "<ann@example.org>");
  rcpt = curl_slist_append(rcpt, "<bob@example.org>");
  std::string pem = sink.certificate_pem();
  curl_blob ca{pem.data(), pem.size(), CURL_BLOB_COPY};
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts; the sink's threads run in this same process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Bounds the whole transfer, so a sink that stops answering fails the test after 20 seconds
  // instead of hanging it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_USE_SSL, s.use_ssl);
  // Without this blob curl falls back to its default authorities, which do not include a
  // certificate generated a moment ago.
  if (s.trust_sink) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  if (!s.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
  }
  if (!s.login_options.empty()) curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, s.login_options.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, "<noreply@example.org>");
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  // Upload mode is what makes curl send a message with DATA and draw it from the read callback.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadMessage);
  curl_easy_setopt(c, CURLOPT_READDATA, &rest);
  CURLcode code = curl_easy_perform(c);
  // Curl keeps a pointer to the list, not a copy, so it is freed after the transfer.
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(c);
  return {code, err};
}

// A plain socket that speaks lines.
class Raw {
 public:
  // A failed connect does not throw; it shows in connected(), and later reads then yield empty
  // replies.
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // Ten seconds without data make recv fail, so Reply also returns empty for a peer that stays
    // silent.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Raw() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test program. The result is dropped because a failed send shows up in the next
  // Reply.
  void Write(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // The last line of the next reply ("250 ok"); empty when the peer closed.
  std::string Reply() {
    full_.clear();
    while (true) {
      size_t eol;
      // Complete lines already buffered are used before more is received; what follows the end of
      // this reply stays in buf_ for the next call.
      while ((eol = buf_.find("\r\n")) != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        full_ += line + "\n";
        // The fourth character tells whether a reply goes on: "250-STARTTLS" is followed by more,
        // "250 HELP" is the end. A bare "250" is too short to have one and ends the reply as well.
        if (line.size() < 4 || line[3] == ' ') return line;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Sends the text plus CR LF and reads exactly one reply. Text with line breaks inside is fine
  // where the server answers once, as for a message body: a trailing "\r\n." becomes the line with
  // a single dot that ends DATA.
  std::string Command(const std::string& line) {
    Write(line + "\r\n");
    return Reply();
  }
  // Every line of the last reply.
  const std::string& full() const { return full_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_, full_;
};

// An empty reply gives an empty code, so a closed connection fails the comparison instead of
// throwing.
std::string Code(const std::string& reply) { return reply.substr(0, 3); }

TEST(SmtpSink, TakesMailOverStarttlsAndImplicitTlsWithBothLoginMechanisms) {
  struct Case {
    const char* name;
    bool implicit_tls;
    const char* scheme;
    const char* login;
  } cases[] = {
      {"STARTTLS, AUTH PLAIN", false, "smtp", "AUTH=PLAIN"},
      {"STARTTLS, AUTH LOGIN", false, "smtp", "AUTH=LOGIN"},
      {"implicit TLS, AUTH PLAIN", true, "smtps", "AUTH=PLAIN"},
  };
  // A new sink per case keeps the counts below at exactly one mail and one login.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SinkOptions o = WithAccount();
    o.implicit_tls = c.implicit_tls;
    SmtpSink sink(o);
    ASSERT_TRUE(sink.Start("127.0.0.1", 0));
    CurlSend s;
    s.scheme = c.scheme;
    s.user = kUser;
    s.password = kPassword;
    s.login_options = c.login;
    auto r = Send(sink, s);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    // Read without waiting: the sink has to record the mail before it confirms it, or this check
    // would race with the session thread.
    auto mails = sink.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].from, "noreply@example.org");
    EXPECT_EQ(mails[0].to, (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
    // Curl doubles the leading dot for transport and the sink takes the extra one off, so the
    // stored text equals the text given to curl.
    EXPECT_EQ(mails[0].data, "Subject: hello\r\n\r\nline one\r\n.leading dot\r\n");
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].user, kUser);
    auto auths = sink.AuthAttempts();
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ("AUTH=" + auths[0].mechanism, c.login);
    EXPECT_TRUE(auths[0].tls && auths[0].accepted);
  }
}

// Three clients use one sink in turn. The login count is checked right after the first, and the
// final check that no mail is kept covers all three.
TEST(SmtpSink, RefusesWrongCredentialsAndClientsThatDoNotTrustItsCertificate) {
  SmtpSink sink(WithAccount());
  ASSERT_TRUE(sink.Start("127.0.0.1", 0));
  CurlSend wrong;
  wrong.user = kUser;
  wrong.password = "not-it";
  EXPECT_EQ(Send(sink, wrong).code, CURLE_LOGIN_DENIED);
  ASSERT_EQ(sink.AuthAttempts().size(), 1u);
  EXPECT_FALSE(sink.AuthAttempts()[0].accepted);

  // The right password does not help here: curl gives up in the TLS handshake, before it would log
  // in.
  CurlSend untrusted;
  untrusted.user = kUser;
  untrusted.password = kPassword;
  untrusted.trust_sink = false;  // the generated certificate is nobody's root
  EXPECT_EQ(Send(sink, untrusted).code, CURLE_PEER_FAILED_VERIFICATION);

  CurlSend anonymous;  // accounts configured: no mail without login
  EXPECT_NE(Send(sink, anonymous).code, CURLE_OK);
  EXPECT_TRUE(sink.Mails().empty());
}

TEST(SmtpSink, CredentialsInClearAreRefusedAndRecorded) {
  SmtpSink sink(WithAccount());
  ASSERT_TRUE(sink.Start("127.0.0.1", 0));
  Raw raw(sink.port());
  ASSERT_TRUE(raw.connected());
  // The greeting has to be read first, otherwise each later Command would get the reply to the one
  // before it.
  EXPECT_EQ(Code(raw.Reply()), "220");
  // Before TLS the capabilities hold STARTTLS but no AUTH.
  EXPECT_EQ(raw.Command("EHLO client.test"), "250 HELP");
  EXPECT_NE(raw.full().find("250-STARTTLS"), std::string::npos) << raw.full();
  EXPECT_EQ(raw.full().find("AUTH"), std::string::npos) << raw.full();
  // The refused attempt must still be recorded, with tls and accepted both false, as the checks
  // after the next command show.
  EXPECT_EQ(Code(raw.Command("AUTH PLAIN AG1haWxlcgBzM2NyZXQ6d2l0aC1jb2xvbg==")), "538");
  EXPECT_EQ(Code(raw.Command("MAIL FROM:<a@example.org>")), "530");
  ASSERT_EQ(sink.AuthAttempts().size(), 1u);
  EXPECT_FALSE(sink.AuthAttempts()[0].tls);
  EXPECT_FALSE(sink.AuthAttempts()[0].accepted);

  // Told to offer AUTH in clear, it accepts the same login.
  SinkOptions o = WithAccount();
  o.auth_without_tls = true;
  SmtpSink open(o);
  ASSERT_TRUE(open.Start("127.0.0.1", 0));
  Raw clear(open.port());
  clear.Reply();
  clear.Command("EHLO client.test");
  EXPECT_EQ(Code(clear.Command("AUTH PLAIN AG1haWxlcgBzM2NyZXQ6d2l0aC1jb2xvbg==")), "235");
  ASSERT_EQ(open.AuthAttempts().size(), 1u);
  EXPECT_FALSE(open.AuthAttempts()[0].tls);
  EXPECT_TRUE(open.AuthAttempts()[0].accepted);
}

TEST(SmtpSink, BadInputGetsAnAnswerAndLeavesTheSinkServing) {
  SinkOptions o;  // no accounts: mail without login
  // Small enough that the 100-byte line below is too much, while the accepted message of 21 bytes
  // and curl's default one of 42 still fit.
  o.max_message_bytes = 64;
  o.max_recipients = 2;
  SmtpSink sink(o);
  ASSERT_TRUE(sink.Start("127.0.0.1", 0));
  {
    Raw raw(sink.port());
    raw.Reply();
    // The steps share one connection and build on each other's state, so their order matters. The
    // last DATA leaves the session waiting for a message body, which the command after the loop
    // supplies.
    struct Step {
      const char* line;
      const char* code;
    } steps[] = {
        {"MAIL FROM:<a@example.org>", "503"},  // before EHLO
        {"EHLO", "501"},
        {"HELO client.test", "250"},
        {"RCPT TO:<b@example.org>", "503"},  // before MAIL
        {"DATA", "503"},
        {"MAIL FROM:a@example.org", "501"},  // no angle brackets
        {"MAIL FROM:<a@example.org>", "250"},
        {"RCPT TO:<>", "501"},
        {"RCPT TO:<b@example.org>", "250"},
        {"RCPT TO:<c@example.org>", "250"},
        {"RCPT TO:<d@example.org>", "452"},  // over the recipient limit
        {"AUTH PLAIN", "503"},               // during a transaction
        {"BDAT 10", "502"},
        {"DATA", "354"},
    };
    for (const auto& s : steps) EXPECT_EQ(Code(raw.Command(s.line)), s.code) << s.line;
    // One write carries the long line and the closing dot; the sink reads to the dot and answers
    // once.
    EXPECT_EQ(Code(raw.Command(std::string(100, 'x') + "\r\n.")), "552");  // over the message limit
    // The session outlives the oversized message: a new transaction starts without another HELO.
    EXPECT_EQ(Code(raw.Command("MAIL FROM:<a@example.org>")), "250");
    EXPECT_EQ(Code(raw.Command("RCPT TO:<b@example.org>")), "250");
    EXPECT_EQ(Code(raw.Command("DATA")), "354");
    EXPECT_EQ(Code(raw.Command("Subject: fits\r\n..dot\r\n.")), "250");
    // A line past 1000 bytes ends the session.
    EXPECT_EQ(Code(raw.Command(std::string(2000, 'y'))), "500");
    EXPECT_EQ(raw.Reply(), "");
  }
  // The oversized message left nothing behind; the one kept has lost the extra dot of "..dot".
  ASSERT_EQ(sink.Mails().size(), 1u);
  EXPECT_EQ(sink.Mails()[0].data, "Subject: fits\r\n.dot\r\n");
  EXPECT_FALSE(sink.Mails()[0].tls);
  {
    Raw garbage(sink.port());  // binary noise, then a clean goodbye
    garbage.Reply();
    // The explicit length 6 is needed because the data holds a zero byte; built from the pointer
    // alone, the string would stop after three bytes.
    EXPECT_EQ(Code(garbage.Command(std::string("\x16\x03\x01\x00\xff\x01", 6))), "502");
    EXPECT_EQ(Code(garbage.Command("QUIT")), "221");
  }
  // The sink still works for an ordinary client in clear. Curl's two recipients just meet the
  // limit of 2.
  CurlSend plain;
  plain.use_ssl = CURLUSESSL_NONE;
  EXPECT_EQ(Send(sink, plain).code, CURLE_OK);
  EXPECT_EQ(sink.Mails().size(), 2u);
}

TEST(SmtpSink, SessionsBeyondTheLimitAreTurnedAwayUntilOneEnds) {
  SmtpSink sink({});
  ASSERT_TRUE(sink.Start("127.0.0.1", 0));
  // Held by pointer because Raw closes its socket in the destructor: copies made while the vector
  // grows would close connections still in use.
  std::vector<std::unique_ptr<Raw>> open;
  for (int i = 0; i < SmtpSink::kMaxSessions; ++i) {
    open.push_back(std::make_unique<Raw>(sink.port()));
    // Waiting for the greeting proves that this session is being served before the next one is
    // opened.
    ASSERT_EQ(Code(open.back()->Reply()), "220") << i;
  }
  Raw refused(sink.port());
  EXPECT_EQ(Code(refused.Reply()), "421");
  EXPECT_EQ(Code(open.front()->Command("QUIT")), "221");
  open.erase(open.begin());
  // The ended session's slot frees once its thread has closed the socket.
  bool greeted = false;
  // Tries again for up to five seconds, since a connection made before the slot is free is
  // answered 421.
  for (auto end = std::chrono::steady_clock::now() + 5s; !greeted && std::chrono::steady_clock::now() < end;) {
    Raw next(sink.port());
    greeted = Code(next.Reply()) == "220";
  }
  EXPECT_TRUE(greeted);
}

TEST(SmtpSink, WritesOneJsonLinePerMailAndLoginWithoutThePassword) {
  char dir[] = "/tmp/smtp-sink-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  SinkOptions o = WithAccount();
  o.log_path = std::string(dir) + "/mail.jsonl";
  SmtpSink sink(o);
  ASSERT_TRUE(sink.Start("127.0.0.1", 0));
  CurlSend s;
  s.user = kUser;
  s.password = kPassword;
  ASSERT_EQ(Send(sink, s).code, CURLE_OK);
  // The sink is still running here, so both lines must have reached the file by the time curl had
  // its last answer.
  std::ifstream in(o.log_path);
  std::stringstream text;
  text << in.rdbuf();
  // Searches the raw text rather than parsed fields, so the password would be found wherever it
  // stood in a line.
  EXPECT_EQ(text.str().find(kPassword), std::string::npos);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  // Compares the whole object, so an additional field would fail too. The login comes first
  // because it precedes the mail in the session.
  EXPECT_EQ(lines[0], (nlohmann::json{{"event", "auth"}, {"mechanism", "PLAIN"}, {"user", kUser}, {"tls", true},
                                      {"accepted", true}}));
  EXPECT_EQ(lines[1]["event"], "mail");
  EXPECT_EQ(lines[1]["to"], (nlohmann::json{"ann@example.org", "bob@example.org"}));
  EXPECT_EQ(lines[1]["user"], kUser);
  EXPECT_TRUE(lines[1]["tls"].get<bool>());
  // The file goes first, as rmdir removes only an empty directory.
  std::remove(o.log_path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace orvane::standins::smtp::smtp_sink_test
