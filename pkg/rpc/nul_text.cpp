#include "pkg/rpc/nul_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/map_field.h>
#include <google/protobuf/reflection.h>

#include <cstdio>
#include <functional>

#include "orvane/text.pb.h"
#include "pkg/rpc/status.h"

namespace orvane::rpc {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Protobuf nests at most 100 levels when parsing; a deeper message can only
// be built in process and is not walked further.
constexpr int kMaxNulWalkDepth = 100;

std::string JoinNulPath(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

// Tells whether one text is refused; `field` is the string field it belongs
// to (for a map value the map field), or null for a map key.
using TextCheck = std::function<bool(const FieldDescriptor* field, const std::string& text)>;

std::optional<std::string> FindIn(const Message& message, const std::string& prefix, int depth, const TextCheck& bad);

// One value of a field (an element when repeated): the text itself, or what
// a nested message holds.
std::optional<std::string> FindInValue(const Message& message, const Reflection* r, const FieldDescriptor* f,
                                       const FieldDescriptor* owner, int index, const std::string& path, int depth,
                                       const TextCheck& bad) {
  if (f->type() == FieldDescriptor::TYPE_STRING) {
    std::string scratch;
    const std::string& text = index < 0 ? r->GetStringReference(message, f, &scratch)
                                        : r->GetRepeatedStringReference(message, f, index, &scratch);
    if (bad(owner, text)) return path;
    return std::nullopt;
  }
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    const Message& nested = index < 0 ? r->GetMessage(message, f) : r->GetRepeatedMessage(message, f, index);
    return FindIn(nested, path, depth + 1, bad);
  }
  return std::nullopt;
}

// A map is a repeated entry message: its key and value are fields 1 and 2.
std::optional<std::string> FindInMapEntry(const Message& entry, const FieldDescriptor* map, const std::string& path,
                                          int depth, const TextCheck& bad) {
  const auto* d = entry.GetDescriptor();
  const Reflection* r = entry.GetReflection();
  const FieldDescriptor* key = d->map_key();
  const FieldDescriptor* value = d->map_value();
  // The key is input too: it is not echoed in the path.
  if (key->type() == FieldDescriptor::TYPE_STRING && bad(nullptr, r->GetString(entry, key))) return path + "[key]";
  return FindInValue(entry, r, value, map, -1, path + "[value]", depth, bad);
}

std::optional<std::string> FindIn(const Message& message, const std::string& prefix, int depth, const TextCheck& bad) {
  if (depth > kMaxNulWalkDepth) return std::nullopt;
  const Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(message, &fields);  // only fields that are set: cheap for small requests
  for (const FieldDescriptor* f : fields) {
    if (f->type() != FieldDescriptor::TYPE_STRING && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const std::string path = JoinNulPath(prefix, f->json_name());
    if (f->is_map()) {
      for (int i = 0, n = r->FieldSize(message, f); i < n; ++i) {
        if (auto found = FindInMapEntry(r->GetRepeatedMessage(message, f, i), f, path, depth + 1, bad)) return found;
      }
    } else if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(message, f); i < n; ++i) {
        if (auto found = FindInValue(message, r, f, f, i, path + "[" + std::to_string(i) + "]", depth, bad)) {
          return found;
        }
      }
    } else if (auto found = FindInValue(message, r, f, f, -1, path, depth, bad)) {
      return found;
    }
  }
  return std::nullopt;
}

text::Kind KindOf(const FieldDescriptor* field) {
  return field == nullptr ? text::SINGLE_LINE : field->options().GetExtension(text::kind);
}

}  // namespace

UnaryInterceptor NulTextInterceptor() {
  return [](const Context& ctx, const Message& req, const UnaryServerInfo&, const UnaryHandler& next)
             -> Result<MessagePtr> {
    if (auto where = FindNulText(req)) return Fail(NulTextError(*where));
    if (auto control = FindControlText(req)) return Fail(ControlTextError(*control));
    return next(ctx, req);
  };
}

std::optional<std::string> FindNulText(const google::protobuf::Message& message) {
  return FindIn(message, "", 0, [](const FieldDescriptor*, const std::string& text) { return HoldsNul(text); });
}

std::optional<char32_t> FindControlCharacter(std::string_view text, bool multi_line) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x7F) return U'\x7F';
    if (c < 0x20) {
      if (c == 0 || (multi_line && (c == '\t' || c == '\n' || c == '\r'))) continue;
      return static_cast<char32_t>(c);
    }
    // The C1 controls U+0080 to U+009F (NEXT LINE, CSI among them) are C2 80
    // to C2 9F in UTF-8: terminals act on them as on their C0 forms.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return static_cast<char32_t>(next);
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xA8 || last == 0xA9) return static_cast<char32_t>(0x2000 + last - 0x80);
    }
  }
  return std::nullopt;
}

std::optional<ControlText> FindControlText(const google::protobuf::Message& message) {
  std::optional<char32_t> found;
  auto where = FindIn(message, "", 0, [&](const FieldDescriptor* field, const std::string& text) {
    const text::Kind kind = KindOf(field);
    if (kind == text::OPAQUE) return false;
    found = FindControlCharacter(text, kind == text::MULTI_LINE);
    return found.has_value();
  });
  if (!where) return std::nullopt;
  return ControlText{std::move(*where), *found};
}

Error NulTextError(std::string_view where) {
  return StatusError(Code::kInvalidArgument,
                     std::string(where) + ": text must not contain the NUL character (U+0000)");
}

Error ControlTextError(const ControlText& found) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(found.code_point));
  return StatusError(Code::kInvalidArgument, found.where + ": text must not contain the control character " + code);
}

}  // namespace orvane::rpc
