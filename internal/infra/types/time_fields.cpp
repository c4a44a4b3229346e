// Civil-date arithmetic and reference-layout formatting for Time.
#include "internal/infra/types/time_fields.h"

#include <algorithm>
#include <ctime>
#include <string_view>

namespace orvane::types::detail {
namespace {

// Rounds down rather than toward zero, so that times before the epoch fall in the right day:
// second -1 lies in day -1, not day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since the epoch of a proleptic Gregorian date and back, in 64-bit
// arithmetic so that every instant a Time can hold has a date (the standard
// calendar types stop at year 32767).
struct Civil {
  int64_t year;
  int month, day;
};

// Years are counted from March 1, which makes a leap day the last day of its year, and grouped in
// eras of 400 years, each 146097 days long. 719468 is the count from 0000-03-01 to 1970-01-01.
// That last date gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 -
// 719468 = 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Five months from March on (31, 30, 31, 30, 31) make 153 days, and the pattern repeats from
  // August. The division gives the days before a month: 0 for March, 31 for April, 306 for
  // January.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and eras.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out so that 365 divides what is left. The last term matters on the final
  // day of an era: doe 146096 would give 146000 and year 400 without it, but gives 145999 and year
  // 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so one is added back for them.
  return {yoe + era * 400 + (month <= 2), month, day};
}

constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
// Sunday is 0, to match the weekday that FieldsOf computes.
constexpr std::string_view kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Appends v in base 10, zero-padded (or blank-padded) to at least `width`.
void AppendInt(std::string& out, int64_t v, int width, char pad = '0') {
  // The magnitude is taken in unsigned arithmetic, since the smallest int64_t has no positive
  // counterpart. The sign does not count toward width: -5 at width 4 is -0005.
  std::string digits = std::to_string(v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  if (v < 0) out += '-';
  for (int n = static_cast<int>(digits.size()); n < width; ++n) out += pad;
  out += digits;
}

// Layout elements, named after the part of the reference time they stand for.
enum class Std {
  kNone,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekDay, kWeekDay,
  kDay, kUnderDay, kZeroDay, kUnderYearDay, kZeroYearDay,
  kHour, kHour12, kZeroHour12, kMinute, kZeroMinute, kSecond, kZeroSecond,
  kLongYear, kYear, kPM, kpm, kTZ,
  // The ISO forms write Z when the offset is zero, where the Num forms below write +00 and its
  // longer variants.
  kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ, kISO8601ColonSecondsTZ,
  kNumTZ, kNumSecondsTZ, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  // A run of 0s keeps trailing zeros, a run of 9s drops them.
  kFracSecond0, kFracSecond9,
};

struct Chunk {
  size_t start = 0;  // of the element in the layout
  size_t length = 0;
  Std std = Std::kNone;
  int digits = 0;  // of a fractional second
};

// at must not lie past the end, or substr throws. A tail shorter than prefix just compares
// unequal.
bool StartsWith(std::string_view s, size_t at, std::string_view prefix) { return s.substr(at, prefix.size()) == prefix; }

// The next layout element at or after `from`.
Chunk NextChunk(std::string_view l, size_t from) {
  struct Form {
    std::string_view text;
    Std std;
  };
  // Longer forms first where one is a prefix of another.
  static constexpr Form kForms[] = {
      {"January", Std::kLongMonth},     {"Jan", Std::kMonth},
      {"Monday", Std::kLongWeekDay},    {"Mon", Std::kWeekDay},
      {"MST", Std::kTZ},                {"002", Std::kZeroYearDay},
      {"01", Std::kZeroMonth},          {"02", Std::kZeroDay},
      {"03", Std::kZeroHour12},         {"04", Std::kZeroMinute},
      {"05", Std::kZeroSecond},         {"06", Std::kYear},
      {"15", Std::kHour},               {"1", Std::kNumMonth},
      {"2006", Std::kLongYear},         {"2", Std::kDay},
      {"__2", Std::kUnderYearDay},      {"_2", Std::kUnderDay},
      {"3", Std::kHour12},              {"4", Std::kMinute},
      {"5", Std::kSecond},              {"PM", Std::kPM},
      {"pm", Std::kpm},                 {"-070000", Std::kNumSecondsTZ},
      {"-07:00:00", Std::kNumColonSecondsTZ}, {"-0700", Std::kNumTZ},
      {"-07:00", Std::kNumColonTZ},     {"-07", Std::kNumShortTZ},
      {"Z070000", Std::kISO8601SecondsTZ}, {"Z07:00:00", Std::kISO8601ColonSecondsTZ},
      {"Z0700", Std::kISO8601TZ},       {"Z07:00", Std::kISO8601ColonTZ},
      {"Z07", Std::kISO8601ShortTZ},
  };
  // The earliest matching position wins. At each one a fraction is tried before the table, whose
  // order decides between forms with a common start.
  for (size_t i = from; i < l.size(); ++i) {
    const char c = l[i];
    if ((c == '.' || c == ',') && i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
      const char d = l[i + 1];
      size_t j = i + 1;
      while (j < l.size() && l[j] == d) ++j;
      // A run followed by another digit is no fraction: in 2006.01.02 the dot stays literal and 01
      // is read as the month.
      if (j >= l.size() || l[j] < '0' || l[j] > '9') {
        return {i, j - i, d == '0' ? Std::kFracSecond0 : Std::kFracSecond9, static_cast<int>(j - i - 1)};
      }
    }
    // "_2006" is a literal "_" before the year.
    if (c == '_' && StartsWith(l, i, "_2006")) return {i + 1, 4, Std::kLongYear, 0};
    for (const auto& f : kForms) {
      if (f.text[0] == c && StartsWith(l, i, f.text)) return {i, f.text.size(), f.std, 0};
    }
  }
  // With start at the end of the layout, FormatLayout copies the remaining literal text before it
  // stops.
  return {l.size(), 0, Std::kNone, 0};
}

void AppendZone(std::string& out, int offset, bool z_for_utc, bool colon, bool with_minutes, bool with_seconds) {
  if (z_for_utc && offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so hours and minutes come from a positive number: -12600 is
  // -03:30. Parts not asked for are dropped, not rounded.
  const int a = offset < 0 ? -offset : offset;
  AppendInt(out, a / 3600, 2);
  if (with_minutes) {
    if (colon) out += ':';
    AppendInt(out, a / 60 % 60, 2);
  }
  if (with_seconds) {
    if (colon) out += ':';
    AppendInt(out, a % 60, 2);
  }
}

}  // namespace

TimeFields FieldsOf(int64_t sec, int32_t nsec, bool local) {
  TimeFields f;
  f.nsec = nsec;
  if (local) {
    const std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    // Supplies just the offset and abbreviation; the date is worked out below in 64 bits. The call
    // fails when the year does not fit in tm_year, and offset and zone then keep their initial
    // values.
    if (localtime_r(&t, &tm) != nullptr) {
      f.offset = static_cast<int>(tm.tm_gmtoff);
      f.zone = tm.tm_zone ? tm.tm_zone : "";
    }
  } else {
    f.zone = "UTC";
  }
  int64_t wall;
  // Close to either end of the range the offset can push the sum over; sec is then used without
  // it.
  if (__builtin_add_overflow(sec, f.offset, &wall)) wall = sec;
  const int64_t days = FloorDiv(wall, 86400);
  const int64_t rest = wall - days * 86400;
  const Civil c = CivilFromDays(days);
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  f.hour = static_cast<int>(rest / 3600);
  f.minute = static_cast<int>(rest / 60 % 60);
  f.second = static_cast<int>(rest % 60);
  // Day 0 was a Thursday, 4. For days below -4 the remainder lies in -6..0, so 6 is added: day -5
  // gives 6, Saturday.
  f.weekday = static_cast<int>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
  f.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  return f;
}

int64_t UnixSecondsOf(int64_t year, int month, int day, int hour, int minute, int second) {
  // Normalise the month into the year first; days and times carry linearly.
  const int64_t m0 = month - 1;
  // Month 13 of 2020 has m0 12 and becomes month 1 of 2021; month 0 has m0 -1 and becomes December
  // of the year before.
  year += FloorDiv(m0, 12);
  const int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  // Counting from the first of the month lets the day carry: January 32 is February 1. Nothing is
  // refused here, so a caller that wants real dates checks first, as ParseDbText does.
  const int64_t days = DaysFromCivil(year, m, 1) + day - 1;
  return days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}

std::string FormatLayout(const TimeFields& f, std::string_view layout) {
  std::string out;
  size_t at = 0;
  while (at < layout.size()) {
    // Each round copies the literal text before an element and then steps past it. An element is
    // at least one character long, so the loop ends.
    const Chunk c = NextChunk(layout, at);
    out.append(layout.substr(at, c.start - at));
    if (c.std == Std::kNone) break;
    at = c.start + c.length;
    // Hours 0 and 12 both read 12, and 13 reads 1.
    const int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
    switch (c.std) {
      case Std::kNone: break;
      case Std::kLongMonth: out += kMonths[f.month - 1]; break;
      case Std::kMonth: out += kMonths[f.month - 1].substr(0, 3); break;
      case Std::kNumMonth: AppendInt(out, f.month, 0); break;
      case Std::kZeroMonth: AppendInt(out, f.month, 2); break;
      case Std::kLongWeekDay: out += kDays[f.weekday]; break;
      case Std::kWeekDay: out += kDays[f.weekday].substr(0, 3); break;
      case Std::kDay: AppendInt(out, f.day, 0); break;
      case Std::kUnderDay: AppendInt(out, f.day, 2, ' '); break;
      case Std::kZeroDay: AppendInt(out, f.day, 2); break;
      case Std::kUnderYearDay: AppendInt(out, f.yearday, 3, ' '); break;
      case Std::kZeroYearDay: AppendInt(out, f.yearday, 3); break;
      case Std::kHour: AppendInt(out, f.hour, 2); break;
      case Std::kHour12: AppendInt(out, hour12, 0); break;
      case Std::kZeroHour12: AppendInt(out, hour12, 2); break;
      case Std::kMinute: AppendInt(out, f.minute, 0); break;
      case Std::kZeroMinute: AppendInt(out, f.minute, 2); break;
      case Std::kSecond: AppendInt(out, f.second, 0); break;
      case Std::kZeroSecond: AppendInt(out, f.second, 2); break;
      case Std::kLongYear: AppendInt(out, f.year, 4); break;
      // The remainder takes the sign of the year, so 100 is added: year -1 gives 99.
      case Std::kYear: AppendInt(out, (f.year % 100 + 100) % 100, 2); break;
      case Std::kPM: out += f.hour >= 12 ? "PM" : "AM"; break;
      case Std::kpm: out += f.hour >= 12 ? "pm" : "am"; break;
      case Std::kTZ:
        if (!f.zone.empty()) {
          out += f.zone;
        } else {
          // With no abbreviation the numeric offset stands in, with minutes if it is not a whole
          // hour: 28800 gives +08, 19800 gives +0530.
          AppendZone(out, f.offset, false, false, f.offset % 3600 != 0, false);
        }
        break;
      case Std::kISO8601TZ: AppendZone(out, f.offset, true, false, true, false); break;
      case Std::kISO8601SecondsTZ: AppendZone(out, f.offset, true, false, true, true); break;
      case Std::kISO8601ShortTZ: AppendZone(out, f.offset, true, false, false, false); break;
      case Std::kISO8601ColonTZ: AppendZone(out, f.offset, true, true, true, false); break;
      case Std::kISO8601ColonSecondsTZ: AppendZone(out, f.offset, true, true, true, true); break;
      case Std::kNumTZ: AppendZone(out, f.offset, false, false, true, false); break;
      case Std::kNumSecondsTZ: AppendZone(out, f.offset, false, false, true, true); break;
      case Std::kNumShortTZ: AppendZone(out, f.offset, false, false, false, false); break;
      case Std::kNumColonTZ: AppendZone(out, f.offset, false, true, true, false); break;
      case Std::kNumColonSecondsTZ: AppendZone(out, f.offset, false, true, true, true); break;
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        // Adding 1000000000 keeps the leading zeros: 800000 ns becomes 1000800000, then 000800000.
        // This needs nsec in 0..999999999.
        std::string digits = std::to_string(1'000'000'000 + f.nsec).substr(1);  // nine digits
        // Cuts without rounding; a run longer than nine in the layout still gives nine digits.
        digits.resize(std::min<size_t>(static_cast<size_t>(c.digits), 9));
        if (c.std == Std::kFracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // Leaves the switch before the separator is written, so a zero fraction adds nothing at
          // all.
          if (digits.empty()) break;
        }
        out += layout[c.start];
        out += digits;
        break;
      }
    }
  }
  return out;
}

}  // namespace orvane::types::detail
