// Printf-style formatting with the verbs the system's fixed texts use
// (%v %s %q %d %T %x %X %f %t %c %%), producing what those verbs produce in
// the texts users and peers already see. One helper set, so that every quoted
// text is built the same way.
//
//   gofmt::Sprintf("failed to load config(%s): %v", path, err)
//
// Values are turned into an Arg by gofmt::ToArg overloads; add an overload
// (found by argument-dependent lookup or here) for a type of your own, or give
// the type a `GoString() const` member returning its %v text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::gofmt {

struct Arg {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kNil, kOther };
  Kind kind = Kind::kOther;
  std::string text;       // the %v form
  std::string type_name;  // the %T form
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// The text as a double-quoted literal with escapes (the %q form of a string).
std::string Quote(std::string_view s);

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args);
// Operands printed one after another, a blank between two neighbours only
// where neither is a string.
std::string SprintArgs(const std::vector<Arg>& args);
// Operands separated by blanks always.
std::string SprintlnArgs(const std::vector<Arg>& args);

inline Arg ToArg(std::string_view s) { return {Arg::Kind::kString, std::string(s), "string"}; }
inline Arg ToArg(const std::string& s) { return ToArg(std::string_view(s)); }
inline Arg ToArg(const char* s) { return ToArg(std::string_view(s ? s : "")); }
inline Arg ToArg(char* s) { return ToArg(std::string_view(s ? s : "")); }
inline Arg ToArg(bool b) { return {Arg::Kind::kBool, b ? "true" : "false", "bool"}; }
inline Arg ToArg(std::nullptr_t) { return {Arg::Kind::kNil, "<nil>", "<nil>"}; }
inline Arg ToArg(const Error& e) { return {Arg::Kind::kOther, e.text(), "*errors.errorString"}; }
Arg ToArg(double d);
inline Arg ToArg(float f) { return ToArg(static_cast<double>(f)); }

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
Arg ToArg(T v) {
  Arg a;
  if constexpr (std::is_signed_v<T>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
    a.text = std::to_string(a.i);
    a.type_name = std::is_same_v<T, int>  ? "int"
                  : sizeof(T) == 8        ? "int64"
                  : sizeof(T) == 4        ? "int32"
                  : sizeof(T) == 2        ? "int16"
                                          : "int8";
  } else {
    a.kind = Arg::Kind::kUint;
    a.u = static_cast<uint64_t>(v);
    a.text = std::to_string(a.u);
    a.type_name = std::is_same_v<T, unsigned> ? "uint"
                  : sizeof(T) == 8             ? "uint64"
                  : sizeof(T) == 4             ? "uint32"
                  : sizeof(T) == 2             ? "uint16"
                                               : "uint8";
  }
  return a;
}

inline Arg ToArg(char c) {
  Arg a{Arg::Kind::kInt, std::to_string(static_cast<int>(c)), "int32"};
  a.i = c;
  return a;
}

template <class T>
  requires requires(const T& t) { { t.GoString() } -> std::convertible_to<std::string>; }
Arg ToArg(const T& v) {
  return {Arg::Kind::kOther, v.GoString(), "struct"};
}

template <class T>
Arg ToArg(const std::optional<T>& v) {
  if (!v) return ToArg(nullptr);
  return ToArg(*v);
}

template <class T>
Arg ToArg(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t n = 0; n < v.size(); ++n) {
    if (n) out += ' ';
    out += ToArg(v[n]).text;
  }
  out += ']';
  return {Arg::Kind::kOther, std::move(out), "[]"};
}

template <class K, class V, class C, class A>
Arg ToArg(const std::map<K, V, C, A>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += ToArg(k).text + ":" + ToArg(v).text;
  }
  out += ']';
  return {Arg::Kind::kOther, std::move(out), "map"};
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, std::vector<Arg>{ToArg(args)...});
}

template <class... A>
std::string Sprint(const A&... args) {
  return SprintArgs(std::vector<Arg>{ToArg(args)...});
}

template <class... A>
std::string Sprintln(const A&... args) {
  return SprintlnArgs(std::vector<Arg>{ToArg(args)...});
}

// An error whose text is Sprintf(format, args...), wrapping the first Error
// argument when there is one, as a "%w" would.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string text = Sprintf(format, args...);
  const Error* cause = nullptr;
  auto pick = [&](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
      if (!cause) cause = &a;
    }
  };
  (pick(args), ...);
  if (cause) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace orvane::gofmt
