// What one HTTP/2 client may do on one connection before it is closed with
// GOAWAY(ENHANCE_YOUR_CALM), judged from the frame headers of both
// directions as they pass (the direct gRPC server, direct_grpc.h, judges
// the client's before its HTTP/2 session reads them):
//  - streams open at once: the client's own streams until the server ends
//    them (its RST_STREAM, or its END_STREAM) or the client resets them, at
//    most the server's SETTINGS_MAX_CONCURRENT_STREAMS once the client has
//    acknowledged the server's settings (before, it may not know the limit
//    yet: twice that, at least that plus 100). The server's end of a stream
//    is seen here before the client sees it, so a client that keeps to the
//    limit by its own count never passes it here;
//  - RST_STREAM frames a second, on the connection and on all the
//    connections of its client address together: a stream reset as soon as it is opened no
//    longer counts as open, while the server still begins a call for it
//    (streams opened with END_STREAM, calls without a message that the
//    server ends at once, count the same);
//  - frames a second that ask the server for work but carry no call of
//    their own (WINDOW_UPDATE, PING, SETTINGS, PRIORITY, empty DATA): a floor,
//    plus two for every frame the server sent in that second, as an honest
//    client's window updates and acknowledgements follow what it receives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "pkg/rpc/h2_frames.h"

namespace orvane::rpc {

struct H2StreamBounds {
  // The server's SETTINGS_MAX_CONCURRENT_STREAMS (0: none).
  uint32_t max_concurrent_streams = 100;
  // RST_STREAM frames (and streams opened with END_STREAM) within a second,
  // from one connection and from all the connections of its client address
  // together (0: no bound).
  size_t max_resets_per_second = 200;
  // The floor of frames without a call within a second (0: no bound).
  size_t max_control_frames_per_second = 1000;
};

// The resets of all the connections of one client address in the current second.
struct H2PeerResets {
  // The connections of one address may be served by several threads.
  std::mutex mu;
  std::chrono::steady_clock::time_point window{};
  size_t count = 0;
};

class H2StreamWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { kPass, kTooManyStreams, kTooManyResets, kTooManyControlFrames };

  // `peer`: the count this connection shares with the others of its client
  // address (null: none; one thread uses it).
  explicit H2StreamWatch(H2StreamBounds bounds, std::shared_ptr<H2PeerResets> peer = nullptr);

  // The next bytes from the client (the preface first). Past kPass the
  // connection is to be closed; the watch should not be fed again.
  Verdict FromClient(std::string_view bytes, Clock::time_point now);
  // The next bytes from the server.
  void FromServer(std::string_view bytes);
  // A stream the server reset because of what its client sent: it counts
  // as a reset of the client's.
  Verdict ServerReset(Clock::time_point now);

  // Whether every byte from the server fed so far is part of a whole frame,
  // and how many more may be fed without passing the next frame boundary.
  bool server_at_boundary() const { return server_.at_boundary(); }
  size_t server_until_boundary() const { return server_.until_boundary(); }
  // The highest stream the client has opened.
  uint32_t last_client_stream() const { return last_stream_; }
  size_t open_streams() const { return open_.size(); }

  static std::string_view Reason(Verdict v);

 private:
  Verdict OnClientFrame(const h2::FrameHeader& h);
  void OnServerFrame(const h2::FrameHeader& h);
  void NextWindow(Clock::time_point now);
  bool OneResetTooMany();

  const H2StreamBounds bounds_;
  const size_t max_open_early_;  // before the client acknowledged the settings
  const std::shared_ptr<H2PeerResets> peer_;
  bool settings_acked_ = false;
  Clock::time_point now_{};
  h2::FrameScanner client_{h2::kClientPreface.size()};
  h2::FrameScanner server_;
  void EndStream(uint32_t stream);

  // The client's open streams, ascending (each opens above all before it).
  // A vector, not a set: a call's stream comes and goes without an
  // allocation, and a connection has at most its bound of them.
  std::vector<uint32_t> open_;
  uint32_t last_stream_ = 0;
  // The current second and what came in it.
  Clock::time_point window_{};
  size_t resets_ = 0;
  size_t control_ = 0;
  size_t server_frames_ = 0;
};

}  // namespace orvane::rpc
