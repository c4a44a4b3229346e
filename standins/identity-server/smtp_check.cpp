// The SMTP connection test: greeting, EHLO, STARTTLS when the settings ask
// for it (RFC 3207; with ssl, TLS from the first byte instead), optional AUTH
// PLAIN, one short message, QUIT (RFC 5321, RFC 4954). The server's
// certificate is verified against the host name. Credentials are never sent
// over an unencrypted connection to another host than this one.
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <vector>

#include "standins/identity-server/call.h"
#include "standins/identity-server/net_probe.h"
#include "standins/identity-server/network_checks.h"

namespace orvane::standins::identity {

namespace {

constexpr std::chrono::milliseconds kStepTimeout{10000};
constexpr size_t kMaxReplyBytes = 64 * 1024;

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct SmtpReply {
  int code = 0;
  std::string first_line;
  std::vector<std::string> lines;  // the texts after the codes
};

class Session {
 public:
  explicit Session(ProbeConn conn) : conn_(std::move(conn)) {}

  // Reads one reply, multi-line ("250-...") up to its last line ("250 ...").
  Result<SmtpReply> Read() {
    for (int reads = 0; reads < 256; ++reads) {
      size_t start = 0;
      SmtpReply out;
      for (size_t eol; (eol = buffer_.find("\r\n", start)) != std::string::npos; start = eol + 2) {
        std::string line = buffer_.substr(start, eol - start);
        if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
            !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2]))) {
          return Fail("the server's answer is not SMTP");
        }
        if (out.first_line.empty()) out.first_line = line.substr(0, 120);
        out.lines.push_back(line.size() > 4 ? line.substr(4) : "");
        if (line.size() == 3 || line[3] == ' ') {
          out.code = std::stoi(line.substr(0, 3));
          buffer_.erase(0, eol + 2);
          return out;
        }
      }
      if (buffer_.size() > kMaxReplyBytes) return Fail("the server's answer is too long");
      auto chunk = conn_.Receive(kStepTimeout);
      if (!chunk) return Fail(chunk.error().text());
      buffer_ += *chunk;
    }
    return Fail("the server's answer is too long");
  }

  // Sends one command and expects a reply code of class `want` (2 or 3).
  // `shown` names the command in failures (never the secret it may carry).
  Result<void> Command(const std::string& line, int want, const std::string& shown) {
    if (auto sent = conn_.Send(line + "\r\n", kStepTimeout); !sent) return Fail(shown + ": " + sent.error().text());
    return Expect(want, shown);
  }

  Result<void> Expect(int want, const std::string& shown) {
    auto r = ExpectReply(want, shown);
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<SmtpReply> ExpectReply(int want, const std::string& shown) {
    auto r = Read();
    if (!r) return Fail(shown + ": " + r.error().text());
    if (r->code / 100 != want) return Fail(shown + " refused: " + std::to_string(r->code));
    return r;
  }

  // EHLO; whether the server offers STARTTLS.
  Result<bool> Ehlo() {
    if (auto sent = conn_.Send("EHLO localhost\r\n", kStepTimeout); !sent) return Fail("EHLO: " + sent.error().text());
    auto r = ExpectReply(2, "EHLO");
    if (!r) return Fail(r.error());
    for (const auto& line : r->lines) {
      std::string upper = line;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper == "STARTTLS" || upper.starts_with("STARTTLS ")) return true;
    }
    return false;
  }

  // TLS over the connection; what the server sent before is dropped.
  Result<void> StartTls(const std::string& host, const std::string& ca_pem) {
    buffer_.clear();
    return conn_.StartTls(host, ca_pem, kStepTimeout);
  }

 private:
  ProbeConn conn_;
  std::string buffer_;
};

// Keeps CR and LF out of a value that goes on a command line.
bool OneLine(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// This machine by its loopback name or address: the only place credentials
// may go without TLS.
bool LoopbackHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

http::Response SmtpError(const std::string& reason) {
  return reply::Error(400, "errorMessage", "Failed to send email: " + reason);
}

}  // namespace

http::Response TestSMTPConnection(const Json& body, const std::string& recipient, const std::string& ca_pem) {
  std::string host = TextMember(body, "host"), from = TextMember(body, "from");
  std::string user = TextMember(body, "user"), password = TextMember(body, "password");
  const bool ssl = TextMember(body, "ssl") == "true";
  const bool starttls = !ssl && TextMember(body, "starttls") == "true";
  const bool auth = TextMember(body, "auth") == "true";
  if (host.empty()) return SmtpError("no host");
  if (auth && !ssl && !starttls && !LoopbackHost(host)) {
    return SmtpError("credentials are not sent over an unencrypted connection to another host");
  }
  if (from.empty()) return SmtpError("no sender address (from)");
  std::string to = recipient.empty() ? from : recipient;
  if (!OneLine(host) || !OneLine(from) || !OneLine(to) || !OneLine(user)) return SmtpError("invalid address");
  uint16_t port = 25;
  if (std::string p = TextMember(body, "port"); !p.empty()) {
    auto parsed = ParseHostPort("smtp://x:" + p, 25);
    if (!parsed) return SmtpError("invalid port");
    port = parsed->port;
  }
  auto conn = ProbeConn::Dial(host, port, kStepTimeout);
  if (!conn) return SmtpError(conn.error().text());
  Session s(std::move(*conn));
  auto run = [&]() -> Result<void> {
    if (ssl) {
      if (auto r = s.StartTls(host, ca_pem); !r) return r;
    }
    if (auto r = s.Expect(2, "greeting"); !r) return r;
    auto offers_starttls = s.Ehlo();
    if (!offers_starttls) return Fail(offers_starttls.error());
    if (starttls) {
      if (!*offers_starttls) return Fail("the server does not offer STARTTLS");
      if (auto r = s.Command("STARTTLS", 2, "STARTTLS"); !r) return r;
      if (auto r = s.StartTls(host, ca_pem); !r) return r;
      if (auto r = s.Ehlo(); !r) return Fail(r.error());
    }
    if (auth) {
      std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + password;
      if (auto r = s.Command("AUTH PLAIN " + Base64(plain), 2, "AUTH"); !r) return r;
    }
    if (auto r = s.Command("MAIL FROM:<" + from + ">", 2, "MAIL FROM"); !r) return r;
    if (auto r = s.Command("RCPT TO:<" + to + ">", 2, "RCPT TO"); !r) return r;
    if (auto r = s.Command("DATA", 3, "DATA"); !r) return r;
    std::string message = "From: " + from + "\r\nTo: " + to +
                          "\r\nSubject: SMTP test message\r\n\r\nThis is a test message.\r\n.";
    if (auto r = s.Command(message, 2, "message"); !r) return r;
    return s.Command("QUIT", 2, "QUIT");
  };
  if (auto r = run(); !r) return SmtpError(r.error().text());
  return reply::NoContent();
}

}  // namespace orvane::standins::identity
