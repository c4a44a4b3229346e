/*
 * Makes and checks salted hash texts for verification codes, and masks secrets in other texts.
 * Hashing and checking share Digest, which takes the salt as its hex text, not as raw bytes;
 * changing that input would make stored texts stop matching.
 */
#include "internal/infra/sms/code_hash.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace orvane::sms {
namespace {

constexpr std::string_view kPrefix = "sha256$";
constexpr size_t kSaltBytes = 16;

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

std::string Digest(std::string_view salt_hex, std::string_view code) {
  std::string input(salt_hex);
  input += code;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  return Hex(md, sizeof md);
}

}  // namespace

std::string HashVerificationCode(std::string_view code) {
  unsigned char salt[kSaltBytes];
  // Without the random source no code can be made safely either.
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("the OS random source failed");
  const std::string salt_hex = Hex(salt, sizeof salt);
  return std::string(kPrefix) + salt_hex + "$" + Digest(salt_hex, code);
}

bool VerificationCodeMatches(std::string_view stored, std::string_view code) {
  if (!stored.starts_with(kPrefix)) return false;
  stored.remove_prefix(kPrefix.size());
  const size_t dollar = stored.find('$');
  // The first "$" must stand at 32, two digits for each of the 16 salt bytes; a missing one gives
  // npos and fails here too.
  if (dollar != 2 * kSaltBytes) return false;
  const std::string_view want = stored.substr(dollar + 1);
  const std::string got = Digest(stored.substr(0, dollar), code);
  // Sizes are compared first because CRYPTO_memcmp reads got.size() bytes from both sides.
  return want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), got.size()) == 0;
}

std::string Redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The search resumes behind the six asterisks, so a secret such as "*" cannot match its own mask
  // and loop forever.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 6)) {
    text.replace(at, secret.size(), "******");
  }
  return text;
}

}  // namespace orvane::sms
