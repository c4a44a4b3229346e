/*
 * Decides whether a URL may be fetched and which address the request has to use. Check splits the
 * URL, takes the host as an address literal or resolves it, and holds the addresses against a
 * table of non-public blocks and then against the allow-list read by the constructor. IPv4
 * addresses are kept in their ::ffff: form, so one 16-byte prefix comparison serves both families.
 * Denials carry a Refusal payload while a failed lookup does not, which is how callers tell a
 * final answer from one worth retrying.
 */
#include "internal/infra/netguard/target_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal/infra/log/log.h"
#include "pkg/http/client.h"

namespace orvane::netguard {
namespace {

// The text of what a refusal carries, so it can be told from lookup failures.
struct Refusal {};

// The cast to unsigned char matters: tolower is undefined for a negative char.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool InBlock(const IPAddress& a, const IPAddress& base, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

struct Range {
  const char* base;
  int bits;  // over the 16-byte form (IPv4 blocks: 96 + prefix)
  const char* kind;
};

// IPv4 blocks are written in their ::ffff: form.
const Range kNonPublic[] = {
    {"::ffff:0.0.0.0", 104, "unspecified"},   // 0.0.0.0/8, "this network"
    {"::ffff:10.0.0.0", 104, "private"},
    {"::ffff:100.64.0.0", 106, "shared (carrier-grade NAT)"},
    {"::ffff:127.0.0.0", 104, "loopback"},
    {"::ffff:169.254.0.0", 112, "link-local"},
    {"::ffff:172.16.0.0", 108, "private"},
    {"::ffff:192.0.0.0", 120, "reserved"},
    {"::ffff:192.168.0.0", 112, "private"},
    {"::ffff:198.18.0.0", 111, "reserved (benchmarking)"},
    {"::ffff:224.0.0.0", 100, "multicast"},
    {"::ffff:240.0.0.0", 100, "reserved"},  // and 255.255.255.255
    {"::", 128, "unspecified"},
    {"::1", 128, "loopback"},
    {"::", 96, "reserved (IPv4-compatible)"},
    {"fe80::", 10, "link-local"},
    {"fc00::", 7, "private"},
    {"ff00::", 8, "multicast"},
    {"fec0::", 10, "site-local"},
};

Result<std::vector<IPAddress>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that an address is not listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail("lookup " + host + ": " + gai_strerror(rc));
  std::vector<IPAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Parse sets the v4 flag and the usual text, also for an IPv4-mapped IPv6 answer.
    if (auto a = IPAddress::Parse(buf)) out.push_back(*a);
  }
  freeaddrinfo(res);
  if (out.empty()) return Fail("lookup " + host + ": no address");
  return out;
}

Error Refuse(std::string text) { return Error::WithPayload(std::move(text), Refusal{}); }

}  // namespace

