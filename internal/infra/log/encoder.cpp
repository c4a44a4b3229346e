/*
 * Turns a log entry into the bytes that are written, as a JSON line or a tab-separated console
 * line. Encode drives the rest: it shortens the caller, formats the time and level, then appends
 * the message, the fields and an optional stack trace. Field values pass through AppendValue in
 * both layouts, and strings through AppendJsonString, so the console's field block is escaped like
 * JSON. The helpers append to one output string or return a piece of it, and share no state.
 */
#include "internal/infra/log/encoder.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "pkg/base/one_line.h"

namespace orvane::log::encoding {
namespace {

void AppendDouble(std::string& out, double v) {
  // JSON has no NaN or infinities: they are written as strings.
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // to_chars writes the shortest text that reads back as the same double, whatever the locale:
    // 0.25 stays 0.25. That takes at most 24 characters, so the buffer suffices.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

void AppendValue(std::string& out, const FieldValue& v, const Layout& layout) {
  switch (v.kind) {
    case FieldValue::Kind::kString:
      AppendJsonString(out, v.s);
      break;
    case FieldValue::Kind::kInt:
      out += std::to_string(v.i);
      break;
    case FieldValue::Kind::kUint:
      out += std::to_string(v.u);
      break;
    case FieldValue::Kind::kFloat:
      AppendDouble(out, v.f);
      break;
    case FieldValue::Kind::kBool:
      out += v.b ? "true" : "false";
      break;
    case FieldValue::Kind::kDuration:
      // 1500 ms becomes the quoted string "1.5s" or the bare number 1.5, in seconds.
      if (layout.duration_text) {
        AppendJsonString(out, DurationText(v.d));
      } else {
        AppendDouble(out, std::chrono::duration<double>(v.d).count());
      }
      break;
    case FieldValue::Kind::kNull:
      out += "null";
      break;
  }
}

}  // namespace

std::string_view LevelName(Level level, bool capital) {
  switch (level) {
    case Level::kDebug:
      return capital ? "DEBUG" : "debug";
    case Level::kInfo:
      return capital ? "INFO" : "info";
    case Level::kWarn:
      return capital ? "WARN" : "warn";
    case Level::kError:
      return capital ? "ERROR" : "error";
    case Level::kDPanic:
      return capital ? "DPANIC" : "dpanic";
    case Level::kPanic:
      return capital ? "PANIC" : "panic";
    case Level::kFatal:
      return capital ? "FATAL" : "fatal";
  }
  // Reached for a value outside the enumerators, such as one made by a cast.
  return capital ? "LEVEL" : "level";
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Rounds down rather than towards zero, so the milliseconds stay within 0 to 999 before 1970
  // too: -1 ms splits into second -1 and 999 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  std::string out(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that both divisions work on a positive number: -12600 seconds
    // gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence -0330.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string ShortCaller(std::string_view file, unsigned line) {
  size_t last = file.rfind('/');
  // A path with fewer than two slashes is kept whole. Without the test for last > 0, last - 1
  // would wrap round for "/x.cpp" and the search would find the same slash again.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  std::string out(file);
  out += ':';
  out += std::to_string(line);
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t v = d.count();
  const bool negative = v < 0;
  // Negated as an unsigned number, because the most negative count has no positive counterpart in
  // int64_t.
  uint64_t u = negative ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  if (u == 0) return "0s";

  // Fraction digits after the point with the trailing zeros removed.
  auto fraction = [](uint64_t frac, int digits) {
    if (frac == 0) return std::string();
    std::string s(static_cast<size_t>(digits), '0');
    // Filled from the right over a string of zeros, which keeps the leading zeros: 1000000 with 9
    // digits gives "001000000", trimmed to ".001".
    for (int k = digits - 1; k >= 0; --k, frac /= 10) s[static_cast<size_t>(k)] = static_cast<char>('0' + frac % 10);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return "." + s;
  };

  std::string out = negative ? "-" : "";
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  constexpr uint64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (u < kMicro) {
    out += std::to_string(u) + "ns";
  } else if (u < kMilli) {
    out += std::to_string(u / kMicro) + fraction(u % kMicro, 3) + "\u00b5s";
  } else if (u < kSecond) {
    out += std::to_string(u / kMilli) + fraction(u % kMilli, 6) + "ms";
  } else {
    // Once a larger unit is printed the smaller ones follow even when zero: 3600 s gives "1h0m0s"
    // and 120 s "2m0s". Fractions appear only on the seconds: 3723.001 s gives "1h2m3.001s".
    const uint64_t hours = u / kHour, minutes = (u % kHour) / kMinute, rest = u % kMinute;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += std::to_string(rest / kSecond) + fraction(rest % kSecond, 9) + "s";
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = logline::Utf8SequenceAt(s, i, cp);
    if (len == 0) {
      // Skips a single byte, so decoding can resume at the next one; a three-byte character cut
      // after two bytes yields two replacements.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (logline::BreaksLogLine(cp)) {
      // JSON itself needs only C0 escaped; DEL, the C1 controls and the
      // Unicode separators are escaped too, so that no reader of the log
      // sees a line break inside a value.
      logline::AppendLineEscape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string Encode(const Entry& entry, const Layout& layout, std::chrono::system_clock::time_point t,
                   std::string_view stack) {
  std::string out;
  out.reserve(128 + entry.message.size());
  const std::string caller = ShortCaller(entry.where.file_name(), entry.where.line());
  if (layout.json) {
    out += "{\"level\":\"";
    out += LevelName(entry.level, layout.capital_levels);
    out += "\",\"time\":\"";
    out += FormatTime(t);
    out += "\",\"caller\":";
    AppendJsonString(out, caller);
    out += ",\"msg\":";
    AppendJsonString(out, entry.message);
    // Fields follow the fixed members in the order the entry holds them; no sorting takes place.
    for (const auto& [key, value] : entry.fields) {
      out += ',';
      AppendJsonString(out, key);
      out += ':';
      AppendValue(out, value, layout);
    }
    if (!stack.empty()) {
      out += ",\"stacktrace\":";
      AppendJsonString(out, stack);
    }
    out += "}\n";
    return out;
  }
  out += FormatTime(t);
  out += '\t';
  out += LevelName(entry.level, layout.capital_levels);
  out += '\t';
  out += caller;
  out += '\t';
  // The message may carry values from clients: written on one line, so that
  // a line feed or a tab in it cannot start a forged entry or column.
  logline::AppendOneLine(out, entry.message);
  // Without fields the column is left out together with its tab, so a console line has four or
  // five columns.
  if (!entry.fields.empty()) {
    out += "\t{";
    bool first = true;
    for (const auto& [key, value] : entry.fields) {
      if (!first) out += ", ";
      first = false;
      AppendJsonString(out, key);
      out += ": ";
      AppendValue(out, value, layout);
    }
    out += '}';
  }
  out += '\n';
  if (!stack.empty()) {
    // Written as it is, line feeds included, after the entry's own line has ended. The JSON layout
    // escapes it into a string instead.
    out += stack;
    out += '\n';
  }
  return out;
}

}  // namespace orvane::log::encoding
