// Checks that a parsed key is one a peer could use, with OpenSSL: RSA sizes
// and exponent, DSA domain and public value, EC points on their curve.
#pragma once

#include <openssl/types.h>

#include "pkg/base/result.h"
#include "pkg/sshkey/public_key.h"

namespace orvane::sshkey {

// RSA moduli below this are refused, as OpenSSH refuses them.
inline constexpr int kMinRSABits = 1024;
inline constexpr int kMaxRSABits = 16384;

Result<void> CheckKeyMaterial(const KeyMaterial& key);
// The same check, handing the checked key to OpenSSL's verifiers: `*out`
// receives a key the caller frees with EVP_PKEY_free.
Result<void> CheckKeyMaterial(const KeyMaterial& key, EVP_PKEY** out);

}  // namespace orvane::sshkey
