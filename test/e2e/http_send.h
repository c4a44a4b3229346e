// One HTTP request as the end-to-end tests make them, and its reply.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace orvane::e2e {

using Json = nlohmann::json;

struct Reply {
  int status = 0;  // 0: no answer (body holds the transport error)
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  Json json() const { return Json::parse(body, nullptr, false); }
};

// One HTTP request with a 10 s limit; `headers` beside the content type and
// the bearer token.
Reply Send(const std::string& method, const std::string& url, const std::string& body = "",
           const std::string& token = "", const std::string& contentType = "application/json",
           const std::map<std::string, std::string>& headers = {});

}  // namespace orvane::e2e
