#include "pkg/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "pkg/base/gofmt.h"
#include "pkg/http/connection_writer.h"
#include "pkg/http/request_reader.h"

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One accepted connection. Its thread reads requests and runs the handler;
// Shutdown() may shut the socket down underneath it to end a blocked wait.
struct Connection {
  int fd = -1;
  // A request is in hand: from its first body byte (or its complete
  // headers) until its response is written.
  std::atomic<bool> busy{false};
  // Shut down by Shutdown() at the end of the grace period while busy.
  std::atomic<bool> forced{false};
};

// "ip:port" of the peer ("[v6]:port" for IPv6), empty when it has none.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

enum class Fill { kData, kClosed, kTimedOut };

// Waits until `fd` is readable or `deadline` passes (none: no limit), then
// appends what is there to `pending`.
Fill ReadMore(int fd, std::string& pending, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Fill::kTimedOut;
      wait_ms = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fill::kClosed;
    if (r == 0) continue;  // the deadline is checked above
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Fill::kClosed;
    pending.append(buf, static_cast<size_t>(n));
    return Fill::kData;
  }
}

// Waits for the next request on an idle kept-alive connection and reads what
// has come of it into `pending`. When the socket's receive timeout is the
// idle limit (`by_socket`, set once per connection), the wait and the read
// are one blocking recv: a request costs one call to read it and one to
// answer it. An interrupted wait, or a socket without that timeout, polls.
Fill AwaitRequest(int fd, std::string& pending, std::chrono::milliseconds idle, bool by_socket) {
  const auto deadline = Clock::now() + idle;
  if (!by_socket) return ReadMore(fd, pending, deadline);
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) {
    pending.append(buf, static_cast<size_t>(n));
    return Fill::kData;
  }
  if (n == 0) return Fill::kClosed;
  if (errno != EINTR) return errno == EAGAIN || errno == EWOULDBLOCK ? Fill::kTimedOut : Fill::kClosed;
  return ReadMore(fd, pending, deadline);
}

// The idle limit as the socket's receive timeout; false when it cannot be
// one (below a microsecond, which the socket would take as no limit).
bool SetIdleReceiveTimeout(int fd, std::chrono::milliseconds idle) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(idle).count();
  if (us <= 0) return false;
  const timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// After an error reply: stop sending and read off what the client still
// sends for a moment, so that closing with unread bytes does not reset the
// connection before the client has read the reply.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  std::string discard;
  size_t drained = 0;
  while (drained < (1u << 20) && ReadMore(fd, discard, deadline) == Fill::kData) {
    drained += discard.size();
    discard.clear();
  }
}

std::string_view RefusalText(int status) {
  switch (status) {
    case 408: return "timed out reading the request header";
    case 413: return "request body too large";
    case 431: return "request header fields too large";
    case 505: return "HTTP version not supported";
    default: return "malformed HTTP request";
  }
}

