/*
 * Drives the authorization service with signed tokens and checks what it asks of the authorizer
 * and the binding store, both replaced by recording fakes. A test signs claims, puts the token
 * into a request's metadata and calls the service; the service reads the account from the token,
 * takes its group ids from the directory and passes both on. Signatures are really checked,
 * against a key pair made in the process and at a fixed time. SetUp installs the token verifier
 * through a global setter before a test's first call, and TearDown removes it. Later tests compare
 * the addresses of the caller keys to see when they are shared.
 */
#include "internal/service/authz_verify.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/infra/utils/token_scope.h"
#include "internal/infra/utils/token_verifier.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/service/account_groups.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/jwt.h"

namespace orvane::service {
namespace {

using domain::AuthzFolder;
using domain::AuthzFoldersByPermission;
using domain::Member;
using types::Permission;
using types::Permissions;

// The verifier's clock stands still here, so a token's age does not depend on the day the tests
// run: exp 1800000000 lies ahead and is live, exp 1600000000 lies behind and is expired.
constexpr int64_t kNow = 1700000000;
// Must stay equal to the "iss" written out in the claim strings below; with a different issuer
// RealmKeys refuses the look-up and the tokens no longer verify.
constexpr const char* kRealm = "https://idp.example/realms/product";

// Generated at the first call and kept for the process, so the key that signs a token and the
// public key RealmKeys hands out belong to the same pair.
const jwt::RsaPrivateKey& RealmKey() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}
// A second pair that RealmKeys does not hand out. A token signed with it still finds a key, the
// realm's, and then fails on the signature.
const jwt::RsaPrivateKey& OtherKey() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}

class RealmKeys : public utils::IKeySource {
 public:
  Result<jwt::RsaPublicKey> Lookup(const Context&, std::string_view issuer, std::string_view kid) override {
    // Both the issuer and the key id must match. Token() writes "realm-1" whichever key signs, so
    // a token signed with OtherKey passes this look-up.
    if (issuer != kRealm || kid != "realm-1") return Fail("unknown key");
    return RealmKey().PublicKey();
  }
};

// Takes the claims as raw JSON and adds nothing to them, so a case can leave out a claim or let
// the token expire.
std::string Token(const std::string& claims, const jwt::RsaPrivateKey& key = RealmKey()) {
  return *jwt::SignRS256(claims, key, "realm-1");
}
// The groups claim differs from what the directory in SetUp gives for u-1: it holds a number and
// "qa", and names instead of ids. A check that used the claim would not match the expected g-dev
// and g-ops.
const std::string kAnnClaims =
    R"({"iss":"https://idp.example/realms/product","exp":1800000000,"iat":1690000000,"typ":"ID","sub":"u-1",)"
    R"("preferred_username":"ann","groups":["dev",7,"qa","ops"]})";

// The value is stored as given, so the caller writes the "Bearer " prefix itself; this lets cases
// pass an empty value or another scheme.
Context WithAuthorization(const std::string& value) {
  IncomingMetadata md;
  md.md.Append("authorization", value);
  return Context::Background().WithValue(std::move(md));
}

// The authorizer: records who was asked about what, answers as told.
class FakeAuthorizer : public domain::IAuthzCacheRepository {
 public:
  // Raised by Note, so it counts questions to the authorizer; the Trigger methods do not touch it.
  int calls = 0;
  std::string user;
  std::vector<std::string> groups;
  std::string asked;  // operation and its further arguments
  std::optional<Error> fail;  // returned by every check when set

