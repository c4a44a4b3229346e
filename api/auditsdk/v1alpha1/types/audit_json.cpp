// The JSON form of the audit event. Written by hand rather than through a
// JSON library's printer: member order, null for unset lists and maps and
// the HTML-safe escapes are all part of the form the audit server stores.

#include <cctype>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "pkg/base/gofmt.h"

namespace orvane::auditsdk::v1alpha1::types {
namespace {

// ---------------------------------------------------------------------------
// Writing

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t n;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Printable ASCII that is written as it is.
bool PlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Most of a text needs no escape: such a run is copied at once.
    size_t run = i;
    while (run < s.size() && PlainJsonByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': AppendEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      AppendEscape(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendList(std::string& out, const StringList& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    AppendString(out, (*list)[i]);
  }
  out += ']';
}

// `"key":` with a leading comma unless it is the first member.
void Key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  AppendString(out, key);
  out += ':';
}

template <class U>
void AppendUser(std::string& out, const U& u) {
  out += '{';
  Key(out, "username", true);
  AppendString(out, u.Username);
  Key(out, "groups");
  AppendList(out, u.Groups);
  out += '}';
}

Result<void> AppendTime(std::string& out, const Timestamp& t) {
  auto text = t.Format();
  if (!text) return Fail(text.error());
  AppendString(out, *text);
  return Ok();
}

// ---------------------------------------------------------------------------
// Reading

using Json = nlohmann::ordered_json;

std::string JsonType(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error TypeError(const Json& v, const std::string& path, const char* type) {
  return Error(gofmt::Sprintf("json: cannot unmarshal %s into field %s of type %s", JsonType(v), path, type));
}

using Decoder = std::function<Result<void>(const Json&, const std::string& path)>;
struct Field {
  const char* key;
  Decoder decode;
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decodes the members of `obj` into the fields they name: an exact key match
// first, else one that differs in letter case only. A later member naming the
// same field overwrites an earlier one.
Result<void> DecodeObject(const Json& obj, const std::string& path, const std::vector<Field>& fields) {
  for (const auto& [key, value] : obj.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(key, f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto r = match->decode(value, path + "." + match->key); !r) return r;
  }
  return Ok();
}

Decoder String(std::string& out) {
  return [&out](const Json& v, const std::string& path) -> Result<void> {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Fail(TypeError(v, path, "string"));
    out = v.get<std::string>();
    return Ok();
  };
}

Decoder List(StringList& out) {
  return [&out](const Json& v, const std::string& path) -> Result<void> {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!v.is_array()) return Fail(TypeError(v, path, "[]string"));
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        return Fail(TypeError(e, path, "string"));
      }
    }
    out = std::move(list);
    return Ok();
  };
}

Decoder StringMap(std::optional<std::map<std::string, std::string>>& out) {
  return [&out](const Json& v, const std::string& path) -> Result<void> {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!v.is_object()) return Fail(TypeError(v, path, "map[string]string"));
    if (!out) out.emplace();
    for (const auto& [k, e] : v.items()) {
      if (e.is_null()) {
        (*out)[k] = "";
      } else if (e.is_string()) {
        (*out)[k] = e.get<std::string>();
      } else {
        return Fail(TypeError(e, path, "string"));
      }
    }
    return Ok();
  };
}

Decoder Set(std::optional<std::set<std::string>>& out) {
  return [&out](const Json& v, const std::string& path) -> Result<void> {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!v.is_object()) return Fail(TypeError(v, path, "map[string]struct {}"));
    if (!out) out.emplace();
    for (const auto& [k, e] : v.items()) {
      if (!e.is_null() && !e.is_object()) return Fail(TypeError(e, path, "struct {}"));
      out->insert(k);
    }
    return Ok();
  };
}

Decoder Int64(int64_t& out) {
  return [&out](const Json& v, const std::string& path) -> Result<void> {
    if (v.is_null()) return Ok();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return Ok();
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get<uint64_t>());
      return Ok();
    }
    if (v.is_number()) {
      return Fail(gofmt::Sprintf("json: cannot unmarshal number %s into field %s of type int64", v.dump(), path));
    }
    return Fail(TypeError(v, path, "int64"));
  };
}

Decoder Time(Timestamp& out) {
  return [&out](const Json& v, const std::string& path) -> Result<void> {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Fail(Error("Time.UnmarshalJSON: input is not a JSON string"));
    auto t = Timestamp::Parse(v.get_ref<const std::string&>());
    if (!t) return Fail(t.error());
    out = *t;
    return Ok();
  };
}

Decoder Record(const char* type, std::function<std::vector<Field>()> fields) {
  return [type, fields = std::move(fields)](const Json& v, const std::string& path) -> Result<void> {
    if (v.is_null()) return Ok();
    if (!v.is_object()) return Fail(TypeError(v, path, type));
    return DecodeObject(v, path, fields());
  };
}

template <class U>
std::vector<Field> UserFields(U& u) {
  return {{"username", String(u.Username)}, {"groups", List(u.Groups)}};
}