// Answers a connection over the limit without blocking and without a thread.
void RefuseBusy(int fd) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 20\r\n\r\nserver is too busy\r\n";
  (void)::send(fd, kReply.data(), kReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions options;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<Connection*, std::shared_ptr<Connection>> connections;
  bool cut_requests = false;  // guarded by mu

  void ReportError(std::string_view what) {
    if (!options.on_error) return;
    try {
      options.on_error(what);
    } catch (...) {
    }
  }

  void Spawn(int fd, std::string initial) {
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    bool full = false;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      full = connections.size() >= options.max_connections;
      if (!full) connections[conn.get()] = conn;
    }
    if (full) {
      RefuseBusy(fd);
      ReportError("connection refused: too many connections");
      return;
    }
    auto self = shared_from_this();
    try {
      std::thread([self, conn, initial = std::move(initial)]() mutable {
        self->ServeConnection(*conn, std::move(initial));
        std::lock_guard lock(self->mu);
        // Ended with its request unfinished after Shutdown() cut it off.
        if (conn->forced && conn->busy) self->cut_requests = true;
        self->connections.erase(conn.get());
        self->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection goes, the server stays.
      {
        std::lock_guard lock(mu);
        connections.erase(conn.get());
        conn->fd = -1;
        cv.notify_all();
      }
      RefuseBusy(fd);
      ReportError("connection refused: no thread available");
    }
  }

  // Whatever happens on the connection stays on it: an exception ends the
  // connection, never the process.
  void ServeConnection(Connection& conn, std::string initial) {
    int fd = conn.fd;
    try {
      ServeRequests(conn, std::move(initial));
    } catch (const std::exception& e) {
      ReportError(gofmt::Sprintf("connection failed: %s", e.what()));
    } catch (...) {
      ReportError("connection failed");
    }
    {
      // Forget the descriptor before closing it, so Shutdown() never touches
      // a number the system has handed out again.
      std::lock_guard lock(mu);
      conn.fd = -1;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void ServeRequests(Connection& conn, std::string pending) {
    const int fd = conn.fd;
    // A peer that takes no byte of a reply for this long ends the write.
    const auto stall_us = std::chrono::duration_cast<std::chrono::microseconds>(options.stall_timeout).count();
    const timeval send_limit{static_cast<time_t>(stall_us / 1000000), static_cast<suseconds_t>(stall_us % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    // Reads that wait with poll() first are not bounded by this: they return at once.
    const bool idle_by_socket = SetIdleReceiveTimeout(fd, options.idle_timeout);
    FdStream stream(fd);
    const std::string remote = PeerAddress(fd);
    const ReadLimits limits{options.max_header_bytes, options.max_body_bytes};
    // The first request's headers are due counting from the hand-over.
    auto header_deadline = Clock::now() + options.header_timeout;
    for (bool first = true; !stopping; first = false) {
      if (!first) {
        // Between requests the connection may idle longer than a request may take.
        if (pending.empty() && AwaitRequest(fd, pending, options.idle_timeout, idle_by_socket) != Fill::kData) return;
        header_deadline = Clock::now() + options.header_timeout;
      }
      RequestReader reader(limits);
      bool sent_continue = false;
      for (;;) {
        pending.erase(0, reader.Feed(pending));
        auto state = reader.state();
        if (state == RequestReader::State::kDone || state == RequestReader::State::kFailed) break;
        std::optional<Clock::time_point> deadline;
        if (state == RequestReader::State::kHeader) {
          deadline = header_deadline;
        } else {
          deadline = Clock::now() + options.stall_timeout;
          conn.busy = true;
          if (!sent_continue && reader.expects_continue()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            beast::error_code ec;
            asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
            if (ec) return;
            sent_continue = true;
          }
        }
        switch (ReadMore(fd, pending, deadline)) {
          case Fill::kData: continue;
          case Fill::kClosed: return;
          case Fill::kTimedOut:
            // Silence from the start is simply closed; a request cut off gets told.
            if (!pending.empty()) {
              WriteSimple(stream, 408, RefusalText(408));
              LingeringClose(fd);
            }
            return;
        }
      }
      if (reader.state() == RequestReader::State::kFailed) {
        WriteSimple(stream, reader.failure_status(), RefusalText(reader.failure_status()));
        LingeringClose(fd);
        return;
      }
      conn.busy = true;
      bool keep_alive = reader.keep_alive() && !stopping;
      Request request = reader.Take(remote);
      ConnectionWriter writer(stream, request, keep_alive, stopping);
      try {
        handler(request, writer);
      } catch (const std::exception& e) {
        ReportError(gofmt::Sprintf("handler failed: %s", e.what()));
      } catch (...) {
        ReportError("handler failed");
      }
      writer.Finish();
      // A response that could not be written leaves the request unfinished.
      if (writer.broken()) return;
      conn.busy = false;
      if (!writer.keep_alive()) return;
    }
  }

  void AcceptLoop() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor->accept(socket, ec);
      if (ec) {
        if (stopping) break;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      Spawn(socket.release(), {});
    }
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Result<void> Server::Listen(const std::string& host, uint16_t port) {
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Fail(gofmt::Sprintf("listen %s:%d: invalid address", host, port));
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  tcp::endpoint ep(address, port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(gofmt::Sprintf("listen tcp %s:%d: %s", host, port, ec.message()));
  impl_->acceptor = std::move(acceptor);
  return Ok();
}

uint16_t Server::port() const {
  if (!impl_->acceptor) return 0;
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Start() {
  if (!impl_->acceptor || impl_->accept_thread.joinable()) return;
  impl_->accept_thread = std::thread([impl = impl_] { impl->AcceptLoop(); });
}

void Server::ServeFd(int fd, std::string initial) { impl_->Spawn(fd, std::move(initial)); }

size_t Server::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  impl.stopping = true;
  if (impl.acceptor) {
    // Wakes the blocked accept(); the acceptor is closed once its thread is gone.
    ::shutdown(impl.acceptor->native_handle(), SHUT_RDWR);
  }
  if (impl.accept_thread.joinable()) impl.accept_thread.join();
  if (impl.acceptor) {
    beast::error_code ec;
    impl.acceptor->close(ec);
  }

  std::unique_lock lock(impl.mu);
  // Idle connections are closed at once; busy ones get the grace period.
  for (auto& [ptr, conn] : impl.connections) {
    if (!conn->busy && conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
  }
  bool finished = impl.cv.wait_for(lock, grace, [&] { return impl.connections.empty(); });
  // Connections left now are idle ones still winding down, which lose
  // nothing, or requests still in hand. Those are cut off; whether one was
  // really cut shows when its thread ends: a response written just before
  // the cut (its thread not yet back to idle) is not.
  for (auto& [ptr, conn] : impl.connections) {
    if (conn->fd < 0) continue;
    if (conn->busy) conn->forced = true;
    ::shutdown(conn->fd, SHUT_RDWR);
  }
  impl.cv.wait(lock, [&] { return impl.connections.empty(); });
  const bool cut = impl.cut_requests;
  impl.cut_requests = false;
  return finished || !cut;
}

}  // namespace orvane::http
