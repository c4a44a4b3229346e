/*
 * Turns the text of URL queries and path variables into protobuf fields through reflection.
 * ParseQuery splits and unescapes a raw query into keys with their values, and
 * PopulateQueryParameters makes a field path of each key. PopulateValues follows that path through
 * nested messages and has SetFromText convert and store the text. PopulateFieldFromPath feeds path
 * variables to the same converter but lets a prefix choose the integer base. Messages are changed
 * in place, so an error can leave the values set before it. CheckQueryParameterNames changes
 * nothing and can be used to refuse unknown keys, which populating skips.
 */
#include "pkg/gateway/field_values.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "pkg/base/gofmt.h"
#include "pkg/base/hex.h"
#include "pkg/protojson/protojson.h"
#include "pkg/protojson/wkt.h"
#include "pkg/protojson/wkt_time.h"

namespace orvane::gateway {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Decodes one key or value: "a+b%2Fc" becomes "a b/c". The caller must split the query first,
// since a decoded '&' or '=' is plain data.
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must be present. For "%4" at the end of the text i + 2 equals the size,
      // and the error quotes just "%4", as substr clips to what is left.
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return Fail(gofmt::Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      // The loop's own step moves past the third character of the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The wording is that of Go's strconv errors, with `fn` the Go function's name.
Error SyntaxError(std::string_view fn, std::string_view s) {
  return Error(gofmt::Sprintf("strconv.%s: parsing %q: invalid syntax", fn, s));
}
Error RangeError(std::string_view fn, std::string_view s) {
  return Error(gofmt::Sprintf("strconv.%s: parsing %q: value out of range", fn, s));
}

// The cast matters where char is signed: std::tolower is undefined for negative values other than
// EOF.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Underscores may only stand between digits, or between a base prefix and
// the first digit ("0x_1f", "1_000"; not "_1", "1__0" or "1_").
bool UnderscoresAllowed(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // Holds the kind of the previous character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. In "1__0" the second underscore finds '_'
  // instead of '0' and is refused.
  char saw = '^';  // start
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    hex = Lower(s[1]) == 'x';
    i = 2;
    saw = '0';  // the prefix counts as a digit
  }
  for (; i < s.size(); ++i) {
    char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // An underscore at the very end has no digit after it.
  return saw != '_';
}

// An unsigned integer of `bits` width. Base 10, or with base 0 the base its
// prefix gives ("0x" 16, "0o" 8, "0b" 2, a leading "0" 8, else 10) with
// underscores between digits. Errors name `fn` and the text `shown`.
Result<uint64_t> ParseUnsigned(std::string_view s, int base, int bits, std::string_view fn, std::string_view shown) {
  if (s.empty()) return Fail(SyntaxError(fn, shown));
  const bool prefixed = base == 0;
  std::string_view digits = s;
  if (prefixed) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only with something after it. A bare "0x" is read as octal with the digit
      // "x" and fails as a syntax error, while "0" leaves no digits and gives 0.
      char p = s.size() >= 3 ? Lower(s[1]) : '\0';
      base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
      digits = s.substr(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  uint64_t v = 0;
  bool underscores = false;
  for (char c : digits) {
    if (c == '_' && prefixed) {
      // Skipped here and only noted; whether they stand in allowed places is checked once at the
      // end.
      underscores = true;
      continue;
    }
    char l = Lower(c);
    // Letters count from 10 up, and any other character becomes 99, which is beyond every base
    // used and so a syntax error.
    int d = l >= '0' && l <= '9' ? l - '0' : l >= 'a' && l <= 'z' ? l - 'a' + 10 : 99;
    if (d >= base) return Fail(SyntaxError(fn, shown));
    // Tests for overflow before multiplying. With 32 bits in base 10 and v at 429496729, a next
    // digit 5 gives exactly the maximum 4294967295 and passes; for 6 the bound drops to 429496728
    // and the value is out of range.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return Fail(RangeError(fn, shown));
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Checks the whole text, not `digits`, because an underscore right after a base prefix is
  // allowed.
  if (underscores && !UnderscoresAllowed(s)) return Fail(SyntaxError(fn, shown));
  return v;
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) { return ParseUnsigned(s, base, bits, "ParseUint", s); }

// A signed integer of `bits` width with an optional sign; `base` as above.
Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return Fail(SyntaxError("ParseInt", s));
  std::string_view magnitude = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    magnitude.remove_prefix(1);
  }
  // The sign is already off, so a second one fails as a bad digit. Passing `s` as the shown text
  // keeps the sign in the error.
  auto v = ParseUnsigned(magnitude, base, bits, "ParseInt", s);
  if (!v) return Fail(v.error());
  // The negative side reaches one further: with 32 bits the limit is 2147483648, so -2147483648
  // passes and +2147483648 does not.
  const uint64_t limit = uint64_t(1) << (bits - 1);
  if ((!neg && *v >= limit) || (neg && *v > limit)) return Fail(RangeError("ParseInt", s));
  // Negates in unsigned arithmetic, since the lowest int64_t has no positive counterpart to
  // negate.
  return neg ? static_cast<int64_t>(0 - *v) : static_cast<int64_t>(*v);
}

// Returns a double for both widths; `bits` only decides whether a value too large for a float is
// refused.
Result<double> ParseFloat(std::string_view s, int bits) {
  std::string text(s);
  // strtod would skip leading white space, so it is refused here. The check for empty text also
  // makes lower[0] below valid.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return Fail(SyntaxError("ParseFloat", s));
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string unsigned_part = (lower[0] == '+' || lower[0] == '-') ? lower.substr(1) : lower;
  if (unsigned_part == "inf" || unsigned_part == "infinity") {
    return lower[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (unsigned_part == "nan") return std::numeric_limits<double>::quiet_NaN();
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  // The whole text must be consumed. strtod also takes hexadecimal floats and forms such as
  // "nan(1)", which the searches for 'x', 'p', "inf" and "nan" keep out.
  if (end != text.c_str() + text.size() || unsigned_part.find_first_of("xp") != std::string::npos ||
      unsigned_part.find("inf") != std::string::npos || unsigned_part.find("nan") != std::string::npos) {
    return Fail(SyntaxError("ParseFloat", s));
  }
  // ERANGE is also reported for values too close to zero; those are let through, and only an
  // overflow to infinity is an error.
  if (errno == ERANGE && std::isinf(d)) return Fail(RangeError("ParseFloat", s));
  // Keeps the caller's cast to float in range: 1e39 is fine as a double but refused here.
  if (bits == 32 && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return Fail(RangeError("ParseFloat", s));
  }
  return d;
}

// Only these exact spellings count, so "yes" and "tRUE" are syntax errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(SyntaxError("ParseBool", s));
}

Result<std::string> ParseBytes(std::string_view s) {
  // Standard alphabet first, then the URL-safe one, padding as given.
  static constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Each pass decodes the whole text with one alphabet, so text mixing '+' or '/' with '-' or '_'
  // fails in both.
  for (std::string_view alphabet : {kStd, kUrl}) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t i = 0;
    bool ok = true;
    for (; i < s.size() && s[i] != '='; ++i) {
      size_t v = alphabet.find(s[i]);
      if (v == std::string_view::npos) {
        ok = false;
        break;
      }
      // Each character adds six bits and a byte is taken off the top once eight are there. "TWE="
      // gives 'M' after the second character, with 4 bits left, and 'a' after the third. Old bits
      // remaining above are masked away.
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    size_t pad = s.size() - i;
    // The length including padding must be a multiple of four, with at most two '=' and nothing
    // else after the first one. So "TWE=" is accepted and the unpadded "TWE" is not; empty text
    // gives empty bytes.
    if (ok && (i + pad) % 4 == 0 && pad <= 2 && s.substr(i).find_first_not_of('=') == std::string_view::npos &&
        i % 4 != 1) {
      return out;
    }
    // Only the second pass reports. The position is the first character outside the URL-safe
    // alphabet, or the end of the text when just the length or padding was off.
    if (alphabet == kUrl) return Fail(gofmt::Sprintf("illegal base64 data at input byte %d", ok ? s.size() : i));
  }
  return Fail(Error("illegal base64 data"));
}

// Converts `value` for one scalar (or well-known message) field and sets or
// appends it.
Result<void> SetFromText(Message* m, const FieldDescriptor* f, std::string_view value, bool add, int base = 10) {
  // `base` affects integer fields alone, directly or inside a wrapper message. With `add` the
  // field must be repeated, and without it singular, as reflection requires.
  const Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto v = ParseInt(value, base, 32);
      if (!v) return Fail(v.error());
      // ParseInt was given 32 bits, so the cast loses nothing.
      add ? r->AddInt32(m, f, static_cast<int32_t>(*v)) : r->SetInt32(m, f, static_cast<int32_t>(*v));
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = ParseInt(value, base, 64);
      if (!v) return Fail(v.error());
      add ? r->AddInt64(m, f, *v) : r->SetInt64(m, f, *v);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = ParseUint(value, base, 32);
      if (!v) return Fail(v.error());
      add ? r->AddUInt32(m, f, static_cast<uint32_t>(*v)) : r->SetUInt32(m, f, static_cast<uint32_t>(*v));
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = ParseUint(value, base, 64);
      if (!v) return Fail(v.error());
      add ? r->AddUInt64(m, f, *v) : r->SetUInt64(m, f, *v);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      auto v = ParseFloat(value, 64);
      if (!v) return Fail(v.error());
      add ? r->AddDouble(m, f, *v) : r->SetDouble(m, f, *v);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      auto v = ParseFloat(value, 32);
      if (!v) return Fail(v.error());
      add ? r->AddFloat(m, f, static_cast<float>(*v)) : r->SetFloat(m, f, static_cast<float>(*v));
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      auto v = ParseBool(value);
      if (!v) return Fail(v.error());
      add ? r->AddBool(m, f, *v) : r->SetBool(m, f, *v);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v(value);
      // Strings and bytes share one C++ type; only bytes fields are decoded from base64.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        auto b = ParseBytes(value);
        if (!b) return Fail(b.error());
        v = std::move(*b);
      }
      add ? r->AddString(m, f, std::move(v)) : r->SetString(m, f, std::move(v));
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* e = f->enum_type();
      // The name is tried first, then a decimal number. The number must belong to a declared
      // value, so an unknown one is refused even where the enum could hold it.
      const auto* ev = e->FindValueByName(std::string(value));
      if (ev == nullptr) {
        auto n = ParseInt(value, 10, 64);
        // FindValueByNumber takes an int; without the range check a large number could wrap round
        // to a declared value.
        if (n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) {
          ev = e->FindValueByNumber(static_cast<int>(*n));
        }
      }
      if (ev == nullptr) return Fail(gofmt::Sprintf("%q is not a valid value", value));
      add ? r->AddEnumValue(m, f, ev->number()) : r->SetEnumValue(m, f, ev->number());
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // The sub-message is created before its text is parsed, so an error below leaves it present
      // in the message.
      Message* target = add ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      const Descriptor* d = target->GetDescriptor();
      switch (protojson::WellKnownKind(d)) {
        case protojson::WellKnown::kTimestamp:
        case protojson::WellKnown::kDuration: {
          auto parsed = protojson::WellKnownKind(d) == protojson::WellKnown::kTimestamp ? protojson::ParseTimestamp(value)
                                                                                       : protojson::ParseDuration(value);
          if (!parsed) return Fail(parsed.error());
          // Both types keep seconds in field 1 and nanoseconds in field 2, the order of the parsed
          // pair.
          target->GetReflection()->SetInt64(target, d->FindFieldByNumber(1), parsed->first);
          target->GetReflection()->SetInt32(target, d->FindFieldByNumber(2), parsed->second);
          return Ok();
        }
        case protojson::WellKnown::kWrapper:
          // A wrapper holds its value in the singular field 1, so `add` is false here even when
          // the wrapper itself was just appended to a list.
          return SetFromText(target, d->FindFieldByNumber(1), value, false, base);
        case protojson::WellKnown::kFieldMask: {
          const FieldDescriptor* paths = d->FindFieldByNumber(1);
          size_t start = 0;
          // Empty parts are skipped, so "a,,b" adds two paths and empty text adds none, leaving
          // the mask present but empty.
          while (start <= value.size()) {
            size_t comma = value.find(',', start);
            std::string_view part = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            if (!part.empty()) target->GetReflection()->AddString(target, paths, protojson::LowerCamelToSnake(part));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
          }
          return Ok();
        }
        default:
          // Other messages have no form as a single text value; their fields have to be addressed
          // by a longer path.
          return Fail(gofmt::Sprintf("unsupported message type: %q", d->full_name()));
      }
    }
  }
  return Ok();
}

