// Time: the time of the system's records. In JSON and text it is whole Unix
// milliseconds as a bare decimal number (the zero Time as 0); in the database
// it is a date-time in UTC.
//
//   types::Time t = types::Time::NewTimeMS(1589965560800);
//   t.MarshalJSON();          // "1589965560800"
//   t.UTC().Format("2006-01-02 15:04:05.000");  // "2020-05-20 09:06:00.800"
//
// A Time is an instant with nanosecond precision and a zone (UTC or the
// process's local zone) that only affects Format. The zero Time is year 1,
// January 1, 00:00:00 UTC, the value of a record that was never given a time.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::types {

class Time;

// What a database driver hands to Scan: NULL (monostate), a date-time value
// (Time, std::tm in UTC, or a system clock reading), or a value of another
// kind, which Scan refuses.
using ScanSource = std::variant<std::monostate, Time, std::tm, std::chrono::system_clock::time_point,
                                std::string, std::vector<uint8_t>, int64_t, double, bool>;

class Time {
 public:
  enum class Zone { kUTC, kLocal };

  // Seconds from year 1, January 1 to the Unix epoch.
  static constexpr int64_t kZeroUnixSeconds = -62'135'596'800;

  // The zero Time.
  Time() = default;

  // The current time, in the local zone.
  static Time Now();
  // The instant `ms` milliseconds after the Unix epoch, in the local zone.
  static Time NewTimeMS(int64_t ms);
  // `sec` seconds and `nsec` nanoseconds after the epoch (nsec may lie
  // outside 0..999999999; it is carried into the seconds).
  static Time Unix(int64_t sec, int64_t nsec, Zone zone = Zone::kLocal);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp, Zone zone = Zone::kLocal);
  // Broken-down UTC fields (tm_isdst and the day fields are ignored), plus
  // the nanoseconds within the second.
  static Time FromTm(const std::tm& utc, int32_t nsec = 0);

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  Zone zone() const { return zone_; }
  // Whole seconds since the epoch (rounded down) and the nanoseconds within
  // that second (0..999999999).
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }

  // Milliseconds since the epoch, rounded down; 0 for the zero Time.
  int64_t UnixMS() const;
  // UnixMS in base 10.
  std::string String() const;
  // The %v text of gofmt::Sprintf (the same as String).
  std::string GoString() const { return String(); }
  // UnixMS as a bare JSON number; it never fails.
  std::string MarshalJSON() const { return String(); }
  // Reads the raw JSON token as a base-10 signed 64-bit integer (optional
  // sign, then digits). On failure the value is unchanged and the error is
  // the integer parser's: `strconv.ParseInt: parsing "1.5": invalid syntax`.
  Result<void> UnmarshalJSON(std::string_view raw);

  // The same instant in UTC or in the local zone.
  Time UTC() const;
  Time Local() const;

  // Formats with a reference layout built from the reference time
  // "Mon Jan 2 15:04:05 MST 2006" ("2006-01-02 15:04:05.000", "Z07:00", ...),
  // in this value's zone.
  std::string Format(std::string_view layout) const;

  // The database value: the instant in UTC. It never fails.
  Time Value() const { return UTC(); }
  // NULL leaves the value as it is; a date-time value is taken as it is;
  // anything else fails with "connot case time.Time, src type is <type>"
  // and leaves the value as it is.
  Result<void> Scan(const ScanSource& src);

  // Forms a repository binds and reads.
  // "YYYY-MM-DD HH:MM:SS.mmm" in UTC (the zero Time: "0001-01-01 00:00:00.000").
  std::string DbText() const;
  // Date-time text as databases write it: "YYYY-MM-DD HH:MM:SS", a "T" in
  // place of the blank, an optional fraction of up to nine digits and an
  // optional zone ("Z", "+08", "+08:00", "+0800"); without a zone, UTC. The
  // result is in UTC. MySQL's zero date "0000-00-00 00:00:00" is the zero Time.
  static Result<Time> ParseDbText(std::string_view text);
  // Broken-down UTC fields, whole seconds.
  std::tm ToTm() const;
  // Milliseconds since the epoch as a clock value (any year fits), rounded
  // down like UnixMS, but the zero Time gives its true instant.
  std::chrono::sys_time<std::chrono::milliseconds> ToSysMillis() const;
  // A system clock reading; instants outside its range (about 1678 to 2262)
  // are held at its ends.
  std::chrono::system_clock::time_point ToTimePoint() const;

  // Instants compare; the zone does not take part.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  Zone zone_ = Zone::kUTC;
};

}  // namespace orvane::types
