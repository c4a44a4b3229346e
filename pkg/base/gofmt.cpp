/*
 * Turns Arg values into printf-style text. SprintfArgs walks the format from left to right,
 * collects a directive's flags, width and precision in a Spec, and passes it with the next operand
 * to FormatOne, which picks a formatter by verb and operand kind; Pad then applies the width. A
 * verb that does not fit its operand, a missing operand and a surplus one are written into the
 * result as %! markers, so callers get a string back and no error code. Pad and Quote share
 * DecodeRune, and nothing is kept between calls.
 */
#include "pkg/base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvane::gofmt {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// rune -1 with length 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // A length of 0 marks a stray continuation byte (0x80 to 0xBF), which cannot start a sequence.
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // The size check must come before the loop below, which reads s[i + 1] up to s[i + len - 1].
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) return {-1, 1};
  // Keeps the payload bits of the lead byte: for len 3 the mask is 0x7F >> 3 = 0x0F, the low four
  // bits.
  int32_t r = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Smallest rune that needs each length, indexed by len. It rejects overlong forms: C0 80 decodes
  // to 0 with len 2, below 0x80.
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Writes exactly `digits` hex digits, highest first, with leading zeros; bits of v above them are
// dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (d * 4)) & 0xF];
}

std::string ShortestG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is like "-1.2345e+06": split mantissa digits and exponent.
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  auto epos = body.find('e');
  std::string mant = body.substr(0, epos);
  // stoi accepts the explicit sign, so "+06" becomes 6 and "-05" becomes -5.
  int exp = std::stoi(body.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  // The shortest form switches to an exponent when exp < -4 or exp >= 6.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = std::abs(exp);
    // The exponent has at least two digits: 1e+06, but 1e+100.
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp >= 0) {
    // All digits lie before the point, and zeros fill up to the units: digits "15" with exp 3 need
    // four places and give 1500.
    if (static_cast<int>(digits.size()) <= exp + 1) {
      out += digits + std::string(exp + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    // For 0.0001 the digits are "1" and exp is -4, so three zeros follow the point.
    out += "0." + std::string(-exp - 1, '0') + digits;
  }
  return out;
}

// A width or precision of -1 means not given, which differs from an explicit 0.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, precision = -1;
};

std::string Pad(std::string s, const Spec& sp, bool numeric) {
  // Width counts runes, as in the formatting the texts come from.
  size_t runes = 0;
  for (size_t i = 0; i < s.size();) {
    // An invalid byte has length 1, so it counts as one rune and the loop still advances.
    i += DecodeRune(s, i).second;
    ++runes;
  }
  if (sp.width < 0 || runes >= static_cast<size_t>(sp.width)) return s;
  size_t n = sp.width - runes;
  // Tested before zero, so left alignment wins when both flags are set.
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go between sign and digits: "-7" at width 5 becomes -0007.
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

std::string BadVerb(char verb, const Arg& a) {
  if (a.kind == Arg::Kind::kNil) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + a.type_name + "=" + a.text + ")";
}

std::string FormatInt(const Arg& a, char verb, const Spec& sp) {
  bool neg = a.kind == Arg::Kind::kInt && a.i < 0;
  // The negation is done in uint64_t because the smallest int64_t has no positive counterpart;
  // negating it as signed would overflow.
  uint64_t mag = a.kind == Arg::Kind::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  std::string digits;
  int base = (verb == 'x' || verb == 'X') ? 16 : verb == 'o' ? 8 : verb == 'b' ? 2 : 10;
  // Base 2 needs the most room, 64 digits for a uint64_t; to_chars adds no terminator, so r.ptr
  // marks the end.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  digits.assign(buf, r.ptr);
  if (verb == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count here: %.3d of 7 gives 007. The sign is added later and is
  // not counted.
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits = std::string(sp.precision - digits.size(), '0') + digits;
  if (sp.sharp && base == 16) digits = (verb == 'X' ? "0X" : "0x") + digits;
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  // A given precision turns zero padding off, so %06.3d of 7 is filled with blanks in front of
  // 007.
  return Pad(sign + digits, sp, sp.precision < 0);
}

std::string FormatFloat(double d, char verb, const Spec& sp) {
  std::string s;
  // A plain %g takes the shortest form too; with a precision it goes through snprintf like the
  // other float verbs.
  if (verb == 'v' || (verb == 'g' && sp.precision < 0)) {
    s = ShortestG(d);
  } else {
    char fmtbuf[16];
    int prec = sp.precision < 0 ? 6 : sp.precision;
    // Builds the C format at run time: precision 2 and verb f give "%.2f". The doubled %% yields
    // the leading percent sign.
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, d);
    s = buf;
  }
  if (sp.plus && !s.empty() && s[0] != '-') s = "+" + s;
  return Pad(s, sp, true);
}

std::string HexString(std::string_view s, bool upper) {
  std::string out;
  // Iterating as unsigned char keeps bytes from 0x80 up from being sign-extended into more than
  // two digits.
  for (unsigned char c : s) {
    char b[3];
    std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", c);
    out += b;
  }
  return out;
}

std::string FormatOne(const Arg& a, char verb, const Spec& sp) {
  using K = Arg::Kind;
  switch (verb) {
    case 'v':
    case 'w':
      if (a.kind == K::kFloat) return FormatFloat(a.f, 'v', sp);
      // These flags need sign and digits apart, so the number is formatted again; otherwise the
      // text made by ToArg is padded as it stands.
      if ((a.kind == K::kInt || a.kind == K::kUint) && (sp.plus || sp.zero)) return FormatInt(a, 'd', sp);
      return Pad(a.text, sp, false);
    case 's':
      if (a.kind == K::kString || a.kind == K::kOther) {
        std::string t = a.text;
        if (sp.precision >= 0 && static_cast<int>(t.size()) > sp.precision) t.resize(sp.precision);
        return Pad(t, sp, false);
      }
      return BadVerb(verb, a);
    case 'q':
      if (a.kind == K::kString || a.kind == K::kOther) return Pad(Quote(a.text), sp, false);
      if (a.kind == K::kInt || a.kind == K::kUint) {
        std::string ch(1, static_cast<char>(a.kind == K::kInt ? a.i : a.u));
        return Pad("'" + ch + "'", sp, false);
      }
      return BadVerb(verb, a);
    case 'd':
    case 'o':
    case 'b':
      if (a.kind == K::kInt || a.kind == K::kUint) return FormatInt(a, verb, sp);
      return BadVerb(verb, a);
    case 'x':
    case 'X':
      if (a.kind == K::kInt || a.kind == K::kUint) return FormatInt(a, verb, sp);
      if (a.kind == K::kString) return Pad(HexString(a.text, verb == 'X'), sp, false);
      return BadVerb(verb, a);
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.kind == K::kFloat) return FormatFloat(a.f, verb == 'F' ? 'f' : verb, sp);
      // A signed integer is accepted by the float verbs as well: %.1f of 3 gives 3.0.
      if (a.kind == K::kInt) return FormatFloat(static_cast<double>(a.i), verb, sp);
      return BadVerb(verb, a);
    case 't':
      if (a.kind == K::kBool) return Pad(a.text, sp, false);
      return BadVerb(verb, a);
    case 'c':
      if (a.kind == K::kInt || a.kind == K::kUint) {
        // The code point is encoded as UTF-8 by size: 0x4E2D takes the three-byte branch and
        // becomes E4 B8 AD.
        uint32_t r = static_cast<uint32_t>(a.kind == K::kInt ? a.i : a.u);
        std::string out;
        if (r < 0x80) {
          out += static_cast<char>(r);
        } else if (r < 0x800) {
          out += static_cast<char>(0xC0 | (r >> 6));
          out += static_cast<char>(0x80 | (r & 0x3F));
        } else if (r < 0x10000) {
          out += static_cast<char>(0xE0 | (r >> 12));
          out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (r & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (r >> 18));
          out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (r & 0x3F));
        }
        return Pad(out, sp, false);
      }
      return BadVerb(verb, a);
    case 'T':
      return Pad(a.type_name, sp, false);
    default:
      return BadVerb(verb, a);
  }
}

}  // namespace

