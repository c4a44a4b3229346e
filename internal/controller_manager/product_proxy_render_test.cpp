// The product proxies' mesh objects compared as whole documents, the cookie
// refusals and escapes, and both generated Lua scripts run under LuaJIT with
// a small fake of the gateway's request and response handles.
#include "internal/controller_manager/product_proxy_render.h"
#include "internal/controller_manager/product_proxy_controller.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::controller_manager::productproxy {
namespace product_proxy_render_test {
namespace {

// Four different values, so that a swap of two settings shows in the expected documents: the
// namespace appears as exportTo and as the home of the policy and the filter, "gw-app" only in the
// policy's selector, "ingressgateway" only in the filter's.
const MeshSettings kMesh{"istio-system", "gw-app", "ingressgateway", false};

// Builds the smallest proxy document the renderers read. `entries` becomes spec.proxies as it
// stands, right or wrong in shape, and there is no status member, so the status test below starts
// from a proxy that has none.
json Proxy(const std::string& name, const json& entries) {
  return {{"apiVersion", "orvane.io/v1alpha1"},
          {"kind", "QProductProxy"},
          {"metadata", {{"name", name}, {"uid", "uid-" + name}}},
          {"spec", {{"qproduct", name}, {"proxies", entries}}}};
}

TEST(ProductProxyRender, VirtualServiceAndAuthorizationPolicyAreTheWholeDocuments) {
  // Each entry covers another case: a prefix that needs no authentication, an exact path with an
  // empty name, an empty rewrite and no authnCheck at all, and a prefix that is checked and
  // carries labels.
  const json proxy = Proxy("lodmir", json::parse(R"([
    {"name":"ui","match":{"uri":{"prefix":"/lodmir/"}},"rewrite":{"uri":"/"},
     "destination":{"host":"ui.lodmir-system.svc","port":8080},"authnCheck":false},
    {"name":"","match":{"uri":{"exact":"/lodmir/index.html"}},"rewrite":{"uri":""},
     "destination":{"host":"ui.lodmir-system.svc","port":80}},
    {"name":"api","match":{"uri":{"prefix":"/apis/lodmir.io"}},"destination":{"host":"api.lodmir-system.svc","port":443},
     "authnCheck":true,"labels":{"kind":"API"}}])"));
  auto vs = VirtualServiceFor(proxy, kMesh);
  ASSERT_TRUE(vs) << vs.error().text();
  // Object members compare in any order, but arrays must match in order, so the routes have to
  // follow the entries. That matters because Istio takes the first route that matches. The second
  // entry's empty name and empty rewrite must leave no member behind, and neither authnCheck nor
  // labels may reach the route.
  EXPECT_EQ(*vs, json::parse(R"({
    "apiVersion":"networking.istio.io/v1alpha3","kind":"VirtualService",
    "metadata":{"name":"lodmir","namespace":"orvane-system"},
    "spec":{"hosts":["*"],"gateways":["orvane-system/orvane-gateway"],"exportTo":["istio-system"],"http":[
      {"name":"ui","match":[{"uri":{"prefix":"/lodmir/"}}],"rewrite":{"uri":"/"},
       "route":[{"destination":{"host":"ui.lodmir-system.svc","port":{"number":8080}}}]},
      {"match":[{"uri":{"exact":"/lodmir/index.html"}}],
       "route":[{"destination":{"host":"ui.lodmir-system.svc","port":{"number":80}}}]},
      {"name":"api","match":[{"uri":{"prefix":"/apis/lodmir.io"}}],
       "route":[{"destination":{"host":"api.lodmir-system.svc","port":{"number":443}}}]}]}})"))
      << vs->dump(2);
  auto ap = AuthorizationPolicyFor(proxy, kMesh);
  ASSERT_TRUE(ap) << ap.error().text();
  EXPECT_EQ(*ap, json::parse(R"({
    "apiVersion":"security.istio.io/v1beta1","kind":"AuthorizationPolicy",
    "metadata":{"name":"lodmir","namespace":"istio-system"},
    "spec":{"selector":{"matchLabels":{"app":"gw-app"}},"action":"ALLOW","rules":[
      {"to":[{"operation":{"paths":["/lodmir/*","/lodmir/index.html"]}}]},
      {"from":[{"source":{"requestPrincipals":["*"]}}]}]}})"))
      << ap->dump(2);

  // No entries, or only checked ones: only the authenticated-request rule.
  for (const json& entries : {json::array(), json::parse(R"([{"match":{"uri":{"prefix":"/x"}},"authnCheck":true,
                                                        "destination":{"host":"x.svc","port":80}}])")}) {
    auto only = AuthorizationPolicyFor(Proxy("p", entries), kMesh);
    ASSERT_TRUE(only);
    EXPECT_EQ((*only)["spec"]["rules"], json::parse(R"([{"from":[{"source":{"requestPrincipals":["*"]}}]}])"));
  }
  auto none = VirtualServiceFor(Proxy("p", json::array()), kMesh);
  ASSERT_TRUE(none);
  // The routes must be an empty array, since a missing or null "http" would not compare equal to
  // it.
  EXPECT_EQ((*none)["spec"]["http"], json::array());
}

TEST(ProductProxyRender, BothOrNeitherUriMatchIsRefused) {
  // Besides both and neither, an empty string and a value that is not a string count as absent, so
  // {"prefix":""} and {"prefix":7} fail as "neither".
  for (const char* match : {R"({"uri":{"prefix":"/a","exact":"/a"}})", R"({"uri":{}})", R"({})",
                            R"({"uri":{"prefix":""}})", R"({"uri":{"prefix":7}})"}) {
    // A valid match follows the bad one, so one bad entry must fail the whole proxy. Neither entry
    // has a destination, yet the expected text is that of the match: it has to be reported ahead
    // of the missing port.
    const json proxy = Proxy("p", json::array({{{"match", json::parse(match)}},
                                               {{"match", {{"uri", {{"prefix", "/ok"}}}}}}}));
    auto vs = VirtualServiceFor(proxy, kMesh);
    auto ap = AuthorizationPolicyFor(proxy, kMesh);
    ASSERT_FALSE(vs) << match;
    ASSERT_FALSE(ap) << match;
    EXPECT_EQ(vs.error().text(), kOneOfMatch);
    EXPECT_EQ(ap.error().text(), kOneOfMatch);
  }
  // A spec of the wrong shape reads as no entries rather than failing.
  json odd = Proxy("p", json::object());
  odd["spec"]["proxies"] = "not a list";
  EXPECT_TRUE(VirtualServiceFor(odd, kMesh));
}

TEST(ProductProxyRender, ABadDestinationPortIsRefusedWithTheField) {
  // Null reads as missing, and 0 and 65536 lie just outside the range. 4294967376 is 2^32 + 80:
  // cut to 32 bits it would become the valid port 80, so the range must be checked on the full
  // value. The type in the text is the JSON library's own name, which is "number" for 80.5 too.
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"host", "a.svc"}}, "spec.proxies[1].destination.port is required"},
      {json{{"host", "a.svc"}, {"port", nullptr}}, "spec.proxies[1].destination.port is required"},
      {json{{"host", "a.svc"}, {"port", 0}}, "spec.proxies[1].destination.port must be from 1 to 65535, not 0"},
      {json{{"host", "a.svc"}, {"port", -1}}, "spec.proxies[1].destination.port must be from 1 to 65535, not -1"},
      {json{{"host", "a.svc"}, {"port", 65536}},
       "spec.proxies[1].destination.port must be from 1 to 65535, not 65536"},
      {json{{"host", "a.svc"}, {"port", 4294967376LL}},
       "spec.proxies[1].destination.port must be from 1 to 65535, not 4294967376"},
      {json{{"host", "a.svc"}, {"port", "80"}}, "spec.proxies[1].destination.port must be an integer, not string"},
      {json{{"host", "a.svc"}, {"port", 80.5}}, "spec.proxies[1].destination.port must be an integer, not number"},
      {json{{"host", "a.svc"}, {"port", json{{"number", 80}}}},
       "spec.proxies[1].destination.port must be an integer, not object"},
  };
  for (const auto& [destination, want] : cases) {
    // Entry 0 is valid and uses 65535, the highest port allowed, so the failure must come from
    // entry 1, and the [1] in the texts is a zero-based index.
    const json proxy = Proxy("p", json::array({{{"match", {{"uri", {{"prefix", "/ok"}}}}},
                                                {"destination", {{"host", "ok.svc"}, {"port", 65535}}}},
                                               {{"match", {{"uri", {{"prefix", "/bad"}}}}}, {"destination", destination}}}));
    auto vs = VirtualServiceFor(proxy, kMesh);
    // The policy holds no port, but it must fail with the same text as the VirtualService, so that
    // a proxy gets both objects or neither.
    auto ap = AuthorizationPolicyFor(proxy, kMesh);
    ASSERT_FALSE(vs) << destination.dump();
    ASSERT_FALSE(ap) << destination.dump();
    EXPECT_EQ(vs.error().text(), want);
    EXPECT_EQ(ap.error().text(), want);
  }
}

