// HTTP request and response values shared by the server and the client.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/metadata.h"

namespace orvane::http {

// Header fields: case-insensitive names, values in arrival order.
using Headers = Metadata;

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string target;       // as sent: path plus "?query"
  std::string path;         // percent-decoding left to the caller
  std::string query;        // raw text after '?', empty when none
  Headers headers;
  std::string body;
  std::string remote_address;  // "ip:port" of the peer
  int version = 11;            // 10 or 11
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// The standard reason phrase of an HTTP status ("Not Found"), empty if unknown.
std::string_view ReasonPhrase(int status);

}  // namespace orvane::http
