/*
 * Wraps OpenSSL 3 RSA keys as shared handles for parsing, building, exporting, signing and
 * verifying. Text input becomes a memory BIO or a decoded PEM block, goes through an OpenSSL
 * decoder, and ends as an EVP_PKEY whose last handle frees it. Raw OpenSSL objects are released by
 * hand on success and failure alike. OpenSSL keeps errors in a per-thread queue, so failing paths
 * either turn it into text or clear it, lest an old error be reported for a later call.
 */
#include "pkg/jwt/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <optional>

namespace orvane::jwt {
namespace {

// Takes over the caller's one reference; EVP_PKEY_free runs when the last copy of the handle goes.
// Wrap a given raw pointer once only, or it is freed twice.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place, so `data` must outlive it. The explicit length means
// the view needs no terminating NUL.
BioPtr MemoryIn(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied out while `b` is
// still alive.
std::string Drain(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

const EVP_MD* MessageDigest(Digest d) {
  switch (d) {
    case Digest::kSha384: return EVP_sha384();
    case Digest::kSha512: return EVP_sha512();
    case Digest::kSha256: break;
  }
  // SHA-256 is also the answer for a value outside the enum.
  return EVP_sha256();
}

// Never ask a terminal for a pass phrase: encrypted keys simply fail.
int NoPassword(char*, int, int, void*) { return -1; }

// Gives an empty string for a null key or a parameter the key lacks. With `bn` starting as null,
// OpenSSL allocates the number and this function must free it.
std::string BigNumParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (key == nullptr || EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  // BN_num_bytes counts only significant bytes, hence no leading zeros: 65537 comes out as the
  // three bytes 01 00 01.
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// Decodes DER as an RSA key of the given structure and key part. On a parse failure the caller's
// fixed `failure` text is returned instead of OpenSSL's own.
Result<std::shared_ptr<EVP_PKEY>> DecodeDer(std::string_view der, const char* structure, int selection,
                                            const char* failure) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, "RSA", selection, nullptr, nullptr);
  if (dctx == nullptr) return Fail(OpenSslErrorText("cannot create key decoder"));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || key == nullptr) {
    // The decoder may have set `key` even though the call as a whole did not succeed; freeing null
    // is harmless.
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Fail(failure);
  }
  return Own(key);
}

// Reads one DER header at `at`: returns the tag and moves `at` past the
// header, leaving `len` as the content length. False on malformed input.
bool DerHeader(std::string_view der, size_t& at, uint8_t& tag, size_t& len) {
  if (at + 2 > der.size()) return false;
  tag = static_cast<uint8_t>(der[at++]);
  uint8_t first = static_cast<uint8_t>(der[at++]);
  // Short form: a first length byte below 0x80 is the length itself.
  if (first < 0x80) {
    len = first;
  } else {
    // Long form: the low seven bits count the length bytes that follow. For 82 04 A4, n is 2 and
    // len becomes 0x04 * 256 + 0xA4 = 1188.
    size_t n = first & 0x7F;
    // A count of 0 would mean indefinite length, which DER forbids. The limit of 4 keeps the
    // length within 32 bits.
    if (n == 0 || n > 4 || at + n > der.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(der[at++]);
  }
  // The content must fit in the input too, so a caller may add `len` to `at` without leaving the
  // buffer.
  return at + len <= der.size();
}

// PKCS #1 RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... };
// a PKCS #8 PrivateKeyInfo has an AlgorithmIdentifier SEQUENCE second.
// OpenSSL's decoder accepts both for either structure, so tell them apart here.
bool IsPkcs1PrivateKey(std::string_view der) {
  size_t at = 0, len = 0;
  uint8_t tag = 0;
  if (!DerHeader(der, at, tag, len) || tag != 0x30) return false;
  if (!DerHeader(der, at, tag, len) || tag != 0x02) return false;
  // Skips the version's content; the outer SEQUENCE was entered, not skipped. With 30 82 04 A4 02
  // 01 00 02 ..., `at` goes 4, 6, then 7, where tag 02 (the modulus) means PKCS #1 and 30 would
  // mean PKCS #8.
  at += len;
  return DerHeader(der, at, tag, len) && tag == 0x02;
}

struct PemBlock {
  std::string type;
  std::string der;
};

// The first PEM block of `pem`, with its type line and decoded bytes.
std::optional<PemBlock> FirstPemBlock(std::string_view pem) {
  auto bio = MemoryIn(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio skips text ahead of the BEGIN line and, on success, allocates three buffers that
  // have to be freed here.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

}  // namespace

std::string OpenSslErrorText(std::string_view fallback) {
  // ERR_get_error takes the earliest queued error, normally the one nearest the cause, and the
  // rest are dropped. `fallback` is used only when the queue was empty.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<RsaPublicKey> RsaPublicKey::FromComponents(std::string_view modulus, std::string_view exponent) {
  if (modulus.empty() || exponent.empty()) return Fail("rsa public key: empty modulus or exponent");
  // Both inputs are read as unsigned big-endian numbers, so the exponent bytes 01 00 01 give
  // 65537.
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // The chain stops at the first failure, leaving later pointers null. The builder refers to `n`
  // and `e` until OSSL_PARAM_BLD_to_param has run, so neither may be freed before that.
  bool ok = n && e && bld && ctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Reached on success and failure alike; these free functions accept null. The finished key holds
  // its own copy of the numbers.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  BN_free(n);
  BN_free(e);
  if (!ok || key == nullptr) {
    EVP_PKEY_free(key);
    return Fail(OpenSslErrorText("rsa public key: cannot build key"));
  }
  return RsaPublicKey(Own(key));
}

Result<RsaPublicKey> RsaPublicKey::FromPem(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block) return Fail("rsa public key: no PEM block");
  // The type line picks the structure. Any label other than "RSA PUBLIC KEY" is tried as
  // SubjectPublicKeyInfo, and the decoder rejects bytes that do not fit.
  const char* structure = block->type == "RSA PUBLIC KEY" ? "type-specific" : "SubjectPublicKeyInfo";
  auto key = DecodeDer(block->der, structure, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "rsa public key: cannot parse key");
  if (!key) return Fail(key.error());
  return RsaPublicKey(std::move(*key));
}

std::string RsaPublicKey::Modulus() const { return BigNumParam(key_.get(), OSSL_PKEY_PARAM_RSA_N); }
std::string RsaPublicKey::Exponent() const { return BigNumParam(key_.get(), OSSL_PKEY_PARAM_RSA_E); }

std::string RsaPublicKey::ToPem() const {
  if (!key_) return {};
  BioPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(out.get(), key_.get()) != 1) return {};
  return Drain(out.get());
}

// False covers a wrong signature, a missing key and an OpenSSL failure alike. EVP_DigestVerify can
// return 0 or a negative value, so only exactly 1 counts as a match.
bool RsaPublicKey::Verify(Digest digest, std::string_view data, std::string_view signature) const {
  if (!key_) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, MessageDigest(digest), nullptr, key_.get()) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  // A mismatch may leave entries in the error queue, which would otherwise surface in a later
  // OpenSslErrorText call.
  ERR_clear_error();
  return ok;
}

Result<RsaPrivateKey> RsaPrivateKey::Generate(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key == nullptr) return Fail(OpenSslErrorText("rsa key generation failed"));
  return RsaPrivateKey(Own(key));
}

