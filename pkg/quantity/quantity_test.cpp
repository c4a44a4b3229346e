/*
 * Pins down the behaviour of quantities from text to value and back: accepted and refused
 * notations, rounding, saturation, formats, and the JSON form. Most cases build their values
 * through a small parsing helper and compare the canonical text, so a failure may lie in reading,
 * in writing or in the operation between them. An exhaustive run over short texts backs up the
 * tables chosen by hand.
 */
#include "pkg/quantity/quantity.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::quantity::quantity_test {
namespace {

// Parses a text the test expects to be valid. It reports failure with EXPECT because ASSERT needs
// a function returning void, and then hands back zero so the test can go on.
Quantity Q(std::string_view text) {
  auto q = Quantity::Parse(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().text());
  return q.value_or(Quantity());
}

TEST(Quantity, ParsesAndWritesTheCanonicalForms) {
  struct Case {
    std::string_view in, out;
    Format format;
  };
  // The format column is the one remembered from the input, which can differ from the notation
  // written: "1.5Ki" stays BinarySI, but 1536 is not a multiple of 1024 and so has no suffix.
  // "12e5" becomes "1200e3" because the exponent goes down from 5 to 3.
  const Case cases[] = {
      {"1500m", "1500m", Format::kDecimalSI},
      {"1.5", "1500m", Format::kDecimalSI},
      {"2000", "2k", Format::kDecimalSI},
      {"1500", "1500", Format::kDecimalSI},
      {"1.5k", "1500", Format::kDecimalSI},
      {"2k", "2k", Format::kDecimalSI},
      {"+5", "5", Format::kDecimalSI},
      {"-1500m", "-1500m", Format::kDecimalSI},
      {"-0", "0", Format::kDecimalSI},
      {".5", "500m", Format::kDecimalSI},
      {"5.", "5", Format::kDecimalSI},
      {"007", "7", Format::kDecimalSI},
      {"100n", "100n", Format::kDecimalSI},
      {"0.1m", "100u", Format::kDecimalSI},
      {"1000000u", "1", Format::kDecimalSI},
      {"1E", "1E", Format::kDecimalSI},
      {"1000E", "1000E", Format::kDecimalSI},
      {"1e21", "1e21", Format::kDecimalExponent},
      {"1M", "1M", Format::kDecimalSI},
      {"3G", "3G", Format::kDecimalSI},
      {"4T", "4T", Format::kDecimalSI},
      {"5P", "5P", Format::kDecimalSI},
      // Binary suffixes keep the largest power of 1024 that divides the value.
      {"1Gi", "1Gi", Format::kBinarySI},
      {"1024Mi", "1Gi", Format::kBinarySI},
      {"1536Mi", "1536Mi", Format::kBinarySI},
      {"1.5Gi", "1536Mi", Format::kBinarySI},
      {"0.5Gi", "512Mi", Format::kBinarySI},
      {"-1Gi", "-1Gi", Format::kBinarySI},
      {"1Ei", "1Ei", Format::kBinarySI},
      {"1024Ei", "1024Ei", Format::kBinarySI},
      {"1.5Ki", "1536", Format::kBinarySI},
      // Below 1024 or fractional: written in DecimalSI.
      {"0.5Ki", "512", Format::kBinarySI},
      {"0.1Ki", "102400m", Format::kBinarySI},
      {"0Gi", "0", Format::kBinarySI},
      // Decimal exponents keep a multiple of three.
      {"1e3", "1e3", Format::kDecimalExponent},
      {"1E3", "1e3", Format::kDecimalExponent},
      {"1e+3", "1e3", Format::kDecimalExponent},
      {"1.5e3", "1500", Format::kDecimalExponent},
      {"1000e-3", "1", Format::kDecimalExponent},
      {"1e-3", "1e-3", Format::kDecimalExponent},
      {"12e5", "1200e3", Format::kDecimalExponent},
      // Finer than a nano-unit: the magnitude rounds up to the next one.
      {"0.0000000001", "1n", Format::kDecimalSI},
      {"1.0000000001", "1000000001n", Format::kDecimalSI},
      {"-0.0000000001", "-1n", Format::kDecimalSI},
      {"1e-99999999999", "1e-9", Format::kDecimalExponent},
      {"99999999999999999999999999999", "99999999999999999999999999999", Format::kDecimalSI},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q.has_value()) << c.in << ": " << q.error().text();
    EXPECT_EQ(q->String(), c.out) << c.in;
    EXPECT_EQ(q->format(), c.format) << c.in;
    // The canonical text reads back as the same value.
    EXPECT_EQ(Q(q->String()), *q) << c.in;
  }
}