  Result<Permissions> GetFolderPermissions(const std::string& u, const std::vector<std::string>& g, int64_t id,
                                           const Permissions& ps) override {
    // Join puts a space before each permission, so none is added after the id: id 5 with two
    // permissions gives "GetFolderPermissions 5 orvane.folder.get orvane.workspace.get".
    Note(u, g, "GetFolderPermissions " + std::to_string(id) + Join(ps));
    if (fail) return Fail(*fail);
    // Answers the first permission asked for, while GetWorkspacePermissions answers the last, so a
    // mix-up of the two shows in the result. The list must not be empty.
    return Permissions{ps.front()};
  }
  // Notes the question and answers an empty list without looking at `fail`; the single-permission
  // list methods below do the same.
  Result<std::vector<std::string>> GetUserGlobalRoles(const std::string& u, const std::vector<std::string>& g) override {
    Note(u, g, "GetUserGlobalRoles");
    return std::vector<std::string>{};
  }
  Result<Permissions> GetWorkspacePermissions(const std::string& u, const std::vector<std::string>& g, int64_t id,
                                              const Permissions& ps) override {
    Note(u, g, "GetWorkspacePermissions " + std::to_string(id) + Join(ps));
    if (fail) return Fail(*fail);
    return Permissions{ps.back()};
  }
  Result<std::vector<AuthzFolder>> ListFoldersByPermission(const std::string& u, const std::vector<std::string>& g,
                                                           const Permission& p) override {
    Note(u, g, "ListFoldersByPermission " + p.String());
    return std::vector<AuthzFolder>{};
  }
  Result<AuthzFoldersByPermission> ListFoldersByPermissions(const std::string& u, const std::vector<std::string>& g,
                                                            const Permissions& ps) override {
    Note(u, g, "ListFoldersByPermissions" + Join(ps));
    if (fail) return Fail(*fail);
    // Folder 3 under the first permission; the workspace variant uses 9, so the tests can tell
    // which of the two was asked.
    return AuthzFoldersByPermission{{ps.front(), {{3, AuthzFolder{3}}}}};
  }
  Result<std::vector<AuthzFolder>> ListVisibleFolders(const std::string& u, const std::vector<std::string>& g) override {
    Note(u, g, "ListVisibleFolders");
    if (fail) return Fail(*fail);
    return std::vector<AuthzFolder>{{1}, {4}};
  }
  Result<std::vector<AuthzFolder>> ListWorkspacesByPermission(const std::string& u, const std::vector<std::string>& g,
                                                              const Permission& p) override {
    Note(u, g, "ListWorkspacesByPermission " + p.String());
    return std::vector<AuthzFolder>{};
  }
  Result<AuthzFoldersByPermission> ListWorkspacesByPermissions(const std::string& u, const std::vector<std::string>& g,
                                                               const Permissions& ps) override {
    Note(u, g, "ListWorkspacesByPermissions" + Join(ps));
    if (fail) return Fail(*fail);
    return AuthzFoldersByPermission{{ps.front(), {{9, AuthzFolder{9}}}}};
  }
  // The triggers succeed without a note, so a call to one of them leaves `calls` and `asked` as
  // they were.
  Result<void> TriggerFolderTreeChange(const Context&, int64_t) override { return Ok(); }
  Result<void> TriggerFoldersAuthzChange(const Context&, int64_t) override { return Ok(); }
  Result<void> TriggerMembersRolesChange(const Context&, const std::string&, const std::string&) override { return Ok(); }
  Result<void> TriggerWorkspaceAuthzChange(const Context&, const domain::Folder&) override { return Ok(); }
  Result<void> TriggerWorkspaceAuthzDelete(const Context&, const domain::Folder&) override { return Ok(); }
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context&, const domain::Folder&) override { return Ok(); }
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context&, const domain::Folder&) override { return Ok(); }
  Result<Permissions> VerifyAndFilterGlobalRoles(const std::string& u, const std::vector<std::string>& g,
                                                 const Permissions& ps) override {
    Note(u, g, "VerifyAndFilterGlobalRoles" + Join(ps));
    return ps;
  }
  Result<bool> VerifyFolderPermission(const std::string& u, const std::vector<std::string>& g, int64_t id,
                                      const Permission& p) override {
    Note(u, g, "VerifyFolderPermission " + std::to_string(id) + " " + p.String());
    return Answer();
  }
  Result<bool> VerifyGlobalPermission(const std::string& u, const std::vector<std::string>& g,
                                      const Permission& p) override {
    Note(u, g, "VerifyGlobalPermission " + p.String());
    return Answer();
  }
  Result<bool> VerifyGlobalRoles(const std::string& u, const std::vector<std::string>& g,
                                 const std::vector<domain::GlobalRole>& roles, const types::VerifyMode& mode) override {
    std::string r;
    // Each role gets a leading space, as in Join, and the mode comes last: "VerifyGlobalRoles
    // Admin Auditor oneOf".
    for (const auto& x : roles) r += " " + x;
    Note(u, g, "VerifyGlobalRoles" + r + " " + mode);
    return Answer();
  }
  Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const std::string& u, const std::vector<std::string>& g,
                                                             const Permissions& ps,
                                                             const types::VerifyMode& mode) override {
    Note(u, g, "VerifyMemberRoleFolderAndWorkspacePermissions" + Join(ps) + " " + mode);
    return Answer();
  }
  Result<bool> VerifyWorkspacePermission(const std::string& u, const std::vector<std::string>& g, int64_t id,
                                         const Permission& p) override {
    Note(u, g, "VerifyWorkspacePermission " + std::to_string(id) + " " + p.String());
    return Answer();
  }

 private:
  // The leading space separates the list from the operation's name or id; an empty list adds
  // nothing.
  static std::string Join(const Permissions& ps) {
    std::string out;
    for (const auto& p : ps) out += " " + p.String();
    return out;
  }
  // Overwrites the previous question, so a test has to compare `user`, `groups` and `asked` before
  // it makes the next call.
  void Note(const std::string& u, const std::vector<std::string>& g, std::string what) {
    ++calls;
    user = u;
    groups = g;
    asked = std::move(what);
  }
  // Either the set error or a grant; a plain refusal (false) is not among the fake's answers.
  Result<bool> Answer() {
    if (fail) return Fail(*fail);
    return true;
  }
};

