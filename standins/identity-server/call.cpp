/*
 * Gives request handlers typed access to a parsed request, and builds the answers, identifiers and
 * digests they share. The getters of Call read maps filled beforehand and turn absent or unusable
 * values into nullopt, false or an empty object, so a handler can read optional input without
 * checking for errors first. Error answers are built by Error on top of JSON, while Created and
 * NoContent leave the body empty. The other functions work only from their arguments, the random
 * source or the clock.
 */
#include "standins/identity-server/call.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "pkg/http/client.h"
#include "pkg/jwt/base64url.h"

namespace orvane::standins::identity {

std::optional<std::string> IdentityServer::Call::Query(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> IdentityServer::Call::QueryInt(const std::string& name) const {
  auto v = Query(name);
  if (!v || v->empty()) return std::nullopt;
  try {
    // stoll throws both for text that does not start with a number and for a value beyond 64 bits;
    // either counts as an absent parameter.
    return std::stoll(*v);
  } catch (...) {
    return std::nullopt;
  }
}

bool IdentityServer::Call::QueryBool(const std::string& name) const {
  auto v = Query(name);
  return v && Lower(*v) == "true";
}

const Json& IdentityServer::Call::Body() const {
  // Static because a reference is returned and must outlive this call. An array or scalar body
  // also yields this object; a real body is valid only as long as its Call.
  static const Json kEmpty = Json::object();
  return json && json->is_object() ? *json : kEmpty;
}

namespace reply {

http::Response JSON(int status, const Json& body) {
  http::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

http::Response Error(int status, std::string_view key, std::string_view text) {
  return JSON(status, Json{{std::string(key), std::string(text)}});
}

http::Response Created(const std::string& location) {
  http::Response r;
  r.status = 201;
  r.headers.Set("Location", location);
  return r;
}

http::Response NoContent() {
  http::Response r;
  r.status = 204;
  return r;
}

http::Response NotServed(const IdentityServer::Call& c) {
  return Error(501, "error", "not served by the identity-server stand-in: " + c.method + " " + c.req.path);
}

http::Response BadJSON() { return Error(400, "error", "unable to read the request body as JSON"); }

}  // namespace reply

std::string NewID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets the UUID version and variant: byte 6 starts with the digit 4, and byte 8 with 8, 9, a or
  // b.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

std::string RandomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return jwt::Base64UrlEncode(raw);
}

std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('&', i);
    if (j == std::string::npos) j = text.size();
    std::string_view pair = text.substr(i, j - i);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Without "=", substr(0, npos) takes the whole pair as the name: "a=1&b&a=2" gives a="1" and
      // b="".
      std::string_view k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
      auto dk = http::Unescape(k, true), dv = http::Unescape(v, true);
      std::string key = dk ? *dk : std::string(k);
      if (!out.contains(key)) out[key] = dv ? *dv : std::string(v);
    }
    // After the last pair j is the text's size, so i passes the end and the loop stops.
    i = j + 1;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: tolower is undefined for the negative values a plain char may
  // hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return Lower(haystack).find(Lower(needle)) != std::string::npos;
}

Json Page(const Json& items, std::optional<int64_t> first, std::optional<int64_t> max) {
  Json out = Json::array();
  int64_t skip = first && *first > 0 ? *first : 0;
  int64_t n = 0;
  for (const auto& item : items) {
    if (n++ < skip) continue;
    // The limit counts kept items, not skipped ones: first=1 and max=2 on [a,b,c,d] gives [b,c],
    // and max=0 gives an empty page.
    if (max && *max >= 0 && static_cast<int64_t>(out.size()) >= *max) break;
    out.push_back(item);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvane::standins::identity
