// Request parsing, the request log, fault injection, admin authorisation,
// routing and the state file.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/crypto.h>

#include "pkg/http/client.h"
#include "pkg/jwt/jwt.h"
#include "standins/identity-server/basic_auth.h"
#include "standins/identity-server/call.h"

namespace orvane::standins::identity {

namespace {

// Splits before decoding, so an encoded slash stays inside its segment: "/a%2Fb/c" gives "a/b" and
// "c". A segment that does not decode is kept as sent. Both "/" and an empty path give an empty
// list.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string raw = path.substr(i, j - i);
    auto decoded = http::Unescape(raw, false);
    out.push_back(decoded ? *decoded : raw);
    i = j + 1;
  }
  // Drop the empty segment before the leading "/"; keep a trailing empty one
  // only as a marker of a trailing "/" (callers treat it as absent).
  if (!out.empty() && out.front().empty()) out.erase(out.begin());
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool IsMutation(const std::string& method) { return method != "GET" && method != "HEAD"; }

}  // namespace

IdentityServer::IdentityServer(Options options)
    : options_(std::move(options)), log_(options_.request_log_entries) {
  if (!options_.state_file.empty()) saver_ = std::jthread([this](std::stop_token stop) { SaveLoop(stop); });
}

// The saver is stopped and joined first, so that no second writer uses the temporary file. The
// last WriteIfDirty catches a change made while the saver was in its final write.
IdentityServer::~IdentityServer() {
  if (saver_.joinable()) {
    saver_.request_stop();
    saver_.join();
  }
  std::unique_lock lock(mu_);
  WriteIfDirty(lock);
}

int64_t IdentityServer::Now() const {
  if (options_.now) return options_.now();
  return jwt::UnixNow();
}

// Loads the state file if it opens, and otherwise builds a master realm with its administrator.
// Text that is not JSON ends the start with an error instead of giving way to a fresh state.
Result<void> IdentityServer::Start() {
  std::lock_guard lock(mu_);
  if (!options_.state_file.empty()) {
    std::ifstream in(options_.state_file);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      try {
        db_ = Json::parse(ss.str());
      } catch (const std::exception& e) {
        return Fail(std::string("state file is not valid JSON: ") + e.what());
      }
      for (auto& [name, realm] : db_["realms"].items()) {
        if (auto r = EnsureKey(realm); !r) return r;
      }
      return Ok();
    }
  }
  db_ = Json{{"realms", Json::object()}};
  Json master = NewRealm("master", Json::object());
  master["rep"]["accessTokenLifespan"] = 60;
  if (auto r = EnsureKey(master); !r) return r;
  std::string admin_id = NewID();
  master["users"][admin_id] = Json{{"id", admin_id},
                                   {"username", Lower(options_.admin_username)},
                                   {"enabled", true},
                                   {"createdTimestamp", NowMillis()},
                                   {"attributes", Json::object()}};
  db_["realms"]["master"] = std::move(master);
  // Works on the realm inside db_, because the local `master` has been moved from and no longer
  // holds the user.
  StorePassword(db_["realms"]["master"], admin_id, options_.admin_password, false);
  Save();
  return Ok();
}

// Only marks the state and wakes SaveLoop; the file is written later. Call it with mu_ held, since
// SaveLoop reads dirty_ under that lock.
void IdentityServer::Save() {
  if (options_.state_file.empty()) return;
  dirty_ = true;
  save_cv_.notify_all();
}

// Expects the lock held and returns with it held, but releases it while the file is written, so
// requests wait only for the encoding. The flag is cleared before the release: a change made
// during the write sets it again and leads to another write.
void IdentityServer::WriteIfDirty(std::unique_lock<std::mutex>& lock) {
  if (!dirty_ || options_.state_file.empty()) return;
  dirty_ = false;
  const std::string text = db_.dump();
  lock.unlock();
  std::string tmp = options_.state_file + ".tmp";
  {
    // The state holds signing keys and password hashes: owner-only.
    std::ofstream out(tmp, std::ios::trunc);
    std::error_code ec;
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    out << text;
  }
  std::rename(tmp.c_str(), options_.state_file.c_str());
  lock.lock();
}

