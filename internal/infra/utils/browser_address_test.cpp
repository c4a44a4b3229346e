/*
 * Checks which addresses a browser may be sent to, from single URLs up to the list of allowed
 * sign-in callbacks. The first tests cover parsing and links. The later ones build a
 * CallbackAllowList, ask Check about callbacks and compare RedirectPatterns with the text to be
 * registered. The lists depend on the parser, because entries, callbacks and the request's host
 * all go through ParseBrowserAddress before their origins are compared.
 */
#include "internal/infra/utils/browser_address.h"

#include <gtest/gtest.h>

namespace orvane::utils {
namespace browser_address_test {

TEST(BrowserAddress, OnlyPlainAbsoluteHttpAddressesPass) {
  struct Case {
    const char* address;
    bool ok;
  };
  // The refused forms include ones that browsers and parsers may read differently: a host hidden
  // behind "@", a backslash, an encoded dot, control characters and a missing or empty authority.
  // Ports must lie in 1..65535, so 0 and 99999 fail. The literal with the non-ASCII host is split
  // in two because the "c" after \xbc would otherwise be read as another hex digit.
  const Case cases[] = {
      {"https://console.example.org", true},
      {"http://127.0.0.1:8090/login?x=1#top", true},
      {"HTTPS://Console.Example.ORG/cb", true},
      {"https://[::1]:8443/cb", true},
      {"https://xn--bcher-kva.example/", true},
      {"javascript://evil.example/%0Aalert(document.domain)", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>", false},
      {"ftp://files.example/", false},
      {"//evil.example/steal", false},
      {"/relative/path", false},
      {"https:evil.example", false},
      {"https:///evil.example", false},
      {"https://console.example.org@evil.example/", false},
      {"https://user:pw@console.example.org/", false},
      {"https://evil%2Eexample/", false},
      {"https://b\xc3\xbc" "cher.example/", false},
      {"https://console.example.org/\r\nSet-Cookie: x", false},
      {"https://console.example.org/\tx", false},
      {"https://console.example.org\\@evil.example/", false},
      {"https://console.example.org /", false},
      {"https://console.example.org:0/", false},
      {"https://console.example.org:99999/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBrowserAddress(c.address).has_value(), c.ok) << c.address;
  }
  // Empty passes here although ParseBrowserAddress refuses it, so optional fields may be left
  // blank.
  EXPECT_TRUE(IsEmptyOrBrowserAddress(""));
  EXPECT_FALSE(IsEmptyOrBrowserAddress("//evil.example"));
  auto a = ParseBrowserAddress("HTTPS://Console.Example.ORG/cb").value();
  EXPECT_EQ(a.Origin(), "https://console.example.org:443");
  EXPECT_EQ(a.path, "/cb");
}

TEST(BrowserAddress, LinksAreBrowserAddressesOrPathsOfTheConsole) {
  for (const char* ok : {"", "/kpanda", "/icons/a.svg?v=2#x", "/", "https://docs.example.org/guide"}) {
    EXPECT_TRUE(IsBrowserLink(ok)) << ok;
  }
  // "/\evil.example" starts like a local path, but browsers read the backslash as a slash, which
  // makes it "//evil.example". "kpanda" fails because a path must start with "/".
  for (const char* bad : {"javascript:alert(1)", "//evil.example/x", "/\\evil.example", "kpanda", "data:image/svg+xml,x",
                          "/a b", "/a\r\nb", "https://user@evil.example/"}) {
    EXPECT_FALSE(IsBrowserLink(bad)) << bad;
  }
}

TEST(BrowserAddress, CallbacksMustBeConsoleAddresses) {
  // One entry of each kind: the first has no path and allows whatever lies below its origin, the
  // second allows only its exact path.
  auto list = CallbackAllowList::Create({"https://console.example.org", "http://127.0.0.1:8090/login/callback"}).value();
  struct Case {
    const char* callback;
    bool ok;
  };
  // Scheme, host and port must all match as whole values, so "console.example.org.evil.example"
  // gains nothing from its familiar beginning. A query passes under the origin entry but not under
  // the entry with a path, and a fragment is refused for both.
  const Case cases[] = {
      {"https://console.example.org/", true},
      {"https://console.example.org/any/page?x=1", true},
      {"https://console.example.org:443/cb", true},
      {"https://CONSOLE.example.org/cb", true},
      {"http://127.0.0.1:8090/login/callback", true},
      {"http://127.0.0.1:8090/login/callback?next=/x", false},
      {"http://127.0.0.1:8090/login/other", false},
      {"http://console.example.org/", false},           // other scheme
      {"https://console.example.org:8443/", false},     // other port
      {"https://console.example.org.evil.example/", false},
      {"https://evil.example/steal", false},
      {"https://console.example.org@evil.example/", false},
      {"//console.example.org/", false},
      {"https://console.example.org/#frag", false},
      {"https://console.example.org/%0d%0a", true},     // encoded in the path: stays encoded
  };
  for (const auto& c : cases) {
    // The request host plays no part while the list has entries.
    EXPECT_EQ(list.Check(c.callback, "console.example.org").has_value(), c.ok) << c.callback;
  }
  EXPECT_EQ(list.RedirectPatterns(),
            (std::vector<std::string>{"https://console.example.org/*", "http://127.0.0.1:8090/login/callback"}));
  EXPECT_FALSE(CallbackAllowList::Create({"https://console.example.org/?q=1"}));
  // A wildcard is no absolute URL, so it can't be used to allow all callbacks.
  EXPECT_FALSE(CallbackAllowList::Create({"*"}));
}

// Console addresses as operators write them: with a trailing slash, a
// path, a spelled-out default port or capitals. Each is registered at the
// identity server (which compares the text) in the spelling the console's
// callbacks use, and allows what the registration allows.
TEST(BrowserAddress, ConsoleAddressesWithAPathOrATrailingSlash) {
  const struct {
    const char* entry;
    std::string pattern;
    std::vector<std::string> allowed, refused;
  } cases[] = {
      {"https://console.example/", "https://console.example/*", {"https://console.example/login/callback"}, {}},
      {"https://console.example///", "https://console.example/*", {"https://console.example/x"}, {}},
      {"https://console.example/app", "https://console.example/app", {"https://console.example/app"},
       {"https://console.example/app/", "https://console.example/app/login/callback", "https://console.example/"}},
      {"https://console.example/app/", "https://console.example/app/", {"https://console.example/app/"},
       {"https://console.example/app", "https://console.example/app/login/callback"}},
      {"HTTPS://Console.Example:443/app/cb", "https://console.example/app/cb", {"https://console.example/app/cb"},
       {"https://console.example/app"}},
      {"http://console.example:8080/", "http://console.example:8080/*", {"http://console.example:8080/cb"},
       {"http://console.example/cb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto list = CallbackAllowList::Create({c.entry});
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->RedirectPatterns(), std::vector<std::string>{c.pattern});
    // The empty request host shows that these answers come from the entries alone.
    for (const auto& cb : c.allowed) EXPECT_TRUE(list->Check(cb, "")) << cb;
    for (const auto& cb : c.refused) EXPECT_FALSE(list->Check(cb, "")) << cb;
  }
}

TEST(BrowserAddress, AnEmptyListAcceptsOnlyTheRequestsOwnOrigin) {
  auto list = CallbackAllowList::Create({}).value();
  // The host is read with the callback's scheme, so over http it would get port 80 if it named
  // none. Here it names 8090, as the callback does.
  EXPECT_TRUE(list.Check("http://127.0.0.1:8090/cb", "127.0.0.1:8090"));
  EXPECT_TRUE(list.Check("https://console.example.org/cb", "console.example.org"));
  // Without a port in the host, https fills in 443, which differs from 8443.
  EXPECT_FALSE(list.Check("https://console.example.org:8443/cb", "console.example.org"));
  EXPECT_FALSE(list.Check("https://evil.example/cb", "console.example.org"));
  EXPECT_FALSE(list.Check("https://console.example.org/cb", ""));
  // This host would give the right origin, but a Host value must not carry a path.
  EXPECT_FALSE(list.Check("https://console.example.org/cb", "console.example.org/path"));
  // The name after "@" matches the callback, yet the user-information part makes the host fail to
  // parse.
  EXPECT_FALSE(list.Check("https://console.example.org/cb", "evil.example@console.example.org"));
}

}  // namespace browser_address_test
}  // namespace orvane::utils