// The schema name wins over a JSON name, so a field whose JSON name equals another field's schema
// name cannot hide it.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view name) {
  if (const auto* f = d->FindFieldByName(std::string(name))) return f;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->json_name() == name) return d->field(i);
  }
  return nullptr;
}

// Empty parts are kept: "a..b" gives three elements and empty text gives one. The result is thus
// never empty, which PopulateValues relies on.
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// JSON names along the path replaced by schema names, where they name a field.
std::vector<std::string> NormalizeFieldPath(const Descriptor* d, std::vector<std::string> path) {
  // Lets a filter written in schema names match a key written in JSON names. Stops at the first
  // unknown element or after a field that is not a message; the rest stays as it was.
  for (auto& element : path) {
    if (d == nullptr) break;
    const FieldDescriptor* f = FindField(d, element);
    if (f == nullptr) break;
    element = f->name();
    d = f->message_type();
  }
  return path;
}

// Compares whole elements, so the filter entry "a.b" covers "a.b" and "a.b.c" but not "a.bc".
bool HasCommonPrefix(const std::vector<std::string>& filter, const std::vector<std::string>& path) {
  for (const std::string& entry : filter) {
    std::vector<std::string> prefix = SplitDots(entry);
    if (prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin())) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// How a value is read: query values are decimal and a failure names the
// field ("parsing field %q: ..."); path values take their base from a prefix
// such as "0x" (underscores allowed) and a failure is the converter's own
// text, since the caller names the parameter itself.
enum class ValueSource { kQuery, kPath };

// `path` must hold at least one element, because the field found by the loop is used after it
// without a check.
Result<void> PopulateValues(Message* m, const std::vector<std::string>& path, const std::vector<std::string>& values,
                            const std::function<void(std::string_view)>& log_info,
                            ValueSource source = ValueSource::kQuery) {
  const int base = source == ValueSource::kPath ? 0 : 10;
  Message* current = m;
  const FieldDescriptor* f = nullptr;
  for (size_t i = 0; i < path.size(); ++i) {
    bool last = i + 1 == path.size();
    f = FindField(current->GetDescriptor(), path[i]);
    if (f == nullptr) {
      // An unknown field is not an error: it is logged if there is a logger and otherwise ignored.
      // Parent messages made on the way to it stay set.
      if (log_info) log_info(gofmt::Sprintf("field not found in %q: %q", current->GetDescriptor()->full_name(), Join(path, ".")));
      return Ok();
    }
    if (last) break;
    // A path can only pass through a singular message; an element of a list or map cannot be
    // addressed this way.
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) {
      return Fail(gofmt::Sprintf("invalid path: %q is not a message", path[i]));
    }
    current = current->GetReflection()->MutableMessage(current, f);
  }
  const Reflection* r = current->GetReflection();
  // real_containing_oneof leaves out the synthetic oneof behind a proto3 optional field. For a
  // real one any member already set is refused, even if it is this same field.
  if (const auto* oneof = f->real_containing_oneof(); oneof && r->GetOneofFieldDescriptor(*current, oneof) != nullptr) {
    return Fail(gofmt::Sprintf("field already set for oneof %q", oneof->name()));
  }
  // Must come before the repeated case, since a map field is also a repeated field of entries. The
  // values are the key, then the value: "labels[a]=b" arrives as "a", "b", and giving the same key
  // twice makes three values and is refused.
  if (f->is_map()) {
    if (values.size() != 2) {
      return Fail(gofmt::Sprintf("more than one value provided for key %q in map %q", values.empty() ? "" : values[0],
                                 f->full_name()));
    }
    Message* entry = r->AddMessage(current, f);
    const Descriptor* ed = entry->GetDescriptor();
    if (auto ok = SetFromText(entry, ed->map_key(), values[0], false, base); !ok) {
      // Takes back the entry just added, so a bad key leaves no half-filled one in the map.
      r->RemoveLast(current, f);
      return Fail(gofmt::Sprintf("parsing map key %q: %v", f->name(), ok.error()));
    }
    if (auto ok = SetFromText(entry, ed->map_value(), values[1], false, base); !ok) {
      r->RemoveLast(current, f);
      return Fail(gofmt::Sprintf("parsing map value %q: %v", f->name(), ok.error()));
    }
    return Ok();
  }
  if (f->is_repeated()) {
    // Elements before a bad one have already been appended when the error is returned.
    for (const auto& v : values) {
      if (auto ok = SetFromText(current, f, v, true, base); !ok) return Fail(gofmt::Sprintf("parsing list %q: %v", f->name(), ok.error()));
    }
    return Ok();
  }
  if (values.size() > 1) return Fail(gofmt::Sprintf("too many values for field %q: %s", f->name(), Join(values, ", ")));
  if (values.empty()) return Ok();
  if (auto ok = SetFromText(current, f, values[0], false, base); !ok) {
    if (source == ValueSource::kPath) return ok;
    return Fail(gofmt::Sprintf("parsing field %q: %v", f->name(), ok.error()));
  }
  return Ok();
}

}  // namespace

