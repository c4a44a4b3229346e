// The platform bindings store against real PostgreSQL and MariaDB: a
// member's role listings with their order, paging, totals and authed
// counts; subjects through groups; counts; and the add-and-remove change as
// one transaction.
#include "internal/repository/members_roles_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <latch>
#include <optional>
#include <thread>
#include <tuple>

#include "internal/infra/db/db.h"
#include "internal/infra/db/migrate.h"
#include "internal/repository/role_db.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

// Checks the bindings store by granting roles through it, reading them back through its listings,
// and counting rows with raw SQL where the store's own answer is not proof enough. A fixture fills
// the roles table with a known set before each store test, so expected totals can be written as
// plain numbers. Raw inserts stand in for states that grants refuse or that belong to the folder
// table. A second suite runs the migrations in two steps and puts repeated rows in between. Both
// suites run once for each engine.
std::vector<std::string> CheckedRoleNames(const std::vector<domain::CheckedGlobalRole>& roles) {
  std::vector<std::string> out;
  for (const auto& r : roles) out.push_back(r.Role->Name);
  return out;
}

// (role, subject type, subject id, subject name), sorted.
using Subject = std::tuple<std::string, std::string, std::string, std::string>;
// Sorting lets a test compare rows whose order it does not promise. Repeated rows are kept, so a
// binding returned twice still breaks the comparison.
std::vector<Subject> Subjects(const std::vector<domain::RoleSubject>& rows) {
  std::vector<Subject> out;
  for (const auto& r : rows) out.emplace_back(r.Role->Name, r.SubjectType.String(), r.SubjectId, r.SubjectName);
  std::sort(out.begin(), out.end());
  return out;
}

// repo_ is the store under test, and tdb_ reaches the same database with raw SQL, so a check does
// not depend on the code it checks. Both tdb_ and db_ come from the base class and exist once its
// SetUp has run.
class MembersRolesDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be tested
    // here; otherwise the lines below would go on with a database that was not set up.
    if (HasFatalFailure()) return;
    // The store has no default constructor and needs db_, so it is built here, in the optional,
    // rather than with the fixture.
    repo_.emplace(db_);
    RoleDBRepository roles(db_);
    // Clears whatever roles the migrated schema holds, so that totals such as 9 depend only on the
    // roles added below.
    ASSERT_TRUE(tdb_->Execute("DELETE FROM roles"));
    // System roles in reverse display order, all created at the same time,
    // and custom roles of several scopes.
    int64_t ms = 1700000000000;
    // Going backwards means that a listing sorted by insertion would come out reversed, and equal
    // times give a sort by creation time nothing to go on. The display order can then only come
    // from the store's own ordering.
    for (auto it = domain::kInternalRoleOrder.rbegin(); it != domain::kInternalRoleOrder.rend(); ++it) {
      std::string name(*it);
      // The scope is taken from the name: "Folder Admin" gives folder and "Workspace Admin" gives
      // workspace. "Workspace and Folder Owner" has the workspace prefix too but is a platform
      // role, so it is excluded by its full name. The rest are platform roles.
      std::string scope = name.starts_with("Folder ")                                               ? "folder"
                          : name.starts_with("Workspace ") && name != "Workspace and Folder Owner" ? "workspace"
                                                                                                   : "platform";
      ASSERT_TRUE(AddRole(roles, name, "internal", scope, ms));
    }
    ASSERT_TRUE(AddRole(roles, "custom-old", "custom", "platform", ms - 5000));
    ASSERT_TRUE(AddRole(roles, "custom-new", "custom", "platform", ms + 5000));
    // The newest role of all, but not a platform one: if a listing forgot to filter by scope, this
    // name would turn up in it.
    ASSERT_TRUE(AddRole(roles, "custom-ws", "custom", "workspace", ms + 9000));
    // The oldest role, yet an internal one. It is expected ahead of the custom roles, which shows
    // that the type outranks the creation time.
    ASSERT_TRUE(AddRole(roles, "Extra System", "internal", "platform", ms - 9000));
  }

  static Result<void> AddRole(RoleDBRepository& roles, std::string name, std::string type, std::string scope,
                              int64_t ms) {
    domain::Role r;
    r.Name = std::move(name);
    r.Type = std::move(type);
    r.AuthScope = std::move(scope);
    // The time is set by hand instead of taken from the clock, which is how SetUp can give roles
    // equal or widely spaced times.
    r.CreatedAt = types::Time::NewTimeMS(ms);
    return roles.CreateRole(Context::Background(), r);
  }

  void Grant(const std::string& type, const std::string& id, const std::string& name,
             const std::vector<std::string>& roles) {
    // A type other than "user" goes to the group method, so a misspelt type would quietly grant to
    // a group.
    auto r = type == "user" ? repo_->UpdateUserGlobalRoles(ctx_, id, name, roles, {})
                            : repo_->UpdateGroupGlobalRoles(ctx_, id, name, roles, {});
    // This ends the helper, not the test that called it: after a failed grant the calling test
    // runs on, and its later checks may fail as a result.
    ASSERT_TRUE(r) << r.error().text();
  }
  // A platform binding of a role of another scope, as grants made them
  // before they checked the scope: written straight into the table.
  void Misbind(const std::string& type, const std::string& id, const std::string& name, const std::string& role) {
    // The values are pasted between quotes as they are, so a caller must double a quote inside a
    // name: "o''hara" is stored as o'hara.
    ASSERT_TRUE(tdb_->Execute("INSERT INTO members_roles (member_id, member_name, member_type, role_name) VALUES ('" +
                              id + "', '" + name + "', '" + type + "', '" + role + "')"));
  }

  Context ctx_ = Context::Background();
  std::optional<MembersRolesDBRepository> repo_;
};

