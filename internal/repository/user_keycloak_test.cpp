/*
 * Checks the conversion of identity-server users on hand-built JSON, then the user store against a
 * server started for each case. A store case acts through `store_` and looks at two kinds of
 * evidence: the requests the server logged, and the raw record read back through `idp_.client`.
 * Set-up calls land in the same log, so a case clears it before the step whose exact requests it
 * compares. Server failures are produced by planting a fault that answers one matching request.
 */
#include "internal/repository/user_keycloak.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/repository/keycloak_convert.h"

namespace orvane::repository {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
const Context usersCtx = Context::Background();
// Requests are compared as text, so this must equal the path the wrapper builds for the product
// realm.
const std::string kUsers = "/auth/admin/realms/orvane/users";

// ---- conversion ----

domain::User ConvertOrDie(const Json& j) {
  kv::User in(j);
  domain::User out;
  // The expectation does not stop the test, so after a failed conversion the caller still gets
  // `out` as far as it was filled.
  auto r = ConvertKeycloakUserToUser(&in, &out);
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

TEST(ConvertUser, CopiesTheRepresentationAndTheAttributeVocabulary) {
  // In these literals a list made up only of pairs that begin with a string becomes a JSON object,
  // while `{"first", "second"}` stays an array. Attribute values are arrays even when they hold
  // one text.
  auto u = ConvertOrDie({{"id", "u1"},
                         {"username", "ann"},
                         {"email", "ann@example.org"},
                         {"firstName", "Ann"},
                         {"lastName", "Lee"},
                         {"enabled", true},
                         {"groups", {"dev", "ops"}},
                         {"createdTimestamp", 1589965560800},
                         {"attributes",
                          {{"orvane-description", {"first", "second"}},
                           {"locale", {"zh-CN"}},
                           {"last-login", {"1700000000000"}},
                           {"phoneNumber", {"+86 123"}},
                           {"company", {"ACME"}},
                           {"orvane-is-registration", {"true"}},
                           {"orvane-workspace", {"42"}}}}});
  EXPECT_EQ(u.ID, "u1");
  EXPECT_EQ(u.Name, "ann");
  EXPECT_EQ(u.Email, "ann@example.org");
  EXPECT_EQ(u.FirstName, "Ann");
  EXPECT_EQ(u.LastName, "Lee");
  EXPECT_TRUE(u.Enabled);
  EXPECT_EQ(u.Groups, (std::vector<std::string>{"dev", "ops"}));
  // `createdTimestamp` is in milliseconds and must come through without rounding to seconds.
  EXPECT_EQ(u.CreatedAt.UnixMS(), 1589965560800);
  EXPECT_EQ(u.Description, "first");  // the first value counts
  EXPECT_EQ(u.Locale, "zh-CN");
  EXPECT_EQ(u.LastLoginAt, "1700000000000");
  EXPECT_EQ(u.PhoneNumber, "+86 123");
  EXPECT_EQ(u.Company, "ACME");
  EXPECT_TRUE(u.IsRegistration);
  EXPECT_EQ(u.Workspace, 42);
  // Neither `LDAP_ID` nor `ORVANE_SOURCE` is among the attributes, which makes the user a local
  // one.
  EXPECT_EQ(u.Source, "local");
  // The input carries no time of update, so the field keeps its zero time.
  EXPECT_TRUE(u.UpdatedAt.IsZero());
}

TEST(ConvertUser, AbsentMembersGiveEmptyValuesAndTheEpoch) {
  auto u = ConvertOrDie({{"id", "u1"}});
  EXPECT_EQ(u.Name, "");
  EXPECT_FALSE(u.Enabled);
  EXPECT_TRUE(u.Groups.empty());
  // A missing timestamp is read as 0 milliseconds, which is the epoch and not the unset time that
  // `IsZero` recognises. Code that tests for a missing creation time cannot rely on `IsZero`.
  EXPECT_FALSE(u.CreatedAt.IsZero());
  EXPECT_EQ(u.CreatedAt.UnixSeconds(), 0);
  EXPECT_EQ(u.Source, "local");
  EXPECT_EQ(u.LastLoginAt, "");
}

// The order of the rules decides the result. With `LDAP_ID` and a `source-name` of "corp" the
// source becomes "LDAP-corp", the workspace is still read, and an `ORVANE_SOURCE` of "OIDC" then
// replaces the source. With `LDAP_ID` but no `source-name` the conversion settles on "LDAP" and
// reads neither `ORVANE_SOURCE` nor the workspace, so a workspace of "7" comes out as 0. An empty
// list counts as an absent attribute throughout.
TEST(ConvertUser, SourceRegistrationAndWorkspaceRules) {
  struct Case {
    const char* name;
    Json attributes;
    std::string source;
    int64_t workspace;
    bool registration;
  } cases[] = {
      {"ldap with a source name", {{"LDAP_ID", {"x"}}, {"source-name", {"corp"}}, {"orvane-workspace", {"7"}}},
       "LDAP-corp", 7, false},
      {"ldap source name, then an explicit source",
       {{"LDAP_ID", {"x"}}, {"source-name", {"corp"}}, {"ORVANE_SOURCE", {"OIDC"}}}, "OIDC", 0, false},
      {"plain ldap skips source and workspace",
       {{"LDAP_ID", {"x"}}, {"ORVANE_SOURCE", {"OIDC"}}, {"orvane-workspace", {"7"}}}, "LDAP", 0, false},
      {"explicit source", {{"ORVANE_SOURCE", {"OIDC"}}}, "OIDC", 0, false},
      {"nothing", Json::object(), "local", 0, false},
      {"empty lists are absent",
       {{"LDAP_ID", Json::array()}, {"ORVANE_SOURCE", Json::array()}, {"orvane-workspace", Json::array()},
        {"orvane-is-registration", Json::array()}},
       "local", 0, false},
      {"ldap with an empty source-name list", {{"LDAP_ID", {"x"}}, {"source-name", Json::array()}}, "LDAP", 0, false},
      {"registration needs exactly true", {{"orvane-is-registration", {"True"}}}, "local", 0, false},
      {"registration", {{"orvane-is-registration", {"true"}}}, "local", 0, true},
      {"negative workspace", {{"orvane-workspace", {"-3"}}}, "local", -3, false},
  };
  for (const auto& c : cases) {
    auto u = ConvertOrDie({{"id", "u"}, {"attributes", c.attributes}});
    EXPECT_EQ(u.Source, c.source) << c.name;
    EXPECT_EQ(u.Workspace, c.workspace) << c.name;
    EXPECT_EQ(u.IsRegistration, c.registration) << c.name;
  }
}

// The three values fail in different ways: no digits, digits followed by a letter, and a number
// beyond the 64-bit range. In each case the conversion as a whole still succeeds, so one bad
// attribute does not make the user unreadable.
TEST(ConvertUser, AWorkspaceThatIsNoNumberIsLoggedAndLeavesZero) {
  for (const char* bad : {"abc", "12x", "99999999999999999999"}) {
    // Declared inside the loop so that each value gets its own capture, started before the
    // conversion writes its log line.
    log::testing::CaptureStderr capture;
    auto u = ConvertOrDie({{"id", "u"}, {"attributes", {{"orvane-workspace", {bad}}}}});
    capture.Restore();
    EXPECT_EQ(u.Workspace, 0) << bad;
    // Searches for the message as a part of the output, so whatever the logger puts around it does
    // not matter. The rejected value has to appear in quotes.
    EXPECT_NE(capture.Text().find("parse user workspace error: strconv.Atoi: parsing \"" + std::string(bad) + "\""),
              std::string::npos)
        << capture.Text();
  }
}

// Either pointer may be null, and both cases give the same error instead of a crash.
TEST(ConvertUser, MissingArgumentsFail) {
  kv::User in;
  domain::User out;
  EXPECT_EQ(ConvertKeycloakUserToUser(nullptr, &out).error().text(), "kelvoro.User or domain.User is nil");
  EXPECT_EQ(ConvertKeycloakUserToUser(&in, nullptr).error().text(), "kelvoro.User or domain.User is nil");
}

// ---- the store against the identity-server stand-in ----

// A result without its value.
template <class T>
Result<void> Outcome(const Result<T>& r) {
  // Dropping the value lets results of different types, such as a user and a page of groups, stand
  // in one list with the plain `Result<void>` ones.
  if (!r) return Fail(r.error());
  return Ok();
}

// The product realm with the languages the user store's tests choose between.
config::KeycloakConfig ProductConfig() {
  // Called once for the realm and once for the store, so both work from equal settings.
  config::KeycloakConfig c = keycloak::testing::ProductRealmConfig();
  c.orvaneRealmRepresentation->supportedLocales = {"zh-CN", "en-US"};
  c.orvaneRealmRepresentation->defaultLocale = "zh-CN";
  return c;
}

// Gives each case a freshly started realm and a store on top of it, so users, policies and planted
// faults do not carry over from one case to the next.
class UserStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves `SetUp` before the store is built, and the test framework then
    // skips the test body, so no case runs with a null `store_`.
    ASSERT_TRUE(idp_.Start(ProductConfig()));
    store_ = std::make_unique<UserKeycloak>(idp_.client, ProductConfig());
  }
  void TearDown() override { idp_.Close(); }

