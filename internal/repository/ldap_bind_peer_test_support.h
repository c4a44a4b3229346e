// A directory on loopback that answers LDAP simple binds, for the tests of
// the LDAP federation store and handler: a bind with the configured DN and
// password succeeds (resultCode 0), any other bind is refused with
// invalidCredentials (49); searches find nothing. It records how many
// connections it accepted. Connections are served one at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace orvane::testsupport {

class LdapBindPeer {
 public:
  LdapBindPeer(std::string dn, std::string password) : dn_(std::move(dn)), password_(std::move(password)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LdapBindPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      Answer(c);
      ::close(c);
    }
  }

  // Answers the messages of one connection until it is closed or unbound:
  // binds by the configured DN and password, every search with no entries,
  // StartTLS with "unavailable" (this directory has no TLS).
  void Answer(int c) {
    std::string in;
    char buf[4096];
    for (int idle = 0; idle < 100 && in.size() < 65536;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        ++idle;
        continue;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      for (;;) {
        unsigned char tag, op;
        size_t at, len, id_at, id_len, op_at, op_len;
        if (!Tlv(in, 0, tag, at, len) || tag != 0x30) break;
        if (!Tlv(in, at, tag, id_at, id_len) || !Tlv(in, id_at + id_len, op, op_at, op_len)) return;
        std::string id = in.substr(at, id_at + id_len - at);  // the messageID element as sent
        std::string message = in.substr(0, at + len);
        in.erase(0, at + len);
        int code = 0;
        unsigned char reply = 0;
        if (op == 0x60) {
          std::string dn, pw;
          if (!ParseBind(message, dn, pw)) return;
          code = dn == dn_ && pw == password_ ? 0 : 49;
          reply = 0x61;
        } else if (op == 0x63) {
          reply = 0x65;
        } else if (op == 0x77) {
          code = 52;
          reply = 0x78;
        } else {
          return;  // unbind, or anything this directory does not know
        }
        std::string result = std::string("\x0a\x01", 2) + static_cast<char>(code) + std::string("\x04\x00\x04\x00", 4);
        std::string body = id + static_cast<char>(reply) + static_cast<char>(result.size()) + result;
        std::string out = "\x30" + std::string(1, static_cast<char>(body.size())) + body;
        (void)!::write(c, out.data(), out.size());
      }
    }
  }

  // One BER element at `pos`: tag, value offset and length; false while
  // incomplete.
  static bool Tlv(const std::string& d, size_t pos, unsigned char& tag, size_t& at, size_t& len) {
    if (pos + 2 > d.size()) return false;
    tag = static_cast<unsigned char>(d[pos]);
    len = static_cast<unsigned char>(d[pos + 1]);
    at = pos + 2;
    if (len & 0x80) {
      size_t n = len & 0x7f;
      if (n == 0 || n > 4 || pos + 2 + n > d.size()) return false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(d[pos + 2 + i]);
      at = pos + 2 + n;
    }
    return at + len <= d.size();
  }
  static bool ParseBind(const std::string& d, std::string& dn, std::string& pw) {
    unsigned char tag;
    size_t at, len, id_at, id_len, op_at, op_len;
    if (!Tlv(d, 0, tag, at, len) || tag != 0x30) return false;
    if (!Tlv(d, at, tag, id_at, id_len)) return false;
    if (!Tlv(d, id_at + id_len, tag, op_at, op_len) || tag != 0x60) return false;
    size_t v_at, v_len, dn_at, dn_len, pw_at, pw_len;
    if (!Tlv(d, op_at, tag, v_at, v_len)) return false;
    if (!Tlv(d, v_at + v_len, tag, dn_at, dn_len)) return false;
    if (!Tlv(d, dn_at + dn_len, tag, pw_at, pw_len)) return false;
    dn = d.substr(dn_at, dn_len);
    pw = d.substr(pw_at, pw_len);
    return true;
  }

  std::string dn_, password_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace orvane::testsupport
