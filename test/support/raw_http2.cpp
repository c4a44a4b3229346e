/*
 * Builds HTTP/2 frames by hand and exchanges them with a server over a non-blocking loopback
 * socket. The free functions turn their arguments into bytes and keep no state, so a test can join
 * their results and pass any sequence, valid or not, to Send. Incoming bytes gather in in_ through
 * Drain, and Parse cuts them into frames, updates seen_ and answers SETTINGS, PING and DATA. There
 * is no reader thread: nothing is read or acknowledged unless the test calls Drain or ReadUntil,
 * or Send finds the socket full or broken.
 */
#include "test/support/raw_http2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::testsupport::h2 {
namespace {

// Most significant byte first, as HTTP/2 wants: 0x01020304 becomes the bytes 01 02 03 04.
void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The caller makes sure that four bytes exist at `at`. The cast to unsigned char matters: a byte
// such as 0xff in a signed char would otherwise be sign-extended and overwrite the higher bytes.
uint32_t Get32(const std::string& in, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// An HPACK integer with an n-bit prefix whose upper bits are `high`.
void PutInt(std::string& out, uint8_t high, int prefix_bits, size_t value) {
  // With a 7-bit prefix max is 127. A value of 10 fits and is the single byte 0a; 300 does not, so
  // the prefix is filled with 7f and the remaining 173 follows in 7-bit groups, lowest first: ad
  // (45 plus the continuation bit), then 01.
  const size_t max = (size_t{1} << prefix_bits) - 1;
  if (value < max) {
    out += static_cast<char>(high | value);
    return;
  }
  out += static_cast<char>(high | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void PutString(std::string& out, std::string_view s) {
  PutInt(out, 0, 7, s.size());  // not Huffman-coded
  out += s;
}

// A literal header field without indexing, with a new name.
void PutLiteral(std::string& out, std::string_view name, std::string_view value) {
  // Appended as a char: the literal "\0" would count as an empty string and add nothing.
  out += '\0';
  PutString(out, name);
  PutString(out, value);
}

}  // namespace

// The length field has 24 bits, so the payload must stay below 16 MiB. Neither the type nor the
// flags are checked against the stream or the payload, which lets a test send frames that break
// the protocol.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  Put32(out, stream & 0x7fffffff);
  out += payload;
  return out;
}

std::string Preface() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(kSettings, 0, 0, ""); }

std::string CallHeaders(uint32_t stream, std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& extra, bool end_stream) {
  // The fields starting with a colon come first, since HTTP/2 requires pseudo-header fields to
  // precede the regular ones; `extra` therefore belongs at the end.
  std::string block;
  block += static_cast<char>(0x83);  // :method POST (static table 3)
  block += static_cast<char>(0x86);  // :scheme http (static table 6)
  PutLiteral(block, ":path", path);
  PutLiteral(block, ":authority", "localhost");
  PutLiteral(block, "content-type", "application/grpc");
  PutLiteral(block, "te", "trailers");
  for (const auto& [name, value] : extra) PutLiteral(block, name, value);
  return Frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

std::string RequestHeaders(uint32_t stream, std::string_view method, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& fields, bool end_stream) {
  std::string block;
  PutLiteral(block, ":method", method);
  block += static_cast<char>(0x86);  // :scheme http (static table 6)
  PutLiteral(block, ":path", path);
  PutLiteral(block, ":authority", "localhost");
  for (const auto& [name, value] : fields) PutLiteral(block, name, value);
  return Frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

// The message "abc" gives the payload 00 00 00 00 03 61 62 63: the compression flag, the length in
// four bytes, then the text.
std::string CallData(uint32_t stream, std::string_view message, bool end_stream) {
  std::string payload(1, '\0');  // not compressed
  Put32(payload, static_cast<uint32_t>(message.size()));
  payload += message;
  return Frame(kData, end_stream ? kEndStream : 0, stream, payload);
}

std::string RstStream(uint32_t stream, uint32_t code) {
  std::string payload;
  Put32(payload, code);
  return Frame(kRstStream, 0, stream, payload);
}

std::string WindowUpdate(uint32_t stream, uint32_t increment) {
  std::string payload;
  Put32(payload, increment & 0x7fffffff);
  return Frame(kWindowUpdate, 0, stream, payload);
}

// On failure fd_ stays or goes back to -1, which is what ok() reports. The socket is kept in a
// local until it is connected, and fd_ must be set before the preface goes out because Send
// refuses to work without it.
Connection::Connection(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The local port is left at 0, and IP_BIND_ADDRESS_NO_PORT puts off its choice until connect,
  // when the destination is known too. TCP_NODELAY sends small frames at once instead of holding
  // them back to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  if (!Send(Preface())) {
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Send(std::string_view bytes) {
  if (fd_ < 0 || seen_.closed) return false;
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The server is not reading: read what it sent meanwhile (it may be
      // waiting for us to), then wait for room.
      Drain();
      if (seen_.closed) return false;
      // The wait is capped at 20 ms so that the loop comes back to Drain even when no room
      // appears, as the server may be blocked on its own output.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Closed by the server: what it sent before (a GOAWAY) is still to be read.
    Drain();
    // Set after Drain, not before: Drain returns at once on a closed connection and would leave
    // the last frames unread.
    seen_.closed = true;
    return false;
  }
  return true;
}

void Connection::WaitReadable(std::chrono::milliseconds limit) {
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(limit.count()));
}

void Connection::Drain() {
  if (fd_ < 0 || seen_.closed) return;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      continue;
    }
    // An interrupted read ends the loop like an empty socket; whatever is left is picked up by the
    // next Drain. The bytes read so far are parsed in either case, and also after the end of the
    // stream.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    seen_.closed = true;  // end of stream or reset
    break;
  }
  Parse();
}

void Connection::Parse() {
  size_t at = 0;
  std::string replies;
  while (in_.size() - at >= 9) {
    const uint32_t len = (static_cast<unsigned char>(in_[at]) << 16) | (static_cast<unsigned char>(in_[at + 1]) << 8) |
                         static_cast<unsigned char>(in_[at + 2]);
    // An incomplete frame stays in in_ until more bytes arrive. With 30 bytes buffered and a first
    // frame of length 10, 19 are consumed; the other 11 wait if their header announces more than 2
    // bytes of payload.
    if (in_.size() - at < 9 + len) break;
    const auto type = static_cast<uint8_t>(in_[at + 3]);
    const auto flags = static_cast<uint8_t>(in_[at + 4]);
    const uint32_t stream = Get32(in_, at + 5) & 0x7fffffff;
    const size_t body = at + 9;
    ++seen_.frames;
    switch (type) {
      case kSettings:
        if (!(flags & kAck)) {
          for (size_t i = 0; i + 6 <= len; i += 6) {
            const auto id = static_cast<uint16_t>((static_cast<unsigned char>(in_[body + i]) << 8) |
                                                  static_cast<unsigned char>(in_[body + i + 1]));
            if (id == kSettingsMaxConcurrentStreams) seen_.max_concurrent_streams = Get32(in_, body + i + 2);
          }
          // 0 is reserved for "no SETTINGS yet", so a frame that leaves the value at 0 turns it
          // into UINT32_MAX.
          if (seen_.max_concurrent_streams == 0) seen_.max_concurrent_streams = UINT32_MAX;
          replies += Frame(kSettings, kAck, 0, "");
        }
        break;
      case kPing:
        if (!(flags & kAck) && len == 8) replies += Frame(kPing, kAck, 0, std::string_view(in_).substr(body, 8));
        break;
      case kGoAway:
        seen_.goaway = true;
        // The payload starts with the last stream id (4 bytes, skipped here), followed by the
        // error code and optional debug text.
        if (len >= 8) seen_.goaway_code = Get32(in_, body + 4);
        if (len > 8) seen_.goaway_debug.assign(in_, body + 8, len - 8);
        break;
      case kRstStream:
        ++seen_.rst_streams;
        if (len == 4 && seen_.rst.size() < 4096) seen_.rst.emplace_back(stream, Get32(in_, body));
        break;
      case kHeaders:
        ++seen_.headers;
        break;
      // The stream's own window is not reopened: a response larger than the default 65,535 bytes
      // needs a WindowUpdate for its stream from the test.
      case kData:
        // Give the connection's window back, so that answers keep coming.
        if (len > 0) replies += WindowUpdate(0, len);
        break;
      default:
        break;
    }
    at = body + len;
  }
  in_.erase(0, at);
  if (!replies.empty() && !seen_.closed) {
    // Best effort: a server that stopped reading does not get them.
    (void)::send(fd_, replies.data(), replies.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

}  // namespace orvane::testsupport::h2
