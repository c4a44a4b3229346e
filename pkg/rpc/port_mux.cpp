#include "pkg/rpc/port_mux.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/base/gofmt.h"
#include "pkg/http/peer_address.h"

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
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kListenerTag = UINT64_MAX;
  static constexpr uint64_t kWakeTag = UINT64_MAX - 1;

  // A connection waiting for the bytes that decide its protocol.
  struct Waiting {
    int fd;
    std::string peer;
    Clock::time_point deadline;
  };

  PortMuxOptions options;
  int listen_fd = -1;
  uint16_t port = 0;
  std::string address;  // host:port as listened on, for error texts
  FdHandler grpc;
  FdHandler http;
  std::jthread acceptor;
  std::atomic<bool> closed{false};    // Close(): no more accepting
  std::atomic<bool> stopping{false};  // the destructor
  int epoll_fd = -1;
  int wake_fd = -1;  // readable once Close() wants the accepting thread to end

  // The accepting thread's alone. `waiting` is in the order accepted; as the
  // timeout is the same for all, the front is always the next to expire.
  std::list<Waiting> waiting;
  std::unordered_map<int, std::list<Waiting>::iterator> by_fd;
  std::unordered_map<std::string, size_t> per_peer;
  // Set by the accepting thread once it takes no connection any more.
  std::mutex accept_mu;
  std::condition_variable accept_cv;
  bool accepting = true;

  ~Impl() {
    for (int fd : {epoll_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // A failing error callback must not end the accepting thread (and with
  // it the process).
  void Report(std::string_view what) noexcept {
    if (!options.on_error) return;
    try {
      options.on_error(what);
    } catch (...) {
    }
  }

  bool InitLoop() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd < 0 || wake_fd < 0) return false;
    epoll_event listener{EPOLLIN, {.u64 = kListenerTag}};
    epoll_event wake{EPOLLIN, {.u64 = kWakeTag}};
    return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &listener) == 0 &&
           ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) == 0;
  }

  void Loop() {
    epoll_event events[64];
    while (!stopping) {
      if (closed && accepting) StopAccepting();
      if (!accepting) break;
      int wait_ms = 200;
      if (!waiting.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting.front().deadline - Clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait_ms));
      }
      const int n = ::epoll_wait(epoll_fd, events, 64, wait_ms);
      if (n < 0 && errno != EINTR) {
        Report(gofmt::Sprintf("connection multiplexer: %s", std::strerror(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      for (int i = 0; i < n && !stopping; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
          uint64_t count;
          (void)!::read(wake_fd, &count, sizeof count);
          continue;
        }
        if (tag == kListenerTag) {
          if (accepting && !closed && !AcceptSome()) StopAccepting();
          continue;
        }
        if (accepting && !closed) Peek(static_cast<int>(tag), events[i].events);
      }
      ExpireOverdue();
    }
    StopAccepting();
  }

  // Takes no more connections: the listener leaves the loop, those being
  // classified are closed, and Close() may go on.
  void StopAccepting() {
    if (!accepting) return;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    DropAll();
    std::lock_guard lock(accept_mu);
    accepting = false;
    accept_cv.notify_all();
  }

  void Hand(int fd, const FdHandler& handler) {
    // A handler that throws has taken the descriptor, so it is not closed here.
    try {
      handler(fd);
    } catch (const std::exception& e) {
      Report(gofmt::Sprintf("connection handler failed: %s", e.what()));
    } catch (...) {
      Report("connection handler failed");
    }
  }

  // Takes what waits on the listener, a batch at a time so that the
  // connections already waiting are read in between. False when the
  // listener itself failed.
  bool AcceptSome() {
    for (int i = 0; i < 64 && !closed; ++i) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Admit(fd);
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return true;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Nothing to accept with: those waiting still get classified (and
        // free descriptors) in the meantime.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
      }
      if (FatalAcceptError(err)) {
        StopAccepting();
        Fatal(err);
        return false;
      }
    }
    return true;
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

  void Admit(int fd) {
    if (options.max_sniffing == 0) {
      ::close(fd);
      return Report("connection closed: too many connections being classified");
    }
    std::string peer = http::PeerHost(fd);
    if (options.max_sniffing_per_peer > 0 && !(options.unbounded_peer && options.unbounded_peer(peer))) {
      if (auto it = per_peer.find(peer); it != per_peer.end() && it->second >= options.max_sniffing_per_peer) {
        auto oldest = std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.peer == peer; });
        if (oldest != waiting.end()) Drop(oldest, "connection closed: too many connections being classified from one address");
      }
    }
    if (waiting.size() >= options.max_sniffing) Drop(waiting.begin(), "connection closed: too many connections being classified");
    epoll_event ev{EPOLLIN | EPOLLRDHUP | EPOLLET, {.u64 = static_cast<uint64_t>(fd)}};
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      return Report(gofmt::Sprintf("connection closed: %s", std::strerror(errno)));
    }
    ++per_peer[peer];
    waiting.push_back(Waiting{fd, std::move(peer), Clock::now() + options.sniff_timeout});
    by_fd[fd] = std::prev(waiting.end());
    Peek(fd, 0);  // the first bytes may have come with the handshake
  }

  // Removes a waiting connection from the tables; its descriptor stays open.
  void Forget(std::list<Waiting>::iterator it) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->fd, nullptr);
    by_fd.erase(it->fd);
    if (auto p = per_peer.find(it->peer); p != per_peer.end() && --p->second == 0) per_peer.erase(p);
    waiting.erase(it);
  }

  void Drop(std::list<Waiting>::iterator it, std::string_view why) {
    const int fd = it->fd;
    Forget(it);
    ::close(fd);
    Report(why);
  }

  void DropAll() {
    while (!waiting.empty()) {
      const int fd = waiting.front().fd;
      Forget(waiting.begin());
      ::close(fd);
    }
  }

  void ExpireOverdue() {
    const auto now = Clock::now();
    while (!waiting.empty() && waiting.front().deadline <= now) {
      Drop(waiting.begin(), "connection closed: no protocol within the sniff timeout");
    }
  }

  // Peeks at what has come; hands the connection over once it decides.
  // Events are edge-triggered: an undecided prefix waits for more bytes,
  // unless the client has ended its side (`events` says so), for then no
  // more come and no later event would tell.
  void Peek(int fd, uint32_t events) {
    auto it = by_fd.find(fd);
    if (it == by_fd.end()) return;  // dropped earlier in this batch
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return Drop(it->second, "connection closed: no protocol matched");
    const Protocol proto = ClassifyPrefix(std::string_view(buf, static_cast<size_t>(n)));
    if (proto == Protocol::kNeedMore) {
      if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
      return Drop(it->second, "connection closed: no protocol matched");
    }
    const FdHandler* to = proto == Protocol::kHttp2 && grpc  ? &grpc
                          : proto == Protocol::kHttp1 && http ? &http
                                                              : nullptr;
    if (to == nullptr) return Drop(it->second, "connection closed: no protocol matched");
    Forget(it->second);
    Hand(fd, *to);
  }
};

PortMux::PortMux(PortMuxOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

PortMux::~PortMux() {
  Close();
  impl_->stopping = true;
  if (impl_->wake_fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
  }
  if (impl_->acceptor.joinable() && impl_->acceptor.get_id() != std::this_thread::get_id()) impl_->acceptor.join();
}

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
  int fd = ::socket(chosen->ai_family, chosen->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, chosen->ai_protocol);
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
  if (::bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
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
  if (impl_->listen_fd < 0 || impl_->acceptor.joinable() || impl_->closed) return;
  if (!impl_->InitLoop()) {
    impl_->Fatal(errno);
    return;
  }
  impl_->acceptor = std::jthread([impl = impl_] { impl->Loop(); });
}

void PortMux::Close() {
  if (impl_->closed.exchange(true)) return;
  if (impl_->wake_fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
  }
  // The accepting thread closes the connections still waiting and says so.
  if (impl_->acceptor.joinable() && impl_->acceptor.get_id() != std::this_thread::get_id()) {
    std::unique_lock lock(impl_->accept_mu);
    impl_->accept_cv.wait(lock, [&] { return !impl_->accepting; });
  }
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
}

}  // namespace orvane::rpc
