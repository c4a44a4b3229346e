// Serving one connection: taking it into the table, reading and parsing its
// requests, running the handler, refusing and lingering, time-outs, closing.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/blocking_hint.h"
#include "pkg/base/gofmt.h"
#include "pkg/http/connection_writer.h"
#include "pkg/http/peer_address.h"
#include "pkg/http/server_impl.h"

namespace orvane::http {

using namespace server_internal;

namespace {

std::string_view RefusalText(int status) {
  switch (status) {
    case 408: return "timed out reading the request header";
    case 413: return "request body too large";
    case 431: return "request header fields too large";
    case 500: return "internal server error";
    case 505: return "HTTP version not supported";
    default: return "malformed HTTP request";
  }
}

// Answers a connection over the limit without blocking.
void RefuseBusy(int fd) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 20\r\n\r\nserver is too busy\r\n";
  (void)::send(fd, kReply.data(), kReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

bool Server::Impl::PeerFull(const std::string& peer, PeerCounts::const_iterator counted) const {
  if (options.max_connections_per_peer == 0 || counted == per_peer.end()) return false;
  if (counted->second < options.max_connections_per_peer) return false;
  return !(options.unbounded_peer && options.unbounded_peer(peer));
}

ConnectionSlot* Server::Impl::ClaimSlot(const std::string& peer) {
  if (live >= capacity) return nullptr;
  auto counted = per_peer.find(peer);
  if (PeerFull(peer, counted)) return nullptr;
  uint32_t index;
  if (!free_slots.empty()) {
    index = free_slots.back();
    free_slots.pop_back();
  } else {
    index = static_cast<uint32_t>(used_slots++);
  }
  ConnectionSlot* c = table[index].load(std::memory_order_relaxed);
  if (c == nullptr) {
    c = new ConnectionSlot(index);
    table[index].store(c, std::memory_order_release);
  }
  ++live;
  if (counted != per_peer.end()) ++counted->second;
  else per_peer.emplace(peer, 1);
  return c;
}

ConnectionSlot* Server::Impl::LongestIdle(const std::string* peer) const {
  ConnectionSlot* best = nullptr;
  int64_t best_since = 0;
  for (size_t i = 0; i < used_slots; ++i) {
    ConnectionSlot* c = table[i].load(std::memory_order_relaxed);
    if (c == nullptr || !c->live) continue;
    const int64_t since = c->idle_since_ns.load(std::memory_order_relaxed);
    if (since == 0 || (best != nullptr && since >= best_since)) continue;
    if (peer != nullptr && c->peer != *peer) continue;
    best = c;
    best_since = since;
  }
  return best;
}

bool Server::Impl::Evict(ConnectionSlot& c) {
  if (!c.TryTake()) return false;  // being served: not idle any more
  // Owned now: the mark read is the last owner's.
  if (c.idle_since_ns.load(std::memory_order_relaxed) == 0) {
    ReleaseOrHandOver(c);
    return false;
  }
  Close(c);
  return true;
}

void Server::Impl::AddConnection(int fd, std::string initial, ProtocolFactory* protocol) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly off TCP
  std::string peer = PeerHost(fd);
  ConnectionSlot* c = nullptr;
  uint32_t tag = 0;
  // At a bound, idle kept-alive connections make room: the peer's own when
  // its bound is reached, anyone's when the server is full. A few tries, as
  // one chosen may wake up before it is closed.
  for (int attempt = 0; attempt < 4 && c == nullptr; ++attempt) {
    ConnectionSlot* idle = nullptr;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      c = ClaimSlot(peer);
      if (c != nullptr) {
        tag = c->Claim();
        c->fd = fd;
        c->live = true;
        c->peer = peer;
        break;
      }
      // The peer's own idle ones when it is at its bound, else anyone's.
      idle = LongestIdle(PeerFull(peer, per_peer.find(peer)) ? &peer : nullptr);
    }
    if (idle == nullptr) break;
    Evict(*idle);
  }
  if (c == nullptr) {
    RefuseBusy(fd);
    ReportError("connection refused: too many connections");
    return;
  }
  EnsureStarted();
  const auto now = Clock::now();
  c->busy = false;
  c->forced = false;
  c->idle_since_ns.store(0, std::memory_order_relaxed);
  c->registered = false;
  c->first = true;
  c->lingering = false;
  c->sent_continue = false;
  c->drained = 0;
  c->pending = std::move(initial);
  c->reader.reset();
  c->remote = PeerAddress(fd);
  c->proto.reset();
  if (protocol != nullptr) {
    try {
      c->proto = (*protocol)(MakeProtocolLink(*c, tag));
    } catch (...) {
    }
    if (!c->proto) {
      ReportError("connection failed: no protocol");
      return Close(*c);
    }
  }
  // The first request's header is due counting from the hand-over.
  c->header_deadline = now + options.header_timeout;
  c->deadline_ns.store(Nanos(c->header_deadline), std::memory_order_relaxed);
  if (!c->pending.empty()) return HandOver(*c);  // it may hold a whole request
  epoll_event ev{kConnectionEvents, {.u64 = EventData(tag, c->index)}};
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ReportError(gofmt::Sprintf("connection failed: %s", std::strerror(errno)));
    return Close(*c);
  }
  c->registered = true;
  ReleaseOrHandOver(*c);
}