  // Talks to the server's own control paths rather than to the realm; requests without a body
  // leave `body` null.
  http::Response Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return keycloak::testing::StandinControl(*idp_.server, method, path, body);
  }
  // The fault is used up by one request (`times` is 1), so the requests after it get the server's
  // real answers again. An empty `path` serves when the path cannot be known beforehand.
  void Fault(const std::string& method, const std::string& path, int status, const std::string& body) {
    Control("POST", "/_standin/faults",
            {{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"times", 1}});
  }
  void ClearLog() { Control("DELETE", "/_standin/requests"); }
  // The logged admin calls of the product realm (token requests left out).
  Json Calls() {
    Json out = Json::array();
    for (const auto& e : Json::parse(Control("GET", "/_standin/requests").body)) {
      // Matching on the prefix keeps requests to the realm itself and to everything below it, and
      // drops the control and token requests.
      if (e["path"].get<std::string>().starts_with("/auth/admin/realms/orvane")) out.push_back(e);
    }
    return out;
  }
  // "METHOD path?query" of each logged admin call.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : Calls()) {
      // The query is kept as one encoded string, so the order of parameters counts in a
      // comparison. The expected lines list them alphabetically, with a colon written as `%3A`.
      std::string q = e["query"];
      out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>() + (q.empty() ? "" : "?" + q));
    }
    return out;
  }
  // Creates the user through the client, not the store, so that set-up does not depend on the code
  // being checked. The name and `enabled` overwrite the same members of `extra`.
  std::string NewUser(const std::string& name, const Json& extra = Json::object()) {
    Json rep = extra;
    rep["username"] = name;
    rep["enabled"] = true;
    return idp_.client->CreateUser(usersCtx, kv::User(rep)).value();
  }
  // Returns the raw record, including members that `domain::User` has no field for. The read is
  // itself logged, so it belongs after any check of the log.
  Json Stored(const std::string& id) { return idp_.client->GetUserByID(usersCtx, id).value().json(); }

  // Members are destroyed in reverse order, so `store_` goes before the realm whose client it was
  // given.
  keycloak::testing::StandinProductRealm idp_;
  std::unique_ptr<UserKeycloak> store_;
};