TEST(ProductProxyRender, CookieLinesRefuseHostileNamesAndPaths) {
  const json a = Proxy("a", json::parse(R"([
    {"match":{"uri":{"prefix":"/a/"}},"tokenToCookie":"a_token"},
    {"match":{"uri":{"exact":"/a/exact"}},"tokenToCookie":"a_exact"},
    {"match":{"uri":{"prefix":"/a/none"}}},
    {"match":{"uri":{"prefix":"/a/x"}},"tokenToCookie":"x; Domain=evil.example"},
    {"match":{"uri":{"prefix":"/a/y"}},"tokenToCookie":"y,z"},
    {"match":{"uri":{"prefix":"/a/z"}},"tokenToCookie":"z\r\nSet-Cookie: w"},
    {"match":{"uri":{"prefix":"/a/b"}},"tokenToCookie":"with blank"},
    {"match":{"uri":{"prefix":"/a/e"}},"tokenToCookie":"k=v"},
    {"match":{"uri":{"prefix":"/a/p; HttpOnly"}},"tokenToCookie":"p"},
    {"match":{"uri":{"prefix":"/a/q\n"}},"tokenToCookie":"q"},
    {"match":{"uri":{"prefix":"/a/q\"\\"}},"tokenToCookie":"quote\"back\\slash"},
    {"match":{"uri":{"prefix":"/a/u"}},"tokenToCookie":"caf\u00e9"},
    {"match":{"uri":{"prefix":"/a/l"}},"tokenToCookie":"line\u2028sep"},
    {"match":{"uri":{"prefix":"/a/n"}},"tokenToCookie":"nul\u0000"},
    {"match":{"uri":{"prefix":"/a/s"}},"tokenToCookie":"a(b)<c>@d:e/f[g]?h{i}"},
    {"match":{"uri":{"prefix":"/a/t"}},"tokenToCookie":"Tok-1.2_x!#$%&'*+^`|~"}])"));
  // Repeats the name and path of the first entry of `a`. Lines are not merged across proxies, so
  // a_token is expected twice below.
  const json b = Proxy("b", json::parse(R"([{"match":{"uri":{"prefix":"/a/"}},"tokenToCookie":"a_token"}])"));
  std::vector<std::string> refused;
  auto lines = CookieLines({a, b}, &refused);
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(l.name + " " + l.path);
  EXPECT_EQ(got, (std::vector<std::string>{"a_token /a/", "a_exact /a/exact", "Tok-1.2_x!#$%&'*+^`|~ /a/t",
                                           "a_token /a/"}));
  // The 16 entries of `a` split into 3 lines, 12 refusals and entry 2, which has no cookie name
  // and gives neither. The assertion stops the test here on a wrong count, since the checks below
  // index into the list.
  ASSERT_EQ(refused.size(), 12u);
  const std::string notToken =
      "tokenToCookie must hold only cookie-name characters: ASCII letters, digits and !#$%&'*+-.^_`|~";
  // Entries 0 to 2 are not refused, so refusal k belongs to entry k + 3: refused[0] is entry 3,
  // and refused[6] is entry 9, whose name is fine but whose path ends in a line feed.
  EXPECT_EQ(refused[0], "a: spec.proxies[3]: " + notToken);
  EXPECT_EQ(refused[6], "a: spec.proxies[9]: the cookie path must not contain ';', ',', blanks or control characters");
  for (size_t i : {7u, 8u, 9u, 10u, 11u}) {
    EXPECT_EQ(refused[i], "a: spec.proxies[" + std::to_string(i + 3) + "]: " + notToken) << i;
  }

  // Control characters become three-digit decimal escapes: LF is \010 and byte 1 is \001. The full
  // width matters because Lua reads up to three digits: byte 1 followed by the text "2" would turn
  // into character 12 if written as \12.
  EXPECT_EQ(LuaQuoted("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\010d\\001");
}

TEST(ProductProxyRender, TheFilterHasTheThreeRoutePatches) {
  // The two scripts are plain markers here, so the comparison shows which one reaches which route.
  const json filter = EnvoyFilterFor("SET", "DEL", kMesh);
  // The expected patch for one route. It is merged into the gateway route of that name and sets
  // the Lua filter's per-route configuration there, so the script applies to that route alone.
  auto patch = [](const char* route, const char* code) {
    return json{{"applyTo", "HTTP_ROUTE"},
                {"match", {{"context", "GATEWAY"}, {"routeConfiguration", {{"vhost", {{"route", {{"name", route}}}}}}}}},
                {"patch",
                 {{"operation", "MERGE"},
                  {"value",
                   {{"name", "envoy.filters.http.lua"},
                    {"typed_per_filter_config",
                     {{"envoy.filters.http.lua",
                       {{"@type", "type.googleapis.com/envoy.extensions.filters.http.lua.v3.LuaPerRoute"},
                        {"source_code", {{"inline_string", code}}}}}}}}}}}};
  };
  // The workload is selected by the "istio" label, unlike the AuthorizationPolicy, which uses
  // "app". Sign-in and refresh share the setting script, and sign-out gets the clearing one.
  EXPECT_EQ(filter, (json{{"apiVersion", "networking.istio.io/v1alpha3"},
                          {"kind", "EnvoyFilter"},
                          {"metadata", {{"name", "orvane-token-to-cookie"}, {"namespace", "istio-system"}}},
                          {"spec",
                           {{"workloadSelector", {{"labels", {{"istio", "ingressgateway"}}}}},
                            {"priority", 1000},
                            {"configPatches", {patch("orvane-login", "SET"), patch("orvane-refresh-token", "SET"),
                                               patch("orvane-logout", "DEL")}}}}}));
}

// Runs `code` under LuaJIT with a fake gateway: one request (its method),
// then one response (status and body; nil when empty), as Envoy calls the
// two entry points. Prints each added response header and each logged error.
std::string RunInGateway(const std::string& code, const std::string& method, const std::string& status,
                         const std::string& body) {
  // The counter tells apart the runs of one process, and the process id those of test processes
  // running at the same time in the same temporary directory.
  static int counter = 0;
  const auto dir = std::filesystem::temp_directory_path();
  const auto script = dir / ("orvane-lua-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".lua");
  // A Lua long bracket takes quotes and backslashes as they are, so JSON bodies need no escaping.
  // The text must not contain "]==]" itself, and Lua drops a line break right after the opening
  // bracket.
  auto literal = [](const std::string& s) { return "[==[" + s + "]==]"; };
  std::ofstream out(script);
  // The script under test comes first, so the locals that follow are out of its scope and it can
  // reach them only through the handles. Both handles return the same `info`, so metadata stored
  // during the request can be read during the response, whose headers hold only the status.
  // getBytes counts from 0 and Lua strings from 1, hence the i + 1. envoy_on_request is optional,
  // while envoy_on_response must exist.
  out << code << "\n"
      << "local method, status, body = " << literal(method) << ", " << (status.empty() ? "nil" : literal(status))
      << ", " << (body.empty() ? "nil" : literal(body)) << "\n"
      << R"lua(local metadata = {}
local info = {dynamicMetadata = function()
  return {set = function(_, ns, k, v) metadata[ns] = metadata[ns] or {}; metadata[ns][k] = v end,
          get = function(_, ns) return metadata[ns] end}
end}
local function headers(values)
  return {get = function(_, k) return values[k] end,
          add = function(_, k, v) io.write(k, ": ", v, "\n") end}
end
local request = {headers = function() return headers({[":method"] = method}) end,
                 streamInfo = function() return info end}
local response = {headers = function() return headers({[":status"] = status}) end,
                  streamInfo = function() return info end,
                  logErr = function(_, m) io.write("ERR ", m, "\n") end,
                  body = function()
                    if body == nil then return nil end
                    return {length = function() return #body end,
                            getBytes = function(_, i, n) return body:sub(i + 1, i + n) end}
                  end}
if envoy_on_request then envoy_on_request(request) end
envoy_on_response(response)
)lua";
  // Flushes the buffered text to disk before another process reads the file.
  out.close();
  std::string output;
  // Standard error is joined to the output, so a Lua syntax or runtime error appears in the
  // compared text.
  if (FILE* p = ::popen(("luajit " + script.string() + " 2>&1").c_str(), "r")) {
    std::array<char, 512> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) output.append(buf.data(), n);
    const int rc = ::pclose(p);
    // This is the raw wait status, not the bare exit code: exit code 1 usually shows as 256 on
    // Linux. Adding it makes a failed run differ even where the expected output is empty.
    if (rc != 0) output += "exit " + std::to_string(rc);
  }
  // Only after pclose, which waits until the interpreter has ended and no longer needs the file.
  std::filesystem::remove(script);
  return output;
}