// The user holds three platform roles and one workspace role, so the listed marks and the Authed
// count must differ: three roles are marked, while Authed is 4.
TEST_P(MembersRolesDBTest, MemberGlobalRolesListEveryPlatformRoleMarkedAndOrdered) {
  Grant("user", "u1", "alice", {"IAM Owner", "Tamsu Owner", "custom-old"});
  Misbind("user", "u1", "alice", "Workspace Admin");
  // A group with the same id holds other roles: the member type keeps them apart.
  Grant("group", "u1", "admins", {"Admin"});

  // The first five places are compared by position below. The other four are checked as two
  // unordered groups, so their order in this list carries no weight.
  const std::vector<std::string> order = {"Admin",       "Lodmir Owner", "Workspace and Folder Owner",
                                          "IAM Owner",   "Audit Owner",  "Tamsu Owner",
                                          "Extra System", "custom-new",  "custom-old"};
  // The role type "ignored" matches no role, and all nine still come back: the argument does not
  // filter. The size of -1 asks for everything on one page.
  auto all = repo_->ListUserGlobalRoles(ctx_, "u1", "", "ignored", 1, -1);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->Total, 9);
  EXPECT_EQ(all->Authed, 4);  // every binding of the user, the workspace one too
  // The five platform system roles, then other system roles, then custom ones.
  std::vector<std::string> got = CheckedRoleNames(all->Roles);
  // Must stop the test on a mismatch, because the slices below reach to index 7 and would run past
  // a shorter vector.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5),
            std::vector<std::string>(order.begin(), order.begin() + 5));
  // Indexes 5 and 6 are the remaining system roles, 7 and 8 the custom ones. Each pair is sorted
  // first, so the test fixes the order of the groups but not the order inside them.
  std::vector<std::string> middle(got.begin() + 5, got.begin() + 7), custom(got.begin() + 7, got.end());
  std::sort(middle.begin(), middle.end());
  std::sort(custom.begin(), custom.end());
  EXPECT_EQ(middle, (std::vector<std::string>{"Extra System", "Tamsu Owner"}));
  EXPECT_EQ(custom, (std::vector<std::string>{"custom-new", "custom-old"}));
  for (const auto& r : all->Roles) {
    bool held = r.Role->Name == "IAM Owner" || r.Role->Name == "Tamsu Owner" || r.Role->Name == "custom-old";
    EXPECT_EQ(r.Authorized(), held) << r.Role->Name;
  }

  // Shares the id u1 with the user, so a query that left out the member type would count five
  // bindings here instead of one.
  auto group = repo_->ListGroupGlobalRoles(ctx_, "u1", "", "", 1, -1);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->Authed, 1);
  for (const auto& r : group->Roles) EXPECT_EQ(r.Authorized(), r.Role->Name == "Admin") << r.Role->Name;

  struct Case {
    std::string search;
    int page, size;
    size_t rows;
    int64_t total, authed;
  };
  // The offset is (page - 1) * size. Page 3 of size 4 starts at 8 and finds one row of nine; page
  // 5 of size 3 starts at 12, past the end. "Owner" matches five platform roles. A search without
  // a match gives Authed 0 even on page 1, although the user has four bindings.
  for (const auto& c : std::vector<Case>{
           {"", 1, 4, 4, 9, 4},
           {"", 3, 4, 1, 9, 4},
           {"", 4, 3, 0, 9, 4},      // offset 9 equals the total: an empty page
           {"", 5, 3, 0, 9, 0},      // offset beyond the total: authed is 0 as well
           {"Owner", 1, 10, 5, 5, 4},  // authed ignores the search
           {"nothing", 1, 10, 0, 0, 0},
       }) {
    auto p = repo_->ListUserGlobalRoles(ctx_, "u1", c.search, "", c.page, c.size);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Roles.size(), c.rows) << c.search << " " << c.page << "/" << c.size;
    EXPECT_EQ(p->Total, c.total) << c.search << " " << c.page << "/" << c.size;
    EXPECT_EQ(p->Authed, c.authed) << c.search << " " << c.page << "/" << c.size;
  }
  // The first page must hold the first four names of the display order, so the sort has to happen
  // before the page is cut.
  EXPECT_EQ(CheckedRoleNames(repo_->ListUserGlobalRoles(ctx_, "u1", "", "", 1, 4)->Roles),
            std::vector<std::string>(order.begin(), order.begin() + 4));
}

