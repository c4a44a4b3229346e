/*
 * Exercises the base64 codec, the key parser, the stored form of passwords and the key lookup
 * through their public functions. CipherOf turns fixed key texts into ciphers, and passwords then
 * go through EncodeSmtpPassword and DecodeSmtpPassword. Because the nonce is random, sealed text
 * is never compared with a constant; lengths, round trips and differences are checked instead. The
 * lookup test passes its own function, so it does not depend on the process environment.
 */
#include "internal/infra/utils/smtp_password_cipher.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/infra/log/capture_stderr.h"
#include "internal/infra/utils/field_cipher.h"

namespace orvane::utils {
namespace smtp_password_cipher_test {
namespace {

constexpr char kHexKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Differs from kHexKey in the first byte only, so one changed key byte has to be enough to stop a
// value from opening.
constexpr char kOtherHexKey[] = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Uses EXPECT because gtest's ASSERT macros need a function returning void; a refused key is
// recorded as a failure and gives null.
std::shared_ptr<const SmtpPasswordCipher> CipherOf(const char* text) {
  auto c = SmtpPasswordCipher::FromKeyText(text);
  EXPECT_TRUE(c) << text;
  return c ? *c : nullptr;
}

TEST(Base64Std, RoundTripsAndRefusesMalformedText) {
  // The lengths cover every remainder modulo three, and so each form of padding. The last string
  // needs its explicit length, since it begins with a NUL.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\0\xff\xfe", 3)}) {
    auto back = Base64StdDecode(Base64StdEncode(bytes));
    ASSERT_TRUE(back) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(Base64StdEncode("foob"), "Zm9vYg==");
  // These 16 bits split into 62, 63 and 60, so both '+' and '/' appear.
  EXPECT_EQ(Base64StdEncode("\xfb\xff"), "+/8=");

  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"Zm9vYg", "illegal base64 data at input byte 6"},      // padding missing
      {"Zm9vY===", "illegal base64 data at input byte 5"},    // padding too long
      {"Zm9=vYg=", "illegal base64 data at input byte 4"},    // padding in the middle
      {"Zm9v\nYg==", "illegal base64 data at input byte 4"},  // no line breaks
      {"Zm9v-_==", "illegal base64 data at input byte 4"},    // the URL alphabet
      {"=", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : bad) {
    auto r = Base64StdDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(SmtpPasswordKey, HexOrBase64Of32BytesOnly) {
  // 32 bytes encode to 44 characters, so this key never enters the 64-character hex branch.
  const std::string b64 = Base64StdEncode(std::string(32, '\x07'));
  for (std::string good : {std::string(kHexKey), std::string("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"), b64}) {
    EXPECT_TRUE(SmtpPasswordCipher::FromKeyText(good)) << good;
  }
  // The 31-byte and 33-byte keys also encode to 44 characters, as a good one does, so only the
  // decoded size gives them away. The 64 letters 'g' enter the hex branch and fail both readings.
  for (std::string bad : {std::string(""), std::string(kHexKey).substr(2), std::string(kHexKey) + "00",
                          std::string(64, 'g'), Base64StdEncode(std::string(31, 'x')),
                          Base64StdEncode(std::string(33, 'x')), std::string("correct horse battery staple")}) {
    auto r = SmtpPasswordCipher::FromKeyText(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "smtp password key must be 64 hex digits or the base64 of 32 bytes");
  }
}

TEST(SmtpPassword, RoundTripUnderTheKeyWithAFreshNoncePerPassword) {
  auto key = CipherOf(kHexKey);
  std::set<std::string> forms;
  for (std::string plain : {std::string("s3cret!"), std::string("pässwörd with spaces"), std::string(300, 'p')}) {
    auto stored = EncodeSmtpPassword(key.get(), plain);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->find(plain), std::string::npos);
    // nonce, cipher text and tag, in base64
    auto raw = Base64StdDecode(*stored);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
    auto back = DecodeSmtpPassword(key.get(), *stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
    forms.insert(*stored);
  }
  auto again = EncodeSmtpPassword(key.get(), "s3cret!");
  ASSERT_TRUE(again);
  // The set already holds the first sealing of this password, so a fixed nonce would be caught
  // here.
  EXPECT_FALSE(forms.contains(*again)) << "the same password must not give the same stored form";

  // Only the 32 key bytes count, not how they were spelled: a value sealed under the hex text
  // opens under the base64 text.
  auto same_key_in_base64 = CipherOf(Base64StdEncode(*HexDecode(kHexKey)).c_str());
  EXPECT_EQ(DecodeSmtpPassword(same_key_in_base64.get(), *again).value(), "s3cret!");
}

TEST(SmtpPassword, EmptyStaysEmptyWithOrWithoutAKey) {
  auto key = CipherOf(kHexKey);
  // The cast gives both list elements one type; a bare nullptr would stop the type deduction.
  for (const SmtpPasswordCipher* c : {key.get(), static_cast<const SmtpPasswordCipher*>(nullptr)}) {
    EXPECT_EQ(EncodeSmtpPassword(c, "").value(), "");
    EXPECT_EQ(DecodeSmtpPassword(c, "").value(), "");
  }
}

TEST(SmtpPassword, WithoutAKeyStoringIsRefusedAndTheOlderFormStillReads) {
  auto r = EncodeSmtpPassword(nullptr, "hunter2-mail");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "smtp password key is not configured");

  // The older stored form: the plain password in base64.
  const std::string legacy = Base64StdEncode("hunter2-mail");
  EXPECT_EQ(DecodeSmtpPassword(nullptr, legacy).value(), "hunter2-mail");
  auto key = CipherOf(kHexKey);
  // The decoded password has 12 bytes, fewer than the 28 Open needs, so it comes back without any
  // decryption being tried.
  EXPECT_EQ(DecodeSmtpPassword(key.get(), legacy).value(), "hunter2-mail");
}

TEST(SmtpPassword, UnderAnotherKeyASealedValueReadsAsTheOlderFormNotAsThePassword) {
  // The temporary cipher lives until the end of the statement, long enough for the raw pointer
  // taken from it.
  auto stored = EncodeSmtpPassword(CipherOf(kHexKey).get(), "top-secret").value();
  auto other = DecodeSmtpPassword(CipherOf(kOtherHexKey).get(), stored);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, "top-secret");
  // All 12 + 10 + 16 = 38 decoded bytes come back, nonce and tag included.
  EXPECT_EQ(*other, Base64StdDecode(stored).value());

