#include "pkg/rpc/port_mux.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "pkg/base/gofmt.h"

namespace orvane::rpc {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The longest method name taken; real ones are far shorter. It also bounds
// how many bytes classification peeks at.
constexpr size_t kMaxMethod = 24;

// A "tchar" of RFC 9110: the characters a method name (a token) is made of.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Protocol ClassifyPrefix(std::string_view b) {
  if (b.empty()) return Protocol::kNeedMore;
  // The HTTP/2 preface is itself a token and a space ("PRI "), so it decides first.
  if (b.size() >= kPreface.size()) {
    if (b.substr(0, kPreface.size()) == kPreface) return Protocol::kHttp2;
  } else if (kPreface.substr(0, b.size()) == b) {
    return Protocol::kNeedMore;
  }
  // An HTTP/1 request line begins with its method, any token, then a space.
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == ' ') return i > 0 ? Protocol::kHttp1 : Protocol::kUnknown;
    if (!IsTokenChar(b[i]) || i >= kMaxMethod) return Protocol::kUnknown;
  }
  return Protocol::kNeedMore;
}

struct PortMux::Impl : std::enable_shared_from_this<Impl> {
  PortMuxOptions options;
  int listen_fd = -1;
  uint16_t port = 0;
  std::string address;  // host:port as listened on, for error texts
  FdHandler grpc;
  FdHandler http;
  std::jthread acceptor;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::set<int> sniffing;  // descriptors being classified

  // A failing error callback must not end a connection's thread (and with
  // it the process).
  void Report(std::string_view what) noexcept {
    if (!options.on_error) return;
    try {
      options.on_error(what);
    } catch (...) {
    }
  }

  void AcceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_fd, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r < 0) {
        if (errno == EINTR || errno == ENOMEM) continue;
        return Fatal(errno);
      }
      if (r == 0) continue;
      if (p.revents & POLLNVAL) return Fatal(EBADF);
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        if (FatalAcceptError(err)) return Fatal(err);
        continue;
      }
      bool full = false;
      {
        std::lock_guard lock(mu);
        if (closed) {
          ::close(fd);
          continue;
        }
        full = sniffing.size() >= options.max_sniffing;
        if (!full) sniffing.insert(fd);
      }
      if (full) {
        ::close(fd);
        Report("connection closed: too many connections being classified");
        continue;
      }
      try {
        std::thread([self = shared_from_this(), fd] { self->Sniff(fd); }).detach();
      } catch (const std::system_error&) {
        {
          std::lock_guard lock(mu);
          sniffing.erase(fd);
        }
        ::close(fd);
        Report("connection closed: no thread available");
      }
    }
  }

  // Errors that say the listener itself is unusable. Everything else accept()
  // reports (an aborted handshake, a network error passed on from the new
  // connection, a signal) concerns one connection only.
  static bool FatalAcceptError(int err) {
    return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT;
  }

  void Fatal(int err) {
    if (closed) return;  // Close() under way: an ordinary end
    Error e(gofmt::Sprintf("accept tcp %s: %s", address, std::strerror(err)));
    if (options.on_fatal) options.on_fatal(e);
  }

  // Peeks until the first bytes decide, the peer goes, or time runs out.
  void Sniff(int fd) {
    auto deadline = std::chrono::steady_clock::now() + options.sniff_timeout;
    char buf[64];
    size_t last = 0;
    Protocol proto = Protocol::kNeedMore;
    while (proto == Protocol::kNeedMore && !closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
      if (n <= 0) break;  // closed or failed before deciding
      proto = ClassifyPrefix(std::string_view(buf, static_cast<size_t>(n)));
      if (proto == Protocol::kNeedMore && static_cast<size_t>(n) == last) {
        // Still the same partial prefix: wait a little before peeking again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      last = static_cast<size_t>(n);
    }
    {
      std::lock_guard lock(mu);
      sniffing.erase(fd);
      if (closed) proto = Protocol::kUnknown;
    }
    const FdHandler* to = proto == Protocol::kHttp2 && grpc  ? &grpc
                          : proto == Protocol::kHttp1 && http ? &http
                                                              : nullptr;
    if (to) {
      // This thread is detached: nothing may escape it. A handler that
      // throws has taken the descriptor, so it is not closed here.
      try {
        (*to)(fd);
      } catch (const std::exception& e) {
        Report(gofmt::Sprintf("connection handler failed: %s", e.what()));
      } catch (...) {
        Report("connection handler failed");
      }
    } else {
      Report(proto == Protocol::kNeedMore ? "connection closed: no protocol within the sniff timeout"
                                          : "connection closed: no protocol matched");
      ::close(fd);
    }
  }
};

PortMux::PortMux(PortMuxOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

PortMux::~PortMux() { Close(); }

Result<void> PortMux::Listen(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Fail(gofmt::Sprintf("listen tcp %s:%d: %s", host, port, gai_strerror(rc)));
  }
  // Prefer IPv6 for the wildcard address (it also takes IPv4), else the first result.
  addrinfo* chosen = res;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (host.empty() && a->ai_family == AF_INET6) chosen = a;
  }
  int fd = ::socket(chosen->ai_family, chosen->ai_socktype | SOCK_CLOEXEC, chosen->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return Fail(gofmt::Sprintf("listen tcp %s:%d: %s", host, port, std::strerror(errno)));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (chosen->ai_family == AF_INET6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    ::freeaddrinfo(res);
    return Fail(gofmt::Sprintf("listen tcp %s:%d: %s", host, port, std::strerror(err)));
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->listen_fd = fd;
  impl_->address = gofmt::Sprintf("%s:%d", host, impl_->port);
  return Ok();
}

uint16_t PortMux::port() const { return impl_->port; }
void PortMux::OnGrpc(FdHandler handler) { impl_->grpc = std::move(handler); }
void PortMux::OnHttp(FdHandler handler) { impl_->http = std::move(handler); }

void PortMux::Start() {
  if (impl_->listen_fd < 0 || impl_->acceptor.joinable()) return;
  impl_->acceptor = std::jthread([impl = impl_](std::stop_token stop) { impl->AcceptLoop(stop); });
}

void PortMux::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed.exchange(true)) return;
    // Wake the classifiers: they see `closed` and drop their connections.
    for (int fd : impl_->sniffing) ::shutdown(fd, SHUT_RDWR);
  }
  if (impl_->acceptor.joinable()) {
    impl_->acceptor.request_stop();
    impl_->acceptor.join();
  }
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
}

}  // namespace orvane::rpc
