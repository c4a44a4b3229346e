// Decryption of the password fields that the web console sends encrypted:
// hex text of ChaCha20-Poly1305 (RFC 8439) ciphertext and tag, under a
// 32-byte key that is the SHA-256 digest of a pass phrase shared with the
// console, with a fixed 12-byte nonce and no associated data.
//
// The pass phrase and the nonce are settings of the deployment; they must be
// those the console encrypts with.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::utils {

class FieldCipher {
 public:
  // The nonce the console uses unless the deployment configures another: 12 zero bytes.
  static constexpr std::string_view kDefaultNonceHex = "000000000000000000000000";

  // `nonce_hex` must be 24 hex digits; an empty pass phrase is refused.
  static Result<std::shared_ptr<const FieldCipher>> Create(std::string_view pass_phrase,
                                                          std::string_view nonce_hex = kDefaultNonceHex);

  // Hex-decodes and opens `ciphertext`. Fails with the hex decoder's error
  // or "chacha20poly1305: message authentication failed".
  Result<std::string> Decrypt(std::string_view ciphertext) const;
  // The console's side, as hex text (tests and tools).
  Result<std::string> Encrypt(std::string_view plaintext) const;

 private:
  FieldCipher() = default;
  std::array<unsigned char, 32> key_{};
  std::array<unsigned char, 12> nonce_{};
};

// Decrypts with the process's field cipher, installed at start from the
// settings; fails when none is installed.
Result<std::string> ChaCha20Decrypt(std::string_view ciphertext);
void SetFieldCipher(std::shared_ptr<const FieldCipher> cipher);

// Hex decoding as the console's encoder writes it (either letter case).
Result<std::string> HexDecode(std::string_view text);
std::string HexEncode(std::string_view bytes);

}  // namespace orvane::utils