// The binding store with only FilterMembers answered (no database behind it).
class FakeBindings : public repository::FolderAuthzDBRepository {
 public:
  FakeBindings() : FolderAuthzDBRepository(nullptr) {}
  int64_t folder = 0;
  std::vector<Member> given;
  Result<std::vector<Member>> FilterMembers(const Context&, int64_t folderId, const std::vector<Member>& members) override {
    folder = folderId;
    given = members;
    // Keeps the first member and drops the rest, so a test can tell the store's answer from its
    // own input. The given list must not be empty.
    return std::vector<Member>{members.front()};
  }
};

class AuthzVerifyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verifier gets its keys from RealmKeys and its time from kNow; it has to be in place
    // before a test makes its first call with a token.
    utils::SetTokenVerifier(
        std::make_shared<utils::TokenVerifier>(nullptr, std::make_shared<RealmKeys>(), [] { return kNow; }));
    // The fixture keeps its own pointers to both fakes, so a test can set `fail` or read the notes
    // after the service has been given them.
    authorizer = std::make_shared<FakeAuthorizer>();
    bindings = std::make_shared<FakeBindings>();
    svc = NewAuthzVerifyService(authorizer, nullptr, bindings);
    // The identity server has ann (u-1) in "dev" and "ops" (whatever her
    // token names), bob (u-2) in "ops".
    svc->Groups = std::make_shared<const AccountGroups>(
        [](const Context&, const std::string& account) -> Result<AccountGroups::Groups> {
          // A group is an id and a path. The tests expect the ids, in this order, as the groups
          // handed to the authorizer.
          if (account == "u-1") return AccountGroups::Groups{{"g-dev", "/dev"}, {"g-ops", "/ops"}};
          if (account == "u-2") return AccountGroups::Groups{{"g-ops", "/ops"}};
          // An unknown account is answered with an empty list, not with an error.
          return AccountGroups::Groups{};
        },
        std::chrono::seconds(2));
  }
  // Takes the verifier out again, so that it does not stay installed after the test.
  void TearDown() override { utils::SetTokenVerifier(nullptr); }

  // Every operation that reads the caller, run once; the text is a summary
  // of the result ("" for an empty one).
  std::vector<std::pair<std::string, std::function<Result<std::string>(const Context&)>>> CallerOperations() {
    // These four helpers turn the different result types into one, a string, so that a single loop
    // can run the operations. An error is passed on as it is, which the error tests rely on.
    auto perms = [](const Result<Permissions>& r) -> Result<std::string> {
      if (!r) return Fail(r.error());
      std::string out;
      for (const auto& p : *r) out += p.String() + ";";
      return out;
    };
    auto folders = [](const Result<std::vector<AuthzFolder>>& r) -> Result<std::string> {
      if (!r) return Fail(r.error());
      std::string out;
      for (const auto& f : *r) out += std::to_string(f.FolderID) + ";";
      return out;
    };
    // Flattens permission, then id, then folder: folder 3 under orvane.folder.get becomes
    // "orvane.folder.get=3;".
    auto byPerm = [](const Result<AuthzFoldersByPermission>& r) -> Result<std::string> {
      if (!r) return Fail(r.error());
      std::string out;
      for (const auto& [p, ids] : *r) {
        for (const auto& [id, f] : ids) out += p.String() + "=" + std::to_string(f.FolderID) + ";";
      }
      return out;
    };
    auto granted = [](const Result<bool>& r) -> Result<std::string> {
      if (!r) return Fail(r.error());
      // A refusal becomes the empty string, so it differs both from "granted" and from an error.
      return std::string(*r ? "granted" : "");
    };
    // The order matters: the fake answers some operations with the first of the two and
    // GetWorkspacePermissions with the last.
    const Permissions two = {"orvane.folder.get", "orvane.workspace.get"};
    // The text of an entry is exactly what FakeAuthorizer notes in `asked`, so a change to the
    // fake's wording has to be made here too. The functions copy the helpers and `two`, which end
    // with this method, but reach `svc` through the fixture when they are run.
    return {
        {"GetFolderPermissions 5 orvane.folder.get orvane.workspace.get",
         [=, this](const Context& c) { return perms(svc->GetFolderPermissions(c, 5, two)); }},
        {"GetWorkspacePermissions 6 orvane.folder.get orvane.workspace.get",
         [=, this](const Context& c) { return perms(svc->GetWorkspacePermissions(c, 6, two)); }},
        {"ListFoldersByPermissions orvane.folder.get orvane.workspace.get",
         [=, this](const Context& c) { return byPerm(svc->ListFoldersByPermissions(c, two)); }},
        {"ListVisibleFolders", [=, this](const Context& c) { return folders(svc->ListVisibleFolders(c)); }},
        {"ListWorkspacesByPermissions orvane.folder.get orvane.workspace.get",
         [=, this](const Context& c) { return byPerm(svc->ListWorkspacesByPermissions(c, two)); }},
        {"VerifyFolderPermission 7 orvane.folder.update",
         [=, this](const Context& c) { return granted(svc->VerifyFolderPermission(c, 7, "orvane.folder.update")); }},
        {"VerifyGlobalPermission orvane.user.get",
         [=, this](const Context& c) { return granted(svc->VerifyGlobalPermission(c, "orvane.user.get")); }},
        {"VerifyGlobalRoles Admin Auditor oneOf",
         [=, this](const Context& c) { return granted(svc->VerifyGlobalRoles(c, {"Admin", "Auditor"}, "oneOf")); }},
        {"VerifyMemberRoleFolderAndWorkspacePermissions orvane.folder.get orvane.workspace.get all",
         [=, this](const Context& c) {
           return granted(svc->VerifyMemberRoleFolderAndWorkspacePermissions(c, two, "all"));
         }},
        {"VerifyWorkspacePermission 8 orvane.workspace.delete",
         [=, this](const Context& c) {
           // The service's method has "Workspaces" in its name and the authorizer's has
           // "Workspace"; the entry's text follows the authorizer.
           return granted(svc->VerifyWorkspacesPermission(c, 8, "orvane.workspace.delete"));
         }},
    };
  }

  std::shared_ptr<FakeAuthorizer> authorizer;
  std::shared_ptr<FakeBindings> bindings;
  std::shared_ptr<AuthzVerifyService> svc;
};

