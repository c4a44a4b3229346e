/*
 * Parses, calculates with and writes quantities held as a signed 128-bit count of nano-units.
 * Parsing works on a string of decimal digits first, so binary suffixes and long fractions are
 * applied exactly, and turns it into an integer only once the size is known to fit. Arithmetic and
 * scaling go through shared helpers that stop at the range's edge, which keeps the magnitude below
 * 10^38. Writing depends on the value and on the format remembered from parsing or construction,
 * and changes neither.
 */
#include "pkg/quantity/quantity.h"

#include <array>
#include <limits>

namespace orvane::quantity {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr int kMaxDigits = 38;  // |nanos| < 10^38 always holds

constexpr std::array<i128, kMaxDigits + 1> MakePowers() {
  std::array<i128, kMaxDigits + 1> p{};
  p[0] = 1;
  for (int n = 1; n <= kMaxDigits; ++n) p[n] = p[n - 1] * 10;
  return p;
}
// The largest entry, 10^38, still fits a signed 128-bit integer, whose maximum is about 1.7 *
// 10^38; one more power would not.
constexpr auto kPow10 = MakePowers();
constexpr i128 kNano = kPow10[9];
constexpr i128 kLimit = kPow10[kMaxDigits];  // exclusive bound of |nanos|

// Keeps the bound exclusive on both sides. As the range is symmetric, negating a clamped value
// cannot overflow.
i128 Clamp(i128 v) {
  if (v >= kLimit) return kLimit - 1;
  if (v <= -kLimit) return -(kLimit - 1);
  return v;
}

int64_t ToInt64(i128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// v * 10^shift (shift may be negative), rounding the magnitude up when digits
// are dropped and stopping at the range's edge.
i128 Shift(i128 v, int64_t shift) {
  // Zero must leave here, because the saturating branches below take whatever is not positive as
  // negative.
  if (v == 0) return 0;
  if (shift >= 0) {
    if (shift > kMaxDigits) return Clamp(v > 0 ? kLimit : -kLimit);
    i128 out;
    if (__builtin_mul_overflow(v, kPow10[shift], &out)) return Clamp(v > 0 ? kLimit : -kLimit);
    return Clamp(out);
  }
  // The divisor would be larger than the magnitude, so the quotient is a bare fraction, which
  // rounds away from zero to 1 or -1.
  if (-shift > kMaxDigits) return v > 0 ? 1 : -1;
  const i128 d = kPow10[-shift];
  // Division truncates towards zero, so a remainder moves the quotient one step outwards:
  // 1500000000 shifted by -9 gives 1, then 2.
  i128 q = v / d;
  if (v % d != 0) q += v > 0 ? 1 : -1;
  return q;
}

std::string Decimal(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// digits (most significant first) times m, in place.
void MultiplyDigits(std::string& digits, uint64_t m) {
  u128 carry = 0;
  for (size_t n = digits.size(); n-- > 0;) {
    carry += static_cast<u128>(digits[n] - '0') * m;
    digits[n] = static_cast<char>('0' + static_cast<int>(carry % 10));
    carry /= 10;
  }
  while (carry != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(carry % 10)));
    carry /= 10;
  }
}

struct Suffix {
  Format format = Format::kDecimalSI;
  int64_t exp10 = 0;
  int binary = 0;  // power of 1024
};

// The exponent of "e<signed integer>", saturated far beyond any value that
// fits, so that "1e99999999999" is refused as out of range rather than
// misread.
Result<int64_t> ParseExponent(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(ErrSuffix());
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return Fail(ErrSuffix());
    // Once v has ten digits it stops growing, but the loop goes on so that a later character that
    // is not a digit is still refused.
    if (v < 1'000'000'000) v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

Result<Suffix> ParseSuffix(std::string_view s) {
  Suffix out;
  if (s.empty()) return out;
  // The order of the tests separates the three uses of E: "Ei" is binary, a lone "E" is 10^18, and
  // "E3" falls through to the exponent form.
  if (s.size() == 2 && s[1] == 'i') {
    static constexpr std::string_view kBinary = "KMGTPE";
    const size_t n = kBinary.find(s[0]);
    if (n == std::string_view::npos) return Fail(ErrSuffix());
    out.format = Format::kBinarySI;
    // The position in kBinary gives the power of 1024: K is at 0 and means 1, E is at 5 and means
    // 6.
    out.binary = static_cast<int>(n) + 1;
    return out;
  }
  if (s.size() == 1) {
    switch (s[0]) {
      case 'n': out.exp10 = -9; return out;
      case 'u': out.exp10 = -6; return out;
      case 'm': out.exp10 = -3; return out;
      case 'k': out.exp10 = 3; return out;
      case 'M': out.exp10 = 6; return out;
      case 'G': out.exp10 = 9; return out;
      case 'T': out.exp10 = 12; return out;
      case 'P': out.exp10 = 15; return out;
      case 'E': out.exp10 = 18; return out;
      default: return Fail(ErrSuffix());
    }
  }
  if (s[0] == 'e' || s[0] == 'E') {
    auto exp = ParseExponent(s.substr(1));
    if (!exp) return std::unexpected(exp.error());
    out.format = Format::kDecimalExponent;
    out.exp10 = *exp;
    return out;
  }
  return Fail(ErrSuffix());
}

// String indexes both tables: this one by (exponent + 9) / 3, so "n" is 0 and the empty suffix is
// 3, the next by the power of 1024.
constexpr std::string_view kDecimalSuffixes[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
constexpr std::string_view kBinarySuffixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};

// Plain division truncates towards zero; this rounds down, so -1 by 3 gives -1 instead of 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::kDecimalExponent: return "DecimalExponent";
    case Format::kBinarySI: return "BinarySI";
    case Format::kDecimalSI: return "DecimalSI";
    case Format::kNone: break;
  }
  return "";
}

const Error& ErrFormatWrong() {
  static const Error e("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  return e;
}
const Error& ErrSuffix() {
  static const Error e("unable to parse quantity's suffix");
  return e;
}
const Error& ErrOutOfRange() {
  static const Error e("quantity is out of range: its magnitude must be below 1e29");
  return e;
}

Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty()) return Fail(ErrFormatWrong());
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // All digits of the number, and how many of them follow the point.
  std::string digits;
  int64_t fraction = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i, ++fraction) digits += text[i];
  }
  if (digits.empty()) return Fail(ErrFormatWrong());
  auto suffix = ParseSuffix(text.substr(i));
  if (!suffix) return std::unexpected(suffix.error());

  Quantity q;
  q.format_ = suffix->format;
  const size_t first = digits.find_first_not_of('0');
  // Leaving before the range check means a zero is accepted with any valid exponent, and "-0"
  // becomes plain zero.
  if (first == std::string::npos) return q;  // zero, in the suffix's format
  digits.erase(0, first);
  // For "1.5Gi", "15" times 2^30 is 16106127360. One trailing zero is then stripped, and shift
  // becomes -1 + 9 + 1 = 9, giving 1610612736 * 10^9 nano-units.
  if (suffix->binary > 0) MultiplyDigits(digits, uint64_t{1} << (10 * suffix->binary));
  // value * 10^9 == digits * 10^shift, with no trailing zero in digits, so
  // dropping digits below one nano-unit always drops a non-zero one.
  int64_t shift = suffix->exp10 - fraction + 9;
  const size_t last = digits.find_last_not_of('0');
  shift += static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);

  bool round_up = false;
  if (shift < 0) {
    const auto drop = static_cast<size_t>(-shift);
    if (drop >= digits.size()) {
      digits = "0";
    } else {
      digits.resize(digits.size() - drop);
    }
    // What was dropped is known to be non-zero, so one is added below: "1.0000000001" keeps
    // 1000000000 and becomes 1000000001 nano-units.
    round_up = true;
    shift = 0;
  }
  // Guards the arithmetic below: the digits and the shift together make at most 38 places, so
  // neither the product nor the table index can go out of range.
  if (static_cast<int64_t>(digits.size()) + shift > kMaxDigits) return Fail(ErrOutOfRange());
  i128 v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  v = v * kPow10[shift] + (round_up ? 1 : 0);
  // Rounding up can still carry 38 nines to exactly 10^38, which is refused here.
  if (v >= kLimit) return Fail(ErrOutOfRange());
  // The sign comes last, so rounding applies to the magnitude and moves away from zero on both
  // sides.
  q.nanos_ = negative ? -v : v;
  return q;
}

