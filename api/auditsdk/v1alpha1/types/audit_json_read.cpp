// Reading the JSON form of the audit event straight into the record, in one
// pass over the text: no document is built in between, and a text without
// escapes is copied once, from the line into its field. The audit server
// reads every event it stores this way, so this pass is most of what an
// event costs it before the database.
//
// The text must be one JSON value (RFC 8259, UTF-8, nothing after it). The
// texts the record keeps (member names included) may not hold NUL or another
// control character than tab, line feed and carriage return, escaped or not:
// no record carries them into the tables. Members the record has no field
// for (a Kubernetes event's request and response objects) are only checked
// for their syntax, as they are never stored.

#include <charconv>
#include <cstring>
#include <limits>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/one_line.h"

namespace orvane::auditsdk::v1alpha1::types {
namespace audit_json_read {

// The JSON type of a value, told by its first character.
const char* TypeName(char first) {
  switch (first) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

bool StartsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field a member names: an exact match first, else one that differs in
// letter case only; -1 for none.
template <size_t N>
int FieldOf(std::string_view key, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A control character a text may hold.
bool AllowedControl(uint32_t cp) { return cp == '\t' || cp == '\n' || cp == '\r'; }

// One event's text and the reading position in it. Every reader returns
// false after recording the first error; the text is never read past its end.
class EventReader {
 public:
  explicit EventReader(std::string_view text) : s_(text) {}

  Result<Audit> Read() {
    Audit a;
    Ws();
    if (AtEnd()) return orvane::Fail(Error("unexpected end of JSON input"));
    bool ok;
    if (Peek() == '{') {
      ok = ReadAudit(a);
    } else if (Peek() == 'n') {
      ok = Literal("null");
    } else {
      // The whole value is read first, so a text that is no JSON says so.
      const char first = Peek();
      ok = Skip() && Refuse(gofmt::Sprintf("json: cannot unmarshal %s into value of type types.Audit", TypeName(first)));
    }
    if (ok) {
      Ws();
      if (!AtEnd()) ok = Syntax("invalid character after the top-level value");
    }
    if (!ok) return orvane::Fail(Error(error_));
    return a;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  void Ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool Refuse(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool Syntax(const char* what) {
    if (AtEnd()) return Refuse("unexpected end of JSON input");
    return Refuse(gofmt::Sprintf("invalid JSON at offset %d: %s", static_cast<long long>(pos_), what));
  }
  bool TypeError(std::string_view parent, std::string_view field, const char* type) {
    return Refuse(gofmt::Sprintf("json: cannot unmarshal %s into field %s.%s of type %s", TypeName(Peek()),
                               std::string(parent), std::string(field), type));
  }
  // At a value's first character: a syntax error unless one starts there.
  bool ValueStarts() { return StartsValue(Peek()) || Syntax("expected a value"); }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Syntax("invalid literal");
    pos_ += word.size();
    return true;
  }

  // The string at pos_ (its opening quote): `text` is its content, a view of
  // the line when it holds no escape, else its unescaped form in `buf`.
  // `kept`: a text the record keeps, which may hold no NUL or control
  // character even escaped; a skipped value's text only has to be JSON.
  bool String(std::string_view& text, std::string& buf, bool kept = true) {
    const size_t start = ++pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        text = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    buf.assign(s_.data() + start, pos_ - start);
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        text = buf;
        return true;
      }
      if (c < 0x20) return Syntax("control character in a string");
      if (c >= 0x80) {
        uint32_t cp;
        const size_t n = logline::Utf8SequenceAt(s_, pos_, cp);
        if (n == 0) return Syntax("invalid UTF-8 in a string");
        buf.append(s_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      if (c != '\\') {
        buf += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (!Escape(buf, kept)) return false;
    }
    return Syntax("unterminated string");
  }

  // The escape at pos_ (its backslash), appended to `buf`.
  bool Escape(std::string& buf, bool kept) {
    ++pos_;
    if (AtEnd()) return Syntax("unterminated string");
    const char e = s_[pos_++];
    switch (e) {
      case '"': buf += '"'; return true;
      case '\\': buf += '\\'; return true;
      case '/': buf += '/'; return true;
      case 'n': buf += '\n'; return true;
      case 'r': buf += '\r'; return true;
      case 't': buf += '\t'; return true;
      case 'b':
      case 'f':
        if (kept) return Refuse("a text holds a control character");
        buf += e == 'b' ? '\b' : '\f';
        return true;
      case 'u': break;
      default: --pos_; return Syntax("invalid escape in a string");
    }
    uint32_t cp = 0;
    if (!Hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (s_.substr(pos_, 2) != "\\u") return Syntax("a high surrogate without its low one");
      pos_ += 2;
      if (!Hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Syntax("a high surrogate without its low one");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return Syntax("a low surrogate without its high one");
    }
    if (kept && cp == 0) return Refuse("a text holds a NUL character");
    if (kept && cp < 0x20 && !AllowedControl(cp)) return Refuse("a text holds a control character");
    AppendUtf8(buf, cp);
    return true;
  }

  bool Hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return Syntax("short \\u escape");
    for (int k = 0; k < 4; ++k) {
      const int v = HexValue(s_[pos_ + k]);
      if (v < 0) return Syntax("invalid \\u escape");
      cp = cp * 16 + static_cast<uint32_t>(v);
    }
    pos_ += 4;
    return true;
  }

  // A number as written: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number(std::string_view& text, bool& integer) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    integer = true;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return Syntax("invalid number");
    }
    if (Peek() == '.') {
      ++pos_;
      integer = false;
      if (!digits()) return Syntax("invalid number");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      integer = false;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!digits()) return Syntax("invalid number");
    }
    text = s_.substr(start, pos_ - start);
    return true;
  }

  // The members of the object at pos_ (its opening brace): `on_member` gets
  // each key and reads its value. The key may live in a buffer that the
  // next key reuses: a reader that keeps it copies it first.
  template <class F>
  bool Members(F&& on_member) {
    ++pos_;
    Ws();
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      Ws();
      if (Peek() != '"') return Syntax("expected a member name");
      std::string_view key;
      if (!String(key, key_buf_)) return false;
      Ws();
      if (Peek() != ':') return Syntax("expected ':' after a member name");
      ++pos_;
      Ws();
      if (!ValueStarts() || !on_member(key)) return false;
      Ws();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      return Syntax("expected ',' or '}' in an object");
    }
  }

  // Reads over any one value, checking its syntax; containers are tracked
  // on a stack of their own, so no depth of nesting deepens the call stack.
  bool Skip() {
    std::string open;  // '{' or '[' of each container entered, innermost last
    std::string_view text;
    bool integer;
    for (;;) {
      Ws();
      switch (Peek()) {
        case '{':
        case '[': {
          const char bracket = s_[pos_++];
          Ws();
          if (Peek() == (bracket == '{' ? '}' : ']')) {
            ++pos_;
            break;
          }
          open += bracket;
          if (bracket == '{' && !SkipKey()) return false;
          continue;  // to the first value inside
        }
        case '"':
          if (!String(text, skip_buf_, false)) return false;
          break;
        case 't': if (!Literal("true")) return false; break;
        case 'f': if (!Literal("false")) return false; break;
        case 'n': if (!Literal("null")) return false; break;
        default:
          if (!Number(text, integer)) return false;
      }
      // After a value: close what ends here, go on after a comma.
      for (;;) {
        if (open.empty()) return true;
        Ws();
        const char close = open.back() == '{' ? '}' : ']';
        if (Peek() == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (Peek() != ',') return Syntax("expected ',' or the end of a container");
        ++pos_;
        if (open.back() == '{' && !SkipKey()) return false;
        break;
      }
    }
  }

  // A member name and its colon, inside a skipped object.
  bool SkipKey() {
    Ws();
    if (Peek() != '"') return Syntax("expected a member name");
    std::string_view key;
    if (!String(key, skip_buf_, false)) return false;
    Ws();
    if (Peek() != ':') return Syntax("expected ':' after a member name");
    ++pos_;
    return true;
  }

  // Typed fields. Null leaves a text, number, time or record as it was and
  // unsets a list, set or map; a value of another type is an error naming
  // the field.

  bool Text(std::string& out, std::string_view parent, std::string_view field) {
    if (Peek() == 'n') return Literal("null");
    if (Peek() != '"') return TypeError(parent, field, "string");
    std::string_view text;
    if (!String(text, value_buf_)) return false;
    out.assign(text);
    return true;
  }

  bool List(StringList& out, std::string_view parent, std::string_view field) {
    if (Peek() == 'n') {
      out.reset();
      return Literal("null");
    }
    if (Peek() != '[') return TypeError(parent, field, "[]string");
    ++pos_;
    std::vector<std::string> list;
    Ws();
    if (Peek() == ']') {
      ++pos_;
      out = std::move(list);
      return true;
    }
    for (;;) {
      Ws();
      if (!ValueStarts()) return false;
      if (Peek() == 'n') {
        if (!Literal("null")) return false;
        list.emplace_back();
      } else if (Peek() == '"') {
        std::string_view text;
        if (!String(text, value_buf_)) return false;
        list.emplace_back(text);
      } else {
        return TypeError(parent, field, "string");
      }
      Ws();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        out = std::move(list);
        return true;
      }
      return Syntax("expected ',' or ']' in an array");
    }
  }

  bool TextMap(std::optional<std::map<std::string, std::string>>& out, std::string_view parent,
               std::string_view field) {
    if (Peek() == 'n') {
      out.reset();
      return Literal("null");
    }
    if (Peek() != '{') return TypeError(parent, field, "map[string]string");
    // A later member of the same name replaces the whole map.
    out.emplace();
    return Members([&](std::string_view key) {
      std::string k(key);
      if (Peek() == 'n') {
        (*out)[std::move(k)].clear();
        return Literal("null");
      }
      if (Peek() != '"') return TypeError(parent, field, "string");
      std::string_view text;
      if (!String(text, value_buf_)) return false;
      (*out)[std::move(k)].assign(text);
      return true;
    });
  }

  bool TextSet(std::optional<std::set<std::string>>& out, std::string_view parent, std::string_view field) {
    if (Peek() == 'n') {
      out.reset();
      return Literal("null");
    }
    if (Peek() != '{') return TypeError(parent, field, "map[string]struct {}");
    out.emplace();
    return Members([&](std::string_view key) {
      std::string k(key);
      if (Peek() != 'n' && Peek() != '{') return TypeError(parent, field, "struct {}");
      if (!Skip()) return false;
      out->insert(std::move(k));
      return true;
    });
  }

  bool Int64(int64_t& out, std::string_view parent, std::string_view field) {
    if (Peek() == 'n') return Literal("null");
    if (Peek() != '-' && (Peek() < '0' || Peek() > '9')) return TypeError(parent, field, "int64");
    std::string_view text;
    bool integer;
    if (!Number(text, integer)) return false;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (!integer || ec != std::errc() || end != text.data() + text.size()) {
      return Refuse(gofmt::Sprintf("json: cannot unmarshal number %s into field %s.%s of type int64", std::string(text),
                                 std::string(parent), std::string(field)));
    }
    out = v;
    return true;
  }

  bool Time(Timestamp& out) {
    if (Peek() == 'n') return Literal("null");
    if (Peek() != '"') return Refuse("Time.UnmarshalJSON: input is not a JSON string");
    std::string_view text;
    if (!String(text, value_buf_)) return false;
    auto t = Timestamp::Parse(text);
    if (!t) return Refuse(t.error().text());
    out = *t;
    return true;
  }

  // A record field: null leaves it, an object is read by `on_member`.
  template <class F>
  bool Record(std::string_view parent, std::string_view field, const char* type, F&& on_member) {
    if (Peek() == 'n') return Literal("null");
    if (Peek() != '{') return TypeError(parent, field, type);
    return Members(std::forward<F>(on_member));
  }

  bool UserMember(std::string& name, StringList& groups, std::string_view path, std::string_view key) {
    static constexpr std::string_view kNames[] = {"username", "groups"};
    switch (FieldOf(key, kNames)) {
      case 0: return Text(name, path, kNames[0]);
      case 1: return List(groups, path, kNames[1]);
      default: return Skip();
    }
  }

  bool ObjectRefMember(types::ObjectRef& o, std::string_view key) {
    static constexpr std::string_view kPath = "Audit.objectRef";
    static constexpr std::string_view kNames[] = {"name", "resource", "namespace", "apiGroup", "apiVersion"};
    std::string* texts[] = {&o.Name, &o.Resource, &o.Namespace, &o.ApiGroup, &o.ApiVersion};
    const int f = FieldOf(key, kNames);
    return f < 0 ? Skip() : Text(*texts[f], kPath, kNames[f]);
  }

  bool StatusMember(types::ResponseStatus& r, std::string_view key) {
    static constexpr std::string_view kPath = "Audit.responseStatus";
    static constexpr std::string_view kNames[] = {"metadata", "status", "reason", "code"};
    switch (FieldOf(key, kNames)) {
      case 0: return TextSet(r.Metadata, kPath, kNames[0]);
      case 1: return Text(r.Status, kPath, kNames[1]);
      case 2: return Text(r.Reason, kPath, kNames[2]);
      case 3: return Int64(r.Code, kPath, kNames[3]);
      default: return Skip();
    }
  }

  bool AnnotationsMember(types::Annotations& n, std::string_view key) {
    static constexpr std::string_view kPath = "Audit.annotations";
    static constexpr std::string_view kNames[] = {"authorization.k8s.io/decision", "authorization.k8s.io/reason"};
    switch (FieldOf(key, kNames)) {
      case 0: return Text(n.AuthorizationK8SIoDecision, kPath, kNames[0]);
      case 1: return Text(n.AuthorizationK8SIoReason, kPath, kNames[1]);
      default: return Skip();
    }
  }

  bool ReadAudit(Audit& a) {
    static constexpr std::string_view kPath = "Audit";
    static constexpr std::string_view kNames[] = {
        "kind",      "apiVersion", "level",          "auditID",        "stage",
        "requestURI", "verb",      "user",           "impersonatedUser", "sourceIPs",
        "userAgent", "objectRef",  "responseStatus", "requestReceivedTimestamp", "stageTimestamp",
        "annotations", "clusterName", "extraExplain"};
    std::string* texts[] = {&a.Kind, &a.ApiVersion, &a.Level, &a.AuditID, &a.Stage, &a.RequestURI, &a.Verb};
    return Members([&](std::string_view key) {
      const int f = FieldOf(key, kNames);
      if (f >= 0 && f < 7) return Text(*texts[f], kPath, kNames[f]);
      switch (f) {
        case 7:
          return Record(kPath, kNames[f], "types.User", [&](std::string_view k) {
            return UserMember(a.User.Username, a.User.Groups, "Audit.user", k);
          });
        case 8:
          return Record(kPath, kNames[f], "types.ImpersonatedUser", [&](std::string_view k) {
            return UserMember(a.ImpersonatedUser.Username, a.ImpersonatedUser.Groups, "Audit.impersonatedUser", k);
          });
        case 9: return List(a.SourceIPs, kPath, kNames[f]);
        case 10: return Text(a.UserAgent, kPath, kNames[f]);
        case 11:
          return Record(kPath, kNames[f], "types.ObjectRef",
                        [&](std::string_view k) { return ObjectRefMember(a.ObjectRef, k); });
        case 12:
          return Record(kPath, kNames[f], "types.ResponseStatus",
                        [&](std::string_view k) { return StatusMember(a.ResponseStatus, k); });
        case 13: return Time(a.RequestReceivedTimestamp);
        case 14: return Time(a.StageTimestamp);
        case 15:
          return Record(kPath, kNames[f], "types.Annotations",
                        [&](std::string_view k) { return AnnotationsMember(a.Annotations, k); });
        case 16: return Text(a.ClusterName, kPath, kNames[f]);
        case 17: return TextMap(a.ExtraExplain, kPath, kNames[f]);
        default: return Skip();
      }
    });
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
  // Unescaped texts: of member names, of values, of skipped values.
  std::string key_buf_, value_buf_, skip_buf_;
};

}  // namespace audit_json_read

Result<Audit> UnmarshalAudit(std::string_view text) { return audit_json_read::EventReader(text).Read(); }

}  // namespace orvane::auditsdk::v1alpha1::types