TEST_F(UserStore, CreateUserSendsTheAttributesThenThePassword) {
  ClearLog();
  auto id = store_->CreateUser(usersCtx, "ann", "s3cret-Pass", "the lead", true,
                               {{"locale", "en-US"}, {"phoneNumber", "123"}});
  ASSERT_TRUE(id) << id.error().text();
  Json calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "POST");
  EXPECT_EQ(calls[0]["path"], kUsers);
  // The whole body is compared, so an additional member in the request fails the case as much as a
  // missing one. The description travels as an attribute next to those the caller passed.
  EXPECT_EQ(calls[0]["json"], (Json{{"username", "ann"},
                                    {"enabled", true},
                                    {"attributes",
                                     {{"orvane-description", {"the lead"}},
                                      {"locale", {"en-US"}},
                                      {"phoneNumber", {"123"}}}}}));
  EXPECT_EQ(calls[1]["method"], "PUT");
  // The password request needs the id that the first request returned, which fixes the order of
  // the two.
  EXPECT_EQ(calls[1]["path"], kUsers + "/" + *id + "/reset-password");
  EXPECT_EQ(calls[1]["json"]["temporary"], true);
  EXPECT_EQ(calls[1]["json"]["type"], "password");

  // Without a caller locale the attribute holds one empty text.
  auto other = store_->CreateUser(usersCtx, "bob", "s3cret-Pass", "", false, {}).value();
  EXPECT_EQ(Stored(other)["attributes"]["locale"], Json::array({""}));
  EXPECT_TRUE(store_->PasswordExist(usersCtx, other).value());

  auto user = store_->GetUser(usersCtx, *id).value();
  EXPECT_EQ(user.Name, "ann");
  EXPECT_TRUE(user.Enabled);
  EXPECT_EQ(user.Description, "the lead");
  EXPECT_EQ(user.Locale, "en-US");
  EXPECT_EQ(user.PhoneNumber, "123");

  // The server's conflict must reach the caller unchanged: its text is kept and `IsAlreadyExists`
  // still recognises it.
  auto dup = store_->CreateUser(usersCtx, "ann", "s3cret-Pass", "", false, {});
  EXPECT_EQ(dup.error().text(), "409 Conflict: User exists with same username");
  EXPECT_TRUE(keycloak::IsAlreadyExists(dup.error()));
}