// Keeps the number beside its text, since verbs such as %.2f must format from the value, not from
// the shortest form.
Arg ToArg(double d) {
  Arg a{Arg::Kind::kFloat, ShortestG(d), "float64"};
  a.f = d;
  return a;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // Only the one bad byte is escaped, as in \xff, and decoding starts again at the next byte.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\v') {
      out += "\\v";
    } else if (r < 0x20 || r == 0x7F) {
      // Reached only by control characters without a short escape above: 0x01 gives \x01.
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0xA0 || r == 0xAD || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029)) {
      // Control and format characters are escaped; other runes stay as they are.
      out += "\\u";
      // Four digits are enough, as no rune in this branch exceeds 0xFFFF.
      AppendHex(out, r, 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    size_t j = i + 1;
    // Flags may come in any order. A 0 here is a flag, not part of the width, so %05d means zero
    // padding and width 5.
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = !sp.minus;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    if (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) {
      // Starts from 0 because the unset value -1 would spoil the sum.
      sp.width = 0;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) sp.width = sp.width * 10 + (format[j++] - '0');
    }
    if (j < format.size() && format[j] == '.') {
      ++j;
      // A point without digits means precision 0.
      sp.precision = 0;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) sp.precision = sp.precision * 10 + (format[j++] - '0');
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    // Leaves i on the verb; the loop's own increment then steps past it.
    i = j;
    // Handled before the operand check, since %% uses up no operand.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Scanning goes on, so every later verb without an operand gets its own marker.
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += FormatOne(args[argi++], verb, sp);
  }
  // Surplus operands are listed after the text: "%v" with 1 and "x" gives 1%!(EXTRA string=x).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type_name + "=" + args[k].text;
    }
    out += ")";
  }
  return out;
}

std::string SprintArgs(const std::vector<Arg>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // Both neighbours must be non-strings: "a", 1, 2, "b" gives a1 2b.
    if (k > 0 && args[k].kind != Arg::Kind::kString && args[k - 1].kind != Arg::Kind::kString) out += ' ';
    out += args[k].text;
  }
  return out;
}

// No newline is added at the end; only the blanks between operands set it apart from plain
// joining.
std::string SprintlnArgs(const std::vector<Arg>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    out += args[k].text;
  }
  return out;
}

}  // namespace orvane::gofmt
