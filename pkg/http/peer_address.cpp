#include "pkg/http/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace orvane::http {
namespace peer_address {

struct Peer {
  std::string host;  // empty: no peer
  uint16_t port = 0;
  bool v6 = false;  // an IPv6 address (not one mapping an IPv4 address)
};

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
      std::memcpy(&v4, a->sin6_addr.s6_addr + 12, sizeof v4);
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
      return {text, ntohs(a->sin6_port), false};
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return {text, ntohs(a->sin6_port), true};
  }
  return {};
}

}  // namespace peer_address

std::string PeerHost(int fd) { return peer_address::ReadPeer(fd).host; }

std::string PeerAddress(int fd) {
  const auto peer = peer_address::ReadPeer(fd);
  if (peer.host.empty()) return "";
  const std::string port = std::to_string(peer.port);
  return peer.v6 ? "[" + peer.host + "]:" + port : peer.host + ":" + port;
}

}  // namespace orvane::http
