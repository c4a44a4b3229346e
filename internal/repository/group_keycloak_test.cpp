/*
 * Checks time parsing, the conversion of identity-server groups into domain groups, and the group
 * store, down to the requests it sends. The conversion tests feed JSON straight to the converter,
 * while the store tests run a real client against an in-process identity server that records
 * requests and can be told to answer one with a fault. Test data is mostly made through the client
 * rather than the store, so the request log has to be cleared after the setup and before the call
 * whose requests are checked. A separate transport put in front of the same server makes group
 * searches page wrongly, to show that the name scan ends.
 */
#include "internal/repository/group_keycloak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/infra/keycloak/testing/transports.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/repository/keycloak_convert.h"

namespace orvane::repository {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
using std::chrono::system_clock;
const Context groupsCtx = Context::Background();
// Written as the server's log records a path, without host or query, so it can be compared whole
// with log entries and also searched for inside a full request URL.
const std::string kGroups = "/auth/admin/realms/orvane/groups";

// Seconds since the epoch of a time point.
int64_t Sec(system_clock::time_point t) {
  // The cast drops the fraction of a second, which lets a clock reading be compared with a stamp
  // written in whole seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t Ms(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// ---- times and the group conversion ----

TEST(GroupTimes, RFC3339) {
  // The first three rows are one instant: 23:04:05 less eight hours and 10:04:05 plus five hours
  // are both 15:04:05 UTC. The failing rows pin the whole error text, including which part of the
  // input is blamed.
  struct Case {
    const char* text;
    int64_t ms;  // -1: fails with `error`
    const char* error;
  } cases[] = {
      {"2023-01-02T15:04:05Z", 1672671845000, ""},
      {"2023-01-02T23:04:05+08:00", 1672671845000, ""},
      {"2023-01-02T10:04:05-05:00", 1672671845000, ""},
      {"2023-01-02T15:04:05.25Z", 1672671845250, ""},
      {"2024-02-29T00:00:00Z", 1709164800000, ""},
      {"yesterday", -1,
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"2023-01-02 15:04:05Z", -1,
       R"(parsing time "2023-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2023-01-02T15:04:05", -1,
       R"(parsing time "2023-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2023-01-02T15:04:05+0800", -1,
       R"(parsing time "2023-01-02T15:04:05+0800" as "2006-01-02T15:04:05Z07:00": cannot parse "+0800" as "Z07:00")"},
      {"2023-13-02T15:04:05Z", -1, R"(parsing time "2023-13-02T15:04:05Z": month out of range)"},
      {"2023-02-29T15:04:05Z", -1, R"(parsing time "2023-02-29T15:04:05Z": day out of range)"},
      {"2023-01-02T24:04:05Z", -1, R"(parsing time "2023-01-02T24:04:05Z": hour out of range)"},
      {"2023-01-02T15:04:05Zjunk", -1, R"(parsing time "2023-01-02T15:04:05Zjunk": extra text: "junk")"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    if (c.ms >= 0) {
      // The assertion leaves the test at the first text that does not parse, so the value below is
      // not read from a failed result.
      ASSERT_TRUE(t) << c.text << ": " << t.error().text();
      EXPECT_EQ(Ms(*t), c.ms) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().text(), c.error);
    }
  }
}

// The directory's form has no separators, an optional fraction and a zone without a colon; "+0800"
// is accepted here although the RFC 3339 parser above rejects it.
TEST(GroupTimes, LdapGeneralizedTime) {
  EXPECT_EQ(Ms(parseLdapTime("20230102150405Z").value()), 1672671845000);
  EXPECT_EQ(Ms(parseLdapTime("20230102150405.0Z").value()), 1672671845000);
  EXPECT_EQ(Ms(parseLdapTime("20230102150405.250Z").value()), 1672671845250);
  EXPECT_EQ(Ms(parseLdapTime("20230102230405+0800").value()), 1672671845000);
  // Thirteen digits, one short of the fourteen that a time down to the second takes.
  EXPECT_EQ(parseLdapTime("2023010215040").error().text(), "can not format ldap group time");
  // The length is right but a letter stands in the month, so the digits themselves must be checked
  // too; only the failure is pinned here, not its text.
  EXPECT_FALSE(parseLdapTime("2023x102150405Z"));
}

TEST(ConvertGroup, FieldsTimesAndFailures) {
  auto g = ConvertKeycloakGroupToGroup(kv::Group(Json{{"id", "g1"}, {"name", "dev"}}), 7).value();
  EXPECT_EQ(g.Id, "g1");
  EXPECT_EQ(g.Name, "dev");
  EXPECT_EQ(g.UserCount, 7u);
  EXPECT_EQ(g.Description, "");
  // A group with no time attribute is no error: its creation time stays at the clock's epoch, the
  // value of a default time point.
  EXPECT_EQ(g.CreatedAt, system_clock::time_point{});

  // Attribute values are lists of strings, as the server stores them, hence the inner braces
  // around each single value.
  g = ConvertKeycloakGroupToGroup(
          kv::Group(Json{{"id", "g1"},
                         {"name", "dev"},
                         {"attributes",
                          {{"orvane-created-at", {"2023-01-02T23:04:05+08:00"}}, {"orvane-description", {"devs"}}}}}),
          0)
          .value();
  EXPECT_EQ(Sec(g.CreatedAt), 1672671845);
  EXPECT_EQ(g.Description, "devs");

  // A directory's creation time wins over ours.
  g = ConvertKeycloakGroupToGroup(kv::Group(Json{{"id", "g1"},
                                                 {"name", "dev"},
                                                 {"attributes",
                                                  {{"orvane-created-at", {"2020-01-01T00:00:00Z"}},
                                                   {"createTimestamp", {"20230102150405Z"}}}}}),
                                  0)
          .value();
  EXPECT_EQ(Sec(g.CreatedAt), 1672671845);

  // An unreadable directory time is logged and ignored.
  log::testing::CaptureStderr capture;
  g = ConvertKeycloakGroupToGroup(kv::Group(Json{{"id", "g1"},
                                                 {"name", "dev"},
                                                 {"attributes",
                                                  {{"orvane-created-at", {"2020-01-01T00:00:00Z"}},
                                                   {"createTimestamp", {"2023"}}}}}),
                                  0)
          .value();
  capture.Restore();
  // The group's own stamp is used as the fallback, so a bad directory time costs neither the
  // conversion nor the creation time.
  EXPECT_EQ(Sec(g.CreatedAt), 1577836800);
  EXPECT_NE(capture.Text().find("can not format ldap group time"), std::string::npos) << capture.Text();

  // Empty value lists are absent.
  g = ConvertKeycloakGroupToGroup(
          kv::Group(Json{{"id", "g1"},
                         {"name", "dev"},
                         {"attributes", {{"orvane-created-at", Json::array()}, {"createTimestamp", Json::array()}}}}),
          0)
          .value();
  EXPECT_EQ(g.CreatedAt, system_clock::time_point{});

  // The id and the name are required; without either the conversion fails instead of returning a
  // group with an empty field.
  EXPECT_EQ(ConvertKeycloakGroupToGroup(kv::Group(Json{{"name", "dev"}}), 0).error().text(),
            "keycloak usergroup's ID is nil");
  EXPECT_EQ(ConvertKeycloakGroupToGroup(kv::Group(Json{{"id", "g1"}}), 0).error().text(),
            "keycloak usergroup's Name is nil");
  // The group's own stamp is treated more strictly than the directory's: text that does not parse
  // fails the whole conversion.
  EXPECT_EQ(ConvertKeycloakGroupToGroup(
                kv::Group(Json{{"id", "g1"}, {"name", "dev"}, {"attributes", {{"orvane-created-at", {"soon"}}}}}), 0)
                .error()
                .text(),
            R"(parsing time "soon" as "2006-01-02T15:04:05Z07:00": cannot parse "soon" as "2006")");
}

// ---- the store against the identity-server stand-in ----

class GroupStore : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test uses a store whose server
  // did not start. The store shares the client that the running server provides.
  void SetUp() override {
    ASSERT_TRUE(idp_.Start());
    store_ = std::make_unique<GroupKeycloak>(idp_.client);
  }
  void TearDown() override { idp_.Close(); }

  // Speaks to the server directly and not through the client under test, so it works whatever
  // state the store or its client is in.
  http::Response Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return keycloak::testing::StandinControl(*idp_.server, method, path, body);
  }
  // Arms one answer for the next request with this method and path, after which the server answers
  // normally again. The path is given without its query. Arm it after the setup, as an earlier
  // matching request would use it up.
  void Fault(const std::string& method, const std::string& path, int status, const std::string& body) {
    Control("POST", "/_standin/faults",
            {{"method", method},
             {"path", path},
             {"status", status},
             {"body", body},
             {"contentType", "application/json"},
             {"times", 1}});
  }
  void ClearLog() { Control("DELETE", "/_standin/requests"); }
  // Keeps the requests below the realm's admin path, in the order of the log. Requests to other
  // paths, the control calls among them, do not disturb the counts and positions the tests check.
  Json Calls() {
    Json out = Json::array();
    for (const auto& e : Json::parse(Control("GET", "/_standin/requests").body)) {
      if (e["path"].get<std::string>().starts_with("/auth/admin/realms/orvane")) out.push_back(e);
    }
    return out;
  }
  // One text per request, with the query added only when there is one, so that a test can compare
  // a whole exchange, order included, in one expectation.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : Calls()) {
      std::string q = e["query"];
      out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>() + (q.empty() ? "" : "?" + q));
    }
    return out;
  }
  std::string NewUser(const std::string& name) {
    return idp_.client->CreateUser(groupsCtx, kv::User(Json{{"username", name}, {"enabled", true}})).value();
  }
  // Goes round the store, so no creation stamp is added and the group has just the attributes
  // given. Tests that compare attributes exactly or plant a bad stamp depend on this.
  std::string NewGroup(const std::string& name, const Json& attributes = Json::object()) {
    return idp_.client->CreateGroup(groupsCtx, kv::Group(Json{{"name", name}, {"attributes", attributes}})).value();
  }
  // The group as the server holds it, before any conversion, so attributes that the domain group
  // does not carry can be checked as well.
  Json Stored(const std::string& id) { return idp_.client->GetGroup(groupsCtx, id).value().json(); }

  keycloak::testing::StandinProductRealm idp_;
  std::unique_ptr<GroupKeycloak> store_;
};

