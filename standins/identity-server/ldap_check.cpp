// The LDAP connection test: a TCP connection to the server, StartTLS
// (RFC 4511 4.14) when the request asks for it, and for "testAuthentication"
// an LDAPv3 simple bind (RFC 4511, BER encoded).
#include <algorithm>
#include <chrono>

#include "standins/identity-server/call.h"
#include "standins/identity-server/net_probe.h"
#include "standins/identity-server/network_checks.h"

namespace orvane::standins::identity {

namespace {

constexpr uint16_t kLdapPort = 389;
constexpr size_t kMaxResponseBytes = 64 * 1024;
constexpr unsigned char kBindResponse = 0x61;      // [APPLICATION 1]
constexpr unsigned char kExtendedResponse = 0x78;  // [APPLICATION 24]
constexpr char kStartTlsOid[] = "1.3.6.1.4.1.1466.20037";

// BER definite length: short form below 128, else 0x80|n then n bytes.
void AppendLength(std::string& out, size_t length) {
  if (length < 0x80) {
    out += static_cast<char>(length);
    return;
  }
  std::string bytes;
  for (; length > 0; length >>= 8) bytes.insert(bytes.begin(), static_cast<char>(length & 0xff));
  out += static_cast<char>(0x80 | bytes.size());
  out += bytes;
}

std::string Tlv(unsigned char tag, std::string_view value) {
  std::string out(1, static_cast<char>(tag));
  AppendLength(out, value.size());
  out += value;
  return out;
}

// LDAPMessage { messageID, BindRequest [APPLICATION 0] { version 3, name, simple [0] password } }
std::string BindRequest(char message_id, std::string_view dn, std::string_view password) {
  std::string bind = Tlv(0x02, std::string(1, '\x03')) + Tlv(0x04, dn) + Tlv(0x80, password);
  return Tlv(0x30, Tlv(0x02, std::string(1, message_id)) + Tlv(0x60, bind));
}

// LDAPMessage { messageID, ExtendedRequest [APPLICATION 23] { requestName [0] StartTLS } }
std::string StartTlsRequest(char message_id) {
  return Tlv(0x30, Tlv(0x02, std::string(1, message_id)) + Tlv(0x77, Tlv(0x80, kStartTlsOid)));
}

// One TLV at `pos`: its tag, and the value's bounds. nullopt while incomplete
// or malformed (`bad` set when malformed).
struct Element {
  unsigned char tag;
  size_t value_at, length;
};
std::optional<Element> ReadTlv(std::string_view data, size_t pos, bool& bad) {
  if (pos + 2 > data.size()) return std::nullopt;
  Element e{static_cast<unsigned char>(data[pos]), pos + 2, static_cast<unsigned char>(data[pos + 1])};
  if (e.length & 0x80) {
    size_t n = e.length & 0x7f;
    if (n == 0 || n > 4) {
      bad = true;
      return std::nullopt;
    }
    if (pos + 2 + n > data.size()) return std::nullopt;
    e.length = 0;
    for (size_t i = 0; i < n; ++i) e.length = (e.length << 8) | static_cast<unsigned char>(data[pos + 2 + i]);
    e.value_at = pos + 2 + n;
  }
  if (e.value_at + e.length > data.size()) return std::nullopt;
  return e;
}

// The resultCode of a complete response message of type `op_tag`; nullopt
// while more bytes are needed; -1 when it is no such response.
std::optional<int> ResponseResult(std::string_view data, unsigned char op_tag) {
  bool bad = false;
  auto message = ReadTlv(data, 0, bad);
  if (bad) return -1;
  if (!message) return data.size() > kMaxResponseBytes ? std::optional<int>(-1) : std::nullopt;
  if (message->tag != 0x30) return -1;
  auto id = ReadTlv(data, message->value_at, bad);
  if (!id || id->tag != 0x02) return -1;
  auto op = ReadTlv(data, id->value_at + id->length, bad);
  if (!op || op->tag != op_tag) return -1;
  auto code = ReadTlv(data, op->value_at, bad);
  if (!code || code->tag != 0x0a || code->length == 0 || code->length > 4) return -1;
  int result = 0;
  for (size_t i = 0; i < code->length; ++i) result = (result << 8) | static_cast<unsigned char>(data[code->value_at + i]);
  return result;
}

http::Response LdapError(const std::string& reason) {
  return reply::Error(400, "errorMessage", "LDAP test error: " + reason);
}

// Reads the answer to one request: its result code, or the reason it failed.
Result<int> ReadResult(ProbeConn& conn, std::chrono::milliseconds timeout, unsigned char op_tag) {
  std::string received;
  for (int reads = 0; reads < 64; ++reads) {
    auto chunk = conn.Receive(timeout);
    if (!chunk) return Fail(chunk.error());
    received += *chunk;
    if (auto result = ResponseResult(received, op_tag)) return *result;
  }
  return Fail("the server's answer is too long");
}

}  // namespace

http::Response TestLDAPConnection(const Json& body) {
  std::string action = TextMember(body, "action");
  if (action != "testConnection" && action != "testAuthentication") {
    return reply::Error(400, "errorMessage", "unknown action: use testConnection or testAuthentication");
  }
  std::string url_list = TextMember(body, "connectionUrl");
  // Several servers may be listed, separated by blanks; the first is tried.
  std::string url = url_list.substr(0, url_list.find(' '));
  auto target = ParseHostPort(url, kLdapPort);
  if (!target) return LdapError("invalid connection URL");
  if (target->scheme == "ldaps") return LdapError("ldaps is not supported by the stand-in");
  if (target->scheme != "ldap") return LdapError("the connection URL must start with ldap://");
  bool start_tls = TextMember(body, "startTls") == "true";
  std::chrono::milliseconds timeout{10000};
  try {
    std::string text = TextMember(body, "connectionTimeout");
    if (!text.empty()) timeout = std::chrono::milliseconds(std::clamp<long long>(std::stoll(text), 1, 60000));
  } catch (...) {
    return LdapError("connectionTimeout must be a number of milliseconds");
  }

  auto conn = ProbeConn::Dial(target->host, target->port, timeout);
  if (!conn) return LdapError(conn.error().text());
  char message_id = 1;
  if (start_tls) {
    if (auto sent = conn->Send(StartTlsRequest(message_id++), timeout); !sent) return LdapError(sent.error().text());
    auto result = ReadResult(*conn, timeout, kExtendedResponse);
    if (!result) return LdapError("StartTLS failed: " + result.error().text());
    if (*result < 0) return LdapError("StartTLS failed: the server's answer is not an LDAP extended response");
    if (*result != 0) return LdapError("StartTLS refused with result code " + std::to_string(*result));
    // The server's certificate is checked against the system's authorities.
    if (auto tls = conn->StartTls(target->host, "", timeout); !tls) {
      return LdapError("StartTLS failed: " + tls.error().text());
    }
  }
  if (action == "testConnection") return reply::NoContent();
  // A simple bind without a password is an anonymous bind, which a server
  // accepts: it would pass the test with any DN.
  if (TextMember(body, "bindCredential").empty()) return LdapError("the bind credential is empty");

  std::string request = BindRequest(message_id, TextMember(body, "bindDn"), TextMember(body, "bindCredential"));
  if (auto sent = conn->Send(request, timeout); !sent) return LdapError(sent.error().text());
  auto result = ReadResult(*conn, timeout, kBindResponse);
  if (!result) return LdapError(result.error().text());
  if (*result == 0) return reply::NoContent();
  if (*result < 0) return LdapError("the server's answer is not an LDAP bind response");
  return LdapError(*result == 49 ? "invalid credentials (result code 49)"
                                 : "bind refused with result code " + std::to_string(*result));
}

}  // namespace orvane::standins::identity
