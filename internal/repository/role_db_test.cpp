// The role store against real PostgreSQL and MariaDB: the fixed listing
// order, paging and totals, searches with LIKE metacharacters and quotes,
// and the single-role reads and changes.
#include "internal/repository/role_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "internal/infra/db/db.h"
#include "internal/infra/db/errors.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

// Builds a role with every field these tests compare set except Alias, which stays empty. Both
// times get the same createdMs, so a test can fix a role's place in a newest-first listing. The
// description carries non-ASCII text in JSON, so each create also sends multi-byte characters to
// the database.
domain::Role MakeRole(std::string name, std::string type, std::string scope, int64_t createdMs) {
  domain::Role r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.AuthScope = std::move(scope);
  r.Description = R"({"zh-CN":"角色","en-US":"role"})";
  r.Permissions = R"(["orvane.role.get"])";
  r.CreatedAt = types::Time::NewTimeMS(createdMs);
  r.UpdatedAt = r.CreatedAt;
  return r;
}

// Derives the scope of a system role from its name. "Workspace and Folder Owner" starts with
// "Workspace " too but is a platform role, hence the exclusion; without it the expected counts per
// scope (6 platform, 3 workspace, 3 folder) would not hold.
std::string ScopeOf(std::string_view name) {
  if (name.starts_with("Workspace ") && name != "Workspace and Folder Owner") return "workspace";
  if (name.starts_with("Folder ")) return "folder";
  return "platform";
}

// Keeps the order of the rows, so comparing its result checks the sorting as well as the contents.
std::vector<std::string> Names(const std::vector<domain::Role>& roles) {
  std::vector<std::string> out;
  for (const auto& r : roles) out.push_back(r.Name);
  return out;
}

// Gives each test a roles table holding just the 12 system roles, on each engine. Totals in the
// tests build on that 12: one added custom role makes 13, five make 17.
class RoleDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one has to stop
    // by itself before it uses a database that is not there.
    if (HasFatalFailure()) return;
    repo_.emplace(db_);
    // The system roles, whatever the migrations hold: inserted in an order
    // and with creation times that say nothing about their display order.
    ASSERT_TRUE(tdb_->Execute("DELETE FROM roles"));
    // Reversing 12 names and rotating by 5 inserts the seventh name first, then the sixth down to
    // the first, then the twelfth down to the eighth. Neither insertion order nor creation time,
    // in either direction, then gives the fixed order, so a listing that sorts by one of them
    // fails.
    std::vector<std::string_view> names(domain::kInternalRoleOrder.begin(), domain::kInternalRoleOrder.end());
    std::reverse(names.begin(), names.end());
    std::rotate(names.begin(), names.begin() + 5, names.end());
    int64_t ms = 1700000000000;
    for (auto name : names) {
      ASSERT_TRUE(repo_->CreateRole(ctx_, MakeRole(std::string(name), "internal", ScopeOf(name), ms += 1000)));
    }
  }

  // Creates a custom role and reports the error text on failure. The assertion leaves this helper
  // only; the calling test goes on and fails later on the absent row.
  void AddCustom(const std::string& name, int64_t createdMs, std::string scope = "platform") {
    auto r = repo_->CreateRole(ctx_, MakeRole(name, "custom", std::move(scope), createdMs));
    ASSERT_TRUE(r) << r.error().text();
  }

  Context ctx_ = Context::Background();
  // Optional because the repository needs db_, which is ready only after the base SetUp has run.
  std::optional<RoleDBRepository> repo_;
};

