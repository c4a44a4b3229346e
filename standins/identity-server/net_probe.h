// A small blocking TCP connection with per-operation time limits, used by the
// admin checks that talk to an outside server (LDAP, SMTP).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

struct ssl_st;

namespace orvane::standins::identity {

class ProbeConn {
 public:
  // Connects to host:port within `timeout`.
  static Result<ProbeConn> Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
  ProbeConn(ProbeConn&& other) noexcept;
  ProbeConn& operator=(ProbeConn&& other) noexcept;
  ProbeConn(const ProbeConn&) = delete;
  ProbeConn& operator=(const ProbeConn&) = delete;
  ~ProbeConn();

  // Turns the connection into a TLS client connection. The server's
  // certificate must chain to `ca_pem` (one or more PEM certificates; the
  // system's authorities when empty) and name `host` (a DNS name or an IP
  // address). Send and Receive go over TLS from then on.
  Result<void> StartTls(const std::string& host, const std::string& ca_pem, std::chrono::milliseconds timeout);
  bool tls() const { return ssl_ != nullptr; }

  Result<void> Send(std::string_view data, std::chrono::milliseconds timeout);
  // Reads what is available (at least one byte) within `timeout`; an error
  // when the peer closed or nothing came.
  Result<std::string> Receive(std::chrono::milliseconds timeout);

 private:
  explicit ProbeConn(int fd) : fd_(fd) {}
  void Close();
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
};

// host and port of "scheme://host[:port][/...]" (IPv6 literals in brackets).
struct HostPort {
  std::string scheme, host;
  uint16_t port = 0;
};
Result<HostPort> ParseHostPort(std::string_view url, uint16_t default_port);

}  // namespace orvane::standins::identity
