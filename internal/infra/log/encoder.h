// The two layouts of a log entry: JSON lines and the tab-separated console
// line. Pure functions of the entry, the time and the stack trace, so that the
// exact bytes can be checked in tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/infra/log/log.h"

namespace orvane::log::encoding {

struct Layout {
  bool json = false;            // JSON lines; the console layout otherwise
  bool capital_levels = true;   // "INFO" rather than "info"
  bool duration_text = true;    // "1.5s" rather than 1.5 (seconds)
};

// "DEBUG", "INFO", ... or their lower-case forms.
std::string_view LevelName(Level level, bool capital);

// Local time, ISO 8601 with milliseconds and the zone as Z or +hhmm:
// 2026-12-15T08:00:00.123+0800.
std::string FormatTime(std::chrono::system_clock::time_point t);

// The file's last directory and name with the line: "log/log_test.cpp:42".
std::string ShortCaller(std::string_view file, unsigned line);

// A duration as text with units: "1.5s", "2m0s", "1h0m0s", "250ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

// Appends `s` as a JSON string literal: quotes, backslashes and everything
// that could break a log line (controls, DEL, U+2028, U+2029; see
// pkg/base/one_line.h) escaped, valid UTF-8 kept as it is, invalid bytes as
// U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

// One whole entry, ending in a line feed. The message and every field are
// escaped so that the entry stays one line; only the stack trace of the
// console layout follows on lines of its own. `stack` is empty when the entry
// carries no stack trace.
std::string Encode(const Entry& entry, const Layout& layout, std::chrono::system_clock::time_point t,
                   std::string_view stack);

}  // namespace orvane::log::encoding
