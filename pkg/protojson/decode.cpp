// Reading messages from JSON (see protojson.h for the accepted form).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <streambuf>

#include "pkg/base/gofmt.h"
#include "pkg/protojson/protojson.h"
#include "pkg/protojson/wkt.h"
#include "pkg/protojson/wkt_time.h"

namespace orvane::protojson {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using json = nlohmann::json;

// Both WithinBounds, on the raw text, and ReadMessage, on the parsed tree, measure against this
// limit.
constexpr int kMaxDepth = 100;

// A read-only stream over the caller's bytes, so a large body is not copied.
class ViewBuf : public std::streambuf {
 public:
  // The whole range becomes the get area, so reading past it reports end of file, as underflow is
  // not overridden. setg takes non-const pointers, hence the cast. The bytes are not owned and
  // must outlive the buffer.
  ViewBuf(const char* data, size_t size) {
    char* p = const_cast<char*>(data);
    setg(p, p, p + size);
  }
};

// A short text of a value for error messages; containers are not dumped (a
// deeply nested one would recurse as deep as it nests).
std::string Short(const json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
  // while an error message is being built.
  std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
  // 61 bytes plus three dots make 64, so a dump of exactly 64 bytes stays whole and one of 65 is
  // cut.
  if (s.size() > 64) s = s.substr(0, 61) + "...";
  return s;
}

// For a map key the field passed in is the entry's key field, so the message names "key" rather
// than the map.
Error InvalidValue(const FieldDescriptor* f, const json& v) {
  return Error(gofmt::Sprintf("proto: invalid value for %s field %s: %s", f->type_name(), f->json_name(), Short(v)));
}

// Accepts the standard and the URL-safe alphabet, with or without padding. On failure out may hold
// the bytes decoded so far, so callers use it only after a true result. For "TQ==", the padding
// goes first, then T=19 and Q=16 give 1232 in 12 bits, and 1232 >> 4 is 77, the byte 'M'.
bool DecodeBase64(std::string_view in, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One character left over after groups of four carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return false;
    // Old bits are not masked off; they shift out of the top of the unsigned word. At most the low
    // 12 bits are in use at any time, so this does no harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// An integer from a JSON number or a decimal text, within [lo, hi].
template <class T>
bool ToInteger(const json& v, T& out) {
  if (v.is_number_integer()) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for both
    // forms. Unsigned has to be tested first: a uint64 value above the int64 maximum would not
    // survive get<int64_t>.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(u);
      return true;
    }
    auto i = v.get<int64_t>();
    // The two cases are split so that a negative value is not compared with an unsigned maximum,
    // where it would convert to a huge number.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return false;
      if (static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return false;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  if (v.is_number_float()) {
    // Integral and within [min, max]: max + 1 is a power of two, exact as a double.
    double d = v.get<double>();
    // For int32_t digits is 31, so the limit is 2147483648.0: that value is refused, while
    // 2147483647.0 and -2147483648.0 pass. The int64_t maximum itself would round up to 2^63 as a
    // double, so comparing against it with > would let 2^63 through.
    double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
    double lowest = std::is_signed_v<T> ? -limit : 0.0;
    // Finiteness is tested first; the truncation test then turns away values such as 1.5 while
    // accepting 3.0.
    if (!std::isfinite(d) || std::trunc(d) != d || d >= limit || d < lowest) return false;
    out = static_cast<T>(d);
    return true;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return false;
    // from_chars takes no leading space or plus sign, and the pointer test demands that the whole
    // text is used. "1e3" stops at the 'e' with 1 read, so it goes on to the slower path below.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return true;
    // An exponent form such as "1e3" is accepted when it is integral.
    try {
      size_t pos = 0;
      double d = std::stod(s, &pos);
      if (pos != s.size()) return false;
      // json(d) holds a float, so this call lands in the floating-point branch above and goes no
      // deeper. "1e3" becomes 1000, and "1.5e0" is refused there as not integral.
      return ToInteger(json(d), out);
    } catch (...) {
      // std::stod throws both for text that is not a number and for one out of a double's range,
      // such as "1e999".
      return false;
    }
  }
  return false;
}

template <class T>
bool ToFloat(const json& v, T& out) {
  if (v.is_number()) {
    double d = v.get<double>();
    if constexpr (std::is_same_v<T, float>) {
      // 1e39 fits a double but not a float, and is refused here instead of turning into infinity.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return false;
    }
    out = static_cast<T>(d);
    return true;
  }
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "NaN") out = std::numeric_limits<T>::quiet_NaN();
  else if (s == "Infinity") out = std::numeric_limits<T>::infinity();
  else if (s == "-Infinity") out = -std::numeric_limits<T>::infinity();
  else {
    // std::stod skips leading white space, so " 1.5" would be accepted without this test.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    try {
      size_t pos = 0;
      double d = std::stod(s, &pos);
      if (pos != s.size()) return false;
      // Goes back through the numeric branch so that a number given as text meets the same float
      // range check.
      return ToFloat(json(d), out);
    } catch (...) {
      return false;
    }
  }
  return true;
}