TEST_F(UserStore, ARefusedPasswordTakesTheUserAwayAgain) {
  auto realm = idp_.client->GetRealm(usersCtx, "orvane").value();
  // The realm now demands 12 characters, so "short" with its 5 is refused only after the user has
  // been created.
  realm.SetPasswordPolicy("length(12)");
  ASSERT_TRUE(idp_.client->UpdateRealm(usersCtx, realm));

  ClearLog();
  auto r = store_->CreateUser(usersCtx, "ann", "short", "", false, {});
  ASSERT_FALSE(r);
  const std::string refused = r.error().text();
  EXPECT_TRUE(refused.starts_with("400 Bad Request: ")) << refused;
  auto lines = Lines();
  // The three requests are the creation, the refused password and the removal of the half-made
  // user.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("DELETE " + kUsers + "/")) << lines[2];
  // A user left behind would block the name for the next attempt, so the realm must be empty
  // again.
  EXPECT_EQ(idp_.client->GetUserCount(usersCtx, std::nullopt, {}).value(), 0);

  // When the delete fails as well, both texts are reported.
  Fault("DELETE", "", 403, R"({"error":"forbidden"})");
  r = store_->CreateUser(usersCtx, "bob", "short", "", false, {});
  // The same password under the same policy is refused with the same text, so `refused` can serve
  // as the first part. The cause comes first and the failed clean-up second.
  EXPECT_EQ(r.error().text(), "2 error occurred:\n" + refused + "\n403 Forbidden: forbidden");
}