TEST_F(AuthzVerifyServiceTest, EachCheckAsksTheAuthorizerAboutTheTokensAccountAndGroupIds) {
  const Context ctx = WithAuthorization("Bearer " + Token(kAnnClaims));
  // The summaries of the operations that return data. The Verify operations are not listed and
  // fall back to "granted" below.
  const std::map<std::string, std::string> expected = {
      {"GetFolderPermissions", "orvane.folder.get;"},
      {"GetWorkspacePermissions", "orvane.workspace.get;"},
      {"ListFoldersByPermissions", "orvane.folder.get=3;"},
      {"ListVisibleFolders", "1;4;"},
      {"ListWorkspacesByPermissions", "orvane.folder.get=9;"},
  };
  for (auto& [asked, op] : CallerOperations()) {
    // Read before the call, so that the comparison shows exactly one question for this operation,
    // whatever the earlier ones added.
    const int before = authorizer->calls;
    auto r = op(ctx);
    ASSERT_TRUE(r) << asked << ": " << r.error().text();
    EXPECT_EQ(authorizer->calls, before + 1) << asked;
    EXPECT_EQ(authorizer->asked, asked);
    EXPECT_EQ(authorizer->user, "u-1") << asked << ": the account id, not the name";
    EXPECT_EQ(authorizer->groups, (std::vector<std::string>{"g-dev", "g-ops"}))
        << asked << ": the ids of the groups the identity server has the account in, not the token's names";
    // Cuts the text at the first space to get the bare name. "ListVisibleFolders" has no space:
    // find gives npos, and substr then returns the whole text.
    const std::string name = asked.substr(0, asked.find(' '));
    EXPECT_EQ(*r, expected.contains(name) ? expected.at(name) : "granted") << asked;
  }
}

