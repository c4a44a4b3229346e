// Fields of a request message found by their capitalised names, as the audit
// table names them: the request field `workspace_id` is "WorkspaceId",
// `name` is "Name".
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::audit {

// "workspace_id" -> "WorkspaceId": each letter after an underscore (and the
// first) in upper case, the underscores dropped; an underscore before a
// digit stays ("ipv4_2" -> "Ipv4_2").
std::string CapitalisedFieldName(std::string_view field_name);

// The singular field of `message` whose capitalised name is `name`; null
// when there is none.
const google::protobuf::FieldDescriptor* FindCapitalisedField(const google::protobuf::Message& message,
                                                              std::string_view name);

// The value of a singular text field; nothing for a missing field or a
// field of another kind.
std::optional<std::string> TextFieldValue(const google::protobuf::Message& message, std::string_view name);

// (value, true) when `message` has a singular signed integer field (32 or
// 64 bits, in any encoding) of that name; (0, false) for a missing field or
// any other kind: unsigned, text, boolean, enumeration.
std::pair<int64_t, bool> reflectValidateInt(const google::protobuf::Message& message, std::string_view name);

}  // namespace orvane::audit
