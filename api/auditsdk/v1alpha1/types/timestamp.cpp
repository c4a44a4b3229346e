/*
 * Converts points in time between Unix nanoseconds, system-clock values and RFC 3339 text. A time
 * is kept as whole seconds since the epoch, a nanosecond part and the offset it is shown at.
 * FromUnixNano and Parse both leave the nanosecond part between 0 and 999999999, also before 1970,
 * and Format and UnixMilli rely on that. The offset never moves the instant: Format adds it to get
 * the shown fields, and Parse subtracts it again. Now passes through FromTimePoint to FromUnixNano
 * and fills in the local offset last.
 */
#include <cstdio>
#include <ctime>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "pkg/base/gofmt.h"

namespace orvane::auditsdk::v1alpha1::types {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward minus infinity, where C++ division rounds toward zero. FloorDiv(-1, 1000000000) is
// -1 and not 0, so the remainder a caller computes from it is 999999999 and not negative. `b` must
// not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The offset is the one in force at the given instant, so it follows daylight saving time. A time
// that cannot be broken down falls back to UTC.
int LocalOffset(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The length is checked before any character is read, so Parse may ask for digits past the end
  // of a short text. `out` is written only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Appends `v` (not negative) in decimal, zero-padded to at least `width`
// digits, as printf's %0*d writes it.
void AppendDigits(std::string& out, int64_t v, int width) {
  // The largest int64 has 19 digits, so 24 bytes are enough for it and for the widths used here.
  // Digits are stored lowest first and copied out in reverse: 7 at width 2 is stored as "70" and
  // appended as "07".
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

Timestamp Timestamp::FromUnixNano(int64_t unix_nanos, int offset_seconds) {
  Timestamp t;
  t.sec_ = FloorDiv(unix_nanos, 1000000000);
  // Not negative, because the seconds were rounded down: -1500000000 gives -2 seconds and
  // 500000000 nanoseconds.
  t.nsec_ = static_cast<int32_t>(unix_nanos - t.sec_ * 1000000000);
  t.offset_ = offset_seconds;
  return t;
}

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point tp, int offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns, offset_seconds);
}

Timestamp Timestamp::Now() {
  Timestamp t = FromTimePoint(std::chrono::system_clock::now());
  // The seconds do not depend on the offset, so it can be looked up from them afterwards.
  t.offset_ = LocalOffset(t.sec_);
  return t;
}

// Since the nanosecond part is never negative, this rounds down as well: one nanosecond before the
// epoch gives -1000 + 999 = -1.
int64_t Timestamp::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }

std::chrono::system_clock::time_point Timestamp::ToTimePoint() const {
  auto d = std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

Result<std::string> Timestamp::Format() const {
  using namespace std::chrono;
  int64_t local = sec_ + offset_;
  // Rounding down keeps the time of day positive. The epoch shown at -05:30 is -19800 seconds: day
  // -1, with 66600 seconds into it, which is 18:30.
  int64_t day = FloorDiv(local, kSecondsPerDay);
  int64_t in_day = local - day * kSecondsPerDay;
  year_month_day ymd{sys_days{days{day}}};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  // Written digit by digit: every event's two times are formatted each time
  // it is written, on the client and again for the row's detail.
  std::string out;
  out.reserve(40);
  AppendDigits(out, y, 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendDigits(out, in_day / 3600, 2);
  out += ':';
  AppendDigits(out, in_day / 60 % 60, 2);
  out += ':';
  AppendDigits(out, in_day % 60, 2);
  if (nsec_ != 0) {
    // Nine digits of fraction, trailing zeros dropped.
    int64_t frac = nsec_;
    int width = 9;
    // Ends only because the fraction is not zero. 500000000 shrinks to 5 at width 1, while 1000001
    // keeps width 9 and so gets its leading zeros back.
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    AppendDigits(out, frac, width);
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // Widened before the sign is flipped, since the smallest int32 has no positive counterpart in
    // 32 bits.
    const int64_t off = offset_ < 0 ? -static_cast<int64_t>(offset_) : offset_;
    out += offset_ < 0 ? '-' : '+';
    AppendDigits(out, off / 3600, 2);
    out += ':';
    AppendDigits(out, off / 60 % 60, 2);
  }
  return out;
}

Result<Timestamp> Timestamp::Parse(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&]() { return Fail(gofmt::Sprintf("parsing time %q: not an RFC 3339 time", std::string(s))); };
  int y, mo, d, h, mi, sec;
  // The length test comes before the first index into the text, and short-circuiting keeps s[4] to
  // s[16] within it.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but cut off, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The calendar check knows month lengths, so 30 February fails here. A leap second, written as
  // 60, is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) {
    return Fail(gofmt::Sprintf("parsing time %q: field out of range", std::string(s)));
  }
  int64_t days_since = sys_days(ymd).time_since_epoch().count();
  Timestamp t;
  // 08:00 at +08:00 on the first day of 1970 is 28800 - 28800 = 0.
  t.sec_ = days_since * kSecondsPerDay + h * 3600 + mi * 60 + sec - offset;
  t.nsec_ = nanos;
  t.offset_ = offset;
  return t;
}

}  // namespace orvane::auditsdk::v1alpha1::types
