// The target check: which addresses are refused, the allow-list by name and
// by block, the pin that keeps the connection on the checked address.
#include "internal/infra/netguard/target_guard.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::netguard {
namespace target_guard_test {
namespace {

// A resolver over a fixed table.
TargetGuard::Resolver Table(std::map<std::string, std::vector<std::string>> names) {
  // The table is captured by value because the resolver outlives this call. A host that is not
  // listed fails with a plain error, as a failed system lookup does.
  return [names](const std::string& host) -> Result<std::vector<IPAddress>> {
    auto it = names.find(host);
    if (it == names.end()) return Fail("lookup " + host + ": no such host");
    std::vector<IPAddress> out;
    // Table entries must be valid address literals, since the result of Parse is used directly.
    for (const auto& a : it->second) out.push_back(*IPAddress::Parse(a));
    return out;
  };
}

TEST(TargetGuardTest, NonPublicAddressesAreRefused) {
  struct Case {
    const char* address;
    const char* kind;  // nullptr: public
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback"},   {"127.9.9.9", "loopback"},     {"10.1.2.3", "private"},
      {"172.16.0.1", "private"},   {"172.31.255.255", "private"}, {"192.168.1.1", "private"},
      {"169.254.169.254", "link-local"}, {"0.0.0.0", "unspecified"}, {"100.64.0.1", "shared (carrier-grade NAT)"},
      {"224.0.0.1", "multicast"},  {"255.255.255.255", "reserved"}, {"::1", "loopback"},
      {"::", "unspecified"},       {"fe80::1", "link-local"},     {"fd12::1", "private"},
      {"ff02::1", "multicast"},    {"::ffff:127.0.0.1", "loopback"}, {"::ffff:10.0.0.1", "private"},
      {"64:ff9b::a00:1", "private"}, {"::7f00:1", "reserved (IPv4-compatible)"},
      {"8.8.8.8", nullptr},        {"172.32.0.1", nullptr},        {"2001:4860:4860::8888", nullptr},
      {"100.128.0.1", nullptr},    {"64:ff9b::808:808", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IPAddress::Parse(c.address);
    ASSERT_TRUE(a) << c.address;
    auto kind = NonPublicKind(*a);
    if (c.kind) {
      // The fallback text makes an address wrongly taken for public fail with a readable
      // comparison.
      EXPECT_EQ(kind.value_or("public"), c.kind) << c.address;
    } else {
      EXPECT_FALSE(kind) << c.address << ": " << *kind;
    }
  }
}

TEST(TargetGuardTest, ChecksResolvedNamesAndPinsTheCheckedAddress) {
  TargetGuard guard({}, Table({{"public.example", {"93.184.216.34"}},
                               {"inside.example", {"10.0.0.5"}},
                               {"mixed.example", {"127.0.0.1", "93.184.216.35"}},
                               {"six.example", {"2606:2800:220:1::1"}}}));
  auto ok = guard.Check("https://public.example/hook?a=1");
  ASSERT_TRUE(ok) << ok.error().text();
  // The URL names no port, so 443 comes from the https scheme.
  EXPECT_EQ(ok->pin, "public.example:443:93.184.216.34");
  // A name with a public address among others goes to that one.
  auto mixed = guard.Check("http://mixed.example:8080/");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->pin, "mixed.example:8080:93.184.216.35");
  auto six = guard.Check("http://six.example/");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->pin, "six.example:80:[2606:2800:220:1::1]");