// Walks a JSON value and a message side by side through reflection. ReadMessage picks the fields,
// ReadField sorts out null, maps and lists, and SetValue or AddValue stores a value or returns to
// ReadMessage one level deeper. The first failure is passed straight up, leaving in the message
// what was stored before it.
class Decoder {
 public:
  explicit Decoder(const UnmarshalOptions& options = {}) : options_(options) {}

  // Does not clear the message first: fields without a key in the JSON keep the values they had.
  Result<void> ReadMessage(const json& v, Message* m, int depth) {
    if (depth > kMaxDepth) return Fail("proto: exceeded maximum recursion depth");
    const Descriptor* d = m->GetDescriptor();
    // This comes before the object test because many well-known types are written as a string,
    // number, array or null.
    if (auto kind = WellKnownKind(d); kind != WellKnown::kNone) return ReadWellKnown(kind, v, m, depth);
    if (!v.is_object()) return Fail(gofmt::Sprintf("proto: syntax error: unexpected token %s", Short(v)));
    const Reflection* r = m->GetReflection();
    // The set belongs to one message object; nested messages get their own.
    std::set<const google::protobuf::OneofDescriptor*> oneofs_seen;
    for (const auto& [key, value] : v.items()) {
      const FieldDescriptor* f = FindField(d, key);
      if (f == nullptr) {
        if (!options_.reject_unknown_members) continue;  // unknown members are ignored
        return Fail(gofmt::Sprintf("proto: unknown field %q in %s", key, d->full_name()));
      }
      // The synthetic oneof behind a proto3 optional field is not reported here, so such fields
      // skip the check.
      if (const auto* oneof = f->real_containing_oneof()) {
        // A null member counts as not given, so {"a":null,"b":1} is fine for a and b in one oneof.
        // For google.protobuf.Value, null is a value and does count.
        if (value.is_null() && !IsValueType(f)) continue;
        if (!oneofs_seen.insert(oneof).second) {
          return Fail(gofmt::Sprintf("proto: error parsing %q, oneof %s is already set", key, oneof->full_name()));
        }
      }
      if (auto ok = ReadField(value, m, f, depth); !ok) return ok;
    }
    (void)r;
    return Ok();
  }

 private:
  UnmarshalOptions options_;

