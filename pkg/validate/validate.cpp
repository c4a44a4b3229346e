/*
 * Checks protobuf messages against rules stored in their schema options, reading values through
 * reflection. Validate and ValidateAll go through Run, which builds one Checker per message; the
 * Checker visits the fields, hands scalars to CheckScalar and the typed checks behind it, and
 * returns to Run for nested messages. Those checks yield a reason without a place, and
 * Checker::Add joins it with the message and field name. Add also sets stop_ in first-error mode,
 * and the loops test that flag to end early. The cache of compiled patterns is the only state
 * shared between calls.
 */
#include "pkg/validate/validate.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "pkg/base/gofmt.h"
#include "pkg/validate/checks.h"
#include "validate/validate.pb.h"

namespace orvane::validate {

// For message User and field Tags[a], a key violation reads "invalid key for User.Tags[a]:
// reason", and a cause follows after " | caused by: ". A cause that is itself such an error makes
// the text grow by one link per nesting level.
std::string ValidationError::Error() const {
  std::string text = gofmt::Sprintf("invalid %s%s.%s: %s", key ? "key for " : "", message_name, field, reason);
  if (cause) text += gofmt::Sprintf(" | caused by: %v", *cause);
  return text;
}

std::string MultiError::Error() const {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += "; ";
    text += errors[i].text();
  }
  return text;
}

// Turns a schema name into the Go field name used in errors. An underscore before a lowercase
// letter vanishes and that letter is raised: foo_bar gives FooBar. An underscore before a digit
// stays, so foo_1 gives Foo_1, and a leading one becomes X, so _x gives XX.
std::string GoCamelCase(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string b;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && lower(s[i + 1])) {
      continue;
    } else if (c == '.') {
      b += '_';
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      b += 'X';
    } else if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) {
      continue;
    } else if (digit(c)) {
      b += c;
    } else {
      if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
      b += c;
      // Copies the rest of the lowercase run here, because the outer loop would raise each of
      // these letters. It leaves i on the last copied letter for the outer ++i.
      for (; i + 1 < s.size() && lower(s[i + 1]); ++i) b += s[i + 1];
    }
  }
  return b;
}

// Counts characters as Go does: a well-formed UTF-8 sequence is one, and a byte that does not
// start one counts alone. ED A0 80, an encoded surrogate, therefore counts 3. No input is
// rejected, and the result never exceeds the byte size.
size_t RuneCount(std::string_view s) {
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++runes) {
    auto c = static_cast<unsigned char>(s[i]);
    // The bounds test comes first, so a sequence cut off by the end of the text reads nothing past
    // it.
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    size_t n = 1;
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F a
      // surrogate; n then stays 1.
      if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F)) n = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // The same for four bytes: F0 with less than 90 is overlong, F4 with more than 8F lies
      // beyond U+10FFFF.
      if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F)) n = 4;
    }
    i += n;
  }
  return runes;
}

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using ::validate::BytesRules;
using ::validate::EnumRules;
using ::validate::FieldRules;
using ::validate::MapRules;
using ::validate::RepeatedRules;
using ::validate::StringRules;

// The Go type name of a message: nested types joined with "_".
std::string GoTypeName(const Descriptor* d) {
  std::string name = d->name();
  // Walks outward, so each enclosing name goes in front: Inner within Mid within Outer gives
  // Outer_Mid_Inner.
  for (const Descriptor* p = d->containing_type(); p != nullptr; p = p->containing_type()) name = p->name() + "_" + name;
  return name;
}

// "[a b c]": a list as %v prints a slice.
template <class T>
std::string ListText(const google::protobuf::RepeatedField<T>& values) {
  std::string out = "[";
  for (int i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += gofmt::Sprintf("%v", values.Get(i));
  }
  return out + "]";
}
std::string ListText(const google::protobuf::RepeatedPtrField<std::string>& values) {
  std::string out = "[";
  for (int i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    // Elements go in without quotes, so the one element "a b" and the two elements "a" and "b"
    // look the same in the text.
    out += values.Get(i);
  }
  return out + "]";
}

// One scalar value of a field, read the same way for singular fields and elements.
struct Scalar {
  // Both pointers are borrowed; the message must stay alive and unchanged while the Scalar is in
  // use.
  const Message* m;
  const FieldDescriptor* f;
  int index;  // -1 for a singular field

