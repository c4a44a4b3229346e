// The mesh objects of the product proxies, as pure functions of the
// QProductProxy objects and the mesh settings: each proxy's VirtualService
// (its routes behind the platform gateway) and AuthorizationPolicy (which of
// its paths need no authenticated request), and the one shared EnvoyFilter
// whose Lua code copies the ID token of the sign-in and token-refresh
// answers into one cookie per product route and clears them at sign-out.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"

namespace orvane::controller_manager::productproxy {

using json = nlohmann::json;

inline constexpr char kVirtualServiceNamespace[] = "orvane-system";
inline constexpr char kGateway[] = "orvane-system/orvane-gateway";
inline constexpr char kEnvoyFilterName[] = "orvane-token-to-cookie";
inline constexpr char kOneOfMatch[] = "spec.proxies.match.uri must validate one and only one schema (oneOf)";

struct MeshSettings {
  std::string istioNamespace;  // AuthorizationPolicy and EnvoyFilter home; VirtualService export target
  std::string ingressApp;      // label "app" of the gateway workloads
  std::string ingressIstio;    // label "istio" of the gateway workloads
  bool requireSSL = false;
};

// The desired objects of one proxy (a QProductProxy document); fail with
// kOneOfMatch when an entry has both or neither of prefix and exact, and
// with a text naming the field when a destination port is missing, not a
// whole number, or outside 1 to 65535 (nothing is written for such a proxy).
Result<json> VirtualServiceFor(const json& proxy, const MeshSettings& mesh);
Result<json> AuthorizationPolicyFor(const json& proxy, const MeshSettings& mesh);

// One cookie the filter sets and clears.
struct CookieLine {
  std::string name;
  std::string path;
};
// The cookie lines of every entry of every proxy, in order: an entry with a
// cookie name and a path (its prefix, else its exact path). A name or path
// holding ';', ',', CR, LF, a blank or another control character would let
// one product write other attributes or headers: such an entry yields no
// line, and its refusal is added to `refused` as
// "<proxy>: spec.proxies[i].tokenToCookie ..." text.
std::vector<CookieLine> CookieLines(const std::vector<json>& proxies, std::vector<std::string>* refused = nullptr);
// Why `name` or `path` is refused as a cookie's; empty when acceptable.
std::string CookieRefusal(const std::string& name, const std::string& path);

// The contents of a Lua double-quoted string literal holding `text`
// (backslash, double quote and control characters escaped).
std::string LuaQuoted(const std::string& text);

// The two Lua scripts over these lines. The cookie options are
// "HttpOnly; Secure" with requireSSL, else "HttpOnly".
std::string SetCookieLuaCode(const std::vector<CookieLine>& lines, bool requireSSL);
std::string DelCookieLuaCode(const std::vector<CookieLine>& lines, bool requireSSL);

// The shared filter with the three route patches.
json EnvoyFilterFor(const std::string& setCookieCode, const std::string& delCookieCode, const MeshSettings& mesh);

}  // namespace orvane::controller_manager::productproxy