std::optional<IPAddress> IPAddress::Parse(const std::string& text) {
  IPAddress a;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a.v4 = true;
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(&a.bytes[12], &v4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    // An IPv4-mapped address is the IPv4 address it carries.
    a.v4 = std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
           a.bytes[10] == 0xff && a.bytes[11] == 0xff;
  } else {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.v4) {
    inet_ntop(AF_INET, &a.bytes[12], buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  }
  a.text = buf;
  return a;
}

std::optional<std::string> NonPublicKind(const IPAddress& a) {
  // The first match names the kind, so the order of the table counts: ::1 is found as loopback
  // before the wider ::/96 is tried.
  for (const Range& r : kNonPublic) {
    auto base = IPAddress::Parse(r.base);
    if (base && InBlock(a, *base, r.bits)) return std::string(r.kind);
  }
  // NAT64 (64:ff9b::/96) carries an IPv4 address: judge that one.
  static const auto nat64 = IPAddress::Parse("64:ff9b::");
  // 64:ff9b::a00:1 ends in the bytes 0a 00 00 01 and is judged as 10.0.0.1. The inner address has
  // v4 set, so the recursion goes one level deep.
  if (!a.v4 && nat64 && InBlock(a, *nat64, 96)) {
    IPAddress inner;
    inner.v4 = true;
    inner.bytes[10] = inner.bytes[11] = 0xff;
    std::copy(a.bytes.begin() + 12, a.bytes.end(), inner.bytes.begin() + 12);
    return NonPublicKind(inner);
  }
  return std::nullopt;
}

TargetGuard::TargetGuard(const std::vector<std::string>& allowed, Resolver resolver, std::string subject)
    : resolver_(resolver ? std::move(resolver) : Resolver(SystemResolve)), subject_(std::move(subject)) {
  for (const std::string& entry : allowed) {
    if (entry.empty()) continue;
    auto slash = entry.find('/');
    std::string addr = entry.substr(0, slash);
    if (auto a = IPAddress::Parse(addr)) {
      int bits = 128;
      if (slash != std::string::npos) {
        const std::string len = entry.substr(slash + 1);
        const int max = a->v4 ? 32 : 128;
        int n = -1;
        // At most three digits, so stoi cannot overflow; for anything else n stays -1 and the
        // entry is rejected below.
        if (!len.empty() && len.size() <= 3 && std::all_of(len.begin(), len.end(), ::isdigit)) n = std::stoi(len);
        if (n < 0 || n > max) {
          log::Warnw("ignoring a malformed entry of webhook.allowedHosts", "entry", entry);
          continue;
        }
        bits = a->v4 ? 96 + n : n;
      }
      blocks_.push_back(Block{*a, bits});
      continue;
    }
    // A slash after something that is no address cannot belong to a host name.
    if (slash != std::string::npos) {
      log::Warnw("ignoring a malformed entry of webhook.allowedHosts", "entry", entry);
      continue;
    }
    hosts_.push_back(Lower(entry));
  }
}

bool TargetGuard::Allowed(const std::string& host, const IPAddress& a) const {
  // A listed name passes whatever address it resolves to, private ones included.
  if (std::find(hosts_.begin(), hosts_.end(), Lower(host)) != hosts_.end()) return true;
  return std::any_of(blocks_.begin(), blocks_.end(), [&a](const Block& b) { return InBlock(a, b.base, b.bits); });
}

bool TargetGuard::IsRefusal(const Error& e) { return e.As<Refusal>() != nullptr; }

Result<CheckedTarget> TargetGuard::Check(const std::string& url, Need need) const {
  auto parts = http::SplitURL(url);
  if (!parts) return Fail(Refuse(parts.error().text()));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Fail(Refuse(subject_ + " refused: unsupported scheme \"" + parts->scheme + "\""));
  }
  CheckedTarget t;
  t.host = parts->host;
  t.port = parts->port;
  std::vector<IPAddress> addresses;
  const bool literal = IPAddress::Parse(parts->host).has_value();
  if (literal) {
    addresses.push_back(*IPAddress::Parse(parts->host));
  } else {
    auto found = resolver_(parts->host);
    // Passed on without a Refusal, so the caller may try again.
    if (!found) return std::unexpected(found.error());
    addresses = std::move(*found);
  }
  if (addresses.empty()) return Fail(Refuse(subject_ + " refused: " + parts->host + " has no address"));
  // The first address that may be reached; the refusal names the first one
  // that may not when none may.
  std::optional<std::string> refused;
  std::optional<IPAddress> passed;
  for (const IPAddress& a : addresses) {
    auto kind = NonPublicKind(a);
    if (!kind || Allowed(parts->host, a)) {
      if (!passed) passed = a;
      // One address is enough when the request is pinned; otherwise the loop goes on, since a
      // later address may still be refused.
      if (need == Need::kOneAddress) break;
      continue;
    }
    if (!refused) {
      refused = subject_ + " refused: " + parts->host + (literal ? "" : " resolves to " + a.text) + ", a " + *kind +
                " address (allow it in webhook.allowedHosts)";
    }
  }
  // The list is not empty, and an address that does not pass leaves refused set, so refused holds
  // a text whenever this branch is taken.
  if (!passed || (need == Need::kEveryAddress && refused)) return Fail(Refuse(*refused));
  t.address = *passed;
  if (!literal) {
    // IPv6 needs brackets, as its own colons would blur the host:port:address fields.
    t.pin = parts->host + ":" + std::to_string(parts->port) + ":" + (passed->v4 ? passed->text : "[" + passed->text + "]");
  }
  return t;
}

}  // namespace orvane::netguard