// The grant order here differs from the display order, where Admin would lead, so the expected
// lists tell the two apart. The workspace binding and bob's role must not appear.
TEST_P(MembersRolesDBTest, AuthorizedGlobalRolesPageInBindingOrder) {
  Grant("user", "u1", "alice", {"Audit Owner", "custom-new", "Admin"});
  Misbind("user", "u1", "alice", "custom-ws");
  Grant("user", "u2", "bob", {"IAM Owner"});
  struct Case {
    int page, size;
    std::vector<std::string> names;
  };
  for (const auto& c : std::vector<Case>{
           {1, -1, {"Audit Owner", "custom-new", "Admin"}},
           {1, 2, {"Audit Owner", "custom-new"}},
           {2, 2, {"Admin"}},
           {3, 2, {}},
       }) {
    auto p = repo_->ListUserAuthorizedGlobalRoles(ctx_, "u1", "", "", c.page, c.size);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(CheckedRoleNames(p->Roles), c.names) << c.page << "/" << c.size;
    // Both stay at 3 on page 3 of size 2, whose offset 4 lies past the end. ListUserGlobalRoles
    // differs here: its Authed drops to 0 there.
    EXPECT_EQ(p->Total, 3);
    EXPECT_EQ(p->Authed, 3);
    for (const auto& r : p->Roles) EXPECT_TRUE(r.Authorized());
  }
  auto searched = repo_->ListUserAuthorizedGlobalRoles(ctx_, "u1", "Owner", "", 1, -1);
  ASSERT_TRUE(searched);
  EXPECT_EQ(CheckedRoleNames(searched->Roles), std::vector<std::string>{"Audit Owner"});
  // In this listing the search narrows the total as well: 1 for "Owner", not 3.
  EXPECT_EQ(searched->Total, 1);
  Grant("group", "g1", "ops", {"Lodmir Owner"});
  auto group = repo_->ListGroupAuthorizedGlobalRoles(ctx_, "g1", "", "", 1, -1);
  ASSERT_TRUE(group);
  EXPECT_EQ(CheckedRoleNames(group->Roles), std::vector<std::string>{"Lodmir Owner"});
}

// Admin reaches the user in three ways, and each way is a row of its own, so the result is not
// reduced to distinct roles. Group g3 is left out of the calls, and its Audit Owner must not show.
TEST_P(MembersRolesDBTest, UserSubjectsComeDirectlyAndThroughEachGroup) {
  Grant("user", "u1", "alice", {"Admin"});
  Misbind("user", "u1", "alice", "custom-ws");
  Grant("group", "g1", "ops", {"Admin", "IAM Owner", "IAM Owner"});  // named twice: one binding
  Grant("group", "g2", "dev", {"Admin"});
  Grant("group", "g3", "other", {"Audit Owner"});
  // Has to be written in sorted order, because Subjects() sorts what it is compared with.
  const std::vector<Subject> want = {
      {"Admin", "group", "g1", "ops"},
      {"Admin", "group", "g2", "dev"},
      {"Admin", "user", "u1", "alice"},
      {"IAM Owner", "group", "g1", "ops"},
  };
  auto all = repo_->ListUserGlobalSubjects(ctx_, "u1", {"g1", "g2"}, "", 0, -1);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->Total, 4);
  EXPECT_EQ(Subjects(all->Subjects), want);

  // Offset and limit cut consecutive, disjoint pages of the union.
  std::vector<domain::RoleSubject> paged;
  // Runs with offsets 0 and 3, giving three rows and then one. An overlap or a gap between the
  // pages would show as a repeated or missing row in the merged list.
  for (int offset = 0; offset < 4; offset += 3) {
    auto p = repo_->ListUserGlobalSubjects(ctx_, "u1", {"g1", "g2"}, "", offset, 3);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Total, 4);
    paged.insert(paged.end(), p->Subjects.begin(), p->Subjects.end());
  }
  EXPECT_EQ(Subjects(paged), want);

  // An empty group list is valid input: the query must still run and return the direct binding
  // alone.
  auto direct = repo_->ListUserGlobalSubjects(ctx_, "u1", {}, "", 0, -1);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(Subjects(direct->Subjects), (std::vector<Subject>{{"Admin", "user", "u1", "alice"}}));
  EXPECT_EQ(direct->Total, 1);

  // The search looks at the role name here: no group or user name in this test contains "IAM".
  auto searched = repo_->ListUserGlobalSubjects(ctx_, "u1", {"g1", "g2"}, "IAM", 0, 10);
  ASSERT_TRUE(searched);
  EXPECT_EQ(Subjects(searched->Subjects), (std::vector<Subject>{{"IAM Owner", "group", "g1", "ops"}}));

  // Offset 1 skips the first of the group's two bindings, so one row is left although the limit is
  // 5, and Total still counts both.
  auto groupSubjects = repo_->ListGroupGlobalSubjects(ctx_, "g1", "", 1, 5);
  ASSERT_TRUE(groupSubjects);
  EXPECT_EQ(groupSubjects->Total, 2);
  EXPECT_EQ(groupSubjects->Subjects.size(), 1u);
}

