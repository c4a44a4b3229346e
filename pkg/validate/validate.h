// Declarative field rules, checked by reflection.
//
// Rules are written on fields with the (validate.rules) option of
// "validate/validate.proto". Validate() stops at the first violation and
// returns it as a ValidationError; ValidateAll() collects every violation into
// a MultiError. Fields are examined in declaration order; fields of message
// type are validated recursively in the same mode, a failure there becoming
// one violation "embedded message failed validation" whose cause is the
// nested error. A null message is valid.
//
// The texts read "invalid [key for ]<Message>.<Field>: <reason>[ | caused by: <cause>]",
// and a MultiError joins its violations' texts with "; ".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace google::protobuf {
class Message;
}

namespace orvane::validate {

// One violation; the payload of the error Validate() returns.
struct ValidationError {
  std::string message_name;  // the message type's name ("CreateRoleRequest", "Outer_Inner")
  std::string field;         // "Name", "Perms[2]"
  std::string reason;
  std::optional<orvane::Error> cause;
  bool key = false;

  const std::string& Field() const { return field; }
  const std::string& Reason() const { return reason; }
  const orvane::Error* Cause() const { return cause ? &*cause : nullptr; }
  bool Key() const { return key; }
  std::string ErrorName() const { return message_name + "ValidationError"; }
  std::string Error() const;
};

// Every violation of one message; the payload of the error ValidateAll()
// returns. Never empty.
struct MultiError {
  std::string message_name;
  std::vector<orvane::Error> errors;  // each carries a ValidationError

  const std::vector<orvane::Error>& AllErrors() const { return errors; }
  std::string ErrorName() const { return message_name + "MultiError"; }
  std::string Error() const;
};

Result<void> Validate(const google::protobuf::Message* message);
Result<void> ValidateAll(const google::protobuf::Message* message);

// The field name as violations report it: the Go-style CamelCase of the
// schema name ("resource_type" -> "ResourceType").
std::string GoCamelCase(std::string_view name);
// Unicode code points of a UTF-8 text; a byte outside a valid sequence counts as one.
size_t RuneCount(std::string_view text);

}  // namespace orvane::validate