  const Reflection* r() const { return m->GetReflection(); }
  int64_t Int() const {
    // Reflection aborts when an accessor does not match the field's type, so the type picks the
    // call. 32-bit values widen without loss, and an enum gives its number even when the schema
    // does not define it.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: return index < 0 ? r()->GetInt32(*m, f) : r()->GetRepeatedInt32(*m, f, index);
      case FieldDescriptor::CPPTYPE_INT64: return index < 0 ? r()->GetInt64(*m, f) : r()->GetRepeatedInt64(*m, f, index);
      case FieldDescriptor::CPPTYPE_ENUM: return index < 0 ? r()->GetEnumValue(*m, f) : r()->GetRepeatedEnumValue(*m, f, index);
      default: return 0;
    }
  }
  uint64_t Uint() const {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_UINT32: return index < 0 ? r()->GetUInt32(*m, f) : r()->GetRepeatedUInt32(*m, f, index);
      case FieldDescriptor::CPPTYPE_UINT64: return index < 0 ? r()->GetUInt64(*m, f) : r()->GetRepeatedUInt64(*m, f, index);
      default: return 0;
    }
  }
  double Double() const {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) return index < 0 ? r()->GetFloat(*m, f) : r()->GetRepeatedFloat(*m, f, index);
    return index < 0 ? r()->GetDouble(*m, f) : r()->GetRepeatedDouble(*m, f, index);
  }
  // Valid for float fields only; unlike Double it has no type switch. Bool and String likewise
  // rely on the caller to have the right type.
  float Float() const { return index < 0 ? r()->GetFloat(*m, f) : r()->GetRepeatedFloat(*m, f, index); }
  bool Bool() const { return index < 0 ? r()->GetBool(*m, f) : r()->GetRepeatedBool(*m, f, index); }
  std::string String() const { return index < 0 ? r()->GetString(*m, f) : r()->GetRepeatedString(*m, f, index); }
};

// Range and membership rules shared by every numeric kind.
template <class T, class Rules>
std::optional<std::string> CheckNumber(T v, const Rules& r) {
  // Rules are tried in a fixed order and the first broken one is returned, so a value yields at
  // most one reason.
  if (r.has_const_() && v != r.const_()) return gofmt::Sprintf("value must equal %v", r.const_());
  bool lo = r.has_gt() || r.has_gte(), hi = r.has_lt() || r.has_lte();
  if (lo && hi) {
    T a = r.has_gt() ? r.gt() : r.gte();
    T b = r.has_lt() ? r.lt() : r.lte();
    const char* open = r.has_gt() ? "(" : "[";
    const char* close = r.has_lt() ? ")" : "]";
    bool above = r.has_gt() ? v > a : v >= a;
    bool below = r.has_lt() ? v < b : v <= b;
    if (b > a) {
      if (!(above && below)) return gofmt::Sprintf("value must be inside range %s%v, %v%s", open, a, b, close);
    } else {
      // An inverted pair excludes the range between the bounds.
      if (!(above || below)) {
        // gt 10 with lt 5 gives a = 10 and b = 5: 7 is neither above nor below and fails, and so
        // does 5 itself because 5 < 5 is false. The text says [5, 10], since strict rules leave
        // their own bounds in the excluded range.
        return gofmt::Sprintf("value must be outside range %s%v, %v%s", r.has_lt() ? "[" : "(", b, a,
                              r.has_gt() ? "]" : ")");
      }
    }
  } else if (r.has_lt() && !(v < r.lt())) {
    // These tests negate the wanted comparison instead of reversing it, so NaN, for which every
    // ordered comparison is false, fails them.
    return gofmt::Sprintf("value must be less than %v", r.lt());
  } else if (r.has_lte() && !(v <= r.lte())) {
    return gofmt::Sprintf("value must be less than or equal to %v", r.lte());
  } else if (r.has_gt() && !(v > r.gt())) {
    return gofmt::Sprintf("value must be greater than %v", r.gt());
  } else if (r.has_gte() && !(v >= r.gte())) {
    return gofmt::Sprintf("value must be greater than or equal to %v", r.gte());
  }
  // An empty list means no rule, not that nothing is allowed.
  if (r.in_size() > 0 && std::find(r.in().begin(), r.in().end(), v) == r.in().end()) {
    return "value must be in list " + ListText(r.in());
  }
  if (r.not_in_size() > 0 && std::find(r.not_in().begin(), r.not_in().end(), v) != r.not_in().end()) {
    return "value must not be in list " + ListText(r.not_in());
  }
  return std::nullopt;
}

