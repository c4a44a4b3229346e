#include "pkg/validate/checks.h"

#include <gtest/gtest.h>

#include "pkg/validate/validate.h"

namespace orvane::validate::checks_test {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(CheckEmail(c.address), c.want) << c.address;
}

TEST(Checks, UuidAndAddresses) {
  EXPECT_EQ(CheckUuid("0B6D7C5E-3a7e-4c4f-9d0f-2b8a3a8f1c11"), std::nullopt);
  EXPECT_EQ(CheckUuid("0b6d7c5e3a7e4c4f9d0f2b8a3a8f1c11"), "invalid uuid format");
  EXPECT_EQ(CheckUuid("0b6d7c5e-3a7e-4c4f-9d0f-2b8a3a8f1c1g"), "invalid uuid format");
  EXPECT_TRUE(IsIPv4("192.168.0.1"));
  EXPECT_FALSE(IsIPv4("192.168.0"));
  EXPECT_TRUE(IsIPv6("2001:db8::1"));
  EXPECT_FALSE(IsIPv6("2001:db8::g"));
}

TEST(Checks, RuneCount) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("\xe5\x90\x8d\xe5\x89\x8d"), 2u);
  EXPECT_EQ(RuneCount("\xf0\x9f\x98\x80"), 1u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("\xe5\x90"), 2u);  // a cut sequence counts byte by byte
}

}  // namespace
}  // namespace orvane::validate::checks_test
