// The InvalidArgument answer of the handlers and the field-rule check they
// apply to every request before acting on it.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <utility>

#include "pkg/base/result.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

// An InvalidArgument status with the error's text.
inline Error Invalid(const Error& err) { return rpc::StatusError(rpc::Code::kInvalidArgument, err.text()); }
inline Error Invalid(std::string text) { return rpc::StatusError(rpc::Code::kInvalidArgument, std::move(text)); }

// InvalidArgument with the text of every rule `req` breaks, in declaration
// order; Ok when it breaks none.
inline Result<void> ValidateRequest(const google::protobuf::Message& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(Invalid(v.error()));
  return Ok();
}

}  // namespace orvane::apiserver::handler
