// Addresses that a browser is sent to: sign-in callbacks, logout addresses,
// client base URLs, navigation and proxy links. Only absolute http and https
// addresses are stored or handed on, in one plain spelling: a scheme-relative
// "//host", "javascript:" and other schemes, user-info parts ("user@host"),
// white space, control characters, backslashes and percent-encoded or
// non-ASCII hosts are refused, so that what the console follows is what was
// checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::utils {

// The parts of a checked address; scheme and host in lower case, the port
// filled in from the scheme when the address names none.
struct BrowserAddress {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::string port;    // digits
  std::string path;    // as written ("" or starting with "/")
  bool has_query = false;
  bool has_fragment = false;

  // scheme://host:port
  std::string Origin() const;
};

// The address parsed, or why it is not one a browser may be sent to.
Result<BrowserAddress> ParseBrowserAddress(std::string_view address);

// Whether the address is empty or passes ParseBrowserAddress.
bool IsEmptyOrBrowserAddress(std::string_view address);

// Whether the link may be handed to the console as it is: empty, a
// browser address, or a path on the console's own origin ("/x", never
// "//host", no white space, control characters or backslashes).
bool IsBrowserLink(std::string_view link);

// The console's addresses from ORVANE_CONSOLE_ADDRESSES (comma-separated,
// blanks around entries ignored); none when it is unset or empty.
std::vector<std::string> ConsoleAddressesFromEnvironment();

// The console addresses a sign-in may return to. Each entry is either an
// origin ("https://console.example.org", with a trailing slash or not: any
// path below it) or an address with a path (exactly that path, a trailing
// slash included, no query). An empty list accepts only the
// origin the request was made to (`requestHost`, the Host the browser sent),
// over http or https.
class CallbackAllowList {
 public:
  // Fails on an entry that is not a browser address or carries a query or
  // fragment.
  static Result<CallbackAllowList> Create(const std::vector<std::string>& entries);

  Result<void> Check(std::string_view callback, std::string_view requestHost) const;

  // The redirect addresses to register at the identity server: "<origin>/*"
  // for an origin entry, the address itself otherwise; scheme and host in
  // lower case and a default port left out.
  std::vector<std::string> RedirectPatterns() const;

  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    BrowserAddress address;
    std::string text;
    bool origin_only = false;
  };
  std::vector<Entry> entries_;
};

}  // namespace orvane::utils
