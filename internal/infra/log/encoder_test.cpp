/*
 * Checks the encoder's output byte for byte, first the helpers for durations, times, strings and
 * callers, then whole entries in both layouts. Expected times depend on the process time zone, so
 * those tests set TZ for a scope and call tzset before formatting. Sample supplies a common entry,
 * and the expected caller is computed from that entry, so moving lines in this file breaks
 * nothing.
 */
#include "internal/infra/log/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "internal/infra/log/capture_stderr.h"

namespace orvane::log::encoding {
namespace {

using namespace std::chrono_literals;

TEST(EncoderTest, DurationText) {
  // The cases cover each unit and the step from one to the next: 999 ns stays whole while 1500 ns
  // moves to microseconds with a fraction. 120 s and 3600 s check that zero units are kept after a
  // larger one.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},         {999ns, "999ns"},     {1500ns, "1.5\u00b5s"},
      {5ms, "5ms"},         {1234567ns, "1.234567ms"}, {1500ms, "1.5s"}, {90s, "1m30s"},
      {120s, "2m0s"},       {3600s, "1h0m0s"},    {-1500ms, "-1.5s"},   {3723s + 1ms, "1h2m3.001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want) << d.count();
}

TEST(EncoderTest, TimeIsLocalIso8601WithMillisecondsAndZone) {
  // ScopedEnv restores only the variable, and localtime_r need not read TZ again by itself; hence
  // a tzset after every change, including the one made when an inner scope ends.
  testing::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  // 2026-12-15T07:30:05.042Z
  const auto t = std::chrono::system_clock::from_time_t(1797319805) + 42ms;
  EXPECT_EQ(FormatTime(t), "2026-12-15T07:30:05.042Z");
  {
    // In a POSIX TZ string the offset is what must be added to local time to reach UTC, so -8
    // means eight hours east: 07:30 becomes 15:30, +0800.
    testing::ScopedEnv east("TZ", "CST-8");
    ::tzset();
    EXPECT_EQ(FormatTime(t), "2026-12-15T15:30:05.042+0800");
  }
  {
    // Three and a half hours west: 07:30 becomes 04:00. The half hour checks the minutes of a
    // negative offset.
    testing::ScopedEnv west("TZ", "NST+3:30");
    ::tzset();
    EXPECT_EQ(FormatTime(t), "2026-12-15T04:00:05.042-0330");
  }
  ::tzset();
}

TEST(EncoderTest, JsonStringEscaping) {
  // The NUL case passes its length, 6, since a plain literal would end at the NUL. The expected
  // texts are mostly raw strings, where \n stands for a backslash and an n.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"quote \" and \\ back", R"("quote \" and \\ back")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"中文 ünïcode", "\"中文 ünïcode\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe4\xb8", R"("cut \ufffd\ufffd")"},
      // Line breaks beyond C0: DEL, NEXT LINE (C1) and the Unicode separators.
      {"del\x7f nel\u0085 ls\u2028 ps\u2029", R"("del\u007f nel\u0085 ls\u2028 ps\u2029")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, want);
  }
}

// Covers paths with many slashes, one and none; the last two come back unchanged.
TEST(EncoderTest, ShortCallerKeepsLastDirectoryAndFile) {
  EXPECT_EQ(ShortCaller("/work/main/internal/infra/log/log_test.cpp", 12), "log/log_test.cpp:12");
  EXPECT_EQ(ShortCaller("log/x.cpp", 3), "log/x.cpp:3");
  EXPECT_EQ(ShortCaller("x.cpp", 3), "x.cpp:3");
}

Entry Sample(Level level) {
  // The location is this line, whichever test calls, so callers read it from the entry.
  Entry e{level, "hello \"you\"", {}, std::source_location::current()};
  e.fields = {{"user", ToFieldValue("ann")}, {"n", ToFieldValue(-5)},   {"ok", ToFieldValue(true)},
              {"took", ToFieldValue(1500ms)},  {"ratio", ToFieldValue(0.25)}, {"none", ToFieldValue(nullptr)}};
  return e;
}

TEST(EncoderTest, JsonMembersInFixedOrder) {
  testing::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  const auto t = std::chrono::system_clock::from_time_t(1797319805);
  Entry e = Sample(Level::kWarn);
  const std::string caller = ShortCaller(e.where.file_name(), e.where.line());
  // The layout's members are, in order, json, capital_levels and duration_text: here lower-case
  // levels and 1500 ms as the number 1.5.
  EXPECT_EQ(Encode(e, {true, false, false}, t, ""),
            R"({"level":"warn","time":"2026-12-15T07:30:05.000Z","caller":")" + caller +
                R"(","msg":"hello \"you\"","user":"ann","n":-5,"ok":true,"took":1.5,"ratio":0.25,"none":null})"
                "\n");
  e.level = Level::kError;
  e.fields.clear();
  // The trace becomes the last member, its line feed and tab escaped, so the entry is still one
  // line.
  EXPECT_EQ(Encode(e, {true, false, false}, t, "f1\n\tobj+0x1"),
            R"({"level":"error","time":"2026-12-15T07:30:05.000Z","caller":")" + caller +
                R"(","msg":"hello \"you\"","stacktrace":"f1\n\tobj+0x1"})"
                "\n");
}

