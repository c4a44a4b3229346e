// The request signature of the cloud SMS provider's RPC-style HTTP API
// (signature method HMAC-SHA1, signature version 1.0):
//
//   canonical  = the parameters sorted by name, each name=value percent-
//                encoded and joined with "&" (the Signature itself left out)
//   to sign    = METHOD "&" enc("/") "&" enc(canonical)
//   Signature  = base64(HMAC-SHA1(secret + "&", to sign))
//
// enc is RFC 3986 encoding: letters, digits and "-_.~" stay, every other
// byte becomes %XX with upper-case hex (a blank is %20, "*" is %2A).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orvane::sms {

std::string PercentEncode(std::string_view s);
// The canonical query of `params` (a std::map keeps them sorted by name).
std::string CanonicalQuery(const std::map<std::string, std::string>& params);
std::string StringToSign(std::string_view method, const std::map<std::string, std::string>& params);
std::string Sign(std::string_view access_key_secret, std::string_view method,
                 const std::map<std::string, std::string>& params);

}  // namespace orvane::sms