TEST_F(UserStore, AnEmptyUserIdIsRefusedBeforeAnyCall) {
  ClearLog();
  const std::string empty;
  // The number printed by a failing check is the position in this list, counted from 0.
  std::vector<Result<void>> results = {
      store_->DeleteUser(usersCtx, empty),
      Outcome(store_->GetUser(usersCtx, empty)),
      store_->SetUserPassword(usersCtx, empty, "x"),
      store_->UpdateUser(usersCtx, empty, "a@b.c", std::nullopt, std::nullopt, std::nullopt, true),
      store_->UpdateUserAttributes(usersCtx, empty, {{"a", "b"}}),
      store_->UpdateUserEmail(usersCtx, empty, "a@b.c"),
      store_->UpdateUserLanguage(usersCtx, empty, "en-US"),
      store_->UpdateUserLastLoginTime(usersCtx, empty, 1),
      Outcome(store_->GetUserGroups(usersCtx, empty, "", 1, 10)),
  };
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_EQ(results[i].error().text(), "uid cannot be empty") << i;
    // Callers tell this error by its identity, not its text, so both are checked.
    EXPECT_TRUE(results[i].error().Is(domain::ErrUIDEmpty())) << i;
  }
  // The empty log shows that the id is checked before the read that an update starts with.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(UserStore, ChecksAskForOneUser) {
  NewUser("ann", {{"email", "ann@example.org"}});
  NewUser("annabel");
  ClearLog();
  EXPECT_TRUE(store_->CheckUserName(usersCtx, "ann").value());
  // "an" is the beginning of both names, yet the check wants the exact name.
  EXPECT_FALSE(store_->CheckUserName(usersCtx, "an").value());
  // This check uses the server's general search, which also accepts part of an e-mail address.
  EXPECT_TRUE(store_->CheckUserEmailByNameOrEmail(usersCtx, "ann@example").value());
  EXPECT_FALSE(store_->CheckUserEmailByNameOrEmail(usersCtx, "annabel").value());  // found, but no e-mail
  EXPECT_FALSE(store_->CheckUserEmailByNameOrEmail(usersCtx, "nobody").value());
  // `max=1` is enough because a check only needs to know whether there is a match. Only the
  // user-name check sends `exact=true`.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "GET " + kUsers + "?exact=true&first=0&max=1&username=ann",
                         "GET " + kUsers + "?exact=true&first=0&max=1&username=an",
                         "GET " + kUsers + "?first=0&max=1&search=ann%40example",
                         "GET " + kUsers + "?first=0&max=1&search=annabel",
                         "GET " + kUsers + "?first=0&max=1&search=nobody",
                     }));
  Fault("GET", kUsers, 403, R"({"error":"forbidden"})");
  // A refusal by the server must not turn into false, since the caller would then take the name to
  // be free.
  EXPECT_EQ(store_->CheckUserName(usersCtx, "ann").error().text(), "403 Forbidden: forbidden");
}

TEST_F(UserStore, LookupsByNameAndAttributes) {
  NewUser("abob");
  auto bob = NewUser("bob", {{"attributes", {{"phoneNumber", {"555"}}}}});
  // The user-name search also finds "abob", which sorts first.
  auto found = store_->GetUserByUsername(usersCtx, "bob");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->ID, bob);
  // The comparison of names ignores case.
  EXPECT_EQ(store_->GetUserByUsername(usersCtx, "BOB")->ID, bob);
  // Both users contain "bo", so the server could offer candidates, but a partial match counts as
  // not found.
  EXPECT_EQ(store_->GetUserByUsername(usersCtx, "bo").error().text(), "user does not exist. username: bo");
  EXPECT_TRUE(domain::IsNoUserOfThatName(store_->GetUserByUsername(usersCtx, "bo").error()));

  ClearLog();
  auto byPhone = store_->GetUserByAttributes(usersCtx, {{"phoneNumber", "555"}}).value();
  ASSERT_TRUE(byPhone);
  EXPECT_EQ(byPhone->ID, bob);
  // The outer result is a success; what is empty is the optional inside it.
  EXPECT_FALSE(store_->GetUserByAttributes(usersCtx, {{"phoneNumber", "556"}}).value());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "GET " + kUsers + "?first=0&max=1&q=phoneNumber%3A555",
                         "GET " + kUsers + "?first=0&max=1&q=phoneNumber%3A556",
                     }));
  // No filter at all matches nobody rather than whoever comes first.
  ClearLog();
  EXPECT_FALSE(store_->GetUserByAttributes(usersCtx, {}).value());
  EXPECT_TRUE(Calls().empty());

  auto missing = store_->GetUser(usersCtx, "ghost");
  // By id the server's own 404 is passed on, whereas a lookup by name gives the domain's error for
  // an unknown user.
  EXPECT_EQ(missing.error().text(), "404 Not Found: User not found");
  EXPECT_TRUE(keycloak::IsNotFound(missing.error()));
}

