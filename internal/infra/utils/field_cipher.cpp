/*
 * Converts between hex text and bytes, and on top of that opens and seals texts with
 * ChaCha20-Poly1305. Create checks the settings and derives the key, then hands the cipher out as
 * a pointer to const, so key and nonce stay as set. Decrypt goes from hex to bytes to plain text
 * and Encrypt the other way, both with the tag placed after the ciphertext. ChaCha20Decrypt works
 * through one process-wide slot, which SetFieldCipher has to fill first.
 */
#include "internal/infra/utils/field_cipher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>

#include "pkg/base/gofmt.h"
#include "pkg/base/hex.h"

namespace orvane::utils {
namespace {

constexpr size_t kTagSize = 16;
// Shared by input shorter than the tag and by a failure of any OpenSSL step in Decrypt, so the
// text does not tell these cases apart.
const char* const kAuthFailed = "chacha20poly1305: message authentication failed";

// The error of a byte that is not a hex digit, naming it as U+XXXX 'c'.
Error InvalidByte(char c) {
  // Without the unsigned cast a byte from 0x80 up could be negative and print as a long
  // sign-extended number; with it 0xE9 gives U+00E9. Only printable ASCII is quoted as well.
  auto b = static_cast<unsigned char>(c);
  std::string name = gofmt::Sprintf("U+%04X", static_cast<unsigned>(b));
  if (b >= 0x20 && b < 0x7F) name += gofmt::Sprintf(" '%s'", std::string(1, c));
  return Error("encoding/hex: invalid byte: " + name);
}

// The static is built on first use, so the slot exists even if another static initializer reaches
// it first. The atomic pointer lets one thread replace the cipher while others load it.
std::atomic<std::shared_ptr<const FieldCipher>>& Installed() {
  static std::atomic<std::shared_ptr<const FieldCipher>> cipher;
  return cipher;
}

// Frees the context on every return path. The allocation can fail, so users test ctx for null
// before the first call on it.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Comparing i + 1 with the size avoids size() - 1, which would wrap around for an empty text;
  // that decodes to no bytes.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail(InvalidByte(hi < 0 ? text[i] : text[i + 1]));
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  if (text.size() % 2 == 1) {
    // The unpaired last character is checked before the length is reported: "abz" names the z,
    // while "abc" gives the odd-length error.
    if (HexDigitValue(text.back()) < 0) return Fail(InvalidByte(text.back()));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // An unsigned byte keeps b >> 4 within 0 to 15, the range of the table: 0xAF gives 10 and 15,
  // "af".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

Result<std::shared_ptr<const FieldCipher>> FieldCipher::Create(std::string_view pass_phrase, std::string_view nonce_hex) {
  if (pass_phrase.empty()) return Fail("field cipher: the pass phrase is not set");
  auto nonce = HexDecode(nonce_hex);
  // The size is in decoded bytes. It must equal the length of nonce_, since the copy below has no
  // bound of its own.
  if (!nonce || nonce->size() != 12) return Fail("field cipher: the nonce must be 24 hex digits");
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<FieldCipher> c(new FieldCipher());
  SHA256(reinterpret_cast<const unsigned char*>(pass_phrase.data()), pass_phrase.size(), c->key_.data());
  std::copy(nonce->begin(), nonce->end(), c->nonce_.begin());
  return std::shared_ptr<const FieldCipher>(std::move(c));
}

Result<std::string> FieldCipher::Decrypt(std::string_view ciphertext) const {
  auto bytes = HexDecode(ciphertext);
  if (!bytes) return Fail(bytes.error());
  // Keeps the unsigned subtraction below from wrapping. Exactly 16 bytes pass: that is a sealed
  // empty text, with a body of 0.
  if (bytes->size() < kTagSize) return Fail(kAuthFailed);
  const size_t body = bytes->size() - kTagSize;
  // A cipher instance of its own for every call, with a copy of the key.
  std::array<unsigned char, 32> key = key_;
  CipherCtx c;
  std::string plain(body, '\0');
  int len = 0, tail = 0;
  auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
  // The chain stops at the first step that fails, and its order matters: the cipher is chosen
  // before the nonce length, the length before key and nonce, and the tag is set before the final
  // call compares it. The update step writes plain text before that comparison, so plain may be
  // returned only when ok is true.
  bool ok = c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce_.data()) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<unsigned char*>(in + body)) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  // Comes before the test of ok so that the key copy is wiped on failure too.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return Fail(kAuthFailed);
  plain.resize(static_cast<size_t>(len + tail));
  return plain;
}

Result<std::string> FieldCipher::Encrypt(std::string_view plaintext) const {
  CipherCtx c;
  std::string out(plaintext.size() + kTagSize, '\0');
  int len = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The tag can be read only after the final step. The ciphertext is as long as the plain text, so
  // the tag starts at plaintext.size(): 8 bytes of text give 24 bytes, or 48 hex digits.
  bool ok = c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), nonce_.data()) == 1 &&
            EVP_EncryptUpdate(c.ctx, o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, o + len, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, o + plaintext.size()) == 1;
  if (!ok) return Fail("chacha20poly1305: encryption failed");
  return HexEncode(out);
}

Result<std::string> ChaCha20Decrypt(std::string_view ciphertext) {
  // The loaded pointer shares ownership, so the cipher lives through this call even if
  // SetFieldCipher replaces it meanwhile.
  auto cipher = Installed().load();
  if (!cipher) return Fail("field cipher is not configured");
  return cipher->Decrypt(ciphertext);
}

// A null pointer empties the slot, after which ChaCha20Decrypt fails.
void SetFieldCipher(std::shared_ptr<const FieldCipher> cipher) { Installed().store(std::move(cipher)); }

}  // namespace orvane::utils
