/*
 * Binds the listening socket, hands sockets to the connection table and takes the whole server
 * down in order. The public methods are thin calls into a shared Impl, whose mutex `mu` guards the
 * count of live connections and the slot table. Listen() must succeed before Start() has any
 * effect, while ServeFd() and ServeWith() work without either. Shutdown runs in stages: refuse new
 * connections, drain, cut off, then stop the timer and loop threads, which are needed until the
 * last connection is closed.
 */
#include "pkg/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/gofmt.h"
#include "pkg/http/server_impl.h"

namespace orvane::http {

using namespace server_internal;

// Must not be called from a handler: it waits for `live` to reach 0, which needs that handler to
// return first.
bool Server::Impl::Shutdown(std::chrono::milliseconds grace) {
  // Held for the whole call, so a second caller waits for the first to finish before it gets true.
  std::lock_guard once(shutdown_mu);
  if (shut_down) return true;
  shut_down = true;
  {
    // AddConnection() tests `stopping` under the same mutex before claiming a slot, so no
    // connection can join after this block.
    std::lock_guard lock(mu);
    stopping = true;
  }
  // Wakes a thread accepting; the descriptor is closed when all are gone.
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  // Idle connections are closed at once; busy ones get the grace period.
  for (ConnectionSlot* c : LiveConnections()) {
    // A connection that can't be taken has an owner, which sees `stopping` in Serve() and closes
    // it.
    if (!c->TryTake()) continue;
    if (!c->busy) Close(*c);
    else ReleaseOrHandOver(*c);
  }
  std::unique_lock lock(mu);
  const bool finished = cv.wait_for(lock, grace, [&] { return live == 0; });
  // Connections left now are idle ones still winding down, which lose
  // nothing, or requests still in hand. Those are cut off; whether one was
  // really cut shows when it ends: a response written just before the cut
  // (its connection not yet back to idle) is not.
  for (size_t i = 0; i < used_slots; ++i) {
    ConnectionSlot* c = table[i].load(std::memory_order_relaxed);
    if (c == nullptr || !c->live || c->fd < 0) continue;
    // Close() turns this mark into `cut_requests` if the request is still unfinished by then.
    if (c->busy) c->forced = true;
    ::shutdown(c->fd, SHUT_RDWR);
  }
  // No time limit here: a handler that ignores Stopping() holds Shutdown up.
  cv.wait(lock, [&] { return live == 0; });
  const bool cut = cut_requests;
  lock.unlock();

  {
    std::lock_guard timer_lock(timer_mu);
    stopped = true;
  }
  timer_cv.notify_all();
  if (timer.joinable()) timer.join();
  const uint64_t one = 1;
  if (stop_fd >= 0) (void)!::write(stop_fd, &one, sizeof one);
  {
    std::unique_lock threads_lock(threads_mu);
    threads_cv.wait(threads_lock, [&] { return loop_threads.empty(); });
  }
  if (listen_fd >= 0) {
    ::close(listen_fd);
    listen_fd = -1;
  }
  // With one idle connection left after the grace, `finished` is false but `cut` is too, so the
  // result is true.
  return finished || !cut;
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  impl_->Init();
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Result<void> Server::Listen(const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Only literal addresses are accepted; a name such as "localhost" is not resolved and fails.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Fail(gofmt::Sprintf("listen %s:%d: invalid address", host, port));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, as close() may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return Fail(gofmt::Sprintf("listen tcp %s:%d: %s", host, port, std::strerror(err)));
  }
  // Asks the system for the bound port, since port 0 lets it choose one.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  impl_->listen_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // An earlier socket is replaced only once the new one listens, so a failed call leaves it in
  // place.
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  return Ok();
}

uint16_t Server::port() const { return impl_->listen_fd >= 0 ? impl_->listen_port : 0; }

void Server::Start() {
  auto& impl = *impl_;
  if (impl.listen_fd < 0 || impl.stopping) return;
  impl.EnsureStarted();
  // One-shot: after an event the listener stays silent until re-armed, so one event wakes one
  // thread.
  epoll_event ev{EPOLLIN | EPOLLONESHOT, {.u64 = EventData(0, kListenerIndex)}};
  ::epoll_ctl(impl.epoll_fd, EPOLL_CTL_ADD, impl.listen_fd, &ev);  // a second Start() finds it added
}

void Server::ServeFd(int fd, std::string initial) { impl_->AddConnection(fd, std::move(initial)); }

void Server::ServeWith(int fd, ProtocolFactory factory) { impl_->AddConnection(fd, {}, &factory); }

size_t Server::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live;
}

bool Server::Shutdown(std::chrono::milliseconds grace) { return impl_->Shutdown(grace); }

}  // namespace orvane::http
