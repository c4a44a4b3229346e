// Coded errors: a short code from a fixed table, the table's English message
// and a detail text. They travel as orvane::Error values carrying a
// CodeError payload (err.As<errs::CodeError>()).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::errs {

struct CodeEntry {
  std::string message;
  int status = 0;  // HTTP status
};

// The fixed code table: code -> English message and HTTP status.
const std::map<std::string, CodeEntry, std::less<>>& CodeMap();

struct CodeError {
  std::string code;     // JSON "code"
  std::string message;  // JSON "message"
  std::string details;  // JSON "details"

  // "Code: %s, Message: %s, Detail: %s"
  std::string Error() const;
  // The status of the code's row; 0 when the code has no row.
  int StatusCode() const;
};

// A CodeError with the message of the code's row (empty when there is none).
orvane::Error New(std::string code, std::string details);

}  // namespace orvane::errs