TEST_P(RoleDBTest, ListRolesPutsSystemRolesInTheirOrderThenCustomRolesNewestFirst) {
  // The three are inserted as old, new, mid and expected as new, mid, old, which matches neither
  // insertion order, its reverse nor the alphabet. Only sorting by creation time, newest first,
  // gives it.
  AddCustom("custom-old", 1600000000000);
  AddCustom("custom-new", 1800000000000, "workspace");
  AddCustom("custom-mid", 1700000000000);
  // A system role outside the fixed order comes after the listed ones.
  ASSERT_TRUE(repo_->CreateRole(ctx_, MakeRole("Another System Role", "internal", "platform", 1)));

  // 12 listed system roles, one unlisted and three custom ones make 16 rows. "Another System Role"
  // has creation time 1, the oldest of all, so it stands before the custom roles by its type and
  // not by its age.
  std::vector<std::string> want(domain::kInternalRoleOrder.begin(), domain::kInternalRoleOrder.end());
  want.insert(want.end(), {"Another System Role", "custom-new", "custom-mid", "custom-old"});

  auto all = repo_->ListRoles(ctx_, "", "", "", 1, -1);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->Total, 16);
  EXPECT_EQ(Names(all->Roles), want);

  struct Case {
    int page, size;
    std::vector<std::string> names;
  };
  // With size 5, page 4 skips 15 of the 16 rows and holds one; page 5 skips 20 and is empty. The
  // total stays 16 even then, so it cannot be taken from the rows of the page.
  for (const auto& c : std::vector<Case>{
           {1, 5, {want.begin(), want.begin() + 5}},
           {2, 5, {want.begin() + 5, want.begin() + 10}},  // starts with "Workspace Admin"
           {4, 5, {"custom-old"}},                         // the last, short page
           {5, 5, {}},                                     // beyond the last row
           {9, 100, {}},
       }) {
    auto got = repo_->ListRoles(ctx_, "", "", "", c.page, c.size);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Total, 16) << c.page << "/" << c.size;
    EXPECT_EQ(Names(got->Roles), c.names) << c.page << "/" << c.size;
  }
  // The expected pages above are built from kInternalRoleOrder itself; this literal name also pins
  // what that order holds at its sixth place.
  EXPECT_EQ(repo_->ListRoles(ctx_, "", "", "", 2, 5)->Roles.front().Name, "Workspace Admin");

  // Filters narrow the rows and the total alike.
  auto custom = repo_->ListRoles(ctx_, "custom", "", "", 1, -1);
  ASSERT_TRUE(custom);
  EXPECT_EQ(Names(custom->Roles), (std::vector<std::string>{"custom-new", "custom-mid", "custom-old"}));
  EXPECT_EQ(custom->Total, 3);
  auto workspace = repo_->ListRoles(ctx_, "", "workspace", "", 1, -1);
  ASSERT_TRUE(workspace);
  EXPECT_EQ(Names(workspace->Roles),
            (std::vector<std::string>{"Workspace Admin", "Workspace Editor", "Workspace Viewer", "custom-new"}));
  // Two custom roles have platform scope, custom-mid and custom-old. A page of one holds the
  // newer, while the total counts both.
  auto customPlatform = repo_->ListRoles(ctx_, "custom", "platform", "", 1, 1);
  ASSERT_TRUE(customPlatform);
  EXPECT_EQ(customPlatform->Total, 2);
  EXPECT_EQ(Names(customPlatform->Roles), std::vector<std::string>{"custom-mid"});
  auto none = repo_->ListRoles(ctx_, "custom", "folder", "", 1, 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Roles.empty());
}

TEST_P(RoleDBTest, OddPageArgumentsNeitherFailNorCrash) {
  AddCustom("c1", 1);
  // Page 0 and a negative size other than the "all" form read from the
  // first row and to the end.
  for (auto [page, size] : {std::pair{0, 5}, {-3, 5}, {2, -1}, {1, -7}}) {
    auto got = repo_->ListRoles(ctx_, "", "", "", page, size);
    ASSERT_TRUE(got) << page << "/" << size << ": " << got.error().text();
    EXPECT_EQ(got->Total, 13);
    EXPECT_FALSE(got->Roles.empty()) << page << "/" << size;
    EXPECT_EQ(got->Roles.front().Name, "Admin");
    auto names = repo_->ListRoleNames(ctx_, "", page, size, "");
    ASSERT_TRUE(names) << page << "/" << size << ": " << names.error().text();
    EXPECT_EQ(names->Total, 13);
  }
  // Size 0 is a limit of no rows, unlike a negative size, which means no limit. The total is still
  // counted.
  auto zero = repo_->ListRoles(ctx_, "", "", "", 1, 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->Roles.empty());
  EXPECT_EQ(zero->Total, 13);
}

