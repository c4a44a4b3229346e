// RSA keys for RS256, RS384 and RS512 signing and checking (OpenSSL 3
// underneath). Both key types are cheap to copy handles on an immutable key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

struct evp_pkey_st;

namespace orvane::jwt {

// The hash under an RSASSA-PKCS1-v1_5 signature: SHA-256 for RS256, SHA-384
// for RS384, SHA-512 for RS512.
enum class Digest { kSha256, kSha384, kSha512 };

class RsaPublicKey {
 public:
  RsaPublicKey() = default;
  // From the big-endian bytes of the modulus and the public exponent.
  static Result<RsaPublicKey> FromComponents(std::string_view modulus, std::string_view exponent);
  // From a PEM "PUBLIC KEY" (SubjectPublicKeyInfo) or "RSA PUBLIC KEY" (PKCS #1) block.
  static Result<RsaPublicKey> FromPem(std::string_view pem);

  bool valid() const noexcept { return key_ != nullptr; }
  // Big-endian bytes without leading zeros.
  std::string Modulus() const;
  std::string Exponent() const;
  std::string ToPem() const;  // SubjectPublicKeyInfo

  // RSASSA-PKCS1-v1_5 with `digest` over `data`.
  bool Verify(Digest digest, std::string_view data, std::string_view signature) const;
  bool VerifySha256(std::string_view data, std::string_view signature) const {
    return Verify(Digest::kSha256, data, signature);
  }

  evp_pkey_st* raw() const noexcept { return key_.get(); }

 private:
  friend class RsaPrivateKey;
  explicit RsaPublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

class RsaPrivateKey {
 public:
  RsaPrivateKey() = default;
  // A fresh key from the OS random source (tests, local runs).
  static Result<RsaPrivateKey> Generate(int bits = 2048);
  // The first PEM block of `pem`, either "RSA PRIVATE KEY" (PKCS #1) or
  // "PRIVATE KEY" (PKCS #8). Encrypted keys are refused, never prompted for.
  static Result<RsaPrivateKey> FromPem(std::string_view pem);
  // The first PEM block of `pem`, whatever its type line says, read as a
  // PKCS #1 RSAPrivateKey only (a PKCS #8 block is refused).
  static Result<RsaPrivateKey> FromPkcs1Pem(std::string_view pem);

  bool valid() const noexcept { return key_ != nullptr; }
  RsaPublicKey PublicKey() const { return RsaPublicKey(key_); }
  std::string ToPkcs1Pem() const;  // "RSA PRIVATE KEY"
  std::string ToPkcs8Pem() const;  // "PRIVATE KEY"

  // RSASSA-PKCS1-v1_5 with `digest` over `data`.
  Result<std::string> Sign(Digest digest, std::string_view data) const;
  Result<std::string> SignSha256(std::string_view data) const { return Sign(Digest::kSha256, data); }

 private:
  explicit RsaPrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// The text of the most recent OpenSSL error of this thread (the queue is cleared).
std::string OpenSslErrorText(std::string_view fallback);

}  // namespace orvane::jwt