TEST_F(GroupStore, CreateGroupStampsTimeAndDescription) {
  ClearLog();
  auto before = system_clock::now();
  auto id = store_->CreateGroup(groupsCtx, "dev", "developers");
  ASSERT_TRUE(id) << id.error().text();
  // The log was cleared after the setup, so the first entry is the request that the store's create
  // call sent.
  Json post = Calls().at(0);
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["path"], kGroups);
  EXPECT_EQ(post["json"]["name"], "dev");
  EXPECT_EQ(post["json"]["attributes"]["orvane-description"], Json::array({"developers"}));
  std::string stamp = post["json"]["attributes"]["orvane-created-at"][0];
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << stamp;
  auto t = ParseRFC3339(stamp);
  ASSERT_TRUE(t) << stamp;
  // The stamp has whole seconds only, so both bounds are compared in seconds, with one second of
  // slack at the lower end.
  EXPECT_LE(Sec(before) - 1, Sec(*t));
  EXPECT_LE(Sec(*t), Sec(system_clock::now()));

  auto g = store_->GetGroup(groupsCtx, *id).value();
  EXPECT_EQ(g.Name, "dev");
  EXPECT_EQ(g.Description, "developers");
  EXPECT_EQ(Sec(g.CreatedAt), Sec(*t));

  auto dup = store_->CreateGroup(groupsCtx, "dev", "");
  // The store puts its own words before the server's message but passes the cause along, which is
  // why the error can still be recognized as a conflict below.
  EXPECT_EQ(dup.error().text(), "Create Group failed: 409 Conflict: Top level group named 'dev' already exists.");
  EXPECT_TRUE(keycloak::IsAlreadyExists(dup.error()));
}