  struct Refused {
    const char* url;
    const char* text;
  };
  const Refused refused[] = {
      {"http://inside.example/", "inside.example resolves to 10.0.0.5, a private address"},
      {"http://127.0.0.1:9/", "127.0.0.1, a loopback address"},
      {"http://[::1]/", "::1, a loopback address"},
      {"http://0x7f000001/", "loopback"},
      {"http://169.254.169.254/latest/meta-data", "link-local"},
      {"ftp://public.example/", "unsupported scheme"},
      {"not a url", ""},
  };
  for (const auto& r : refused) {
    auto got = guard.Check(r.url);
    ASSERT_FALSE(got) << r.url;
    // The text alone is not enough: callers decide by IsRefusal whether to retry, so bad schemes
    // and unparsable URLs must count as refusals too.
    EXPECT_TRUE(TargetGuard::IsRefusal(got.error())) << r.url << ": " << got.error().text();
    EXPECT_NE(got.error().text().find(r.text), std::string::npos) << got.error().text();
  }
  // A failed lookup is not a refusal: it is worth trying again.
  auto unknown = guard.Check("http://nowhere.example/");
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(TargetGuard::IsRefusal(unknown.error()));
}

TEST(TargetGuardTest, AllowListByNameAndBlock) {
  // The last two entries are malformed, one having no address before the slash and the other no
  // number after it; the constructor must skip them and keep the rest.
  TargetGuard guard({"Receiver.Internal", "10.20.0.0/16", "127.0.0.1", "fd00::/8", "bad/99", "10.0.0.0/x"},
                    Table({{"receiver.internal", {"192.168.7.7"}}, {"other.internal", {"192.168.7.8"}}}));
  // Entry and URL differ in case. The table is searched exactly, so the host must also reach the
  // resolver in lower case.
  EXPECT_TRUE(guard.Check("http://RECEIVER.internal/"));
  EXPECT_FALSE(guard.Check("http://other.internal/"));
  EXPECT_TRUE(guard.Check("http://10.20.3.4/"));
  // The /16 fixes the first two IPv4 bytes, so 10.21 is outside.
  EXPECT_FALSE(guard.Check("http://10.21.3.4/"));
  EXPECT_TRUE(guard.Check("http://127.0.0.1:8080/"));
  // An entry without a prefix length covers that single address, not its whole block.
  EXPECT_FALSE(guard.Check("http://127.0.0.2/"));
  EXPECT_TRUE(guard.Check("http://[fd00::1]/"));
  EXPECT_FALSE(guard.Check("http://[fe80::1]/"));
  // The pin of an address literal is empty: nothing to resolve.
  EXPECT_EQ(guard.Check("http://10.20.3.4/")->pin, "");
}

// Where another server resolves the name again (and may pick any address it
// gives), one public address among private ones is not enough.
TEST(TargetGuardTest, EveryAddressMustPassWhenTheFetchIsNotPinned) {
  TargetGuard guard({"10.20.0.0/16"},
                    Table({{"mixed.example", {"93.184.216.35", "127.0.0.1"}},
                           {"public.example", {"93.184.216.34", "2606:2800:220:1::1"}},
                           {"allowed.example", {"93.184.216.34", "10.20.0.9"}},
                           {"empty.example", {}}}),
                    "fromUrl");
  constexpr auto kEvery = TargetGuard::Need::kEveryAddress;
  EXPECT_TRUE(guard.Check("http://mixed.example/"));  // a pinned request goes to the public one
  // The public address comes first here, so this also shows that the check does not stop at it.
  auto mixed = guard.Check("http://mixed.example/", kEvery);
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(TargetGuard::IsRefusal(mixed.error()));
  EXPECT_EQ(mixed.error().text(),
            "fromUrl refused: mixed.example resolves to 127.0.0.1, a loopback address (allow it in "
            "webhook.allowedHosts)");
  EXPECT_TRUE(guard.Check("https://public.example/", kEvery));
  EXPECT_TRUE(guard.Check("https://allowed.example/", kEvery));
  // A lookup that works but gives no address is final, unlike a failed one.
  auto empty = guard.Check("http://empty.example/", kEvery);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(TargetGuard::IsRefusal(empty.error()));
  auto scheme = guard.Check("gopher://public.example/", kEvery);
  ASSERT_FALSE(scheme);
  // The scheme is judged before the lookup, so the text names no address.
  EXPECT_EQ(scheme.error().text(), "fromUrl refused: unsupported scheme \"gopher\"");
}

}  // namespace
}  // namespace target_guard_test
}  // namespace orvane::netguard
