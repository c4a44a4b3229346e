/*
 * Builds a throwaway TLS server identity in memory with OpenSSL. One function makes a key, fills
 * in a certificate for it, signs the certificate with that same key, and returns it twice: as PEM
 * text for clients and loaded with the key into a server context. Its order matters, since the
 * extensions need the public key in place and the signature has to cover the finished certificate.
 * Each failure that is checked returns at once, and the owning pointers release what was made so
 * far.
 */
#include "standins/smtp-sink/tls_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace orvane::standins::smtp {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Takes the oldest entry off this thread's OpenSSL error queue, so it should be called right after
// the failing call.
std::string OpensslError(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The certificate is passed as both issuer and subject, since it signs itself. The "hash" value is
// computed from the subject's public key, which must therefore be set before. X509_add_ext stores
// a copy, so the extension is freed on success and failure alike.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<TlsIdentity> GenerateTlsIdentity() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpensslError("generate key"));
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  if (!cert) return Fail(OpensslError("new certificate"));
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(OpensslError("serial"));
  // Clears the top bit, so a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("smtp-sink"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Its own authority: CA true lets verifiers take it as the trust anchor.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1")) {
    return Fail(OpensslError("certificate extension"));
  }
  // Comes after the last change, because a later edit would make the signature invalid. Success
  // returns the signature's size, not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail(OpensslError("sign certificate"));

  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return Fail(OpensslError("write certificate"));
  // Will point into the BIO's own memory, without a closing zero; the text is copied by length
  // before the BIO is freed.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);

  TlsIdentity out;
  out.certificate_pem.assign(data, static_cast<size_t>(len));
  out.server_context.reset(SSL_CTX_new(TLS_server_method()));
  if (!out.server_context) return Fail(OpensslError("new TLS context"));
  SSL_CTX* ctx = out.server_context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The context takes its own references to certificate and key, so both outlive the local
  // pointers.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(OpensslError("load certificate"));
  }
  return out;
}

}  // namespace orvane::standins::smtp
