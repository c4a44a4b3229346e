// The platform bindings store against real PostgreSQL and MariaDB: a
// member's role listings with their order, paging, totals and authed
// counts; subjects through groups; counts; and the add-and-remove change as
// one transaction.
#include "internal/repository/members_roles_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "internal/infra/db/db.h"
#include "internal/repository/role_db.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

std::vector<std::string> Names(const std::vector<domain::CheckedGlobalRole>& roles) {
  std::vector<std::string> out;
  for (const auto& r : roles) out.push_back(r.Role->Name);
  return out;
}

// (role, subject type, subject id, subject name), sorted.
using Subject = std::tuple<std::string, std::string, std::string, std::string>;
std::vector<Subject> Subjects(const std::vector<domain::RoleSubject>& rows) {
  std::vector<Subject> out;
  for (const auto& r : rows) out.emplace_back(r.Role->Name, r.SubjectType.String(), r.SubjectId, r.SubjectName);
  std::sort(out.begin(), out.end());
  return out;
}

class MembersRolesDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    repo_.emplace(db_);
    RoleDBRepository roles(db_);
    ASSERT_TRUE(tdb_->Execute("DELETE FROM roles"));
    // System roles in reverse display order, all created at the same time,
    // and custom roles of several scopes.
    int64_t ms = 1700000000000;
    for (auto it = domain::kInternalRoleOrder.rbegin(); it != domain::kInternalRoleOrder.rend(); ++it) {
      std::string name(*it);
      std::string scope = name.starts_with("Folder ")                                               ? "folder"
                          : name.starts_with("Workspace ") && name != "Workspace and Folder Owner" ? "workspace"
                                                                                                   : "platform";
      ASSERT_TRUE(AddRole(roles, name, "internal", scope, ms));
    }
    ASSERT_TRUE(AddRole(roles, "custom-old", "custom", "platform", ms - 5000));
    ASSERT_TRUE(AddRole(roles, "custom-new", "custom", "platform", ms + 5000));
    ASSERT_TRUE(AddRole(roles, "custom-ws", "custom", "workspace", ms + 9000));
    ASSERT_TRUE(AddRole(roles, "Extra System", "internal", "platform", ms - 9000));
  }

  static Result<void> AddRole(RoleDBRepository& roles, std::string name, std::string type, std::string scope,
                              int64_t ms) {
    domain::Role r;
    r.Name = std::move(name);
    r.Type = std::move(type);
    r.AuthScope = std::move(scope);
    r.CreatedAt = types::Time::NewTimeMS(ms);
    return roles.CreateRole(Context::Background(), r);
  }

  void Grant(const std::string& type, const std::string& id, const std::string& name,
             const std::vector<std::string>& roles) {
    auto r = type == "user" ? repo_->UpdateUserGlobalRoles(ctx_, id, name, roles, {})
                            : repo_->UpdateGroupGlobalRoles(ctx_, id, name, roles, {});
    ASSERT_TRUE(r) << r.error().text();
  }

  Context ctx_ = Context::Background();
  std::optional<MembersRolesDBRepository> repo_;
};

TEST_P(MembersRolesDBTest, MemberGlobalRolesListEveryPlatformRoleMarkedAndOrdered) {
  Grant("user", "u1", "alice", {"IAM Owner", "Tamsu Owner", "custom-old", "Workspace Admin"});
  // A group with the same id holds other roles: the member type keeps them apart.
  Grant("group", "u1", "admins", {"Admin"});

  const std::vector<std::string> order = {"Admin",       "Lodmir Owner", "Workspace and Folder Owner",
                                          "IAM Owner",   "Audit Owner",  "Tamsu Owner",
                                          "Extra System", "custom-new",  "custom-old"};
  auto all = repo_->ListUserGlobalRoles(ctx_, "u1", "", "ignored", 1, -1);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->Total, 9);
  EXPECT_EQ(all->Authed, 4);  // every binding of the user, the workspace one too
  // The five platform system roles, then other system roles, then custom ones.
  std::vector<std::string> got = Names(all->Roles);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5),
            std::vector<std::string>(order.begin(), order.begin() + 5));
  std::vector<std::string> middle(got.begin() + 5, got.begin() + 7), custom(got.begin() + 7, got.end());
  std::sort(middle.begin(), middle.end());
  std::sort(custom.begin(), custom.end());
  EXPECT_EQ(middle, (std::vector<std::string>{"Extra System", "Tamsu Owner"}));
  EXPECT_EQ(custom, (std::vector<std::string>{"custom-new", "custom-old"}));
  for (const auto& r : all->Roles) {
    bool held = r.Role->Name == "IAM Owner" || r.Role->Name == "Tamsu Owner" || r.Role->Name == "custom-old";
    EXPECT_EQ(r.Authorized(), held) << r.Role->Name;
  }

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
  EXPECT_EQ(Names(repo_->ListUserGlobalRoles(ctx_, "u1", "", "", 1, 4)->Roles),
            std::vector<std::string>(order.begin(), order.begin() + 4));
}