void IdentityServer::SaveLoop(std::stop_token stop) {
  // A burst of changes becomes one write. Encoding the state takes time in
  // its size (under the lock), so the pause after a write grows with what it
  // took: writing holds the lock a fifth of the time at most, and a request
  // costs no more as the state grows.
  constexpr auto kDelay = std::chrono::milliseconds(50);
  constexpr int kPauseFactor = 4;
  std::chrono::steady_clock::duration last{0};
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Returns false only when a stop is requested and nothing is dirty. With a change pending it
    // returns true even during a stop, so that change is still written.
    if (!save_cv_.wait(lock, stop, [&] { return dirty_; })) break;
    // After a write of 100 ms the pause is max(50, 4 * 100) = 400 ms; after one of 10 ms the 50 ms
    // minimum applies. The predicate of the wait below stays false, so further saves do not
    // shorten the pause, but a stop request does.
    const auto pause = std::max<std::chrono::steady_clock::duration>(kDelay, kPauseFactor * last);
    save_cv_.wait_for(lock, stop, pause, [] { return false; });
    const auto began = std::chrono::steady_clock::now();
    WriteIfDirty(lock);
    last = std::chrono::steady_clock::now() - began;
  }
}

// Syncs the realm's index with its users on each call. The reference points into user_indexes_,
// which Handle clears, so use it only under mu_ and do not keep it.
UserIndex& IdentityServer::Users(Json& realm) {
  UserIndex& index = user_indexes_[realm["rep"].value("realm", "")];
  index.Sync(realm["users"]);
  return index;
}

// Parsing needs no lock. The mutex is taken for the log and fault list, and again for Dispatch,
// but is free during a fault's delay, the call to deferred work and the posting of events, so that
// a slow step there does not hold up other requests.
http::Response IdentityServer::Handle(const http::Request& req) {
  Call c{req};
  c.method = req.method;
  c.seg = SplitPath(req.path);
  c.query = ParseForm(req.query);
  std::string host = req.headers.First("host");
  c.base_url = "http://" + (host.empty() ? std::string("127.0.0.1") : host);
  std::string content_type = Lower(req.headers.First("content-type"));
  if (content_type.find("x-www-form-urlencoded") != std::string::npos) {
    c.form = ParseForm(req.body);
  } else if (!req.body.empty()) {
    try {
      c.json = Json::parse(req.body);
    } catch (...) {
      // Not refused here: the flag leaves the answer to the handlers, and Admin gives it only
      // after the caller is authorised.
      c.bad_json = true;
    }
  }

  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    // Control calls are neither logged nor matched against faults, so a test can still clear a
    // fault that matches every other request.
    bool control = !c.seg.empty() && c.seg[0] == "_standin";
    if (!control) {
      log_.Record(req);
      // The first match in the order of adding wins, and an empty method or path matches any. The
      // fault is copied before the erase, which invalidates `it`. With times = 2 the second match
      // lowers the count to 0 and removes it.
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if ((it->method.empty() || it->method == req.method) && (it->path.empty() || it->path == req.path)) {
          fault = *it;
          if (--it->times <= 0) faults_.erase(it);
          break;
        }
      }
    }
  }
  if (fault) {
    if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    if (fault->status > 0) {
      http::Response r;
      r.status = fault->status;
      if (!fault->content_type.empty()) r.headers.Set("Content-Type", fault->content_type);
      r.body = fault->body;
      return r;
    }
  }

  http::Response reply;
  std::vector<std::pair<std::string, std::string>> events;
  // An admin write outside users/ (a realm, an import, a directory sync) may
  // change users without saying so: the user indexes are built again.
  const auto& seg = c.seg;
  // Worked out now because Dispatch strips leading segments from c.seg. PUT /auth/admin/realms/r
  // has four segments and counts; POST /auth/admin/realms/r/users has "users" at index 4 and does
  // not.
  const bool users_elsewhere = IsMutation(req.method) && seg.size() >= 3 && seg[0] == "auth" && seg[1] == "admin" &&
                               seg[2] == "realms" && (seg.size() < 5 || seg[4] != "users");
  {
    std::lock_guard lock(mu_);
    if (users_elsewhere) user_indexes_.clear();
    reply = Dispatch(c);
    if (IsMutation(req.method) && reply.status < 400 && !c.deferred) Save();
    // Events are taken under the lock, leaving the outbox empty, and posted after its release: a
    // post_event that calls back into Handle would otherwise block on mu_.
    events.swap(outbox_);
  }
  // Runs without mu_, so the deferred function must lock shared state itself, and call Save if it
  // changes any. Other requests may have built indexes meanwhile, so they are dropped a second
  // time.
  if (c.deferred) {
    reply = c.deferred();
    if (users_elsewhere) {
      std::lock_guard lock(mu_);
      user_indexes_.clear();
    }
  }
  if (options_.post_event) {
    for (auto& [url, body] : events) {
      http::Headers h;
      h.Set("Content-Type", "application/json");
      if (!options_.event_secret.empty()) h.Set(kEventSecretHeader, options_.event_secret);
      options_.post_event(url, body, h);
    }
  }
  return reply;
}

