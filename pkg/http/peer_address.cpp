/*
 * Turns socket peers and address text into one canonical form and matches addresses against sets
 * of blocks. Text passes through ParseIp, which strips blanks, brackets and a port, and then
 * ParseBare, which yields a family and bytes; CanonicalIP prints those back, while
 * AddressSet::Contains compares their leading bits. An IPv4-mapped IPv6 address becomes IPv4 both
 * when read from a socket and when parsed, so the two spellings compare equal. ClientAddress rests
 * on both, walking the forwarding headers from the nearest hop outwards.
 */
#include "pkg/http/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvane::http {
namespace peer_address {

struct Peer {
  std::string host;  // empty: no peer
  uint16_t port = 0;
  bool v6 = false;  // an IPv6 address (not one mapping an IPv4 address)
};

// When getpeername fails, as on an unconnected socket, the result is a Peer with an empty host,
// which PeerAddress tests for.
Peer ReadPeer(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return {text, ntohs(a->sin_port), false};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4{};
      // The mapped form is ten zero bytes, two 0xFF bytes and then the IPv4 address, so bytes 12
      // to 15 are copied, already in network order.
      std::memcpy(&v4, a->sin6_addr.s6_addr + 12, sizeof v4);
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
      return {text, ntohs(a->sin6_port), false};
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return {text, ntohs(a->sin6_port), true};
  }
  // Other families, such as Unix sockets, have no IP address and count as no peer.
  return {};
}

// An IP address as bytes: IPv4 in the first four.
struct Ip {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// No address in any form is longer; longer text is not looked at.
constexpr size_t kMaxAddressText = 64;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ValidPort(std::string_view s) {
  // Five digits at most keep n at or below 99999, so the sum cannot overflow before the range
  // check. Port 0 and leading zeros pass.
  if (s.empty() || s.size() > 5) return false;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n <= 65535;
}

// A bare address of the family `v6`; an IPv4-mapped IPv6 one becomes IPv4.
std::optional<Ip> ParseBare(std::string_view host, bool v6) {
  // The size must stay strictly below the buffer's: inet_pton reads a C string, and the zero byte
  // left after the copy ends it.
  if (host.empty() || host.size() >= kMaxAddressText) return std::nullopt;
  char text[kMaxAddressText] = {};
  std::memcpy(text, host.data(), host.size());
  Ip ip;
  if (!v6) {
    if (::inet_pton(AF_INET, text, ip.bytes.data()) != 1) return std::nullopt;
    return ip;
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, text, &a) != 1) return std::nullopt;
  // The result's family can differ from the one asked for: v6 text may come back with ip.v6 false,
  // which AddressSet::Parse relies on to spot a mapped block.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::memcpy(ip.bytes.data(), a.s6_addr + 12, 4);
    return ip;
  }
  ip.v6 = true;
  std::memcpy(ip.bytes.data(), a.s6_addr, 16);
  return ip;
}

// An address with or without its port: "a.b.c.d", "a.b.c.d:port", bare
// IPv6, "[v6]" and "[v6]:port".
std::optional<Ip> ParseIp(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty() || text.size() >= kMaxAddressText) return std::nullopt;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // After the bracket comes either nothing or a colon with a valid port; "[::1]x" and "[::1]:"
    // both fail.
    if (!rest.empty() && (rest.front() != ':' || !ValidPort(rest.substr(1)))) return std::nullopt;
    return ParseBare(text.substr(1, close - 1), true);
  }
  // The number of colons tells the forms apart. Even the shortest IPv6 address, "::", has two, so
  // a single colon can only set off an IPv4 port. Unbracketed text such as "2001:db8::1:80" is
  // therefore read whole as an address, without a port.
  const size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
  if (colons == 0) return ParseBare(text, false);
  if (colons == 1) {
    const size_t colon = text.find(':');
    if (!ValidPort(text.substr(colon + 1))) return std::nullopt;
    return ParseBare(text.substr(0, colon), false);
  }
  return ParseBare(text, true);
}