TEST(ProductProxyLua, SetCookieCopiesTheIdTokenOfGoodAnswersOnly) {
  // CookieLines would refuse the second name, but the generator takes lines directly, so its
  // escaping is tested on its own: quote and backslash must come out unchanged. The repeated line
  // must give a repeated header.
  const std::vector<CookieLine> lines = {{"a_token", "/a/"}, {"quote\"back\\slash", "/b"}, {"a_token", "/a/"}};
  struct Case {
    std::string name, status, body, want;
    bool ssl = false;
  };
  // The blanks around the colon are deliberate: the script must find the token in spaced JSON too,
  // and must not pick up one of the neighbouring tokens.
  const std::string ok = R"({"accessToken":"x","idToken" : "id.tok.en","refreshToken":"r"})";
  // Max-Age 8640000 is 100 days in seconds. A 302 counts as a good answer as 200 does, while 401,
  // 500 and a missing status only log an error, even with a token in the body. A good answer
  // without a usable token adds nothing and logs nothing.
  const std::vector<Case> cases = {
      {"a sign-in answer", "200", ok,
       "Set-Cookie: a_token=id.tok.en; Path=/a/; Max-Age=8640000; HttpOnly\n"
       "Set-Cookie: quote\"back\\slash=id.tok.en; Path=/b; Max-Age=8640000; HttpOnly\n"
       "Set-Cookie: a_token=id.tok.en; Path=/a/; Max-Age=8640000; HttpOnly\n"},
      {"with requireSSL", "302", R"({"idToken":"t"})",
       "Set-Cookie: a_token=t; Path=/a/; Max-Age=8640000; HttpOnly; Secure\n"
       "Set-Cookie: quote\"back\\slash=t; Path=/b; Max-Age=8640000; HttpOnly; Secure\n"
       "Set-Cookie: a_token=t; Path=/a/; Max-Age=8640000; HttpOnly; Secure\n",
       true},
      {"a refusal", "401", ok, "ERR Request failed. Status code: 401\n"},
      {"a server error", "500", ok, "ERR Request failed. Status code: 500\n"},
      {"no status", "", ok, "ERR Request failed. Status code: unknown\n"},
      {"no token member", "200", R"({"accessToken":"x"})", ""},
      {"an empty token", "200", R"({"idToken":""})", ""},
      {"no body", "200", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunInGateway(SetCookieLuaCode(lines, c.ssl), "POST", c.status, c.body), c.want) << c.name;
  }
  // No cookie lines: nothing is added, and the code still runs.
  EXPECT_EQ(RunInGateway(SetCookieLuaCode({}, false), "POST", "200", ok), "");
}

