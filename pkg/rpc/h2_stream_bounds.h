// What one HTTP/2 client may do on one connection before it is closed with
// GOAWAY(ENHANCE_YOUR_CALM), judged from the frame headers of both
// directions as they pass (see h2_relay.h):
//  - streams open at once: the client's own streams until the server ends
//    them (its RST_STREAM, or its END_STREAM) or the client resets them. The
//    server refuses streams beyond its SETTINGS_MAX_CONCURRENT_STREAMS
//    itself, so only a client that keeps opening streams well past the
//    limit without waiting for the refusals passes this bound;
//  - RST_STREAM frames a second: a stream reset as soon as it is opened no
//    longer counts as open, while the server still begins a call for it;
//  - frames a second that ask the server for work but carry no call of
//    their own (WINDOW_UPDATE, PING, SETTINGS, PRIORITY, empty DATA): a floor,
//    plus two for every frame the server sent in that second, as an honest
//    client's window updates and acknowledgements follow what it receives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "pkg/rpc/h2_frames.h"

namespace orvane::rpc {

struct H2StreamBounds {
  // The server's SETTINGS_MAX_CONCURRENT_STREAMS (0: none). The connection
  // is closed past twice that (at least that plus 100): a client may open
  // streams before it has seen the server's settings, or the refusals of
  // the streams it opened too many.
  uint32_t max_concurrent_streams = 100;
  // RST_STREAM frames from the client within a second (0: no bound).
  size_t max_resets_per_second = 200;
  // The floor of frames without a call within a second (0: no bound).
  size_t max_control_frames_per_second = 1000;
};

class H2StreamWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { kPass, kTooManyStreams, kTooManyResets, kTooManyControlFrames };

  explicit H2StreamWatch(H2StreamBounds bounds);

  // The next bytes from the client (the preface first). Past kPass the
  // connection is to be closed; the watch should not be fed again.
  Verdict FromClient(std::string_view bytes, Clock::time_point now);
  // The next bytes from the server.
  void FromServer(std::string_view bytes);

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

  const H2StreamBounds bounds_;
  const size_t max_open_;
  h2::FrameScanner client_{h2::kClientPreface.size()};
  h2::FrameScanner server_;
  std::unordered_set<uint32_t> open_;
  uint32_t last_stream_ = 0;
  // The current second and what came in it.
  Clock::time_point window_{};
  size_t resets_ = 0;
  size_t control_ = 0;
  size_t server_frames_ = 0;
};

}  // namespace orvane::rpc
