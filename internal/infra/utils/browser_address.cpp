#include "internal/infra/utils/browser_address.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/url/parse.hpp>

namespace orvane::utils {
namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A host name of letters, digits, dots and hyphens (IDN hosts in their
// ASCII "xn--" form), an IPv4 address, or a bracketed IPv6 address.
bool PlainHost(const boost::urls::url_view& url) {
  const std::string_view host = url.encoded_host();
  if (host.empty()) return false;
  if (url.host_type() == boost::urls::host_type::ipv6) return true;
  if (url.host_type() != boost::urls::host_type::name && url.host_type() != boost::urls::host_type::ipv4) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

}  // namespace

std::string BrowserAddress::Origin() const { return scheme + "://" + host + ":" + port; }

Result<BrowserAddress> ParseBrowserAddress(std::string_view address) {
  if (address.empty()) return Fail("the address is empty");
  for (unsigned char c : address) {
    // No white space, control characters or non-ASCII bytes anywhere, and no
    // backslash (which browsers read as "/").
    if (c <= 0x20 || c >= 0x7f || c == '\\') return Fail("the address contains characters a URL may not hold");
  }
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url) {
    // parse_absolute_uri refuses fragments; an address with one is checked
    // without it.
    auto with_fragment = boost::urls::parse_uri(address);
    if (!with_fragment) return Fail("the address is not an absolute URL");
    url = with_fragment;
  }
  BrowserAddress out;
  out.scheme = LowerAscii(url->scheme());
  if (out.scheme != "http" && out.scheme != "https") return Fail("the address must use http or https");
  if (!url->has_authority()) return Fail("the address names no host");
  if (url->has_userinfo()) return Fail("the address may not carry user information");
  if (!PlainHost(*url)) return Fail("the address names no plain host");
  out.host = LowerAscii(url->encoded_host_address());
  if (url->host_type() == boost::urls::host_type::ipv6) out.host = "[" + out.host + "]";
  if (url->has_port()) {
    const std::string_view port = url->port();
    unsigned long number = 0;
    for (char ch : port) number = number * 10 + static_cast<unsigned long>(ch - '0');  // digits only, by the grammar
    if (port.empty() || port.size() > 5 || number == 0 || number > 65535) return Fail("the address has a bad port");
    out.port = std::string(port);
  } else {
    out.port = DefaultPort(out.scheme);
  }
  out.path = std::string(url->encoded_path());
  out.has_query = url->has_query();
  out.has_fragment = url->has_fragment();
  return out;
}

bool IsEmptyOrBrowserAddress(std::string_view address) {
  return address.empty() || ParseBrowserAddress(address).has_value();
}

bool IsBrowserLink(std::string_view link) {
  if (link.empty() || ParseBrowserAddress(link)) return true;
  if (link.front() != '/' || (link.size() > 1 && link[1] == '/')) return false;
  for (unsigned char c : link) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  }
  return true;
}

std::vector<std::string> ConsoleAddressesFromEnvironment() {
  std::vector<std::string> list;
  const char* v = std::getenv("ORVANE_CONSOLE_ADDRESSES");
  std::string_view rest = v ? v : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) list.emplace_back(item);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return list;
}

Result<CallbackAllowList> CallbackAllowList::Create(const std::vector<std::string>& entries) {
  CallbackAllowList list;
  for (const auto& text : entries) {
    auto parsed = ParseBrowserAddress(text);
    if (!parsed) return Fail("console address " + text + " is not usable: " + parsed.error().text());
    if (parsed->has_query || parsed->has_fragment) {
      return Fail("console address " + text + " is not usable: it may not carry a query or fragment");
    }
    // "https://console.example", ".../" and ".../////" all name the origin.
    const bool origin = parsed->path.find_first_not_of('/') == std::string::npos;
    Entry e{*parsed, text, origin};
    list.entries_.push_back(std::move(e));
  }
  return list;
}

Result<void> CallbackAllowList::Check(std::string_view callback, std::string_view requestHost) const {
  auto parsed = ParseBrowserAddress(callback);
  if (!parsed) return Fail("callback_url is not allowed: " + parsed.error().text());
  if (parsed->has_fragment) return Fail("callback_url is not allowed: it may not carry a fragment");
  if (entries_.empty()) {
    // Only back to the server the browser asked: the Host it sent, read
    // with the callback's scheme (and so its default port).
    auto own = ParseBrowserAddress(parsed->scheme + "://" + std::string(requestHost));
    if (!requestHost.empty() && own && own->path.empty() && !own->has_query && !own->has_fragment &&
        own->Origin() == parsed->Origin()) {
      return Ok();
    }
    return Fail("callback_url is not allowed: it is not an address of this console");
  }
  for (const auto& e : entries_) {
    if (e.address.Origin() != parsed->Origin()) continue;
    if (e.origin_only) return Ok();
    if (!parsed->has_query && parsed->path == e.address.path) return Ok();
  }
  return Fail("callback_url is not allowed: it is not an address of this console");
}

std::vector<std::string> CallbackAllowList::RedirectPatterns() const {
  // The identity server compares redirect addresses as text, so each is
  // registered in the one spelling browsers and consoles send: scheme and
  // host in lower case, no default port ("HTTPS://Console.Example:443/app"
  // is registered as "https://console.example/app").
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    const BrowserAddress& a = e.address;
    std::string origin = a.scheme + "://" + a.host;
    if (a.port != DefaultPort(a.scheme)) origin += ":" + a.port;
    out.push_back(origin + (e.origin_only ? "/*" : a.path));
  }
  return out;
}

}  // namespace orvane::utils
