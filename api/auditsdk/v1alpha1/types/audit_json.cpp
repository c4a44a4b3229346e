// The JSON form of the audit event. Written by hand rather than through a
// JSON library's printer: member order, null for unset lists and maps and
// the HTML-safe escapes are all part of the form the audit server stores.
// Reading it is in audit_json_read.cpp.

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

}  // namespace

Result<std::string> MarshalAudit(const Audit& a) {
  std::string out;
  out.reserve(1024);  // an event with its usual fields, and the line feed its sender adds
  if (auto r = AppendAuditJson(out, a); !r) return Fail(r.error());
  return out;
}

Result<void> AppendAuditJson(std::string& out, const Audit& a) {
  const size_t start = out.size();
  // A time out of range leaves `out` as it was.
  auto fail = [&](const Error& e) -> Result<void> {
    out.resize(start);
    return Fail(e);
  };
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
  if (auto r = AppendTime(out, a.RequestReceivedTimestamp); !r) return fail(r.error());
  Key(out, "stageTimestamp");
  if (auto r = AppendTime(out, a.StageTimestamp); !r) return fail(r.error());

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
  return Ok();
}

}  // namespace orvane::auditsdk::v1alpha1::types