TEST_F(UserStore, GetUserByUsernameFindsTheUserBeyondAPageOfSimilarNames) {
  // 101 names that contain "bob" and sort before it: more than the one page
  // a plain user-name search answers.
  char name[16];
  // The bounds are inclusive, which gives "abob000" to "abob100". Three-digit padding keeps the
  // names distinct and of equal length.
  for (int i = 0; i <= 100; ++i) {
    std::snprintf(name, sizeof name, "abob%03d", i);
    NewUser(name);
  }
  const std::string bob = NewUser("bob");
  ClearLog();
  auto found = store_->GetUserByUsername(usersCtx, "bob");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->ID, bob);
  // One request finds the user: the exact flag makes paging unnecessary, so neither `first` nor
  // `max` is sent.
  EXPECT_EQ(Lines(), std::vector<std::string>{"GET " + kUsers + "?exact=true&username=bob"});
  // "abob1" begins the name "abob100" but is no user's full name.
  EXPECT_EQ(store_->GetUserByUsername(usersCtx, "abob1").error().text(), "user does not exist. username: abob1");

  // A server that takes the exact flag loosely is still held to the name.
  Fault("GET", kUsers, 200, Json::array({{{"id", "x"}, {"username", "abob000"}}}).dump());
  EXPECT_EQ(store_->GetUserByUsername(usersCtx, "bob").error().text(), "user does not exist. username: bob");
}

TEST_F(UserStore, ListUsersPagesAtTheServerAndCountsTheSameFilter) {
  // Three users share the company and "anton" has none, so a search for "an" finds him only while
  // no attribute filter is given.
  for (const char* n : {"ann", "anna", "bob"}) NewUser(n, {{"attributes", {{"company", {"acme"}}}}});
  NewUser("anton");
  ClearLog();
  // A page size of -1 means no limit, and the request then carries no paging parameters.
  auto all = store_->ListUsers(usersCtx, "", 0, -1, {}).value();
  EXPECT_EQ(all.Users.size(), 4u);
  EXPECT_EQ(all.Total, 4);
  // Both filters together leave "ann" and "anna". Offset 1 skips the first, so the page holds
  // "anna", while the total stays 2 because it is counted before paging.
  auto page = store_->ListUsers(usersCtx, "an", 1, 1, {{"company", "acme"}}).value();
  ASSERT_EQ(page.Users.size(), 1u);
  EXPECT_EQ(page.Users[0].Name, "anna");
  EXPECT_EQ(page.Total, 2);
  // The count must repeat the search and the attribute query of its list, or the total would
  // describe a different set of users.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "GET " + kUsers,
                         "GET " + kUsers + "/count",
                         "GET " + kUsers + "?first=1&max=1&q=company%3Aacme&search=an",
                         "GET " + kUsers + "/count?q=company%3Aacme&search=an",
                     }));
}

TEST_F(UserStore, UpdateUserReplacesTheGivenFieldsAndKeepsTheRest) {
  auto id = NewUser("ann", {{"email", "ann@example.org"},
                            {"firstName", "Ann"},
                            {"requiredActions", {"VERIFY_EMAIL"}},
                            {"attributes", {{"company", {"acme"}}}}});
  ClearLog();
  // Sets the description, the last name and `enabled`; the e-mail and first name are absent and
  // must survive.
  ASSERT_TRUE(store_->UpdateUser(usersCtx, id, std::nullopt, "writes docs", std::nullopt, "Lee", false));
  // The write is the last request of an update, after the read that supplies the rest of the
  // record.
  Json put = Calls().back();
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["json"]["requiredActions"], Json::array({"VERIFY_EMAIL"}));  // the whole record goes back
  Json stored = Stored(id);
  EXPECT_EQ(stored["email"], "ann@example.org");
  EXPECT_EQ(stored["firstName"], "Ann");
  EXPECT_EQ(stored["lastName"], "Lee");
  EXPECT_EQ(stored["enabled"], false);
  EXPECT_EQ(stored["attributes"]["company"], Json::array({"acme"}));
  // The description has no member of its own in the record and is stored as an attribute, without
  // disturbing `company`.
  EXPECT_EQ(stored["attributes"]["orvane-description"], Json::array({"writes docs"}));

  ASSERT_TRUE(store_->UpdateUser(usersCtx, id, "ann@corp.example", std::nullopt, "Annie", std::nullopt, std::nullopt));
  stored = Stored(id);
  EXPECT_EQ(stored["email"], "ann@corp.example");
  EXPECT_EQ(stored["firstName"], "Annie");
  EXPECT_EQ(stored["enabled"], false);  // absent: unchanged
}

