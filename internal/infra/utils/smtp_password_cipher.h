// The stored form of the SMTP password: AES-256-GCM under a 32-byte key that
// the deployment supplies (ORVANE_SMTP_PASSWORD_KEY), a random 12-byte nonce
// per password, and nonce || ciphertext || tag written in padded standard
// base64. There is no built-in key: without one, no password can be stored.
//
// Older deployments stored the plain password's bytes in base64; a value
// that is valid base64 but does not open under the key is read in that form.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::utils {

// The setting that holds the key: 64 hex digits, or the base64 of 32 bytes.
inline constexpr char kSmtpPasswordKeyEnv[] = "ORVANE_SMTP_PASSWORD_KEY";

class SmtpPasswordCipher {
 public:
  // Parses the key text. Fails with "smtp password key must be 64 hex digits
  // or the base64 of 32 bytes" (the text itself is never repeated).
  static Result<std::shared_ptr<const SmtpPasswordCipher>> FromKeyText(std::string_view keyText);

  // Seals `plain` under a fresh random nonce; the result is base64 text.
  Result<std::string> Seal(std::string_view plain) const;
  // Opens a sealed value; nothing when it is not one sealed under this key
  // (too short, or the tag does not match). `sealed` is the decoded bytes.
  std::optional<std::string> Open(std::string_view sealed) const;

 private:
  SmtpPasswordCipher() = default;
  std::array<unsigned char, 32> key_{};
};

// The key from the environment (`lookup` reads a variable; the process
// environment when empty). Unset or empty: null. A malformed key is logged
// as a warning and counts as unset.
using SmtpKeyLookup = std::function<std::optional<std::string>(const char* name)>;
std::shared_ptr<const SmtpPasswordCipher> SmtpPasswordCipherFromEnvironment(const SmtpKeyLookup& lookup = {});

// The stored form of `plain`: empty for an empty password; otherwise sealed
// under `cipher`. Fails with "smtp password key is not configured" when
// there is no cipher, and never names the password.
Result<std::string> EncodeSmtpPassword(const SmtpPasswordCipher* cipher, std::string_view plain);

// The plain password of a stored form: empty for empty; the opened value
// when it was sealed under `cipher`; otherwise the base64-decoded bytes (the
// older form). Fails only when `stored` is not valid base64, with the
// decoder's "illegal base64 data at input byte N".
Result<std::string> DecodeSmtpPassword(const SmtpPasswordCipher* cipher, std::string_view stored);

// Padded standard base64 (RFC 4648 section 4), strict on decoding: no
// whitespace, correct padding, zero trailing bits.
std::string Base64StdEncode(std::string_view bytes);
Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace orvane::utils
