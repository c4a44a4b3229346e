// The stand-in's record of the requests it served, for tests that check what
// a client sent: the newest `capacity` entries (older ones drop off), each
// with the method, path, query, form or JSON body and the Authorization
// scheme. Credentials and tokens are masked before anything is kept, in the
// query as well as the body. Not locked: the server holds its own lock.
#pragma once

#include <cstddef>
#include <deque>

#include <nlohmann/json.hpp>

#include "pkg/http/message.h"

namespace orvane::standins::identity {

class RequestLog {
 public:
  explicit RequestLog(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  void Record(const http::Request& request);
  nlohmann::json Entries() const;  // oldest first
  void Clear() { entries_.clear(); }

 private:
  size_t capacity_;
  std::deque<nlohmann::json> entries_;
};

// Names whose values never go into the log (form fields, query parameters
// and JSON members at any depth).
bool IsSecretName(std::string_view name);

}  // namespace orvane::standins::identity
