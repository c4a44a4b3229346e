#include "pkg/rpc/nul_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/map_field.h>
#include <google/protobuf/reflection.h>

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

std::optional<std::string> FindNulIn(const Message& message, const std::string& prefix, int depth);

// One value of a field (an element when repeated): the text itself, or what
// a nested message holds.
std::optional<std::string> FindNulInValue(const Message& message, const Reflection* r, const FieldDescriptor* f,
                                          int index, const std::string& path, int depth) {
  if (f->type() == FieldDescriptor::TYPE_STRING) {
    std::string scratch;
    const std::string& text = index < 0 ? r->GetStringReference(message, f, &scratch)
                                        : r->GetRepeatedStringReference(message, f, index, &scratch);
    if (HoldsNul(text)) return path;
    return std::nullopt;
  }
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    const Message& nested = index < 0 ? r->GetMessage(message, f) : r->GetRepeatedMessage(message, f, index);
    return FindNulIn(nested, path, depth + 1);
  }
  return std::nullopt;
}

// A map is a repeated entry message: its key and value are fields 1 and 2.
std::optional<std::string> FindNulInMapEntry(const Message& entry, const std::string& path, int depth) {
  const auto* d = entry.GetDescriptor();
  const Reflection* r = entry.GetReflection();
  const FieldDescriptor* key = d->map_key();
  const FieldDescriptor* value = d->map_value();
  // The key is input too: it is not echoed in the path.
  if (key->type() == FieldDescriptor::TYPE_STRING && HoldsNul(r->GetString(entry, key))) return path + "[key]";
  return FindNulInValue(entry, r, value, -1, path + "[value]", depth);
}

std::optional<std::string> FindNulIn(const Message& message, const std::string& prefix, int depth) {
  if (depth > kMaxNulWalkDepth) return std::nullopt;
  const Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(message, &fields);  // only fields that are set: cheap for small requests
  for (const FieldDescriptor* f : fields) {
    if (f->type() != FieldDescriptor::TYPE_STRING && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const std::string path = JoinNulPath(prefix, f->json_name());
    if (f->is_map()) {
      for (int i = 0, n = r->FieldSize(message, f); i < n; ++i) {
        if (auto found = FindNulInMapEntry(r->GetRepeatedMessage(message, f, i), path, depth + 1)) return found;
      }
    } else if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(message, f); i < n; ++i) {
        if (auto found = FindNulInValue(message, r, f, i, path + "[" + std::to_string(i) + "]", depth)) return found;
      }
    } else if (auto found = FindNulInValue(message, r, f, -1, path, depth)) {
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace

UnaryInterceptor NulTextInterceptor() {
  return [](const Context& ctx, const Message& req, const UnaryServerInfo&, const UnaryHandler& next)
             -> Result<MessagePtr> {
    if (auto where = FindNulText(req)) return Fail(NulTextError(*where));
    return next(ctx, req);
  };
}

std::optional<std::string> FindNulText(const google::protobuf::Message& message) {
  return FindNulIn(message, "", 0);
}

Error NulTextError(std::string_view where) {
  return StatusError(Code::kInvalidArgument,
                     std::string(where) + ": text must not contain the NUL character (U+0000)");
}

}  // namespace orvane::rpc
