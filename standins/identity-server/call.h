// One request as the stand-in's handlers see it, and the reply helpers they
// share.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standins/identity-server/identity_server.h"

namespace orvane::standins::identity {

struct IdentityServer::Call {
  const http::Request& req;
  std::string method;
  std::vector<std::string> seg;  // decoded path segments after the realm name
  std::string realm;             // decoded realm name ("" when none)
  std::map<std::string, std::string> query;  // first value of each name
  std::map<std::string, std::string> form;   // form body fields
  std::optional<Json> json;                  // JSON body, when it parsed
  bool bad_json = false;
  std::string base_url;  // "http://host:port" as the caller addressed us
  std::string admin_user_id;
  // Work that must run after the stand-in's lock is released (calls out to
  // another server); its answer replaces the handler's.
  std::function<http::Response()> deferred;

  std::optional<std::string> Query(const std::string& name) const;
  std::optional<int64_t> QueryInt(const std::string& name) const;
  bool QueryBool(const std::string& name) const;  // "true" in any case
  const Json& Body() const;                       // the JSON body or an empty object
};

namespace reply {
http::Response JSON(int status, const Json& body);
// An error answer with a JSON body {key: text}: key "error" or "errorMessage".
http::Response Error(int status, std::string_view key, std::string_view text);
http::Response Created(const std::string& location);
http::Response NoContent();
http::Response NotServed(const IdentityServer::Call& c);
http::Response BadJSON();
}  // namespace reply

// Client-role mappings of a user or a group: GET, POST and DELETE of
// .../role-mappings/clients/{client}[/composite]. `held` is the holder's list
// of role ids; `effective` (users only) adds roles through groups and composites.
http::Response RoleMappings(const IdentityServer::Call& c, Json& realm, Json& held, const std::string& client_id,
                            bool composite, const Json* effective);
// A role and, recursively, the roles it is composed of.
void ExpandComposites(const Json& realm, const std::string& role_id, Json& into);

// A random version-4 UUID from the OS random source.
std::string NewID();
// Random URL-safe text of `bytes` random bytes.
std::string RandomToken(size_t bytes);
std::string Lower(std::string_view s);
// A form-urlencoded text: the first value of each name, decoded (undecodable
// parts are kept as sent).
std::map<std::string, std::string> ParseForm(std::string_view text);
bool ContainsFold(std::string_view haystack, std::string_view needle);
// Keycloak's paging: skip `first` when positive, keep `max` when 0 or more.
Json Page(const Json& items, std::optional<int64_t> first, std::optional<int64_t> max);
std::string Sha256Hex(std::string_view data);
int64_t NowMillis();

}  // namespace orvane::standins::identity
