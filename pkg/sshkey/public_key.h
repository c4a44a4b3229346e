// SSH public keys and OpenSSH certificates in their wire form (RFC 4253
// section 6.6, RFC 5656, RFC 8709, and OpenSSH's PROTOCOL.certkeys and
// PROTOCOL.u2f): parsed strictly, checked as keys, and encoded again.
//
// Accepted key types: ssh-rsa, ssh-dss, ecdsa-sha2-nistp256/384/521,
// ssh-ed25519, sk-ecdsa-sha2-nistp256@openssh.com, sk-ssh-ed25519@openssh.com,
// and the certificate type "<type>-cert-v01@openssh.com" of each
// (sk-...@openssh.com becomes sk-...-cert-v01@openssh.com).
//
// Parsing refuses anything that encodes a key in more than one way (padded or
// negative integers, trailing bytes, compressed curve points), so encoding a
// parsed key gives back exactly the bytes it was read from, and two keys are
// the same key exactly when their encodings are equal. A certificate is read
// only when its authority's signature verifies (cert_signature.h); its
// validity period is not judged here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::sshkey {

enum class Algorithm { kRSA, kDSA, kECDSAP256, kECDSAP384, kECDSAP521, kEd25519, kSKECDSAP256, kSKEd25519 };

// The key itself: only the fields of its algorithm are set. Integers are the
// big-endian magnitude as encoded (canonical mpint bytes).
struct KeyMaterial {
  Algorithm algorithm = Algorithm::kEd25519;
  std::string e, n;           // RSA
  std::string p, q, g, y;     // DSA
  std::string curve, point;   // ECDSA (uncompressed point)
  std::string ed25519;        // Ed25519, 32 bytes
  std::string application;    // security-key types
};

using Tuples = std::vector<std::pair<std::string, std::string>>;

// The certificate fields around the certified key.
struct Certificate {
  std::string nonce;
  uint64_t serial = 0;
  uint32_t certType = 0;  // 1 user, 2 host
  std::string keyID;
  std::vector<std::string> principals;
  uint64_t validAfter = 0;
  uint64_t validBefore = 0;
  Tuples criticalOptions;
  Tuples extensions;
  std::string reserved;
  std::string signatureKey;  // the signing key's wire form (not a certificate)
  std::string signature;     // the signature blob as encoded
};

struct PublicKey {
  KeyMaterial key;
  std::optional<Certificate> cert;

  // The type name that leads the wire form, e.g. "ssh-ed25519" or
  // "ssh-ed25519-cert-v01@openssh.com".
  std::string Type() const;
  // The wire form.
  std::string Marshal() const;
};

// The type name of a plain key of the algorithm.
std::string_view AlgorithmName(Algorithm a);

// Whether `type` names a key or certificate type this library reads.
bool KnownType(std::string_view type);

// Parses and checks a wire-form key or certificate. Errors say what is wrong
// ("ssh: unknown key type \"x\"", "ssh: short read", "ssh: invalid RSA key",
// ...); they never repeat key bytes.
Result<PublicKey> ParsePublicKey(std::string_view blob);

}  // namespace orvane::sshkey
