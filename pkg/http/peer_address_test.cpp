/*
 * Checks address parsing, block matching and the choice of client address, each with tables of
 * inputs and expected results. The tables pair accepted forms with near misses, so that loosening
 * a parser or a prefix comparison fails a named input. No socket is opened: PeerHost and
 * PeerAddress are not exercised here, and peers are given as text.
 */
#include "pkg/http/peer_address.h"

#include <gtest/gtest.h>

namespace orvane::http {
namespace {

TEST(CanonicalIPTest, AddressFormsAndGarbage) {
  const struct {
    const char* text;
    const char* want;  // nullptr: not an address
  } cases[] = {
      {"10.0.0.7", "10.0.0.7"},
      {" 10.0.0.7\t", "10.0.0.7"},
      {"10.0.0.7:8080", "10.0.0.7"},
      {"2001:DB8::0001", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"::ffff:192.0.2.5", "192.0.2.5"},
      {"[::ffff:192.0.2.5]:1", "192.0.2.5"},
      {"::1", "::1"},
      {"", nullptr},
      {"unknown", nullptr},
      {"example.com", nullptr},
      {"10.0.0", nullptr},
      {"010.0.0.7", nullptr},
      {"10.0.0.7:", nullptr},
      {"10.0.0.7:65536", nullptr},
      {"10.0.0.7:80x", nullptr},
      {"[10.0.0.7]", nullptr},
      {"[2001:db8::1", nullptr},
      {"[2001:db8::1]x", nullptr},
      {"fe80::1%eth0", nullptr},
      {"10.0.0.7 10.0.0.8", nullptr},
      {"1.2.3.4\r\n", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CanonicalIP(c.text);
    // The null case is split off first, since comparing a string with a null pointer is undefined.
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text << " -> " << got.value_or("");
    } else {
      // The fallback "(none)" turns a wrongly refused address into an ordinary mismatch in the
      // output.
      EXPECT_EQ(got.value_or("(none)"), c.want) << c.text;
    }
  }
  // A hundred characters exceed the 64-byte text limit, so this is refused by length before
  // anything is copied into the fixed buffer.
  EXPECT_FALSE(CanonicalIP(std::string(100, '1')));
}

TEST(AddressSetTest, BlocksMatchTheirAddressesOnly) {
  // The entries cover a whole-byte prefix, a lone address, an IPv6 block with blanks around it, a
  // prefix ending inside a byte, and a mapped block whose /120 becomes 120 - 96 = 24 IPv4 bits.
  auto set = AddressSet::Parse({"10.0.0.0/8", "192.0.2.7", " 2001:db8::/32 ", "172.16.0.0/12", "::ffff:198.51.100.0/120"});
  ASSERT_TRUE(set) << set.error().text();
  for (const char* in : {"10.0.0.1", "10.255.255.255", "192.0.2.7", "2001:db8::1", "2001:db8:ffff::", "172.31.0.1",
                         "::ffff:10.1.2.3", "198.51.100.200"}) {
    EXPECT_TRUE(set->Contains(in)) << in;
  }
  for (const char* out : {"11.0.0.1", "192.0.2.8", "2001:db9::1", "172.32.0.1", "::a00:1", "198.51.101.1", "garbage",
                          ""}) {
    EXPECT_FALSE(set->Contains(out)) << out;
  }
  // With zero bits no byte is compared and the family check alone decides.
  auto all = AddressSet::Parse({"0.0.0.0/0"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains("203.0.113.1"));
  EXPECT_FALSE(all->Contains("::1")) << "an IPv4 block holds no IPv6 address";
  EXPECT_TRUE(AddressSet().empty());

  for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/8x", "proxy.example", "10.0.0.1:80",
                          "[::1]", "::ffff:10.0.0.0/64", ""}) {
    // The valid entry in front shows that the error names the entry at fault and not merely the
    // first in the list.
    auto r = AddressSet::Parse({"10.0.0.1", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find(std::string("\"") + bad + "\""), std::string::npos) << r.error().text();
  }
}

TEST(ClientAddressTest, ForwardedAddressesAreBelievedOnlyFromListedProxies) {
  // The peer 2001:db8:2::5 used below falls outside this /48, so it stands for an ordinary IPv6
  // client.
  auto proxies = AddressSet::Parse({"10.0.0.0/8", "2001:db8:1::/48"});
  ASSERT_TRUE(proxies);
  using V = std::vector<std::string>;
  // Header values are listed in the order received, so the last entry of the last value is the hop
  // nearest the server.
  const struct {
    const char* name;
    const char* peer;
    V forwarded_for, real_ip;
    const char* want;
  } cases[] = {
      {"no headers", "198.51.100.1:4000", {}, {}, "198.51.100.1"},
      {"a client that is no proxy", "198.51.100.1:4000", {"203.0.113.9"}, {"203.0.113.8"}, "198.51.100.1"},
      {"a client's IPv6 peer", "[2001:db8:2::5]:9", {"203.0.113.9"}, {}, "2001:db8:2::5"},
      {"a proxy forwarding", "10.0.0.2:4000", {"203.0.113.9"}, {}, "203.0.113.9"},
      {"a proxy with blanks and a port", "10.0.0.2", {" 203.0.113.9:5555 "}, {}, "203.0.113.9"},
      {"a forged inner address", "10.0.0.2", {"1.1.1.1, 203.0.113.9"}, {}, "203.0.113.9"},
      {"a chain of proxies", "10.0.0.2", {"1.1.1.1, 203.0.113.9, 10.9.9.9, 10.0.0.3"}, {}, "203.0.113.9"},
      {"the chain over several header lines", "10.0.0.2", {"1.1.1.1, 203.0.113.9", "10.0.0.3"}, {}, "203.0.113.9"},
      {"a client posing as a proxy", "10.0.0.2", {"10.0.0.99"}, {}, "10.0.0.99"},
      {"garbage appended by the proxy", "10.0.0.2", {"203.0.113.9, nonsense"}, {}, "10.0.0.2"},
      {"garbage behind a proxy hop", "10.0.0.2", {"203.0.113.9, <script>, 10.0.0.3"}, {}, "10.0.0.3"},
      {"garbage left of the client", "10.0.0.2", {"x, y, 203.0.113.9"}, {}, "203.0.113.9"},
      {"empty list entries", "10.0.0.2", {" , 203.0.113.9,,"}, {}, "203.0.113.9"},
      {"only empty entries, then X-Real-Ip", "10.0.0.2", {" , "}, {"203.0.113.4"}, "203.0.113.4"},
      {"IPv6 bare, bracketed, with a port", "[2001:db8:1::1]:1", {"2001:DB8::7, [2001:db8:1::2]:80"}, {}, "2001:db8::7"},
      {"an IPv4-mapped peer and entry", "[::ffff:10.0.0.2]:5", {"::ffff:203.0.113.9"}, {}, "203.0.113.9"},
      {"X-Real-Ip from a proxy", "10.0.0.2", {}, {"203.0.113.4"}, "203.0.113.4"},
      {"X-Forwarded-For before X-Real-Ip", "10.0.0.2", {"203.0.113.9"}, {"203.0.113.4"}, "203.0.113.9"},
      {"two X-Real-Ip values", "10.0.0.2", {}, {"203.0.113.4", "203.0.113.5"}, "10.0.0.2"},
      {"garbage X-Real-Ip", "10.0.0.2", {}, {"nobody"}, "10.0.0.2"},
      {"every hop a proxy", "10.0.0.2", {"10.1.1.1, 10.0.0.3"}, {}, "10.1.1.1"},
      {"a peer that is no address", "unix:/run/x.sock", {"203.0.113.9"}, {}, "unix:/run/x.sock"},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, as several rows share the same peer and expected
    // address.
    EXPECT_EQ(ClientAddress(c.peer, c.forwarded_for, c.real_ip, *proxies), c.want) << c.name;
  }
  // No proxies listed: the headers are never read.
  EXPECT_EQ(ClientAddress("10.0.0.2:1", {"203.0.113.9"}, {"203.0.113.4"}, AddressSet()), "10.0.0.2");
  // A long forged list costs only the walk to the first address that is no proxy.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "192.0.2." + std::to_string(i % 250) + ", ";
  many += "203.0.113.9";
  EXPECT_EQ(ClientAddress("10.0.0.2", {many}, {}, *proxies), "203.0.113.9");
}

}  // namespace
}  // namespace orvane::http
