// Writing messages as JSON (see protojson.h for the form).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/gofmt.h"
#include "pkg/protojson/protojson.h"
#include "pkg/protojson/wkt.h"
#include "pkg/protojson/wkt_time.h"

namespace orvane::protojson {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Used by AppendQuoted to decide whether bytes may be copied as they are. The bytes E2 82 AC
  // give 3; E2 82 at the end of the text gives 0.
  auto c = static_cast<unsigned char>(s[i]);
  // The bounds test comes before the read, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF are continuation bytes; all
  // of them fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // The first test refuses overlong forms of shorter sequences, the second code points above
    // U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

template <class T>
void AppendInt(std::string& out, T v) {
  // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run out of
  // room and its error code is not looked at.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class T>
void AppendFloat(std::string& out, T v) {
  // JSON has no token for NaN or the infinities, so they are written as the quoted names that the
  // decoder's ToFloat recognises.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  T a = std::fabs(v);
  // Magnitudes below 1e-6 or from 1e21 up use an exponent. Zero is excluded, as it would otherwise
  // count as very small. The bounds are cast to T so that a float is compared with the float
  // nearest to them.
  bool exp = a != 0 && (a < static_cast<T>(1e-6) || a >= static_cast<T>(1e21));
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same value. The
  // range set above keeps the fixed form well within 64 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = r.ptr - buf;
  // "1e-07" is written "1e-7", as JSON encoders usually do.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For "1e-07", n is 5: the 7 moves onto the 0 and n drops to 4. "1e-10" has a 1 in that place
    // and "1e-100" has its 'e' one position further left, so neither gets here.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

// Writes the standard alphabet with padding, quotes included; empty data gives an empty JSON
// string.
void AppendBase64(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes make 24 bits, read off as four groups of six. "Man" is 0x4D616E, which splits
    // into 19, 22, 5 and 46, or "TWFu".
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills two characters and two pads: "M" becomes "TQ==".
  if (i + 1 == data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    // Two bytes left over fill three characters and one pad: "Ma" becomes "TWE=".
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  out += '"';
}

// Appends JSON to a string owned by the caller, which must outlive the encoder. WriteMessage goes
// through the fields, WriteField chooses the form for map, list, message or scalar, and nested
// messages return to WriteMessage one level deeper. Nothing is rolled back on failure, so the
// string may then end in unfinished JSON.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  // Writes the value alone, without its name, and without the oneof test that WriteMessage makes.
  Result<void> WriteOneField(const Message& m, const FieldDescriptor* f) { return WriteField(m, f, 0); }

  Result<void> WriteMessage(const Message& m, int depth = 0) {
    if (depth > kMaxDepth) return Fail("proto: exceeded maximum recursion depth");
    const Descriptor* d = m.GetDescriptor();
    // Well-known types have JSON forms of their own and must be caught before the opening brace is
    // written.
    if (auto kind = WellKnownKind(d); kind != WellKnown::kNone) return WriteWellKnown(kind, m, depth);
    const Reflection* r = m.GetReflection();
    out_ += '{';
    bool first = true;
    // Fields come out in declaration order, default values included: zeros, empty lists, and null
    // for unset messages. Only unset oneof members are left out.
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // An unset member of a oneof is left out, proto3 `optional` fields
      // (members of a synthetic oneof) included.
      if (const auto* oneof = f->containing_oneof(); oneof && r->GetOneofFieldDescriptor(m, oneof) != f) continue;
      // The comma depends on what has been written rather than on i, because the first fields may
      // have been skipped.
      if (!first) out_ += ',';
      first = false;
      AppendQuoted(out_, f->json_name());
      out_ += ':';
      if (auto ok = WriteField(m, f, depth); !ok) return ok;
    }
    out_ += '}';
    return Ok();
  }

 private:
  static constexpr int kMaxDepth = 100;

  Result<void> WriteField(const Message& m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m.GetReflection();
    // A map field is also a repeated one, so it has to be picked out first or it would be written
    // as a list of entries.
    if (f->is_map()) return WriteMap(m, f, depth);
    if (f->is_repeated()) {
      out_ += '[';
      const int n = r->FieldSize(m, f);
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
        // The enumeration is looked up once for all the elements.
        const EnumDescriptor* e = f->enum_type();
        const bool null_value = IsNullValue(e);
        // A single element is looked up directly; the table pays for its own hash lookup only when
        // several elements share it.
        const NameTable* names = n > 1 ? NamesByNumber(e) : nullptr;
        for (int i = 0; i < n; ++i) {
          if (i) out_ += ',';
          WriteEnumValue(e, null_value, names, r->GetRepeatedEnumValue(m, f, i));
        }
      } else {
        for (int i = 0; i < n; ++i) {
          if (i) out_ += ',';
          if (auto ok = WriteRepeatedElement(m, r, f, i, depth); !ok) return ok;
        }
      }
      out_ += ']';
      return Ok();
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!r->HasField(m, f)) {
        // google.protobuf.Value holds JSON null itself; any other unset message is null.
        out_ += "null";
        return Ok();
      }
      return WriteMessage(r->GetMessage(m, f), depth + 1);
    }
    WriteSingularScalar(m, f);
    return Ok();
  }