TEST_P(MembersRolesDBTest, AuthorizedGlobalRolesPageInBindingOrder) {
  Grant("user", "u1", "alice", {"Audit Owner", "custom-new", "Admin", "custom-ws"});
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
    EXPECT_EQ(Names(p->Roles), c.names) << c.page << "/" << c.size;
    EXPECT_EQ(p->Total, 3);
    EXPECT_EQ(p->Authed, 3);
    for (const auto& r : p->Roles) EXPECT_TRUE(r.Authorized());
  }
  auto searched = repo_->ListUserAuthorizedGlobalRoles(ctx_, "u1", "Owner", "", 1, -1);
  ASSERT_TRUE(searched);
  EXPECT_EQ(Names(searched->Roles), std::vector<std::string>{"Audit Owner"});
  EXPECT_EQ(searched->Total, 1);
  Grant("group", "g1", "ops", {"Lodmir Owner"});
  auto group = repo_->ListGroupAuthorizedGlobalRoles(ctx_, "g1", "", "", 1, -1);
  ASSERT_TRUE(group);
  EXPECT_EQ(Names(group->Roles), std::vector<std::string>{"Lodmir Owner"});
}

TEST_P(MembersRolesDBTest, UserSubjectsComeDirectlyAndThroughEachGroup) {
  Grant("user", "u1", "alice", {"Admin", "custom-ws"});
  Grant("group", "g1", "ops", {"Admin", "IAM Owner", "IAM Owner"});  // held twice: one row in the union
  Grant("group", "g2", "dev", {"Admin"});
  Grant("group", "g3", "other", {"Audit Owner"});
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
  for (int offset = 0; offset < 4; offset += 3) {
    auto p = repo_->ListUserGlobalSubjects(ctx_, "u1", {"g1", "g2"}, "", offset, 3);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Total, 4);
    paged.insert(paged.end(), p->Subjects.begin(), p->Subjects.end());
  }
  EXPECT_EQ(Subjects(paged), want);

  auto direct = repo_->ListUserGlobalSubjects(ctx_, "u1", {}, "", 0, -1);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(Subjects(direct->Subjects), (std::vector<Subject>{{"Admin", "user", "u1", "alice"}}));
  EXPECT_EQ(direct->Total, 1);

  auto searched = repo_->ListUserGlobalSubjects(ctx_, "u1", {"g1", "g2"}, "IAM", 0, 10);
  ASSERT_TRUE(searched);
  EXPECT_EQ(Subjects(searched->Subjects), (std::vector<Subject>{{"IAM Owner", "group", "g1", "ops"}}));

  auto groupSubjects = repo_->ListGroupGlobalSubjects(ctx_, "g1", "", 1, 5);
  ASSERT_TRUE(groupSubjects);
  EXPECT_EQ(groupSubjects->Total, 3);  // no union here: the duplicate binding shows
  EXPECT_EQ(groupSubjects->Subjects.size(), 2u);
}

TEST_P(MembersRolesDBTest, RoleSubjectsAndMemberListingsSearchWithBoundValues) {
  Grant("user", "u1", "ann_lee", {"Admin"});
  Grant("user", "u2", "annXlee", {"Admin"});
  Grant("user", "u3", "o'hara", {"Admin", "custom-ws"});
  Grant("group", "g1", "annals", {"Admin"});

  struct Case {
    std::string search;
    std::vector<std::string> escaped;  // ListRoleGlobalSubjects: "_" literal
    std::vector<std::string> plain;    // ListMembersByRole: "_" a wildcard
  };
  for (const auto& c : std::vector<Case>{
           {"n_l", {"ann_lee"}, {"ann_lee", "annXlee", "annals"}},
           {"o'h", {"o'hara"}, {"o'hara"}},
           {"' OR 1=1 --", {}, {}},
           {"ann", {"ann_lee", "annXlee", "annals"}, {"ann_lee", "annXlee", "annals"}},
       }) {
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

  auto page = repo_->ListMembersByRole(ctx_, "Admin", "", 2, 3);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 4);
  ASSERT_EQ(page->Members.size(), 1u);
  EXPECT_EQ(page->Members[0].MemberName, "annals");
  EXPECT_EQ(page->Members[0].MemberType, "group");
  EXPECT_EQ(page->Members[0].MemberId, "g1");
  EXPECT_GT(page->Members[0].Id, 0);
  EXPECT_FALSE(page->Members[0].CreatedAt.IsZero());
  EXPECT_EQ(page->Members[0].CreatedAt, page->Members[0].UpdatedAt);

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
  EXPECT_EQ(every->size(), 4u);
  auto mine = repo_->GetMemberGlobalRoles(ctx_, "o'hara", "user");
  ASSERT_TRUE(mine);
  EXPECT_EQ(Subjects(*mine), (std::vector<Subject>{{"Admin", "user", "u3", "o'hara"}}));
  EXPECT_TRUE(repo_->GetMemberGlobalRoles(ctx_, "o'hara", "group")->empty());
}