// Runs with mu_ held. Strips the prefix up to the realm, so /auth/admin/realms/r/users/42 reaches
// Admin with realm "r" and segments "users" and "42". The realm is read before the erase because
// `s` refers to the same vector.
http::Response IdentityServer::Dispatch(Call& c) {
  const auto& s = c.seg;
  if (!s.empty() && s[0] == "_standin") return Control(c);
  if (s.size() >= 3 && s[0] == "auth" && s[1] == "admin" && s[2] == "realms") {
    c.realm = s.size() > 3 ? s[3] : "";
    c.seg.erase(c.seg.begin(), c.seg.begin() + std::min<size_t>(4, c.seg.size()));
    return Admin(c);
  }
  if (s.size() >= 3 && s[0] == "auth" && s[1] == "realms") {
    c.realm = s[2];
    c.seg.erase(c.seg.begin(), c.seg.begin() + 3);
    return Public(c);
  }
  return reply::NotServed(c);
}

http::Response IdentityServer::Control(Call& c) {
  std::string what = c.seg.size() > 1 ? c.seg[1] : "";
  if (what == "requests" && (c.method == "GET" || c.method == "DELETE")) {
    if (!MayReadLog(c)) {
      http::Response r = reply::Error(401, "error", "HTTP 401 Unauthorized");
      r.headers.Set("WWW-Authenticate", "Basic realm=\"identity-server-standin\"");
      return r;
    }
    if (c.method == "GET") return reply::JSON(200, log_.Entries());
    log_.Clear();
    return reply::NoContent();
  }
  // Faults and revocations change what every caller gets: the stand-in's
  // administrator only, as for the request log.
  if ((what == "faults" || what == "revoke-tokens" || what == "sign" || what == "backdate") && !MayReadLog(c)) {
    http::Response r = reply::Error(401, "error", "HTTP 401 Unauthorized");
    r.headers.Set("WWW-Authenticate", "Basic realm=\"identity-server-standin\"");
    return r;
  }
  if (what == "faults" && c.method == "POST") {
    // With the defaults, {} arms a single 500 with an empty body for any method and path. Send
    // status 0 with delayMs to slow a request that is then handled as usual.
    const Json& b = c.Body();
    Fault f;
    f.method = b.value("method", "");
    f.path = b.value("path", "");
    f.status = b.value("status", 500);
    f.body = b.value("body", "");
    f.content_type = b.value("contentType", f.body.empty() ? "" : "application/json");
    f.times = b.value("times", 1);
    f.delay_ms = b.value("delayMs", 0);
    faults_.push_back(f);
    return reply::NoContent();
  }
  if (what == "faults" && c.method == "DELETE") {
    faults_.clear();
    return reply::NoContent();
  }
  // Signs any claims with a realm's key, as the realm would: for tests of
  // tokens the realm does not issue itself (no expiry, another kind).
  if (what == "sign" && c.method == "POST") {
    const Json& b = c.Body();
    const std::string realm = b.value("realm", "");
    auto key = keys_.find(realm);
    // Indexing db_["realms"] with an unknown name would insert a null entry, so membership is
    // checked first, as in Admin and Public.
    if (key == keys_.end() || !db_["realms"].contains(realm)) return reply::Error(404, "error", "Realm not found");
    const Json claims = b.value("claims", Json::object());
    if (!claims.is_object()) return reply::Error(400, "error", "claims must be a JSON object");
    auto token = jwt::SignRS256(claims.dump(), key->second, db_["realms"][realm].value("kid", ""));
    if (!token) return reply::Error(500, "error", "signing failed");
    return reply::JSON(200, Json{{"token", *token}});
  }
  // Gives an account the creation time of one made earlier: for tests of
  // what holds only for accounts made just now (self-registrations).
  if (what == "backdate" && c.method == "POST") {
    const Json& b = c.Body();
    const std::string realm = b.value("realm", ""), id = b.value("userId", "");
    if (!db_["realms"].contains(realm)) return reply::Error(404, "error", "Realm not found");
    Json& users = db_["realms"][realm]["users"];
    if (id.empty() || !users.contains(id)) return reply::Error(404, "error", "User not found");
    const Json& at = b.contains("createdTimestamp") ? b["createdTimestamp"] : Json();
    if (!at.is_number_integer()) return reply::Error(400, "error", "createdTimestamp must be a whole number");
    users[id]["createdTimestamp"] = at.get<int64_t>();
    Save();
    return reply::NoContent();
  }
  // At time 1000 the limit becomes 1001: VerifyToken refuses iat 1000 and lets 1001 pass, in every
  // realm. The limit is not part of db_, so a restart forgets it.
  if (what == "revoke-tokens" && c.method == "POST") {
    // Tokens carry whole seconds: everything issued up to now is refused.
    revoked_before_ = Now() + 1;
    return reply::NoContent();
  }
  return reply::NotServed(c);
}