  // JSON names of all fields are tried before declared names, so if one field's JSON name equals
  // another's declared name, the JSON name wins. Returns nullptr when neither matches.
  static const FieldDescriptor* FindField(const Descriptor* d, const std::string& key) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->json_name() == key) return d->field(i);
    }
    return d->FindFieldByName(key);
  }

  // The type test must come first, since message_type() is meaningful only for message fields.
  static bool IsValueType(const FieldDescriptor* f) {
    return f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && f->message_type()->full_name() == "google.protobuf.Value";
  }

  Result<void> ReadField(const json& v, Message* m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m->GetReflection();
    if (v.is_null() && !IsValueType(f) &&
        !(f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM && f->enum_type()->full_name() == "google.protobuf.NullValue")) {
      // An explicit null resets a value the message already held, whereas a missing key leaves it
      // alone.
      r->ClearField(m, f);
      return Ok();
    }
    // Map fields also report is_repeated(), so this test has to come before the one for lists.
    if (f->is_map()) {
      if (!v.is_object()) return Fail(InvalidValue(f, v));
      // The JSON object replaces the old entries instead of adding to them; the repeated case
      // below does the same.
      r->ClearField(m, f);
      const FieldDescriptor* kf = f->message_type()->map_key();
      const FieldDescriptor* vf = f->message_type()->map_value();
      for (const auto& [key, value] : v.items()) {
        // Reflection shows a map as a repeated field of entry messages, so each member becomes a
        // new entry whose key and value are filled in like ordinary fields.
        Message* entry = r->AddMessage(m, f);
        if (auto ok = SetScalarFromKey(key, entry, kf); !ok) return ok;
        if (auto ok = ReadField(value, entry, vf, depth + 1); !ok) return ok;
      }
      return Ok();
    }
    if (f->is_repeated()) {
      if (!v.is_array()) return Fail(InvalidValue(f, v));
      r->ClearField(m, f);
      for (const auto& e : v) {
        if (auto ok = AddValue(e, m, f, depth); !ok) return ok;
      }
      return Ok();
    }
    return SetValue(v, m, f, depth);
  }

  // JSON keys are text whatever the map's key type. Strings are stored as they are, and booleans
  // are matched here because SetValue takes only real JSON booleans. Integer keys go through
  // SetValue, whose ToInteger also reads decimal text.
  Result<void> SetScalarFromKey(const std::string& key, Message* entry, const FieldDescriptor* kf) {
    if (kf->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      entry->GetReflection()->SetString(entry, kf, key);
      return Ok();
    }
    if (kf->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
      if (key != "true" && key != "false") return Fail(InvalidValue(kf, json(key)));
      entry->GetReflection()->SetBool(entry, kf, key == "true");
      return Ok();
    }
    // Map keys are scalars, so nothing recurses from here and the depth does not matter.
    return SetValue(json(key), entry, kf, 0);
  }

  // Sets a singular field from a JSON value.
  Result<void> SetValue(const json& v, Message* m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m->GetReflection();
    // Each scalar case converts before it calls the setter, so a bad value leaves the field as it
    // was.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        int32_t x;
        if (!ToInteger(v, x)) return Fail(InvalidValue(f, v));
        r->SetInt32(m, f, x);
        return Ok();
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint32_t x;
        if (!ToInteger(v, x)) return Fail(InvalidValue(f, v));
        r->SetUInt32(m, f, x);
        return Ok();
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t x;
        if (!ToInteger(v, x)) return Fail(InvalidValue(f, v));
        r->SetInt64(m, f, x);
        return Ok();
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t x;
        if (!ToInteger(v, x)) return Fail(InvalidValue(f, v));
        r->SetUInt64(m, f, x);
        return Ok();
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double x;
        if (!ToFloat(v, x)) return Fail(InvalidValue(f, v));
        r->SetDouble(m, f, x);
        return Ok();
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        float x;
        if (!ToFloat(v, x)) return Fail(InvalidValue(f, v));
        r->SetFloat(m, f, x);
        return Ok();
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (!v.is_boolean()) return Fail(InvalidValue(f, v));
        r->SetBool(m, f, v.get<bool>());
        return Ok();
      case FieldDescriptor::CPPTYPE_STRING: {
        if (!v.is_string()) return Fail(InvalidValue(f, v));
        const auto& s = v.get_ref<const std::string&>();
        // Bytes and string fields share one C++ type; only the declared type tells them apart.
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          std::string bytes;
          if (!DecodeBase64(s, bytes)) return Fail(InvalidValue(f, v));
          r->SetString(m, f, std::move(bytes));
        } else {
          r->SetString(m, f, s);
        }
        return Ok();
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        auto n = EnumNumber(v, f);
        if (!n) return Fail(n.error());
        r->SetEnumValue(m, f, *n);
        return Ok();
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // MutableMessage creates the submessage if it is missing, so even {} marks the field as
        // present. An existing one is merged into.
        return ReadMessage(v, r->MutableMessage(m, f), depth + 1);
    }
    return Ok();
  }

  // Appends one element. Scalars are converted first and added only on success; a message element
  // is added empty and then filled in place.
  Result<void> AddValue(const json& v, Message* m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m->GetReflection();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // A list has no way to hold an absent element, so null is an error, except for Value, which
      // stores it.
      if (v.is_null() && !IsValueType(f)) return Fail(InvalidValue(f, v));
      return ReadMessage(v, r->AddMessage(m, f), depth + 1);
    }
    // Set the element through a scratch message of the same type: reflection
    // has no generic "add from value", so add a default and overwrite it.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: { int32_t x; if (!ToInteger(v, x)) return Fail(InvalidValue(f, v)); r->AddInt32(m, f, x); break; }
      case FieldDescriptor::CPPTYPE_UINT32: { uint32_t x; if (!ToInteger(v, x)) return Fail(InvalidValue(f, v)); r->AddUInt32(m, f, x); break; }
      case FieldDescriptor::CPPTYPE_INT64: { int64_t x; if (!ToInteger(v, x)) return Fail(InvalidValue(f, v)); r->AddInt64(m, f, x); break; }
      case FieldDescriptor::CPPTYPE_UINT64: { uint64_t x; if (!ToInteger(v, x)) return Fail(InvalidValue(f, v)); r->AddUInt64(m, f, x); break; }
      case FieldDescriptor::CPPTYPE_DOUBLE: { double x; if (!ToFloat(v, x)) return Fail(InvalidValue(f, v)); r->AddDouble(m, f, x); break; }
      case FieldDescriptor::CPPTYPE_FLOAT: { float x; if (!ToFloat(v, x)) return Fail(InvalidValue(f, v)); r->AddFloat(m, f, x); break; }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (!v.is_boolean()) return Fail(InvalidValue(f, v));
        r->AddBool(m, f, v.get<bool>());
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        if (!v.is_string()) return Fail(InvalidValue(f, v));
        const auto& s = v.get_ref<const std::string&>();
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          std::string bytes;
          if (!DecodeBase64(s, bytes)) return Fail(InvalidValue(f, v));
          r->AddString(m, f, std::move(bytes));
        } else {
          r->AddString(m, f, s);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        auto n = EnumNumber(v, f);
        if (!n) return Fail(n.error());
        r->AddEnumValue(m, f, *n);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
    return Ok();
  }

  // An enumeration value by name, or by number (any number for an open
  // enumeration, a defined one for a closed one).
  Result<int> EnumNumber(const json& v, const FieldDescriptor* f) {
    const auto* e = f->enum_type();
    if (e->full_name() == "google.protobuf.NullValue" && v.is_null()) return 0;
    // Text is only looked up as a name, case included, so "1" does not stand for number 1.
    if (v.is_string()) {
      if (const auto* ev = e->FindValueByName(v.get_ref<const std::string&>())) return ev->number();
      return Fail(gofmt::Sprintf("proto: invalid value for enum field %s: %s", f->json_name(), Short(v)));
    }
    int32_t n;
    // The integer test keeps out 1.0, which ToInteger alone would accept.
    if (v.is_number_integer() && ToInteger(v, n)) {
      // Closedness is judged by the syntax of the file that defines the enumeration, not of the
      // one that uses it.
      if (e->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO2 && e->FindValueByNumber(n) == nullptr) {
        return Fail(gofmt::Sprintf("proto: invalid value for enum field %s: %d", f->json_name(), n));
      }
      return n;
    }
    return Fail(gofmt::Sprintf("proto: invalid value for enum field %s: %s", f->json_name(), Short(v)));
  }

  // Fields are found by the numbers fixed in the google.protobuf definitions, so this works
  // through descriptors alone, without the generated classes.
  Result<void> ReadWellKnown(WellKnown kind, const json& v, Message* m, int depth) {
    const Descriptor* d = m->GetDescriptor();
    const Reflection* r = m->GetReflection();
    auto field = [d](int number) { return d->FindFieldByNumber(number); };
    auto bad = [&] { return Fail(gofmt::Sprintf("proto: invalid value for %s: %s", d->full_name(), Short(v))); };
    switch (kind) {
      case WellKnown::kTimestamp:
      case WellKnown::kDuration: {
        if (!v.is_string()) return bad();
        auto parsed = kind == WellKnown::kTimestamp ? ParseTimestamp(v.get_ref<const std::string&>())
                                                    : ParseDuration(v.get_ref<const std::string&>());
        if (!parsed) return Fail(parsed.error());
        r->SetInt64(m, field(1), parsed->first);
        r->SetInt32(m, field(2), parsed->second);
        return Ok();
      }
      // A wrapper is written as its bare value, held in field 1. That value is a scalar, so the
      // depth stays the same.
      case WellKnown::kWrapper: return SetValue(v, m, field(1), depth);
      case WellKnown::kFieldMask: {
        if (!v.is_string()) return bad();
        const auto& s = v.get_ref<const std::string&>();
        r->ClearField(m, field(1));
        size_t start = 0;
        // For "a,bC" the first pass takes "a" and moves start to 2; the second finds no comma,
        // takes "bC" and leaves. Empty text adds no path. After a trailing comma start equals the
        // size, which substr allows, and yields an empty part.
        while (!s.empty() && start <= s.size()) {
          size_t comma = s.find(',', start);
          std::string_view part = std::string_view(s).substr(start, comma == std::string::npos ? s.npos : comma - start);
          r->AddString(m, field(1), LowerCamelToSnake(part));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        return Ok();
      }
      case WellKnown::kStruct: {
        if (!v.is_object()) return bad();
        // Field 1 is the map from names to Value, so the whole object is read as that map field.
        return ReadField(v, m, field(1), depth);
      }
      case WellKnown::kListValue: {
        if (!v.is_array()) return bad();
        r->ClearField(m, field(1));
        for (const auto& e : v) {
          // Elements go straight to ReadMessage, so a null reaches the Value case below and is
          // stored.
          if (auto ok = ReadMessage(e, r->AddMessage(m, field(1)), depth + 1); !ok) return ok;
        }
        return Ok();
      }
      case WellKnown::kValue: {
        // Setting the enumeration, although its number is 0, selects this oneof member and so
        // tells a JSON null from an unset Value.
        if (v.is_null()) r->SetEnumValue(m, field(1), 0);
        else if (v.is_number()) r->SetDouble(m, field(2), v.get<double>());
        else if (v.is_string()) r->SetString(m, field(3), v.get<std::string>());
        else if (v.is_boolean()) r->SetBool(m, field(4), v.get<bool>());
        else if (v.is_object()) return ReadMessage(v, r->MutableMessage(m, field(5)), depth + 1);
        else if (v.is_array()) return ReadMessage(v, r->MutableMessage(m, field(6)), depth + 1);
        else return bad();
        return Ok();
      }
      case WellKnown::kEmpty:
        if (!v.is_object()) return bad();
        return Ok();
      case WellKnown::kAny: return ReadAny(v, m, depth);
      case WellKnown::kNone: break;
    }
    return Ok();
  }

  Result<void> ReadAny(const json& v, Message* m, int depth) {
    if (!v.is_object()) return Fail(gofmt::Sprintf("proto: invalid value for google.protobuf.Any: %s", Short(v)));
    // The encoder writes an Any with no type and no value as {}, and this reads it back without
    // touching the message.
    if (v.empty()) return Ok();
    auto type = v.find("@type");
    if (type == v.end() || !type->is_string()) return Fail("proto: google.protobuf.Any is missing \"@type\"");
    const std::string& url = type->get_ref<const std::string&>();
    auto inner = NewMessageForTypeUrl(url);
    if (!inner) return Fail(inner.error());
    // A well-known type may have JSON that is not an object, with nowhere to put "@type" beside
    // its members, so it sits under "value".
    if (WellKnownKind((*inner)->GetDescriptor()) != WellKnown::kNone) {
      auto value = v.find("value");
      if (value == v.end()) return Fail("proto: google.protobuf.Any is missing \"value\"");
      if (auto ok = ReadMessage(*value, inner->get(), depth + 1); !ok) return ok;
    } else {
      // "@type" is taken out of a copy because with reject_unknown_members set the inner message
      // would refuse it as an unknown field.
      json rest = v;
      rest.erase("@type");
      if (auto ok = ReadMessage(rest, inner->get(), depth + 1); !ok) return ok;
    }
    const Descriptor* d = m->GetDescriptor();
    // The Any is written only once its contents have been read in full, so a failure inside leaves
    // it unchanged.
    m->GetReflection()->SetString(m, d->FindFieldByNumber(1), url);
    m->GetReflection()->SetString(m, d->FindFieldByNumber(2), (*inner)->SerializeAsString());
    return Ok();
  }
};

