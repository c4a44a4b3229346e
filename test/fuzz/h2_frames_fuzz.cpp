// Fuzzes the frame-header reader and the stream bounds of direct gRPC
// connections with what a client may send. The input is the byte stream of
// one direction; its first byte chooses how it is cut into pieces. Nothing
// may crash; the headers read, and every verdict, are the same however the
// bytes are cut and agree with a plain walk over the frames; reading only
// up to the next boundary always lands on one; the streams counted open
// never pass their bound.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rpc/h2_stream_bounds.h"

namespace {

using orvane::rpc::H2StreamBounds;
using orvane::rpc::H2StreamWatch;
namespace h2 = orvane::rpc::h2;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Seen {
  uint32_t length;
  uint8_t type, flags;
  uint32_t stream;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Scan(std::string_view bytes, size_t piece) {
  h2::FrameScanner scanner;
  std::vector<Seen> out;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    scanner.Feed(bytes.substr(at, piece), [&](const h2::FrameHeader& h) {
      out.push_back({h.length, h.type, h.flags, h.stream});
      return true;
    });
  }
  return out;
}

// The frames as a plain walk finds them.
std::vector<Seen> Walk(std::string_view bytes) {
  std::vector<Seen> out;
  size_t at = 0;
  while (bytes.size() - at >= h2::kFrameHeaderSize) {
    const auto h = h2::FrameScanner::Decode(reinterpret_cast<const unsigned char*>(bytes.data() + at));
    out.push_back({h.length, h.type, h.flags, h.stream});
    at += h2::kFrameHeaderSize + h.length;
    if (at > bytes.size()) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 32;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = Scan(bytes, bytes.size() + 1);
  Check(whole == Scan(bytes, piece));
  Check(whole == Walk(bytes));

  // Boundaries: feeding exactly until_boundary() bytes at a time (a whole
  // header's worth where that is 0) reads the same frames.
  h2::FrameScanner stepper;
  size_t at = 0, frames = 0;
  while (at < bytes.size()) {
    size_t step = stepper.until_boundary();
    if (step == 0) step = h2::kFrameHeaderSize;
    step = std::min(step, bytes.size() - at);
    stepper.Feed(bytes.substr(at, step), [&](const h2::FrameHeader&) { return ++frames, true; });
    at += step;
  }
  Check(frames == whole.size());

  // The bounds: the same verdict from the whole stream and from its pieces,
  // the server's answers (the same bytes, as if it echoed) in between.
  const H2StreamBounds bounds{.max_concurrent_streams = 4, .max_resets_per_second = 8, .max_control_frames_per_second = 8};
  const auto now = H2StreamWatch::Clock::now();
  const std::string preface(h2::kClientPreface);
  H2StreamWatch all(bounds);
  const auto want = all.FromClient(preface + std::string(bytes), now);
  H2StreamWatch cut(bounds);
  auto got = cut.FromClient(preface, now);
  for (size_t p = 0; p < bytes.size() && got == H2StreamWatch::Verdict::kPass; p += piece) {
    got = cut.FromClient(bytes.substr(p, piece), now);
    Check(got != H2StreamWatch::Verdict::kPass || cut.open_streams() <= 104);
  }
  Check(got == want);
  H2StreamWatch answered(bounds);
  answered.FromClient(preface, now);
  for (size_t p = 0; p < bytes.size(); p += piece) {
    if (answered.FromClient(bytes.substr(p, piece), now) != H2StreamWatch::Verdict::kPass) break;
    Check(answered.open_streams() <= 104);
    answered.FromServer(bytes.substr(p, piece));
  }
  return 0;
}
