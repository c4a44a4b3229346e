/*
 * Counts the open streams, resets and control frames of one HTTP/2 connection and tells the caller
 * when its client goes past a bound. Client bytes pass through one frame scanner to OnClientFrame,
 * which gives a verdict for each header; server bytes pass through another to OnServerFrame, which
 * takes ended streams off the open list and raises the client's allowance of control frames. Time
 * comes in with FromClient and ServerReset alone, so server frames count in the window that those
 * calls last started.
 */
#include "pkg/rpc/h2_stream_bounds.h"

#include <algorithm>

namespace orvane::rpc {
namespace {

constexpr std::chrono::seconds kCountWindow{1};

// An advertised 10 gives max(20, 110) = 110, and 200 gives max(400, 300) = 400; 0 stays 0, which
// turns the tracking of open streams off.
size_t MaxOpen(uint32_t advertised) {
  if (advertised == 0) return 0;
  return std::max<size_t>(size_t{advertised} * 2, size_t{advertised} + 100);
}

}  // namespace

H2StreamWatch::H2StreamWatch(H2StreamBounds bounds, std::shared_ptr<H2PeerResets> peer)
    : bounds_(bounds), max_open_early_(MaxOpen(bounds.max_concurrent_streams)), peer_(std::move(peer)) {}

bool H2StreamWatch::OneResetTooMany() {
  const size_t max = bounds_.max_resets_per_second;
  if (max == 0) return false;
  // Past its own bound a connection returns here, before the shared lock is taken or the shared
  // count raised.
  if (++resets_ > max) return true;
  if (!peer_) return false;
  std::lock_guard lock(peer_->mu);
  if (now_ - peer_->window >= kCountWindow) {
    peer_->window = now_;
    peer_->count = 0;
  }
  return ++peer_->count > max;
}

H2StreamWatch::Verdict H2StreamWatch::ServerReset(Clock::time_point now) {
  NextWindow(now);
  return OneResetTooMany() ? Verdict::kTooManyResets : Verdict::kPass;
}

std::string_view H2StreamWatch::Reason(Verdict v) {
  switch (v) {
    case Verdict::kPass: return "";
    case Verdict::kTooManyStreams: return "too many streams open";
    case Verdict::kTooManyResets: return "too many reset streams";
    case Verdict::kTooManyControlFrames: return "too many control frames";
  }
  return "";
}

void H2StreamWatch::NextWindow(Clock::time_point now) {
  // Kept even when the window goes on, since OneResetTooMany measures the shared window against
  // it.
  now_ = now;
  if (now - window_ < kCountWindow) return;
  window_ = now;
  resets_ = control_ = server_frames_ = 0;
}

H2StreamWatch::Verdict H2StreamWatch::FromClient(std::string_view bytes, Clock::time_point now) {
  NextWindow(now);
  Verdict verdict = Verdict::kPass;
  client_.Feed(bytes, [&](const h2::FrameHeader& h) {
    verdict = OnClientFrame(h);
    // False stops the scanner at the first breach, so no later frame can overwrite the verdict.
    return verdict == Verdict::kPass;
  });
  return verdict;
}

H2StreamWatch::Verdict H2StreamWatch::OnClientFrame(const h2::FrameHeader& h) {
  bool control = false;
  switch (h.type) {
    case h2::kHeaders:
      // A stream id above every earlier one opens a stream (the server
      // refuses a lower one itself); others are trailers.
      if (h.stream > last_stream_ && h.stream % 2 == 1) {
        last_stream_ = h.stream;
        // A stream that ends with its headers is a call without a message:
        // the server ends it at once, as it would a reset one.
        if ((h.flags & h2::kFlagEndStream) != 0) {
          if (OneResetTooMany()) return Verdict::kTooManyResets;
          break;
        }
        if (max_open_early_ > 0) {
          open_.push_back(h.stream);
          // Checked after the push: with a limit of 10 the tenth stream passes and the eleventh
          // does not.
          if (open_.size() > (settings_acked_ ? bounds_.max_concurrent_streams : max_open_early_)) {
            return Verdict::kTooManyStreams;
          }
        }
      }
      break;
    case h2::kRstStream:
      EndStream(h.stream);
      if (OneResetTooMany()) return Verdict::kTooManyResets;
      break;
    case h2::kData:
      control = h.length == 0 && (h.flags & h2::kFlagEndStream) == 0;
      break;
    case h2::kSettings:
      // The first acknowledgement is of the server's first SETTINGS, which
      // carry its limit of streams.
      if ((h.flags & h2::kFlagAck) != 0) settings_acked_ = true;
      control = true;
      break;
    case h2::kWindowUpdate:
    case h2::kPing:
    case h2::kPriority:
      control = true;
      break;
    default:
      break;
  }
  // With a floor of 1000 and 3 server frames, 1006 control frames pass and the next one fails.
  if (control && bounds_.max_control_frames_per_second > 0 &&
      ++control_ > bounds_.max_control_frames_per_second + 2 * server_frames_) {
    return Verdict::kTooManyControlFrames;
  }
  return Verdict::kPass;
}

void H2StreamWatch::FromServer(std::string_view bytes) {
  server_.Feed(bytes, [&](const h2::FrameHeader& h) {
    OnServerFrame(h);
    return true;
  });
}

void H2StreamWatch::OnServerFrame(const h2::FrameHeader& h) {
  ++server_frames_;
  // The frame is already counted above, so it adds to the allowance even with no stream open.
  if (open_.empty()) return;
  const bool ends = h.type == h2::kRstStream ||
                    ((h.type == h2::kHeaders || h.type == h2::kData) && (h.flags & h2::kFlagEndStream) != 0);
  if (ends) EndStream(h.stream);
}

void H2StreamWatch::EndStream(uint32_t stream) {
  // Mostly the oldest or the only one.
  auto it = std::lower_bound(open_.begin(), open_.end(), stream);
  // A stream that is not in the list is ignored, so a second end of the same stream does no harm
  // to the count.
  if (it != open_.end() && *it == stream) open_.erase(it);
}

}  // namespace orvane::rpc