// Accepts only a token of the master realm, whichever realm the request is for. The user is looked
// up again, so the token of a deleted administrator stops working.
std::optional<std::string> IdentityServer::AuthorizeAdmin(Call& c) {
  std::string auth = c.req.headers.First("authorization");
  if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
  Json& master = db_["realms"]["master"];
  auto claims = VerifyToken(master, auth.substr(7), "Bearer");
  if (!claims) return std::nullopt;
  std::string sub = claims->value("sub", "");
  if (!master["users"].contains(sub)) return std::nullopt;
  return sub;
}

bool IdentityServer::MayReadLog(Call& c) {
  // Without a peer address the request did not come over a connection: the
  // embedding process holds the object and could read the log anyway.
  if (c.req.remote_address.empty()) return true;
  std::string auth = c.req.headers.First("authorization");
  // A Basic header that parses settles the matter: if it does not match the configured
  // administrator, the bearer checks are not tried.
  if (auto basic = ParseBasic(auth)) {
    Json& master = db_["realms"]["master"];
    std::string wanted = Lower(options_.admin_username);
    for (const auto& [id, user] : master["users"].items()) {
      if (user.value("username", "") != wanted) continue;
      return Lower(basic->user) == wanted && PasswordMatches(master, id, basic->password);
    }
    return false;
  }
  // An empty control token turns this way in off. Sizes are compared first because CRYPTO_memcmp
  // reads token.size() bytes after the 7 of "Bearer ".
  const std::string& token = options_.control_token;
  if (!token.empty() && auth.size() == 7 + token.size() && auth.rfind("Bearer ", 0) == 0 &&
      CRYPTO_memcmp(auth.data() + 7, token.data(), token.size()) == 0) {
    return true;
  }
  return AuthorizeAdmin(c).has_value();
}