// The compiled form of a pattern rule, or null when it does not compile.
// Patterns come from the schema, so the cache holds a fixed set. RE2 matches
// in time linear in the text, whatever the pattern.
const RE2* Pattern(const std::string& pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<RE2>> compiled;
  // The lock spans the compilation too, so two threads asking for a new pattern compile it once.
  std::lock_guard lock(mu);
  // The entry is made before compiling. A pattern that fails leaves a null in it, so later calls
  // return null at once and do not compile again.
  auto [it, added] = compiled.try_emplace(pattern);
  if (added) {
    RE2::Options options;
    // Turns off RE2's own logging; a bad pattern shows up as a violation in CheckString instead.
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, options);
    if (re->ok()) it->second = std::move(re);
  }
  // The pointer stays valid after the lock is released: entries are never erased, and a rehash
  // does not move the RE2 object behind the unique_ptr.
  return it->second.get();
}

// A broken rule before it has a place: the checks know the reason and perhaps a cause, and
// Checker::Add supplies the message and field.
struct Violation {
  std::string reason;
  std::optional<Error> cause;
};

// Tries the rules in order and returns at the first that fails. An empty value with ignore_empty
// passes before any rule, even const.
std::optional<Violation> CheckString(const std::string& v, const StringRules& r) {
  if (r.ignore_empty() && v.empty()) return std::nullopt;
  if (r.has_const_() && v != r.const_()) return Violation{"value must equal " + r.const_()};
  if (r.in_size() > 0 && std::find(r.in().begin(), r.in().end(), v) == r.in().end()) {
    return Violation{"value must be in list " + ListText(r.in())};
  }
  if (r.not_in_size() > 0 && std::find(r.not_in().begin(), r.not_in().end(), v) != r.not_in().end()) {
    return Violation{"value must not be in list " + ListText(r.not_in())};
  }
  if (r.has_len() || r.has_min_len() || r.has_max_len()) {
    // Length in characters, not bytes: two 3-byte characters count 2 here and 6 in the byte rules
    // below.
    size_t n = RuneCount(v);
    // An exact length wins over the bounds, and equal bounds are treated as one: min_len 3 with
    // max_len 3 asks for "3 runes" instead of "between 3 and 3".
    if (r.has_len() || (r.has_min_len() && r.has_max_len() && r.min_len() == r.max_len())) {
      uint64_t want = r.has_len() ? r.len() : r.min_len();
      if (n != want) return Violation{gofmt::Sprintf("value length must be %d runes", want)};
    } else if (r.has_min_len() && r.has_max_len()) {
      if (n < r.min_len() || n > r.max_len()) {
        return Violation{gofmt::Sprintf("value length must be between %d and %d runes, inclusive", r.min_len(), r.max_len())};
      }
    } else if (r.has_min_len() && n < r.min_len()) {
      return Violation{gofmt::Sprintf("value length must be at least %d runes", r.min_len())};
    } else if (r.has_max_len() && n > r.max_len()) {
      return Violation{gofmt::Sprintf("value length must be at most %d runes", r.max_len())};
    }
  }
  if (r.has_len_bytes() || r.has_min_bytes() || r.has_max_bytes()) {
    size_t n = v.size();
    if (r.has_len_bytes() || (r.has_min_bytes() && r.has_max_bytes() && r.min_bytes() == r.max_bytes())) {
      uint64_t want = r.has_len_bytes() ? r.len_bytes() : r.min_bytes();
      if (n != want) return Violation{gofmt::Sprintf("value length must be %d bytes", want)};
    } else if (r.has_min_bytes() && r.has_max_bytes()) {
      if (n < r.min_bytes() || n > r.max_bytes()) {
        return Violation{gofmt::Sprintf("value length must be between %d and %d bytes, inclusive", r.min_bytes(), r.max_bytes())};
      }
    } else if (r.has_min_bytes() && n < r.min_bytes()) {
      return Violation{gofmt::Sprintf("value length must be at least %d bytes", r.min_bytes())};
    } else if (r.has_max_bytes() && n > r.max_bytes()) {
      return Violation{gofmt::Sprintf("value length must be at most %d bytes", r.max_bytes())};
    }
  }
  if (r.has_prefix() && !v.starts_with(r.prefix())) return Violation{gofmt::Sprintf("value does not have prefix %q", r.prefix())};
  if (r.has_suffix() && !v.ends_with(r.suffix())) return Violation{gofmt::Sprintf("value does not have suffix %q", r.suffix())};
  if (r.has_contains() && v.find(r.contains()) == std::string::npos) {
    return Violation{gofmt::Sprintf("value does not contain substring %q", r.contains())};
  }
  if (r.has_not_contains() && v.find(r.not_contains()) != std::string::npos) {
    return Violation{gofmt::Sprintf("value contains substring %q", r.not_contains())};
  }
  // These rules form a oneof, so at most one applies. Each is a bool that can be set to false,
  // which turns the check off.
  switch (r.well_known_case()) {
    case StringRules::kIp:
      if (r.ip() && !IsIPv4(v) && !IsIPv6(v)) return Violation{"value must be a valid IP address"};
      break;
    case StringRules::kIpv4:
      if (r.ipv4() && !IsIPv4(v)) return Violation{"value must be a valid IPv4 address"};
      break;
    case StringRules::kIpv6:
      if (r.ipv6() && !IsIPv6(v)) return Violation{"value must be a valid IPv6 address"};
      break;
    case StringRules::kEmail:
      if (r.email()) {
        if (auto err = CheckEmail(v)) return Violation{"value must be a valid email address", Error(*err)};
      }
      break;
    case StringRules::kHostname:
      if (r.hostname()) {
        if (auto err = CheckHostname(v)) return Violation{"value must be a valid hostname", Error(*err)};
      }
      break;
    case StringRules::kAddress:
      // CheckHostname returns a value when it fails, so the condition reads "not IPv4, not IPv6
      // and not a hostname". An IPv6 text needs its own test, since ':' is refused in hostnames.
      if (r.address() && !IsIPv4(v) && !IsIPv6(v) && CheckHostname(v)) {
        return Violation{"value must be a valid hostname, or ip address"};
      }
      break;
    case StringRules::kUuid:
      if (r.uuid()) {
        if (auto err = CheckUuid(v)) return Violation{"value must be a valid UUID", Error(*err)};
      }
      break;
    default:
      break;
  }
  if (r.has_pattern()) {
    const RE2* re = Pattern(r.pattern());
    // A pattern that does not compile rejects every value. PartialMatch looks for the pattern
    // anywhere, so "b+" accepts "abc" unless the schema anchors it with ^ and $.
    if (re == nullptr || !RE2::PartialMatch(v, *re)) {
      return Violation{gofmt::Sprintf("value does not match regex pattern %q", r.pattern())};
    }
  }
  return std::nullopt;
}

