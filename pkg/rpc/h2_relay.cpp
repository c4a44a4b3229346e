#include "pkg/rpc/h2_relay.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace orvane::rpc {
namespace {

// A direction's buffer: room for a few of gRPC's frames (16 KiB each by
// default) per read, small enough for thousands of idle connections.
constexpr size_t kBufferSize = 32 * 1024;
// How long a closed client has to read our last frames before its socket
// is closed under it.
constexpr std::chrono::seconds kLinger{1};

// GOAWAY on stream 0: the last stream the client opened, ENHANCE_YOUR_CALM
// and the reason as debug data.
std::string GoAwayFrame(uint32_t last_stream, std::string_view reason) {
  const size_t len = 8 + reason.size();
  std::string f;
  f.reserve(h2::kFrameHeaderSize + len);
  f += static_cast<char>((len >> 16) & 0xff);
  f += static_cast<char>((len >> 8) & 0xff);
  f += static_cast<char>(len & 0xff);
  f += static_cast<char>(h2::kGoAway);
  f += '\0';
  f.append(4, '\0');
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((last_stream >> shift) & 0xff);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((h2::kEnhanceYourCalm >> shift) & 0xff);
  f += reason;
  return f;
}

bool Again(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

uint64_t SocketIdOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

struct RelayedPeer {
  uint64_t inode;
  std::string address;
};

std::mutex peers_mu;
std::unordered_map<int, RelayedPeer>& Peers() {
  static auto* peers = new std::unordered_map<int, RelayedPeer>();
  return *peers;
}

}  // namespace

H2Relay::H2Relay(int client_fd, int server_fd, H2StreamBounds bounds, std::shared_ptr<H2PeerResets> peer)
    : watch_(bounds, std::move(peer)) {
  client_.fd = client_fd;
  server_.fd = server_fd;
}

H2Relay::~H2Relay() {
  for (int fd : {client_.fd, server_.fd}) {
    if (fd >= 0) ::close(fd);
  }
}

void H2Relay::Ready(int fd, uint32_t events) {
  Side& side = fd == client_.fd ? client_ : server_;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) side.readable = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) side.writable = true;
}

bool H2Relay::WriteSome(Side& to, Buffer& buf) {
  while (!buf.empty()) {
    const size_t want = buf.end - buf.begin;
    const ssize_t n = ::send(to.fd, buf.data.get() + buf.begin, want, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (Again(errno)) {
        to.writable = false;
        return true;
      }
      return false;
    }
    buf.begin += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) {
      to.writable = false;
      return true;
    }
  }
  buf.begin = buf.end = 0;
  return true;
}

bool H2Relay::PumpToServer(Clock::time_point now) {
  for (;;) {
    if (!to_server_.empty()) {
      if (server_.shut) {
        to_server_.begin = to_server_.end = 0;
      } else {
        if (!server_.writable) return true;
        if (!WriteSome(server_, to_server_)) return false;
        if (!to_server_.empty()) return true;
      }
    }
    if (client_.eof || !client_.readable) break;
    if (!to_server_.data) to_server_.data = std::make_unique<char[]>(kBufferSize);
    const ssize_t n = ::recv(client_.fd, to_server_.data.get(), kBufferSize, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (Again(errno)) {
        client_.readable = false;
        break;
      }
      return false;
    }
    if (n == 0) {
      client_.eof = true;
      break;
    }
    if (static_cast<size_t>(n) < kBufferSize) client_.readable = false;
    // Once refused, what the client sends is read only to be dropped.
    if (refused_ || server_.shut) continue;
    const auto verdict = watch_.FromClient(std::string_view(to_server_.data.get(), static_cast<size_t>(n)), now);
    if (verdict != H2StreamWatch::Verdict::kPass) {
      Refuse(verdict, now);  // the frames past the bound never reach gRPC
      continue;
    }
    to_server_.end = static_cast<size_t>(n);
  }
  if (client_.eof && to_server_.empty() && !server_.shut) {
    ::shutdown(server_.fd, SHUT_WR);  // gRPC reads the end and closes its side
    server_.shut = true;
  }
  return true;
}

