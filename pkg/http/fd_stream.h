// A blocking byte stream over a connected, non-blocking socket descriptor
// that Beast and Asio can write to (their SyncWriteStream). It owns nothing:
// the connection keeps the descriptor. When the socket takes no more, a write
// waits for room up to the stall limit and fails with timed_out beyond it (at
// once when the limit is zero), so a peer that stops reading cannot hold the
// writer longer than that without taking a byte.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>

namespace orvane::http {

class FdStream {
 public:
  explicit FdStream(int fd, std::chrono::milliseconds stall = {}) : fd_(fd), stall_(stall) {}
  int fd() const { return fd_; }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    iovec iov[16];
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < std::size(iov); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    ec = {};
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      // MSG_NOSIGNAL: a peer that has gone is an error here, not SIGPIPE.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && AwaitRoom()) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
      ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return 0;
    }
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits until the socket takes bytes again; false when the stall limit
  // passed first (errno is then EAGAIN) or the wait failed.
  bool AwaitRoom() const {
    if (stall_.count() <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + stall_;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        errno = EAGAIN;
        return false;
      }
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  std::chrono::milliseconds stall_;
};

}  // namespace orvane::http
