// Carries one HTTP/2 connection between its client and the gRPC server,
// which serves the other end of a local socket pair, judging the client by
// the frame headers as they pass (h2_stream_bounds.h). gRPC 1.51 begins a
// call for every stream a client opens, reset or not, and queues what its
// threads have not taken without a bound; the relay closes a connection
// that passes its bounds before gRPC reads the frames that did: it sends
// the client GOAWAY(ENHANCE_YOUR_CALM) after the last whole frame gRPC
// wrote and closes the connection, and gRPC ends the connection's calls.
//
// The port multiplexer runs every relay on its one thread (port_mux.h):
// the relay never blocks, it reads and writes what the sockets take when
// they say they are ready. One buffer per direction; bytes are scanned in
// place, never copied elsewhere, and a full buffer stops reading from its
// side until the other takes what it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/rpc/h2_stream_bounds.h"

namespace orvane::rpc {

class H2Relay {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes both descriptors (non-blocking): the client's connection and this
  // side of the pair whose other end gRPC serves.
  // `peer`: the resets shared with the other connections of the client's address.
  H2Relay(int client_fd, int server_fd, H2StreamBounds bounds, std::shared_ptr<H2PeerResets> peer = nullptr);
  ~H2Relay();  // closes what is still open
  H2Relay(const H2Relay&) = delete;
  H2Relay& operator=(const H2Relay&) = delete;

  int client_fd() const { return client_.fd; }
  int server_fd() const { return server_.fd; }

  // A readiness event (EPOLLIN, EPOLLOUT...) on one of the two descriptors.
  void Ready(int fd, uint32_t events);
  // Moves what the sockets take. False once the relay is done: both sides
  // ended, a socket failed, or the client is closed and its time to read our
  // GOAWAY is over. Then it may be destroyed.
  bool Pump(Clock::time_point now = Clock::now());
  // When Pump() should run again without an event (a closing relay's end);
  // Clock::time_point::max() for never.
  Clock::time_point deadline() const { return deadline_; }
  // Whether a write to `fd` waits for room (then EPOLLOUT is worth
  // watching; otherwise its edges would only wake the loop for nothing).
  bool waits_for_room(int fd) const {
    const Side& side = fd == client_.fd ? client_ : server_;
    return !side.writable;
  }
  // Why the client was closed, empty while it was not.
  std::string_view closed_for() const { return closed_for_; }

 private:
  struct Side {
    int fd = -1;
    bool readable = true;
    bool writable = true;
    bool eof = false;       // read returned 0
    bool shut = false;      // our writing to it is ended (shutdown SHUT_WR or closed)
  };
  // Bytes read from one side, waiting to be written to the other.
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t begin = 0;
    size_t end = 0;
    bool empty() const { return begin == end; }
  };

  bool PumpToServer(Clock::time_point now);
  bool PumpToClient();
  void Refuse(H2StreamWatch::Verdict why, Clock::time_point now);
  void GoAway();
  void CloseServer();
  static bool WriteSome(Side& to, Buffer& buf);

  Side client_;
  Side server_;
  Buffer to_server_;
  Buffer to_client_;
  H2StreamWatch watch_;
  std::string goaway_;  // written to the client after to_client_
  size_t goaway_sent_ = 0;
  bool refused_ = false;
  bool failed_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string closed_for_;
};

// The client address of a gRPC connection the multiplexer relays, by the
// descriptor gRPC serves it on ("fd:N" in its peer names); empty for any
// other descriptor.
std::string RelayedPeerAddress(int fd);
// Called by the multiplexer for each relay it makes and ends.
// Remember returns what tells this socket from a later one on the same
// number, for Forget.
uint64_t RememberRelayedPeer(int grpc_fd, std::string address);
void ForgetRelayedPeer(int grpc_fd, uint64_t socket_id);

}  // namespace orvane::rpc
