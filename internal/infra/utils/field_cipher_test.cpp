/*
 * Checks the field cipher by sealing texts with Encrypt and opening them with Decrypt, so both
 * directions must agree on key, nonce and tag position. Refusals are compared by their exact error
 * text. The last test goes through the process-wide slot and leaves it empty.
 */
#include "internal/infra/utils/field_cipher.h"

#include <gtest/gtest.h>

namespace orvane::utils {
namespace field_cipher_test {
namespace {

TEST(FieldCipher, OpensWhatTheConsoleSeals) {
  auto cipher = *FieldCipher::Create("s3cret");
  auto sealed = cipher->Encrypt("P@ssw0rd");
  ASSERT_TRUE(sealed);
  // 8 bytes of ciphertext and 16 of tag, at two hex digits a byte: 48.
  EXPECT_EQ(sealed->size(), (8 + 16) * 2u);
  EXPECT_EQ(*cipher->Decrypt(*sealed), "P@ssw0rd");

  std::string upper = *sealed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*cipher->Decrypt(upper), "P@ssw0rd");
  // An empty text seals to the bare tag, the shortest input that Decrypt can open.
  EXPECT_EQ(*cipher->Decrypt(*cipher->Encrypt("")), "");
}

TEST(FieldCipher, RefusesBadHexAndUnauthenticatedText) {
  auto cipher = *FieldCipher::Create("s3cret");
  std::string sealed = *cipher->Encrypt("P@ssw0rd");
  std::string altered = sealed;
  // Swaps in another valid hex digit, so decoding still succeeds and the refusal has to come from
  // the tag check.
  altered[0] = altered[0] == '0' ? '1' : '0';
  auto other_key = *FieldCipher::Create("other!");
  // The same pass phrase derives the same key, which leaves the nonce as the difference under
  // test.
  auto other_nonce = *FieldCipher::Create("s3cret", "0102030405060708090a0b0c");
  struct Case {
    const char* name;
    std::shared_ptr<const FieldCipher> cipher;
    std::string text;
    const char* error;
  } cases[] = {
      {"odd digits", cipher, "abc", "encoding/hex: odd length hex string"},
      {"not hex", cipher, "zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"shorter than the tag", cipher, "00112233", "chacha20poly1305: message authentication failed"},
      {"altered", cipher, altered, "chacha20poly1305: message authentication failed"},
      {"wrong key", other_key, sealed, "chacha20poly1305: message authentication failed"},
      {"wrong nonce", other_nonce, sealed, "chacha20poly1305: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = c.cipher->Decrypt(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

TEST(FieldCipher, SettingsAndTheProcessCipher) {
  EXPECT_FALSE(FieldCipher::Create(""));
  // "0011" decodes but gives 2 bytes instead of 12; the next nonce already fails in HexDecode.
  EXPECT_FALSE(FieldCipher::Create("x", "0011"));
  EXPECT_FALSE(FieldCipher::Create("x", "zz0000000000000000000000"));

  SetFieldCipher(nullptr);
  EXPECT_EQ(ChaCha20Decrypt("00").error().text(), "field cipher is not configured");
  auto cipher = *FieldCipher::Create("s3cret");
  SetFieldCipher(cipher);
  EXPECT_EQ(*ChaCha20Decrypt(*cipher->Encrypt("pw")), "pw");
  // The slot outlives this test, so it is emptied for whatever runs later in the process.
  SetFieldCipher(nullptr);
}

}  // namespace
}  // namespace field_cipher_test
}  // namespace orvane::utils
