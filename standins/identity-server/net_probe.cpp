/*
 * Opens a TCP connection, can turn it into a verified TLS connection, exchanges bytes over it, and
 * splits a URL into scheme, host and port. A conversation begins with Dial; StartTls may follow on
 * the same socket, and from then on Send and Receive go through OpenSSL instead of the bare
 * socket. The socket is non-blocking, so waiting for it happens in WaitFor. The timeout applies to
 * each such wait, so a call that waits several times can take longer. Failures come back as a
 * Result with a readable text.
 */
#include "standins/identity-server/net_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

namespace orvane::standins::identity {

namespace {

// Waits for `events` on fd; false on timeout or error.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int n;
  do {
    // A signal restarts the wait with the full timeout. An error or hang-up on the socket also
    // counts as ready, and the socket call that follows reports it.
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

// Tries the resolved addresses in order, IPv4 and IPv6 alike, and returns the first that connects.
// Each address gets the full timeout, and the error names only the last failure.
Result<ProbeConn> ProbeConn::Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Fail("cannot resolve host " + host + ": " + ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // Writable means the connection attempt has ended, not that it succeeded; SO_ERROR tells
      // which. The result is copied to errno so that the message below works for every kind of
      // failure.
      if (WaitFor(fd, POLLOUT, timeout)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      return ProbeConn(fd);
    }
    // The text is taken before close, which may change errno.
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail("cannot connect to " + host + ":" + service + ": " + last);
}

// The source is left without socket or TLS state, so its destructor releases nothing and each
// handle has one owner.
ProbeConn::ProbeConn(ProbeConn&& other) noexcept : fd_(other.fd_), ssl_(other.ssl_) {
  other.fd_ = -1;
  other.ssl_ = nullptr;
}

ProbeConn& ProbeConn::operator=(ProbeConn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    ssl_ = other.ssl_;
    other.fd_ = -1;
    other.ssl_ = nullptr;
  }
  return *this;
}

ProbeConn::~ProbeConn() { Close(); }

void ProbeConn::Close() {
  // SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed
  // separately. Resetting both members makes a second Close harmless.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string TlsErrorText() {
  unsigned long e = ERR_get_error();
  // Takes the oldest queued error and clears the rest, since SSL_get_error looks at the same
  // per-thread queue and a leftover would spoil the next result.
  ERR_clear_error();
  if (e == 0) return "the connection was closed";
  char buf[256] = {0};
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Runs one TLS operation on the non-blocking socket until it completes,
// waiting for the direction OpenSSL asks for.
template <class Op>
Result<int> TlsStep(SSL* ssl, int fd, std::chrono::milliseconds timeout, Op op) {
  while (true) {
    int n = op();
    if (n > 0) return n;
    // Must directly follow the operation on the same thread. After a wait the same operation is
    // repeated with the same arguments, as OpenSSL requires; even a read may have to wait for
    // writing, and the other way round.
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFor(fd, POLLIN, timeout)) return Fail("timed out waiting for the server");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd, POLLOUT, timeout)) return Fail("timed out sending to the server");
    } else if (err == SSL_ERROR_ZERO_RETURN) {
      return Fail("the server closed the connection");
    } else {
      return Fail(TlsErrorText());
    }
  }
}

}  // namespace

Result<void> ProbeConn::StartTls(const std::string& host, const std::string& ca_pem,
                                 std::chrono::milliseconds timeout) {
  if (ssl_ != nullptr) return Fail("TLS is already on");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail("TLS: " + TlsErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Becomes true once there is a source of authorities: the system's default paths when no PEM is
  // given, otherwise at least one certificate added from the text. The PEM replaces the system's
  // authorities and does not add to them.
  bool trusted = false;
  if (ca_pem.empty()) {
    trusted = SSL_CTX_set_default_verify_paths(ctx) == 1;
  } else if (BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()))) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      trusted = X509_STORE_add_cert(store, cert) == 1 || trusted;
      X509_free(cert);
    }
    ERR_clear_error();  // the end of the PEM text reads as an error
    BIO_free(bio);
  }
  if (!trusted) {
    SSL_CTX_free(ctx);
    return Fail("TLS: no certificate authority to verify the server with");
  }
  ssl_ = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  if (ssl_ == nullptr) return Fail("TLS: " + TlsErrorText());
  SSL_set_fd(ssl_, fd_);
  in6_addr ip6;
  in_addr ip4;
  // An address literal is checked against the IP addresses in the certificate and sends no server
  // name, because SNI carries only DNS names. A name is both sent and checked.
  const bool ip = ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  auto done = TlsStep(ssl_, fd_, timeout, [this] { return SSL_connect(ssl_); });
  if (!done) {
    // A failed certificate check says more than the general handshake error, so its reason is
    // preferred when there is one.
    long verify = SSL_get_verify_result(ssl_);
    std::string text = verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                                 X509_verify_cert_error_string(verify)
                                           : done.error().text();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return Fail("TLS handshake: " + text);
  }
  return Ok();
}

Result<void> ProbeConn::Send(std::string_view data, std::chrono::milliseconds timeout) {
  if (ssl_ != nullptr) {
    while (!data.empty()) {
      auto n = TlsStep(ssl_, fd_, timeout, [&] { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); });
      if (!n) return Fail("connection lost: " + n.error().text());
      data.remove_prefix(static_cast<size_t>(*n));
    }
    return Ok();
  }
  while (!data.empty()) {
    if (!WaitFor(fd_, POLLOUT, timeout)) return Fail("timed out sending to the server");
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process. A short write is normal; the loop sends the remainder.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Fail(std::string("connection lost: ") + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Returns whatever one read yields, at most 4096 bytes. That may be part of a line or several
// lines, so the caller has to join and split them.
Result<std::string> ProbeConn::Receive(std::chrono::milliseconds timeout) {
  char buf[4096];
  if (ssl_ != nullptr) {
    auto n = TlsStep(ssl_, fd_, timeout, [&] { return SSL_read(ssl_, buf, sizeof buf); });
    if (!n) return Fail(n.error().text());
    return std::string(buf, static_cast<size_t>(*n));
  }
  // Readiness can prove false, and then the read is tried again; the limit keeps that from going
  // on forever.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!WaitFor(fd_, POLLIN, timeout)) return Fail("timed out waiting for the server");
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0) return Fail("the server closed the connection");
    if (n < 0) return Fail(std::string("connection lost: ") + std::strerror(errno));
    return std::string(buf, static_cast<size_t>(n));
  }
  return Fail("connection lost");
}

Result<HostPort> ParseHostPort(std::string_view url, uint16_t default_port) {
  HostPort out;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Fail("not a URL: no scheme");
  out.scheme = std::string(url.substr(0, sep));
  for (auto& ch : out.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail("not a URL: unclosed IPv6 literal");
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail("not a URL: bad port");
      port_text = rest.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (out.host.empty()) return Fail("not a URL: no host");
  out.port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    for (char ch : port_text) {
      // Testing the value before each further digit keeps it at 655359 or less, so a long run of
      // digits cannot overflow. Port 0 is refused after the loop, while an absent or empty port
      // leaves the default.
      if (ch < '0' || ch > '9' || value > 65535) return Fail("not a URL: bad port");
      value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value == 0 || value > 65535) return Fail("not a URL: bad port");
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

}  // namespace orvane::standins::identity
