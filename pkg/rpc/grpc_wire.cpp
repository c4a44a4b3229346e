/*
 * Converts call metadata and message bytes between their wire form and plain values, keeping no
 * state between calls. Malformed input comes back as nullopt from the parsers and as a Status from
 * Decompress, while the two encoders accept any bytes. The base64 pair depends on kAlphabet and
 * Sextet describing the same order, one from value to character and the other back. Decompress
 * alone holds a resource, a zlib stream that must be ended on every path once it is initialised.
 */
#include "pkg/rpc/grpc_wire.h"

#include <zlib.h>

#include <cstdint>

#include "pkg/base/gofmt.h"

namespace orvane::rpc::grpc_wire {

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
  // One to eight digits plus the unit, which also keeps n below 10^8, so the accumulation cannot
  // overflow.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Case matters: "5M" is five minutes, "5m" five milliseconds.
  switch (value.back()) {
    // 99,999,999 hours would overflow nanoseconds: anything past a century
    // is as good as none.
    case 'H': return n > 876000 ? nanoseconds::max() : duration_cast<nanoseconds>(hours(n));
    case 'M': return n > 876000 * 60 ? nanoseconds::max() : duration_cast<nanoseconds>(minutes(n));
    // Eight digits of seconds are about 10^17 ns, which fits in 64 bits, so no cap is needed from
    // here down.
    case 'S': return duration_cast<nanoseconds>(seconds(n));
    case 'm': return duration_cast<nanoseconds>(milliseconds(n));
    case 'u': return duration_cast<nanoseconds>(microseconds(n));
    case 'n': return nanoseconds(n);
    default: return std::nullopt;
  }
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and c >> 4 would index before
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three: "M" (0x4D) yields sextets 19 and
  // 16, "TQ".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int s = Sextet(c);
    if (s < 0) return std::nullopt;
    // Old bits are never cleared: they shift out of the top or are masked off below. For "TQ", acc
    // is 0x4D0 with 12 bits, so 0x4D comes out and four bits are left unused.
    acc = (acc << 6) | static_cast<uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::expected<std::string, Status> Decompress(std::string_view encoding, std::string_view data, size_t limit) {
  int window_bits;
  if (encoding == "gzip") {
    // Adding 16 makes zlib expect a gzip header and trailer; plain MAX_WBITS expects the zlib
    // format.
    window_bits = 16 + MAX_WBITS;
  } else if (encoding == "deflate") {
    window_bits = MAX_WBITS;
  } else {
    return std::unexpected(Status{Code::kUnimplemented,
                                  gofmt::Sprintf("grpc: Decompressor is not installed for grpc-encoding %q", encoding)});
  }
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) {
    return std::unexpected(Status{Code::kInternal, "grpc: failed to decompress the received message"});
  }
  std::string out;
  char chunk[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t got = sizeof chunk - z.avail_out;
    // Checked before appending, so out never outgrows the limit, and a message of exactly limit
    // bytes passes.
    if (out.size() + got > limit) {
      inflateEnd(&z);
      return std::unexpected(Status{Code::kResourceExhausted,
                                    gofmt::Sprintf("grpc: received message after decompression larger than max (%d)",
                                                   limit)});
    }
    out.append(chunk, got);
    if (rc == Z_OK && got == 0 && z.avail_in == 0) break;  // cut short
  }
  inflateEnd(&z);
  // Only a stream that reached its end marker counts; empty, truncated and corrupt data all end up
  // here.
  if (rc != Z_STREAM_END) {
    return std::unexpected(Status{Code::kInternal, "grpc: failed to decompress the received message"});
  }
  return out;
}

}  // namespace orvane::rpc::grpc_wire