TEST_F(GroupStore, MembershipAndCounts) {
  auto gid = NewGroup("dev");
  auto ann = NewUser("ann"), bob = NewUser("bob");
  ASSERT_TRUE(store_->AddUserToGroup(groupsCtx, gid, ann));
  ASSERT_TRUE(store_->AddUserToGroup(groupsCtx, gid, bob));
  ClearLog();
  EXPECT_EQ(store_->GetGroup(groupsCtx, gid)->UserCount, 2u);
  // Reading one group takes two requests, because the member count is the length of the full
  // member list; max=-1 asks for that list without a limit.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "GET " + kGroups + "/" + gid,
                         "GET " + kGroups + "/" + gid + "/members?max=-1",
                     }));
  ASSERT_TRUE(store_->DeleteUserFromGroup(groupsCtx, gid, bob));
  EXPECT_EQ(store_->GetGroup(groupsCtx, gid)->UserCount, 1u);

  EXPECT_EQ(store_->AddUserToGroup(groupsCtx, "ghost", ann).error().text(), "404 Not Found: Could not find group by id");
  ASSERT_TRUE(store_->DeleteGroup(groupsCtx, gid));
  auto gone = store_->GetGroup(groupsCtx, gid);
  EXPECT_EQ(gone.error().text(), "404 Not Found: Could not find group by id");
  EXPECT_TRUE(keycloak::IsNotFound(store_->DeleteGroup(groupsCtx, gid).error()));
}