TEST(ProductProxyLua, DelCookieClearsTheCookiesOnlyForDelete) {
  const std::vector<CookieLine> lines = {{"a_token", "/a/"}, {"b_token", "/b/index.html"}};
  struct Case {
    std::string name, method, status, want;
  };
  // Max-Age=0 makes the browser drop the cookie at once. Name and Path must equal those it was set
  // with, as a browser treats the same name under another path as a different cookie. The method
  // is seen only in the request and the status only in the response, so clearing needs both:
  // DELETE with 403 logs an error, and GET with 200 does nothing.
  const std::vector<Case> cases = {
      {"a sign-out", "DELETE", "200",
       "Set-Cookie: a_token=; Path=/a/; Max-Age=0; HttpOnly\nSet-Cookie: b_token=; Path=/b/index.html; Max-Age=0; "
       "HttpOnly\n"},
      {"another method", "GET", "200", ""},
      {"a post", "POST", "204", ""},
      {"a failed sign-out", "DELETE", "403", "ERR Request failed. Status code: 403\n"},
  };
  for (const auto& c : cases) {
    // The empty body reaches the script as nil, so clearing must work without one.
    EXPECT_EQ(RunInGateway(DelCookieLuaCode(lines, false), c.method, c.status, ""), c.want) << c.name;
  }
}