// Keys keep the order in which they first appeared, and the values of a key keep theirs, which
// becomes the order of elements in a repeated field.
void QueryValues::Add(std::string key, std::string value) {
  for (auto& [k, vs] : entries) {
    if (k == key) {
      vs.push_back(std::move(value));
      return;
    }
  }
  entries.emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
}

Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues out;
  // Holds the first error. Later pairs are still read, but one bad pair makes the whole query
  // fail.
  std::optional<Error> first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    // Empty pairs, as in "a=1&&b=2", are passed over.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // The split is at the first '=' and before unescaping, so "a=b=c" gives the key "a" with the
    // value "b=c".
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    // A key without '=' gets an empty value, the same as "key=".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  if (first) return Fail(*first);
  return out;
}

// Applies the keys in the order of `values` and stops at the first error, leaving the fields of
// earlier keys set.
Result<void> PopulateQueryParameters(Message* message, const QueryValues& values, const std::vector<std::string>& filter,
                                     const std::function<void(std::string_view)>& log_info) {
  for (const auto& [raw_key, raw_values] : values.entries) {
    std::string key = raw_key;
    std::vector<std::string> vals = raw_values;
    // "k[s]": the key k, with s put before the values (map entries).
    if (key.size() >= 3 && key.back() == ']') {
      size_t open = key.rfind('[');
      if (open != std::string::npos) {
        // For "labels[env]" the size is 11 and `open` is 6, so three characters from position 7
        // are taken: "env".
        std::string sub = key.substr(open + 1, key.size() - open - 2);
        key = key.substr(0, open);
        vals.insert(vals.begin(), sub);
      }
    }
    std::vector<std::string> path = NormalizeFieldPath(message->GetDescriptor(), SplitDots(key));
    // Keys at or below a filter entry are dropped without a message or an error.
    if (HasCommonPrefix(filter, path)) continue;
    if (auto ok = PopulateValues(message, path, vals, log_info); !ok) return ok;
  }
  return Ok();
}

