// Text made safe for a line-oriented log: nothing in it can end the line it
// is written on or start one of its own.
//
// Escaped: every C0 control (line feed, carriage return and tab as \n, \r,
// \t; the others as \u00XX), DEL, the C1 controls (U+0080 to U+009F, among
// them NEXT LINE), and the Unicode line and paragraph separators U+2028 and
// U+2029, all as \uXXXX. A byte that does not start valid UTF-8 is written as
// \xNN. Everything else, backslashes included, is kept as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::logline {

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII) with its code
// point in `cp`, or 0 when the bytes there are not valid UTF-8: overlong
// forms, surrogates, values past U+10FFFF and cut sequences are not.
inline size_t Utf8SequenceAt(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Whether a log line must not hold the code point as it is.
inline bool BreaksLogLine(uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Appends the escape of a code point for which BreaksLogLine holds.
inline void AppendLineEscape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (cp) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  }
}

inline void AppendOneLine(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = Utf8SequenceAt(s, i, cp);
    if (len == 0) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (BreaksLogLine(cp)) {
      AppendLineEscape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

inline std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendOneLine(out, s);
  return out;
}

}  // namespace orvane::logline