TEST_P(MembersRolesDBTest, RoleSubjectsAndMemberListingsSearchWithBoundValues) {
  // The names are chosen in pairs: as a wildcard, the "_" in "n_l" would match annXlee as well as
  // ann_lee. Likewise "a%l" would match annals if "%" were not taken literally. The quote in
  // o'hara would break a statement built by pasting text.
  Grant("user", "u1", "ann_lee", {"Admin"});
  Grant("user", "u2", "annXlee", {"Admin"});
  Grant("user", "u3", "o'hara", {"Admin"});
  Misbind("user", "u3", "o''hara", "custom-ws");
  Grant("group", "g1", "annals", {"Admin"});

  struct Case {
    std::string search;
    std::vector<std::string> escaped;  // ListRoleGlobalSubjects
    std::vector<std::string> plain;    // ListMembersByRole
  };
  // "_" and "%" match only themselves in both.
  for (const auto& c : std::vector<Case>{
           {"n_l", {"ann_lee"}, {"ann_lee"}},
           {"%", {}, {}},
           {"a%l", {}, {}},
           {"o'h", {"o'hara"}, {"o'hara"}},
           {"' OR 1=1 --", {}, {}},
           {"ann", {"ann_lee", "annXlee", "annals"}, {"ann_lee", "annXlee", "annals"}},
       }) {
    // The two methods differ in argument order and paging: this one takes offset 0 and limit
    // before the search, while ListMembersByRole takes the search first and then a page that
    // starts at 1.
    auto subjects = repo_->ListRoleGlobalSubjects(ctx_, "Admin", 0, -1, c.search);
    ASSERT_TRUE(subjects) << subjects.error().text();
    std::vector<std::string> got;
    for (const auto& s : subjects->Subjects) got.push_back(s.SubjectName);
    EXPECT_EQ(got, c.escaped) << c.search;  // in binding order
    EXPECT_EQ(subjects->Total, static_cast<int64_t>(c.escaped.size()));
    auto members = repo_->ListMembersByRole(ctx_, "Admin", c.search, 1, -1);
    ASSERT_TRUE(members) << members.error().text();
    got.clear();
    for (const auto& m : members->Members) got.push_back(m.MemberName);
    EXPECT_EQ(got, c.plain) << c.search;
    EXPECT_EQ(members->Total, static_cast<int64_t>(c.plain.size()));
  }

  // Page 2 of size 3 starts at offset 3, so it holds the last of the four bindings, the group's.
  auto page = repo_->ListMembersByRole(ctx_, "Admin", "", 2, 3);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 4);
  ASSERT_EQ(page->Members.size(), 1u);
  EXPECT_EQ(page->Members[0].MemberName, "annals");
  EXPECT_EQ(page->Members[0].MemberType, "group");
  EXPECT_EQ(page->Members[0].MemberId, "g1");
  EXPECT_GT(page->Members[0].Id, 0);
  EXPECT_FALSE(page->Members[0].CreatedAt.IsZero());
  // A binding that has not been changed since it was made carries one time in both fields.
  EXPECT_EQ(page->Members[0].CreatedAt, page->Members[0].UpdatedAt);

  // The 3 counts rows, not pages, so it skips three bindings and lands on the same group as page 2
  // above.
  auto offset = repo_->ListRoleGlobalSubjects(ctx_, "Admin", 3, 10, "");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->Total, 4);
  ASSERT_EQ(offset->Subjects.size(), 1u);
  EXPECT_EQ(offset->Subjects[0].SubjectName, "annals");
  // Not a platform role: no subjects.
  EXPECT_EQ(repo_->ListRoleGlobalSubjects(ctx_, "custom-ws", 0, -1, "")->Total, 0);

  // Every platform binding with its role; the workspace one is left out.
  auto every = repo_->ListAllMembersGlobalRoles(ctx_);
  ASSERT_TRUE(every);
  // The table holds five rows at this point: Admin for three users and one group, and the
  // custom-ws row that is left out.
  EXPECT_EQ(every->size(), 4u);
  // Looks up by member name, not by id, and the quote in the name has to pass as a value here too.
  auto mine = repo_->GetMemberGlobalRoles(ctx_, "o'hara", "user");
  ASSERT_TRUE(mine);
  EXPECT_EQ(Subjects(*mine), (std::vector<Subject>{{"Admin", "user", "u3", "o'hara"}}));
  EXPECT_TRUE(repo_->GetMemberGlobalRoles(ctx_, "o'hara", "group")->empty());
}

