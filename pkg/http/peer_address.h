// The address a connection comes from, as limits per client count it and as
// requests report it, and the client behind a proxy that the server trusts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::http {

// The peer's IP address without its port ("10.0.0.7", "2001:db8::1"); an
// IPv4 address reached through an IPv6 socket is given in its IPv4 form, so
// a client counts once whichever socket it came in on. Empty when the socket
// has no peer.
std::string PeerHost(int fd);

// The same address with the peer's port: "10.0.0.7:51234",
// "[2001:db8::1]:51234". Empty when the socket has no peer.
std::string PeerAddress(int fd);

// The IP address `text` names, in the form PeerHost gives: from "10.0.0.7",
// "10.0.0.7:80", "2001:DB8::1", "[2001:db8::1]" or "[2001:db8::1]:80", with
// blanks around it; an IPv4-mapped IPv6 address in its IPv4 form. Nothing
// for anything else (names, zones, ports out of range, "unknown", ...).
std::optional<std::string> CanonicalIP(std::string_view text);

// Addresses and CIDR blocks: "192.0.2.7", "10.0.0.0/8", "2001:db8::/32".
// An IPv4 entry holds the IPv4-mapped IPv6 forms of its addresses too.
class AddressSet {
 public:
  AddressSet() = default;
  // Fails naming the first entry that is neither an address nor a block.
  static Result<AddressSet> Parse(const std::vector<std::string>& entries);

  // True when `ip` (any form CanonicalIP takes) is in the set.
  bool Contains(std::string_view ip) const;
  bool empty() const { return blocks_.empty(); }

 private:
  struct Block {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
    int bits = 0;
  };
  std::vector<Block> blocks_;
};

// The address of the client a request comes from, given the connection's
// peer (an address as CanonicalIP takes it) and the values of the request's
// X-Forwarded-For and X-Real-Ip headers.
//
// The headers are believed only when the peer is one of `proxies`: then the
// client is the right-most address of X-Forwarded-For (its values in order,
// each a comma-separated list) that is not a proxy; walking leftwards stops
// at an entry that is no address, and the nearest hop named so far (a
// proxy) is the client. Every hop a proxy: the left-most. Without
// X-Forwarded-For, a single valid X-Real-Ip is the client. Otherwise, and
// whenever the peer is not a proxy, the peer is the client. A peer that is
// no address is given back as it is.
std::string ClientAddress(std::string_view peer, const std::vector<std::string>& forwarded_for,
                          const std::vector<std::string>& real_ip, const AddressSet& proxies);

}  // namespace orvane::http
