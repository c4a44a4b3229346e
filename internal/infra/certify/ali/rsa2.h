// RSA2 of the platform's open API: SHA256withRSA (PKCS #1 v1.5) signatures
// in standard base64, with keys given as PEM or as the bare base64 of their
// DER form, as the platform's console hands them out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvane::certify::ali {

class RsaKey;
// A fresh 2048-bit key (tests and stand-ins).
Result<std::shared_ptr<const RsaKey>> GenerateRsaKey();

class RsaKey {
 public:
  // A private key: PEM ("PRIVATE KEY" or "RSA PRIVATE KEY") or bare base64
  // of PKCS #8 or PKCS #1 DER. Errors never repeat the key text.
  static Result<std::shared_ptr<const RsaKey>> Private(std::string_view text);
  // A public key: PEM "PUBLIC KEY" or bare base64 of the SubjectPublicKeyInfo DER.
  static Result<std::shared_ptr<const RsaKey>> Public(std::string_view text);

  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  // The base64 signature of `content` (private keys only).
  Result<std::string> Sign(std::string_view content) const;
  // Whether `signature` (base64) is this key's signature of `content`.
  bool Verify(std::string_view content, std::string_view signature) const;
  // The PEM text of the public half (tests and stand-ins hand it out).
  std::string PublicPem() const;
  std::string PrivatePem() const;

 private:
  friend Result<std::shared_ptr<const RsaKey>> GenerateRsaKey();
  explicit RsaKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

}  // namespace orvane::certify::ali
