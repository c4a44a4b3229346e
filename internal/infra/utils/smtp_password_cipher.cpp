/*
 * Turns an SMTP password into its stored text and back. On the way in, Seal builds nonce,
 * ciphertext and tag in one buffer, and Base64StdEncode makes text of it. On the way out, the
 * base64 is undone first, then Open is tried, and the decoded bytes themselves are the answer when
 * it gives nothing. A cipher holds only its key, written once in FromKeyText before the object is
 * shared as const, and each call makes its own OpenSSL context.
 */
#include "internal/infra/utils/smtp_password_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "internal/infra/log/log.h"
#include "internal/infra/utils/field_cipher.h"
#include "pkg/base/gofmt.h"

namespace orvane::utils {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBadKey[] = "smtp password key must be 64 hex digits or the base64 of 32 bytes";

// Gives -1 for '=' too, so the decoder has to deal with padding before calling this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalAt(size_t at) { return Error(gofmt::Sprintf("illegal base64 data at input byte %d", at)); }

// Frees the OpenSSL context on every return path. Copying is deleted because two owners would free
// the same pointer. ctx is null when allocation fails, so users test it first.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

}  // namespace

std::string Base64StdEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep a byte such as 0xFF from being sign-extended where char is signed, which
    // would overwrite the bits of its neighbours.
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64StdDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  size_t bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding fills the last quantum to four characters and ends the text.
      const size_t at = i % 4;
      // One character carries six bits, less than a byte, so '=' can only stand third or fourth in
      // a quantum. In "Zm9vY===" the first '=' is at 5, and 5 % 4 = 1, so byte 5 is reported.
      if (at < 2) return Fail(IllegalAt(i));
      const size_t pads = 4 - at;
      for (size_t p = 1; p < pads; ++p) {
        if (i + p >= text.size() || text[i + p] != '=') return Fail(IllegalAt(i + p));
      }
      if (i + pads != text.size()) return Fail(IllegalAt(i + pads));
      return out;
    }
    const int v = Base64Value(text[i]);
    if (v < 0) return Fail(IllegalAt(i));
    // Only the low `bits` bits still matter; older ones shift out of the top. For "Zm", 25 and 38
    // give 0x666 with 12 bits, and dropping 4 leaves 0x66, 'f'.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (text.size() % 4 != 0) return Fail(IllegalAt(text.size()));
  return out;
}

Result<std::shared_ptr<const SmtpPasswordCipher>> SmtpPasswordCipher::FromKeyText(std::string_view keyText) {
  std::string key;
  // Text of 64 characters that is not hex still falls through to base64, but that length decodes
  // to 46 to 48 bytes, so it is refused there.
  if (keyText.size() == 64) {
    auto hex = HexDecode(keyText);
    if (hex) key = std::move(*hex);
  }
  if (key.empty()) {
    auto b64 = Base64StdDecode(keyText);
    if (b64 && b64->size() == 32) key = std::move(*b64);
  }
  if (key.size() != 32) return Fail(kBadKey);
  std::shared_ptr<SmtpPasswordCipher> c(new SmtpPasswordCipher());
  std::memcpy(c->key_.data(), key.data(), key.size());
  return std::shared_ptr<const SmtpPasswordCipher>(std::move(c));
}

Result<std::string> SmtpPasswordCipher::Seal(std::string_view plain) const {
  unsigned char nonce[kNonceSize];
  // GCM loses its protection when a nonce repeats under one key, so a failed random source has to
  // end the call before anything is encrypted.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Fail("smtp password: the random source failed");
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  std::memcpy(out.data(), nonce, kNonceSize);
  auto* body = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);
  CipherCtx c;
  int n = 0, tail = 0;
  // The order matters: the tag exists only once EVP_EncryptFinal_ex has run. GCM ciphertext is as
  // long as the plaintext, so the tag belongs at body + plain.size().
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, body + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    return Fail("smtp password: encryption failed");
  }
  return Base64StdEncode(out);
}

std::optional<std::string> SmtpPasswordCipher::Open(std::string_view sealed) const {
  // Keeps the subtraction below from wrapping; exactly 28 bytes passes and leaves an empty
  // ciphertext.
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t size = sealed.size() - kNonceSize - kTagSize;
  const auto* body = nonce + kNonceSize;
  // A copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(sealed.substr(kNonceSize + size));
  std::string out(size, '\0');
  CipherCtx c;
  int n = 0, tail = 0;
  // EVP_DecryptUpdate fills `out` before anything is authenticated. Only EVP_DecryptFinal_ex
  // compares the tag, which must be set by then, so `out` may be returned only after the whole
  // chain succeeds.
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n, body, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return std::nullopt;
  }
  return out;
}

std::shared_ptr<const SmtpPasswordCipher> SmtpPasswordCipherFromEnvironment(const SmtpKeyLookup& lookup) {
  std::string text;
  // A given lookup replaces getenv entirely; when it finds nothing, the process environment is not
  // consulted.
  if (lookup) {
    text = lookup(kSmtpPasswordKeyEnv).value_or("");
  } else if (const char* v = std::getenv(kSmtpPasswordKeyEnv)) {
    text = v;
  }
  if (text.empty()) {
    log::Warnf("%s is not set: SMTP passwords cannot be stored", kSmtpPasswordKeyEnv);
    return nullptr;
  }
  auto cipher = SmtpPasswordCipher::FromKeyText(text);
  if (!cipher) {
    // The logged reason is FromKeyText's fixed message, so the key text stays out of the log.
    log::Warnf("%s is not usable (%s): SMTP passwords cannot be stored", kSmtpPasswordKeyEnv, cipher.error());
    return nullptr;
  }
  return *cipher;
}

Result<std::string> EncodeSmtpPassword(const SmtpPasswordCipher* cipher, std::string_view plain) {
  // Tested before the cipher, so an empty password succeeds even without a key.
  if (plain.empty()) return std::string();
  if (cipher == nullptr) return Fail("smtp password key is not configured");
  return cipher->Seal(plain);
}

Result<std::string> DecodeSmtpPassword(const SmtpPasswordCipher* cipher, std::string_view stored) {
  if (stored.empty()) return std::string();
  auto bytes = Base64StdDecode(stored);
  if (!bytes) return Fail(bytes.error());
  if (cipher != nullptr) {
    if (auto plain = cipher->Open(*bytes)) return std::move(*plain);
  }
  return std::move(*bytes);
}

}  // namespace orvane::utils
