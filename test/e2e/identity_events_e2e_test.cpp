// The identity server's events against the running system, on both
// database engines, posted by whoever holds the event secret: a deletion of
// a live user, of a live group or of the configured administrator changes
// nothing (what each holds is read back through the API, and fresh tokens
// still carry the rights); a genuine deletion (made in the identity server,
// reported by its own listener) is acted on once, and its body posted again,
// or posted outside the intake's time window, is not; a self-registration
// reaches the client's webhooks only when the identity server shows it, with
// the identity server's data.
//
// The identity stand-in's listener posts to a tap in the test, which hands
// each event on to the API server as it came and keeps its body, so a
// genuine body can be held back or posted again.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "pkg/sshkey/keygen_for_tests.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e::identity_events_e2e_test {
namespace {

using namespace std::chrono_literals;
using testsupport::Engine;

constexpr char kSecret[] = "identity-events-e2e-secret";
constexpr char kSecretHeader[] = "X-Orvane-Event-Secret";
constexpr int64_t kWindowSeconds = 120;
// A grant reaching the authorization snapshot; a webhook delivery.
constexpr auto kBound = 30s;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewEventId() {
  static std::atomic<int> n{0};
  return "e2e-event-" + std::to_string(NowMs()) + "-" + std::to_string(++n);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An admin event as the identity server's listener writes one.
Json AdminEvent(const std::string& resourceType, const std::string& operation, const std::string& id) {
  std::string lower = resourceType;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Json{{"id", NewEventId()},
              {"time", NowMs()},
              {"realmId", "orvane"},
              {"authDetails", {{"realmId", "master"}, {"clientId", "admin-cli"}, {"userId", "someone"}}},
              {"resourceType", resourceType},
              {"operationType", operation},
              {"resourcePath", lower + "s/" + id},
              {"details", {{lower + "Id", id}}}};
}

// A self-registration event naming `user` at `client`, with someone else's
// name and address in its details.
Json Registration(const std::string& user, const std::string& client) {
  return Json{{"id", NewEventId()},
              {"time", NowMs()},
              {"type", "access.REGISTER"},
              {"realmId", "orvane"},
              {"authDetails", {{"realmId", "orvane"}, {"clientId", client}, {"userId", user}}},
              {"details", {{"username", "not-the-account"}, {"email", "attacker@example.org"}}}};
}

// Every event the identity stand-in posts is kept and, unless held back,
// handed on to the API server's intake with the headers it came with; the
// stand-in gets the intake's status.
class EventTap {
 public:
  struct Event {
    std::string text;
    Json body;
    int forwarded = 0;  // the intake's status; 0 when held back or not reached
  };

  EventTap()
      : server_([this](const http::Request& r, http::ResponseWriter& w) {
          Event e{r.body, Json::parse(r.body, nullptr, false), 0};
          std::string target;
          {
            std::lock_guard l(mu_);
            target = target_;
          }
          if (!hold_ && !target.empty()) {
            e.forwarded = Send("POST", target, r.body, "", "application/json",
                               {{kSecretHeader, r.headers.First(kSecretHeader)}})
                              .status;
          }
          {
            std::lock_guard l(mu_);
            events_.push_back(e);
          }
          w.Reply(e.forwarded == 0 ? 200 : e.forwarded, "application/json", "{}");
        }) {
    auto listening = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(listening) << listening.error().text();
    server_.Start();
  }
  ~EventTap() { server_.Shutdown(1000ms); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/events"; }
  void Target(const std::string& url) {
    std::lock_guard l(mu_);
    target_ = url;
  }
  void Hold(bool hold) { hold_ = hold; }
  size_t forwarded() const {
    std::lock_guard l(mu_);
    return std::count_if(events_.begin(), events_.end(), [](const Event& e) { return e.forwarded != 0; });
  }

  // The first event kept of that operation ("DELETE", "REGISTER") on that
  // user, once it has come.
  std::optional<Event> WaitFor(const std::string& operation, const std::string& userId) {
    std::optional<Event> found;
    Eventually(
        [&] {
          std::lock_guard l(mu_);
          for (const auto& e : events_) {
            if (!e.body.is_object()) continue;
            const bool registration = e.body.value("type", "") == "access." + operation &&
                                      e.body.value("authDetails", Json::object()).value("userId", "") == userId;
            const bool admin = e.body.value("operationType", "") == operation &&
                               e.body.value("details", Json::object()).value("userId", "") == userId;
            if (registration || admin) {
              found = e;
              return true;
            }
          }
          return false;
        },
        kBound);
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::string target_;
  std::atomic<bool> hold_{false};
  std::vector<Event> events_;
  http::Server server_;
};

// A webhook receiver: keeps every request, answers 200.
class Receiver {
 public:
  Receiver()
      : server_([this](const http::Request& r, http::ResponseWriter& w) {
          {
            std::lock_guard l(mu_);
            got_.push_back(r);
          }
          w.Reply(200, "application/json", "{}");
        }) {
    auto listening = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(listening) << listening.error().text();
    server_.Start();
  }
  ~Receiver() { server_.Shutdown(1000ms); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<http::Request> requests() const {
    std::lock_guard l(mu_);
    return got_;
  }
  // How many requests carried "id=<id>" as their query.
  size_t For(const std::string& id) const {
    std::lock_guard l(mu_);
    return std::count_if(got_.begin(), got_.end(), [&](const http::Request& r) { return r.query == "id=" + id; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<http::Request> got_;
  http::Server server_;
};

class IdentityEventsE2E : public SystemFixture, public ::testing::WithParamInterface<Engine> {
 protected:
  IdentityEventsE2E() {
    identity_args_ = {"--event-url", tap_.url()};
    identity_env_["ORVANE_KEYCLOAK_EVENT_SECRET"] = kSecret;
  }

  void SetUp() override {
    SystemFixture::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam() == Engine::kMysql) {
      auto db = testsupport::TestDatabase::Create(Engine::kMysql);
      ASSERT_TRUE(db) << db.error().text();
      db_.emplace(std::move(*db));
    }
    values_.database_driver = std::string(testsupport::EngineName(GetParam()));
    values_.database_dsn = db_->dsn();
    api_env_["ORVANE_KEYCLOAK_EVENT_SECRET"] = kSecret;
    api_env_["ORVANE_KEYCLOAK_EVENT_MAX_AGE_SECONDS"] = std::to_string(kWindowSeconds);
    // The periodic comparison would clean up after a deletion whose event
    // is held back: here only events may act.
    api_env_["ORVANE_MEMBER_SYNC_INTERVAL_SECONDS"] = "3600";
    extra_yaml_ += "webhook:\n  allowedHosts:\n    - 127.0.0.1\n";
    tap_.Target(Api("keycloak-event"));
  }

  // The system, once the administrator's rights apply; the administrator's token.
  std::string StartAndWaitForAdmin() {
    StartSystem();
    if (HasFatalFailure()) return "";
    const std::string admin = AdminToken();
    EXPECT_TRUE(Eventually([&] { return Send("GET", Api("users?page=1&pageSize=1"), "", admin).status == 200; },
                           kBound))
        << api_.Log();
    return admin;
  }

  // An event posted by the test, with the secret. The intake answers once
  // it has acted on the event (or decided not to).
  Reply Post(const std::string& body) {
    ++posted_;
    return Send("POST", Api("keycloak-event"), body, "", "application/json", {{kSecretHeader, kSecret}});
  }

  // How often the API server's log holds `text`.
  size_t Logged(const std::string& text) const {
    const std::string log = api_.Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }

  // A fresh sign-in of `name` through the product client; its ID token.
  std::string IdToken(const std::string& name, const std::string& password = kE2EUserPassword) {
    const std::string master = MasterToken();
    Reply clients = Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=orvane"), "", master);
    const Json list = clients.json();
    if (!list.is_array() || list.empty()) return "";
    Reply secret =
        Send("GET", Identity("/auth/admin/realms/orvane/clients/" + list[0].value("id", "") + "/client-secret"), "",
             master);
    Reply token = Send("POST", Identity("/auth/realms/orvane/protocol/openid-connect/token"),
                       "grant_type=password&client_id=orvane&client_secret=" +
                           http::QueryEscape(secret.json().value("value", "")) + "&username=" + http::QueryEscape(name) +
                           "&password=" + http::QueryEscape(password),
                       "", "application/x-www-form-urlencoded");
    EXPECT_EQ(token.status, 200) << token.body;
    return token.json().value("id_token", "");
  }

  std::string IdentityUserId(const std::string& name) {
    Reply r = Send("GET", Identity("/auth/admin/realms/orvane/users?username=" + name + "&exact=true"), "",
                   MasterToken());
    const Json list = r.json();
    return list.is_array() && !list.empty() ? list[0].value("id", "") : "";
  }

  std::string NewFolder(const std::string& admin, const std::string& alias) {
    Reply f = Send("POST", Api("folders"), Json{{"alias", alias}, {"parentFolderId", 1}}.dump(), admin);
    EXPECT_EQ(f.status, 200) << f.body;
    return std::to_string(f.json().value("folderId", 0));
  }
  void Authorize(const std::string& admin, const std::string& folder, const std::string& type, const std::string& id,
                 const std::string& name, const std::string& role) {
    Reply r = Send("POST", Api("folders/" + folder + "/authorize"),
                   Json{{"memberName", name}, {"memberType", type}, {"memberId", id}, {"roleNames", {role}}}.dump(),
                   admin);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  void Publish(const std::string& admin, const std::string& user, const std::string& subject) {
    Reply r = Send("POST", Api("publish/messages"),
                   Json{{"userId", user}, {"type", "alert"}, {"subject", subject}, {"message", "about " + subject}}.dump(),
                   admin);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  void CreateWebhook(const std::string& admin, const std::string& client, const std::string& action,
                     const std::string& url, const std::string& parameters) {
    Json body{{"name", client + "-" + action}, {"clientId", client}, {"resourceType", "resource_type_user"},
              {"action", action}, {"url", url}, {"method", "method_post"},
              {"headers", "{}"}, {"requestParameter", parameters}};
    Reply r = Send("POST", Api("webhook"), body.dump(), admin);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  size_t Records(const std::string& admin, const std::string& client) {
    Reply r = Send("GET", Api("webhook-record?clientId=" + client + "&page=1&pageSize=-1"), "", admin);
    return r.status == 200 ? r.json().value("items", Json::array()).size() : 0;
  }

  // What the platform's tables hold for a member id: platform bindings,
  // folder bindings, personal access tokens and messages.
  std::string Held(const std::string& id) {
    std::string out;
    for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
             {"members_roles", "member_id"}, {"members_roles_folders", "member_id"},
             {"access_token_infos", "user_id"}, {"messages", "user_id"}}) {
      auto n = db_->QueryText("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = '" + id + "'");
      out += table + "=" + (n ? *n : "?") + " ";
    }
    return out;
  }

  // Prints the event figures of a test.
  void Figures(const char* what, size_t refused) {
    std::cout << testsupport::EngineName(GetParam()) << " " << what << ": " << posted_ << " events posted by the test, " << tap_.forwarded()
              << " by the identity server's listener; " << refused << " of them logged as ignored\n";
  }

  EventTap tap_;
  int posted_ = 0;
};

// The reads one per line, without the times of the last change: an update
// event makes the account's tokens and keys enabled again, which they are,
// and that write renews their update time.
std::string Indented(const std::map<std::string, Reply>& reads) {
  auto drop = [](auto& self, Json& j) -> void {
    if (j.is_object()) j.erase("updatedAt");
    if (j.is_structured()) {
      for (auto& member : j) self(self, member);
    }
  };
  std::string out;
  for (const auto& [what, r] : reads) {
    Json body = r.json();
    drop(drop, body);
    out += "  " + what + ": " + std::to_string(r.status) + " " + (body.is_discarded() ? r.body : body.dump()) + "\n";
  }
  return out;
}

// A live user holding a platform role, a folder binding (and one through its
// group), a personal access token, an SSH key and a message; its group with
// a platform role and a folder binding; the configured administrator: every
// deletion event naming them, in any spelling, leaves all of it.
TEST_P(IdentityEventsE2E, ForgedDeletionsOfLiveMembersChangeNothing) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  const std::string adminId = IdentityUserId(values_.admin_username);
  ASSERT_FALSE(adminId.empty());

  const std::string live = CreateUser("ev-live");
  ASSERT_FALSE(live.empty());
  Reply made = Send("POST", Api("groups"), R"({"name":"ev-crew","description":"e2e"})", admin);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string group = made.json().value("id", "");
  ASSERT_EQ(Send("POST", Api("groups/" + group + "/members/" + live), "", admin).status, 200);
  const std::string own = NewFolder(admin, "ev-own"), crews = NewFolder(admin, "ev-crews");
  ASSERT_EQ(Send("PUT", Api("users/" + live + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);
  ASSERT_EQ(Send("PUT", Api("groups/" + group + "/roles"), R"({"addRoles":["Audit Owner"]})", admin).status, 200);
  Authorize(admin, own, "user", live, "ev-live", "Folder Admin");
  Authorize(admin, crews, "group", group, "ev-crew", "Folder Viewer");
  const std::string user = UserToken("ev-live");
  Reply pat = Send("POST", Api("current-user/accesstoken"), R"({"name":"laptop"})", user);
  ASSERT_EQ(pat.status, 200) << pat.body;
  const std::string patText = pat.json().value("token", "");
  sshkey::testing::KeyGen keygen;
  Reply key = Send("POST", Api("current-user/sshkeys"),
                   Json{{"sshKeyName", "laptop"}, {"publicKey", keygen.Generate("ev", "ed25519", 0, "ev@laptop")},
                        {"expiredAt", ""}}
                       .dump(),
                   user);
  ASSERT_EQ(key.status, 200) << key.body;
  Publish(admin, live, "disk full");
  ASSERT_FALSE(HasFailure());

  // The user's rights (its own and its group's) have reached the snapshot.
  auto doors = [&](const std::string& token, const std::vector<std::string>& folders) {
    std::vector<int> out{Send("GET", Api("users?page=1&pageSize=1"), "", token).status};
    for (const auto& f : folders) out.push_back(Send("GET", Api("folders/" + f), "", token).status);
    return out;
  };
  const std::vector<int> open{200, 200, 200};
  ASSERT_TRUE(Eventually([&] { return doors(IdToken("ev-live"), {own, crews}) == open; }, kBound))
      << ::testing::PrintToString(doors(IdToken("ev-live"), {own, crews}));
  const Reply permissions = Send("GET", Api("current-user/global-permissions"), "", IdToken("ev-live"));
  ASSERT_EQ(permissions.status, 200) << permissions.body;

  // What each holds, as the administrator and the user read it.
  auto reads = [&] {
    std::map<std::string, Reply> out;
    for (const std::string path : {"users/" + live + "/roles", "users/" + live + "/groups",
                                   "users/" + live + "/accesstokens", "groups/" + group + "/roles",
                                   "groups/" + group + "/members", "folders/" + own + "/members-roles",
                                   "folders/" + crews + "/members-roles", "users/" + adminId + "/roles"}) {
      out["admin " + path] = Send("GET", Api(path + "?page=1&pageSize=50"), "", admin);
    }
    for (const std::string path : {"current-user/accesstokens", "current-user/sshkeys", "messages"}) {
      out["user " + path] = Send("GET", Api(path + "?page=1&pageSize=50"), "", user);
    }
    return out;
  };
  const auto before = reads();
  for (const auto& [what, r] : before) ASSERT_EQ(r.status, 200) << what << ": " << r.body;

  Json forged = AdminEvent("USER", "DELETE", live);
  Json bare = forged;
  bare.erase("id");
  bare.erase("time");
  Json detailsOnly = AdminEvent("USER", "DELETE", live);
  detailsOnly.erase("resourcePath");
  Json foreign = AdminEvent("USER", "DELETE", live);
  foreign["realmId"] = "master";
  // `reason`: what the API server logs as it ignores the event; empty for
  // events it acts on (the update reads the account again; the deletion of
  // an id nobody has removes nothing) and for those it has no route for.
  // Another spelling of a live member's id is a different id to the
  // identity server (404), but not to a database that compares ids
  // regardless of case or trailing blanks.
  const char* kSpelling = "the id is not spelled as the identity server spells ids";
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
  } cases[] = {
      {"a deletion of the live user", forged.dump(), "the user it reports deleted still exists"},
      {"the same body again", forged.dump(), "the event's id was seen before"},
      {"the same deletion without an id or a time", bare.dump(), "the user it reports deleted still exists"},
      {"the user named only in the details", detailsOnly.dump(), "the user it reports deleted still exists"},
      {"the user's id in upper case", AdminEvent("USER", "DELETE", Upper(live)).dump(), kSpelling},
      {"the user's id with a trailing blank", AdminEvent("USER", "DELETE", live + " ").dump(), kSpelling},
      {"an update of the live user", AdminEvent("USER", "UPDATE", live).dump(), ""},
      {"an update naming the user's id in upper case", AdminEvent("USER", "UPDATE", Upper(live)).dump(), kSpelling},
      {"a deletion of the live group", AdminEvent("GROUP", "DELETE", group).dump(),
       "the group it reports deleted still exists"},
      {"the group's id in upper case", AdminEvent("GROUP", "DELETE", Upper(group)).dump(), kSpelling},
      {"a deletion of the administrator", AdminEvent("USER", "DELETE", adminId).dump(),
       "the user it reports deleted still exists"},
      {"the administrator's id in upper case", AdminEvent("USER", "DELETE", Upper(adminId)).dump(), kSpelling},
      {"the administrator's id between blanks", AdminEvent("USER", "DELETE", " " + adminId + " ").dump(), kSpelling},
      {"an update naming the administrator's id in upper case", AdminEvent("USER", "UPDATE", Upper(adminId)).dump(),
       kSpelling},
      {"a deletion in another realm", foreign.dump(), ""},
      {"an operation no route takes", AdminEvent("USER", "PURGE", live).dump(), ""},
      {"a deletion of an id that never existed", AdminEvent("USER", "DELETE", "0b0e0000-0000-4000-8000-000000000000").dump(),
       ""},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = std::string(c.reason).empty() ? 0 : Logged(c.reason);
    Reply r = Post(c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json::object()) << r.body;
    if (!std::string(c.reason).empty()) {
      // Ignored for that reason, not for a mistake of the case.
      EXPECT_TRUE(Eventually([&] { return Logged(c.reason) > logged; }, 10s)) << api_.Log();
      ++refused;
    }
    // The intake answers after acting: what it did is there to read now.
    const auto after = reads();
    EXPECT_EQ(Indented(after), Indented(before));
  }

  // A later grant has reached the snapshot, so would the removals: fresh
  // tokens of the user and the administrator still open every door.
  const std::string later = NewFolder(admin, "ev-later");
  Authorize(admin, later, "user", live, "ev-live", "Folder Viewer");
  ASSERT_TRUE(Eventually([&] { return doors(IdToken("ev-live"), {later}) == std::vector<int>{200, 200}; }, kBound))
      << ::testing::PrintToString(doors(IdToken("ev-live"), {later}));
  EXPECT_EQ(doors(IdToken("ev-live"), {own, crews}), open);
  EXPECT_EQ(Send("GET", Api("current-user/global-permissions"), "", IdToken("ev-live")).body, permissions.body);
  EXPECT_EQ(doors(patText, {own, crews}), open);
  EXPECT_EQ(doors(IdToken(values_.admin_username, values_.admin_password), {own, crews, later}),
            (std::vector<int>{200, 200, 200, 200}));
  Reply adminRoles = Send("GET", Api("users/" + adminId + "/roles?page=1&pageSize=50"), "", admin);
  EXPECT_NE(adminRoles.body.find("\"Admin\""), std::string::npos) << adminRoles.body;
  Figures("forged deletions", refused);
}

// A deletion made in the identity server is acted on once; its body posted
// again is ignored, and so is one posted outside the intake's window, which
// acts only when it comes within it.
TEST_P(IdentityEventsE2E, AGenuineDeletionActsOnceAndOnlyWithinTheWindow) {
  Receiver receiver;
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  CreateWebhook(admin, "ev-app", "action_delete", receiver.url() + "/deleted?id={{$$.ID$$}}", R"({"id":"{{$$.ID$$}}"})");
  const std::string crew = NewFolder(admin, "ev-crew");
  auto member = [&](const std::string& name) {
    const std::string id = CreateUser(name);
    EXPECT_EQ(Send("PUT", Api("users/" + id + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);
    Authorize(admin, crew, "user", id, name, "Folder Admin");
    EXPECT_EQ(Send("POST", Api("users/" + id + "/accesstoken"), R"({"name":"by-admin"})", admin).status, 200);
    Publish(admin, id, "welcome");
    return id;
  };
  const std::string everything =
      "members_roles=1 members_roles_folders=1 access_token_infos=1 messages=1 ";
  const std::string nothing = "members_roles=0 members_roles_folders=0 access_token_infos=0 messages=0 ";
  const std::string master = MasterToken();
  size_t refused = 0;

  // Deleted in the identity server: its listener's event cleans up.
  const std::string goner = member("ev-goner");
  ASSERT_EQ(Held(goner), everything);
  ASSERT_EQ(Send("DELETE", Identity("/auth/admin/realms/orvane/users/" + goner), "", master).status, 204);
  auto genuine = tap_.WaitFor("DELETE", goner);
  ASSERT_TRUE(genuine);
  EXPECT_EQ(genuine->forwarded, 200);
  EXPECT_EQ(Held(goner), nothing);
  ASSERT_TRUE(Eventually([&] { return receiver.For(goner) == 1; }, kBound)) << api_.Log();

  // The same body again: ignored.
  const size_t repeats = Logged("the event's id was seen before");
  ASSERT_EQ(Post(genuine->text).status, 200);
  EXPECT_TRUE(Eventually([&] { return Logged("the event's id was seen before") == repeats + 1; }, 10s));
  ++refused;

  // A second deletion whose event is held back on its way.
  const std::string late = member("ev-late");
  ASSERT_EQ(Held(late), everything);
  tap_.Hold(true);
  ASSERT_EQ(Send("DELETE", Identity("/auth/admin/realms/orvane/users/" + late), "", master).status, 204);
  auto held = tap_.WaitFor("DELETE", late);
  tap_.Hold(false);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->forwarded, 0);
  ASSERT_EQ(Held(late), everything);

  const int64_t beyond = (kWindowSeconds + 60) * 1000;
  struct Case {
    const char* name;
    int64_t time;
    const char* reason;
  } cases[] = {
      {"older than the window", held->body.value("time", int64_t{0}) - beyond,
       "the event is older than the intake's window"},
      {"from beyond the window ahead", NowMs() + beyond, "the event's time lies ahead of the intake's window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = held->body;
    body["id"] = NewEventId();
    body["time"] = c.time;
    const size_t logged = Logged(c.reason);
    ASSERT_EQ(Post(body.dump()).status, 200);
    EXPECT_TRUE(Eventually([&] { return Logged(c.reason) == logged + 1; }, 10s)) << api_.Log();
    ++refused;
    EXPECT_EQ(Held(late), everything);
  }
  // The listener's own body, within the window: acted on, once.
  ASSERT_EQ(Post(held->text).status, 200);
  EXPECT_EQ(Held(late), nothing);
  ASSERT_EQ(Post(held->text).status, 200);
  EXPECT_TRUE(Eventually([&] { return Logged("the event's id was seen before") == repeats + 2; }, 10s));
  ++refused;

  ASSERT_TRUE(Eventually([&] { return receiver.For(late) == 1; }, kBound)) << api_.Log();
  // Both deliveries recorded: nothing else is under way.
  ASSERT_TRUE(Eventually([&] { return Records(admin, "ev-app") >= 2; }, kBound));
  EXPECT_EQ(receiver.For(goner), 1u);
  EXPECT_EQ(receiver.For(late), 1u);
  EXPECT_EQ(receiver.requests().size(), 2u);
  EXPECT_EQ(Records(admin, "ev-app"), 2u);
  Figures("genuine deletions", refused);
}

// A registration event naming an account made earlier, one nobody has, or
// one of another realm delivers nothing to the client's webhook; a real
// self-registration is delivered once, with what the identity server holds.
TEST_P(IdentityEventsE2E, OnlyARegistrationTheIdentityServerShowsReachesTheClientsWebhook) {
  Receiver receiver;
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  // An account made before the window; its own creation event is held back
  // (the webhook below is not there yet anyway).
  tap_.Hold(true);
  Reply made = Send("POST", Identity("/auth/admin/realms/orvane/users"),
                    Json{{"username", "ev-member"}, {"enabled", true}, {"email", "member@example.org"}}.dump(),
                    MasterToken());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string location = made.headers["location"];
  const std::string member = location.substr(location.find_last_of('/') + 1);
  ASSERT_TRUE(tap_.WaitFor("CREATE", member));
  tap_.Hold(false);
  Reply backdated = Send("POST", Identity("/_standin/backdate"),
                         Json{{"realm", "orvane"}, {"userId", member},
                              {"createdTimestamp", NowMs() - (kWindowSeconds + 60) * 1000}}
                             .dump(),
                         MasterToken());
  ASSERT_EQ(backdated.status, 204) << backdated.body;

  CreateWebhook(admin, "orvane", "action_create", receiver.url() + "/registered?id={{$$.ID$$}}",
                R"({"id":"{{$$.ID$$}}","name":"{{$$.Name$$}}","email":"{{$$.Email$$}}"})");
  ASSERT_FALSE(HasFailure());

  Json foreign = Registration(member, "orvane");
  foreign["authDetails"]["realmId"] = "master";
  struct Case {
    const char* name;
    Json body;
    const char* reason;
  } cases[] = {
      {"an account made earlier", Registration(member, "orvane"), "the account was not created just now"},
      {"an account nobody has", Registration("0b0e0000-0000-4000-8000-000000000000", "orvane"),
       "no such account in the realm"},
      {"an account of another realm", foreign, "the user is of another realm"},
      {"no client", Registration(member, ""), "the event names no user or no client"},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = Logged(c.reason);
    ASSERT_EQ(Post(c.body.dump()).status, 200);
    EXPECT_TRUE(Eventually([&] { return Logged(c.reason) == logged + 1; }, 10s)) << api_.Log();
    ++refused;
  }

  // Self-registrations at the product client, reported by the listener.
  auto signUp = [&](const std::string& name) {
    Reply r = Send("POST", Identity("/auth/realms/orvane/protocol/openid-connect/registrations"),
                   "client_id=orvane&username=" + name + "&password=" + http::QueryEscape(kE2EUserPassword) +
                       "&email=" + name + "%40example.org&firstName=New",
                   "", "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().value("id", "");
  };
  const std::string newcomer = signUp("ev-newcomer");
  ASSERT_FALSE(newcomer.empty());
  auto genuine = tap_.WaitFor("REGISTER", newcomer);
  ASSERT_TRUE(genuine);
  EXPECT_EQ(genuine->forwarded, 200);
  ASSERT_TRUE(Eventually([&] { return receiver.For(newcomer) == 1; }, kBound)) << api_.Log();
  // Its body again, then one more registration: that one is the next delivery.
  const size_t repeats = Logged("the event's id was seen before");
  ASSERT_EQ(Post(genuine->text).status, 200);
  EXPECT_TRUE(Eventually([&] { return Logged("the event's id was seen before") == repeats + 1; }, 10s));
  ++refused;
  const std::string second = signUp("ev-second");
  ASSERT_TRUE(Eventually([&] { return receiver.For(second) == 1; }, kBound)) << api_.Log();
  ASSERT_TRUE(Eventually([&] { return Records(admin, "orvane") >= 2; }, kBound));

  const auto got = receiver.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Json::parse(got[0].body, nullptr, false),
            (Json{{"id", newcomer}, {"name", "ev-newcomer"}, {"email", "ev-newcomer@example.org"}}))
      << got[0].body;
  EXPECT_EQ(receiver.For(member), 0u);
  EXPECT_EQ(Records(admin, "orvane"), 2u);
  Figures("registrations", refused);
}

INSTANTIATE_TEST_SUITE_P(Engines, IdentityEventsE2E, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::e2e::identity_events_e2e_test
