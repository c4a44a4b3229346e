/*
 * Encrypts single values for storage and opens them again. FromKeyText fixes the key once; after
 * that Seal and Open only read it and use a fresh context per call. Seal lays nonce, ciphertext
 * and tag in one buffer and Open cuts it by the same sizes, so the two must change together. Open
 * also needs the very same place text that Seal was given.
 */
#include "internal/infra/certify/data_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "internal/infra/utils/field_cipher.h"
#include "internal/infra/utils/smtp_password_cipher.h"

namespace orvane::certify {
namespace {

constexpr size_t kDataNonceSize = 12;
constexpr size_t kDataTagSize = 16;
constexpr std::string_view kSealedMark = "v1:";

// Owns the cipher context for one call. The allocation may fail, so users test ctx before the
// first step.
struct GcmCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~GcmCtx() { EVP_CIPHER_CTX_free(ctx); }
  GcmCtx() = default;
  GcmCtx(const GcmCtx&) = delete;
  GcmCtx& operator=(const GcmCtx&) = delete;
};

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::shared_ptr<const DataCipher>> DataCipher::FromKeyText(std::string_view keyText) {
  std::string key;
  // The two forms cannot be confused: 32 bytes take 44 base64 characters, and 64 characters of
  // base64 hold at least 46 bytes.
  if (keyText.size() == 64) {
    if (auto hex = utils::HexDecode(keyText)) key = std::move(*hex);
  }
  if (key.empty()) {
    auto b64 = utils::Base64StdDecode(keyText);
    if (b64 && b64->size() == 32) key = std::move(*b64);
  }
  if (key.size() != 32) return Fail("certification data key must be 64 hex digits or the base64 of 32 bytes");
  std::shared_ptr<DataCipher> c(new DataCipher());
  std::memcpy(c->key_.data(), key.data(), key.size());
  return std::shared_ptr<const DataCipher>(std::move(c));
}

Result<std::string> DataCipher::Seal(std::string_view plain, std::string_view place) const {
  if (plain.empty()) return std::string();
  // An 18-byte plain text takes 12 + 18 + 16 = 46 bytes, which become 64 base64 characters after
  // the mark.
  std::string out(kDataNonceSize + plain.size() + kDataTagSize, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(buf, kDataNonceSize) != 1) return Fail("certification data: the random source failed");
  GcmCtx c;
  int len = 0;
  // The order matters: the update without an output buffer feeds in the place as associated data
  // and must come before the plain text, and the tag can be read only after the final step.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), buf) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, Bytes(place), static_cast<int>(place.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, buf + kDataNonceSize, &len, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, buf + kDataNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kDataTagSize, buf + kDataNonceSize + plain.size()) != 1) {
    return Fail("certification data: sealing failed");
  }
  return std::string(kSealedMark) + utils::Base64StdEncode(out);
}

Result<std::string> DataCipher::Open(std::string_view stored, std::string_view place) const {
  if (!stored.starts_with(kSealedMark)) return std::string(stored);
  auto raw = utils::Base64StdDecode(stored.substr(kSealedMark.size()));
  const Error unopened("stored certification data does not open under the configured key");
  // Checked before the subtraction below, which would wrap around for a shorter value.
  if (!raw || raw->size() < kDataNonceSize + kDataTagSize) return Fail(unopened);
  const auto* buf = Bytes(*raw);
  const size_t n = raw->size() - kDataNonceSize - kDataTagSize;
  std::string plain(n, '\0');
  GcmCtx c;
  int len = 0;
  unsigned char tag[kDataTagSize];
  std::memcpy(tag, buf + kDataNonceSize + n, kDataTagSize);
  // The tag is compared only in the final step, so plain already holds unproven bytes before it
  // and may be returned only once the whole chain has succeeded.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), buf) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, Bytes(place), static_cast<int>(place.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, buf + kDataNonceSize,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kDataTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    return Fail(unopened);
  }
  return plain;
}

}  // namespace orvane::certify
