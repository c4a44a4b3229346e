#include "standins/identity-server/net_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::standins::identity {

namespace {

// Waits for `events` on fd; false on timeout or error.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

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
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail("cannot connect to " + host + ":" + service + ": " + last);
}

ProbeConn::ProbeConn(ProbeConn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ProbeConn& ProbeConn::operator=(ProbeConn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ProbeConn::~ProbeConn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> ProbeConn::Send(std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    if (!WaitFor(fd_, POLLOUT, timeout)) return Fail("timed out sending to the server");
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Fail(std::string("connection lost: ") + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> ProbeConn::Receive(std::chrono::milliseconds timeout) {
  char buf[4096];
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
      if (ch < '0' || ch > '9' || value > 65535) return Fail("not a URL: bad port");
      value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value == 0 || value > 65535) return Fail("not a URL: bad port");
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

}  // namespace orvane::standins::identity
