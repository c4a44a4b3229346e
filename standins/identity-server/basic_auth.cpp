/*
 * Decodes the two kinds of HTTP Basic credentials. IsBasic checks the scheme, ParseBasic strips
 * it, decodes the base64 and cuts the text in two, and ParseBasicClient takes that result and
 * unescapes each half. No state is kept between calls, and a failure at one stage ends the chain
 * with nullopt instead of half-read credentials.
 */
#include "standins/identity-server/basic_auth.h"

#include <cstdint>

#include "pkg/http/client.h"

namespace orvane::standins::identity {

namespace {

// Kept in lower case because IsBasic folds only the header's letters. The trailing space stops a
// longer scheme name such as "Basicx" from matching.
constexpr std::string_view kScheme = "basic ";

// Standard base64 (RFC 4648 section 4); padding optional, nothing after it.
std::optional<std::string> Base64StdDecode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits arrive six at a time and leave eight at a time: "YWI" gives 6, then 12 (emits 'a', 4
    // left), then 10 (emits 'b', 2 left, dropped).
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

bool IsBasic(std::string_view authorization) {
  if (authorization.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::optional<BasicCredentials> ParseBasic(std::string_view authorization) {
  if (!IsBasic(authorization)) return std::nullopt;
  std::string_view encoded = authorization.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  auto raw = Base64StdDecode(encoded);
  if (!raw) return std::nullopt;
  // Only the first colon splits, so a password may hold more of them: "a:b:c" gives "a" and "b:c".
  size_t colon = raw->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{raw->substr(0, colon), raw->substr(colon + 1)};
}

std::optional<BasicCredentials> ParseBasicClient(std::string_view authorization) {
  auto raw = ParseBasic(authorization);
  if (!raw) return std::nullopt;
  // The split comes first: an encoded ":" ("%3A") belongs to the id or secret.
  auto user = http::Unescape(raw->user, true);
  auto password = http::Unescape(raw->password, true);
  if (!user || !password) return std::nullopt;
  return BasicCredentials{std::move(*user), std::move(*password)};
}

}  // namespace orvane::standins::identity
