/*
 * Loads RSA keys and makes and checks SHA-256 signatures with them through OpenSSL. Private and
 * Public each send the text down one of two routes, the PEM reader or base64 to DER, then check
 * the key type before an RsaKey takes ownership. From then on the key is released only by the
 * destructor, and Sign and Verify set up a digest context of their own for each call.
 */
#include "internal/infra/certify/ali/rsa2.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/infra/utils/smtp_password_cipher.h"

namespace orvane::certify::ali {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool IsPem(std::string_view text) { return text.find("-----BEGIN") != std::string_view::npos; }

// The DER bytes of a bare base64 key; line breaks and blanks are dropped.
Result<std::string> BareDer(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
  }
  auto der = utils::Base64StdDecode(compact);
  // An empty text also ends here, so the DER parsers are not given zero bytes.
  if (!der || der->empty()) return Fail("not base64");
  return der;
}

std::string PemOf(EVP_PKEY* key, bool priv) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  // With no cipher and no passphrase the private key is written unencrypted.
  const int ok = priv ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                      : PEM_write_bio_PUBKEY(bio.get(), key);
  if (ok != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

RsaKey::~RsaKey() { EVP_PKEY_free(key_); }

Result<std::shared_ptr<const RsaKey>> RsaKey::Private(std::string_view text) {
  EVP_PKEY* key = nullptr;
  if (IsPem(text)) {
    // The BIO reads the caller's bytes in place without copying them, which holds because it ends
    // within this call.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (bio) key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  } else if (auto der = BareDer(text)) {
    // The parser moves the pointer it is given, so it gets a local one. d2i_AutoPrivateKey works
    // out by itself whether the DER is PKCS #8 or the older form.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size()));
  }
  if (key == nullptr) return Fail("the app private key is not an RSA private key in PEM or base64 DER form");
  // The parsers accept other kinds too, such as EC keys. No RsaKey owns the key yet, so this path
  // has to free it by hand.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return Fail("the app private key is not an RSA key");
  }
  // The constructor is private and out of reach for std::make_shared, hence the plain new.
  return std::shared_ptr<const RsaKey>(new RsaKey(key));
}

Result<std::shared_ptr<const RsaKey>> RsaKey::Public(std::string_view text) {
  EVP_PKEY* key = nullptr;
  if (IsPem(text)) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (bio) key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  } else if (auto der = BareDer(text)) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  }
  if (key == nullptr) return Fail("the platform public key is not an RSA public key in PEM or base64 DER form");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return Fail("the platform public key is not an RSA key");
  }
  return std::shared_ptr<const RsaKey>(new RsaKey(key));
}

Result<std::string> RsaKey::Sign(std::string_view content) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // Signing takes two calls: the first, without a buffer, only reports the largest size, and the
  // second writes the signature and sets len to the real size, to which the string is then cut. A
  // 2048-bit key gives 256 bytes, or 344 base64 characters.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size()) != 1) {
    return Fail("failed to sign the request");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(content.data()), content.size()) != 1) {
    return Fail("failed to sign the request");
  }
  sig.resize(len);
  return utils::Base64StdEncode(sig);
}

bool RsaKey::Verify(std::string_view content, std::string_view signature) const {
  auto raw = utils::Base64StdDecode(signature);
  // A signature that is not base64 counts as a mismatch, not as a separate error.
  if (!raw || raw->empty()) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) != 1) return false;
  // The call returns 0 for a mismatch and may return a negative value for other errors, so only 1
  // may pass.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                          reinterpret_cast<const unsigned char*>(content.data()), content.size()) == 1;
}

std::string RsaKey::PublicPem() const { return PemOf(key_, false); }
std::string RsaKey::PrivatePem() const { return PemOf(key_, true); }

Result<std::shared_ptr<const RsaKey>> GenerateRsaKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return Fail("failed to generate an RSA key");
  return std::shared_ptr<const RsaKey>(new RsaKey(key));
}

}  // namespace orvane::certify::ali
