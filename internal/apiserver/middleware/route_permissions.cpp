/*
 * Answers from two fixed tables whether a path and method are public and, if not, which
 * permissions open them. The first call to authz() compiles both tables into one authorizer: keys
 * without a "*" go into a map, the others into a list of patterns with cheap tests in front. A
 * query tries the exact key first and goes on to the wildcards when that key is missing or does
 * not list the method. The tables depend on each other, since a public wildcard gives way to a
 * permission key that names the path more exactly. After compilation they are only read, so
 * threads share them without a lock.
 */
#include "internal/apiserver/middleware/route_permissions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <strings.h>
#include <utility>

#include <re2/re2.h>

#include "internal/infra/log/log.h"

namespace orvane::apiserver::middleware {
namespace {

// Keys that do not begin with "/" are written without this prefix.
constexpr std::string_view kV1alpha1 = "/apis/orvane.io/v1alpha1/";

// The sizes are compared first because the views need not end in a NUL: with equal sizes
// strncasecmp stays within both.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A list of HTTP method names.
struct methods {
  std::vector<std::string> names;
  // True when one entry equals `method` without regard to case.
  bool check(std::string_view method) const {
    for (const auto& n : names) {
      if (EqualFold(n, method)) return true;
    }
    return false;
  }
};

// One table key.
struct path {
  // The full key with its version prefix; shadowed() compares two of these segment by segment.
  std::string key;
  // Held by pointer because an RE2 can be neither copied nor moved, while records are moved into
  // the compiled table.
  std::shared_ptr<const re2::RE2> regex;  // only for keys with "*"
  methods methods_;
  // Method as the table spells it, to the permissions that each suffice for it, in table order.
  std::map<std::string, std::vector<std::string>> methodsPerms;  // permission table only
  // What every path the pattern matches has: the key's text up to its first
  // "*", and as many "/" as the key (a "*" takes no "/"). Most wildcard keys
  // fail these cheap tests, so few requests reach the regular expression.
  std::string literalStart;
  // Set by parsePermission for wildcard keys; in a direct record it stays 0 and is not used.
  size_t slashes = 0;
  // The last eight bytes of literalStart (when it has eight): the keys share
  // their first ones ("/apis/orvane.io/v1alpha1/"), so these tell a path
  // that cannot match from one that may at one load, before the whole text
  // is compared.
  uint64_t literalTail = 0;
  bool mayMatch(std::string_view p, size_t pathSlashes) const {
    if (pathSlashes != slashes || p.size() < literalStart.size()) return false;
    if (literalStart.size() >= sizeof literalTail) {
      uint64_t tail;
      // The size test above keeps this read inside `p`. memcpy allows any alignment, and since
      // literalTail is filled the same way, byte order does not matter.
      std::memcpy(&tail, p.data() + literalStart.size() - sizeof tail, sizeof tail);
      if (tail != literalTail) return false;
    }
    // Equal tails do not prove equal texts: "/apis/orvane.io/v1alpha2/workspaces/12" also has
    // "kspaces/" in that place and is turned away only here, by its version.
    return p.starts_with(literalStart);
  }
};

size_t SlashesIn(std::string_view p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

// One compiled table.
struct pathPermission {
  // std::less<> lets find() take the request's string_view without building a std::string for each
  // look-up.
  std::map<std::string, path, std::less<>> direct;
  // In key order, because parsePermission fills it from a sorted map; getPerms lists permissions
  // in this order.
  std::vector<path> wildcard;
};

using Methods = std::vector<std::string>;
using Keys = std::vector<std::string_view>;

// The public paths, grouped by the methods their keys list.
const std::vector<std::pair<Methods, Keys>>& publicPaths() {
  static const std::vector<std::pair<Methods, Keys>> table = {
      {{"GET"},
       {"/healthz",
        "idp/wellknown-url",
        "certs",
        "auth-token",
        "themes/theme.css",
        "themes/login_page.css",
        "themes/footer-theme",
        "login-page/info",
        "login-page/version",
        "securitypolicy/sessiontimeout",
        "securitypolicy/logout",
        "securitypolicy/password",
        "users/check/*",
        "users/check-user-email/*",
        "record_filing",
        "securitypolicy/sessionlimit/user",
        "securitypolicy/sessionlimit/system",
        "securitypolicy/sessionlimit/time",
        "qproducts",
        "messages/toggle-unread",
        "messages/*",
        "messages",
        "messages/count",
        "messages/system/system-message",
        "product-nav/info",
        "top-nav/info",
        "current-user",
        "current-user/accesstokens",
        "current-user/global-permissions",
        "current-user/password-description",
        "about/developers",
        "about/opensources",
        "about/versions",
        "/apis/orvane.io/audits/export",
        "oidc/userinfo",
        ".well-known/openid-configuration",
        "resourcequota-types",
        "workspaces/*/sharedresources",
        "workspaces/*/exclusiveresources",
        "workspaces/*/available-sharedresources",
        "workspaces/*/available-exclusiveresources",
        "workspaces/*/members-roles",
        "workspace-sharedresource-quota",
        "sharedresources",
        "workspaces/*/move-folders",
        "sharedresource-types",
        "exclusiveresource-types",
        "folders/*/members-roles",
        "folders-tree",
        "folderrolenames",
        "workspacerolenames",
        "resources",
        "folders/*/users",
        "folders/*/groups",
        "audits/limit-range",
        "audits/external",
        "folders/*/permissions",
        "audits/reports/users",
        "audits/reports/resources",
        "roles/*",
        "feature-gate",
        "workspaces/*/sharedresource/*/quota-types"}},
      {{"GET", "POST"},
       {"login", "workspaces", "workspaces/*/users", "folders", "current-user/sshkeys", "current-user/certify"}},
      {{"DELETE"}, {"logout", "current-user/accesstokens/*", "workspaces/*/users/*"}},
      {{"POST"},
       {"refresh-token",
        "session-limit",
        "messages/delete",
        "read-messages",
        "publish/messages",
        "current-user/accesstoken",
        "update-quota-check",
        "oidc/token",
        "workspaces/*/bind-exclusiveresource",
        "workspaces/*/bind-sharedresource",
        "workspaces/*/bind-resource-setquota",
        "workspaces/*/bind-sharedresource-setquota",
        "workspaces/*/move",
        "folders/*/authorize",
        "keycloak-event",
        "current-user/certify/check",
        "sms/verification"}},
      {{"PUT"},
       {"current-user/email",
        "current-user/password",
        "current-user/language",
        "current-user/set-password",
        "workspaces/*/unbind-resource",
        "workspace-sharedresource-quota-hard",
        "folders/*/deauthorize",
        "folders/*/reauthorize",
        "current-user/phone"}},
      {{"GET", "DELETE"}, {"oidc/logout", "workspaces/*"}},
      {{"GET", "PUT", "DELETE"}, {"folders/*"}},
      {{"PUT", "DELETE"}, {"current-user/sshkeys/*"}},
  };
  return table;
}

// The permission paths: for each permission, the keys per method for which
// that permission suffices.
using MethodKeys = std::vector<std::pair<std::string, Keys>>;
const std::vector<std::pair<std::string, MethodKeys>>& permissionPaths() {
  static const std::vector<std::pair<std::string, MethodKeys>> table = {
      {"orvane.user.get",
       {{"GET", {"users", "users/*", "users/username/*", "users/*/groups", "users/*/accesstokens", "users/*/subjects"}},
        {"POST", {"users/*/sshkeys/verify"}}}},
      {"orvane.user.create", {{"POST", {"users", "users/without-password", "users/*/accesstoken"}}}},
      {"orvane.user.update", {{"PUT", {"users/*", "users/*/password", "users/*/mfa"}}}},
      {"orvane.user.delete", {{"DELETE", {"users/*", "users/*/accesstokens/*", "users/*/mfa"}}}},
      {"orvane.user.authorize", {{"PUT", {"users/*/roles"}}}},
      {"orvane.group.get", {{"GET", {"groups", "groups/*", "groups/*/members", "groups/*/subjects"}}}},
      {"orvane.group.update", {{"PUT", {"groups/*"}}}},
      {"orvane.group.create", {{"POST", {"groups"}}}},
      {"orvane.group.delete", {{"DELETE", {"groups/*"}}}},
      {"orvane.group.userupdate", {{"POST", {"groups/*/members/*"}}, {"DELETE", {"groups/*/members/*"}}}},
      {"orvane.group.authorize", {{"PUT", {"groups/*/roles"}}}},
      {"orvane.securitypolicy.get",
       {{"GET", {"securitypolicy/accountlockout", "securitypolicy/sessiontimeout", "securitypolicy/mfa"}}}},
      {"orvane.securitypolicy.update",
       {{"PUT",
         {"securitypolicy/accountlockout", "securitypolicy/logout", "securitypolicy/sessiontimeout",
          "securitypolicy/password", "securitypolicy/mfa", "securitypolicy/sessionlimit/user",
          "securitypolicy/sessionlimit/system", "securitypolicy/sessionlimit/time"}}}},
      {"orvane.smtp.get", {{"GET", {"smtp-setting"}}}},
      {"orvane.smtp.update", {{"POST", {"smtp-setting/conn-test"}}, {"PUT", {"smtp-setting"}}}},
      {"orvane.appearance.get", {{"GET", {"themes/theme", "themes/login_page", "themes/footer-theme"}}}},
      {"orvane.appearance.update",
       {{"POST",
         {"top-nav", "top-nav/reset", "login-page/reset", "themes/theme", "themes/theme/reset", "themes/login_page",
          "themes/login_page/reset", "record_filing/reset", "themes/footer-theme", "themes/footer/reset"}},
        {"PUT", {"login-page/info", "record_filing"}}}},
      {"orvane.role.get",
       {{"GET",
         {"permissions", "roles", "platformrolenames", "platformroles/*/members", "users/*/roles", "groups/*/roles",
          "workspaceroles/*/members-workspaces", "folderroles/*/members-folders"}}}},
      {"orvane.role.update", {{"GET", {"roles/check-role-name/*"}}, {"PUT", {"globalrole/*", "roles/*"}}}},
      {"orvane.role.delete", {{"GET", {"roles/role-member-count/*"}}, {"DELETE", {"roles/*"}}}},
      {"orvane.role.create", {{"GET", {"roles/check-role-name/*"}}, {"POST", {"roles"}}}},
      {"orvane.idp.get",
       {{"GET",
         {"idp", "idp/*", "idp/*/redirect-url", "ldap", "ldap/*/group", "/apis/orvane.io/v1alpha2/ldaps",
          "/apis/orvane.io/v1alpha2/ldaps/*", "/apis/orvane.io/v1alpha2/ldaps/*/group", "oauth2",
          "oauth2/redirect-domain"}}}},
      {"orvane.idp.update",
       {{"GET",
         {"ldap/*/sync", "ldap/*/group/*/sync", "/apis/orvane.io/v1alpha2/ldaps/*/sync",
          "/apis/orvane.io/v1alpha2/ldaps/*/group/*/sync"}},
        {"POST",
         {"testLdapConnection", "testLdapAuthentication", "/apis/orvane.io/v1alpha2/testLdapConnection",
          "/apis/orvane.io/v1alpha2/testLdapAuthentication"}},
        {"PUT",
         {"idp/*", "idp", "ldap/*", "ldap/*/group/*", "oauth2", "/apis/orvane.io/v1alpha2/ldaps/*",
          "/apis/orvane.io/v1alpha2/ldaps/*/group/*"}}}},
      {"orvane.idp.create",
       {{"GET",
         {"ldap/*/sync", "ldap/*/group/*/sync", "/apis/orvane.io/v1alpha2/ldaps/*/sync",
          "/apis/orvane.io/v1alpha2/ldaps/*/group/*/sync"}},
        {"POST",
         {"idp", "testLdapConnection", "testLdapAuthentication", "ldap", "ldap/*/group", "oauth2",
          "/apis/orvane.io/v1alpha2/ldap", "/apis/orvane.io/v1alpha2/ldaps/*/group"}}}},
      {"orvane.idp.delete",
       {{"DELETE",
         {"idp/*", "idp", "ldap/*", "ldap/*/group/*", "oauth2", "/apis/orvane.io/v1alpha2/ldaps/*",
          "/apis/orvane.io/v1alpha2/ldaps/*/group/*"}}}},
      // Reading a provider's discovery document fills the form of a new provider.
      {"orvane.idp.create", {{"POST", {"idp/import-config"}}}},
      {"orvane.audit.get",
       {{"GET",
         {"audits", "audits/*", "audits/export", "/apis/orvane.io/v1alpha2/audits/export",
          "/apis/orvane.io/v1alpha3/audits", "/apis/orvane.io/v1alpha3/audits/*", "audits/clear",
          "/apis/orvane.io/v1alpha3/audits/kube", "/apis/orvane.io/v1alpha3/audits/kube/*",
          "/apis/orvane.io/v1alpha3/audits/kube/export", "/apis/orvane.io/v1alpha3/audits/export",
          "/apis/orvane.io/v1alpha3/audits/export/uri"}}}},
      {"orvane.audit.put",
       {{"PUT",
         {"/apis/orvane.io/v1alpha2/audits/clear", "/apis/orvane.io/v1alpha3/audits/set-auto-clear",
          "/apis/orvane.io/v1alpha3/audits/set-auto-clear/kube"}}}},
      {"orvane.audit.post",
       {{"POST",
         {"/apis/orvane.io/v1alpha2/audits/clear", "/apis/orvane.io/v1alpha3/audits/clear",
          "/apis/orvane.io/v1alpha3/audits/kube/clear"}}}},
      {"orvane.client.get",
       {{"GET", {"clients/*", "clients", "webhook/*", "webhook", "webhook-record/*", "webhook-record"}}}},
      {"orvane.client.create", {{"POST", {"clients", "webhook"}}}},
      {"orvane.client.delete", {{"DELETE", {"clients/*", "webhook/*", "webhook-record/*"}}}},
      {"orvane.client.update", {{"PUT", {"clients/*", "webhook/*"}}}},
      {"orvane.certify.update", {{"PUT", {"users/certify"}}}},
  };
  return table;
}

std::string FullKey(std::string_view key) {
  if (key.starts_with('/')) return std::string(key);
  return std::string(kV1alpha1) + std::string(key);
}

// A key's pattern: each "*" matches one segment ("[^*/]+", as the key
// syntax has it), everything else itself, and the whole request path must
// match.
std::shared_ptr<const re2::RE2> KeyPattern(const std::string& key) {
  std::string pattern = "^";
  size_t from = 0;
  // The body moves `from` past the star before the loop searches again, so each star is handled
  // once.
  for (size_t star = key.find('*'); star != std::string::npos; star = key.find('*', from)) {
    // Quoting keeps the "." of "orvane.io" a plain dot instead of a match for any character.
    pattern += re2::RE2::QuoteMeta(key.substr(from, star - from));
    // The "+" demands at least one character, so an empty segment, as in "users//mfa", does not
    // match.
    pattern += "[^*/]+";
    from = star + 1;
  }
  pattern += re2::RE2::QuoteMeta(key.substr(from));
  pattern += "$";
  auto re = std::make_shared<const re2::RE2>(pattern);
  if (!re->ok()) {
    // On the null result parsePermission leaves this key out and the rest of the table still
    // compiles.
    log::Warnf("parse regex err: %s", re->error());
    return nullptr;
  }
  return re;
}

// Splits the records into exact and wildcard keys and fills in what mayMatch needs. The records
// are moved out, so the caller's map is spent afterwards.
pathPermission parsePermission(std::map<std::string, path>&& records) {
  pathPermission out;
  for (auto& [key, record] : records) {
    if (key.find('*') == std::string::npos) {
      // `key` is the map's own string, not record.key, so moving the record does not disturb it.
      out.direct.emplace(key, std::move(record));
      continue;
    }
    record.regex = KeyPattern(key);
    record.literalStart = key.substr(0, key.find('*'));
    record.slashes = SlashesIn(key);
    // A shorter start leaves literalTail at 0, and mayMatch skips the tail test under the same
    // size condition. The two conditions must stay alike, or such a key would be compared with a
    // tail it never got.
    if (record.literalStart.size() >= sizeof record.literalTail) {
      std::memcpy(&record.literalTail, record.literalStart.data() + record.literalStart.size() - sizeof record.literalTail,
                  sizeof record.literalTail);
    }
    if (record.regex) out.wildcard.push_back(std::move(record));
  }
  return out;
}

// Holds both tables together because a public wildcard match has to be checked against the
// permission keys as well.
struct authorizer {
  pathPermission public_;
  pathPermission roles;
  size_t permissionEntries = 0;

  bool publicCheck(std::string_view p, std::string_view method) const {
    // An exact public key wins without asking shadowed(): GET themes/footer-theme is also listed
    // under orvane.appearance.get and still needs no token.
    if (auto it = public_.direct.find(p); it != public_.direct.end() && it->second.methods_.check(method)) return true;
    const size_t slashes = SlashesIn(p);
    for (const auto& w : public_.wildcard) {
      // Ordered from cheap to costly, with the regular expression run only for keys that pass the
      // first two tests. A shadowed key does not end the search; a later wildcard may still open
      // the path.
      if (w.mayMatch(p, slashes) && w.methods_.check(method) && re2::RE2::FullMatch(p, *w.regex) &&
          !shadowed(w, p, method)) {
        return true;
      }
    }
    return false;
  }

  // Whether a permission key names the path more exactly than the public
  // wildcard key `w`: with a literal segment wherever `w` has a "*". The
  // gateway serves such a path by the more specific route (users/check/roles
  // is the role list of the user "check", not a name check), so the public
  // key must not open it.
  bool shadowed(const path& w, std::string_view p, std::string_view method) const {
    // An exact permission key has no "*" at all, so it is more specific than any public wildcard
    // and needs no segment comparison.
    if (auto it = roles.direct.find(p); it != roles.direct.end() && it->second.methods_.check(method)) return true;
    const size_t slashes = SlashesIn(p);
    for (const auto& r : roles.wildcard) {
      // The method must match too: a permission key that lists only other methods leaves the
      // public key in force.
      if (r.mayMatch(p, slashes) && r.methods_.check(method) && re2::RE2::FullMatch(p, *r.regex) &&
          literalWhereStar(w.key, r.key)) {
        return true;
      }
    }
    return false;
  }

  // Both keys match one path, so they have as many segments.
  static bool literalWhereStar(std::string_view general, std::string_view specific) {
    while (!general.empty() && !specific.empty()) {
      // At the last segment find() gives npos, for which substr(0, npos) is the whole rest, so
      // that segment is compared too. The views then become empty and end the loop.
      const size_t g = general.find('/'), s = specific.find('/');
      if (general.substr(0, g) == "*" && specific.substr(0, s) == "*") return false;
      general = g == std::string_view::npos ? std::string_view() : general.substr(g + 1);
      specific = s == std::string_view::npos ? std::string_view() : specific.substr(s + 1);
    }
    return true;
  }

  // Returns the permissions of which any one suffices. An empty list means that no key covers the
  // path and method, not that the path is free; the caller has to refuse it.
  std::vector<std::string> getPerms(std::string_view p, std::string_view method) const {
    // Scans instead of calling find() because the map has the table's spelling, while a request
    // may say "get". The pointer refers into the record and is copied from before getPerms
    // returns.
    auto perms_of = [&](const path& record) -> const std::vector<std::string>* {
      for (const auto& [m, perms] : record.methodsPerms) {
        if (EqualFold(m, method)) return &perms;
      }
      return nullptr;
    };
    if (auto it = roles.direct.find(p); it != roles.direct.end() && it->second.methods_.check(method)) {
      // Compile adds to methods_ and methodsPerms together, so a method that passed check() is
      // found here.
      if (const auto* perms = perms_of(it->second)) return *perms;
      return {};
    }
    std::vector<std::string> out;
    const size_t slashes = SlashesIn(p);
    for (const auto& w : roles.wildcard) {
      if (!w.mayMatch(p, slashes) || !w.methods_.check(method) || !re2::RE2::FullMatch(p, *w.regex)) continue;
      if (const auto* perms = perms_of(w)) out.insert(out.end(), perms->begin(), perms->end());
    }
    return out;
  }
};

authorizer Compile() {
  authorizer a;
  std::map<std::string, path> publics;
  for (const auto& [ms, keys] : publicPaths()) {
    for (std::string_view k : keys) {
      std::string key = FullKey(k);
      // operator[] creates the record on first sight and returns the same one later, so repeated
      // keys merge into one record.
      auto& record = publics[key];
      record.key = key;
      for (const auto& m : ms) record.methods_.names.push_back(m);
    }
  }
  std::map<std::string, path> perms;
  for (const auto& [permission, by_method] : permissionPaths()) {
    for (const auto& [method, keys] : by_method) {
      for (std::string_view k : keys) {
        std::string key = FullKey(k);
        auto& record = perms[key];
        record.key = key;
        record.methods_.names.push_back(method);
        record.methodsPerms[method].push_back(permission);
        ++a.permissionEntries;
      }
    }
  }
  a.public_ = parsePermission(std::move(publics));
  a.roles = parsePermission(std::move(perms));
  return a;
}

// Compiled on first use; Authz uses it once when the router is assembled, so
// it is complete before any request.
const authorizer& authz() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call together.
  static const authorizer a = Compile();
  return a;
}

}  // namespace

// Called for its effect alone: it lets the caller have the patterns compiled, and any warning
// about them logged, at a time of its choosing.
void PrepareRouteTables() { (void)authz(); }

// The path is matched byte for byte, so escapes must be decoded beforehand; only the method is
// compared without regard to case.
bool IsPublicPath(std::string_view path, std::string_view method) { return authz().publicCheck(path, method); }

std::vector<std::string> PathPermissions(std::string_view path, std::string_view method) {
  return authz().getPerms(path, method);
}

TableSizes CompiledTableSizesForTest() {
  // The key counts are taken after compilation, so a key whose pattern failed is missing from
  // them, while permissionEntries still includes it.
  const auto& a = authz();
  return {a.public_.direct.size() + a.public_.wildcard.size(), a.permissionEntries,
          a.roles.direct.size() + a.roles.wildcard.size()};
}

// Lists each permission once, in order of first appearance. It reads the source table directly and
// so does not trigger compilation.
std::vector<std::string> RoutePermissions() {
  std::vector<std::string> out;
  for (const auto& [permission, by_method] : permissionPaths()) {
    if (std::find(out.begin(), out.end(), permission) == out.end()) out.push_back(permission);
  }
  return out;
}

// Rewrites a route template so that each variable part becomes kTemplateVariable and literal text
// stays: in "/users/{name}/mfa" only "{name}" is replaced.
std::string TablePathOfTemplate(std::string_view tmpl) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      const size_t close = tmpl.find('}', i);
      out += kTemplateVariable;
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    // A star counts as a variable only at the start of a segment; one inside literal text is
    // copied.
    if (tmpl[i] == '*' && (i == 0 || tmpl[i - 1] == '/')) {
      size_t end = i;
      while (end < tmpl.size() && tmpl[end] == '*') ++end;
      if (end == tmpl.size() || tmpl[end] == '/' || tmpl[end] == ':') {
        out += kTemplateVariable;
        i = end;
        continue;
      }
    }
    out += tmpl[i++];
  }
  return out;
}

}  // namespace orvane::apiserver::middleware