TEST_P(RoleDBTest, SearchTextsAreBoundValuesAndMatchWildcardsLiterally) {
  // The names are chosen as near misses: as a LIKE pattern, an unescaped "s_t" would also match
  // opsXteam and ops%team, and "%t" would match ops_team. All share one creation time, so their
  // order is not fixed and the results are sorted before comparing.
  for (const char* name : {"ops_team", "opsXteam", "ops%team", "o'brien", R"(back\slash)"}) AddCustom(name, 5);

  // The first loop compares only roles and the second only roleNames; the other column of a row is
  // not read.
  struct Case {
    std::string search;
    std::vector<std::string> roles;      // ListRoles
    std::vector<std::string> roleNames;  // ListRoleNames
  };
  // "%", "_" and "\" match only themselves.
  for (const auto& c : std::vector<Case>{
           {"s_t", {"ops_team"}, {"ops_team"}},
           {"_", {"ops_team"}, {}},
           {"%t", {"ops%team"}, {}},
           {"o'b", {"o'brien"}, {"o'brien"}},
           {"' OR '1'='1", {}, {}},
           {R"(k\s)", {R"(back\slash)"}, {}},
       }) {
    // The type filter keeps the system roles out of the result, so the expected lists need only
    // the names added above.
    auto roles = repo_->ListRoles(ctx_, "custom", "", c.search, 1, -1);
    ASSERT_TRUE(roles) << c.search << ": " << roles.error().text();
    auto got = Names(roles->Roles);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.roles) << c.search;
    EXPECT_EQ(roles->Total, static_cast<int64_t>(c.roles.size())) << c.search;
  }
  for (const auto& c : std::vector<Case>{
           {"s_t", {}, {"ops_team"}},
           {"%", {}, {"ops%team"}},
           {"o'b", {}, {"o'brien"}},
           {"' OR '1'='1", {}, {}},
       }) {
    auto names = repo_->ListRoleNames(ctx_, c.search, 1, -1, "");
    ASSERT_TRUE(names) << c.search << ": " << names.error().text();
    std::vector<std::string> got;
    for (const auto& r : names->Roles) got.push_back(r.Name);
    std::sort(got.begin(), got.end());  // the database's collation orders punctuation its own way
    EXPECT_EQ(got, c.roleNames) << c.search;
  }
  // The total has to treat "_" literally as well; as a wildcard it would count every role with a
  // name of at least one character.
  EXPECT_EQ(repo_->ListRoleNames(ctx_, "_", 1, -1, "")->Total, 1);
  // 12 system roles plus the five added: the searches with quotes in them changed no rows.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM roles"), "17");
}

TEST_P(RoleDBTest, ListRoleNamesFiltersPagesAndSkipsUnknownScopes) {
  // The scope "galaxy" is no value of domain::AuthScope, so this row cannot be turned into a
  // listed entry. Its name contains "Folder" so that the name search below meets it.
  ASSERT_TRUE(tdb_->Execute("INSERT INTO roles (name, type, auth_scope) VALUES ('Folder Zombie', 'custom', 'galaxy')"));
  auto folder = repo_->ListRoleNames(ctx_, "", 1, -1, "folder");
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(folder->Total, 3);
  ASSERT_EQ(folder->Roles.size(), 3u);
  EXPECT_EQ(folder->Roles[0].Name, "Folder Admin");
  EXPECT_EQ(folder->Roles[0].AuthScope, domain::AuthScope::folder);
  // The stored description is not empty, since MakeRole sets one; this listing leaves the field
  // unfilled.
  EXPECT_EQ(folder->Roles[0].Description, "");

  // The row with a scope outside the enumeration is counted, not listed.
  auto named = repo_->ListRoleNames(ctx_, "Folder", 1, -1, "");
  ASSERT_TRUE(named);
  // Three folder roles, "Workspace and Folder Owner" and "Folder Zombie" match, which makes 5, but
  // only four are returned. A caller must not expect the total to equal the number of entries it
  // can collect.
  EXPECT_EQ(named->Total, 5);
  std::vector<std::string> got;
  for (const auto& r : named->Roles) got.push_back(r.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"Folder Admin", "Folder Editor", "Folder Viewer",
                                           "Workspace and Folder Owner"}));

  // Six platform roles in pages of 4 give 4 and 2 entries. Together with the check for duplicates
  // at the end, this shows that the two pages cover all six, which needs the same row order in
  // both calls.
  auto page1 = repo_->ListRoleNames(ctx_, "", 1, 4, "platform");
  auto page2 = repo_->ListRoleNames(ctx_, "", 2, 4, "platform");
  ASSERT_TRUE(page1 && page2);
  EXPECT_EQ(page1->Total, 6);
  EXPECT_EQ(page2->Total, 6);
  ASSERT_EQ(page1->Roles.size(), 4u);
  ASSERT_EQ(page2->Roles.size(), 2u);
  std::vector<std::string> seen;
  for (const auto* p : {&*page1, &*page2})
    for (const auto& r : p->Roles) {
      seen.push_back(r.Name);
      EXPECT_EQ(r.AuthScope, domain::AuthScope::platform);
    }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "pages overlap";
}