Result<RsaPrivateKey> RsaPrivateKey::FromPem(std::string_view pem) {
  auto bio = MemoryIn(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr);
  if (key == nullptr) return Fail(OpenSslErrorText("failed to parse PEM block containing the key"));
  // Owned before the type check, so that a key of another kind, such as EC, is freed on the early
  // return.
  auto owned = Own(key);
  if (EVP_PKEY_is_a(key, "RSA") != 1) return Fail("key is not a valid RSA private key");
  return RsaPrivateKey(std::move(owned));
}

Result<RsaPrivateKey> RsaPrivateKey::FromPkcs1Pem(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block) return Fail("failed to decode PEM block containing the key");
  if (!IsPkcs1PrivateKey(block->der)) return Fail("failed to parse private key: not a PKCS #1 RSA private key");
  auto key = DecodeDer(block->der, "type-specific", OSSL_KEYMGMT_SELECT_KEYPAIR,
                       "failed to parse private key: not a PKCS #1 RSA private key");
  if (!key) return Fail(key.error());
  return RsaPrivateKey(std::move(*key));
}

// For RSA, "type-specific" selects the PKCS #1 layout. A missing key or a failed encoding gives an
// empty string.
std::string RsaPrivateKey::ToPkcs1Pem() const {
  if (!key_) return {};
  std::string out;
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(key_.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
  unsigned char* buf = nullptr;
  size_t len = 0;
  // Because `buf` starts as null, the encoder allocates the output and the caller frees it.
  if (ectx != nullptr && OSSL_ENCODER_to_data(ectx, &buf, &len) == 1) {
    out.assign(reinterpret_cast<char*>(buf), len);
  }
  OPENSSL_free(buf);
  OSSL_ENCODER_CTX_free(ectx);
  return out;
}

std::string RsaPrivateKey::ToPkcs8Pem() const {
  if (!key_) return {};
  BioPtr out(BIO_new(BIO_s_mem()));
  // The null cipher means the private key is written unencrypted.
  if (PEM_write_bio_PrivateKey(out.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return Drain(out.get());
}

Result<std::string> RsaPrivateKey::Sign(Digest digest, std::string_view data) const {
  if (!key_) return Fail("rsa sign: no key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, MessageDigest(digest), nullptr, key_.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    // `len` goes in as the buffer's capacity and comes back as the number of bytes written, hence
    // the second resize.
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Fail(OpenSslErrorText("rsa sign failed"));
  return sig;
}

}  // namespace orvane::jwt
