// Serving a connection in another protocol (connection_protocol.h): the
// link its protocol is given, and reading for it.

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "pkg/http/server_impl.h"

namespace orvane::http {

using namespace server_internal;

namespace {

class SlotLink final : public ProtocolLink {
 public:
  SlotLink(std::shared_ptr<Server::Impl> server, ConnectionSlot& c, uint32_t tag)
      : server_(std::move(server)), c_(c), tag_(tag), fd_(c.fd), remote_(c.remote) {}

  int fd() const override { return fd_; }
  const std::string& remote() const override { return remote_; }

  void WantEvent() override {
    // Edge-triggered: adding EPOLLOUT reports the socket's room now, and
    // again each time it comes back after a short write.
    epoll_event ev{kConnectionEvents | EPOLLOUT, {.u64 = EventData(tag_, c_.index)}};
    ::epoll_ctl(server_->epoll_fd, EPOLL_CTL_MOD, fd_, &ev);
  }

  void RunCall(std::function<void()> work) override {
    LoopThread* thread = CurrentLoopThread();
    if (thread == nullptr) return work();
    if (!server_->options.serve_on_fibers) return server_->RunCallOn(*thread, work);
    thread->fibers.StartLater([server = server_, thread, work = std::move(work)] { server->RunCallOn(*thread, work); });
  }

  bool stopping() const override { return server_->stopping.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Server::Impl> server_;
  ConnectionSlot& c_;  // slots outlive the server's connections
  const uint32_t tag_;
  const int fd_;
  const std::string remote_;
};

}  // namespace

std::shared_ptr<ProtocolLink> Server::Impl::MakeProtocolLink(ConnectionSlot& c, uint32_t tag) {
  return std::make_shared<SlotLink>(shared_from_this(), c, tag);
}

Server::Impl::Progress Server::Impl::AdvanceProtocol(ConnectionSlot& c, char* buf, bool read_to_end) {
  const ssize_t n = ::recv(c.fd, buf, kReadBuffer, 0);
  if (n < 0 && errno == EINTR) return Progress::kMore;
  // The client's end (or a failed socket) ends the connection at once,
  // whatever its calls still do: they find it closed when they answer.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    Close(c);
    return Progress::kClosed;
  }
  const std::string_view bytes = n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : std::string_view();
  if (!c.proto->Received(bytes)) {
    StartLingering(c);
    return Progress::kMore;
  }
  c.busy = c.proto->Busy();
  return n == static_cast<ssize_t>(kReadBuffer) || (read_to_end && n > 0) ? Progress::kMore : Progress::kWait;
}

}  // namespace orvane::http