void Server::Impl::Close(ConnectionSlot& c) {
  if (c.proto) {
    // Its calls stop touching the socket before the descriptor goes.
    std::shared_ptr<ConnectionProtocol> proto = std::move(c.proto);
    try {
      proto->Closed();
    } catch (...) {
    }
  }
  c.pending.clear();
  c.pending.shrink_to_fit();
  c.reader.reset();
  int fd;
  {
    // Forget the descriptor before closing it, so Shutdown() never touches
    // a number the system has handed out again.
    std::lock_guard lock(mu);
    fd = c.fd;
    c.fd = -1;
    c.live = false;
    // Ended with its request unfinished after Shutdown() cut it off.
    if (c.forced && c.busy) cut_requests = true;
    c.Retire();
    free_slots.push_back(c.index);
    --live;
    if (auto counted = per_peer.find(c.peer); counted != per_peer.end() && --counted->second == 0) {
      per_peer.erase(counted);
    }
    cv.notify_all();
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

namespace {

// A read buffer of the thread's, the connection's while it is served.
class ReadBuffer {
 public:
  static constexpr size_t kKept = 16;
  explicit ReadBuffer(LoopThread& thread) : thread_(thread) {
    if (thread.spare_buffers.empty()) {
      buf_.reset(new char[kReadBuffer]);
    } else {
      buf_ = std::move(thread.spare_buffers.back());
      thread.spare_buffers.pop_back();
    }
  }
  ~ReadBuffer() {
    if (thread_.spare_buffers.size() < kKept) thread_.spare_buffers.push_back(std::move(buf_));
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  char* get() const { return buf_.get(); }

 private:
  LoopThread& thread_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

void Server::Impl::Serve(ConnectionSlot& c, LoopThread& thread, bool read_to_end) {
  const uint32_t tag = c.tag();
  try {
    // Its own: a handler that parks leaves the rest of the input it was read with here.
    ReadBuffer buf(thread);
    for (;;) {
      const Progress progress = Advance(c, thread, buf.get(), read_to_end);
      if (progress == Progress::kClosed) return;
      if (progress == Progress::kMore) continue;  // the read filled the buffer: read on
      if (stopping && !c.busy) return Close(c);
      if (!Arm(c, tag)) return Close(c);
      if (c.Release()) return;
      // An event came while this thread read: what it brought is not known
      // (the client's last bytes and its end may have come together, and no
      // later event tells of the end), so the socket is read until empty.
      read_to_end = true;
    }
  } catch (const std::exception& e) {
    ReportError(gofmt::Sprintf("connection failed: %s", e.what()));
  } catch (...) {
    ReportError("connection failed");
  }
  // Still this connection's owner (nothing above throws once it is closed).
  if (c.tag() == tag) Close(c);
}

bool Server::Impl::Arm(ConnectionSlot& c, uint32_t tag) {
  Clock::time_point due;
  int64_t idle_since_ns = 0;
  if (c.lingering) {
    due = c.linger_deadline;
  } else if (c.proto) {
    // Any activity puts the idle time off; calls under way keep it from
    // counting as idle at all (Expire asks the protocol).
    due = Clock::now() + options.idle_timeout;
    if (!c.busy) idle_since_ns = std::max<int64_t>(Nanos(Clock::now()), 1);
  } else if (c.reader && c.reader->state() == RequestReader::State::kBody) {
    due = Clock::now() + options.stall_timeout;
    if (options.min_body_rate > 0) {
      // What has come buys time at the minimum rate, after the grace.
      const auto earned = std::chrono::microseconds(static_cast<int64_t>(
          std::min<size_t>(c.body_bytes, SIZE_MAX / 1000000) * 1000000 / options.min_body_rate));
      due = std::min(due, c.body_since + options.body_rate_grace + earned);
    }
  } else if (c.reader || c.first) {
    due = c.header_deadline;
  } else {
    due = c.idle_since + options.idle_timeout;
    idle_since_ns = std::max<int64_t>(Nanos(c.idle_since), 1);
  }
  c.deadline_ns.store(Nanos(due), std::memory_order_relaxed);
  c.idle_since_ns.store(idle_since_ns, std::memory_order_relaxed);
  if (c.registered) return true;
  epoll_event ev{kConnectionEvents, {.u64 = EventData(tag, c.index)}};
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev) != 0) return false;
  c.registered = true;
  return true;
}

Server::Impl::Progress Server::Impl::Advance(ConnectionSlot& c, LoopThread& thread, char* buf, bool read_to_end) {
  if (c.lingering) return Drain(c, buf) ? Progress::kWait : Progress::kClosed;
  if (c.proto) return AdvanceProtocol(c, buf, read_to_end);
  std::string_view input = c.pending;
  ssize_t n = ::recv(c.fd, buf, kReadBuffer, 0);
  if (n < 0 && errno == EINTR) return Progress::kMore;
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    Close(c);
    return Progress::kClosed;
  }
  if (n > 0) {
    if (c.pending.empty()) {
      // The common case: parsed straight from the buffer, only a rest kept.
      input = std::string_view(buf, static_cast<size_t>(n));
      // The first bytes of a later request: its header is due from now.
      if (!c.reader && !c.first) c.header_deadline = Clock::now() + options.header_timeout;
    } else {
      c.pending.append(buf, static_cast<size_t>(n));
      input = c.pending;
    }
  }
  size_t used = 0;
  if (!ServeInput(c, thread, input, used)) return Progress::kClosed;
  if (c.lingering) c.pending.clear();
  else if (!c.pending.empty() && input.data() == c.pending.data()) c.pending.erase(0, used);
  else c.pending.assign(input.substr(used));
  const bool more = n == static_cast<ssize_t>(kReadBuffer) || (read_to_end && n > 0);
  return more || c.lingering ? Progress::kMore : Progress::kWait;
}

namespace {

// A connection's own work on its loop thread: a handler, or the body limit
// a completed head is judged by (which may verify a token against keys that
// are fetched from another server). Meanwhile the thread counts as held, so
// the timer starts a spare one when the work takes long, and work that says
// it is about to wait hands the thread's other connections on at once.
class ConnectionWork {
 public:
  ConnectionWork(Server::Impl& server, LoopThread& thread, bool holds_thread)
      : server_(server), thread_(thread), holds_thread_(holds_thread), hook_(server, thread), on_wait_(hook_) {
    if (holds_thread_ && thread_.handlers_running++ == 0) {
      thread_.handler_since.store(std::max<int64_t>(Nanos(Clock::now()), 1), std::memory_order_relaxed);
    }
  }
  ~ConnectionWork() { Finish(); }
  // Ends the work's hold on the thread (once).
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (hook_.stepped()) server_.StepBack(thread_);
    if (holds_thread_ && --thread_.handlers_running == 0) thread_.handler_since.store(0, std::memory_order_relaxed);
  }
  ConnectionWork(const ConnectionWork&) = delete;
  ConnectionWork& operator=(const ConnectionWork&) = delete;

 private:
  Server::Impl& server_;
  LoopThread& thread_;
  bool holds_thread_;
  StepAsideHook hook_;
  ScopedBlockingHook on_wait_;
  bool finished_ = false;
};

}  // namespace

bool Server::Impl::ServeInput(ConnectionSlot& c, LoopThread& thread, std::string_view input, size_t& used) {
  for (;;) {
    if (!c.reader) {
      if (used == input.size()) return true;
      c.reader.emplace(limits);
      c.sent_continue = false;
    }
    const bool in_body = c.reader->state() == RequestReader::State::kBody;
    size_t fed = 0;
    if (c.reader->state() == RequestReader::State::kHeader) {
      // The head may complete here, and its body limit be judged.
      ConnectionWork work(*this, thread, !options.serve_on_fibers);
      fed = c.reader->Feed(input.substr(used));
    } else {
      fed = c.reader->Feed(input.substr(used));
    }
    used += fed;
    switch (c.reader->state()) {
      case RequestReader::State::kHeader: return true;
      case RequestReader::State::kBody:
        if (in_body) {
          c.body_bytes += fed;
        } else {
          c.body_since = Clock::now();
          c.body_bytes = 0;
        }
        c.busy = true;
        if (!c.sent_continue && c.reader->expects_continue()) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          FdStream stream(c.fd, options.stall_timeout);
          boost::system::error_code ec;
          size_t sent = 0;
          while (!ec && sent < kContinue.size()) {
            sent += stream.write_some(boost::asio::buffer(kContinue.data() + sent, kContinue.size() - sent), ec);
          }
          if (ec) {
            Close(c);
            return false;
          }
          c.sent_continue = true;
        }
        return true;
      case RequestReader::State::kFailed: {
        const int status = c.reader->failure_status();
        WriteSimple(FdStream(c.fd, options.stall_timeout), status, RefusalText(status));
        StartLingering(c);
        used = input.size();
        return true;
      }
      case RequestReader::State::kDone: break;
    }
    c.busy = true;
    const bool keep_alive = c.reader->keep_alive() && !stopping;
    Request request = c.reader->Take(c.remote);
    c.reader.reset();
    if (!RunHandler(c, thread, request, keep_alive) || stopping) {
      Close(c);
      return false;
    }
    c.busy = false;
    c.first = false;
    c.idle_since = Clock::now();
    // Pipelined bytes: the next request's header is due from now.
    if (used < input.size()) c.header_deadline = c.idle_since + options.header_timeout;
  }
}

