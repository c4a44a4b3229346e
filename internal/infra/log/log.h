// The process logger. One logger is current at a time; writers read it once
// per call (an atomic load) and a rebuild replaces it whole.
//
//   log::Infof("listening on %d", port);
//   log::Infow("user created", "id", id, "elapsed", std::chrono::milliseconds(5));
//   log::Error("shutdown error", err);     // message: [shutdown error <err>]
//
// Every form records the caller's file and line. Entries below the current
// level are dropped before their message is formatted.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/gofmt.h"
#include "pkg/base/result.h"

namespace orvane::log {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn, kError, kDPanic, kPanic, kFatal };

// A structured field value, encoded by type (numbers as numbers in JSON).
struct FieldValue {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kDuration, kNull };
  Kind kind = Kind::kNull;
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::chrono::nanoseconds d{0};
};

inline FieldValue ToFieldValue(std::string_view v) { return {FieldValue::Kind::kString, std::string(v)}; }
inline FieldValue ToFieldValue(const std::string& v) { return ToFieldValue(std::string_view(v)); }
inline FieldValue ToFieldValue(const char* v) { return ToFieldValue(std::string_view(v ? v : "")); }
inline FieldValue ToFieldValue(const orvane::Error& e) { return ToFieldValue(e.text()); }
inline FieldValue ToFieldValue(std::nullptr_t) { return {}; }
inline FieldValue ToFieldValue(bool v) {
  FieldValue f{FieldValue::Kind::kBool};
  f.b = v;
  return f;
}
inline FieldValue ToFieldValue(double v) {
  FieldValue f{FieldValue::Kind::kFloat};
  f.f = v;
  return f;
}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
FieldValue ToFieldValue(T v) {
  FieldValue f;
  if constexpr (std::is_signed_v<T>) {
    f.kind = FieldValue::Kind::kInt;
    f.i = v;
  } else {
    f.kind = FieldValue::Kind::kUint;
    f.u = v;
  }
  return f;
}
template <class R, class P>
FieldValue ToFieldValue(std::chrono::duration<R, P> v) {
  FieldValue f{FieldValue::Kind::kDuration};
  f.d = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
  return f;
}
// Anything else gofmt can print is written as its %v text.
template <class T>
  requires(!std::is_integral_v<T> && !std::is_floating_point_v<T> && !std::is_convertible_v<T, std::string_view>)
FieldValue ToFieldValue(const T& v) {
  return ToFieldValue(gofmt::ToArg(v).text);
}

using Fields = std::vector<std::pair<std::string, FieldValue>>;

struct Entry {
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
  std::source_location where;
};

// True when an entry at `level` would be written by the current logger.
bool Enabled(Level level);
// Writes through the current logger; at fatal level, then exits with status 1.
void Write(Entry entry);

// Builds a new logger from these settings and makes it current. With debug:
// debug level, console layout, durations as text ("1.5s"). Otherwise: `level`
// in any case (info when empty or no level), JSON lines when `encoder` is
// exactly "json" (console otherwise), durations as seconds. Standard error
// always; with file_path also that file (an empty path lets the file choose:
// $TMPDIR/<program>-orvane.log), rotated past file_max_size megabytes (0:
// 100), keeping file_max_backups backups (0: all) for file_max_ages days (0:
// forever), gzip-compressed when compress. The only error is an output that
// cannot be opened; the current logger then stays.
Result<void> SetLoggerWithConfig(bool debug, std::string_view level, std::string_view encoder,
                                 std::optional<std::string> file_path, int64_t file_max_size,
                                 int64_t file_max_backups, int64_t file_max_ages, bool compress);

// The start-up logger: development mode exactly when DEBUG is "true" in any case.
void InitFromEnvironment();

// Flushes every output of the current logger; a failure is logged, not returned.
void Sync();