TEST_P(RoleDBTest, CreateGetUpdateAndDelete) {
  domain::Role r;
  r.Name = "auditors";
  r.Type = "custom";
  r.AuthScope = "platform";
  r.Alias = "kept";
  r.Description = R"({"en-US":"it's \"quoted\""})";
  r.Permissions = R"(["orvane.audit.get"])";
  // Taken in whole milliseconds and one earlier, so that a role created within the same
  // millisecond still compares as not before it.
  types::Time before = types::Time::NewTimeMS(types::Time::Now().UnixMS() - 1);
  ASSERT_TRUE(repo_->CreateRole(ctx_, r));
  // The name is already taken, and the store must pass the database error on in a form
  // IsUniqueViolationError still recognises.
  auto dup = repo_->CreateRole(ctx_, r);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::IsUniqueViolationError(dup.error())) << dup.error().text();

  domain::Role filter;
  filter.Name = "auditors";
  auto got = repo_->GetRole(ctx_, filter);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Alias, "kept");
  EXPECT_EQ(got->Description, r.Description);
  EXPECT_EQ(got->Permissions, r.Permissions);
  EXPECT_GE(got->CreatedAt, before);  // unset times become now
  // Both unset times are filled with one and the same value, so a new role does not look as if it
  // had been updated.
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);

  // Every non-empty field filters.
  filter.Type = "internal";
  auto mismatch = repo_->GetRole(ctx_, filter);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Is(domain::ErrRoleRecordNotFound()));
  EXPECT_EQ(mismatch.error().text(), "record not found");
  // Without a name no role is found, rather than the first one by name.
  domain::Role byScope;
  byScope.AuthScope = "folder";
  auto nameless = repo_->GetRole(ctx_, byScope);
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(nameless.error().Is(domain::ErrRoleRecordNotFound()));

  // Alias and Type are set to values that must not arrive: an update writes the description and
  // permissions and leaves the alias, type and creation time alone.
  domain::Role change;
  change.Name = "auditors";
  change.Alias = "ignored";
  change.Type = "internal";
  change.Description = "";
  change.Permissions = R"(["orvane.audit.get","orvane.audit.export"])";
  ASSERT_TRUE(repo_->UpdateRole(ctx_, change));
  // Assigning a fresh Role also drops the Type "internal" set on the filter earlier, which would
  // keep this custom role from being found.
  auto updated = repo_->GetRole(ctx_, filter = domain::Role{.Name = "auditors"});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Description, "");  // empty texts are written too
  EXPECT_EQ(updated->Permissions, change.Permissions);
  EXPECT_EQ(updated->Alias, "kept");
  EXPECT_EQ(updated->Type, "custom");
  EXPECT_EQ(updated->CreatedAt, got->CreatedAt);
  EXPECT_GE(updated->UpdatedAt, got->UpdatedAt);
  // Updating a name that does not exist succeeds without an error and creates no row, so callers
  // cannot learn from the result whether the role exists.
  EXPECT_TRUE(repo_->UpdateRole(ctx_, domain::Role{.Name = "nobody", .Description = "x"}));
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM roles WHERE name = 'nobody'"), "0");

  // "Admin" has no bindings here, so it is its type alone that stops the delete.
  auto internal = repo_->DeleteRole(ctx_, "Admin");
  ASSERT_FALSE(internal);
  EXPECT_EQ(internal.error().text(), "cannot delete internal role");
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM roles WHERE name = 'Admin'"), "1");
  auto unknown = repo_->DeleteRole(ctx_, "no-such-role");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(domain::ErrRoleRecordNotFound()));
  EXPECT_EQ(unknown.error().text(), "record not found");
  ASSERT_TRUE(repo_->DeleteRole(ctx_, "auditors"));
  EXPECT_FALSE(repo_->GetRole(ctx_, domain::Role{.Name = "auditors"}));

  auto all = repo_->ListAllRoles(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 12u);
}

TEST_P(RoleDBTest, RoleNamesCompareExactlyAndAnEmptyNameFindsNothing) {
  // A collation that ignores letter case or trailing blanks would find "Admin" for some of these
  // names. The empty name must find nothing rather than drop the name condition.
  for (const char* name : {"", "admin", "Admin ", "ADMIN", " Admin"}) {
    SCOPED_TRACE(name);
    auto r = repo_->GetRole(ctx_, domain::Role{.Name = name});
    ASSERT_FALSE(r) << r->Name;
    EXPECT_EQ(r.error().text(), "record not found");
  }
  EXPECT_EQ(repo_->GetRole(ctx_, domain::Role{.Name = "Admin"})->Name, "Admin");

  // Names that differ in letter case or a trailing blank are other roles.
  AddCustom("admin", 1700000100000);
  AddCustom("Admin ", 1700000200000);
  EXPECT_EQ(repo_->GetRole(ctx_, domain::Role{.Name = "admin"})->Type, "custom");
  EXPECT_EQ(repo_->GetRole(ctx_, domain::Role{.Name = "Admin"})->Type, "internal");
  // A loose comparison here could reach the system role or remove "Admin " as well; the next two
  // checks show both still present.
  ASSERT_TRUE(repo_->DeleteRole(ctx_, "admin"));
  EXPECT_EQ(repo_->GetRole(ctx_, domain::Role{.Name = "Admin "})->Name, "Admin ");
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM roles WHERE name = 'Admin'"), "1");
}