TEST_P(MembersRolesDBTest, CountsAndDeletionOfAMembersBindings) {
  Grant("user", "u1", "alice", {"Admin", "Admin"});  // named twice: one binding
  Grant("user", "u1", "alice", {"Admin"});           // held already: still one
  Grant("user", "u2", "bob", {"Admin"});
  // The group has the same name as user u1, so the deletion by name below must also look at the
  // type.
  Grant("group", "g1", "alice", {"Admin", "IAM Owner"});

  auto counts = repo_->GetMemberCountByRoleName(ctx_, "Admin");
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->Users, 2);
  EXPECT_EQ(counts->Groups, 1);
  // A group holds this role, so 0 users shows that the two kinds are counted apart.
  EXPECT_EQ(repo_->GetMemberCountByRoleName(ctx_, "IAM Owner")->Users, 0);
  EXPECT_TRUE(*repo_->CheckMemberExist(ctx_, "IAM Owner"));
  EXPECT_FALSE(*repo_->CheckMemberExist(ctx_, "Audit Owner"));

  // By name and type: the group named alice keeps its bindings.
  auto deleted = repo_->DeleteMemberGlobalRoles(ctx_, "alice", "user");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 1);
  // Deleting again finds nothing and reports 0 instead of an error.
  EXPECT_EQ(*repo_->DeleteMemberGlobalRoles(ctx_, "alice", "user"), 0);
  // The two rows left are the group's Admin and IAM Owner.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_name = 'alice'"), "2");
}

