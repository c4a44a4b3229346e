// A request to the identity-server stand-in as a client on loopback sends it
// to the stand-in's base address, for tests that hand requests straight to
// IdentityServer::Handle.
#pragma once

#include <string>

#include "pkg/http/server.h"

namespace orvane::standins::identity {

// `target` split into path and query; the Content-Type and Authorization
// headers only when given.
inline http::Request LoopbackRequest(const std::string& method, const std::string& target, const std::string& body,
                                     const std::string& content_type, const std::string& authorization) {
  http::Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  r.headers.Set("Host", "127.0.0.1:8080");
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  if (!authorization.empty()) r.headers.Set("Authorization", authorization);
  r.body = body;
  r.remote_address = "127.0.0.1:5000";
  return r;
}

}  // namespace orvane::standins::identity
