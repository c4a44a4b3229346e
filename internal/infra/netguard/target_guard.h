// Where a webhook may be sent. Webhook URLs are written by client
// applications' administrators and rendered from event data, so before any
// request the target's host is resolved and every address it gives is
// checked: loopback, link-local, private, shared (carrier-grade NAT),
// unspecified, multicast and reserved addresses are refused unless the
// host or the address is allow-listed. The request is then pinned to the
// checked address (the client does not resolve the name again), so a name
// that changes its answer between the check and the connection (DNS
// rebinding) cannot reach an address that was never checked.
//
// The same guard checks every address another server is asked to fetch on
// a caller's behalf (an identity provider's discovery document, fetched by
// the identity server): there the request cannot be pinned, so every
// address the name gives must pass.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::netguard {

// An IPv4 or IPv6 address (IPv4 as ::ffff:a.b.c.d) with its text form.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  std::string text;  // "10.0.0.1", "::1"

  static std::optional<IPAddress> Parse(const std::string& text);
};

// Why an address is not public, or nothing when it is.
std::optional<std::string> NonPublicKind(const IPAddress& a);

// Where one attempt goes: the checked address and the client's pin entry.
struct CheckedTarget {
  std::string host;
  int port = 0;
  IPAddress address;
  std::string pin;  // "host:port:address", empty when the host is an address
};

class TargetGuard {
 public:
  // Looks up a host name's addresses; the system resolver by default.
  using Resolver = std::function<Result<std::vector<IPAddress>>(const std::string& host)>;

  // `allowed`: host names (matched without regard to case) and addresses or
  // CIDR blocks ("10.1.0.0/16", "fd00::/8") that may be reached although
  // they are not public. Entries that are neither are logged and ignored.
  // `subject` names the target in refusals ("<subject> refused: ...").
  explicit TargetGuard(const std::vector<std::string>& allowed, Resolver resolver = nullptr,
                       std::string subject = "webhook target");

  // How many of a name's addresses must pass: the first that passes is
  // used when the caller connects to it itself (pinned); every one when
  // another server resolves the name again.
  enum class Need { kOneAddress, kEveryAddress };

  // Checks the URL's target. A refusal (IsRefusal) is final; a failed name
  // resolution is an ordinary error, worth trying again.
  Result<CheckedTarget> Check(const std::string& url, Need need = Need::kOneAddress) const;

  static bool IsRefusal(const Error& e);

 private:
  struct Block {
    IPAddress base;
    int bits = 0;
  };
  bool Allowed(const std::string& host, const IPAddress& a) const;

  std::vector<std::string> hosts_;  // lower case
  std::vector<Block> blocks_;
  Resolver resolver_;
  std::string subject_;
};

}  // namespace orvane::netguard
