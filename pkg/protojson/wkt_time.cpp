/*
 * Converts the seconds and nanos of a Timestamp or Duration to text and back. Formatting checks
 * the ranges first, then joins the whole seconds with the shortest exact fraction. Parsing walks
 * the text with one position that the fraction reader moves forward, and succeeds only when that
 * position ends exactly at the end of the text. Both directions share the same limits, so a value
 * refused by one is out of range for the other too, and nothing is kept between calls.
 */
#include "pkg/protojson/wkt_time.h"

#include <cctype>
#include <chrono>

#include "pkg/base/gofmt.h"

namespace orvane::protojson {
namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in Unix seconds.
constexpr int64_t kMinTimestamp = -62135596800;
constexpr int64_t kMaxTimestamp = 253402300799;
constexpr int64_t kMaxDurationSeconds = 315576000000;

// Nanoseconds as ".fff", ".ffffff" or ".fffffffff", the shortest that is exact.
std::string FractionText(int32_t nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits keeps the place value: 1000 becomes 000001000 and is written .000001,
  // while 500000000 is written .500.
  std::string digits = gofmt::Sprintf("%09d", nanos);
  if (nanos % 1000000 == 0) return "." + digits.substr(0, 3);
  if (nanos % 1000 == 0) return "." + digits.substr(0, 6);
  return "." + digits;
}

bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  // Tested before any character is read, so callers may ask for a field that would run past the
  // end.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Reads ".digits" at pos (up to nine digits) into nanoseconds; advances pos.
bool ParseFraction(std::string_view s, size_t& pos, int32_t& nanos) {
  nanos = 0;
  // A missing fraction is valid: nanos is 0 and pos stays where it was.
  if (pos >= s.size() || s[pos] != '.') return true;
  ++pos;
  size_t start = pos;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
  size_t n = pos - start;
  if (n == 0 || n > 9) return false;
  int32_t v = 0;
  for (size_t i = start; i < pos; ++i) v = v * 10 + (s[i] - '0');
  // Scales up for the digits not written: .5 is read as 5 and multiplied by ten eight times,
  // giving 500000000.
  for (size_t i = n; i < 9; ++i) v *= 10;
  nanos = v;
  return true;
}

}  // namespace

Result<std::string> FormatTimestamp(int64_t seconds, int32_t nanos) {
  if (seconds < kMinTimestamp || seconds > kMaxTimestamp || nanos < 0 || nanos > 999999999) {
    return Fail(gofmt::Sprintf("invalid google.protobuf.Timestamp value {seconds:%d nanos:%d}", seconds, nanos));
  }
  using namespace std::chrono;
  sys_seconds tp{std::chrono::seconds(seconds)};
  // Rounds towards the past, so times before 1970 keep a non-negative time of day: second -1 is
  // day -1 plus 86399 seconds, written 1969-12-31T23:59:59Z.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss<std::chrono::seconds> hms{tp - day};
  return gofmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                        static_cast<int64_t>(hms.seconds().count())) +
         FractionText(nanos) + "Z";
}

Result<std::pair<int64_t, int32_t>> ParseTimestamp(std::string_view s) {
  auto bad = [&] { return Fail(gofmt::Sprintf("invalid google.protobuf.Timestamp value %q", s)); };
  int y, mo, d, h, mi, se;
  // The size test must come first: it makes the fixed separator indexes below valid.
  if (s.size() < 20 || !ParseDigits(s, 0, 4, y) || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, se)) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (!ParseFraction(s, pos, nanos)) return bad();
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !ParseDigits(s, pos + 4, 2, om)) {
      return bad();
    }
    // Local time minus its offset is UTC, so 01:00:00+01:00 becomes 00:00:00Z.
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size() || mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return bad();
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses days the month does not have, such as February 30, before the date is converted to a
  // day count.
  if (!ymd.ok()) return bad();
  int64_t secs = sys_days{ymd}.time_since_epoch() / std::chrono::seconds(1) + h * 3600 + mi * 60 + se - offset;
  // Checked after the offset is applied, since the offset can move a time near either end out of
  // range.
  if (secs < kMinTimestamp || secs > kMaxTimestamp) return bad();
  return std::pair{secs, nanos};
}

Result<std::string> FormatDuration(int64_t seconds, int32_t nanos) {
  if (seconds < -kMaxDurationSeconds || seconds > kMaxDurationSeconds || nanos <= -1000000000 || nanos >= 1000000000 ||
      (seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) {
    return Fail(gofmt::Sprintf("invalid google.protobuf.Duration value {seconds:%d nanos:%d}", seconds, nanos));
  }
  // For -0.5s the seconds are 0 and only nanos carries the sign, so both are looked at.
  std::string sign = (seconds < 0 || nanos < 0) ? "-" : "";
  uint64_t s = seconds < 0 ? static_cast<uint64_t>(-seconds) : static_cast<uint64_t>(seconds);
  int32_t n = nanos < 0 ? -nanos : nanos;
  return sign + std::to_string(s) + FractionText(n) + "s";
}

Result<std::pair<int64_t, int32_t>> ParseDuration(std::string_view s) {
  auto bad = [&] { return Fail(gofmt::Sprintf("invalid google.protobuf.Duration value %q", s)); };
  if (s.size() < 2 || s.back() != 's') return bad();
  std::string_view body = s.substr(0, s.size() - 1);
  bool neg = false;
  size_t pos = 0;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    pos = 1;
  }
  size_t start = pos;
  int64_t secs = 0;
  while (pos < body.size() && std::isdigit(static_cast<unsigned char>(body[pos]))) {
    // Stops before the multiplication can overflow; a last digit that passes the limit is caught
    // by the check after the loop.
    if (secs > kMaxDurationSeconds) return bad();
    secs = secs * 10 + (body[pos] - '0');
    ++pos;
  }
  int32_t nanos = 0;
  size_t before_fraction = pos;
  if (!ParseFraction(body, pos, nanos)) return bad();
  // The second condition refuses a sign without digits, as in "-s", while ".5s" passes because the
  // fraction moved pos.
  if (pos != body.size() || (before_fraction == start && pos == start)) return bad();
  if (secs > kMaxDurationSeconds) return bad();
  if (neg) {
    secs = -secs;
    nanos = -nanos;
  }
  return std::pair{secs, nanos};
}

}  // namespace orvane::protojson
