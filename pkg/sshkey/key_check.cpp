/*
 * Decides whether the raw byte fields of a parsed key make a usable public key and, on request,
 * turns them into an OpenSSL key. CheckKeyMaterial picks a checker by algorithm. The RSA, DSA and
 * EC checkers test sizes and shape, put the values into a parameter builder and pass it to
 * BuildAndCheck, while the Ed25519 checker makes its key straight from the raw bytes. `*out` is
 * written only on success, and without an `out` the finished key is freed on return.
 */
#include "pkg/sshkey/key_check.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

namespace orvane::sshkey {
namespace {

// Deleters for unique_ptr: OpenSSL's objects are opaque C types, each with its own free function,
// and holding them this way lets the checkers return early without leaking.
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads big-endian unsigned bytes. An empty string gives the number zero, not null, so null means
// OpenSSL failed and zero values are left to the callers' range tests.
BN Number(const std::string& bytes) {
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Builds the key from its parameters and, when `fullCheck`, runs OpenSSL's
// public-key validation on it; `out` (when given) receives the key.
Result<void> BuildAndCheck(const char* keyType, OSSL_PARAM_BLD* bld, bool fullCheck, const std::string& failure,
                           EVP_PKEY** out) {
  // The builder holds references to the pushed numbers and strings until this call copies them, so
  // the callers' values must still be alive here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return Fail(failure);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return Fail(failure);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || raw == nullptr) {
    return Fail(failure);
  }
  // Owned from here on, so a failed check below frees the key.
  Pkey key(raw);
  if (fullCheck) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return Fail(failure);
  }
  // Ownership passes to the caller; with no `out` the key is dropped when `key` goes out of scope.
  if (out != nullptr) *out = key.release();
  return Ok();
}

Result<void> CheckRSA(const KeyMaterial& k, EVP_PKEY** out) {
  const std::string failure = "ssh: invalid RSA key";
  BN n = Number(k.n), e = Number(k.e);
  if (!n || !e) return Fail(failure);
  // Counts significant bits, not bytes: a sign byte or other leading zero adds nothing. Both
  // limits are inclusive, so 1024 bits pass and 1023 do not; a zero modulus has 0 bits and is
  // refused as too small.
  const int bits = BN_num_bits(n.get());
  if (bits < kMinRSABits) return Fail("ssh: RSA key too small");
  if (bits > kMaxRSABits) return Fail("ssh: RSA key too large");
  // An even modulus or exponent, or an exponent of 1 or one not below the
  // modulus, is no RSA key.
  if (!BN_is_odd(n.get()) || !BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), n.get()) >= 0) {
    return Fail(failure);
  }
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return Fail(failure);
  }
  // OpenSSL's own public check also demands an exponent above 2^16, which
  // older keys in use do not have: the tests above stand in for it.
  return BuildAndCheck("RSA", bld.get(), false, failure, out);
}

Result<void> CheckDSA(const KeyMaterial& k, EVP_PKEY** out) {
  const std::string failure = "ssh: invalid DSA key";
  BN p = Number(k.p), q = Number(k.q), g = Number(k.g), y = Number(k.y);
  if (!p || !q || !g || !y) return Fail(failure);
  // The bounds are inclusive: p may have 1024 to 3072 bits, q must have at least 160.
  if (BN_num_bits(p.get()) < 1024 || BN_num_bits(p.get()) > 3072 || BN_num_bits(q.get()) < 160) return Fail(failure);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get())) {
    return Fail(failure);
  }
  // The check: 1 < y < p - 1 and y^q = 1 (mod p).
  return BuildAndCheck("DSA", bld.get(), true, failure, out);
}

// One curve under its two names: the one inside the SSH key and the one OpenSSL looks the group up
// by.
struct Curve {
  const char* sshName;
  const char* opensslName;
  size_t coordinate;  // bytes of one coordinate
};

Result<void> CheckEC(const KeyMaterial& k, const Curve& curve, EVP_PKEY** out) {
  // The wire form names the curve twice, in the key type and in its own field; both must agree, or
  // the point would be read on the wrong curve.
  if (k.curve != curve.sshName) return Fail("ssh: curve name does not match the key type");
  // Only the uncompressed form: 0x04, X, Y.
  if (k.point.size() != 1 + 2 * curve.coordinate || k.point[0] != 0x04) return Fail("ssh: invalid curve point");
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // Length 0 tells OpenSSL to measure the name as a C string.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.opensslName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, k.point.data(), k.point.size())) {
    return Fail("ssh: invalid curve point");
  }
  // The check: the point lies on the curve and is not the point at infinity.
  return BuildAndCheck("EC", bld.get(), true, "ssh: invalid curve point", out);
}

Result<void> CheckEd25519(const KeyMaterial& k, EVP_PKEY** out) {
  // Ed25519 has a fixed key length and needs no parameters, so the builder is bypassed.
  if (k.ed25519.size() != 32) return Fail("ssh: invalid Ed25519 key");
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(k.ed25519.data()), k.ed25519.size()));
  if (!key) return Fail("ssh: invalid Ed25519 key");
  if (out != nullptr) *out = key.release();
  return Ok();
}

constexpr Curve kP256{"nistp256", "P-256", 32};
constexpr Curve kP384{"nistp384", "P-384", 48};
// 521 bits do not fill whole bytes: 65 bytes hold 520, so a coordinate takes 66 and a point 1 + 2
// * 66 = 133 bytes.
constexpr Curve kP521{"nistp521", "P-521", 66};

}  // namespace

Result<void> CheckKeyMaterial(const KeyMaterial& key, EVP_PKEY** out) {
  switch (key.algorithm) {
    case Algorithm::kRSA:
      return CheckRSA(key, out);
    case Algorithm::kDSA:
      return CheckDSA(key, out);
    // A security-key type carries the same key material as its plain counterpart, so both share a
    // checker; the application string is not examined here.
    case Algorithm::kECDSAP256:
    case Algorithm::kSKECDSAP256:
      return CheckEC(key, kP256, out);
    case Algorithm::kECDSAP384:
      return CheckEC(key, kP384, out);
    case Algorithm::kECDSAP521:
      return CheckEC(key, kP521, out);
    case Algorithm::kEd25519:
    case Algorithm::kSKEd25519:
      return CheckEd25519(key, out);
  }
  // Reached only when the value is none of the enumerators above.
  return Fail("ssh: unknown key type");
}

Result<void> CheckKeyMaterial(const KeyMaterial& key) { return CheckKeyMaterial(key, nullptr); }

}  // namespace orvane::sshkey