  // A tampered value does not open either.
  auto raw = Base64StdDecode(stored).value();
  // Bytes 0 to 11 are the nonce, so index 14 is the third ciphertext byte; flipping one bit there
  // makes the tag check fail.
  raw[14] ^= 0x01;
  EXPECT_EQ(DecodeSmtpPassword(CipherOf(kHexKey).get(), Base64StdEncode(raw)).value(), raw);
}

TEST(SmtpPassword, DecodingTextThatIsNotBase64Fails) {
  auto r = DecodeSmtpPassword(CipherOf(kHexKey).get(), "not base64!");
  ASSERT_FALSE(r);
  // The space at index 3 is the first character outside the alphabet.
  EXPECT_EQ(r.error().text(), "illegal base64 data at input byte 3");
}

TEST(SmtpPasswordKeySetting, UnsetOrMalformedCountsAsNoKeyWithAWarningThatHidesTheValue) {
  struct Case {
    std::optional<std::string> value;
    bool usable;
    const char* warning;
  } cases[] = {
      {std::nullopt, false, "ORVANE_SMTP_PASSWORD_KEY is not set"},
      {"", false, "ORVANE_SMTP_PASSWORD_KEY is not set"},
      {"my-weak-key-text", false, "ORVANE_SMTP_PASSWORD_KEY is not usable"},
      {kHexKey, true, nullptr},
  };
  for (const auto& c : cases) {
    log::testing::CaptureStderr captured;
    auto cipher = SmtpPasswordCipherFromEnvironment([&](const char* name) -> std::optional<std::string> {
      EXPECT_STREQ(name, "ORVANE_SMTP_PASSWORD_KEY");
      return c.value;
    });
    captured.Restore();
    EXPECT_EQ(cipher != nullptr, c.usable) << c.value.value_or("<unset>");
    if (c.warning) {
      EXPECT_NE(captured.Text().find(c.warning), std::string::npos) << captured.Text();
      // An empty value is skipped because find("") matches at position 0, which would fail the
      // check below.
      if (c.value && !c.value->empty()) {
        EXPECT_EQ(captured.Text().find(*c.value), std::string::npos);
      }
    } else {
      EXPECT_EQ(captured.Text(), "");
    }
  }
}

}  // namespace
}  // namespace smtp_password_cipher_test
}  // namespace orvane::utils