TEST_F(AuthzVerifyServiceTest, AuthorizerErrorsPassThroughUnchanged) {
  // The ten operations run below all reach fake methods that look at `fail`, so a single setting
  // covers them.
  authorizer->fail = Error("permission cannot contain *");
  const Context ctx = WithAuthorization("Bearer " + Token(kAnnClaims));
  for (auto& [asked, op] : CallerOperations()) {
    auto r = op(ctx);
    ASSERT_FALSE(r) << asked;
    EXPECT_EQ(r.error().text(), "permission cannot contain *") << asked;
  }
}

TEST_F(AuthzVerifyServiceTest, ACallerThatCannotBeReadGetsTheIdentityErrorAndTheAuthorizerIsNotAsked) {
  // Metadata that is present but lacks the authorization entry, which has a message other than
  // that for no metadata at all.
  IncomingMetadata other;
  other.md.Append("x-other", "1");
  struct Case {
    std::string name;
    Context ctx;
    std::string message;
  };
  // The messages depend on how far the reading got: the metadata, the scheme, the token's form,
  // its verification, then its claims. The "no user name" token lacks the subject as well and
  // still expects the user name message, so the name has to be checked first.
  const std::vector<Case> cases = {
      {"no metadata", Context::Background(), "metadata does not exist"},
      {"no authorization", Context::Background().WithValue(other), "metadata does not have authorization"},
      {"empty authorization (what the middleware sends without a header)", WithAuthorization(""),
       "bearer token not found or bad format"},
      {"other scheme", WithAuthorization("Basic abc"), "bearer token not found or bad format"},
      {"not a token", WithAuthorization("Bearer abc"), "jwt token cannot be format"},
      {"signed by another key", WithAuthorization("Bearer " + Token(kAnnClaims, OtherKey())),
       "metadata does not have authorization"},  // a failed token counts as none
      {"expired", WithAuthorization("Bearer " + Token(R"({"iss":"https://idp.example/realms/product","exp":1600000000,)"
                                                      R"("preferred_username":"ann"})")),
       "metadata does not have authorization"},  // a failed token counts as none
      {"no user name", WithAuthorization("Bearer " + Token(R"({"iss":"https://idp.example/realms/product",)"
                                                           R"("exp":1800000000,"iat":1690000000,"typ":"ID","groups":["dev"]})")),
       "jwt token does not exist username"},
      {"no subject", WithAuthorization("Bearer " + Token(R"({"iss":"https://idp.example/realms/product",)"
                                                         R"("exp":1800000000,"iat":1690000000,"typ":"ID","preferred_username":"ann"})")),
       "jwt token does not exist sub"},
  };
  for (const auto& c : cases) {
    // Nine cases with ten operations each: the same message is expected whichever operation meets
    // the unreadable caller.
    for (auto& [asked, op] : CallerOperations()) {
      auto r = op(c.ctx);
      ASSERT_FALSE(r) << c.name << " / " << asked;
      EXPECT_EQ(r.error().text(), c.message) << c.name << " / " << asked;
    }
  }
  // Checked once for the whole run: the fixture is new for this test, so a single question from
  // one of the 90 calls would show here.
  EXPECT_EQ(authorizer->calls, 0);
}