// Follows names in the same way as populating does, by schema or JSON name and without the "[s]"
// ending, but reports an unknown one. Values are not looked at.
Result<void> CheckQueryParameterNames(const Descriptor* descriptor, const QueryValues& values) {
  for (const auto& entry : values.entries) {
    std::string_view key = entry.first;
    if (key.size() >= 3 && key.back() == ']') {
      if (size_t open = key.rfind('['); open != std::string_view::npos) key = key.substr(0, open);
    }
    const Descriptor* d = descriptor;
    bool known = true;
    for (const std::string& element : SplitDots(key)) {
      // message_type is null for a field that is not a message, so going on below one, as in
      // "name.x" with a string `name`, counts as unknown.
      const FieldDescriptor* f = d == nullptr ? nullptr : FindField(d, element);
      if (f == nullptr) {
        known = false;
        break;
      }
      d = f->message_type();
    }
    if (!known) return Fail(gofmt::Sprintf("unknown query parameter %q for %s", entry.first, descriptor->full_name()));
  }
  return Ok();
}

Result<void> PopulateFieldFromPath(Message* message, std::string_view field_path, std::string_view value) {
  // The usual path variable: one plain field of the request itself, set
  // without building the path and value lists.
  if (field_path.find('.') == std::string_view::npos) {
    const FieldDescriptor* f = FindField(message->GetDescriptor(), field_path);
    // Repeated fields, oneof members and unknown names take the general way below, which has the
    // handling they need.
    if (f != nullptr && !f->is_repeated() && f->real_containing_oneof() == nullptr) {
      // Base 0 lets a prefix choose the base, as ValueSource::kPath does below, so both ways read
      // "0x1f" as 31.
      return SetFromText(message, f, value, false, 0);
    }
  }
  // With no logger, a path naming an unknown field is ignored silently and the call succeeds.
  return PopulateValues(message, SplitDots(field_path), {std::string(value)}, nullptr, ValueSource::kPath);
}

}  // namespace orvane::gateway
