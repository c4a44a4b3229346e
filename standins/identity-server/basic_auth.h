// HTTP Basic credentials as the stand-in reads them: the administrator's
// (RFC 7617, taken as sent) and an OAuth client's (RFC 6749 section 2.3.1:
// the client id and secret are form-urlencoded before they are joined and
// base64-encoded, so they are decoded after the split).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::standins::identity {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// True when an Authorization value uses the Basic scheme (any case).
bool IsBasic(std::string_view authorization);

// The user and password of a Basic Authorization value; nullopt for another
// scheme, bad base64 or a missing ":".
std::optional<BasicCredentials> ParseBasic(std::string_view authorization);

// The client id and secret of a Basic Authorization value sent to an OAuth
// endpoint, each form-urlencoding decoded ("+" is a space); nullopt as above
// or when an escape is malformed.
std::optional<BasicCredentials> ParseBasicClient(std::string_view authorization);

}  // namespace orvane::standins::identity