// An authorizer that answers from the caller's member keys, noting which
// value each check was given (its address: a value made for one check only
// is gone after it) and the ids it held.
class KeysRecordingAuthorizer : public FakeAuthorizer {
 public:
  struct Given {
    // Meant for comparison alone: the keys may be gone by the time a test looks, so the ids are
    // copied into the fields below.
    const domain::AuthzCallerKeys* value;
    std::string user;
    std::vector<std::string> groups;
  };
  std::vector<Given> seen;

  // Takes the caller as keys, then forwards its ids to the base fake, so `calls`, `user`, `groups`
  // and `asked` are still filled. The three overloads replaced here are those that threeChecks
  // leads to.
  Result<bool> VerifyGlobalPermission(const domain::AuthzCallerKeys& c, const Permission& p) override {
    Note(c);
    return FakeAuthorizer::VerifyGlobalPermission(c.UserId(), c.GroupIds(), p);
  }
  Result<bool> VerifyFolderPermission(const domain::AuthzCallerKeys& c, int64_t id, const Permission& p) override {
    Note(c);
    return FakeAuthorizer::VerifyFolderPermission(c.UserId(), c.GroupIds(), id, p);
  }
  Result<std::vector<AuthzFolder>> ListVisibleFolders(const domain::AuthzCallerKeys& c) override {
    Note(c);
    return FakeAuthorizer::ListVisibleFolders(c.UserId(), c.GroupIds());
  }

 private:
  // Hides the base's Note, which still runs through the forwarded call.
  void Note(const domain::AuthzCallerKeys& c) { seen.push_back({&c, c.UserId(), c.GroupIds()}); }
};