StepAsideHook::StepAsideHook(Server::Impl& server, LoopThread& thread) : server_(server), thread_(thread) {}

void StepAsideHook::WillBlock() noexcept {
  try {
    stepped_ = server_.StepAside(thread_);
  } catch (...) {
    // No spare thread: the timer starts one later.
  }
}

void Server::Impl::RunCallOn(LoopThread& thread, const std::function<void()>& work) {
  ConnectionWork hold(*this, thread, !options.serve_on_fibers);
  try {
    work();
  } catch (const std::exception& e) {
    ReportError(gofmt::Sprintf("handler failed: %s", e.what()));
  } catch (...) {
    ReportError("handler failed");
  }
}

bool Server::Impl::RunHandler(ConnectionSlot& c, LoopThread& thread, const Request& request, bool keep_alive) {
  ConnectionWriter writer(FdStream(c.fd, options.stall_timeout), request, keep_alive, stopping, &thread.reply_head);
  // Serving on fibers, the loop marks the thread held while it is away from
  // its wait (MarkHeld): a handler that parks gives the thread back.
  ConnectionWork work(*this, thread, !options.serve_on_fibers);
  try {
    handler(request, writer);
  } catch (const std::exception& e) {
    ReportError(gofmt::Sprintf("handler failed: %s", e.what()));
  } catch (...) {
    ReportError("handler failed");
  }
  writer.Finish();
  work.Finish();
  // A head with huge fields is not worth keeping for the next reply.
  if (thread.reply_head.capacity() > kKeptReplyHead) std::string().swap(thread.reply_head);
  // A response that could not be written leaves the request unfinished.
  return !writer.broken() && writer.keep_alive();
}

