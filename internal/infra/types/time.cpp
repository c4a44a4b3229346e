/*
 * Turns instants into milliseconds, JSON numbers, database text, std::tm and clock readings, and
 * back. An instant is held as floored Unix seconds plus 0..999999999 nanoseconds, so times before
 * the epoch split the same way as later ones. Clock readings, std::tm values and database text end
 * in Unix, which carries nanoseconds into the seconds; NewTimeMS splits milliseconds itself.
 * Format goes through detail::FieldsOf and detail::FormatLayout, and DbText does so for years its
 * own writer does not cover. Conversions out to 64-bit counts saturate rather than wrap.
 */
#include "internal/infra/types/time.h"

#include <limits>

#include "internal/infra/types/time_fields.h"
#include "pkg/base/gofmt.h"

namespace orvane::types {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// C++ division cuts toward zero, so one is taken off when there is a remainder and the signs
// differ: -1 / 1000 gives 0, then -1. With a positive b the remainder is then 0..b-1, which nsec_
// and the time of day rely on.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t SaturatingMulAdd(int64_t a, int64_t m, int64_t add) {
  int64_t out;
  // Callers pass an add of zero or more that is smaller than m, so the sign of a alone tells which
  // end of the range was passed.
  if (__builtin_mul_overflow(a, m, &out) || __builtin_add_overflow(out, add, &out)) {
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

// Base-10 signed 64-bit integer parsing with the texts of the usual integer
// parser, so that a refused JSON time reads the same as it always has.
Result<int64_t> ParseInt(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(gofmt::Sprintf("strconv.ParseInt: parsing %q: %s", s, why));
  };
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Catches empty text as well as a lone sign, since i is 0 or 1 by now.
  if (i == s.size()) return fail("invalid syntax");
  uint64_t n = 0;
  constexpr uint64_t kCutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    // From 1844674407370955162 on, n * 10 no longer fits in 64 bits. One below that, the product
    // fits (18446744073709551610) but a last digit of 6 or more wraps, which the test on next
    // catches.
    if (n >= kCutoff) return fail("value out of range");
    const uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
    if (next < n * 10) return fail("value out of range");
    n = next;
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative && n > kMaxPositive) return fail("value out of range");
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic turns that
  // value into the smallest int64_t without signed overflow.
  if (negative && n > kMaxPositive + 1) return fail("value out of range");
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Reads exactly `width` digits at `at`.
bool ReadDigits(std::string_view s, size_t& at, size_t width, int& out) {
  // On failure both at and out keep their values; at moves once the whole group has been read.
  if (at + width > s.size()) return false;
  int v = 0;
  for (size_t n = 0; n < width; ++n) {
    const char c = s[at + n];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  at += width;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now(), Zone::kLocal); }

Time Time::NewTimeMS(int64_t ms) {
  // Seconds and milliseconds are split directly, so every 64-bit count of
  // milliseconds gives its instant (no overflow through nanoseconds).
  Time t;
  t.sec_ = FloorDiv(ms, 1000);
  t.nsec_ = static_cast<int32_t>((ms - t.sec_ * 1000) * 1'000'000);
  t.zone_ = Zone::kLocal;
  return t;
}

Time Time::Unix(int64_t sec, int64_t nsec, Zone zone) {
  Time t;
  // An nsec of -1 gives a carry of -1 and leaves 999999999, the last nanosecond of the second
  // before.
  const int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  if (__builtin_add_overflow(sec, carry, &t.sec_)) {
    t.sec_ = carry < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  t.nsec_ = static_cast<int32_t>(nsec - carry * kNanosPerSecond);
  t.zone_ = zone;
  return t;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp, Zone zone) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The whole count goes in as nanoseconds for Unix to split: 1.5 s before the epoch becomes sec_
  // -2 and nsec_ 500000000.
  return Unix(0, ns, zone);
}

Time Time::FromTm(const std::tm& utc, int32_t nsec) {
  // tm_year counts from 1900 and tm_mon from 0. The year is summed in 64 bits, so a large tm_year
  // cannot overflow int.
  const int64_t sec = detail::UnixSecondsOf(int64_t{utc.tm_year} + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                            utc.tm_min, utc.tm_sec);
  return Unix(sec, nsec, Zone::kUTC);
}

int64_t Time::UnixMS() const {
  // Without this the zero Time would give -62135596800000. The epoch gives 0 as well, and
  // UnmarshalJSON reads 0 back as the epoch.
  if (IsZero()) return 0;
  // Since sec_ is already floored, cutting nsec_ rounds the whole instant down: one nanosecond
  // before the epoch is -1000 + 999 = -1.
  return SaturatingMulAdd(sec_, 1000, nsec_ / 1'000'000);
}

std::string Time::String() const { return std::to_string(UnixMS()); }

Result<void> Time::UnmarshalJSON(std::string_view raw) {
  // The token must be bare digits with an optional sign, so null and quoted numbers are refused.
  auto ms = ParseInt(raw);
  if (!ms) return std::unexpected(ms.error());
  *this = NewTimeMS(*ms);
  return Ok();
}

Time Time::UTC() const {
  Time t = *this;
  t.zone_ = Zone::kUTC;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.zone_ = Zone::kLocal;
  return t;
}

std::string Time::Format(std::string_view layout) const {
  return detail::FormatLayout(detail::FieldsOf(sec_, nsec_, zone_ == Zone::kLocal), layout);
}

Result<void> Time::Scan(const ScanSource& src) {
  // Each alternative of ScanSource has its own overload, and a new one needs the same. A Time
  // keeps the zone it came with, while std::tm and clock readings are set to UTC.
  struct Visitor {
    Time& t;
    Result<void> Refuse(std::string_view type) {
      return Fail(gofmt::Sprintf("connot case time.Time, src type is %s", type));
    }
    Result<void> operator()(std::monostate) { return Ok(); }
    Result<void> operator()(const Time& v) {
      t = v;
      return Ok();
    }
    Result<void> operator()(const std::tm& v) {
      t = FromTm(v);
      return Ok();
    }
    Result<void> operator()(std::chrono::system_clock::time_point v) {
      t = FromTimePoint(v, Zone::kUTC);
      return Ok();
    }
    Result<void> operator()(const std::string&) { return Refuse("string"); }
    Result<void> operator()(const std::vector<uint8_t>&) { return Refuse("[]uint8"); }
    Result<void> operator()(int64_t) { return Refuse("int64"); }
    Result<void> operator()(double) { return Refuse("float64"); }
    Result<void> operator()(bool) { return Refuse("bool"); }
  };
  return std::visit(Visitor{*this}, src);
}

std::string Time::DbText() const {
  // Years 1 to 9999, every time a record holds, are written digit by digit:
  // the audit server forms one for each row it stores. Any other goes
  // through the layout.
  constexpr int64_t kLastDbTextSecond = 253'402'300'799;  // 9999-12-31 23:59:59 UTC
  // These bounds keep the year at four digits, which the fixed 23-character form below needs.
  if (sec_ < kZeroUnixSeconds || sec_ > kLastDbTextSecond) {
    return detail::FormatLayout(detail::FieldsOf(sec_, nsec_, false), "2006-01-02 15:04:05.000");
  }
  const int64_t day = FloorDiv(sec_, 86400);
  const int64_t in_day = sec_ - day * 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  std::string out(23, ' ');
  auto put = [&](size_t at, int64_t v, int width) {
    // Fills from the right, so leading zeros come by themselves: 7 at width 2 gives 07. v must not
    // be negative, and digits beyond width are dropped.
    for (int k = width - 1; k >= 0; --k, v /= 10) out[at + k] = static_cast<char>('0' + v % 10);
  };
  put(0, static_cast<int>(ymd.year()), 4);
  out[4] = '-';
  put(5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, in_day / 3600, 2);
  out[13] = ':';
  put(14, in_day / 60 % 60, 2);
  out[16] = ':';
  put(17, in_day % 60, 2);
  out[19] = '.';
  // Cut, not rounded: 999999999 ns gives 999, so nothing has to carry into the seconds.
  put(20, nsec_ / 1'000'000, 3);
  return out;
}

Result<Time> Time::ParseDbText(std::string_view text) {
  auto bad = [&] { return Fail(gofmt::Sprintf("invalid date-time text %q", text)); };
  size_t at = 0;
  int year, month, day, hour, minute, second;
  if (!ReadDigits(text, at, 4, year) || !Expect(text, at, '-') || !ReadDigits(text, at, 2, month) ||
      !Expect(text, at, '-') || !ReadDigits(text, at, 2, day))
    return bad();
  // A date without a time of day ends here and is refused.
  if (at >= text.size() || (text[at] != ' ' && text[at] != 'T')) return bad();
  ++at;
  if (!ReadDigits(text, at, 2, hour) || !Expect(text, at, ':') || !ReadDigits(text, at, 2, minute) ||
      !Expect(text, at, ':') || !ReadDigits(text, at, 2, second))
    return bad();
  // MySQL's zero date stands for "no date"; it reads as the zero Time, as
  // time-parsing drivers read it.
  if (year == 0 && month == 0 && day == 0) {
    // Nothing but dots and zeros may follow the zero date, so one with a zone is refused.
    const std::string_view rest = text.substr(at);
    if (hour == 0 && minute == 0 && second == 0 && rest.find_first_not_of(".0") == std::string_view::npos)
      return Time();
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses days the month lacks, such as February 30, and a month or day of 0 in a date that
  // is not all zeros.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();

  int64_t nsec = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are read but dropped. Shorter fractions are scaled up afterwards: .5
      // is 5 here, then 500000000.
      if (digits < 9) {
        nsec = nsec * 10 + (text[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nsec *= 10;
  }

  int offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int oh = 0, om = 0, os = 0;
    if (!ReadDigits(text, at, 2, oh)) return bad();
    if (at < text.size()) {
      const bool colon = text[at] == ':';
      if (colon) ++at;
      if (!ReadDigits(text, at, 2, om)) return bad();
      if (at < text.size()) {
        // The colon style must hold throughout: +08:00:30 and +080030 pass, +08:0030 does not.
        if (colon && !Expect(text, at, ':')) return bad();
        if (!ReadDigits(text, at, 2, os)) return bad();
      }
    }
    if (oh > 23 || om > 59 || os > 59) return bad();
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (at != text.size()) return bad();
  // The text is wall time at its offset, so the offset is taken away: 17:06 at +08:00 (28800 s) is
  // 09:06 UTC.
  const int64_t sec = detail::UnixSecondsOf(year, month, day, hour, minute, second) - offset;
  return Unix(sec, nsec, Zone::kUTC);
}

std::tm Time::ToTm() const {
  const auto f = detail::FieldsOf(sec_, nsec_, false);
  std::tm tm{};
  // std::tm counts years from 1900 and both months and days of the year from 0, while the fields
  // count months and year days from 1.
  tm.tm_year = static_cast<int>(f.year - 1900);
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_wday = f.weekday;
  tm.tm_yday = f.yearday - 1;
  tm.tm_isdst = 0;
  return tm;
}

std::chrono::sys_time<std::chrono::milliseconds> Time::ToSysMillis() const {
  return std::chrono::sys_time<std::chrono::milliseconds>{
      std::chrono::milliseconds{SaturatingMulAdd(sec_, 1000, nsec_ / 1'000'000)}};
}

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  // Saturates before the cast to the clock's own duration; a clock with coarser ticks then loses
  // the finer digits.
  const int64_t ns = SaturatingMulAdd(sec_, kNanosPerSecond, nsec_);
  return std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds{ns})};
}

}  // namespace orvane::types