Quantity Quantity::NewQuantity(int64_t value, Format format) {
  Quantity q;
  // Needs no clamp: an int64 times 10^9 stays below 10^28.
  q.nanos_ = static_cast<i128>(value) * kNano;
  q.format_ = format;
  return q;
}

Quantity Quantity::NewMilliQuantity(int64_t milli, Format format) {
  Quantity q;
  q.nanos_ = static_cast<i128>(milli) * kPow10[6];
  q.format_ = format;
  return q;
}

Quantity Quantity::NewScaledQuantity(int64_t value, int scale) {
  Quantity q;
  // The 9 converts units to nano-units: 15 at scale -1 is 15 * 10^8, or 1.5.
  q.nanos_ = Shift(value, static_cast<int64_t>(scale) + 9);
  q.format_ = Format::kDecimalSI;
  return q;
}

int Quantity::CmpInt64(int64_t y) const {
  const i128 other = static_cast<i128>(y) * kNano;
  return nanos_ < other ? -1 : nanos_ > other ? 1 : 0;
}

void Quantity::Add(const Quantity& y) {
  if (nanos_ == 0) format_ = y.format_;
  i128 sum;
  // Two values in range can sum to almost 2 * 10^38, more than the type holds. That takes equal
  // signs, so y's sign tells which edge was passed.
  if (__builtin_add_overflow(nanos_, y.nanos_, &sum)) sum = y.nanos_ > 0 ? kLimit : -kLimit;
  nanos_ = Clamp(sum);
}