// Returns the claims, or nothing when a check fails. The key is the realm's own, whatever the
// token names, and Now() supplies the time, so a replaced clock also governs expiry. A token
// without iat counts as issued at 0.
std::optional<Json> IdentityServer::VerifyToken(const Json& realm, const std::string& token, const std::string& typ) {
  std::string name = realm["rep"].value("realm", "");
  auto key = keys_.find(name);
  if (key == keys_.end()) return std::nullopt;
  jwt::VerifyOptions o;
  o.now = Now();
  o.require_expiry = true;
  auto t = jwt::Verify(token, [&](const jwt::Token&) -> Result<jwt::RsaPublicKey> { return key->second.PublicKey(); },
                       o);
  if (!t) return std::nullopt;
  Json claims;
  try {
    claims = Json::parse(t->payload_json);
  } catch (...) {
    return std::nullopt;
  }
  // An offline token is a refresh token of its own kind.
  const std::string kind = claims.value("typ", "");
  if (kind != typ && !(typ == "Refresh" && kind == "Offline")) return std::nullopt;
  if (claims.value("iat", int64_t{0}) < revoked_before_) return std::nullopt;
  return claims;
}

// Authorises before looking at the body, so a caller without a valid token gets 401 even when the
// JSON is broken. An empty realm name means the collection itself, to list or to add to.
http::Response IdentityServer::Admin(Call& c) {
  auto admin = AuthorizeAdmin(c);
  if (!admin) return reply::Error(401, "error", "HTTP 401 Unauthorized");
  c.admin_user_id = *admin;
  if (c.bad_json) return reply::BadJSON();
  Json& realms = db_["realms"];
  if (c.realm.empty()) {
    if (c.method == "GET") {
      Json out = Json::array();
      for (auto& [name, r] : realms.items()) out.push_back(r["rep"]);
      return reply::JSON(200, out);
    }
    if (c.method == "POST") {
      std::string name = c.Body().value("realm", "");
      if (name.empty()) return reply::Error(400, "errorMessage", "Realm name cannot be empty");
      if (realms.contains(name)) return reply::Error(409, "errorMessage", "Conflict detected. See logs for details");
      Json realm = NewRealm(name, c.Body());
      // Done before the realm joins the list, so a failure leaves db_ without it.
      if (auto r = EnsureKey(realm); !r) return reply::Error(500, "error", r.error().text());
      realms[name] = std::move(realm);
      return reply::Created(c.base_url + "/auth/admin/realms/" + http::PathEscape(name));
    }
    return reply::NotServed(c);
  }
  if (!realms.contains(c.realm)) return reply::Error(404, "error", "Realm not found.");
  Json& realm = realms[c.realm];
  if (c.seg.empty()) return AdminRealm(c, realm);
  const std::string& family = c.seg[0];
  if (auto checks = AdminNetworkChecks(c, realm)) return *checks;
  if (family == "users") return AdminUsers(c, realm);
  if (family == "groups") return AdminGroups(c, realm);
  if (family == "clients" || family == "client-scopes") return AdminClients(c, realm);
  if (family == "roles-by-id") return AdminRolesByID(c, realm);
  if (family == "authentication") return AdminFlows(c, realm);
  if (family == "identity-provider") return AdminIdentityProviders(c, realm);
  if (family == "components") return AdminComponents(c, realm);
  if (family == "sessions") return AdminSessions(c, realm);
  return AdminMisc(c, realm);
}

// Matches the segments left after the realm. Discovery, userinfo and logout are routed for any
// method; the other endpoints need the one named, and a mismatch falls through to NotServed.
http::Response IdentityServer::Public(Call& c) {
  Json& realms = db_["realms"];
  if (!realms.contains(c.realm)) return reply::Error(404, "error", "Realm not found.");
  Json& realm = realms[c.realm];
  const auto& s = c.seg;
  if (s.size() == 2 && s[0] == ".well-known" && s[1] == "openid-configuration") return Discovery(c, realm);
  if (s.size() == 3 && s[0] == "protocol" && s[1] == "openid-connect") {
    if (s[2] == "token" && c.method == "POST") return Token(c, realm);
    if (s[2] == "userinfo") return UserInfo(c, realm);
    if (s[2] == "certs" && c.method == "GET") return Certs(c, realm);
    if (s[2] == "logout") return Logout(c, realm);
    if (s[2] == "auth" && c.method == "GET") return Authorize(c, realm);
    if (s[2] == "registrations" && c.method == "POST") return Register(c, realm);
  }
  return reply::NotServed(c);
}

}  // namespace orvane::standins::identity
