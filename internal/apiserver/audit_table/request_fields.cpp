/*
 * Finds request fields by capitalised name through protobuf reflection, so one piece of code
 * serves every request type. The two readers share the same search and check the field's kind
 * before reading its value.
 */
#include "internal/apiserver/audit_table/request_fields.h"

#include <google/protobuf/descriptor.h>

namespace orvane::audit {
namespace {

bool IsLowerAscii(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigitAscii(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string CapitalisedFieldName(std::string_view field_name) {
  std::string out;
  out.reserve(field_name.size());
  bool upper_next = true;
  for (size_t i = 0; i < field_name.size(); ++i) {
    const char c = field_name[i];
    if (c == '_') {
      // The underscore stays only before a digit, and the digit then uses up the pending capital:
      // "a_1b" becomes "A_1b", while "a_b" becomes "AB". A trailing underscore is dropped.
      if (i + 1 < field_name.size() && IsDigitAscii(field_name[i + 1])) out += '_';
      upper_next = true;
      continue;
    }
    out += upper_next && IsLowerAscii(c) ? static_cast<char>(c - 'a' + 'A') : c;
    upper_next = false;
  }
  return out;
}

const google::protobuf::FieldDescriptor* FindCapitalisedField(const google::protobuf::Message& message,
                                                              std::string_view name) {
  const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    // The singular getters used on the result must not be called on a repeated field: protobuf
    // aborts the process.
    if (field->is_repeated()) continue;
    if (CapitalisedFieldName(field->name()) == name) return field;
  }
  return nullptr;
}

std::optional<std::string> TextFieldValue(const google::protobuf::Message& message, std::string_view name) {
  const auto* field = FindCapitalisedField(message, name);
  if (field == nullptr || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) return std::nullopt;
  // A field that exists but was not set gives its default, usually the empty string, and not
  // nullopt.
  return message.GetReflection()->GetString(message, field);
}

// The flag tells a real 0 from no usable field, so callers must test it before trusting the
// number.
std::pair<int64_t, bool> reflectValidateInt(const google::protobuf::Message& message, std::string_view name) {
  const auto* field = FindCapitalisedField(message, name);
  if (field == nullptr) return {0, false};
  const google::protobuf::Reflection* reflection = message.GetReflection();
  switch (field->cpp_type()) {
    case google::protobuf::FieldDescriptor::CPPTYPE_INT32: return {reflection->GetInt32(message, field), true};
    case google::protobuf::FieldDescriptor::CPPTYPE_INT64: return {reflection->GetInt64(message, field), true};
    default: return {0, false};
  }
}

}  // namespace orvane::audit