TEST_F(GroupStore, AGroupWithABadCreationTimeFailsToRead) {
  auto gid = NewGroup("dev", {{"orvane-created-at", {"02/01/2023"}}});
  auto r = store_->GetGroup(groupsCtx, gid);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("parsing time \"02/01/2023\"")) << r.error().text();
  // One group that cannot be converted fails the whole listing; it is not left out of the page.
  EXPECT_FALSE(store_->ListGroups(groupsCtx, "", 0, 10));
}

TEST_F(GroupStore, GetGroupIdByNameWantsTheExactName) {
  auto adev = NewGroup("a-dev");
  auto dev = NewGroup("dev");
  NewGroup("devops");
  ClearLog();
  // All three names contain "dev", but only one contains "a-dev", so the single-hit lookup is
  // enough here.
  EXPECT_EQ(store_->GetGroupIdByName(groupsCtx, "a-dev").value(), adev);
  EXPECT_EQ(Lines().size(), 1u);  // the first hit is the group itself
  ClearLog();
  auto id = store_->GetGroupIdByName(groupsCtx, "dev");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, dev);  // the first hit of the search is "a-dev"
  // After the one-hit lookup returns another group, the scan starts again at offset 0 with pages
  // of 100, so that first hit is read twice.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "GET " + kGroups + "?briefRepresentation=false&first=0&full=true&max=1&search=dev",
                         "GET " + kGroups + "?briefRepresentation=false&first=0&full=true&max=100&search=dev",
                     }));
  // The two misses end differently: "de" has three hits, none of that exact name, and the scan
  // stops at a page shorter than 100; "qa" has no hit and ends at the first lookup.
  EXPECT_EQ(store_->GetGroupIdByName(groupsCtx, "de").error().text(), "group does not exist. name: de");
  EXPECT_EQ(store_->GetGroupIdByName(groupsCtx, "qa").error().text(), "group does not exist. name: qa");
}

