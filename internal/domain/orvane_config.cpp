/*
 * Writes SMTP settings as JSON and reads SMTP settings and system messages back from it. Each
 * parser first insists on an object, then hands every member to a typed reader, which looks it up
 * through Member and fills a record that starts at its defaults. A reader changes its output only
 * on success, and its failure names both record and member.
 */
#include "internal/domain/orvane_config.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>

namespace orvane::domain {
namespace {

using nlohmann::json;

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char above 0x7F may be.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member named `key`: exact name first, else the first one whose name
// differs only in letter case; null for none.
const json* Member(const json& spec, const char* key) {
  if (auto it = spec.find(key); it != spec.end()) return &*it;
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    if (SameIgnoringCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Gives the JSON type of the bad member, not its value, so a malformed password never shows up in
// the error text.
Error WrongType(const char* record, const char* key, const char* want, const json& got) {
  return Error(std::string("cannot read ") + record + "." + key + ": want " + want + ", got " + got.type_name());
}

Result<void> ReadText(const json& spec, const char* record, const char* key, std::string& out) {
  const json* v = Member(spec, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(WrongType(record, key, "a text", *v));
  out = v->get<std::string>();
  return Ok();
}

Result<void> ReadFlag(const json& spec, const char* record, const char* key, bool& out) {
  const json* v = Member(spec, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(WrongType(record, key, "a boolean", *v));
  out = v->get<bool>();
  return Ok();
}

// Accepts whole numbers from -2147483648 to 2147483647; 25.0 is stored as a float and is refused.
Result<void> ReadInt32(const json& spec, const char* record, const char* key, int32_t& out) {
  const json* v = Member(spec, key);
  if (v == nullptr || v->is_null()) return Ok();
  constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  // The unsigned case goes first because is_number_integer is also true for unsigned values, and
  // one above the int64_t maximum would turn negative if read as signed.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(hi)) return Fail(WrongType(record, key, "a 32-bit integer", *v));
  } else if (v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    if (n < lo || n > hi) return Fail(WrongType(record, key, "a 32-bit integer", *v));
  } else {
    return Fail(WrongType(record, key, "a 32-bit integer", *v));
  }
  out = static_cast<int32_t>(v->get<int64_t>());
  return Ok();
}

Result<void> NeedObject(const json& spec, const char* record) {
  if (spec.is_object()) return Ok();
  return Fail(Error(std::string("cannot read ") + record + ": the spec is " + spec.type_name() + ", not an object"));
}

}  // namespace

json SmtpSettingToJson(const SmtpSetting& s) {
  return json{{"host", s.host}, {"port", s.port},     {"ssl", s.ssl},          {"starttls", s.starttls},
              {"from", s.from}, {"user", s.user},     {"password", s.password}};
}

Result<SmtpSetting> ParseSmtpSetting(const json& spec) {
  constexpr char kRecord[] = "SmtpSetting";
  if (auto r = NeedObject(spec, kRecord); !r) return Fail(r.error());
  SmtpSetting s;
  // All seven reads run, left to right, before the loop looks at a result. With both host and port
  // malformed, the error for host is the one returned.
  for (auto r : {ReadText(spec, kRecord, "host", s.host), ReadInt32(spec, kRecord, "port", s.port),
                 ReadFlag(spec, kRecord, "ssl", s.ssl), ReadFlag(spec, kRecord, "starttls", s.starttls),
                 ReadText(spec, kRecord, "from", s.from), ReadText(spec, kRecord, "user", s.user),
                 ReadText(spec, kRecord, "password", s.password)}) {
    if (!r) return Fail(r.error());
  }
  return s;
}

Result<SystemMessage> ParseSystemMessage(const json& spec) {
  constexpr char kRecord[] = "SystemMessage";
  if (auto r = NeedObject(spec, kRecord); !r) return Fail(r.error());
  SystemMessage m;
  for (auto r : {ReadText(spec, kRecord, "message", m.message), ReadText(spec, kRecord, "start", m.start),
                 ReadText(spec, kRecord, "end", m.end)}) {
    if (!r) return Fail(r.error());
  }
  return m;
}

}  // namespace orvane::domain