TEST_P(MembersRolesDBTest, UpdateAddsAndRemovesInOneTransaction) {
  Grant("user", "u1", "alice", {"Admin", "IAM Owner"});
  Grant("group", "u1", "same-id", {"Admin"});

  // Starts from Admin and IAM Owner: two roles come in, Admin goes, and IAM Owner stays untouched.
  // It therefore leads the list below, which is in binding order.
  ASSERT_TRUE(repo_->UpdateUserGlobalRoles(ctx_, "u1", "alice", {"Audit Owner", "custom-new"},
                                           {"Admin", "Lodmir Owner"}));  // not held: no error
  auto held = repo_->ListUserAuthorizedGlobalRoles(ctx_, "u1", "", "", 1, -1);
  ASSERT_TRUE(held);
  EXPECT_EQ(CheckedRoleNames(held->Roles), (std::vector<std::string>{"IAM Owner", "Audit Owner", "custom-new"}));
  // Only the user's binding went: the group with the same id keeps Admin.
  EXPECT_EQ(CheckedRoleNames(repo_->ListGroupAuthorizedGlobalRoles(ctx_, "u1", "", "", 1, -1)->Roles),
            std::vector<std::string>{"Admin"});

  // A removal that fails undoes the additions made before it.
  if (GetParam() == Engine::kPostgres) {
    // PostgreSQL triggers call a function, so the refusal takes two statements here. The WHEN
    // clause below limits it to IAM Owner, which leaves other deletes working.
    ASSERT_TRUE(tdb_->Execute("CREATE FUNCTION refuse_delete() RETURNS trigger AS $$ BEGIN "
                              "RAISE EXCEPTION 'refused'; END; $$ LANGUAGE plpgsql"));
    ASSERT_TRUE(tdb_->Execute("CREATE TRIGGER refuse BEFORE DELETE ON members_roles FOR EACH ROW "
                              "WHEN (OLD.role_name = 'IAM Owner') EXECUTE FUNCTION refuse_delete()"));
  } else {
    // MariaDB has no WHEN clause on triggers, so the condition sits in the body. SIGNAL with state
    // 45000 raises a user-defined error that makes the delete fail.
    ASSERT_TRUE(tdb_->Execute("CREATE TRIGGER refuse BEFORE DELETE ON members_roles FOR EACH ROW "
                              "BEGIN IF OLD.role_name = 'IAM Owner' THEN "
                              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END"));
  }
  std::string before = *tdb_->QueryText("SELECT COUNT(*) FROM members_roles");
  // Audit Owner can be removed and IAM Owner cannot, so the failed call has to give back a removal
  // as well as take back the addition.
  auto failed = repo_->UpdateUserGlobalRoles(ctx_, "u1", "alice", {"Tamsu Owner"}, {"Audit Owner", "IAM Owner"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("refused"), std::string::npos) << failed.error().text();
  // The count alone would not show a half-done change: one role added and one removed also leaves
  // the number as it was. The next two checks therefore look at each role by name.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles"), before);
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE role_name = 'Tamsu Owner'"), "0");
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE role_name = 'Audit Owner'"), "1");

  // An insert that fails (a role name longer than the column) changes nothing.
  auto tooLong =
      repo_->UpdateGroupGlobalRoles(ctx_, "g9", "g", {"Admin", std::string(300, 'r')}, {});
  ASSERT_FALSE(tooLong);
  // Admin is a valid role and stands first in the list, so a change applied role by role would
  // have left one row for g9.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_id = 'g9'"), "0");
}

TEST_P(MembersRolesDBTest, UpdateBindsPlatformRolesOnlyAndEachOnce) {
  Grant("group", "g1", "ops", {"IAM Owner"});
  const std::string before = *tdb_->QueryText("SELECT COUNT(*) FROM members_roles");
  // The last two cases need an exact comparison of names: common MariaDB collations ignore letter
  // case and trailing blanks, so a plain SQL match could take "admin" or "Admin " for Admin.
  struct Case {
    const char* what;
    std::vector<std::string> add;
    std::string error;
  } cases[] = {
      {"unknown role", {"Admin", "ghost"}, "role is not exists"},
      {"workspace role", {"Admin", "custom-ws"}, "custom-ws is not a platform roleName"},
      {"folder role", {"Folder Admin"}, "Folder Admin is not a platform roleName"},
      {"other letter case", {"admin"}, "role is not exists"},
      {"trailing blank", {"Admin "}, "role is not exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each refused addition comes with a removal of a role the group holds, so the removal must be
    // dropped along with it.
    auto r = repo_->UpdateGroupGlobalRoles(ctx_, "g1", "ops", c.add, {"IAM Owner"});
    ASSERT_FALSE(r);
    // Compares the full text, so the wording of the store's messages is part of what this test
    // fixes.
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles"), before);
  }

  // Named three times, and again: one binding.
  Grant("group", "g1", "ops", {"Admin", "Admin", "Admin"});
  Grant("group", "g1", "ops", {"Admin", "IAM Owner"});
  // IAM Owner comes first because its binding dates from the start of the test. Had a refused
  // update removed it, the later grant would have placed it after Admin.
  EXPECT_EQ(CheckedRoleNames(repo_->ListGroupAuthorizedGlobalRoles(ctx_, "g1", "", "", 1, -1)->Roles),
            (std::vector<std::string>{"IAM Owner", "Admin"}));
}

TEST_P(MembersRolesDBTest, ParallelIdenticalGrantsMakeOneBinding) {
  constexpr int kRacers = 20;
  // The latch count must equal the number of threads: with fewer arrivals they would all wait
  // forever.
  std::latch go(kRacers);
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRacers; ++i) {
      // The index is copied, since the loop changes it while the threads run. Odd threads grant to
      // the group and even ones to the user, so ten race on each.
      threads.emplace_back([&, i] {
        // Holds each thread until the last one has arrived, so that the grants overlap instead of
        // running one after another.
        go.arrive_and_wait();
        auto r = i % 2 ? repo_->UpdateGroupGlobalRoles(ctx_, "g1", "ops", {"Admin", "IAM Owner"}, {})
                       : repo_->UpdateUserGlobalRoles(ctx_, "u1", "ann", {"Admin"}, {});
        // A thread that loses the race must still succeed: finding the binding already made is not
        // an error for the caller.
        if (!r) {
          ++failed;
          ADD_FAILURE() << r.error().text();
        }
      });
    }
  }
  // The threads were joined when the block above closed, so the counter and the row counts are
  // final here.
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_id = 'g1'"), "2");
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_id = 'u1'"), "1");
}

TEST_P(MembersRolesDBTest, RenameCarriesEveryBindingOfTheMemberAcrossBothTables) {
  ASSERT_TRUE(tdb_->Execute("INSERT INTO folders (id, name, is_workspace, alias) VALUES (7, 'w', 1, 'ws')"));
  // Writes straight into the folder table, because the store's grant methods cover platform roles.
  // The member type is fixed to group.
  auto folderBinding = [&](const std::string& id, const std::string& name, const std::string& role, int node) {
    ASSERT_TRUE(tdb_->Execute(
        "INSERT INTO members_roles_folders (member_id, member_name, member_type, role_name, folder_id) VALUES ('" +
        id + "', '" + name + "', 'group', '" + role + "', " + std::to_string(node) + ")"));
  };
  Grant("group", "g1", "dev", {"Admin", "IAM Owner"});
  folderBinding("g1", "dev", "Workspace Admin", 7);
  folderBinding("g1", "dev", "Folder Viewer", 1);
  // Left over under the new name by a group that is gone, and a member of
  // another type with that name.
  Grant("group", "g-old", "devs", {"Audit Owner"});
  folderBinding("g-old", "devs", "Workspace Viewer", 7);
  folderBinding("", "devs", "Folder Admin", 1);
  Grant("user", "u1", "devs", {"Admin"});

  auto moved = repo_->RenameMemberBindings(ctx_, "group", "g1", "devs");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->Platform, 3);  // two renamed, one left over removed
  // Two bindings of g1 are renamed and two left under the name "devs" are removed: the one of
  // g-old and the one without an id.
  EXPECT_EQ(moved->Folders, 4);
  auto subjects = [&](const std::string& name, const std::string& type) {
    return Subjects(repo_->GetMemberGlobalRoles(ctx_, name, type).value());
  };
  EXPECT_TRUE(subjects("dev", "group").empty());
  // Audit Owner is missing on purpose: g1 takes over the name but must not inherit the roles of
  // the group that had it before.
  EXPECT_EQ(subjects("devs", "group"), (std::vector<Subject>{{"Admin", "group", "g1", "devs"},
                                                             {"IAM Owner", "group", "g1", "devs"}}));
  EXPECT_EQ(subjects("devs", "user"), (std::vector<Subject>{{"Admin", "user", "u1", "devs"}}));
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles_folders WHERE member_name = 'devs' AND "
                             "member_id = 'g1'"),
            "2");
  // Counts the whole table, so together with the check above it shows that nothing but the two
  // rows of g1 is left.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles_folders"), "2");

  // Again: nothing to do. An empty id names no member.
  EXPECT_EQ(repo_->RenameMemberBindings(ctx_, "group", "g1", "devs")->Platform, 0);
  // Were an empty id taken as a match, unrelated bindings stored without an id would be renamed as
  // if they belonged to one member.
  EXPECT_EQ(repo_->RenameMemberBindings(ctx_, "group", "", "devs")->Folders, 0);

  // The delete takes the id's bindings and those under the name, in both
  // tables; the user of that name keeps its own.
  Grant("group", "", "devs", {"Lodmir Owner"});
  auto removed = repo_->DeleteMemberBindings(ctx_, "group", "g1", "devs");
  ASSERT_TRUE(removed) << removed.error().text();
  // The two bindings of g1 and the one just granted without an id, which can be found by its name
  // alone.
  EXPECT_EQ(removed->Platform, 3);
  EXPECT_EQ(removed->Folders, 2);
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_type = 'group'"), "0");
  EXPECT_EQ(subjects("devs", "user").size(), 1u);
  EXPECT_EQ(repo_->DeleteMemberBindings(ctx_, "group", "", "")->Platform, 0);
}