// Group searches that page wrongly, in front of the stand-in. `ignoreFirst`
// drops the offset, as a server that does not page its search would; with
// `endless` every search answers a full page of fresh groups whose names
// contain the text. Everything else goes to the stand-in unchanged.
class MispagingGroups final : public kv::Transport {
 public:
  MispagingGroups(standins::identity::IdentityServer& server, bool endless) : inner_(server), endless_(endless) {}
  Result<http::ClientResponse> Do(const Context& c, const http::ClientRequest& req) override {
    // The question mark right after the groups path leaves out single groups, member lists and the
    // count request, which also carries a search text.
    const bool search = req.method == "GET" && req.url.find(kGroups + "?") != std::string::npos &&
                        req.url.find("search=") != std::string::npos;
    if (!search) return inner_.Do(c, req);
    ++searches;
    if (!endless_) {
      http::ClientRequest unpaged = req;
      // With the offset cut out and max kept, the server starts at its first hit each time, so a
      // request for offset 100 gets the same hits as one for offset 0.
      unpaged.url = std::regex_replace(req.url, std::regex("first=[-0-9]+&?"), "");
      return inner_.Do(c, unpaged);
    }
    Json page = Json::array();
    // The number runs on from call to call, so no two pages share an id and the repeated-page
    // check cannot end the scan. The answer holds 100 hits even when one was asked for.
    for (int i = 0; i < 100; ++i, ++made_) {
      page.push_back({{"id", "g" + std::to_string(made_)}, {"name", "x-dev-" + std::to_string(made_)}});
    }
    http::ClientResponse r{200, {}, page.dump()};
    r.headers.Set("Content-Type", "application/json");
    return r;
  }
  std::atomic<int> searches{0};

 private:
  keycloak::testing::StandinTransport inner_;
  bool endless_;
  int made_ = 0;
};

TEST_F(GroupStore, TheNameScanEndsWithAServerThatDoesNotPage) {
  // One full page of hits sorts before the group itself.
  char name[16];
  // A hundred names fill the first page exactly and sort before "dev", which is therefore hit 101
  // and is found only with the offset 100.
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "a-dev-%03d", i);
    NewGroup(name);
  }
  const std::string dev = NewGroup("dev");
  EXPECT_EQ(store_->GetGroupIdByName(groupsCtx, "dev").value(), dev);  // on the second page

  // The first case reads offsets 0 and 100, gets equal ids and stops. The second never sees a
  // repeat or a short page, so it reads all the pages the scan allows.
  struct Case {
    const char* name;
    bool endless;
    int searches;  // the first-hit lookup, then the pages read
  } cases[] = {
      {"first is ignored: the repeated page ends the scan", false, 1 + 2},
      {"hits never run out: the page limit ends the scan", true, 1 + 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own transport and client, so its search count starts at zero, while the
    // groups made above are still served by the same server.
    auto transport = std::make_shared<MispagingGroups>(*idp_.server, c.endless);
    keycloak::Settings s;
    s.clientOptions = {kv::WithTransport(transport)};
    auto kc = keycloak::NewKeycloakClient(keycloak::testing::ProductRealmConfig(), s).value();
    ASSERT_TRUE(kc->Init());
    GroupKeycloak store(kc);
    log::testing::CaptureStderr capture;
    auto r = store.GetGroupIdByName(groupsCtx, "dev");
    capture.Restore();
    EXPECT_EQ(r.error().text(), "group does not exist. name: dev");
    EXPECT_EQ(transport->searches, c.searches);
    // Both early ends log these words; a scan that ends at a short page logs nothing, so the text
    // shows that a guard stopped it.
    EXPECT_NE(capture.Text().find("the name scan stops"), std::string::npos) << capture.Text();
    kc->Close();
  }
}