TEST(Quantity, RefusesMalformedTexts) {
  struct Case {
    std::string_view in;
    // Refers to the shared error objects returned by the Err functions, which the check below
    // compares with Error::Is.
    const Error& want;
  };
  // The error shows how far parsing got. Without any digit it is the format error, as for "Gi".
  // Once a number was read, whatever follows is judged as a suffix, so "1.2.3" fails on ".3". The
  // range is looked at last: 10^11 Ei is about 1.15 * 10^29.
  const Case cases[] = {
      {"", ErrFormatWrong()},      {"abc", ErrFormatWrong()},  {" 1", ErrFormatWrong()},
      {".", ErrFormatWrong()},     {"--1", ErrFormatWrong()},  {"Gi", ErrFormatWrong()},
      {"-", ErrFormatWrong()},     {"1.2.3", ErrSuffix()},     {"1K", ErrSuffix()},
      {"1Kb", ErrSuffix()},        {"1 ", ErrSuffix()},        {"1e", ErrSuffix()},
      {"1e+", ErrSuffix()},        {"1ii", ErrSuffix()},       {"1e1.5", ErrSuffix()},
      {"1mi", ErrSuffix()},        {"1Gi1", ErrSuffix()},      {"1e29", ErrOutOfRange()},
      {"1e99999999999", ErrOutOfRange()},
      {"100000000000000000000000000000", ErrOutOfRange()},
      {"100000000000Ei", ErrOutOfRange()},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.in);
    ASSERT_FALSE(q.has_value()) << c.in << " parsed as " << q->String();
    EXPECT_TRUE(q.error().Is(c.want)) << c.in << ": " << q.error().text();
  }
  EXPECT_EQ(ErrSuffix().text(), "unable to parse quantity's suffix");
}

