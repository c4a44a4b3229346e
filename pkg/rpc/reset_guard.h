// Closes a gRPC connection whose client resets streams faster than a bound.
//
// HTTP/2 lets a client cancel a stream (RST_STREAM) right after opening it.
// The transport forgets such a stream at once, so it no longer counts
// against SETTINGS_MAX_CONCURRENT_STREAMS, while the server still starts a
// call for it: a client that opens and resets streams in a loop has the
// server start calls without end, within its stream limit all the while.
// gRPC 1.51 has no bound of its own on that, nor a way to close one
// connection of a server, so the server tells this guard of every call it
// sees end early (one that arrives without its message, or is cancelled
// while it waits or runs), and the guard closes a connection that has more
// than `max_per_second` of them within one second: it writes a GOAWAY frame
// (ENHANCE_YOUR_CALM) to the socket and shuts the socket down, after which
// gRPC ends the connection's calls and closes it.
//
// The GOAWAY is written beside gRPC's own output: a client may see it after
// a frame gRPC had only partly written (it is closed either way). Counting
// costs nothing for calls that end normally; only early ends are counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::rpc {

class ResetGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // 0: no bound (nothing is counted). `on_close` hears of each connection
  // closed (its gRPC peer name); it runs under no lock of the guard's.
  explicit ResetGuard(size_t max_per_second, std::function<void(std::string_view)> on_close = nullptr);
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

  // A connection just handed to gRPC on descriptor `fd`.
  void Track(int fd);
  // A call on the connection gRPC names `peer` (ServerContext::peer()) ended
  // before its answer. `now` for tests.
  void Reset(std::string_view peer, Clock::time_point now = Clock::now());

  // Connections closed so far.
  size_t closed() const;

  // The descriptor in a peer name gRPC gives a connection added from a
  // descriptor ("fd:12"); -1 for any other.
  static int DescriptorOf(std::string_view peer);

 private:
  struct Entry {
    uint64_t inode = 0;  // tells this connection from a later one on the same descriptor
    Clock::time_point window{};
    size_t count = 0;
    bool closing = false;
  };

  const size_t max_per_second_;
  const std::function<void(std::string_view)> on_close_;
  mutable std::mutex mu_;
  std::unordered_map<int, Entry> by_fd_;
  size_t closed_ = 0;
};

}  // namespace orvane::rpc