TEST_F(GroupStore, GroupMembersFilterByCaseAndPageInMemory) {
  auto gid = NewGroup("dev");
  for (const char* n : {"alice", "bob", "kalina", "malik"}) ASSERT_TRUE(store_->AddUserToGroup(groupsCtx, gid, NewUser(n)));
  const std::string members = kGroups + "/" + gid + "/members";

  ClearLog();
  auto page = store_->GroupMembers(groupsCtx, gid, "ali", 0, 10).value();
  // The text may stand anywhere in the name: "kalina" and "malik" hold "ali" in the middle, and
  // only "bob" drops out. The total counts the names kept, not the page.
  EXPECT_EQ(page.Total, 3);
  ASSERT_EQ(page.Users.size(), 3u);
  EXPECT_EQ(page.Users[0].Name, "alice");
  EXPECT_EQ(page.Users[1].Name, "kalina");
  EXPECT_EQ(page.Users[2].Name, "malik");
  // The request has no offset or page size; the store fetches all matches and cuts the page out
  // itself, since its own filter can drop some of them.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"GET " + members + "?max=-1&search=ali"}));

  // The server ignores letter case; the store does not.
  page = store_->GroupMembers(groupsCtx, gid, "Ali", 0, 10).value();
  // The server finds the same three users for "Ali", and the store then drops them all because
  // none has the capital letter.
  EXPECT_EQ(page.Total, 0);
  EXPECT_TRUE(page.Users.empty());
  // The answer is planted so that both spellings are sure to reach the store's filter, which must
  // keep the second user only.
  Fault("GET", members, 200, R"([{"id":"1","username":"Alice"},{"id":"2","username":"alice"}])");
  page = store_->GroupMembers(groupsCtx, gid, "ali", 0, 10).value();
  ASSERT_EQ(page.Total, 1);
  EXPECT_EQ(page.Users[0].ID, "2");

  // Offset 1 and size 2 give the entries 1 and 2 of the four; the total remains that of the whole
  // list.
  page = store_->GroupMembers(groupsCtx, gid, "", 1, 2).value();
  EXPECT_EQ(page.Total, 4);
  ASSERT_EQ(page.Users.size(), 2u);
  EXPECT_EQ(page.Users[0].Name, "bob");
  EXPECT_EQ(page.Users[1].Name, "kalina");

  page = store_->GroupMembers(groupsCtx, gid, "ali", 5, 10).value();  // beyond the filtered total
  EXPECT_EQ(page.Total, 3);
  EXPECT_TRUE(page.Users.empty());
  page = store_->GroupMembers(groupsCtx, gid, "", 3, 10).value();  // the tail of the list
  ASSERT_EQ(page.Users.size(), 1u);
  EXPECT_EQ(page.Users[0].Name, "malik");
  // A negative offset counts as 0 and a negative size means up to the end.
  page = store_->GroupMembers(groupsCtx, gid, "", -2, -1).value();  // nonsense paging: everything
  EXPECT_EQ(page.Users.size(), 4u);

  EXPECT_TRUE(keycloak::IsNotFound(store_->GroupMembers(groupsCtx, "ghost", "", 0, 10).error()));
}

TEST_F(GroupStore, ListGroupsCountsTheMembersOfEveryGroupOnThePage) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    // The padded number keeps the order by name equal to the order of creation up to "team-11", so
    // positions in the listing can be matched with positions in ids.
    ids.push_back(NewGroup((i < 10 ? "team-0" : "team-") + std::to_string(i)));
    for (int u = 0; u < i % 4; ++u) {
      ASSERT_TRUE(store_->AddUserToGroup(groupsCtx, ids[i], NewUser("u" + std::to_string(i) + "-" + std::to_string(u))));
    }
  }
  NewGroup("other");
  ClearLog();
  auto page = store_->ListGroups(groupsCtx, "team", 1, 10);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->Total, 12);
  ASSERT_EQ(page->Groups.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(page->Groups[i].Id, ids[i + 1]);
    // The page starts at offset 1, so entry i is group i + 1, which was given (i + 1) % 4 members;
    // a count put on the wrong group would show.
    EXPECT_EQ(page->Groups[i].UserCount, static_cast<uint32_t>((i + 1) % 4)) << i;
  }
  auto lines = Lines();
  // One listing, ten member lists and one total. The member lists are read by several threads and
  // may be logged in any order, so only the first and last requests are compared by text.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.front(), "GET " + kGroups + "?briefRepresentation=false&first=1&full=true&max=10&search=team");
  EXPECT_EQ(lines.back(), "GET " + kGroups + "/count?search=team");

  // An empty page asks for no member list and still has the total; an empty
  // search text is sent as it is.
  ClearLog();
  auto empty = store_->ListGroups(groupsCtx, "", 50, 10).value();
  EXPECT_TRUE(empty.Groups.empty());
  EXPECT_EQ(empty.Total, 13);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "GET " + kGroups + "?briefRepresentation=false&first=50&full=true&max=10&search=",
                         "GET " + kGroups + "/count?search=",
                     }));

  // A failed member count fails the listing with that error.
  Fault("GET", kGroups + "/" + ids[3] + "/members", 403, R"({"error":"forbidden"})");
  // The other counts are still read, but the store returns the failure before it asks for the
  // total.
  EXPECT_EQ(store_->ListGroups(groupsCtx, "team", 0, 10).error().text(), "403 Forbidden: forbidden");
  // So does a failed total.
  Fault("GET", kGroups + "/count", 403, R"({"error":"no count"})");
  // The store hands the error on as it is; the words before the status come from the client
  // wrapper.
  EXPECT_EQ(store_->ListGroups(groupsCtx, "team", 0, 10).error().text(),
            "could not get groups count: 403 Forbidden: no count");
}

