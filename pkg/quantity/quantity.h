// Kubernetes resource quantities ("1500m", "2Gi", "1e3"): parsing of every
// suffix form, the canonical text Kubernetes writes, and exact arithmetic.
//
// A quantity is held exactly as a signed count of nano-units (10^-9) in a
// 128-bit integer, so sums and differences never round. Parsing rounds a
// value finer than one nano-unit away from zero to the next nano-unit, as
// Kubernetes does. The magnitude is limited to below 10^29 (about 86,000 Ei);
// a text beyond that is refused, and arithmetic that would leave the range
// stops at its edge.
//
//   auto q = quantity::Quantity::Parse("1.5Gi");   // q->String() == "1536Mi"
//   q->Add(*quantity::Quantity::Parse("512Mi"));  // "2Gi"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::quantity {

// How a quantity writes itself. kNone is the format of a default-constructed
// quantity; it writes like kDecimalExponent.
enum class Format { kNone, kDecimalExponent, kBinarySI, kDecimalSI };

// "DecimalExponent", "BinarySI", "DecimalSI" (and "" for kNone).
std::string_view FormatName(Format f);

// The refusals of Parse, compared with Error::Is.
const Error& ErrFormatWrong();  // not a number followed by a suffix
const Error& ErrSuffix();       // the suffix (or its exponent) is none of the known ones
const Error& ErrOutOfRange();   // the magnitude is 10^29 or more

class Quantity {
 public:
  // Zero, without a format.
  Quantity() = default;

  // Reads "<sign><number><suffix>": number is digits with an optional
  // fraction; suffix is "", n, u, m, k, M, G, T, P, E (DecimalSI), Ki .. Ei
  // (BinarySI) or e/E followed by a signed integer (DecimalExponent). The
  // suffix chooses the format.
  static Result<Quantity> Parse(std::string_view text);

  // value, value/1000 and value*10^scale, as Kubernetes' constructors.
  static Quantity NewQuantity(int64_t value, Format format);
  static Quantity NewMilliQuantity(int64_t milli, Format format);
  static Quantity NewScaledQuantity(int64_t value, int scale);  // DecimalSI

  Format format() const { return format_; }
  void set_format(Format f) { format_ = f; }

  bool IsZero() const { return nanos_ == 0; }
  int Sign() const { return nanos_ < 0 ? -1 : nanos_ > 0 ? 1 : 0; }
  // -1, 0 or 1 as this is less than, equal to or greater than y.
  int Cmp(const Quantity& y) const { return nanos_ < y.nanos_ ? -1 : nanos_ > y.nanos_ ? 1 : 0; }
  int CmpInt64(int64_t y) const;

  // Exact sum and difference in place. A zero receiver takes y's format;
  // otherwise the receiver's format stays.
  void Add(const Quantity& y);
  void Sub(const Quantity& y);
  void Neg() { nanos_ = -nanos_; }

  // value / 10^scale as an integer, any remainder rounding the magnitude up
  // (1.2 gives 2, -1.2 gives -2), limited to the int64 range.
  int64_t ScaledValue(int scale) const;
  int64_t Value() const { return ScaledValue(0); }
  int64_t MilliValue() const { return ScaledValue(-3); }
  double AsApproximateFloat64() const;
  // The value as an int64 when it is a whole number within range.
  std::optional<int64_t> AsInt64() const;

  // The canonical text: no fraction, the largest suffix of the format that
  // loses nothing ("1500m", "2k", "1536Mi", "1e3", "0"). A BinarySI value
  // below 1024 in magnitude, or with a fraction, is written in DecimalSI.
  std::string String() const;
  // The %v text of gofmt::Sprintf (the same as String).
  std::string GoString() const { return String(); }

  // The canonical text as a JSON string.
  std::string MarshalJSON() const;
  // A JSON string or number (the raw token); null gives zero without format.
  Result<void> UnmarshalJSON(std::string_view raw);

  // Equal values compare equal whatever their formats.
  friend bool operator==(const Quantity& a, const Quantity& b) { return a.nanos_ == b.nanos_; }

 private:
  __int128 nanos_ = 0;
  Format format_ = Format::kNone;
};

}  // namespace orvane::quantity
