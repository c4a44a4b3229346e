// An in-memory identity server for tests and local runs: the admin REST API
// under /auth/admin/realms and the OIDC endpoints under /auth/realms, as the
// system uses them, with the public conventions of the real server (standard
// reason phrases, JSON error bodies, 201 with Location on creates).
//
// It is a pure request-in, response-out object; the executable puts an HTTP
// server in front of it. Test controls live under /_standin/:
//   GET    /_standin/requests       the request log (secrets masked)
//   DELETE /_standin/requests       clears it
// The request log answers callers on a connection only with the
// administrator's credentials (Basic), an administrator's access token or the
// control token (Bearer); a call from the embedding process (a request
// without a peer address) needs none.
//   POST   /_standin/faults         {"method","path","status","body","contentType","times","delayMs"}
//   DELETE /_standin/faults
//   POST   /_standin/revoke-tokens  every token issued so far stops working
//   POST   /_standin/sign           {"realm","claims"}: the claims signed with the realm's key
// Self-registration (no page): POST /auth/realms/{realm}/protocol/openid-connect/registrations
// with the form fields username, password, email, firstName, lastName, client_id.
// Anything it does not serve answers 501 with a message saying so.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"
#include "pkg/http/message.h"
#include "pkg/jwt/rsa_key.h"
#include "standins/identity-server/request_log.h"
#include "standins/identity-server/user_index.h"

namespace orvane::standins::identity {

using Json = nlohmann::json;

// A group's path in the realm's groups (keyed by id): "/" and the names from
// its top-level ancestor down to it ("parentId" links a subgroup to its
// parent).
std::string GroupPath(const Json& groups, const std::string& id);

// A string member of an object; "" when absent or not a string.
inline std::string StringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The values of an object's members, in member order, as an array.
inline Json MemberValues(const Json& objects) {
  Json out = Json::array();
  for (const auto& [k, v] : objects.items()) out.push_back(v);
  return out;
}

// The realm event listener the system installs; with it listed, user events of
// the realm are posted to the configured URL.
inline constexpr char kEventListener[] = "ext-event-webhook";
// The header that carries the shared secret on posted events.
inline constexpr char kEventSecretHeader[] = "X-Orvane-Event-Secret";

struct Options {
  std::string admin_username = "admin";
  std::string admin_password = "admin";
  std::string state_file;  // empty: memory only
  std::string event_url;   // where user events go; empty: not sent
  std::string event_secret;
  // Bearer token that also opens the request log; empty: only the
  // administrator's credentials do.
  std::string control_token;
  size_t request_log_entries = 1000;  // the newest requests kept in the log
  // Delivers one event (url, JSON body, headers). Called outside the lock.
  std::function<void(const std::string&, const std::string&, const http::Headers&)> post_event;
  // Seconds since the epoch; the system clock when unset (tests move time).
  std::function<int64_t()> now;
  int rsa_bits = 2048;
  // The authorities (PEM) a mail server's certificate must chain to in the
  // SMTP connection test; empty: the system's.
  std::string smtp_ca_pem;
};

class IdentityServer {
 public:
  explicit IdentityServer(Options options);
  // Writes the state file one last time when it has changes not written yet.
  ~IdentityServer();

  // Reads the state file when one is set and exists; else sets up realm
  // "master" with the administrator.
  Result<void> Start();
  http::Response Handle(const http::Request& request);

  struct Call;
  using Reply = http::Response;

 private:
  // ---- dispatch ----
  Reply Dispatch(Call& c);
  Reply Control(Call& c);
  Reply Admin(Call& c);
  Reply Public(Call& c);

  // ---- admin families (caller holds mu_) ----
  Reply AdminRealm(Call& c, Json& realm);
  Reply AdminUsers(Call& c, Json& realm);
  Reply AdminGroups(Call& c, Json& realm);
  Reply AdminClients(Call& c, Json& realm);
  Reply AdminRolesByID(Call& c, Json& realm);
  Reply AdminFlows(Call& c, Json& realm);
  Reply AdminIdentityProviders(Call& c, Json& realm);
  Reply AdminComponents(Call& c, Json& realm);
  Reply AdminSessions(Call& c, Json& realm);
  Reply AdminMisc(Call& c, Json& realm);
  // user-storage/{id}/sync and user-storage/{id}/mappers/{mapper}/sync of
  // an LDAP component: read the directory, import users or groups.
  Reply AdminUserStorage(Call& c, Json& realm);
  // import-config, testLDAPConnection, testSMTPConnection: nullopt for any
  // other request. They call out to other servers after the lock is released.
  std::optional<Reply> AdminNetworkChecks(Call& c, Json& realm);

