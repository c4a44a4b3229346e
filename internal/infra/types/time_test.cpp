/*
 * Checks how a Time is written and read as JSON milliseconds, as database text, as a std::tm and
 * through reference layouts, and what Scan accepts. Most tests push one known instant, kMay20,
 * through a form and back, then try the edges: the zero Time, instants before the epoch and the
 * int64 limits. Outside the LocalZone fixture, Format is called on UTC times, so those results
 * don't depend on the machine's zone. The fixture changes the process's TZ variable and puts it
 * back, since that state is shared with the other tests.
 */
#include "internal/infra/types/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace orvane::types {
namespace time_test {
namespace {

// The 800 ms part shows up any form that drops fractions: whole seconds would give 1589965560000.
constexpr int64_t kMay20 = 1589965560800;  // 2020-05-20 09:06:00.800 UTC

TEST(Time, JsonRoundTripsMilliseconds) {
  // The values sit on both sides of the epoch, one millisecond before year 1 and at both int64
  // limits. 0 is left out because it has a test of its own below.
  for (int64_t ms : {kMay20, int64_t{1}, int64_t{-1}, int64_t{-62135596800001},
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    Time t;
    ASSERT_TRUE(t.UnmarshalJSON(std::to_string(ms)).has_value()) << ms;
    EXPECT_EQ(t.UnixMS(), ms);
    EXPECT_EQ(t.MarshalJSON(), std::to_string(ms));
    EXPECT_EQ(t.String(), std::to_string(ms));
    // A time read from JSON is in the local zone, unlike one read from database text, which is in
    // UTC.
    EXPECT_EQ(t.zone(), Time::Zone::kLocal);
  }
  Time t;
  // A leading plus sign is accepted on input, though String writes 42 without one.
  ASSERT_TRUE(t.UnmarshalJSON("+42").has_value());
  EXPECT_EQ(t.UnixMS(), 42);
  EXPECT_EQ(Time::NewTimeMS(kMay20).UTC().Format("2006-01-02 15:04:05.000"), "2020-05-20 09:06:00.800");
}

TEST(Time, ZeroTimeAndTheEpochBothWriteZero) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  // The zero Time writes 0 although its instant is -62135596800 seconds. UnixSeconds, DbText and
  // ToSysMillis still give the real instant, so only the JSON and String forms merge it with the
  // epoch.
  EXPECT_EQ(zero.MarshalJSON(), "0");
  EXPECT_EQ(zero.String(), "0");
  EXPECT_EQ(zero.UnixSeconds(), -62'135'596'800);
  EXPECT_EQ(zero.Value().DbText(), "0001-01-01 00:00:00.000");
  EXPECT_EQ(zero.ToSysMillis().time_since_epoch().count(), -62'135'596'800'000);

  // Reading 0 gives the epoch, which writes 0 again but is no longer zero.
  Time epoch;
  ASSERT_TRUE(epoch.UnmarshalJSON("0").has_value());
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_EQ(epoch.MarshalJSON(), "0");
  EXPECT_EQ(epoch.DbText(), "1970-01-01 00:00:00.000");
}

TEST(Time, UnmarshalRefusesAnythingButABareInteger) {
  struct Case {
    std::string_view raw, error;
  };
  // The texts are compared whole, in the wording of Go's strconv.ParseInt. The two 19-digit
  // numbers lie one past the int64 limits, so they must fail as out of range and not as bad
  // syntax.
  const Case cases[] = {
      {"\"1589965560800\"", R"(strconv.ParseInt: parsing "\"1589965560800\"": invalid syntax)"},
      {"1.5", R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"1e3", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"null", R"(strconv.ParseInt: parsing "null": invalid syntax)"},
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"9223372036854775808", R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    // Starting from 7 rather than 0 makes a reset on failure visible as well as a partly parsed
    // value.
    Time t = Time::NewTimeMS(7);
    auto r = t.UnmarshalJSON(c.raw);
    ASSERT_FALSE(r.has_value()) << c.raw;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(t.UnixMS(), 7) << "left unchanged";
  }
}

TEST(Time, MillisecondsRoundDown) {
  EXPECT_EQ(Time::Unix(0, 1'999'900).UnixMS(), 1);    // 1.9999 ms after the epoch
  EXPECT_EQ(Time::Unix(0, -500'000).UnixMS(), -1);    // half a millisecond before
  // -1 s plus 0.9995 s is -0.5 ms. Rounding toward zero would give 0, while rounding down gives
  // -1.
  EXPECT_EQ(Time::Unix(-1, 999'500'000).UnixMS(), -1);
  EXPECT_EQ(Time::Unix(1, 1'500'000'000).UnixSeconds(), 2);  // nanoseconds carry
  EXPECT_EQ(Time::NewTimeMS(-1).UnixSeconds(), -1);
  // Nanoseconds count forward from the second below, so -1 ms is held as second -1 plus
  // 999,000,000 ns.
  EXPECT_EQ(Time::NewTimeMS(-1).Nanosecond(), 999'000'000);
}

TEST(Time, ScanTakesDateTimesAndRefusesOtherSources) {
  const Time want = Time::NewTimeMS(kMay20).UTC();
  Time t = Time::NewTimeMS(5);
  // std::monostate stands for a database NULL: the scan succeeds and the earlier 5 stays.
  ASSERT_TRUE(t.Scan(std::monostate{}).has_value());
  EXPECT_EQ(t.UnixMS(), 5) << "NULL leaves the value";

  ASSERT_TRUE(t.Scan(want).has_value());
  EXPECT_EQ(t, want);
  // A std::tm has no fraction field, so a whole second is used here to compare exactly.
  ASSERT_TRUE(t.Scan(Time::NewTimeMS(1000).ToTm()).has_value());
  EXPECT_EQ(t.UnixMS(), 1000);
  ASSERT_TRUE(t.Scan(want.ToTimePoint()).has_value());
  EXPECT_EQ(t, want);
  EXPECT_EQ(t.zone(), Time::Zone::kUTC);

  struct Case {
    ScanSource src;
    std::string_view type;
  };
  // The type names in the errors are Go's: bytes are "[]uint8" and a double is "float64". Even a
  // string holding a well-formed date-time is refused, since text is read by ParseDbText and not
  // by Scan.
  const Case cases[] = {
      {std::string("2020-05-20 09:06:00"), "string"},
      {std::vector<uint8_t>{'1'}, "[]uint8"},
      {int64_t{1}, "int64"},
      {1.5, "float64"},
      {true, "bool"},
  };
  for (const auto& c : cases) {
    Time kept = Time::NewTimeMS(9);
    auto r = kept.Scan(c.src);
    ASSERT_FALSE(r.has_value()) << c.type;
    EXPECT_EQ(r.error().text(), std::string("connot case time.Time, src type is ") + std::string(c.type));
    EXPECT_EQ(kept.UnixMS(), 9);
  }
}

TEST(Time, DatabaseTextRoundTrips) {
  const Time t = Time::NewTimeMS(kMay20);
  EXPECT_EQ(t.DbText(), "2020-05-20 09:06:00.800");
  struct Case {
    std::string_view text;
    int64_t ms;
  };
  // An offset is subtracted to reach UTC: 17:06 at +08 and 04:36 at -04:30 are both 09:06. Without
  // an offset the text is taken as UTC. Digits below the millisecond are accepted, and UnixMS
  // rounds them down.
  const Case cases[] = {
      {"2020-05-20 09:06:00.800", kMay20},
      {"2020-05-20 09:06:00.8", kMay20},
      {"2020-05-20T09:06:00.800123456", kMay20},
      {"2020-05-20 09:06:00.8Z", kMay20},
      {"2020-05-20 17:06:00.8+08", kMay20},
      {"2020-05-20 17:06:00.8+08:00", kMay20},
      {"2020-05-20 17:06:00.8+0800", kMay20},
      {"2020-05-20 04:36:00.8-04:30", kMay20},
      {"1970-01-01 00:00:00", 0},
      {"1969-12-31 23:59:59.999", -1},
  };
  for (const auto& c : cases) {
    auto parsed = Time::ParseDbText(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->UnixMS(), c.ms) << c.text;
    EXPECT_EQ(parsed->zone(), Time::Zone::kUTC);
  }
  // The all-zero date isn't a calendar date, but it is read as the zero Time, with or without a
  // fraction.
  for (std::string_view z : {"0001-01-01 00:00:00", "0000-00-00 00:00:00", "0000-00-00 00:00:00.000"}) {
    auto zero = Time::ParseDbText(z);
    ASSERT_TRUE(zero.has_value()) << z;
    EXPECT_TRUE(zero->IsZero()) << z;
  }

  // These cover missing parts, dates that don't exist (2021 has no February 29), hour 24, a dot
  // without digits, trailing text, a one-digit offset and wrong separators. The last two show that
  // the all-zero date passes only with a zero time and no offset.
  for (std::string_view bad : {"", "2020-05-20", "2020-13-01 00:00:00", "2021-02-29 00:00:00", "2020-05-20 24:00:00",
                               "2020-05-20 09:06:00.", "2020-05-20 09:06:00 junk", "2020-05-20 09:06:00+8",
                               "20-05-20 09:06:00", "2020/05/20 09:06:00",
                               "0000-00-00 00:00:01", "0000-00-00 00:00:00+08"}) {
    auto r = Time::ParseDbText(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(Time::ParseDbText("x").error().text(), R"(invalid date-time text "x")");
}

TEST(Time, BrokenDownFieldsRoundTrip) {
  const std::tm tm = Time::NewTimeMS(kMay20).ToTm();
  // std::tm counts years from 1900 and months from 0, so 2020 is 120 and May is 4.
  EXPECT_EQ(tm.tm_year, 120);
  EXPECT_EQ(tm.tm_mon, 4);
  EXPECT_EQ(tm.tm_mday, 20);
  EXPECT_EQ(tm.tm_hour, 9);
  EXPECT_EQ(tm.tm_min, 6);
  EXPECT_EQ(tm.tm_sec, 0);
  EXPECT_EQ(tm.tm_wday, 3);    // Wednesday
  // January to April 2020 have 31 + 29 + 31 + 30 = 121 days, and May 20 is 19 days further on.
  EXPECT_EQ(tm.tm_yday, 140);  // 0-based
  // The 800 ms are passed separately because the std::tm can't carry them.
  EXPECT_EQ(Time::FromTm(tm, 800'000'000).UnixMS(), kMay20);
  EXPECT_TRUE(Time::FromTm(Time().ToTm()).IsZero());
  // Leap days and the ends of the range a Time can be given in milliseconds.
  EXPECT_EQ(Time::ParseDbText("2024-02-29 12:00:00")->Format("Mon 2006-01-02 002"), "Thu 2024-02-29 060");
  EXPECT_EQ(Time::ParseDbText("1600-03-01 00:00:00")->DbText(), "1600-03-01 00:00:00.000");
  // Years beyond four digits are written in full, and negative years get a minus sign.
  EXPECT_EQ(Time::NewTimeMS(std::numeric_limits<int64_t>::max()).DbText(), "292278994-08-17 07:12:55.807");
  EXPECT_EQ(Time::NewTimeMS(std::numeric_limits<int64_t>::min()).DbText(), "-292275055-05-16 16:47:04.192");
}

TEST(Time, DbTextIsTheLayoutFormOfTheInstantInUtc) {
  // DbText writes the years a record holds digit by digit; it must give the
  // layout's text for every instant, across day, leap-day and range edges.
  const int64_t seconds[] = {Time::kZeroUnixSeconds, Time::kZeroUnixSeconds + 86399, -12'219'292'801, -1, 0, 59,
                             951'782'400,  // 2000-02-29
                             1'709'251'199, 1'709'251'200, 4'107'542'399, 253'402'300'799, 253'402'300'800};
  for (int64_t sec : seconds) {
    // 999,999 ns must still print .000 and 1,000,000 ns .001. 999,999,999 ns must print .999
    // without carrying into the next second.
    for (int64_t nsec : {int64_t{0}, int64_t{999'999}, int64_t{1'000'000}, int64_t{999'999'999}}) {
      const Time t = Time::Unix(sec, nsec, Time::Zone::kLocal);
      EXPECT_EQ(t.DbText(), t.UTC().Format("2006-01-02 15:04:05.000")) << sec << " s " << nsec << " ns";
    }
  }
}

TEST(Time, FormatsReferenceLayouts) {
  const Time t = Time::NewTimeMS(kMay20).UTC();
  struct Case {
    std::string_view layout, want;
  };
  // The zone forms differ at offset zero: Z07:00 prints "Z" but -0700 prints "+0000". "PM" and
  // "pm" set the case of the marker, not its value. 002 and __2 both give the day of the year,
  // here 141, padded with zeros or blanks.
  const Case cases[] = {
      {"2006-01-02 15:04:05", "2020-05-20 09:06:00"},
      {"Mon Jan _2 15:04:05 MST 2006", "Wed May 20 09:06:00 UTC 2020"},
      {"Monday, 02-January-06", "Wednesday, 20-May-20"},
      {"2006-01-02T15:04:05.999Z07:00", "2020-05-20T09:06:00.8Z"},
      {"15:04:05.000000 -0700", "09:06:00.800000 +0000"},
      {"3:04PM pm 03", "9:06AM am 09"},
      {"002 __2 1/2", "141 141 5/20"},
      {"20060102", "20200520"},
      {"05.999", "00.8"},
      {"literal text", "literal text"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;
  // Nines drop trailing zeros, and the dot too when nothing is left; zeros keep their full width.
  EXPECT_EQ(Time::NewTimeMS(0).UTC().Format("05.999|05.000"), "00|00.000");
}

// Sets the process's zone for one test and restores it afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX counts TZ offsets west of UTC, so "CST-8" means eight hours east, printed as +08:00.
    // The tzset call makes the C library take up the change.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, LocalTimesFormatInTheProcessZone) {
  const Time t = Time::NewTimeMS(kMay20);
  // The same instant is 09:06 in UTC, and eight hours are added only when it is formatted.
  EXPECT_EQ(t.Format("2006-01-02 15:04:05.000 MST -07:00"), "2020-05-20 17:06:00.800 CST +08:00");
  EXPECT_EQ(t.UTC().Format("15:04 Z07:00"), "09:06 Z");
  EXPECT_EQ(t.DbText(), "2020-05-20 09:06:00.800") << "the database form is always UTC";
  EXPECT_EQ(t.Value().zone(), Time::Zone::kUTC);
  EXPECT_EQ(t.UTC(), t) << "the zone takes no part in comparisons";
}

TEST(Time, ClockConversions) {
  const Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  // The round trip must be exact, so Now may hold nothing finer than a time_point can carry.
  EXPECT_EQ(Time::FromTimePoint(now.ToTimePoint()), now);
  EXPECT_LT(Time::NewTimeMS(1), Time::NewTimeMS(2));
  EXPECT_EQ(Time::NewTimeMS(kMay20).ToSysMillis().time_since_epoch().count(), kMay20);
  // The zero Time lies before the clock's range: it is held at its start.
  EXPECT_EQ(Time().ToTimePoint(), std::chrono::system_clock::time_point::min());
}

}  // namespace
}  // namespace time_test
}  // namespace orvane::types