void Server::Impl::StartLingering(ConnectionSlot& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.reader.reset();
  c.lingering = true;
  c.busy = false;
  c.drained = 0;
  c.linger_deadline = Clock::now() + kLingerTime;
}

bool Server::Impl::Drain(ConnectionSlot& c, char* buf) {
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, kReadBuffer, 0);
    if (n > 0) {
      c.drained += static_cast<size_t>(n);
      if (c.drained < kLingerBytes) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
    Close(c);
    return false;
  }
}

void Server::Impl::Expire(ConnectionSlot& c) {
  if (c.proto && !c.lingering) {
    // Not idle while its calls run: looked at again an idle time later.
    bool busy = true;
    try {
      busy = c.proto->Busy();
    } catch (...) {
    }
    if (busy) {
      c.deadline_ns.store(Nanos(Clock::now() + options.idle_timeout), std::memory_order_relaxed);
      return ReleaseOrHandOver(c);
    }
    return Close(c);
  }
  if (!c.lingering && c.reader && c.reader->state() == RequestReader::State::kHeader) {
    WriteSimple(FdStream(c.fd), 408, RefusalText(408));  // never waits: the timer serves everyone
    StartLingering(c);
    if (!Arm(c, c.tag())) return Close(c);
    return ReleaseOrHandOver(c);
  }
  Close(c);
}

std::vector<ConnectionSlot*> Server::Impl::LiveConnections() const {
  std::vector<ConnectionSlot*> out;
  std::lock_guard lock(mu);
  out.reserve(live);
  for (size_t i = 0; i < used_slots; ++i) {
    ConnectionSlot* c = table[i].load(std::memory_order_relaxed);
    if (c != nullptr && c->live) out.push_back(c);
  }
  return out;
}

void Server::Impl::Sweep() {
  const int64_t now = Nanos(Clock::now());
  for (ConnectionSlot* c : LiveConnections()) {
    if (c->deadline_ns.load(std::memory_order_relaxed) > now) continue;
    if (!c->TryTake()) continue;
    // Owned now: the deadline read is the last owner's.
    if (c->deadline_ns.load(std::memory_order_relaxed) > now) {
      ReleaseOrHandOver(*c);
      continue;
    }
    Expire(*c);
  }
}

}  // namespace orvane::http