TEST_P(RoleDBTest, DeleteRoleRefusesARoleBoundInEitherTableWhateverItsScope) {
  AddCustom("p-role", 1700000100000, "platform");
  AddCustom("w-role", 1700000200000, "workspace");
  AddCustom("free", 1700000300000, "workspace");
  // Adds one binding by plain SQL. members_roles_folders needs a folder_id as well, so its
  // statement gets one more column and the value 1. The role name is written straight into the
  // text, so it must not contain a quote.
  auto bind = [&](const char* table, const std::string& role) {
    std::string columns = std::string(table) == "members_roles" ? "" : ", folder_id";
    std::string values = std::string(table) == "members_roles" ? "" : ", 1";
    ASSERT_TRUE(tdb_->Execute(std::string("INSERT INTO ") + table + " (member_id, member_name, member_type, role_name" +
                              columns + ") VALUES ('u1', 'ann', 'user', '" + role + "'" + values + ")"));
  };
  // Each bound where its scope says it should not be.
  bind("members_roles_folders", "p-role");
  bind("members_roles", "w-role");
  bind("members_roles", "Folder Viewer");
  // The order of the checks shows in the two folder roles: "Folder Viewer" is internal and bound
  // and reports its use, so bindings are looked at before the type; "Folder Editor" is internal
  // and unbound and gets the other message.
  struct Case {
    const char* name;
    std::string error;  // "" deletes
  } cases[] = {
      {"p-role", "role has been used. roleName: p-role"},
      {"w-role", "role has been used. roleName: w-role"},
      {"Folder Viewer", "role has been used. roleName: Folder Viewer"},
      {"Folder Editor", "cannot delete internal role"},
      {"", "record not found"},
      {"ghost", "record not found"},
      {"free", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = repo_->DeleteRole(ctx_, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Five names are asked for and only "free" was deleted, so a refused delete leaves its row in
  // place.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM roles WHERE name IN ('p-role', 'w-role', 'Folder Viewer', "
                             "'Folder Editor', 'free')"),
            "4");
}

TEST_P(RoleDBTest, NullTextsAndTimesReadAsEmpty) {
  // Written by SQL because CreateRole replaces an unset time with the current one and so would not
  // leave created_at NULL.
  ASSERT_TRUE(tdb_->Execute("INSERT INTO roles (name, type, auth_scope, description, permissions, created_at) "
                            "VALUES ('bare', 'custom', 'platform', NULL, NULL, NULL)"));
  auto got = repo_->GetRole(ctx_, domain::Role{.Name = "bare"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Description, "");
  EXPECT_EQ(got->Permissions, "");
  EXPECT_TRUE(got->CreatedAt.IsZero());
  // A NULL time does not inherit the previous row's value in a listing.
  auto all = repo_->ListRoles(ctx_, "custom", "", "", 1, -1);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Roles.size(), 1u);
  EXPECT_TRUE(all->Roles[0].CreatedAt.IsZero());
  // Here the bare role is read in one statement with the 12 dated ones. A row variable not cleared
  // between rows could give it the time of the row before, and a wrong reset could blank the
  // others, so both sides are checked.
  auto every = repo_->ListAllRoles(ctx_);
  ASSERT_TRUE(every);
  for (const auto& r : *every) {
    if (r.Name == "bare") {
      EXPECT_TRUE(r.CreatedAt.IsZero());
    } else {
      EXPECT_FALSE(r.CreatedAt.IsZero()) << r.Name;
    }
  }
}

TEST_P(RoleDBTest, CallsUnderADoneContextFail) {
  // The context is cancelled before the first call, so both a read and a write must fail on it.
  // The row count goes through tdb_, which does not use this context, and shows that the failed
  // create stored nothing.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(repo_->ListRoles(ctx, "", "", "", 1, -1));
  EXPECT_FALSE(repo_->CreateRole(ctx, MakeRole("late", "custom", "platform", 1)));
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM roles WHERE name = 'late'"), "0");
}

// Runs each test above once per engine. GoogleTest does not run TEST_P bodies that have no
// instantiation.
INSTANTIATE_TEST_SUITE_P(Engines, RoleDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::repository
