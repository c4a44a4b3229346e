// The stored form of real names and identity-card numbers: AES-256-GCM under
// a 32-byte key the deployment supplies (userCertify.dataKey or
// ORVANE_CERTIFY_DATA_KEY), a random 12-byte nonce per value, and the value's
// place (column and user id) as associated data, so that a sealed value
// copied into another user's row does not open. Written as "v1:" followed by
// the padded standard base64 of nonce || ciphertext || tag.
//
// There is no built-in key: without one, certification data is not stored.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::certify {

inline constexpr char kDataKeyEnv[] = "ORVANE_CERTIFY_DATA_KEY";

class DataCipher {
 public:
  // 64 hex digits or the base64 of 32 bytes. Fails with "certification data
  // key must be 64 hex digits or the base64 of 32 bytes" (never the text).
  static Result<std::shared_ptr<const DataCipher>> FromKeyText(std::string_view keyText);

  // The stored form of `plain` at `place`; empty stays empty.
  Result<std::string> Seal(std::string_view plain, std::string_view place) const;
  // The plain value of a stored form. A value without the "v1:" mark was
  // written before values were sealed and is returned as it is; a sealed
  // value that does not open (another key, another place, altered) fails.
  Result<std::string> Open(std::string_view stored, std::string_view place) const;

 private:
  DataCipher() = default;
  std::array<unsigned char, 32> key_{};
};

}  // namespace orvane::certify