TEST_P(MembersRolesDBTest, CountsAndDeletionOfAMembersBindings) {
  Grant("user", "u1", "alice", {"Admin", "Admin"});  // held twice: two bindings
  Grant("user", "u2", "bob", {"Admin"});
  Grant("group", "g1", "alice", {"Admin", "IAM Owner"});

  auto counts = repo_->GetMemberCountByRoleName(ctx_, "Admin");
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->Users, 3);
  EXPECT_EQ(counts->Groups, 1);
  EXPECT_EQ(repo_->GetMemberCountByRoleName(ctx_, "IAM Owner")->Users, 0);
  EXPECT_TRUE(*repo_->CheckMemberExist(ctx_, "IAM Owner"));
  EXPECT_FALSE(*repo_->CheckMemberExist(ctx_, "Audit Owner"));

  // By name and type: the group named alice keeps its bindings.
  auto deleted = repo_->DeleteMemberGlobalRoles(ctx_, "alice", "user");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(*repo_->DeleteMemberGlobalRoles(ctx_, "alice", "user"), 0);
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_name = 'alice'"), "2");
}

TEST_P(MembersRolesDBTest, UpdateAddsAndRemovesInOneTransaction) {
  Grant("user", "u1", "alice", {"Admin", "IAM Owner"});
  Grant("group", "u1", "same-id", {"Admin"});

  ASSERT_TRUE(repo_->UpdateUserGlobalRoles(ctx_, "u1", "alice", {"Audit Owner", "custom-new"},
                                           {"Admin", "Lodmir Owner"}));  // not held: no error
  auto held = repo_->ListUserAuthorizedGlobalRoles(ctx_, "u1", "", "", 1, -1);
  ASSERT_TRUE(held);
  EXPECT_EQ(Names(held->Roles), (std::vector<std::string>{"IAM Owner", "Audit Owner", "custom-new"}));
  // Only the user's binding went: the group with the same id keeps Admin.
  EXPECT_EQ(Names(repo_->ListGroupAuthorizedGlobalRoles(ctx_, "u1", "", "", 1, -1)->Roles),
            std::vector<std::string>{"Admin"});

  // A removal that fails undoes the additions made before it.
  if (GetParam() == Engine::kPostgres) {
    ASSERT_TRUE(tdb_->Execute("CREATE FUNCTION refuse_delete() RETURNS trigger AS $$ BEGIN "
                              "RAISE EXCEPTION 'refused'; END; $$ LANGUAGE plpgsql"));
    ASSERT_TRUE(tdb_->Execute("CREATE TRIGGER refuse BEFORE DELETE ON members_roles FOR EACH ROW "
                              "WHEN (OLD.role_name = 'IAM Owner') EXECUTE FUNCTION refuse_delete()"));
  } else {
    ASSERT_TRUE(tdb_->Execute("CREATE TRIGGER refuse BEFORE DELETE ON members_roles FOR EACH ROW "
                              "BEGIN IF OLD.role_name = 'IAM Owner' THEN "
                              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END"));
  }
  std::string before = *tdb_->QueryText("SELECT COUNT(*) FROM members_roles");
  auto failed = repo_->UpdateUserGlobalRoles(ctx_, "u1", "alice", {"Tamsu Owner"}, {"Audit Owner", "IAM Owner"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("refused"), std::string::npos) << failed.error().text();
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles"), before);
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE role_name = 'Tamsu Owner'"), "0");
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE role_name = 'Audit Owner'"), "1");

  // An insert that fails (a role name longer than the column) changes nothing.
  auto tooLong =
      repo_->UpdateGroupGlobalRoles(ctx_, "g9", "g", {"Admin", std::string(300, 'r')}, {});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_id = 'g9'"), "0");
}

TEST_P(MembersRolesDBTest, UpdateWithNothingToDoTouchesNoDatabase) {
  db_->Close();  // any statement would now fail
  EXPECT_TRUE(repo_->UpdateUserGlobalRoles(ctx_, "u1", "alice", {}, {}));
  EXPECT_TRUE(repo_->UpdateGroupGlobalRoles(ctx_, "g1", "ops", {}, {}));
  EXPECT_FALSE(repo_->UpdateUserGlobalRoles(ctx_, "u1", "alice", {"Admin"}, {}));
}

INSTANTIATE_TEST_SUITE_P(Engines, MembersRolesDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::repository
