/*
 * Pins the exact error texts and the accept or reject decisions of the text checks, plus
 * RuneCount. Tables drive the hostname and email tests and compare the whole optional, so a wrong
 * message fails as surely as a wrong verdict. One test feeds the checks repeated patterns of about
 * 100 KiB to show that they end.
 */
#include "pkg/validate/checks.h"

#include <gtest/gtest.h>

#include "pkg/validate/validate.h"

namespace orvane::validate::checks_test {
namespace {

// The 254 letters also break the 63-character limit of a part, so that row fixes which limit is
// reported first.
TEST(Checks, Hostname) {
  struct {
    std::string host;
    std::optional<std::string> want;
  } cases[] = {
      {"example.com", std::nullopt},
      {"EXAMPLE.com.", std::nullopt},
      {std::string(254, 'a'), "hostname cannot exceed 253 characters"},
      {"a..b", "hostname part must be non-empty and cannot exceed 63 characters"},
      {"", "hostname part must be non-empty and cannot exceed 63 characters"},
      {"-a.b", "hostname parts cannot begin with hyphens"},
      {"a-.b", "hostname parts cannot end with hyphens"},
      {"a_b.c", "hostname parts can only contain alphanumeric characters or hyphens, got \"_\""},
      {"caf\xc3\xa9.fr", "hostname parts can only contain alphanumeric characters or hyphens, got \"\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckHostname(c.host), c.want) << c.host;
}

// The row with 250 letters makes an address of 2 + 250 + 4 = 256 bytes, so the total limit speaks
// before the hostname check sees the overlong part.
TEST(Checks, Email) {
  struct {
    std::string address;
    std::optional<std::string> want;
  } cases[] = {
      {"a@example.com", std::nullopt},
      {"First Last <a.b@example.com>", std::nullopt},
      {"\"quoted name\" <x@example.com>", std::nullopt},
      {"", "mail: no address"},
      {"plain", "mail: missing '@' or angle-addr"},
      {"Full Name", "mail: no angle-addr"},
      {"Name <a@example.com", "mail: unclosed angle-addr"},
      {"a@example.com b@example.com", "mail: expected single address, got \"b@example.com\""},
      {std::string(65, 'l') + "@example.com", "email address local phrase cannot exceed 64 characters"},
      {"a@" + std::string(250, 'd') + ".com", "email addresses cannot exceed 254 characters"},
      {"a@-bad.com", "hostname parts cannot begin with hyphens"},
      // Not addresses, read as display names: dots anywhere in a word.
      {"a..b", "mail: missing '@' or angle-addr"},
      {".a", "mail: missing '@' or angle-addr"},
      {"a.", "mail: missing '@' or angle-addr"},
      {"a..b@example.com", "mail: missing '@' or angle-addr"},
      {"Ann .B. <ann@example.com>", std::nullopt},
      {"@example.com", "mail: missing word in phrase: mail: invalid string"},
      {"\"open", "mail: missing word in phrase: mail: unclosed quoted-string"},
      {"Ann \"open <a@example.com>", "mail: missing '@' or angle-addr"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckEmail(c.address), c.want) << c.address;
}

// Every check ends on long hostile text, in time linear in it: the runner's
// timeout is what catches a loop that stops consuming input.
TEST(Checks, LongHostileTextEnds) {
  constexpr size_t kSize = 100 * 1024;
  auto repeat = [](std::string_view unit) {
    // Whole units are appended, so a multi-byte character is never cut; a 3-byte unit ends at
    // 102402 bytes rather than 102400.
    std::string s;
    while (s.size() < kSize) s += unit;
    return s;
  };
  const std::string inputs[] = {
      repeat("."),        repeat("a."),          repeat("a.."),       repeat("\""),
      repeat("\\"),      repeat("\"\\"),        repeat("\xe5\x90\x8d"), repeat("\xf0\x9f\x98\x80."),
      repeat("a "),       repeat("\"x\" "),        repeat("<"),         repeat("a@"),
      repeat("["),        repeat("a@["),         repeat("-"),         repeat("0:"),
      repeat("\xe2\x80\xa8"), "a..b " + repeat("."), repeat("\xff"),    repeat("x<a@b.c>"),
  };
  for (const auto& input : inputs) {
    // Labels a failure by the first 12 bytes instead of 100 KiB of text.
    const std::string head = input.substr(0, 12);
    EXPECT_NE(CheckEmail(input), std::nullopt) << head;
    // Inputs fail for shape or for size: "a@" repeated leaves text after a@a, while "-" repeated
    // plus the domain parses and then exceeds 254 bytes.
    EXPECT_NE(CheckEmail(input + "@example.com"), std::nullopt) << head;
    EXPECT_NE(CheckEmail("Name <" + input + "@example.com>"), std::nullopt) << head;
    EXPECT_NE(CheckHostname(input), std::nullopt) << head;
    EXPECT_NE(CheckUuid(input), std::nullopt) << head;
    EXPECT_FALSE(IsIPv4(input)) << head;
    EXPECT_FALSE(IsIPv6(input)) << head;
    // No character takes more than 4 bytes, so the count cannot fall below a quarter of the size.
    EXPECT_GE(RuneCount(input), input.size() / 4) << head;
  }
}

TEST(Checks, UuidAndAddresses) {
  EXPECT_EQ(CheckUuid("0B6D7C5E-3a7e-4c4f-9d0f-2b8a3a8f1c11"), std::nullopt);
  // A 3 stands where the first hyphen must be, after eight digits; the next row ends in g, which
  // is no hex digit.
  EXPECT_EQ(CheckUuid("0b6d7c5e3a7e4c4f9d0f2b8a3a8f1c11"), "invalid uuid format");
  EXPECT_EQ(CheckUuid("0b6d7c5e-3a7e-4c4f-9d0f-2b8a3a8f1c1g"), "invalid uuid format");
  EXPECT_TRUE(IsIPv4("192.168.0.1"));
  EXPECT_FALSE(IsIPv4("192.168.0"));
  EXPECT_TRUE(IsIPv6("2001:db8::1"));
  EXPECT_FALSE(IsIPv6("2001:db8::g"));
  // The explicit length keeps the bytes after the NUL: 11 for the address, the NUL and the x make
  // 13. Reading it as a C string would stop at 11 and see a valid address.
  EXPECT_FALSE(IsIPv4(std::string("192.168.0.1\0x", 13)));
  EXPECT_FALSE(IsIPv6(std::string("::1\0x", 5)));
}

TEST(Checks, RuneCount) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("\xe5\x90\x8d\xe5\x89\x8d"), 2u);
  EXPECT_EQ(RuneCount("\xf0\x9f\x98\x80"), 1u);
  // Neither byte can start a sequence, so each counts as one.
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("\xe5\x90"), 2u);  // a cut sequence counts byte by byte
}

}  // namespace
}  // namespace orvane::validate::checks_test