TEST(Quantity, ScaledValuesRoundTheMagnitudeUp) {
  EXPECT_EQ(Q("1500m").Value(), 2);
  EXPECT_EQ(Q("1500m").MilliValue(), 1500);
  EXPECT_EQ(Q("2").Value(), 2);
  EXPECT_EQ(Q("1.2").Value(), 2);
  EXPECT_EQ(Q("-1500m").Value(), -2);
  EXPECT_EQ(Q("-2").Value(), -2);
  // One nano-unit is a millionth of a milli-unit, and any remainder counts as a whole step.
  EXPECT_EQ(Q("1n").MilliValue(), 1);
  EXPECT_EQ(Q("1n").Value(), 1);
  EXPECT_EQ(Q("0").Value(), 0);
  EXPECT_EQ(Q("1Gi").ScaledValue(0), 1073741824);
  // 1073741824 divided by 10^6 is 1073.7, rounded up.
  EXPECT_EQ(Q("1Gi").ScaledValue(6), 1074);
  EXPECT_EQ(Q("1k").ScaledValue(3), 1);
  EXPECT_EQ(Q("1").ScaledValue(-9), 1'000'000'000);
  // A scale below -9 multiplies the stored count: 10^9 nano-units times 10^3.
  EXPECT_EQ(Q("1").ScaledValue(-12), 1'000'000'000'000);
  // Dividing by 10^49 goes past the table of powers and takes the shortcut that returns 1.
  EXPECT_EQ(Q("1").ScaledValue(40), 1);
  // ScaledValue stops at the int64 limits, whereas AsInt64 below gives no value for a number that
  // is too large.
  EXPECT_EQ(Q("1e25").Value(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Q("-1e25").Value(), std::numeric_limits<int64_t>::min());
  EXPECT_DOUBLE_EQ(Q("1500m").AsApproximateFloat64(), 1.5);
  EXPECT_EQ(Q("2Ki").AsInt64(), 2048);
  EXPECT_EQ(Q("-3k").AsInt64(), -3000);
  EXPECT_EQ(Q("1500m").AsInt64(), std::nullopt);
  EXPECT_EQ(Q("1e19").AsInt64(), std::nullopt);
}

TEST(Quantity, ArithmeticIsExactAndKeepsTheLeftFormat) {
  Quantity a = Q("1");
  a.Add(Q("500m"));
  EXPECT_EQ(a.String(), "1500m");

  Quantity mem = Q("1Gi");
  mem.Sub(Q("2Gi"));
  EXPECT_EQ(mem.String(), "-1Gi");

  // The left format wins unless the left side is zero.
  Quantity cpu = Q("1");
  // The binary operand adds 1024, but the sum is written by the DecimalSI rules of the left side.
  cpu.Add(Q("1Ki"));
  EXPECT_EQ(cpu.format(), Format::kDecimalSI);
  EXPECT_EQ(cpu.String(), "1025");
  Quantity zero;
  EXPECT_EQ(zero.format(), Format::kNone);
  zero.Add(Q("2Gi"));
  EXPECT_EQ(zero.format(), Format::kBinarySI);
  EXPECT_EQ(zero.String(), "2Gi");
  // This zero has a format of its own, DecimalSI, and still takes over BinarySI from the operand.
  Quantity zero_sub = Q("0");
  zero_sub.Sub(Q("1Mi"));
  EXPECT_EQ(zero_sub.String(), "-1Mi");

  // Widely different scales add without rounding.
  Quantity big = Q("1E");
  big.Add(Q("1n"));
  // 10^27 + 1 nano-units has no trailing zero to strip, so only the n suffix can write it exactly.
  EXPECT_EQ(big.String(), "1000000000000000000000000001n");
  big.Sub(Q("1E"));
  EXPECT_EQ(big.String(), "1n");

  // Many small steps sum exactly (a float would drift).
  Quantity sum;
  for (int n = 0; n < 1000; ++n) sum.Add(Q("100m"));
  EXPECT_EQ(sum.String(), "100");

  // Past the range's edge the sum stops there instead of wrapping around.
  Quantity edge = Q("99999999999999999999999999999");
  // Also covers an operand that is the receiver itself. Twice this value is more than 128 bits can
  // hold, so the overflow branch runs.
  edge.Add(edge);
  EXPECT_GT(edge.Sign(), 0);
  // The edge is 10^38 - 1 nano-units, while the largest whole number is 10^38 - 10^9, so the
  // stopped sum is slightly greater.
  EXPECT_EQ(edge.Cmp(Q("99999999999999999999999999999")), 1);
  Quantity low = Q("-99999999999999999999999999999");
  low.Sub(Q("99999999999999999999999999999"));
  EXPECT_LT(low.Sign(), 0);
}

TEST(Quantity, ComparesValuesAcrossFormats) {
  EXPECT_EQ(Q("1Gi"), Q("1073741824"));
  EXPECT_EQ(Q("1Gi").Cmp(Q("1073741824")), 0);
  EXPECT_EQ(Q("1k").Cmp(Q("1001")), -1);
  EXPECT_EQ(Q("1001m").Cmp(Q("1")), 1);
  EXPECT_EQ(Q("-1").Cmp(Q("0")), -1);
  // CmpInt64 takes whole units, so 2k is compared with 2000 and not with a nano-unit count.
  EXPECT_EQ(Q("2k").CmpInt64(2000), 0);
  EXPECT_EQ(Q("1500m").CmpInt64(1), 1);
  EXPECT_TRUE(Q("0Mi").IsZero());
  EXPECT_FALSE(Q("1n").IsZero());
}

TEST(Quantity, Constructors) {
  EXPECT_EQ(Quantity::NewQuantity(2048, Format::kBinarySI).String(), "2Ki");
  EXPECT_EQ(Quantity::NewQuantity(60, Format::kDecimalSI).String(), "60");
  EXPECT_EQ(Quantity::NewQuantity(-3000, Format::kDecimalSI).String(), "-3k");
  EXPECT_EQ(Quantity::NewMilliQuantity(1500, Format::kDecimalSI).String(), "1500m");
  EXPECT_EQ(Quantity::NewScaledQuantity(5, 3).String(), "5k");
  EXPECT_EQ(Quantity::NewScaledQuantity(15, -1).String(), "1500m");
  // 10^-12 is finer than a nano-unit and rounds up to one, just as it does in parsing.
  EXPECT_EQ(Quantity::NewScaledQuantity(1, -12).String(), "1n");
  EXPECT_EQ(Quantity::NewQuantity(1000, Format::kDecimalExponent).String(), "1e3");
  // A quantity without a format writes like DecimalExponent.
  EXPECT_EQ(Quantity::NewQuantity(1000, Format::kNone).String(), "1e3");
  EXPECT_EQ(Quantity::NewScaledQuantity(1, 21).String(), "1000E");
  EXPECT_EQ(Quantity().String(), "0");
}

// Every short text over the characters of the notation either is refused or
// reads as a value whose canonical text reads back as the same value in the
// same format.
TEST(Quantity, EveryShortTextRoundTripsOrIsRefused) {
  constexpr std::string_view kAlphabet = "019.+-eEKMGTPiunmk ";
  std::string text;
  int parsed = 0;
  // Depth-first walk over all texts of one to four characters, 137,560 for this alphabet of 19. A
  // lambda cannot call itself by name, so it receives itself as an argument, and it returns void
  // because ASSERT_TRUE requires that.
  auto visit = [&](auto&& self, size_t depth) -> void {
    if (!text.empty()) {
      if (auto q = Quantity::Parse(text)) {
        ++parsed;
        auto back = Quantity::Parse(q->String());
        ASSERT_TRUE(back.has_value()) << text << " -> " << q->String();
        EXPECT_EQ(*back, *q) << text << " -> " << q->String();
        // Writing must settle after one pass: the text of the reread value equals the first
        // canonical text.
        EXPECT_EQ(back->String(), q->String()) << text;
      }
    }
    if (depth == 4) return;
    for (char c : kAlphabet) {
      text.push_back(c);
      self(self, depth + 1);
      // Restores the shared text before the next character is tried.
      text.pop_back();
    }
  };
  visit(visit, 0);
  // Makes sure the walk really tested values, since a parser refusing everything would pass the
  // checks above.
  EXPECT_GT(parsed, 1000);
}

TEST(Quantity, JsonIsTheCanonicalString) {
  EXPECT_EQ(Q("1.5Gi").MarshalJSON(), "\"1536Mi\"");
  struct Case {
    std::string_view raw, want;
  };
  const Case cases[] = {
      {"\"2Gi\"", "2Gi"}, {"\" 300m \"", "300m"}, {"1.5", "1500m"},
      {"4", "4"},         {"1e3", "1e3"},         {"null", "0"},
  };
  for (const auto& c : cases) {
    // Starts from a non-zero value, so the null case shows that the old content is replaced.
    Quantity q = Q("7");
    ASSERT_TRUE(q.UnmarshalJSON(c.raw).has_value()) << c.raw;
    EXPECT_EQ(q.String(), c.want) << c.raw;
  }
  // One object goes through all the refused inputs, and a failed read must leave its 7 in place
  // each time.
  Quantity kept = Q("7");
  for (std::string_view bad : {"\"x\"", "\"\"", "true", "[1]", "{}"}) {
    auto r = kept.UnmarshalJSON(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(kept.String(), "7") << bad;
  }
}

}  // namespace
}  // namespace orvane::quantity::quantity_test
