/*
 * Converts between bytes and base64 through a 24-bit group: three bytes on one side, four 6-bit
 * digits on the other. Decoding checks the alphabet first, then the length, then each group's
 * padding, and each failure names an input position.
 */
#include "pkg/sshkey/base64.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace orvane::sshkey {
namespace {

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> IllegalByte(size_t at) { return Fail("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    // Absent bytes count as zero. The single byte 0x4D gives 0x4D0000, digits 19 and 16, so
    // "TQ==".
    for (size_t j = 0; j < 3; ++j) v = (v << 8) | (j < n ? static_cast<uint8_t>(bytes[i + j]) : 0);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += n > 1 ? kDigits[(v >> 6) & 63] : '=';
    out += n > 2 ? kDigits[v & 63] : '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=' && DigitValue(text[i]) < 0) return IllegalByte(i);
  }
  // A bad length is reported as the position just past the end.
  if (text.size() % 4 != 0) return IllegalByte(text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const bool padding = static_cast<int>(j) >= 4 - pad;
      const int d = padding ? 0 : DigitValue(text[i + j]);
      // An '=' that is not trailing padding in the last group has no digit value and fails here.
      if (d < 0) return IllegalByte(i + j);
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // The bits that the padding leaves over must be zero.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return IllegalByte(i + 3 - pad);
    // For "TQ==" v is 0x4D0000 and pad is 2, so only this byte is written.
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace orvane::sshkey