// The caller's ids and keys are made once per request: the request's later
// checks are given the same value, another request (or a request whose
// token changes) a value of its own, made from the group ids as they are
// then. Without a token scope every check makes its own, from the same ids.
TEST_F(AuthzVerifyServiceTest, ARequestsChecksShareTheCallerKeysMadeAtItsFirstCheck) {
  auto recorder = std::make_shared<KeysRecordingAuthorizer>();
  // The recorder takes the fixture's authorizer's place, so this test reads `recorder` and not
  // `authorizer`.
  svc->AuthzCacheRepo = recorder;
  // Captured by reference in the look-up below, so assigning to it changes the account's
  // membership as the directory sees it.
  std::string devId = "g-dev";
  auto directory = std::make_shared<const AccountGroups>(
      [&devId](const Context&, const std::string& account) -> Result<AccountGroups::Groups> {
        if (account == "u-1") return AccountGroups::Groups{{devId, "/dev"}, {"g-ops", "/ops"}};
        if (account == "u-2") return AccountGroups::Groups{{"g-ops", "/ops"}};
        return AccountGroups::Groups{};
      },
      std::chrono::seconds(2));
  svc->Groups = directory;
  // Clears the record first, so `seen` holds this call's three checks. A failing ASSERT leaves the
  // lambda only and not the test.
  auto threeChecks = [&](const Context& ctx) {
    recorder->seen.clear();
    ASSERT_TRUE(svc->VerifyGlobalPermission(ctx, "orvane.user.get"));
    ASSERT_TRUE(svc->VerifyFolderPermission(ctx, 7, "orvane.folder.update"));
    ASSERT_TRUE(svc->ListVisibleFolders(ctx));
    ASSERT_EQ(recorder->seen.size(), 3u);
  };

  // Each request's caller is asked for, and held, before its checks: a
  // check that made a value of its own could not be given this address.
  const Context first = utils::WithTokenScope(WithAuthorization("Bearer " + Token(kAnnClaims)));
  // Holding the pointer keeps the keys alive, so no other keys can turn up at the same address.
  // The directory passed must be the one in svc->Groups, since a value made with one source is not
  // given out for another.
  auto kept = AuthzCallerOf(first, directory.get());
  ASSERT_TRUE(kept);
  const domain::AuthzCallerKeys* firstValue = kept->get();
  threeChecks(first);
  for (const auto& given : recorder->seen) EXPECT_EQ(given.value, firstValue);
  EXPECT_EQ(recorder->seen[0].user, "u-1");
  EXPECT_EQ(recorder->seen[0].groups, (std::vector<std::string>{"g-dev", "g-ops"}));
  // These come from the base fake, and show that the ids in the keys are also the ones forwarded.
  EXPECT_EQ(recorder->user, "u-1");
  EXPECT_EQ(recorder->groups, (std::vector<std::string>{"g-dev", "g-ops"}));

  // Ann moved from one "dev" group to another: the next request asks with
  // the new group's id, the first one goes on with the ids it started with.
  devId = "g-dev-2";
  // Makes the directory look the account up again. devId is changed before this, so the next
  // look-up finds the new id.
  directory->Invalidate("u-1");
  const Context second = utils::WithTokenScope(WithAuthorization("Bearer " + Token(kAnnClaims)));
  auto keptSecond = AuthzCallerOf(second, directory.get());
  ASSERT_TRUE(keptSecond);
  // The same token but a new scope and new group ids; both values are held here, so different
  // addresses mean different keys.
  EXPECT_NE(keptSecond->get(), firstValue);
  threeChecks(second);
  for (const auto& given : recorder->seen) EXPECT_EQ(given.value, keptSecond->get());
  EXPECT_EQ(recorder->seen[0].groups, (std::vector<std::string>{"g-dev-2", "g-ops"}));
  // Going back to the first request after the second has run shows that the newer keys did not
  // replace the ones the first request holds.
  threeChecks(first);
  EXPECT_EQ(recorder->seen[0].value, firstValue);
  EXPECT_EQ(recorder->seen[0].groups, (std::vector<std::string>{"g-dev", "g-ops"}));

  // A token of another account in the same request: that account's keys.
  const std::string bobClaims = R"({"iss":"https://idp.example/realms/product","exp":1800000000,"iat":1690000000,"typ":"ID","sub":"u-2",)"
                                R"("preferred_username":"bob","groups":["ops"]})";
  IncomingMetadata bobMd;
  bobMd.md.Append("authorization", "Bearer " + Token(bobClaims));
  // Derived from `first`, so it carries that request's token scope while its metadata now names
  // bob. Keys looked up by scope alone would still be ann's.
  const Context switched = first.WithValue(std::move(bobMd));
  threeChecks(switched);
  for (const auto& given : recorder->seen) {
    EXPECT_EQ(given.user, "u-2");
    EXPECT_EQ(given.groups, (std::vector<std::string>{"g-ops"}));
  }

  // Another group source does not take the value made with the first.
  auto other = AuthzCallerOf(first, nullptr);
  ASSERT_TRUE(other);
  // Without a group source the caller is still made, with no groups, and not refused.
  EXPECT_TRUE((*other)->GroupIds().empty());

  // No scope: each check makes the caller from the token, with the same ids.
  const Context unscoped = WithAuthorization("Bearer " + Token(kAnnClaims));
  // The addresses are not compared here: keys made for one check can be freed before the next, and
  // their address may be used again.
  threeChecks(unscoped);
  for (const auto& given : recorder->seen) {
    EXPECT_EQ(given.user, "u-1");
    // The directory's current ids, hence g-dev-2, although `first` still goes on with g-dev.
    EXPECT_EQ(given.groups, (std::vector<std::string>{"g-dev-2", "g-ops"}));
  }
  svc->Groups = nullptr;  // its look-up reads devId, which ends here
}