namespace detail {
// A format text or message that remembers where it was written.
struct Located {
  std::string_view text;
  std::source_location where;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Located(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
};

inline void AddFields(Fields&) {}
template <class K, class V, class... Rest>
void AddFields(Fields& out, const K& key, const V& value, const Rest&... rest) {
  out.emplace_back(std::string(std::string_view(key)), ToFieldValue(value));
  AddFields(out, rest...);
}
template <class K>
void AddFields(Fields& out, const K& key) {
  // A key without a value is kept, as the structured form of the usual
  // loggers does, under a marker key.
  out.emplace_back("!BADKEY", ToFieldValue(std::string_view(key)));
}

template <class... A>
void Formatted(Level level, const Located& f, const A&... args) {
  if (!Enabled(level)) return;
  Write({level, gofmt::Sprintf(f.text, args...), {}, f.where});
}
template <class... KV>
void Structured(Level level, const Located& m, const KV&... kv) {
  if (!Enabled(level)) return;
  Entry e{level, std::string(m.text), {}, m.where};
  AddFields(e.fields, kv...);
  Write(std::move(e));
}

// The first argument of a plain form, with the caller's location. It keeps a
// reference to the value and formats it only when the entry is written.
// (Functions rather than class templates, so that `log::Info(x);` is always a
// call and never the declaration of a variable named x.)
struct FirstArg {
  const void* value;
  gofmt::Arg (*to_arg)(const void*);
  std::source_location where;
  template <class T>
  FirstArg(const T& v, std::source_location w = std::source_location::current())
      : value(&v), to_arg([](const void* p) { return gofmt::ToArg(*static_cast<const T*>(p)); }), where(w) {}
};

template <class... A>
void Plain(Level level, bool bracketed, const FirstArg& first, const A&... rest) {
  if (!Enabled(level)) return;
  const std::vector<gofmt::Arg> args{first.to_arg(first.value), gofmt::ToArg(rest)...};
  // Error prints its arguments as one list: "[a b c]"; the others one after
  // another, a blank between two neighbours only where neither is a string.
  std::string message = bracketed ? "[" + gofmt::SprintlnArgs(args) + "]" : gofmt::SprintArgs(args);
  Write({level, std::move(message), {}, first.where});
}
}  // namespace detail

// Plain forms.
template <class... A>
void Debug(detail::FirstArg first, const A&... rest) { detail::Plain(Level::kDebug, false, first, rest...); }
template <class... A>
void Info(detail::FirstArg first, const A&... rest) { detail::Plain(Level::kInfo, false, first, rest...); }
template <class... A>
void Warn(detail::FirstArg first, const A&... rest) { detail::Plain(Level::kWarn, false, first, rest...); }
// Error prints its arguments as one list: Error("shutdown error", err) writes
// "[shutdown error <err>]".
template <class... A>
void Error(detail::FirstArg first, const A&... rest) { detail::Plain(Level::kError, true, first, rest...); }
// Writes the entry, then exits with status 1.
template <class... A>
[[noreturn]] void Fatal(detail::FirstArg first, const A&... rest) {
  detail::Plain(Level::kFatal, false, first, rest...);
  std::_Exit(1);  // not reached: a fatal entry ends the process once written
}

template <class... A>
void Debugf(detail::Located f, const A&... a) { detail::Formatted(Level::kDebug, f, a...); }
template <class... A>
void Infof(detail::Located f, const A&... a) { detail::Formatted(Level::kInfo, f, a...); }
template <class... A>
void Warnf(detail::Located f, const A&... a) { detail::Formatted(Level::kWarn, f, a...); }
template <class... A>
void Errorf(detail::Located f, const A&... a) { detail::Formatted(Level::kError, f, a...); }
template <class... A>
[[noreturn]] void Fatalf(detail::Located f, const A&... a) {
  detail::Formatted(Level::kFatal, f, a...);
  std::_Exit(1);
}

template <class... KV>
void Debugw(detail::Located m, const KV&... kv) { detail::Structured(Level::kDebug, m, kv...); }
template <class... KV>
void Infow(detail::Located m, const KV&... kv) { detail::Structured(Level::kInfo, m, kv...); }
template <class... KV>
void Warnw(detail::Located m, const KV&... kv) { detail::Structured(Level::kWarn, m, kv...); }
template <class... KV>
void Errorw(detail::Located m, const KV&... kv) { detail::Structured(Level::kError, m, kv...); }
template <class... KV>
[[noreturn]] void Fatalw(detail::Located m, const KV&... kv) {
  detail::Structured(Level::kFatal, m, kv...);
  std::_Exit(1);
}

}  // namespace orvane::log