  // Also used for wrapper types, through their field 1.
  void WriteSingularScalar(const Message& m, const FieldDescriptor* f) {
    const Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: AppendInt(out_, r->GetInt32(m, f)); break;
      case FieldDescriptor::CPPTYPE_UINT32: AppendInt(out_, r->GetUInt32(m, f)); break;
      // 64-bit integers are quoted because many JSON readers keep numbers as doubles, which are
      // exact only up to 2^53.
      case FieldDescriptor::CPPTYPE_INT64: out_ += '"'; AppendInt(out_, r->GetInt64(m, f)); out_ += '"'; break;
      case FieldDescriptor::CPPTYPE_UINT64: out_ += '"'; AppendInt(out_, r->GetUInt64(m, f)); out_ += '"'; break;
      case FieldDescriptor::CPPTYPE_DOUBLE: AppendFloat(out_, r->GetDouble(m, f)); break;
      case FieldDescriptor::CPPTYPE_FLOAT: AppendFloat(out_, r->GetFloat(m, f)); break;
      case FieldDescriptor::CPPTYPE_BOOL: out_ += r->GetBool(m, f) ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_ENUM: WriteEnum(f, r->GetEnumValue(m, f)); break;
      case FieldDescriptor::CPPTYPE_STRING: {
        // GetStringReference may return a reference to scratch, so scratch has to live as long as
        // s.
        std::string scratch;
        const std::string& s = r->GetStringReference(m, f, &scratch);
        if (f->type() == FieldDescriptor::TYPE_BYTES) AppendBase64(out_, s);
        else AppendQuoted(out_, s);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
  }

  Result<void> WriteRepeatedElement(const Message& m, const Reflection* r, const FieldDescriptor* f, int i, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: AppendInt(out_, r->GetRepeatedInt32(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_UINT32: AppendInt(out_, r->GetRepeatedUInt32(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_INT64: out_ += '"'; AppendInt(out_, r->GetRepeatedInt64(m, f, i)); out_ += '"'; break;
      case FieldDescriptor::CPPTYPE_UINT64: out_ += '"'; AppendInt(out_, r->GetRepeatedUInt64(m, f, i)); out_ += '"'; break;
      case FieldDescriptor::CPPTYPE_DOUBLE: AppendFloat(out_, r->GetRepeatedDouble(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_FLOAT: AppendFloat(out_, r->GetRepeatedFloat(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_BOOL: out_ += r->GetRepeatedBool(m, f, i) ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_ENUM: WriteEnum(f, r->GetRepeatedEnumValue(m, f, i)); break;  // handled by the caller
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = r->GetRepeatedStringReference(m, f, i, &scratch);
        if (f->type() == FieldDescriptor::TYPE_BYTES) AppendBase64(out_, s);
        else AppendQuoted(out_, s);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: return WriteMessage(r->GetRepeatedMessage(m, f, i), depth + 1);
    }
    return Ok();
  }

  static bool IsNullValue(const EnumDescriptor* e) { return e->full_name() == "google.protobuf.NullValue"; }

  // The names of a generated enumeration's values by number, when its
  // numbers run from 0 to a small maximum (as most do); built once per
  // thread. None for others, and for enumerations of other descriptor pools
  // (which may go away, and another take the address).
  using NameTable = std::vector<const std::string*>;
  static const NameTable* NamesByNumber(const EnumDescriptor* e) {
    if (e->file()->pool() != google::protobuf::DescriptorPool::generated_pool()) return nullptr;
    thread_local std::unordered_map<const EnumDescriptor*, NameTable> tables;
    // try_emplace leaves an empty table for a new enumeration, so one that is refused below is
    // remembered and not scanned again. Elements of an unordered_map keep their address when it
    // grows, so returned pointers stay good while other tables are added.
    auto [it, made] = tables.try_emplace(e);
    if (made) {
      // Keeps the table in proportion to the names: with 3 values the limit is 76, so an
      // enumeration that contains the number 1000 gets no table.
      const int limit = 4 * e->value_count() + 64;
      int max = -1;
      for (int i = 0; i < e->value_count(); ++i) {
        const int number = e->value(i)->number();
        if (number < 0 || number > limit) return nullptr;  // stays empty: looked up by number
        max = std::max(max, number);
      }
      // One slot for each number from 0 to the maximum; gaps stay null and are written as plain
      // numbers.
      it->second.assign(static_cast<size_t>(max) + 1, nullptr);
      // From the last to the first: of values sharing a number, the first defined is written.
      for (int i = e->value_count() - 1; i >= 0; --i) it->second[e->value(i)->number()] = &e->value(i)->name();
    }
    return it->second.empty() ? nullptr : &it->second;
  }

  void WriteEnum(const FieldDescriptor* f, int value) {
    const EnumDescriptor* e = f->enum_type();
    WriteEnumValue(e, IsNullValue(e), nullptr, value);
  }

  // Writes the name, or the bare number if there is none; the decoder's EnumNumber reads both
  // forms.
  void WriteEnumValue(const EnumDescriptor* e, bool null_value, const NameTable* names, int value) {
    if (null_value) {
      out_ += "null";
      return;
    }
    if (names != nullptr) {
      // With the numbers 0, 1 and 5 the table has six slots: 3 finds a null slot and 9 lies past
      // the end, so both are written as numbers. The sign is tested before the cast, which would
      // turn a negative value into a huge index.
      const std::string* name = value >= 0 && static_cast<size_t>(value) < names->size() ? (*names)[value] : nullptr;
      if (name != nullptr) {
        out_ += '"';
        out_ += *name;
        out_ += '"';
      } else {
        AppendInt(out_, value);
      }
      return;
    }
    const EnumValueDescriptor* v = e->FindValueByNumber(value);
    if (v != nullptr) {
      // An enum value's name is an identifier: nothing in it needs escaping.
      out_ += '"';
      out_ += v->name();
      out_ += '"';
    } else {
      AppendInt(out_, value);  // a number the enumeration does not name
    }
  }

  // Map entries, ordered by key as JSON writers conventionally do.
  Result<void> WriteMap(const Message& m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m.GetReflection();
    int n = r->FieldSize(m, f);
    std::vector<const Message*> entries;
    entries.reserve(n);
    // Only pointers to the entries are sorted, so no message is copied; they stay valid as long as
    // the map is not changed.
    for (int i = 0; i < n; ++i) entries.push_back(&r->GetRepeatedMessage(m, f, i));
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    // Keys are compared in their own type, so the integer key 2 comes before 10, where text order
    // would put "10" first. String keys are compared byte by byte.
    auto key_less = [kf](const Message* a, const Message* b) {
      const Reflection* ra = a->GetReflection();
      switch (kf->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: return ra->GetInt32(*a, kf) < ra->GetInt32(*b, kf);
        case FieldDescriptor::CPPTYPE_UINT32: return ra->GetUInt32(*a, kf) < ra->GetUInt32(*b, kf);
        case FieldDescriptor::CPPTYPE_INT64: return ra->GetInt64(*a, kf) < ra->GetInt64(*b, kf);
        case FieldDescriptor::CPPTYPE_UINT64: return ra->GetUInt64(*a, kf) < ra->GetUInt64(*b, kf);
        case FieldDescriptor::CPPTYPE_BOOL: return ra->GetBool(*a, kf) < ra->GetBool(*b, kf);
        default: return ra->GetString(*a, kf) < ra->GetString(*b, kf);
      }
    };
    std::stable_sort(entries.begin(), entries.end(), key_less);
    out_ += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      const Message& e = *entries[i];
      const Reflection* re = e.GetReflection();
      if (i) out_ += ',';
      // JSON member names must be strings, so integer and boolean keys are turned into text first
      // and then quoted.
      std::string key;
      switch (kf->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: AppendInt(key, re->GetInt32(e, kf)); break;
        case FieldDescriptor::CPPTYPE_UINT32: AppendInt(key, re->GetUInt32(e, kf)); break;
        case FieldDescriptor::CPPTYPE_INT64: AppendInt(key, re->GetInt64(e, kf)); break;
        case FieldDescriptor::CPPTYPE_UINT64: AppendInt(key, re->GetUInt64(e, kf)); break;
        case FieldDescriptor::CPPTYPE_BOOL: key = re->GetBool(e, kf) ? "true" : "false"; break;
        default: key = re->GetString(e, kf); break;
      }
      AppendQuoted(out_, key);
      out_ += ':';
      // The value is a field of the entry, hence one level more, and a message value adds another.
      // An object nested through Struct and Value therefore uses three levels of kMaxDepth.
      if (auto ok = WriteField(e, vf, depth + 1); !ok) return ok;
    }
    out_ += '}';
    return Ok();
  }

  Result<void> WriteWellKnown(WellKnown kind, const Message& m, int depth) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    auto field = [d](int number) { return d->FindFieldByNumber(number); };
    switch (kind) {
      case WellKnown::kTimestamp:
      case WellKnown::kDuration: {
        int64_t s = r->GetInt64(m, field(1));
        int32_t n = r->GetInt32(m, field(2));
        // Formatting can fail, and nothing has been appended for this value when it does.
        auto text = kind == WellKnown::kTimestamp ? FormatTimestamp(s, n) : FormatDuration(s, n);
        if (!text) return Fail(text.error());
        AppendQuoted(out_, *text);
        return Ok();
      }
      case WellKnown::kWrapper:
        // A wrapper appears as its bare value, so the 64-bit wrappers are still quoted.
        WriteSingularScalar(m, field(1));
        return Ok();
      case WellKnown::kFieldMask: {
        std::string joined;
        const FieldDescriptor* paths = field(1);
        for (int i = 0; i < r->FieldSize(m, paths); ++i) {
          if (i) joined += ',';
          joined += SnakeToLowerCamel(r->GetRepeatedString(m, paths, i));
        }
        AppendQuoted(out_, joined);
        return Ok();
      }
      // Field 1 holds the members, and writing that map by itself gives the plain object, without
      // a "fields" level around it.
      case WellKnown::kStruct: return WriteMap(m, field(1), depth);
      case WellKnown::kListValue: {
        const FieldDescriptor* values = field(1);
        out_ += '[';
        for (int i = 0; i < r->FieldSize(m, values); ++i) {
          if (i) out_ += ',';
          if (auto ok = WriteMessage(r->GetRepeatedMessage(m, values, i), depth + 1); !ok) return ok;
        }
        out_ += ']';
        return Ok();
      }
      case WellKnown::kValue: {
        // The fields of Value form a single oneof. A Value with nothing set is written as null,
        // the same as one that holds null.
        const FieldDescriptor* set = r->GetOneofFieldDescriptor(m, d->oneof_decl(0));
        if (set == nullptr || set->number() == 1) {
          out_ += "null";
          return Ok();
        }
        if (set->number() == 2) {
          double v = r->GetDouble(m, set);
          // The quoted names AppendFloat uses would be read back as a string Value, so these
          // numbers are refused.
          if (std::isnan(v) || std::isinf(v)) return Fail("proto: invalid google.protobuf.Value: NaN or Infinity");
          AppendFloat(out_, v);
          return Ok();
        }
        // A message here is a Struct or a ListValue; after it only string and bool remain for the
        // scalar writer.
        if (set->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return WriteMessage(r->GetMessage(m, set), depth + 1);
        WriteSingularScalar(m, set);
        return Ok();
      }
      case WellKnown::kEmpty:
        out_ += "{}";
        return Ok();
      case WellKnown::kAny: return WriteAny(m, depth);
      case WellKnown::kNone: break;
    }
    return Ok();
  }

  Result<void> WriteAny(const Message& m, int depth) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    std::string url = r->GetString(m, d->FindFieldByNumber(1));
    std::string value = r->GetString(m, d->FindFieldByNumber(2));
    // Both must be empty: a type with an empty value is a valid message whose fields are all at
    // their defaults.
    if (url.empty() && value.empty()) {
      out_ += "{}";
      return Ok();
    }
    auto inner = NewMessageForTypeUrl(url);
    if (!inner) return Fail(inner.error());
    // The payload is decoded before anything is appended, so an unknown type or bad bytes add no
    // output for this Any.
    if (!(*inner)->ParseFromString(value)) return Fail(gofmt::Sprintf("proto: cannot decode google.protobuf.Any of %q", url));
    out_ += "{\"@type\":";
    AppendQuoted(out_, url);
    // The JSON of these types may not be an object, so it goes under "value" instead of being
    // merged with "@type".
    if (WellKnownKind((*inner)->GetDescriptor()) != WellKnown::kNone) {
      out_ += ",\"value\":";
      if (auto ok = WriteMessage(**inner, depth + 1); !ok) return ok;
      out_ += '}';
      return Ok();
    }
    // Remembers where the inner object starts, so that it can be taken off again and joined to the
    // open brace already written.
    size_t mark = out_.size();
    if (auto ok = WriteMessage(**inner, depth + 1); !ok) return ok;
    // Splice the inner object's members after "@type".
    std::string body = out_.substr(mark + 1);  // without the inner '{'
    out_.resize(mark);
    // With {"@type":"u" written and {"a":1} as the inner object, body is "a":1} and the result is
    // {"@type":"u","a":1}. An inner {} leaves just the brace, which needs no comma. In both cases
    // the inner closing brace closes the outer object.
    if (body != "}") out_ += ',';
    out_ += body;
    return Ok();
  }

  std::string& out_;
};

}  // namespace

// Each round of the loop handles a run of plain bytes, one ASCII character that needs escaping, or
// one multi-byte sequence, and moves i past it. The result is valid UTF-8 even if the input is
// not.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; };
  for (size_t i = 0; i < s.size();) {
    // A run of bytes that stand as they are goes in with one append.
    size_t end = i;
    while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte outside any valid sequence
      // Moves on by a single byte, so valid text right after a bad byte is still recognised.
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

// Keeps what the string already holds and adds to its end, including partial output if it fails.
Result<void> AppendMessage(std::string& out, const Message& message) { return Encoder(out).WriteMessage(message); }

Result<void> AppendField(std::string& out, const Message& message, const FieldDescriptor* field) {
  return Encoder(out).WriteOneField(message, field);
}

Result<std::string> Marshal(const Message& message) {
  std::string out;
  // The partial text is dropped with the local string, so the caller gets either whole JSON or
  // just the error.
  if (auto ok = AppendMessage(out, message); !ok) return Fail(ok.error());
  return out;
}

}  // namespace orvane::protojson