// Requests of one account whose current groups stay the same are given the
// keys made for the first of them; once its memberships change (whatever
// the token claims) the next request gets keys of the new group ids, and a
// change back is followed too.
TEST_F(AuthzVerifyServiceTest, CallerKeysAreKeptAcrossRequestsWhileTheAccountsGroupsStayTheSame) {
  // Read by reference in the look-up, so each step below sets the account's groups by assigning to
  // it.
  std::vector<std::string> ids = {"g-dev", "g-ops"};
  auto directory = std::make_shared<const AccountGroups>(
      [&ids](const Context&, const std::string& account) -> Result<AccountGroups::Groups> {
        AccountGroups::Groups out;
        if (account == "u-1") {
          for (const auto& id : ids) out.push_back({id, "/" + id});
        }
        return out;
      },
      std::chrono::seconds(2));
  // Each call opens a new token scope, so keys shared between two calls cannot come from the
  // scope. The lambda returns a value, which rules out ASSERT in it: a failure is reported by
  // EXPECT and handed back as null.
  auto request = [&] {
    const Context ctx = utils::WithTokenScope(WithAuthorization("Bearer " + Token(kAnnClaims)));
    auto keys = AuthzCallerOf(ctx, directory.get());
    EXPECT_TRUE(keys) << keys.error().text();
    return keys ? *keys : nullptr;
  };
  struct Step {
    const char* what;
    std::vector<std::string> groups;
    // Compared with the step just before, not with earlier ones: "joined it again" has the first
    // step's ids but must differ from the keys of "left a group".
    bool sameAsBefore;
  };
  const std::vector<Step> steps = {
      {"first request", {"g-dev", "g-ops"}, false},
      {"same groups", {"g-dev", "g-ops"}, true},
      {"left a group", {"g-ops"}, false},
      {"joined it again", {"g-dev", "g-ops"}, false},
      {"no group at all", {}, false},
      {"still none", {}, true},
  };
  // Keeps the previous step's keys alive while the next are made, so an equal address really means
  // the same keys.
  domain::AuthzCallerKeysPtr before;
  for (const auto& step : steps) {
    ids = step.groups;
    // The order matters: set the groups, drop what the directory remembers of the account, then
    // make the request.
    directory->Invalidate("u-1");
    auto keys = request();
    ASSERT_TRUE(keys) << step.what;
    EXPECT_EQ(keys->UserId(), "u-1") << step.what;
    EXPECT_EQ(keys->GroupIds(), step.groups) << step.what;
    // The first step has nothing to be compared with, so its `false` is not checked.
    if (before) EXPECT_EQ(keys.get() == before.get(), step.sameAsBefore) << step.what;
    before = keys;
  }
  // Another account on the same thread: keys of its own.
  const std::string bobClaims =
      R"({"iss":"https://idp.example/realms/product","exp":1800000000,"iat":1690000000,"typ":"ID","sub":"u-2",)"
      R"("preferred_username":"bob","groups":["dev"]})";
  const Context bob = utils::WithTokenScope(WithAuthorization("Bearer " + Token(bobClaims)));
  auto bobKeys = AuthzCallerOf(bob, directory.get());
  ASSERT_TRUE(bobKeys);
  EXPECT_EQ((*bobKeys)->UserId(), "u-2");
  // Bob's token claims "dev", but the look-up knows u-1 alone; the empty list shows that the claim
  // is not used in its place.
  EXPECT_TRUE((*bobKeys)->GroupIds().empty());
}

TEST_F(AuthzVerifyServiceTest, ListFolderAuthorizedMembersAsksTheBindingStoreWithoutReadingTheToken) {
  const std::vector<Member> members = {{"ann", "user"}, {"dev", "group"}};
  // A bare context has no metadata, which the operations that read the caller answer with an
  // error; success here shows that the caller is not needed.
  auto r = svc->ListFolderAuthorizedMembers(Context::Background(), 12, members);
  ASSERT_TRUE(r) << r.error().text();
  // The fake store keeps the first member, so this is its answer and not the input handed back.
  EXPECT_EQ(*r, (std::vector<Member>{{"ann", "user"}}));
  EXPECT_EQ(bindings->folder, 12);
  EXPECT_EQ(bindings->given, members);
  EXPECT_EQ(authorizer->calls, 0);
}

}  // namespace
}  // namespace orvane::service