TEST(EncoderTest, ConsoleLineWithTabsFieldsAndStack) {
  testing::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  const auto t = std::chrono::system_clock::from_time_t(1797319805);
  Entry e = Sample(Level::kInfo);
  const std::string caller = ShortCaller(e.where.file_name(), e.where.line());
  // The same fields as in the JSON test, but the duration is now the text "1.5s", and a space
  // follows each colon and comma.
  EXPECT_EQ(Encode(e, {false, true, true}, t, ""),
            "2026-12-15T07:30:05.000Z\tINFO\t" + caller +
                "\thello \"you\"\t{\"user\": \"ann\", \"n\": -5, \"ok\": true, \"took\": \"1.5s\", \"ratio\": 0.25, "
                "\"none\": null}\n");
  e.fields.clear();
  e.level = Level::kError;
  // With the fields cleared, the message ends its line directly and the trace follows unescaped.
  EXPECT_EQ(Encode(e, {false, true, true}, t, "f1\n\tobj+0x1"),
            "2026-12-15T07:30:05.000Z\tERROR\t" + caller + "\thello \"you\"\nf1\n\tobj+0x1\n");
}

// Values a client controls (a phone number, say) end up in messages and
// fields: whatever they hold, an entry is exactly one line, in both layouts.
TEST(EncoderTest, ControlCharactersNeverBreakTheLine) {
  testing::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  const auto t = std::chrono::system_clock::from_time_t(1797319805);
  // Holds a line break followed by text shaped like an entry, then an escape character, DEL,
  // U+2028, U+0085 and a byte that is not valid UTF-8. It serves as message, key and value at
  // once.
  const std::string forged = "1380\r\n2026-12-15T07:30:05.000Z\tINFO\tfake\x1b[2J\x7f\u2028x\xc2\x85\xff";
  Entry e{Level::kInfo, "phone: " + forged, {{forged, ToFieldValue(forged)}}, std::source_location::current()};
  const std::string caller = ShortCaller(e.where.file_name(), e.where.line());

  const std::string console = Encode(e, {false, true, false}, t, "");
  EXPECT_EQ(console, "2026-12-15T07:30:05.000Z\tINFO\t" + caller +
                         "\t" R"(phone: 1380\r\n2026-12-15T07:30:05.000Z\tINFO\tfake\u001b[2J\u007f\u2028x\u0085\xff)" +
                         "\t" R"({"1380\r\n2026-12-15T07:30:05.000Z\tINFO\tfake\u001b[2J\u007f\u2028x\u0085\ufffd": )" +
                         R"("1380\r\n2026-12-15T07:30:05.000Z\tINFO\tfake\u001b[2J\u007f\u2028x\u0085\ufffd"})" + "\n");

  const std::string json = Encode(e, {true, false, false}, t, "");
  for (const std::string& line : {console, json}) {
    // The first CR or LF found must be the last character, so nothing before it breaks the line.
    EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << line;
    EXPECT_EQ(line.find("\u2028"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << line;
  }
  // The console layout keeps its four tab-separated columns and the fields.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\t'), 4) << console;
  EXPECT_EQ(std::count(json.begin(), json.end(), '\t'), 0) << json;
}

}  // namespace
}  // namespace orvane::log::encoding
