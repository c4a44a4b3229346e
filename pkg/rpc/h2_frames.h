// Frame headers of an HTTP/2 byte stream, read as the bytes pass by.
//
// The scanner is fed the bytes of one direction of a connection in whatever
// pieces they arrive and reports each frame's 9-byte header as soon as the
// header is complete; payloads are skipped, never copied or held. A header
// split between two pieces is kept (at most 8 bytes) until the rest comes.
// It knows nothing of a frame's meaning: the caller decides what to count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::rpc::h2 {

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

inline constexpr uint8_t kFlagEndStream = 0x1;
inline constexpr uint8_t kFlagAck = 0x1;  // of SETTINGS and PING
inline constexpr uint32_t kEnhanceYourCalm = 11;
inline constexpr size_t kFrameHeaderSize = 9;
// What a client sends before its first frame.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct FrameHeader {
  uint32_t length = 0;  // of the payload
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;  // the reserved bit cleared
};

class FrameScanner {
 public:
  // `skip` bytes at the start are not frames (the client preface).
  explicit FrameScanner(size_t skip = 0) : skip_(skip) {}

  // Reads `bytes`, the next piece of the stream, calling `on_header(const
  // FrameHeader&)` for each header completed in it, in order. `on_header`
  // returns false to stop; Feed then returns false at once (what follows
  // in `bytes` is not read, and the scanner should not be fed again).
  template <typename OnHeader>
  bool Feed(std::string_view bytes, OnHeader&& on_header) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      if (skip_ > 0) {
        const size_t n = skip_ < left ? skip_ : left;
        skip_ -= n, p += n, left -= n;
        continue;
      }
      if (have_ == 0 && left >= kFrameHeaderSize) {  // the usual case: a whole header in place
        const FrameHeader h = Decode(reinterpret_cast<const unsigned char*>(p));
        p += kFrameHeaderSize, left -= kFrameHeaderSize;
        skip_ = h.length;
        if (!on_header(h)) return false;
        continue;
      }
      while (have_ < kFrameHeaderSize && left > 0) head_[have_++] = static_cast<unsigned char>(*p++), --left;
      if (have_ < kFrameHeaderSize) break;
      have_ = 0;
      const FrameHeader h = Decode(head_);
      skip_ = h.length;
      if (!on_header(h)) return false;
    }
    return true;
  }

  // True between frames: every byte fed so far belongs to a whole frame.
  bool at_boundary() const { return skip_ == 0 && have_ == 0; }
  // How many bytes may be fed next without passing a frame boundary (0 at
  // one): feeding that many and asking again reaches the next boundary.
  size_t until_boundary() const { return have_ > 0 ? kFrameHeaderSize - have_ : skip_; }

  static FrameHeader Decode(const unsigned char* p) {
    FrameHeader h;
    h.length = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    h.type = p[3];
    h.flags = p[4];
    h.stream = ((uint32_t{p[5]} << 24) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 8) | p[8]) & 0x7fffffffu;
    return h;
  }

 private:
  size_t skip_;  // bytes to pass over: the preface or a payload
  unsigned char head_[kFrameHeaderSize]{};
  size_t have_ = 0;  // bytes of a split header kept in head_
};

}  // namespace orvane::rpc::h2