TEST_P(MembersRolesDBTest, UpdateWithNothingToDoTouchesNoDatabase) {
  db_->Close();  // any statement would now fail
  EXPECT_TRUE(repo_->UpdateUserGlobalRoles(ctx_, "u1", "alice", {}, {}));
  EXPECT_TRUE(repo_->UpdateGroupGlobalRoles(ctx_, "g1", "ops", {}, {}));
  // Shows that the closed database does refuse work, which is what makes the two successes above
  // proof that no statement was sent.
  EXPECT_FALSE(repo_->UpdateUserGlobalRoles(ctx_, "u1", "alice", {"Admin"}, {}));
}

// The migration that adds the bindings' unique keys, over a database that
// holds repeated bindings made before it.
class BindingKeysMigrationTest : public ::testing::TestWithParam<Engine> {};

// Works without the fixture because it has to stop between migrations, add rows that the keys
// would refuse, and then go on with the rest.
TEST_P(BindingKeysMigrationTest, RepeatedBindingsAreFoldedIntoOneBeforeTheKeysAreAdded) {
  const Context ctx = Context::Background();
  auto tdb = TestDatabase::Create(GetParam());
  ASSERT_TRUE(tdb) << tdb.error().text();
  auto db = db::New(tdb->Config(), false);
  ASSERT_TRUE(db) << db.error().text();
  const std::filesystem::path all =
      std::filesystem::path(testsupport::SourceDir()) / "sql" / std::string(testsupport::EngineName(GetParam()));
  // The migrations before the keys, in a directory of their own.
  const std::filesystem::path earlier = std::filesystem::temp_directory_path() / ("earlier-" + tdb->name());
  std::filesystem::create_directories(earlier);
  auto files = db::ListUpMigrations(all);
  ASSERT_TRUE(files) << files.error().text();
  for (const auto& f : *files) {
    // Copies the migrations numbered below 5, so the first run ends before the keys exist.
    if (f.version < 5) std::filesystem::copy_file(f.path, earlier / f.path.filename());
  }
  auto first = db::MigrateUp(**db, earlier, ctx);
  // Removed before the result is checked, because a failing ASSERT leaves the test at once and
  // would leave the directory behind.
  std::filesystem::remove_all(earlier);
  ASSERT_TRUE(first) << first.error().text();

  // Seven rows that fold into five: the three equal ones become one. Users u1 and u2 share a name
  // and stay apart by id, while bob and eve both lack an id and stay apart by name.
  for (const char* row : {"('u1', 'ann', 'user', 'Admin')", "('u1', 'ann', 'user', 'Admin')",
                          "('u1', 'ann', 'user', 'Admin')", "('u1', 'ann', 'user', 'IAM Owner')",
                          "('u2', 'ann', 'user', 'Admin')", "('', 'bob', 'user', 'Admin')",
                          "('', 'eve', 'user', 'Admin')"}) {
    ASSERT_TRUE(tdb->Execute(
        std::string("INSERT INTO members_roles (member_id, member_name, member_type, role_name) VALUES ") + row));
  }
  // Of repeated node bindings, the one that carries the member id stays.
  for (const char* row : {"('', 'devs', 'group', 'Folder Admin', 2)", "('g1', 'devs', 'group', 'Folder Admin', 2)",
                          "('g1', 'devs', 'group', 'Folder Admin', 2)", "('', 'devs', 'group', 'Folder Admin', 3)",
                          "('', 'devs', 'group', 'Folder Admin', 3)", "('g1', 'devs', 'user', 'Folder Admin', 2)"}) {
    ASSERT_TRUE(tdb->Execute(std::string("INSERT INTO members_roles_folders (member_id, member_name, member_type, "
                                         "role_name, folder_id) VALUES ") +
                             row));
  }

  // Uses the full directory on the same database, so it must carry on after the first run and meet
  // the repeated rows.
  auto second = db::MigrateUp(**db, all, ctx);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*tdb->QueryText("SELECT COUNT(*) FROM members_roles"), "5");
  EXPECT_EQ(*tdb->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_id = 'u1' AND role_name = 'Admin'"), "1");
  // Six rows fold into three: the group on node 2, the group on node 3, and the user on node 2.
  // The member id does not keep node bindings apart.
  EXPECT_EQ(*tdb->QueryText("SELECT COUNT(*) FROM members_roles_folders"), "3");
  EXPECT_EQ(*tdb->QueryText("SELECT member_id FROM members_roles_folders WHERE member_type = 'group' AND folder_id = 2"),
            "g1");

  // The keys now hold.
  auto s = (*db)->Session(ctx);
  ASSERT_TRUE(s) << s.error().text();
  auto again = s->Exec(
      "INSERT INTO members_roles (member_id, member_name, member_type, role_name) VALUES ('u1', 'ann', 'user', 'Admin')");
  ASSERT_FALSE(again);
  EXPECT_TRUE(db::IsUniqueViolationError(again.error())) << again.error().text();
  // The row left on node 3 has an empty id and this one has g2, yet they collide: for node
  // bindings the name, type, role and node decide.
  auto twice = s->Exec(
      "INSERT INTO members_roles_folders (member_id, member_name, member_type, role_name, folder_id) VALUES "
      "('g2', 'devs', 'group', 'Folder Admin', 3)");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(db::IsUniqueViolationError(twice.error())) << twice.error().text();
}

// A parameterized suite runs no tests until it is instantiated; the name function labels each run
// by its engine.
INSTANTIATE_TEST_SUITE_P(Engines, BindingKeysMigrationTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

INSTANTIATE_TEST_SUITE_P(Engines, MembersRolesDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::repository