bool H2Relay::PumpToClient() {
  for (;;) {
    if (!to_client_.empty()) {
      if (client_.shut) {
        to_client_.begin = to_client_.end = 0;
      } else {
        if (!client_.writable) return true;
        if (!WriteSome(client_, to_client_)) return false;
        if (!to_client_.empty()) return true;
      }
    }
    if (goaway_sent_ < goaway_.size()) {
      if (!client_.writable) return true;
      const ssize_t n = ::send(client_.fd, goaway_.data() + goaway_sent_, goaway_.size() - goaway_sent_, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && Again(errno)) {
        client_.writable = false;
        return true;
      }
      if (n < 0) return false;
      goaway_sent_ += static_cast<size_t>(n);
      continue;
    }
    if (refused_ && !server_.eof && watch_.server_at_boundary()) {
      GoAway();
      continue;
    }
    if (server_.eof || !server_.readable) break;
    // Once refused, gRPC's bytes are passed on only up to the end of the
    // frame under way, so that the GOAWAY follows a whole frame.
    const size_t want = refused_ ? std::min(kBufferSize, watch_.server_until_boundary()) : kBufferSize;
    if (!to_client_.data) to_client_.data = std::make_unique<char[]>(kBufferSize);
    const ssize_t n = ::recv(server_.fd, to_client_.data.get(), want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (Again(errno)) {
        server_.readable = false;
        break;
      }
      server_.eof = true;  // gRPC's side broke: the client gets what came and an end
      break;
    }
    if (n == 0) {
      server_.eof = true;
      break;
    }
    if (static_cast<size_t>(n) < want) server_.readable = false;
    watch_.FromServer(std::string_view(to_client_.data.get(), static_cast<size_t>(n)));
    to_client_.end = static_cast<size_t>(n);
  }
  return true;
}

void H2Relay::Refuse(H2StreamWatch::Verdict why, Clock::time_point now) {
  refused_ = true;
  closed_for_ = H2StreamWatch::Reason(why);
  deadline_ = std::min(deadline_, now + kLinger);
  // Else the rest of the frame gRPC is writing is awaited (PumpToClient); a
  // gRPC side that ended within a frame leaves the client without GOAWAY.
  if (watch_.server_at_boundary() && !client_.shut) GoAway();
  if (server_.eof) CloseServer();
}

void H2Relay::GoAway() {
  CloseServer();
  goaway_ = GoAwayFrame(watch_.last_client_stream(), closed_for_);
}

void H2Relay::CloseServer() {
  // Shut, not closed: the descriptor stays the relay's until it ends, so its
  // number is not taken by another connection meanwhile. gRPC reads the end
  // and ends the connection's calls.
  if (server_.fd >= 0) ::shutdown(server_.fd, SHUT_RDWR);
  server_.shut = true;
  server_.eof = true;
}

bool H2Relay::Pump(Clock::time_point now) {
  if (failed_) return false;
  if (!PumpToServer(now) || !PumpToClient()) {
    failed_ = true;
    return false;
  }
  // gRPC's side has ended and everything it sent is out: our writing ends
  // too, and the client has a moment to read it and close.
  if (server_.eof && to_client_.empty() && goaway_sent_ >= goaway_.size() && !client_.shut) {
    ::shutdown(client_.fd, SHUT_WR);
    client_.shut = true;
    deadline_ = std::min(deadline_, now + kLinger);
  }
  if (client_.shut && (client_.eof || now >= deadline_)) return false;
  if (now >= deadline_) return false;
  return true;
}

std::string RelayedPeerAddress(int fd) {
  if (fd < 0) return {};
  std::string address;
  uint64_t inode = 0;
  {
    std::lock_guard lock(peers_mu);
    auto it = Peers().find(fd);
    if (it == Peers().end()) return {};
    address = it->second.address;
    inode = it->second.inode;
  }
  // The number may since have been given to another socket.
  return SocketIdOf(fd) == inode ? address : std::string();
}

uint64_t RememberRelayedPeer(int grpc_fd, std::string address) {
  const uint64_t inode = SocketIdOf(grpc_fd);
  std::lock_guard lock(peers_mu);
  Peers()[grpc_fd] = RelayedPeer{inode, std::move(address)};
  return inode;
}

void ForgetRelayedPeer(int grpc_fd, uint64_t inode) {
  std::lock_guard lock(peers_mu);
  // gRPC may have closed the descriptor and a later relay taken its number.
  if (auto it = Peers().find(grpc_fd); it != Peers().end() && it->second.inode == inode) Peers().erase(it);
}

}  // namespace orvane::rpc