TEST_F(UserStore, TheAdministratorCannotBeDisabled) {
  auto id = NewUser("admin");
  // With `enabled` explicitly true the administrator's other fields can be changed as usual.
  ASSERT_TRUE(store_->UpdateUser(usersCtx, id, "root@example.org", std::nullopt, std::nullopt, std::nullopt, true));
  EXPECT_EQ(Stored(id)["email"], "root@example.org");
  // Absent and false are refused alike, so a caller who only wants to change the e-mail must still
  // pass true.
  for (std::optional<bool> enabled : {std::optional<bool>(), std::optional<bool>(false)}) {
    ClearLog();
    auto r = store_->UpdateUser(usersCtx, id, "x@example.org", std::nullopt, std::nullopt, std::nullopt, enabled);
    EXPECT_EQ(r.error().text(), "super administrator cannot be disabled");
    // The rule depends on the user name, but the caller gives only an id, so one read is needed
    // before the refusal.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"GET " + kUsers + "/" + id}));  // nothing written
  }
  EXPECT_EQ(Stored(id)["email"], "root@example.org");
}

TEST_F(UserStore, ReadModifyWriteUpdatersChangeOneThing) {
  auto id = NewUser("ann", {{"attributes", {{"company", {"acme"}}, {"phoneNumber", {"1"}}}}});
  // The given attributes are merged into the stored ones: `phoneNumber` is replaced,
  // `orvane-workspace` is added and `company` stays.
  ASSERT_TRUE(store_->UpdateUserAttributes(usersCtx, id, {{"phoneNumber", "2"}, {"orvane-workspace", "9"}}));
  ASSERT_TRUE(store_->UpdateUserLanguage(usersCtx, id, "zh-CN"));
  // The number is stored as decimal text and comes back as text in `LastLoginAt`.
  ASSERT_TRUE(store_->UpdateUserLastLoginTime(usersCtx, id, 1700000000123));
  ASSERT_TRUE(store_->UpdateUserEmail(usersCtx, id, "ann@example.org"));
  Json attrs = Stored(id)["attributes"];
  // Comparing the whole map shows that none of the four updates dropped what an earlier one had
  // written.
  EXPECT_EQ(attrs, (Json{{"company", {"acme"}},
                         {"phoneNumber", {"2"}},
                         {"orvane-workspace", {"9"}},
                         {"locale", {"zh-CN"}},
                         {"last-login", {"1700000000123"}}}));
  auto user = store_->GetUser(usersCtx, id).value();
  EXPECT_EQ(user.Email, "ann@example.org");
  EXPECT_EQ(user.Workspace, 9);
  EXPECT_EQ(user.LastLoginAt, "1700000000123");

  // A user read without any attribute map gets one.
  auto bare = NewUser("bob");
  // Planted directly, not with `Fault`, because this answer also needs a content type. It replaces
  // one read of the user with a record that has no `attributes` member.
  Control("POST", "/_standin/faults",
          {{"method", "GET"},
           {"path", kUsers + "/" + bare},
           {"status", 200},
           {"contentType", "application/json"},
           {"body", Json{{"id", bare}, {"username", "bob"}, {"enabled", true}}.dump()},
           {"times", 1}});
  ClearLog();
  ASSERT_TRUE(store_->UpdateUserLanguage(usersCtx, bare, "en-US"));
  // The write is built from the planted answer, so its members come back together with the newly
  // made map.
  EXPECT_EQ(Calls().back()["json"], (Json{{"id", bare}, {"username", "bob"}, {"enabled", true},
                                          {"attributes", {{"locale", {"en-US"}}}}}));

  // When the read fails, the updater returns that error, here a 404.
  EXPECT_TRUE(keycloak::IsNotFound(store_->UpdateUserEmail(usersCtx, "ghost", "x@example.org").error()));
}

