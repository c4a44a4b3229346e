/*
 * Renders QProductProxy JSON into Istio objects without calling the cluster. VirtualServiceFor and
 * AuthorizationPolicyFor each take one proxy and go through CheckedEntries, so a bad entry fails
 * both. The shared EnvoyFilter takes another path: CookieLines gathers name and path pairs from
 * all proxies, SetCookieLuaCode and DelCookieLuaCode turn them into scripts, and EnvoyFilterFor
 * places those in route patches. That path skips CheckedEntries, so a proxy with a bad port still
 * contributes its cookies. The same input renders the same output, which the reconciler relies on
 * when it compares with the cluster.
 */
#include "internal/controller_manager/product_proxy_render.h"

#include <cstdio>
#include <string_view>
#include <utility>

namespace orvane::controller_manager::productproxy {

namespace {

constexpr char kLuaFilter[] = "envoy.filters.http.lua";
constexpr char kLuaPerRouteType[] = "type.googleapis.com/envoy.extensions.filters.http.lua.v3.LuaPerRoute";

// A member read without throwing: absent or of another type reads as empty.
std::string TextAt(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
const json& ObjectAt(const json& j, const char* key) {
  // Static because callers keep and chain the returned reference. When the member is found, the
  // reference points into j, so j must outlive it.
  static const json kEmpty = json::object();
  if (!j.is_object()) return kEmpty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}

// The entries of a proxy's spec, in order (non-objects read as empty entries).
std::vector<json> Entries(const json& proxy) {
  std::vector<json> out;
  const json& spec = ObjectAt(proxy, "spec");
  auto it = spec.find("proxies");
  if (it == spec.end() || !it->is_array()) return out;
  // A non-object keeps its place, so the indexes in error texts match the spec: in [5, {...}] the
  // second entry is still spec.proxies[1].
  for (const auto& e : *it) out.push_back(e.is_object() ? e : json::object());
  return out;
}

struct UriMatch {
  std::string prefix, exact;
};
UriMatch MatchOf(const json& entry) {
  const json& uri = ObjectAt(ObjectAt(entry, "match"), "uri");
  return {TextAt(uri, "prefix"), TextAt(uri, "exact")};
}

// Why the destination port of entry `index` cannot be routed to, or empty
// when it can: it must be a whole JSON number from 1 to 65535. (Written as
// port 0, a bad port routed the prefix nowhere while the status said
// Success.)
std::string PortProblem(const json& entry, size_t index) {
  const json& destination = ObjectAt(entry, "destination");
  const std::string field = "spec.proxies[" + std::to_string(index) + "].destination.port";
  auto it = destination.find("port");
  if (it == destination.end() || it->is_null()) return field + " is required";
  // Both "80" and 80.0 stop here, the first named as a string and the second as a number.
  if (!it->is_number_integer()) return field + " must be an integer, not " + std::string(it->type_name());
  // The range is tested at 64 bits, before PortOf narrows the value: 4294967376 is refused here,
  // where a cast to 32 bits would make it 80.
  const bool inRange = it->is_number_unsigned() ? (it->get<uint64_t>() >= 1 && it->get<uint64_t>() <= 65535)
                                                : (it->get<int64_t>() >= 1 && it->get<int64_t>() <= 65535);
  if (!inRange) return field + " must be from 1 to 65535, not " + it->dump();
  return "";
}

// All or nothing: the first problem fails the whole proxy, and the reconciler then leaves the
// object in the cluster as it was. Matches are checked for every entry before any port, so a match
// error hides a port error. An empty list passes.
Result<std::vector<json>> CheckedEntries(const json& proxy) {
  auto entries = Entries(proxy);
  for (const auto& e : entries) {
    const UriMatch m = MatchOf(e);
    // Equal means both empty or both set, and either is refused. Prefix "/lodmir/" with no exact
    // compares false with true and passes.
    if (m.prefix.empty() == m.exact.empty()) return Fail(kOneOfMatch);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto problem = PortProblem(entries[i], i); !problem.empty()) return Fail(problem);
  }
  return entries;
}

// The destination port number of a checked entry.
uint32_t PortOf(const json& destination) { return destination.at("port").get<uint32_t>(); }

std::string CookieOptions(bool requireSSL) { return requireSSL ? "HttpOnly; Secure" : "HttpOnly"; }

// The Lua table of the cookie lines and the options, shared by both scripts.
std::string LuaCookieTable(const std::vector<CookieLine>& lines, bool requireSSL) {
  // This text must come first in a script, because the handlers below it use both locals. With no
  // lines the table is empty and the handlers' loops add no header.
  std::string out = "local cookies = {\n";
  for (const auto& l : lines) out += "  {name = \"" + LuaQuoted(l.name) + "\", path = \"" + LuaQuoted(l.path) + "\"},\n";
  out += "}\nlocal cookie_options = \"" + LuaQuoted(CookieOptions(requireSSL)) + "\"\n";
  return out;
}

// The status test both scripts make on the response; true when it passes.
constexpr char kLuaStatusCheck[] = R"lua(local function status_ok(response_handle)
  local status = response_handle:headers():get(":status")
  local code = tonumber(status)
  if code == nil or code < 200 or code >= 400 then
    response_handle:logErr("Request failed. Status code: " .. (status or "unknown"))
    return false
  end
  return true
end
)lua";

// MERGE adds the script to the gateway route with this name and keeps the rest of that route. The
// name has to equal the one the route carries, or the patch touches nothing.
json RoutePatch(const char* route, const std::string& code) {
  return {{"applyTo", "HTTP_ROUTE"},
          {"match", {{"context", "GATEWAY"}, {"routeConfiguration", {{"vhost", {{"route", {{"name", route}}}}}}}}},
          {"patch",
           {{"operation", "MERGE"},
            {"value",
             {{"name", kLuaFilter},
              {"typed_per_filter_config",
               {{kLuaFilter, {{"@type", kLuaPerRouteType}, {"source_code", {{"inline_string", code}}}}}}}}}}}};
}

}  // namespace