// "[json.exception.parse_error.101] parse error at ..." without the tag.
std::string ParseErrorText(const std::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    if (auto close = s.find("] "); close != s.npos) s.remove_prefix(close + 2);
  }
  return "proto: syntax error: " + std::string(s);
}

// Counts the values of a JSON text and its nesting in one pass without
// building anything. Malformed text is left to the parser to report.
Result<void> WithinBounds(std::string_view text, size_t max_values) {
  // Starts at one for the outermost value; each opening bracket and each comma adds one. "[1,2]"
  // gives 1+1+1 = 3, the array and its two numbers. An empty container is counted one too high, so
  // the total does not fall below the true count.
  size_t values = 1;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      // Skipping the byte after a backslash keeps an escaped quote from ending the string.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
      continue;
    }
    switch (ch) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // ReadMessage counts the root as depth 0 and allows 100 below it, so 101 open brackets may
        // pass here.
        if (++depth > kMaxDepth + 1) return Fail("proto: exceeded maximum recursion depth");
        ++values;
        break;
      case ']':
      case '}': --depth; break;
      case ',': ++values; break;
      default: break;
    }
    if (values > max_values) return Fail(gofmt::Sprintf("proto: more than %d values in the JSON text", max_values));
  }
  return Ok();
}

}  // namespace

Result<void> Unmarshal(std::string_view text, Message* message) { return Unmarshal(text, message, {}); }

// On failure the message may be partly filled in; blank text succeeds and leaves it untouched.
Result<void> Unmarshal(std::string_view text, Message* message, const UnmarshalOptions& options) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return Ok();  // no JSON value at all
  // The scan runs before the parser builds its tree, so a text over the limit costs one pass and
  // little memory.
  if (options.max_values > 0) {
    if (auto ok = WithinBounds(text.substr(start), options.max_values); !ok) return ok;
  }
  json value;
  try {
    ViewBuf buf(text.data() + start, text.size() - start);
    std::istream in(&buf);
    in >> value;  // reads the first value and stops
  } catch (const json::exception& e) {
    return Fail(ParseErrorText(e));
  }
  // Library exceptions raised while the tree is being read become a failed Result here instead of
  // reaching the caller.
  try {
    return Decoder(options).ReadMessage(value, message, 0);
  } catch (const std::exception& e) {
    return Fail(gofmt::Sprintf("proto: %s", e.what()));
  }
}

}  // namespace orvane::protojson
