/*
 * Checks a certificate's signature against its signing key. The blob is split into a format name
 * and signature bytes, CheckKeyMaterial supplies the OpenSSL key, and a branch is chosen by the
 * format together with the key's algorithm. Each branch brings the signature into the form OpenSSL
 * expects, and Verify does the check.
 */
#include "pkg/sshkey/cert_signature.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "pkg/sshkey/key_check.h"
#include "pkg/sshkey/wire.h"

namespace orvane::sshkey {
namespace {

// Lets unique_ptr free the key on every return path.
struct SigPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SigMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::unexpected<Error> BadSignature() { return Fail("ssh: certificate signature does not verify"); }

// DER length: one byte below 128, else a marker and one or two bytes. 200 becomes 81 C8 and 300
// becomes 82 01 2C. Two bytes are the longest form, so n must not exceed 65535.
void DerLength(std::string& out, size_t n) {
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n <= 0xFF) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
}

// A non-negative big-endian number as a DER INTEGER body: minimal, with a
// zero byte in front when the top bit is set (the form of an SSH mpint).
std::string DerIntegerBody(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  std::string body;
  // Zero needs one byte of body, and 0x80 becomes 00 80 because DER would otherwise read it as
  // negative.
  if (magnitude.empty() || (static_cast<uint8_t>(magnitude.front()) & 0x80)) body += '\0';
  body.append(magnitude);
  return body;
}

// The DER SEQUENCE of the two integers r and s that OpenSSL's DSA and ECDSA
// verifiers take.
std::string DerSignature(std::string_view r, std::string_view s) {
  std::string ints;
  for (std::string_view part : {r, s}) {
    const std::string body = DerIntegerBody(part);
    ints += '\x02';
    DerLength(ints, body.size());
    ints += body;
  }
  // The SEQUENCE tag. Its length covers both integers with their own tags and lengths, so those
  // are built first.
  std::string out = "\x30";
  DerLength(out, ints.size());
  return out + ints;
}

// Returns the 32 raw digest bytes, not hex.
std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// A null md is for Ed25519, which does its own hashing and works only through the one-shot
// EVP_DigestVerify. Only a result of 1 is success: a mismatch gives 0 and other errors may be
// negative.
Result<void> Verify(EVP_PKEY* key, const EVP_MD* md, std::string_view data, const std::string& sig) {
  std::unique_ptr<EVP_MD_CTX, SigMdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return BadSignature();
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return BadSignature();
  }
  return Ok();
}

}  // namespace

Result<void> VerifyCertificateSignature(const PublicKey& signer, std::string_view signedData,
                                        std::string_view signature) {
  wire::Reader r(signature);
  std::string_view format, bytes;
  // r stays just after these two strings; the security key branch reads its flags and counter from
  // there.
  if (!r.String(format) || !r.String(bytes)) return BadSignature();
  EVP_PKEY* raw = nullptr;
  if (auto ok = CheckKeyMaterial(signer.key, &raw); !ok) return std::unexpected(ok.error());
  // Takes ownership of raw, so the branches below can return freely.
  std::unique_ptr<EVP_PKEY, SigPkeyFree> key(raw);
  const Algorithm a = signer.key.algorithm;

  if (format == "ssh-ed25519" && a == Algorithm::kEd25519) {
    return Verify(key.get(), nullptr, signedData, std::string(bytes));
  }
  if ((format == "rsa-sha2-512" || format == "rsa-sha2-256" || format == "ssh-rsa") && a == Algorithm::kRSA) {
    // For RSA the format picks only the hash; the key is the same for all three names.
    const EVP_MD* md = format == "rsa-sha2-512" ? EVP_sha512() : format == "rsa-sha2-256" ? EVP_sha256() : EVP_sha1();
    // A signature may come without the modulus's leading zero bytes.
    const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    if (bytes.size() > size) return BadSignature();
    // OpenSSL wants exactly the modulus size: with a 2048-bit key, 255 bytes get one zero in front
    // to make 256.
    return Verify(key.get(), md, signedData, std::string(size - bytes.size(), '\0') + std::string(bytes));
  }
  const bool ecdsa = (format == "ecdsa-sha2-nistp256" && a == Algorithm::kECDSAP256) ||
                     (format == "ecdsa-sha2-nistp384" && a == Algorithm::kECDSAP384) ||
                     (format == "ecdsa-sha2-nistp521" && a == Algorithm::kECDSAP521);
  if (ecdsa) {
    wire::Reader rs(bytes);
    std::string_view sigR, sigS;
    // Both numbers must be positive and fill the bytes exactly.
    if (!rs.PositiveMpint(sigR) || !rs.PositiveMpint(sigS) || !rs.Empty()) return BadSignature();
    // The hash follows the curve: SHA-256 for P-256, SHA-384 for P-384 and SHA-512 for P-521.
    const EVP_MD* md = a == Algorithm::kECDSAP256 ? EVP_sha256() : a == Algorithm::kECDSAP384 ? EVP_sha384() : EVP_sha512();
    return Verify(key.get(), md, signedData, DerSignature(sigR, sigS));
  }
  if (format == "ssh-dss" && a == Algorithm::kDSA) {
    // r and s come as two raw 20-byte numbers without length prefixes.
    if (bytes.size() != 40) return BadSignature();
    return Verify(key.get(), EVP_sha1(), signedData, DerSignature(bytes.substr(0, 20), bytes.substr(20)));
  }
  const bool skEd25519 = format == "sk-ssh-ed25519@openssh.com" && a == Algorithm::kSKEd25519;
  const bool skECDSA = format == "sk-ecdsa-sha2-nistp256@openssh.com" && a == Algorithm::kSKECDSAP256;
  if (skEd25519 || skECDSA) {
    // A security key signs the hash of its application, its flags and
    // counter, and the hash of the data.
    uint8_t flags = 0;
    uint32_t counter = 0;
    if (!r.Byte(flags) || !r.Uint32(counter) || !r.Empty()) return BadSignature();
    // The message is 32 + 1 + 4 + 32 = 69 bytes, and its order must match what the key signed.
    std::string message = Sha256(signer.key.application);
    wire::PutByte(message, flags);
    wire::PutUint32(message, counter);
    message += Sha256(signedData);
    if (skEd25519) return Verify(key.get(), nullptr, message, std::string(bytes));
    wire::Reader rs(bytes);
    std::string_view sigR, sigS;
    if (!rs.PositiveMpint(sigR) || !rs.PositiveMpint(sigS) || !rs.Empty()) return BadSignature();
    // SHA-256 is applied here to the assembled message, on top of the hashes inside it.
    return Verify(key.get(), EVP_sha256(), message, DerSignature(sigR, sigS));
  }
  // Reached when the format is unknown or belongs to another kind of key.
  return Fail("ssh: certificate signature algorithm does not fit its signing key");
}

}  // namespace orvane::sshkey