void Quantity::Sub(const Quantity& y) {
  if (nanos_ == 0) format_ = y.format_;
  i128 diff;
  // A difference overflows only when the signs differ, so a negative y means the upper edge.
  if (__builtin_sub_overflow(nanos_, y.nanos_, &diff)) diff = y.nanos_ < 0 ? kLimit : -kLimit;
  nanos_ = Clamp(diff);
}

int64_t Quantity::ScaledValue(int scale) const {
  return ToInt64(Shift(nanos_, -(static_cast<int64_t>(scale) + 9)));
}

std::optional<int64_t> Quantity::AsInt64() const {
  if (nanos_ % kNano != 0) return std::nullopt;
  const i128 v = nanos_ / kNano;
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(v);
}

double Quantity::AsApproximateFloat64() const { return static_cast<double>(nanos_) / 1e9; }

std::string Quantity::String() const {
  if (nanos_ == 0) return "0";
  const std::string sign = nanos_ < 0 ? "-" : "";
  const i128 magnitude = nanos_ < 0 ? -nanos_ : nanos_;
  Format format = format_ == Format::kNone ? Format::kDecimalExponent : format_;

  if (format == Format::kBinarySI) {
    if (magnitude < 1024 * kNano || magnitude % kNano != 0) {
      format = Format::kDecimalSI;  // small or fractional: no binary suffix fits
    } else {
      i128 v = magnitude / kNano;
      int k = 0;
      // Divides only while nothing is lost: 1536Mi goes down to 1536 after two steps and stops
      // there. The cap of 6 keeps k inside the suffix table, so 1024Ei stays as it is.
      while (k < 6 && v % 1024 == 0) {
        v /= 1024;
        ++k;
      }
      return sign + Decimal(static_cast<u128>(v)) + std::string(kBinarySuffixes[k]);
    }
  }

  i128 mantissa = magnitude;
  int64_t exponent = -9;
  // Ends because zero was returned at the top.
  while (mantissa % 10 == 0) {
    mantissa /= 10;
    ++exponent;
  }
  // The exponent moves down to a multiple of three and the mantissa makes up for it. For 1.5 the
  // mantissa is 15 and the exponent -1, which becomes -3, so 15 * 100 gives "1500m".
  int64_t e3 = FloorDiv(exponent, 3) * 3;
  // E is the largest decimal suffix, so 10^21 is written "1000E".
  if (format == Format::kDecimalSI && e3 > 18) e3 = 18;
  mantissa *= kPow10[exponent - e3];
  std::string suffix;
  if (format == Format::kDecimalSI) {
    suffix = kDecimalSuffixes[(e3 + 9) / 3];
  } else if (e3 != 0) {
    suffix = "e" + std::to_string(e3);
  }
  return sign + Decimal(static_cast<u128>(mantissa)) + suffix;
}

std::string Quantity::MarshalJSON() const { return "\"" + String() + "\""; }

Result<void> Quantity::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") {
    *this = Quantity();
    return Ok();
  }
  // Quotes go before the blanks are trimmed, so blanks inside a JSON string are accepted too.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' || raw.front() == '\r'))
    raw.remove_prefix(1);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
    raw.remove_suffix(1);
  // Parsed into a separate result, so a refused text leaves this quantity unchanged.
  auto parsed = Parse(raw);
  if (!parsed) return std::unexpected(parsed.error());
  *this = *parsed;
  return Ok();
}

}  // namespace orvane::quantity