TEST_F(GroupStore, ListGroupsFailsOnAGroupWithoutId) {
  auto gid = NewGroup("a");
  // The planted listing names one real group, so that its member request succeeds and the failure
  // can come only from the entry without an id.
  Fault("GET", kGroups, 200, R"([{"id":")" + gid + R"(","name":"a"},{"name":"b"}])");
  ClearLog();
  auto r = store_->ListGroups(groupsCtx, "", 0, 10);
  // The entry is skipped while members are counted and fails later in the conversion, before the
  // total is asked for.
  EXPECT_EQ(r.error().text(), "keycloak usergroup's ID is nil");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);  // the listing and one member count, for the group with an id
  EXPECT_EQ(lines[1], "GET " + kGroups + "/" + gid + "/members?max=-1");
}

TEST_F(GroupStore, UpdateGroupWritesIdNameAndAttributesOnly) {
  auto gid = NewGroup("dev", {{"orvane-description", {"old"}}, {"keep", {"me"}}});
  ClearLog();
  ASSERT_TRUE(store_->UpdateGroup(groupsCtx, gid, std::nullopt, "new"));
  // The store reads the group before writing it, so the write is the last request and not the
  // first.
  Json put = Calls().back();
  EXPECT_EQ(put["method"], "PUT");
  // The whole body is compared: the name and the attribute "keep" are carried over from the group
  // just read, and no other field is sent back.
  EXPECT_EQ(put["json"], (Json{{"id", gid},
                               {"name", "dev"},
                               {"attributes", {{"orvane-description", {"new"}}, {"keep", {"me"}}}}}));
  ASSERT_TRUE(store_->UpdateGroup(groupsCtx, gid, "developers", std::nullopt));
  Json stored = Stored(gid);
  EXPECT_EQ(stored["name"], "developers");
  EXPECT_EQ(stored["attributes"], (Json{{"orvane-description", {"new"}}, {"keep", {"me"}}}));

  // A group without attributes gets a map for its description.
  auto bare = idp_.client->CreateGroup(groupsCtx, kv::Group(Json{{"name", "bare"}})).value();
  ASSERT_TRUE(store_->UpdateGroup(groupsCtx, bare, std::nullopt, "d"));
  EXPECT_EQ(Stored(bare)["attributes"], (Json{{"orvane-description", {"d"}}}));

  NewGroup("qa");
  // Unlike in group creation, the server's message comes back with no words added.
  EXPECT_EQ(store_->UpdateGroup(groupsCtx, gid, "qa", std::nullopt).error().text(),
            "409 Conflict: Sibling group named 'qa' already exists.");
  // An unknown id already fails when the group is read, so nothing is written.
  EXPECT_TRUE(keycloak::IsNotFound(store_->UpdateGroup(groupsCtx, "ghost", "x", std::nullopt).error()));
}

}  // namespace
}  // namespace orvane::repository
