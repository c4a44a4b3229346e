// A TLS server identity made at start: a fresh P-256 key and a self-signed
// certificate for the loopback names (DNS localhost, IP 127.0.0.1 and ::1),
// valid from one hour ago for one day. Clients trust it by taking the
// certificate's PEM as their only authority.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "pkg/base/result.h"

namespace orvane::standins::smtp {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct TlsIdentity {
  std::string certificate_pem;
  SslCtxPtr server_context;  // TLS 1.2 and later, with the key and certificate
};

Result<TlsIdentity> GenerateTlsIdentity();

}  // namespace orvane::standins::smtp