  // ---- OIDC ----
  Reply Token(Call& c, Json& realm);
  Reply UserInfo(Call& c, Json& realm);
  Reply Certs(Call& c, Json& realm);
  Reply Logout(Call& c, Json& realm);
  Reply Authorize(Call& c, Json& realm);
  Reply Discovery(Call& c, Json& realm);
  Reply Register(Call& c, Json& realm);
  // The password check of a user imported from an LDAP directory: a bind
  // with the user's DN, after the lock is released; then, under the lock
  // again, `signed_in` with the realm and the user as they are by then, or
  // `refused` for a wrong password. nullopt for any other user.
  std::optional<Reply> LdapPasswordCheck(Call& c, Json& realm, const Json& user, const std::string& password,
                                         std::function<Reply(Json& realm, const Json& user)> signed_in,
                                         std::function<Reply()> refused);
  // A new session of `user` with `client`; returns its id.
  std::string OpenSession(Call& c, Json& realm, const Json& user, const Json& client);

  // ---- model helpers ----
  Json NewRealm(const std::string& name, const Json& rep);
  void AddBuiltIns(Json& realm);
  Result<void> EnsureKey(Json& realm);
  std::optional<std::string> CheckPassword(const Json& realm, const Json& user, const std::string& password);
  void StorePassword(Json& realm, const std::string& user_id, const std::string& password, bool temporary);
  bool PasswordMatches(const Json& realm, const std::string& user_id, const std::string& password) const;
  // The token answer (access, ID and refresh tokens) for a session.
  // `nonce`, when given, is echoed in the ID token (OIDC Core 3.1.2.1).
  Json IssueTokens(Call& c, Json& realm, const Json& user, const Json& client, const std::string& session_id,
                   const std::string& scope, const std::string& nonce = "");
  // The user standing for a client with service accounts (created on first use).
  const Json& ServiceAccountUser(Json& realm, const Json& client);
  std::optional<Json> VerifyToken(const Json& realm, const std::string& token, const std::string& typ);
  std::optional<std::string> AuthorizeAdmin(Call& c);
  // Whether the caller may read or clear the request log.
  bool MayReadLog(Call& c);
  // The groups the user is a direct member of, by name, or by path
  // ("/parent/child") with `full_path`, as the group-membership mapper
  // writes them into tokens.
  Json GroupNames(const Json& realm, const std::string& user_id, bool full_path = false) const;
  void Emit(Json& realm, const std::string& operation, const std::string& user_id, Call& c);
  // An admin event of another resource type ("GROUP"): resourcePath
  // "<type in lower case>s/<id>", details {"<type in lower case>Id": id}.
  void EmitAdmin(Json& realm, const std::string& resource_type, const std::string& operation, const std::string& id,
                 Call& c);
  // Marks the state changed; the saver thread writes it soon after, off the
  // request's path (the caller holds mu_).
  void Save();
  void SaveLoop(std::stop_token stop);
  // Writes db_ now when it changed (the caller holds `lock` on mu_; it is
  // released while the file is written).
  void WriteIfDirty(std::unique_lock<std::mutex>& lock);
  int64_t Now() const;
  // The user index of `realm` (caller holds mu_), in step with its users.
  UserIndex& Users(Json& realm);

  Options options_;
  std::mutex mu_;
  Json db_ = Json::object();  // {"realms": {name: realm document}}
  std::map<std::string, jwt::RsaPrivateKey> keys_;  // realm name -> signing key
  RequestLog log_;
  struct Fault {
    std::string method, path;
    int status = 500;
    std::string body, content_type;
    int times = 1;
    int delay_ms = 0;
  };
  std::vector<Fault> faults_;
  int64_t revoked_before_ = 0;
  std::vector<std::pair<std::string, std::string>> outbox_;  // events to post after the lock
  std::map<std::string, UserIndex> user_indexes_;             // by realm name
  bool dirty_ = false;                                        // db_ changed since the last write
  std::condition_variable_any save_cv_;
  std::jthread saver_;
};

}  // namespace orvane::standins::identity