Result<json> VirtualServiceFor(const json& proxy, const MeshSettings& mesh) {
  auto entries = CheckedEntries(proxy);
  if (!entries) return Fail(entries.error());
  json routes = json::array();
  // Istio takes the first http route that matches, so the order of the entries is kept: a prefix
  // "/lodmir/" placed before an exact "/lodmir/x" takes that path too.
  for (const auto& e : *entries) {
    json route = json::object();
    if (auto name = TextAt(e, "name"); !name.empty()) route["name"] = name;
    const UriMatch m = MatchOf(e);
    // CheckedEntries has made sure exactly one of the two is set, so an empty prefix means exact.
    route["match"] = json::array({{{"uri", m.prefix.empty() ? json{{"exact", m.exact}} : json{{"prefix", m.prefix}}}}});
    if (auto rewrite = TextAt(ObjectAt(e, "rewrite"), "uri"); !rewrite.empty()) route["rewrite"] = {{"uri", rewrite}};
    const json& destination = ObjectAt(e, "destination");
    route["route"] = json::array(
        {{{"destination", {{"host", TextAt(destination, "host")}, {"port", {{"number", PortOf(destination)}}}}}}});
    routes.push_back(std::move(route));
  }
  return json{{"apiVersion", "networking.istio.io/v1alpha3"},
              {"kind", "VirtualService"},
              {"metadata", {{"name", TextAt(ObjectAt(proxy, "metadata"), "name")}, {"namespace", kVirtualServiceNamespace}}},
              {"spec",
               {{"hosts", {"*"}},
                {"gateways", {kGateway}},
                {"http", routes},
                {"exportTo", {mesh.istioNamespace}}}}};
}

// Rules of an ALLOW policy are alternatives. The first opens the listed paths to everyone, the
// second admits a request with an authenticated principal on any path.
Result<json> AuthorizationPolicyFor(const json& proxy, const MeshSettings& mesh) {
  auto entries = CheckedEntries(proxy);
  if (!entries) return Fail(entries.error());
  json paths = json::array();
  for (const auto& e : *entries) {
    auto check = e.find("authnCheck");
    if (check != e.end() && check->is_boolean() && check->get<bool>()) continue;
    const UriMatch m = MatchOf(e);
    paths.push_back(m.prefix.empty() ? m.exact : m.prefix + "*");
  }
  json rules = json::array();
  // An empty list counts as unset in the Istio API and would not narrow the rule, so the rule is
  // left out when no path is open.
  if (!paths.empty()) rules.push_back({{"to", json::array({{{"operation", {{"paths", paths}}}}})}});
  // Added even when no path is open, so rules is never empty; an ALLOW policy without rules
  // matches no request.
  rules.push_back({{"from", json::array({{{"source", {{"requestPrincipals", {"*"}}}}}})}});
  return json{{"apiVersion", "security.istio.io/v1beta1"},
              {"kind", "AuthorizationPolicy"},
              {"metadata", {{"name", TextAt(ObjectAt(proxy, "metadata"), "name")}, {"namespace", mesh.istioNamespace}}},
              {"spec", {{"selector", {{"matchLabels", {{"app", mesh.ingressApp}}}}}, {"action", "ALLOW"}, {"rules", rules}}}};
}

// Name and path go unquoted into a Set-Cookie header, where a ';' would start a new attribute. An
// empty name passes this test; CookieLines drops those beforehand.
std::string CookieRefusal(const std::string& name, const std::string& path) {
  auto bad = [](const std::string& s) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and count as control characters; a
    // path may hold them, a name may not.
    for (unsigned char c : s) {
      if (c == ';' || c == ',' || c == ' ' || c < 0x20 || c == 0x7f) return true;
    }
    return false;
  };
  // A cookie name is an RFC 6265 token (the RFC 7230 tchar set): anything
  // else, quotes, backslashes, separators, non-ASCII bytes, could end the name
  // early or be read differently by browsers and by the gateway.
  auto token = [](const std::string& s) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    for (char c : s) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && kSymbols.find(c) == std::string_view::npos) return false;
    }
    return true;
  };
  if (!token(name)) {
    return "tokenToCookie must hold only cookie-name characters: ASCII letters, digits and !#$%&'*+-.^_`|~";
  }
  if (bad(path)) return "the cookie path must not contain ';', ',', blanks or control characters";
  return "";
}