std::vector<Field> AuditFields(Audit& a) {
  return {
      {"kind", String(a.Kind)},
      {"apiVersion", String(a.ApiVersion)},
      {"level", String(a.Level)},
      {"auditID", String(a.AuditID)},
      {"stage", String(a.Stage)},
      {"requestURI", String(a.RequestURI)},
      {"verb", String(a.Verb)},
      {"user", Record("types.User", [&a] { return UserFields(a.User); })},
      {"impersonatedUser", Record("types.ImpersonatedUser", [&a] { return UserFields(a.ImpersonatedUser); })},
      {"sourceIPs", List(a.SourceIPs)},
      {"userAgent", String(a.UserAgent)},
      {"objectRef", Record("types.ObjectRef",
                           [&a]() -> std::vector<Field> {
                             auto& o = a.ObjectRef;
                             return {{"name", String(o.Name)},
                                     {"resource", String(o.Resource)},
                                     {"namespace", String(o.Namespace)},
                                     {"apiGroup", String(o.ApiGroup)},
                                     {"apiVersion", String(o.ApiVersion)}};
                           })},
      {"responseStatus", Record("types.ResponseStatus",
                                [&a]() -> std::vector<Field> {
                                  auto& r = a.ResponseStatus;
                                  return {{"metadata", Set(r.Metadata)},
                                          {"status", String(r.Status)},
                                          {"reason", String(r.Reason)},
                                          {"code", Int64(r.Code)}};
                                })},
      {"requestReceivedTimestamp", Time(a.RequestReceivedTimestamp)},
      {"stageTimestamp", Time(a.StageTimestamp)},
      {"annotations", Record("types.Annotations",
                             [&a]() -> std::vector<Field> {
                               auto& n = a.Annotations;
                               return {{"authorization.k8s.io/decision", String(n.AuthorizationK8SIoDecision)},
                                       {"authorization.k8s.io/reason", String(n.AuthorizationK8SIoReason)}};
                             })},
      {"clusterName", String(a.ClusterName)},
      {"extraExplain", StringMap(a.ExtraExplain)},
  };
}

}  // namespace

Result<std::string> MarshalAudit(const Audit& a) {
  std::string out;
  out.reserve(512);
  out += '{';
  Key(out, "kind", true);
  AppendString(out, a.Kind);
  Key(out, "apiVersion");
  AppendString(out, a.ApiVersion);
  Key(out, "level");
  AppendString(out, a.Level);
  Key(out, "auditID");
  AppendString(out, a.AuditID);
  Key(out, "stage");
  AppendString(out, a.Stage);
  Key(out, "requestURI");
  AppendString(out, a.RequestURI);
  Key(out, "verb");
  AppendString(out, a.Verb);
  Key(out, "user");
  AppendUser(out, a.User);
  Key(out, "impersonatedUser");
  AppendUser(out, a.ImpersonatedUser);
  Key(out, "sourceIPs");
  AppendList(out, a.SourceIPs);
  Key(out, "userAgent");
  AppendString(out, a.UserAgent);

  Key(out, "objectRef");
  out += '{';
  Key(out, "name", true);
  AppendString(out, a.ObjectRef.Name);
  Key(out, "resource");
  AppendString(out, a.ObjectRef.Resource);
  Key(out, "namespace");
  AppendString(out, a.ObjectRef.Namespace);
  Key(out, "apiGroup");
  AppendString(out, a.ObjectRef.ApiGroup);
  Key(out, "apiVersion");
  AppendString(out, a.ObjectRef.ApiVersion);
  out += '}';

  Key(out, "responseStatus");
  out += '{';
  Key(out, "metadata", true);
  if (!a.ResponseStatus.Metadata) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& k : *a.ResponseStatus.Metadata) {
      Key(out, k, first);
      out += "{}";
      first = false;
    }
    out += '}';
  }
  Key(out, "status");
  AppendString(out, a.ResponseStatus.Status);
  Key(out, "reason");
  AppendString(out, a.ResponseStatus.Reason);
  Key(out, "code");
  out += std::to_string(a.ResponseStatus.Code);
  out += '}';

  Key(out, "requestReceivedTimestamp");
  if (auto r = AppendTime(out, a.RequestReceivedTimestamp); !r) return Fail(r.error());
  Key(out, "stageTimestamp");
  if (auto r = AppendTime(out, a.StageTimestamp); !r) return Fail(r.error());

  Key(out, "annotations");
  out += '{';
  Key(out, "authorization.k8s.io/decision", true);
  AppendString(out, a.Annotations.AuthorizationK8SIoDecision);
  Key(out, "authorization.k8s.io/reason");
  AppendString(out, a.Annotations.AuthorizationK8SIoReason);
  out += '}';

  Key(out, "clusterName");
  AppendString(out, a.ClusterName);
  Key(out, "extraExplain");
  if (!a.ExtraExplain) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : *a.ExtraExplain) {
      Key(out, k, first);
      AppendString(out, v);
      first = false;
    }
    out += '}';
  }
  out += '}';
  return out;
}

Result<Audit> UnmarshalAudit(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
  Audit a;
  if (doc.is_null()) return a;
  if (!doc.is_object()) return Fail(gofmt::Sprintf("json: cannot unmarshal %s into value of type types.Audit", JsonType(doc)));
  if (auto r = DecodeObject(doc, "Audit", AuditFields(a)); !r) return Fail(r.error());
  return a;
}

}  // namespace orvane::auditsdk::v1alpha1::types