// len, min_len and max_len count bytes here, whereas in the string rules they count characters.
std::optional<Violation> CheckBytes(const std::string& v, const BytesRules& r) {
  if (r.ignore_empty() && v.empty()) return std::nullopt;
  if (r.has_const_() && v != r.const_()) return Violation{gofmt::Sprintf("value must equal %v", r.const_())};
  if (r.has_len() || (r.has_min_len() && r.has_max_len() && r.min_len() == r.max_len())) {
    uint64_t want = r.has_len() ? r.len() : r.min_len();
    if (v.size() != want) return Violation{gofmt::Sprintf("value length must be %d bytes", want)};
  } else if (r.has_min_len() && r.has_max_len()) {
    if (v.size() < r.min_len() || v.size() > r.max_len()) {
      return Violation{gofmt::Sprintf("value length must be between %d and %d bytes, inclusive", r.min_len(), r.max_len())};
    }
  } else if (r.has_min_len() && v.size() < r.min_len()) {
    return Violation{gofmt::Sprintf("value length must be at least %d bytes", r.min_len())};
  } else if (r.has_max_len() && v.size() > r.max_len()) {
    return Violation{gofmt::Sprintf("value length must be at most %d bytes", r.max_len())};
  }
  if (r.has_prefix() && !v.starts_with(r.prefix())) return Violation{gofmt::Sprintf("value does not have prefix %q", r.prefix())};
  if (r.has_suffix() && !v.ends_with(r.suffix())) return Violation{gofmt::Sprintf("value does not have suffix %q", r.suffix())};
  if (r.has_contains() && v.find(r.contains()) == std::string::npos) {
    return Violation{gofmt::Sprintf("value does not contain %q", r.contains())};
  }
  return std::nullopt;
}