std::vector<CookieLine> CookieLines(const std::vector<json>& proxies, std::vector<std::string>* refused) {
  std::vector<CookieLine> out;
  for (const auto& proxy : proxies) {
    const auto entries = Entries(proxy);
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string name = TextAt(entries[i], "tokenToCookie");
      const UriMatch m = MatchOf(entries[i]);
      const std::string path = m.prefix.empty() ? m.exact : m.prefix;
      // No cookie asked for, or no path to bind it to: skipped silently, not reported as refused.
      if (name.empty() || path.empty()) continue;
      if (auto why = CookieRefusal(name, path); !why.empty()) {
        if (refused) {
          // syncEnvoyFilterHandler picks out one proxy's refusals by the leading name and ": ", as
          // in "lodmir: spec.proxies[0]: ...", so both must change together.
          refused->push_back(TextAt(ObjectAt(proxy, "metadata"), "name") + ": spec.proxies[" + std::to_string(i) +
                             "]: " + why);
        }
        continue;
      }
      out.push_back({name, path});
    }
  }
  return out;
}

std::string LuaQuoted(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      // Lua reads up to three decimal digits after a backslash, so all three are written: a
      // newline before "5" gives \0105, while \105 would be the letter i.
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string SetCookieLuaCode(const std::vector<CookieLine>& lines, bool requireSSL) {
  // Reads the token from the JSON body of a successful response and adds one Set-Cookie per line,
  // all with the same token. For {"idToken":"abc"} that is "lodmir_token=abc; Path=/lodmir/;
  // Max-Age=8640000; HttpOnly", a lifetime of 100 days.
  return LuaCookieTable(lines, requireSSL) + kLuaStatusCheck + R"lua(function envoy_on_response(response_handle)
  if not status_ok(response_handle) then
    return
  end
  local body = response_handle:body()
  if body == nil then
    return
  end
  local size = body:length()
  if size == nil or size == 0 then
    return
  end
  local token = string.match(body:getBytes(0, size), '"idToken"%s*:%s*"([^"]+)"')
  if token == nil then
    return
  end
  for _, cookie in ipairs(cookies) do
    response_handle:headers():add("Set-Cookie", cookie.name .. "=" .. token .. "; Path=" .. cookie.path ..
      "; Max-Age=8640000; " .. cookie_options)
  end
end)lua";
}

std::string DelCookieLuaCode(const std::vector<CookieLine>& lines, bool requireSSL) {
  // The response handler does not see the request's method, so the request handler leaves a flag
  // in the dynamic metadata; set and get must use the same namespace and key. Browsers tell
  // cookies apart by name and path as well as domain, so Max-Age=0 removes a cookie only under the
  // path it was set with. Both scripts therefore get the same lines.
  return LuaCookieTable(lines, requireSSL) + kLuaStatusCheck + R"lua(function envoy_on_request(request_handle)
  if request_handle:headers():get(":method") == "DELETE" then
    request_handle:streamInfo():dynamicMetadata():set("envoy.filters.http.lua", "delete_cookie", "1")
  end
end
function envoy_on_response(response_handle)
  if not status_ok(response_handle) then
    return
  end
  local meta = response_handle:streamInfo():dynamicMetadata():get("envoy.filters.http.lua")
  if meta == nil or meta["delete_cookie"] ~= "1" then
    return
  end
  for _, cookie in ipairs(cookies) do
    response_handle:headers():add("Set-Cookie", cookie.name .. "=; Path=" .. cookie.path .. "; Max-Age=0; " ..
      cookie_options)
  end
end)lua";
}

// Login and token refresh share the setting script, logout gets the deleting one. The reconciler
// updates only configPatches on an existing filter, so a change to the selector or priority here
// reaches newly created filters only.
json EnvoyFilterFor(const std::string& setCookieCode, const std::string& delCookieCode, const MeshSettings& mesh) {
  return {{"apiVersion", "networking.istio.io/v1alpha3"},
          {"kind", "EnvoyFilter"},
          {"metadata", {{"name", kEnvoyFilterName}, {"namespace", mesh.istioNamespace}}},
          {"spec",
           {{"workloadSelector", {{"labels", {{"istio", mesh.ingressIstio}}}}},
            {"priority", 1000},
            {"configPatches",
             json::array({RoutePatch("orvane-login", setCookieCode), RoutePatch("orvane-refresh-token", setCookieCode),
                          RoutePatch("orvane-logout", delCookieCode)})}}}};
}

}  // namespace orvane::controller_manager::productproxy
