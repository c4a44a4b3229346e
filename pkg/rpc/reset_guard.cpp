#include "pkg/rpc/reset_guard.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <string>

namespace orvane::rpc {
namespace {

constexpr std::chrono::seconds kWindow{1};

uint64_t InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// GOAWAY (type 7) on stream 0: the last stream id the client may count as
// seen (all: its calls were answered or reset), ENHANCE_YOUR_CALM (11), and
// a short reason as debug data.
std::string GoAwayFrame() {
  static constexpr std::string_view kDebug = "too many reset streams";
  const size_t len = 8 + kDebug.size();
  std::string f;
  f += static_cast<char>(0);
  f += static_cast<char>(0);
  f += static_cast<char>(len);
  f += static_cast<char>(7);
  f += static_cast<char>(0);
  f.append(4, '\0');
  f += "\x7f\xff\xff\xff";
  f += std::string_view("\0\0\0\x0b", 4);
  f += kDebug;
  return f;
}

}  // namespace

ResetGuard::ResetGuard(size_t max_per_second, std::function<void(std::string_view)> on_close)
    : max_per_second_(max_per_second), on_close_(std::move(on_close)) {}

int ResetGuard::DescriptorOf(std::string_view peer) {
  if (!peer.starts_with("fd:")) return -1;
  int fd = -1;
  const char* end = peer.data() + peer.size();
  auto [p, ec] = std::from_chars(peer.data() + 3, end, fd);
  return ec == std::errc() && p == end && fd >= 0 ? fd : -1;
}

void ResetGuard::Track(int fd) {
  if (max_per_second_ == 0 || fd < 0) return;
  const uint64_t inode = InodeOf(fd);
  std::lock_guard lock(mu_);
  by_fd_[fd] = Entry{inode};
}

void ResetGuard::Reset(std::string_view peer, Clock::time_point now) {
  if (max_per_second_ == 0) return;
  const int fd = DescriptorOf(peer);
  if (fd < 0) return;
  {
    std::lock_guard lock(mu_);
    auto it = by_fd_.find(fd);
    if (it == by_fd_.end() || it->second.closing) return;
    Entry& e = it->second;
    if (now - e.window >= kWindow) {
      e.window = now;
      e.count = 0;
    }
    if (++e.count <= max_per_second_) return;
    // The descriptor must still be that connection's: gRPC may have closed
    // it and a new connection taken its number since the call began.
    if (InodeOf(fd) != e.inode) {
      by_fd_.erase(it);
      return;
    }
    e.closing = true;
    ++closed_;
    const std::string goaway = GoAwayFrame();
    (void)::send(fd, goaway.data(), goaway.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // gRPC sees the socket end, ends the connection's calls and closes its
    // descriptor; a later connection on that number is tracked anew.
    ::shutdown(fd, SHUT_RDWR);
  }
  if (on_close_) {
    try {
      on_close_(peer);
    } catch (...) {
    }
  }
}

size_t ResetGuard::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace orvane::rpc
