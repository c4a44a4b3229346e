// A bare HTTP/2 client over a TCP socket, frame by frame, for tests and
// benchmarks that play a client no library would let them be: streams
// opened and reset at once, streams beyond the server's limit, floods of
// WINDOW_UPDATE. Header blocks are HPACK literals without indexing (and a
// few static-table entries), so nothing here keeps encoder state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::testsupport::h2 {

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
};

enum Flags : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };

enum ErrorCode : uint32_t { kNoError = 0, kProtocolError = 1, kRefusedStream = 7, kCancel = 8, kEnhanceYourCalm = 11 };

inline constexpr uint16_t kSettingsMaxConcurrentStreams = 3;

// One frame as it goes on the wire.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// The client preface followed by an empty SETTINGS frame.
std::string Preface();
// HEADERS (END_HEADERS) of a gRPC unary call of `path` ("/pkg.Service/Method"),
// with `extra` header fields (lower-case names) after the standard ones.
std::string CallHeaders(uint32_t stream, std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& extra = {}, bool end_stream = false);
// HEADERS (END_HEADERS) of a plain HTTP/2 request: `method` and `path`
// with the header fields `fields` (lower-case names).
std::string RequestHeaders(uint32_t stream, std::string_view method, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& fields = {},
                           bool end_stream = false);
// DATA holding one gRPC message (its 5-byte prefix and `message`).
std::string CallData(uint32_t stream, std::string_view message, bool end_stream);
std::string RstStream(uint32_t stream, uint32_t code);
std::string WindowUpdate(uint32_t stream, uint32_t increment);

// What the server has sent on a connection so far.
struct Seen {
  bool closed = false;  // the server closed (or reset) the connection
  bool goaway = false;
  uint32_t goaway_code = 0;
  std::string goaway_debug;
  // From the server's SETTINGS; 0 until they came, UINT32_MAX when unbounded.
  uint32_t max_concurrent_streams = 0;
  size_t rst_streams = 0;
  std::vector<std::pair<uint32_t, uint32_t>> rst;  // stream, error code (the first 4,096)
  size_t headers = 0;                            // HEADERS frames (responses and trailers)
  size_t frames = 0;
};

class Connection {
 public:
  // Connects to 127.0.0.1:`port` from the loopback address `from` and sends
  // the preface; ok() tells whether that worked.
  explicit Connection(int port, const char* from = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // False once the server has closed the connection (or a send failed).
  bool Send(std::string_view bytes);
  // Reads whatever has arrived, without waiting; acknowledges SETTINGS and PING.
  void Drain();
  // Reads until `done(seen())` holds, the server closes, or `limit` passes.
  template <typename Pred>
  bool ReadUntil(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(seen_)) {
      if (seen_.closed || std::chrono::steady_clock::now() >= deadline) return done(seen_);
      WaitReadable(std::chrono::milliseconds(20));
      Drain();
    }
    return true;
  }
  const Seen& seen() const { return seen_; }
  // The next client stream id (odd, rising).
  uint32_t NextStream() {
    const uint32_t s = next_stream_;
    next_stream_ += 2;
    return s;
  }

 private:
  void WaitReadable(std::chrono::milliseconds limit);
  void Parse();

  int fd_ = -1;
  uint32_t next_stream_ = 1;
  std::string in_;
  Seen seen_;
};

}  // namespace orvane::testsupport::h2
