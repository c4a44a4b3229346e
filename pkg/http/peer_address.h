// The address a connection comes from, as limits per client count it and as
// requests report it.
#pragma once

#include <string>

namespace orvane::http {

// The peer's IP address without its port ("10.0.0.7", "2001:db8::1"); an
// IPv4 address reached through an IPv6 socket is given in its IPv4 form, so
// a client counts once whichever socket it came in on. Empty when the socket
// has no peer.
std::string PeerHost(int fd);

// The same address with the peer's port: "10.0.0.7:51234",
// "[2001:db8::1]:51234". Empty when the socket has no peer.
std::string PeerAddress(int fd);

}  // namespace orvane::http
