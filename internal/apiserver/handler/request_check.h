// The InvalidArgument answer of the handlers and the field-rule check they
// apply to every request before acting on it.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/result.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

// An InvalidArgument status with the error's text.
inline Error Invalid(const Error& err) { return rpc::StatusError(rpc::Code::kInvalidArgument, err.text()); }
inline Error Invalid(std::string text) { return rpc::StatusError(rpc::Code::kInvalidArgument, std::move(text)); }

// Whether a name is made of dots alone ("." or "..", say): such a name,
// placed in a path of another server (the identity server, a webhook's
// address), would name a different resource there, so members and groups
// may not take one.
inline bool OnlyDots(std::string_view name) { return !name.empty() && name.find_first_not_of('.') == std::string_view::npos; }
inline constexpr char kOnlyDots[] = "value must not consist of dots only";

// InvalidArgument with the text of every rule `req` breaks, in declaration
// order; Ok when it breaks none.
inline Result<void> ValidateRequest(const google::protobuf::Message& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(Invalid(v.error()));
  return Ok();
}

}  // namespace orvane::apiserver::handler