std::string Text(const Ip& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace peer_address

std::optional<std::string> CanonicalIP(std::string_view text) {
  auto ip = peer_address::ParseIp(text);
  if (!ip) return std::nullopt;
  return peer_address::Text(*ip);
}

Result<AddressSet> AddressSet::Parse(const std::vector<std::string>& entries) {
  AddressSet set;
  for (const std::string& entry : entries) {
    const std::string_view text = peer_address::TrimBlanks(entry);
    const size_t slash = text.find('/');
    const std::string_view host = text.substr(0, slash);
    auto bad = [&] { return Fail("not an address or CIDR block: \"" + entry + "\""); };
    const bool v6_text = host.find(':') != std::string_view::npos;
    auto ip = peer_address::ParseBare(host, v6_text);
    if (!ip) return bad();
    const int width = ip->v6 ? 128 : 32;
    // Without a slash every bit counts, so the entry matches one address.
    int bits = width;
    if (slash != std::string_view::npos) {
      const std::string_view digits = text.substr(slash + 1);
      if (digits.empty() || digits.size() > 3) return bad();
      bits = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return bad();
        bits = bits * 10 + (c - '0');
      }
      // An IPv4-mapped block ("::ffff:10.0.0.0/104") counts in IPv6 bits.
      if (v6_text && !ip->v6) {
        if (bits < 96) return bad();
        bits -= 96;
      }
      if (bits > width) return bad();
    }
    set.blocks_.push_back({ip->v6, ip->bytes, bits});
  }
  return set;
}

bool AddressSet::Contains(std::string_view text) const {
  if (blocks_.empty()) return false;
  auto ip = peer_address::ParseIp(text);
  if (!ip) return false;
  for (const Block& b : blocks_) {
    if (b.v6 != ip->v6) continue;
    const int whole = b.bits / 8, rest = b.bits % 8;
    if (!std::equal(b.bytes.begin(), b.bytes.begin() + whole, ip->bytes.begin())) continue;
    // The guard also keeps the index in range: a /128 has whole = 16, one past the last byte.
    if (rest != 0) {
      const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
      if ((b.bytes[whole] & mask) != (ip->bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string ClientAddress(std::string_view peer, const std::vector<std::string>& forwarded_for,
                          const std::vector<std::string>& real_ip, const AddressSet& proxies) {
  auto peer_ip = CanonicalIP(peer);
  if (!peer_ip) return std::string(peer);
  if (!proxies.Contains(*peer_ip)) return *peer_ip;
  // The hops from the nearest leftwards: each proxy appended the address it
  // was reached from.
  std::string hop = *peer_ip;
  // Set by the first non-empty entry, so a header holding only blanks and commas still falls
  // through to X-Real-Ip.
  bool forwarded = false;
  for (auto value = forwarded_for.rbegin(); value != forwarded_for.rend(); ++value) {
    std::string_view list = *value;
    while (true) {
      const size_t comma = list.rfind(',');
      const std::string_view entry =
          peer_address::TrimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
      if (!entry.empty()) {
        forwarded = true;
        auto ip = CanonicalIP(entry);
        // What a proxy appended is an address: anything else came from
        // further out and names no one.
        if (!ip) return hop;
        if (!proxies.Contains(*ip)) return *ip;
        hop = std::move(*ip);
      }
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
  }
  if (forwarded) return hop;
  // Several values leave no way to choose between them, so the peer is used instead.
  if (real_ip.size() == 1) {
    if (auto ip = CanonicalIP(real_ip.front())) return *ip;
  }
  return *peer_ip;
}

std::string PeerHost(int fd) { return peer_address::ReadPeer(fd).host; }

std::string PeerAddress(int fd) {
  const auto peer = peer_address::ReadPeer(fd);
  if (peer.host.empty()) return "";
  const std::string port = std::to_string(peer.port);
  // IPv6 needs the brackets to keep its own colons apart from the port's.
  return peer.v6 ? "[" + peer.host + "]:" + port : peer.host + ":" + port;
}

}  // namespace orvane::http