TEST(ProductProxyStatus, OneConditionWhoseTimeMovesOnlyWithItsStatus) {
  json proxy = Proxy("p", json::array());
  // The three texts are the errors of the VirtualService, the AuthorizationPolicy and the filter,
  // in that order; an empty one means success.
  setProxyStatus(proxy, "", "", "");
  EXPECT_EQ(proxy["status"]["virtualService"], "Success");
  EXPECT_EQ(proxy["status"]["authorizationPolicy"], "Success");
  ASSERT_EQ(proxy["status"]["conditions"].size(), 1u);
  // This reference points into the stored conditions, which the next setProxyStatus may replace.
  // The later checks therefore look the condition up again through `proxy`.
  json& c = proxy["status"]["conditions"][0];
  EXPECT_EQ(c["type"], "Synchronizing");
  EXPECT_EQ(c["status"], "True");
  EXPECT_EQ(c["reason"], "ChangeIstioResources");
  EXPECT_EQ(c["message"], "Synchronization of istio resources succeeded");

  // An unchanged status keeps the stored time; a changed one takes now.
  proxy["status"]["conditions"][0]["lastTransitionTime"] = "2020-01-01T00:00:00Z";
  // The old fixed time stands out from the current one, so a kept and a renewed time can be told
  // apart without waiting for the clock.
  setProxyStatus(proxy, "", "", "");
  EXPECT_EQ(proxy["status"]["conditions"][0]["lastTransitionTime"], "2020-01-01T00:00:00Z");
  // The status goes from True to False here, so the time must move, and the new condition must
  // replace the old one instead of joining it.
  setProxyStatus(proxy, kOneOfMatch, kOneOfMatch, "filter write failed");
  ASSERT_EQ(proxy["status"]["conditions"].size(), 1u);
  EXPECT_NE(proxy["status"]["conditions"][0]["lastTransitionTime"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(proxy["status"]["conditions"][0]["status"], "False");
  // The texts are joined with "; " in argument order, and equal ones are not merged, so
  // kOneOfMatch appears twice.
  EXPECT_EQ(proxy["status"]["conditions"][0]["message"],
            std::string(kOneOfMatch) + "; " + kOneOfMatch + "; filter write failed");
  EXPECT_EQ(proxy["status"]["virtualService"], "Failure");
  EXPECT_EQ(proxy["status"]["authorizationPolicy"], "Failure");

  // The filter's failure shows only in the condition.
  setProxyStatus(proxy, "", "", "filter write failed");
  // Back to Success from the Failure of the call before, so each call must write this field
  // afresh. The message holds the one text that is not empty, with no separator for the two empty
  // ones.
  EXPECT_EQ(proxy["status"]["virtualService"], "Success");
  EXPECT_EQ(proxy["status"]["conditions"][0]["message"], "filter write failed");
}

}  // namespace
}  // namespace product_proxy_render_test
}  // namespace orvane::controller_manager::productproxy
