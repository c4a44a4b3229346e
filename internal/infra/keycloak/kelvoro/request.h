// The request and answer values shared by the admin client's source files.
#pragma once

#include <optional>
#include <string>

#include "internal/infra/keycloak/kelvoro/client.h"

namespace orvane::keycloak::kelvoro {

struct Kelvoro::Request {
  enum class Expect { kNothing, kObject, kArray, kNumber };

  std::string method = "GET";
  // The address as AdminURL or PublicURL built it; an error when a value
  // could not stand as a path segment (Send then answers not found and
  // sends nothing).
  Result<std::string> url;
  http::Headers headers;
  std::optional<Json> json_body;
  std::optional<std::map<std::string, std::string>> form;
  QueryParams query;
  Expect expect = Expect::kNothing;

  // getRequestWithBearerAuth: the bearer token (left out when blank) and a
  // JSON content type.
  static Request WithBearer(std::string method, Result<std::string> url, const std::string& token);
  // getRequestWithBasicAuth: a form content type, and Basic authorisation
  // when both the client id and the secret are non-empty.
  static Request WithBasic(std::string method, Result<std::string> url, const std::string& client_id,
                           const std::string& client_secret);
};

struct Kelvoro::Answer {
  int status = 0;
  http::Headers headers;
  std::optional<Json> body;  // the decoded JSON of a 2xx answer, when there was one
};

}  // namespace orvane::keycloak::kelvoro