TEST_F(UserStore, PasswordsAndFederatedIdentities) {
  auto id = NewUser("ann");
  EXPECT_FALSE(store_->PasswordExist(usersCtx, id).value());
  ASSERT_TRUE(store_->SetUserPassword(usersCtx, id, "s3cret-Pass"));
  // Taken right after the call, before a later request can become the last one in the log.
  Json reset = Calls().back();
  EXPECT_TRUE(store_->PasswordExist(usersCtx, id).value());
  EXPECT_EQ(reset["path"], kUsers + "/" + id + "/reset-password");
  // A password set this way is permanent; only `CreateUser` lets the caller choose.
  EXPECT_EQ(reset["json"]["temporary"], false);

  // A user without a link to an outside provider is an ordinary case, answered with empty text and
  // no error.
  EXPECT_EQ(store_->GetUserFederatedIdentities(usersCtx, id).value(), "");
  EXPECT_EQ(store_->GetUserExternalIdentityEndSessionEndpoint(usersCtx, id).value(), "");

  kv::IdentityProviderRepresentation idp(Json{{"alias", "corp-sso"},
                                              {"providerId", "oidc"},
                                              {"enabled", true},
                                              {"config", {{"logoutUrl", "https://sso.example.org/logout"}}}});
  // The provider comes first because the link names it by its alias.
  ASSERT_TRUE(idp_.client->CreateIdentityProvider(usersCtx, idp));
  kv::FederatedIdentityRepresentation link(Json{{"userId", "ext-1"}, {"userName", "ann"}});
  ASSERT_TRUE(idp_.client->CreateUserFederatedIdentity(usersCtx, id, "corp-sso", link));
  EXPECT_EQ(store_->GetUserFederatedIdentities(usersCtx, id).value(), "corp-sso");
  // The address is not part of the link: it comes from `logoutUrl` in the configuration of the
  // linked provider.
  EXPECT_EQ(store_->GetUserExternalIdentityEndSessionEndpoint(usersCtx, id).value(), "https://sso.example.org/logout");

  // A provider without a logout address answers the empty text.
  auto other = NewUser("bob");
  ASSERT_TRUE(idp_.client->CreateIdentityProvider(
      usersCtx, kv::IdentityProviderRepresentation(Json{{"alias", "plain"}, {"providerId", "oidc"}, {"enabled", true}})));
  // The same link object can be reused, since the user and the provider are passed as separate
  // arguments.
  ASSERT_TRUE(idp_.client->CreateUserFederatedIdentity(usersCtx, other, "plain", link));
  EXPECT_EQ(store_->GetUserExternalIdentityEndSessionEndpoint(usersCtx, other).value(), "");
}

TEST_F(UserStore, GetUserGroupsPagesAndCounts) {
  auto id = NewUser("ann");
  for (int i = 0; i < 3; ++i) {
    kv::Group g(Json{{"name", "team-" + std::to_string(i)}});
    auto gid = idp_.client->CreateGroup(usersCtx, g).value();
    ASSERT_TRUE(idp_.client->AddUserToGroup(usersCtx, gid, id));
  }
  ClearLog();
  // With a page size of -1 the count, here 3, becomes the `max` of the page request.
  auto all = store_->GetUserGroups(usersCtx, id, "", 1, -1).value();
  EXPECT_EQ(all.Total, 3);
  ASSERT_EQ(all.Groups.size(), 3u);
  EXPECT_EQ(all.Groups[0].Name, "team-0");
  // The user is a member of this group and the number is still 0, so this listing does not tell
  // how many members a group has.
  EXPECT_EQ(all.Groups[0].UserCount, 0u);
  // Page 3 of size 10 starts at (3 - 1) * 10 = 20, past the three groups. That gives an empty page
  // and no error, and the total remains 3.
  auto third = store_->GetUserGroups(usersCtx, id, "team", 3, 10).value();
  EXPECT_EQ(third.Total, 3);
  EXPECT_TRUE(third.Groups.empty());
  // Page 2 of size 2 starts at (2 - 1) * 2 = 2, which leaves just the third group.
  auto second = store_->GetUserGroups(usersCtx, id, "team", 2, 2).value();
  ASSERT_EQ(second.Groups.size(), 1u);
  EXPECT_EQ(second.Groups[0].Name, "team-2");
  const std::string base = "GET " + kUsers + "/" + id + "/groups";
  // Each call counts first and then fetches the page, both with the same search, and an empty
  // search is still sent.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         base + "/count?search=",
                         base + "?first=0&max=3&search=",
                         base + "/count?search=team",
                         base + "?first=20&max=10&search=team",
                         base + "/count?search=team",
                         base + "?first=2&max=2&search=team",
                     }));
}

}  // namespace
}  // namespace orvane::repository