// The rule of a scalar value (a singular field or one element).
std::optional<Violation> CheckScalar(const Scalar& s, const FieldRules& rules) {
  auto num = [](std::optional<std::string> reason) -> std::optional<Violation> {
    if (!reason) return std::nullopt;
    return Violation{*reason};
  };
  auto skip_empty = [](bool ignore, bool empty) { return ignore && empty; };
  // The rule's kind, not the field's type, picks the case, so the two must agree: a uint64 rule on
  // an int32 field would read 0 from Uint().
  switch (rules.type_case()) {
    // An ignored zero leaves through break and passes. The template argument names the type of
    // value and rule; narrowing from int64_t loses nothing because the field is 32 bits wide.
    case FieldRules::kInt32: if (skip_empty(rules.int32().ignore_empty(), s.Int() == 0)) break; return num(CheckNumber<int32_t>(s.Int(), rules.int32()));
    case FieldRules::kSint32: if (skip_empty(rules.sint32().ignore_empty(), s.Int() == 0)) break; return num(CheckNumber<int32_t>(s.Int(), rules.sint32()));
    case FieldRules::kSfixed32: if (skip_empty(rules.sfixed32().ignore_empty(), s.Int() == 0)) break; return num(CheckNumber<int32_t>(s.Int(), rules.sfixed32()));
    case FieldRules::kInt64: if (skip_empty(rules.int64().ignore_empty(), s.Int() == 0)) break; return num(CheckNumber<int64_t>(s.Int(), rules.int64()));
    case FieldRules::kSint64: if (skip_empty(rules.sint64().ignore_empty(), s.Int() == 0)) break; return num(CheckNumber<int64_t>(s.Int(), rules.sint64()));
    case FieldRules::kSfixed64: if (skip_empty(rules.sfixed64().ignore_empty(), s.Int() == 0)) break; return num(CheckNumber<int64_t>(s.Int(), rules.sfixed64()));
    case FieldRules::kUint32: if (skip_empty(rules.uint32().ignore_empty(), s.Uint() == 0)) break; return num(CheckNumber<uint32_t>(s.Uint(), rules.uint32()));
    case FieldRules::kFixed32: if (skip_empty(rules.fixed32().ignore_empty(), s.Uint() == 0)) break; return num(CheckNumber<uint32_t>(s.Uint(), rules.fixed32()));
    case FieldRules::kUint64: if (skip_empty(rules.uint64().ignore_empty(), s.Uint() == 0)) break; return num(CheckNumber<uint64_t>(s.Uint(), rules.uint64()));
    case FieldRules::kFixed64: if (skip_empty(rules.fixed64().ignore_empty(), s.Uint() == 0)) break; return num(CheckNumber<uint64_t>(s.Uint(), rules.fixed64()));
    case FieldRules::kFloat: if (skip_empty(rules.float_().ignore_empty(), s.Float() == 0)) break; return num(CheckNumber<float>(s.Float(), rules.float_()));
    case FieldRules::kDouble: if (skip_empty(rules.double_().ignore_empty(), s.Double() == 0)) break; return num(CheckNumber<double>(s.Double(), rules.double_()));
    case FieldRules::kBool:
      if (rules.bool_().has_const_() && s.Bool() != rules.bool_().const_()) {
        return Violation{gofmt::Sprintf("value must equal %v", rules.bool_().const_())};
      }
      break;
    case FieldRules::kString: return CheckString(s.String(), rules.string());
    case FieldRules::kBytes: return CheckBytes(s.String(), rules.bytes());
    case FieldRules::kEnum: {
      const EnumRules& r = rules.enum_();
      int32_t v = static_cast<int32_t>(s.Int());
      if (r.has_const_() && v != r.const_()) return Violation{gofmt::Sprintf("value must equal %v", r.const_())};
      // An open proto3 enum can carry a number the schema does not define; the descriptor lookup
      // then gives null.
      if (r.defined_only() && s.f->enum_type()->FindValueByNumber(v) == nullptr) {
        return Violation{"value must be one of the defined enum values"};
      }
      if (r.in_size() > 0 && std::find(r.in().begin(), r.in().end(), v) == r.in().end()) {
        return Violation{"value must be in list " + ListText(r.in())};
      }
      if (r.not_in_size() > 0 && std::find(r.not_in().begin(), r.not_in().end(), v) != r.not_in().end()) {
        return Violation{"value must not be in list " + ListText(r.not_in())};
      }
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

Result<void> Run(const Message* m, bool all);

// Validates one message and serves one Check() call, since errors_ and stop_ are never reset. It
// borrows the message, which must outlive it. The field methods report through Add and return
// nothing; after an Add the caller returns or looks at stop_.
class Checker {
 public:
  Checker(const Message& m, bool all) : m_(m), r_(m.GetReflection()), all_(all), name_(GoTypeName(m.GetDescriptor())) {}

  Result<void> Check() {
    const Descriptor* d = m_.GetDescriptor();
    // Either option passes the whole message, nested ones included, before any field is read.
    if (d->options().GetExtension(::validate::disabled) || d->options().GetExtension(::validate::ignored)) return Ok();
    // Plain fields first, then proto3 optional fields that are set, then the
    // set member of each oneof.
    for (int i = 0; i < d->field_count() && !stop_; ++i) {
      const FieldDescriptor* f = d->field(i);
      // proto3 optional fields sit in a synthetic oneof, so they are left out here along with the
      // members of real oneofs.
      if (f->containing_oneof() == nullptr) CheckField(f);
    }
    for (int i = 0; i < d->field_count() && !stop_; ++i) {
      const FieldDescriptor* f = d->field(i);
      // A containing oneof without a real one marks such a synthetic oneof. An unset optional
      // field is skipped, so its rules never see a default value.
      if (f->containing_oneof() != nullptr && f->real_containing_oneof() == nullptr && r_->HasField(m_, f)) CheckField(f);
    }
    for (int i = 0; i < d->real_oneof_decl_count() && !stop_; ++i) {
      const auto* oneof = d->oneof_decl(i);  // real oneofs come before synthetic ones
      // Null when no member is set, which is an error only if the oneof is marked required.
      if (const FieldDescriptor* f = r_->GetOneofFieldDescriptor(m_, oneof)) {
        CheckField(f);
      } else if (oneof->options().GetExtension(::validate::required)) {
        Add(GoCamelCase(oneof->name()), Violation{"value is required"});
      }
    }
    if (errors_.empty()) return Ok();
    // First-error mode returns the lone ValidationError itself, with no MultiError around it.
    if (!all_) return Fail(errors_.front());
    MultiError multi{name_, errors_};
    // The text is taken before multi is moved from. In this mode even a single error comes wrapped
    // in a MultiError.
    std::string text = multi.Error();
    return Fail(Error::WithPayload(std::move(text), std::move(multi)));
  }

 private:
  const FieldRules* RulesOf(const FieldDescriptor* f) {
    if (!f->options().HasExtension(::validate::rules)) return nullptr;
    return &f->options().GetExtension(::validate::rules);
  }

  void CheckField(const FieldDescriptor* f) {
    const FieldRules* rules = RulesOf(f);
    std::string name = GoCamelCase(f->name());
    // A map field also reports is_repeated(), so this test must come first.
    if (f->is_map()) return CheckMap(f, name, rules);
    if (f->is_repeated()) return CheckRepeated(f, name, rules);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      bool has = r_->HasField(m_, f);
      // required is tested before skip, so a skipped message must still be present.
      if (rules && rules->message().required() && !has) return Add(name, Violation{"value is required"});
      if (rules && rules->message().skip()) return;
      if (has) Embedded(name, r_->GetMessage(m_, f));
      return;
    }
    if (rules == nullptr) return;
    // No presence test here: a plain scalar at its default is checked like any other, so min_len 1
    // rejects an unset string.
    if (auto v = CheckScalar(Scalar{&m_, f, -1}, *rules)) Add(name, std::move(*v));
  }

  void CheckRepeated(const FieldDescriptor* f, const std::string& name, const FieldRules* rules) {
    int n = r_->FieldSize(m_, f);
    // rr is null without repeated rules, yet the element loop below still runs, since message
    // elements are validated by their own rules.
    const RepeatedRules* rr = rules && rules->has_repeated() ? &rules->repeated() : nullptr;
    if (rr && rr->ignore_empty() && n == 0) return;
    if (rr) {
      uint64_t size = static_cast<uint64_t>(n);
      if (rr->has_min_items() && rr->has_max_items() && rr->min_items() == rr->max_items()) {
        if (size != rr->min_items()) Add(name, Violation{gofmt::Sprintf("value must contain exactly %d item(s)", rr->min_items())});
      } else if (rr->has_min_items() && rr->has_max_items()) {
        if (size < rr->min_items() || size > rr->max_items()) {
          Add(name, Violation{gofmt::Sprintf("value must contain between %d and %d items, inclusive", rr->min_items(),
                                             rr->max_items())});
        }
      } else if (rr->has_min_items() && size < rr->min_items()) {
        Add(name, Violation{gofmt::Sprintf("value must contain at least %d item(s)", rr->min_items())});
      } else if (rr->has_max_items() && size > rr->max_items()) {
        Add(name, Violation{gofmt::Sprintf("value must contain no more than %d item(s)", rr->max_items())});
      }
      // While stop_ is unset a wrong size does not end the work: uniqueness and the elements are
      // still checked.
      if (stop_) return;
      // Messages are kept out because Unique has no key for them; its default case would read each
      // of them as 0.
      if (rr->unique() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && !Unique(f, n)) {
        Add(name, Violation{"repeated value must contain unique items"});
        if (stop_) return;
      }
    }
    const FieldRules* items = rr && rr->has_items() ? &rr->items() : nullptr;
    for (int i = 0; i < n && !stop_; ++i) {
      std::string element = gofmt::Sprintf("%s[%v]", name, i);
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (items && items->message().skip()) continue;
        Embedded(element, r_->GetRepeatedMessage(m_, f, i));
      } else if (items) {
        if (auto v = CheckScalar(Scalar{&m_, f, i}, *items)) Add(element, std::move(*v));
      }
    }
  }

  // Turns each value into text and stops at the first one already seen: 3, 5, 3 returns false at
  // index 2. The elements share one type, so texts of different kinds never meet in the set.
  bool Unique(const FieldDescriptor* f, int n) {
    std::unordered_set<std::string> seen;
    for (int i = 0; i < n; ++i) {
      Scalar s{&m_, f, i};
      std::string key;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: key = s.String(); break;
        case FieldDescriptor::CPPTYPE_UINT32:
        case FieldDescriptor::CPPTYPE_UINT64: key = std::to_string(s.Uint()); break;
        case FieldDescriptor::CPPTYPE_FLOAT:
        case FieldDescriptor::CPPTYPE_DOUBLE: key = gofmt::Sprintf("%v", s.Double()); break;
        case FieldDescriptor::CPPTYPE_BOOL: key = s.Bool() ? "1" : "0"; break;
        default: key = std::to_string(s.Int()); break;
      }
      if (!seen.insert(std::move(key)).second) return false;
    }
    return true;
  }

  // Map entries in ascending key order.
  void CheckMap(const FieldDescriptor* f, const std::string& name, const FieldRules* rules) {
    int n = r_->FieldSize(m_, f);
    const MapRules* mr = rules && rules->has_map() ? &rules->map() : nullptr;
    if (mr && mr->ignore_empty() && n == 0) return;
    if (mr) {
      uint64_t size = static_cast<uint64_t>(n);
      if (mr->has_min_pairs() && mr->has_max_pairs() && mr->min_pairs() == mr->max_pairs()) {
        if (size != mr->min_pairs()) Add(name, Violation{gofmt::Sprintf("value must contain exactly %d pair(s)", mr->min_pairs())});
      } else if (mr->has_min_pairs() && mr->has_max_pairs()) {
        if (size < mr->min_pairs() || size > mr->max_pairs()) {
          Add(name, Violation{gofmt::Sprintf("value must contain between %d and %d pairs, inclusive", mr->min_pairs(),
                                             mr->max_pairs())});
        }
      } else if (mr->has_min_pairs() && size < mr->min_pairs()) {
        Add(name, Violation{gofmt::Sprintf("value must contain at least %d pair(s)", mr->min_pairs())});
      } else if (mr->has_max_pairs() && size > mr->max_pairs()) {
        Add(name, Violation{gofmt::Sprintf("value must contain no more than %d pair(s)", mr->max_pairs())});
      }
      if (stop_) return;
    }
    // Reflection presents a map as repeated entry messages, each with a key and a value field.
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    struct Entry {
      // key_text names the entry in errors and orders string keys; key_int orders the other kinds
      // and stays 0 for strings. entry points into the message and is not a copy.
      std::string key_text;
      int64_t key_int;
      const Message* entry;
    };
    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i) {
      const Message& e = r_->GetRepeatedMessage(m_, f, i);
      Scalar k{&e, kf, -1};
      Entry entry{"", 0, &e};
      switch (kf->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: entry.key_text = k.String(); break;
        case FieldDescriptor::CPPTYPE_BOOL: entry.key_int = k.Bool(); entry.key_text = k.Bool() ? "true" : "false"; break;
        case FieldDescriptor::CPPTYPE_UINT32:
        case FieldDescriptor::CPPTYPE_UINT64: entry.key_int = static_cast<int64_t>(k.Uint()); entry.key_text = std::to_string(k.Uint()); break;
        default: entry.key_int = k.Int(); entry.key_text = std::to_string(k.Int()); break;
      }
      entries.push_back(std::move(entry));
    }
    bool text_keys = kf->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
    // Map iteration order is unspecified, so sorting keeps the first reported error the same from
    // run to run. Integer keys compare as numbers, putting 2 before 10, while their texts would
    // put "10" first.
    std::stable_sort(entries.begin(), entries.end(), [text_keys](const Entry& a, const Entry& b) {
      return text_keys ? a.key_text < b.key_text : a.key_int < b.key_int;
    });
    for (const Entry& e : entries) {
      if (stop_) return;
      std::string element = gofmt::Sprintf("%s[%v]", name, e.key_text);
      if (mr && mr->has_keys()) {
        if (auto v = CheckScalar(Scalar{e.entry, kf, -1}, mr->keys())) {
          // The flag makes the text say "key for"; the key and value of an entry otherwise share
          // one name, such as Tags[a].
          Add(element, std::move(*v), true);
          if (stop_) return;
        }
      }
      const Reflection* er = e.entry->GetReflection();
      if (vf->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (mr && mr->has_values() && mr->values().message().skip()) continue;
        if (er->HasField(*e.entry, vf)) Embedded(element, er->GetMessage(*e.entry, vf));
      } else if (mr && mr->has_values()) {
        if (auto v = CheckScalar(Scalar{e.entry, vf, -1}, mr->values())) Add(element, std::move(*v));
      }
    }
  }

  void Embedded(const std::string& name, const Message& nested) {
    // The nested run keeps the same mode. Its failure becomes the cause of one violation here, so
    // in all-errors mode a submessage with three failing fields adds one entry whose cause lists
    // the three. Recursion goes as deep as the messages nest.
    auto ok = Run(&nested, all_);
    if (!ok) Add(name, Violation{"embedded message failed validation", ok.error()});
  }

  void Add(const std::string& field, Violation v, bool key = false) {
    ValidationError e{name_, field, std::move(v.reason), std::move(v.cause), key};
    // The text must be built before e is moved into the payload.
    std::string text = e.Error();
    errors_.push_back(Error::WithPayload(std::move(text), std::move(e)));
    // The flag is only raised, never lowered, so the loops up to Check() wind down without further
    // checks.
    if (!all_) stop_ = true;
  }

  const Message& m_;
  const Reflection* r_;
  bool all_;
  std::string name_;
  std::vector<Error> errors_;
  bool stop_ = false;
};

Result<void> Run(const Message* m, bool all) {
  // A null message has nothing to check and passes.
  if (m == nullptr) return Ok();
  return Checker(*m, all).Check();
}

}  // namespace

// Stops at the first violation in the order set by Check(): plain fields, then optional fields,
// then oneofs.
Result<void> Validate(const google::protobuf::Message* message) { return Run(message, false); }
// Visits the remaining fields after a violation too; a failure carries a MultiError at each level
// of nesting.
Result<void> ValidateAll(const google::protobuf::Message* message) { return Run(message, true); }

}  // namespace orvane::validate
