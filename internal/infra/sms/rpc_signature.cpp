/*
 * Computes a request signature in stages: CanonicalQuery joins the encoded parameters,
 * StringToSign encodes that result again, and Sign keys the HMAC and writes it as base64. Values
 * are therefore encoded twice: a blank is "%20" in the query and "%2520" in the signed text.
 */
#include "internal/infra/sms/rpc_signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace orvane::sms {

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15, not negative ones.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string CanonicalQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (k == "Signature") continue;
    if (!out.empty()) out += '&';
    out += PercentEncode(k) + "=" + PercentEncode(v);
  }
  return out;
}

std::string StringToSign(std::string_view method, const std::map<std::string, std::string>& params) {
  return std::string(method) + "&" + PercentEncode("/") + "&" + PercentEncode(CanonicalQuery(params));
}

std::string Sign(std::string_view access_key_secret, std::string_view method,
                 const std::map<std::string, std::string>& params) {
  const std::string key = std::string(access_key_secret) + "&";
  const std::string data = StringToSign(method, params);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &mac_len);
  // Base64 turns each started group of 3 bytes into 4 characters: the 20 bytes of SHA-1 give 4 *
  // (22 / 3) = 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator and is not counted in n.
  std::string out(4 * ((mac_len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(mac_len));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace orvane::sms
