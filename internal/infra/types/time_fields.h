// Broken-down fields of a Time, shared by its formatting and database forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::types::detail {

struct TimeFields {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  int weekday = 1;   // 0 = Sunday
  int yearday = 1;   // 1..366
  int offset = 0;    // seconds east of UTC
  std::string zone;  // abbreviation ("UTC", "CST", ...)
};

// Fields of the instant `sec` seconds and `nsec` nanoseconds after the epoch,
// in UTC or in the process's local zone.
TimeFields FieldsOf(int64_t sec, int32_t nsec, bool local);

// Seconds since the epoch of a UTC civil date and time (out-of-range months,
// days and times carry over).
int64_t UnixSecondsOf(int64_t year, int month, int day, int hour, int minute, int second);

// Formats fields with a reference layout ("2006-01-02 15:04:05").
std::string FormatLayout(const TimeFields& f, std::string_view layout);

}  // namespace orvane::types::detail
