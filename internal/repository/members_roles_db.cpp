/*
 * Stores which users and groups hold which roles in members_roles, and follows a member's renaming
 * or deletion there and in members_roles_folders. A method opens a session or a transaction,
 * builds its SQL text while adding the values to a Binds, and hands both to the roledb helpers.
 * The paged lists build their filter once and use it for the total and for the rows, so the two
 * agree on what matches. Changes that span several statements run in one transaction, so they take
 * effect together or not at all.
 */
#include "internal/repository/members_roles_db.h"

#include <algorithm>
#include <set>

#include "internal/infra/db/soci_types.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/repository/role_db.h"
#include "pkg/base/gofmt.h"
#include "internal/repository/like_pattern.h"

namespace orvane::repository {
namespace {

using roledb::Binds;

// The subject columns that follow the role's in a subject select.
const std::string kSubjectColumns =
    ", members_roles.member_id AS subject_id, members_roles.member_type AS subject_type, "
    "members_roles.member_name AS subject_name";

// The same columns read back from a derived table "a" of subject selects.
const std::string kDerivedSubjectColumns =
    "a.name, a.alias, a.description, a.type, a.auth_scope, a.qproduct, a.permissions, a.created_at, a.updated_at, "
    "a.subject_id, a.subject_type, a.subject_name";

// The text must select the role's columns first and then the subject's id, type and name, because
// SOCI fills the into targets by position. Both kSubjectColumns behind roledb::kRoleColumns and
// kDerivedSubjectColumns keep that order.
Result<std::vector<domain::RoleSubject>> ReadSubjects(db::Session& s, const std::string& text, Binds& binds) {
  std::vector<domain::RoleSubject> out;
  domain::Role role;
  std::string id, type, name;
  auto r = roledb::Select(
      s, text, binds,
      [&](soci::statement& st) {
        roledb::IntoRole(st, role);
        st.exchange(soci::into(id));
        st.exchange(soci::into(type));
        st.exchange(soci::into(name));
      },
      [&] {
        // All rows pass through the same buffers, so they are cleared lest a value that one row
        // leaves unset is carried over from another.
        role = domain::Role{};
        id.clear();
        type.clear();
        name.clear();
      },
      [&] {
        domain::RoleSubject subject;
        // Each subject gets its own copy of the role, as the buffer is overwritten by the next
        // row.
        subject.Role = std::make_shared<domain::Role>(role);
        subject.SubjectId = id;
        subject.SubjectType = domain::SubjectType{type};
        subject.SubjectName = name;
        out.push_back(std::move(subject));
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Rows of roles with "authorized_id" as their last column.
Result<std::vector<domain::CheckedGlobalRole>> ReadChecked(db::Session& s, const std::string& text, Binds& binds) {
  // AuthorizedId is the id of the member's binding row, or 0 where the query found no binding for
  // the role.
  std::vector<domain::CheckedGlobalRole> out;
  domain::Role role;
  long long authorized = 0;
  auto r = roledb::Select(
      s, text, binds,
      [&](soci::statement& st) {
        roledb::IntoRole(st, role);
        st.exchange(soci::into(authorized));
      },
      [&] {
        role = domain::Role{};
        authorized = 0;
      },
      [&] {
        domain::CheckedGlobalRole checked;
        checked.Role = std::make_shared<domain::Role>(role);
        checked.AuthorizedId = authorized;
        out.push_back(std::move(checked));
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

// "JOIN members_roles ON ..." selecting one member's bindings.
std::string MemberJoin(std::string_view join, std::string_view memberType, const std::string& memberId,
                       Binds& binds) {
  // The member's conditions belong in the ON clause: with LEFT JOIN a role the member does not
  // hold stays in the result with NULL binding columns, whereas in a WHERE clause those rows would
  // be lost. The two Add calls are separate statements because C++ does not fix the order in which
  // the operands of + are evaluated.
  std::string type = binds.Add(std::string(memberType));
  std::string id = binds.Add(memberId);
  return std::string(join) + " members_roles ON roles.name = members_roles.role_name AND members_roles.member_type = " +
         type + " AND members_roles.member_id = " + id;
}

// " WHERE roles.auth_scope IN (platform)" and, with a search text, the
// escaped match on the role's name.
std::string PlatformWhere(const std::string& search, Binds& binds) {
  // The scope condition is present in every case, so the search, and anything a caller appends,
  // can simply go on with AND. An empty search leaves the scope as the only filter.
  std::string out = " WHERE roles.auth_scope IN (" + binds.Add(std::string(domain::kAuthScopePlatform)) + ")";
  if (!search.empty()) out += " AND roles.name LIKE " + binds.Add(ContainsPattern(search));
  return out;
}

}  // namespace

// Tells whether any user or group holds the role in members_roles; bindings on folders are not
// looked at.
Result<bool> MembersRolesDBRepository::CheckMemberExist(const Context& ctx, const std::string& roleName) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  auto n = roledb::Count(*s, "SELECT COUNT(*) FROM members_roles WHERE role_name = " + binds.Add(roleName), binds);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Matches by name and type, not by id, so every binding stored under that name goes.
// DeleteMemberBindings is the one that goes by id.
Result<int64_t> MembersRolesDBRepository::DeleteMemberGlobalRoles(const Context& ctx, const std::string& memberName,
                                                                  const std::string& memberType) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string name = binds.Add(memberName);
  std::string type = binds.Add(memberType);
  return roledb::Change(*s, "DELETE FROM members_roles WHERE member_name = " + name + " AND member_type = " + type,
                        binds);
}

// Counts users and groups in two separate statements. A binding of any other member type is in
// neither figure, and an error in either count fails the whole call.
Result<domain::MemberCount> MembersRolesDBRepository::GetMemberCountByRoleName(const Context& ctx,
                                                                               const std::string& roleName) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto count = [&](std::string_view memberType) {
    // Each call builds its own Binds, since each statement has its own pair of values.
    Binds binds;
    std::string role = binds.Add(roleName);
    std::string type = binds.Add(std::string(memberType));
    return roledb::Count(*s, "SELECT COUNT(*) FROM members_roles WHERE role_name = " + role + " AND member_type = " + type,
                         binds);
  };
  domain::MemberCount out;
  auto groups = count(domain::kMemberTypeGroup);
  if (!groups) return std::unexpected(groups.error());
  auto users = count(domain::kMemberTypeUser);
  if (!users) return std::unexpected(users.error());
  out.Groups = *groups;
  out.Users = *users;
  return out;
}

// Finds the member by name and type and returns its platform roles unpaged; the query sets no
// order, so callers cannot rely on one.
Result<std::vector<domain::RoleSubject>> MembersRolesDBRepository::GetMemberGlobalRoles(const Context& ctx,
                                                                                        const std::string& memberName,
                                                                                        const std::string& memberType) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string query = "SELECT " + roledb::kRoleColumns + kSubjectColumns +
                      " FROM roles JOIN members_roles ON roles.name = members_roles.role_name" +
                      " WHERE roles.auth_scope IN (" + binds.Add(std::string(domain::kAuthScopePlatform)) + ")";
  query += " AND members_roles.member_type = " + binds.Add(memberType);
  query += " AND members_roles.member_name = " + binds.Add(memberName);
  return ReadSubjects(*s, query, binds);
}

// Yields one entry for each binding, so a role held by three members comes back three times. The
// empty search makes PlatformWhere filter by scope alone, and no order is set.
Result<std::vector<domain::RoleSubject>> MembersRolesDBRepository::ListAllMembersGlobalRoles(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string query = "SELECT " + roledb::kRoleColumns + kSubjectColumns +
                      " FROM roles JOIN members_roles ON roles.name = members_roles.role_name" + PlatformWhere("", binds);
  return ReadSubjects(*s, query, binds);
}

// Lists all platform roles that match the search and marks those the member holds. The display
// order of the system roles is not known to the database, so the whole list is read, sorted here
// and only then cut to the page. Total counts the matching roles, while Authed counts all of the
// member's rows in members_roles, whatever the search or the role's scope.
Result<domain::CheckedGlobalRolePage> MembersRolesDBRepository::memberGlobalRoles(const Context& ctx,
                                                                                  std::string_view memberType,
                                                                                  const std::string& memberId,
                                                                                  const std::string& search, int page,
                                                                                  int pageSize) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string from = " FROM roles " + MemberJoin("LEFT JOIN", memberType, memberId, binds);
  from += PlatformWhere(search, binds);
  // The count and the row query share one Binds. That works because the page is cut in memory and
  // the row query therefore adds no values of its own.
  auto total = roledb::Count(*s, "SELECT COUNT(*)" + from, binds);
  if (!total) return std::unexpected(total.error());
  // A role without a binding has a NULL members_roles.id, which COALESCE turns into the 0 that
  // marks it as not held. The name breaks ties between roles created at the same moment.
  auto rows = ReadChecked(*s,
                          "SELECT " + roledb::kRoleColumns + ", COALESCE(members_roles.id, 0) AS authorized_id" + from +
                              " ORDER BY roles.created_at DESC, roles.name",
                          binds);
  if (!rows) return std::unexpected(rows.error());

  // This statement has only two values, so it cannot reuse the Binds of the list above.
  Binds authedBinds;
  std::string type = authedBinds.Add(std::string(memberType));
  std::string id = authedBinds.Add(memberId);
  auto authed = roledb::Count(
      *s, "SELECT COUNT(*) FROM members_roles WHERE member_type = " + type + " AND member_id = " + id, authedBinds);
  if (!authed) return std::unexpected(authed.error());

  // System roles first, in the platform display order; custom roles after
  // them, in the query's order.
  std::stable_sort(rows->begin(), rows->end(),
                   [](const domain::CheckedGlobalRole& a, const domain::CheckedGlobalRole& b) {
                     // Two custom roles compare as equal, and the stable sort then keeps the
                     // query's order. Say the query gives a custom role X, then the second and the
                     // first system role: the result is first, second, X.
                     bool ai = a.Role->Type == domain::kRoleTypeInternal;
                     bool bi = b.Role->Type == domain::kRoleTypeInternal;
                     if (ai != bi) return ai;
                     if (!ai) return false;
                     // A system role that is missing from this list is found at end(), so it comes
                     // after the listed ones but still before the custom roles.
                     const auto& order = domain::internalPlatformRoles;
                     return std::find(order.begin(), order.end(), a.Role->Name) <
                            std::find(order.begin(), order.end(), b.Role->Name);
                   });

  domain::CheckedGlobalRolePage out;
  out.Total = *total;
  // Page 1 with size -1 asks for the whole list and is answered before any window is computed.
  if (page == 1 && pageSize == -1) {
    out.Roles = std::move(*rows);
    out.Authed = *authed;
    return out;
  }
  // With a total of 5, an offset of 10 returns just the total, with no roles and Authed left at
  // its default. An offset of 5 is not above the total, so it goes on to Cut and still gets
  // Authed.
  roledb::Window w = roledb::PageWindow(page, pageSize);
  // Beyond the last row: nothing, and no count of the member's bindings.
  if (*total == 0 || w.offset > *total) return out;
  out.Roles = roledb::Cut(*rows, w);
  out.Authed = *authed;
  return out;
}

// Lists only roles the member holds, as the inner join drops the others. The order is the
// database's own here, so the page is cut in SQL and not in memory as in memberGlobalRoles.
Result<domain::CheckedGlobalRolePage> MembersRolesDBRepository::memberAuthorizedGlobalRoles(
    const Context& ctx, std::string_view memberType, const std::string& memberId, const std::string& search, int page,
    int pageSize) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string from = " FROM roles " + MemberJoin("JOIN", memberType, memberId, binds);
  from += PlatformWhere(search, binds);
  // Must run before LimitClause adds its values to the same Binds, because the text of the count
  // has no placeholders for them. The other lists paged in SQL keep this order too.
  auto total = roledb::Count(*s, "SELECT COUNT(*)" + from, binds);
  if (!total) return std::unexpected(total.error());
  // Binding order, so that pages follow one another.
  std::string query = "SELECT " + roledb::kRoleColumns + ", members_roles.id AS authorized_id" + from +
                      " ORDER BY members_roles.id" + roledb::LimitClause(roledb::PageWindow(page, pageSize), binds);
  auto rows = ReadChecked(*s, query, binds);
  if (!rows) return std::unexpected(rows.error());
  domain::CheckedGlobalRolePage out;
  out.Roles = std::move(*rows);
  out.Total = *total;
  // Every listed role is a held one, so both figures are the same. Authed therefore follows the
  // search here, unlike in memberGlobalRoles.
  out.Authed = *total;
  return out;
}

// This method and the next three only fix the member type and choose between all platform roles
// and the held ones. The role type they receive is not passed on, so it does not narrow the list.
Result<domain::CheckedGlobalRolePage> MembersRolesDBRepository::ListGroupAuthorizedGlobalRoles(
    const Context& ctx, const std::string& groupId, const std::string& search, const std::string& /*roleType*/,
    int page, int pageSize) {
  return memberAuthorizedGlobalRoles(ctx, domain::kMemberTypeGroup, groupId, search, page, pageSize);
}

Result<domain::CheckedGlobalRolePage> MembersRolesDBRepository::ListGroupGlobalRoles(const Context& ctx,
                                                                                     const std::string& groupId,
                                                                                     const std::string& search,
                                                                                     const std::string& /*roleType*/,
                                                                                     int page, int pageSize) {
  return memberGlobalRoles(ctx, domain::kMemberTypeGroup, groupId, search, page, pageSize);
}

Result<domain::CheckedGlobalRolePage> MembersRolesDBRepository::ListUserAuthorizedGlobalRoles(
    const Context& ctx, const std::string& userId, const std::string& search, const std::string& /*roleType*/,
    int page, int pageSize) {
  return memberAuthorizedGlobalRoles(ctx, domain::kMemberTypeUser, userId, search, page, pageSize);
}

Result<domain::CheckedGlobalRolePage> MembersRolesDBRepository::ListUserGlobalRoles(const Context& ctx,
                                                                                    const std::string& userId,
                                                                                    const std::string& search,
                                                                                    const std::string& /*roleType*/,
                                                                                    int page, int pageSize) {
  return memberGlobalRoles(ctx, domain::kMemberTypeUser, userId, search, page, pageSize);
}

// Gives the group's platform bindings as subjects, in the order of their binding ids. The window
// comes as offset and limit instead of a page number, and the search applies to the role's name.
Result<domain::RoleSubjectPage> MembersRolesDBRepository::ListGroupGlobalSubjects(const Context& ctx,
                                                                                  const std::string& groupId,
                                                                                  const std::string& search,
                                                                                  int offset, int limit) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string from = " FROM roles " + MemberJoin("JOIN", domain::kMemberTypeGroup, groupId, binds);
  from += PlatformWhere(search, binds);
  auto total = roledb::Count(*s, "SELECT COUNT(*)" + from, binds);
  if (!total) return std::unexpected(total.error());
  std::string query = "SELECT " + roledb::kRoleColumns + kSubjectColumns + from + " ORDER BY members_roles.id" +
                      roledb::LimitClause(roledb::OffsetWindow(offset, limit), binds);
  auto rows = ReadSubjects(*s, query, binds);
  if (!rows) return std::unexpected(rows.error());
  return domain::RoleSubjectPage{std::move(*rows), *total};
}

// Reads members_roles without joining roles, so an unknown role gives an empty page with total 0
// and no error, and the role's scope is not checked. Users and groups come mixed, by binding id,
// and the search applies to the member's name.
Result<domain::MembersRolesPage> MembersRolesDBRepository::ListMembersByRole(const Context& ctx,
                                                                             const std::string& role,
                                                                             const std::string& search, int page,
                                                                             int pageSize) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  // Shared by the count and the page query. The columns need no table prefix because only one
  // table is read.
  std::string where = " WHERE role_name = " + binds.Add(role);
  if (!search.empty()) where += " AND member_name LIKE " + binds.Add(ContainsPattern(search));
  auto total = roledb::Count(*s, "SELECT COUNT(*) FROM members_roles" + where, binds);
  if (!total) return std::unexpected(total.error());
  std::string query =
      "SELECT id, member_id, member_name, member_type, role_name, created_at, updated_at FROM members_roles" + where +
      " ORDER BY id" + roledb::LimitClause(roledb::PageWindow(page, pageSize), binds);
  domain::MembersRolesPage out;
  out.Total = *total;
  domain::MembersRoles row;
  // The id is received in a local of its own and moved into the row once the row is complete; the
  // remaining columns go straight into row, in the order of the select.
  long long id = 0;
  auto r = roledb::Select(
      *s, query, binds,
      [&](soci::statement& st) {
        st.exchange(soci::into(id));
        st.exchange(soci::into(row.MemberId));
        st.exchange(soci::into(row.MemberName));
        st.exchange(soci::into(row.MemberType));
        st.exchange(soci::into(row.RoleName));
        st.exchange(soci::into(row.CreatedAt));
        st.exchange(soci::into(row.UpdatedAt));
      },
      [&] {
        // row is reused for the whole result, so it is emptied to keep one member's values out of
        // the next.
        row = domain::MembersRoles{};
        id = 0;
      },
      [&] {
        row.Id = id;
        out.Members.push_back(row);
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Lists who holds one role. The search applies to the member's name here, which is why
// PlatformWhere, whose search is on the role's name, is not used. A role outside the platform
// scope gives total 0 even if it has bindings.
Result<domain::RoleSubjectPage> MembersRolesDBRepository::ListRoleGlobalSubjects(const Context& ctx,
                                                                                 const std::string& roleName,
                                                                                 int offset, int limit,
                                                                                 const std::string& search) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string from =
      " FROM roles JOIN members_roles ON roles.name = members_roles.role_name AND roles.name = " + binds.Add(roleName);
  from += " WHERE roles.auth_scope IN (" + binds.Add(std::string(domain::kAuthScopePlatform)) + ")";
  if (!search.empty()) from += " AND members_roles.member_name LIKE " + binds.Add(ContainsPattern(search));
  auto total = roledb::Count(*s, "SELECT COUNT(*)" + from, binds);
  if (!total) return std::unexpected(total.error());
  std::string query = "SELECT " + roledb::kRoleColumns + kSubjectColumns + from + " ORDER BY members_roles.id" +
                      roledb::LimitClause(roledb::OffsetWindow(offset, limit), binds);
  auto rows = ReadSubjects(*s, query, binds);
  if (!rows) return std::unexpected(rows.error());
  return domain::RoleSubjectPage{std::move(*rows), *total};
}

// Lists the platform bindings that reach a user directly or through the given groups. A role bound
// both to the user and to one of the groups appears twice, since the subject columns of the two
// rows differ.
Result<domain::RoleSubjectPage> MembersRolesDBRepository::ListUserGlobalSubjects(const Context& ctx,
                                                                                 const std::string& userId,
                                                                                 const std::vector<std::string>& groups,
                                                                                 const std::string& search, int offset,
                                                                                 int limit) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  // The user's own bindings, then those of its groups; the union drops rows
  // that are equal in every column.
  std::string subjects = "SELECT " + roledb::kRoleColumns + kSubjectColumns + " FROM roles " +
                         MemberJoin("JOIN", domain::kMemberTypeUser, userId, binds);
  subjects += PlatformWhere(search, binds);
  // Without groups the second half is left out altogether, as an empty list in IN () is not valid
  // SQL on either engine.
  if (!groups.empty()) {
    std::string type = binds.Add(std::string(domain::kMemberTypeGroup));
    // AddList binds the group ids and gives the text for the IN list. The search is then bound a
    // second time, because each half of the union has its own WHERE clause.
    std::string ids = binds.AddList(groups);
    subjects += " UNION SELECT " + roledb::kRoleColumns + kSubjectColumns +
                " FROM roles JOIN members_roles ON roles.name = members_roles.role_name AND members_roles.member_type = " +
                type + " AND members_roles.member_id IN (" + ids + ")" + PlatformWhere(search, binds);
  }
  // Counts the rows of the finished union, not of its halves, so rows dropped as equal are not
  // counted and the total fits the pages below.
  auto total = roledb::Count(*s, "SELECT COUNT(*) FROM (" + subjects + ") AS a", binds);
  if (!total) return std::unexpected(total.error());
  // A fixed order so that pages follow one another.
  std::string query = "SELECT " + kDerivedSubjectColumns + " FROM (" + subjects + ") AS a" +
                      " ORDER BY a.name, a.subject_type, a.subject_id, a.subject_name" +
                      roledb::LimitClause(roledb::OffsetWindow(offset, limit), binds);
  auto rows = ReadSubjects(*s, query, binds);
  if (!rows) return std::unexpected(rows.error());
  return domain::RoleSubjectPage{std::move(*rows), *total};
}

// Adds and removes bindings in one transaction, so an error in any step leaves the member's roles
// as they were. The additions come first: a role named in both lists is therefore gone at the end.
// The member is identified by type and id; the name is only stored with new rows.
Result<void> MembersRolesDBRepository::updateGlobalRoles(const Context& ctx, std::string_view memberType,
                                                         const std::string& memberId, const std::string& memberName,
                                                         const std::vector<std::string>& addRoles,
                                                         const std::vector<std::string>& removeRoles) {
  // Nothing to change counts as success and opens no transaction.
  if (addRoles.empty() && removeRoles.empty()) return Ok();
  const std::string type(memberType);
  // Each role once, in the order first named.
  std::vector<std::string> adds;
  // Given A, B, A this leaves A, B, so the insert below does not carry the same binding twice. The
  // search is linear, which keeps the order without a second container.
  for (const auto& role : addRoles) {
    if (std::find(adds.begin(), adds.end(), role) == adds.end()) adds.push_back(role);
  }
  // Taken once before the transaction, so all new rows share one time and have equal created_at
  // and updated_at, even if the lambda is run again.
  types::Time now = types::Time::Now();
  // The lambda builds its Binds and texts afresh and changes nothing outside itself, so a repeated
  // run starts from the same state.
  return db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    // Only platform roles are bound here. The roles stay locked against a
    // delete until the new bindings are committed.
    auto scopes = roledb::LockRoles(tx, adds);
    if (!scopes) return std::unexpected(scopes.error());
    for (const auto& role : adds) {
      // LockRoles returns the scope of each role by name, and a role absent from the result does
      // not exist. All roles are checked before the first insert, and the first bad one in the
      // given order decides the error.
      auto it = scopes->find(role);
      if (it == scopes->end()) return Fail(domain::ErrRoleNotExists());
      if (it->second != domain::kAuthScopePlatform) return Fail(gofmt::Sprintf("%s is not a platform roleName", role));
    }
    // Skipped when roles are only removed, because VALUES without any row is not valid SQL.
    if (!adds.empty()) {
      Binds binds;
      std::string rows;
      for (const auto& role : adds) {
        // Builds one group of six values for each role, so two roles give "(...), (...)" with
        // twelve values. The order must match the column list of the INSERT; adding each value in
        // a statement of its own keeps it fixed.
        rows += rows.empty() ? "(" : ", (";
        rows += binds.Add(memberId) + ", ";
        rows += binds.Add(memberName) + ", ";
        rows += binds.Add(type) + ", ";
        rows += binds.Add(role) + ", ";
        rows += binds.Add(now) + ", ";
        rows += binds.Add(now) + ")";
      }
      // A role the member already holds stays one binding (the table's
      // unique key), also when two grants race.
      auto r = roledb::Change(
          tx,
          "INSERT INTO members_roles (member_id, member_name, member_type, role_name, created_at, updated_at) VALUES " +
              rows + roledb::IgnoreDuplicateBinding(tx.dialect()),
          binds);
      if (!r) return std::unexpected(r.error());
    }
    // Each role gets its own DELETE. The roles are not checked beforehand: removing one the member
    // does not hold matches no row and is not an error.
    for (const auto& role : removeRoles) {
      Binds binds;
      std::string id = binds.Add(memberId);
      std::string t = binds.Add(type);
      std::string name = binds.Add(role);
      auto r = roledb::Change(
          tx, "DELETE FROM members_roles WHERE member_id = " + id + " AND member_type = " + t + " AND role_name = " + name,
          binds);
      if (!r) return std::unexpected(r.error());
    }
    return Ok();
  });
}

namespace {

// One member's rows of a binding table, locked, with the rest of their key:
// the role, and the node where the table has one (0 where not).
struct KeyedRow {
  long long id = 0;
  std::string name;
  std::string role;
  long long node = 0;
};

// table and nodeColumn become part of the SQL text, so they must be fixed names from this code;
// only the type and the id are bound. FOR UPDATE keeps the rows locked until the transaction ends.
// The order by id gives concurrent calls the same locking order and makes RenameIn keep the oldest
// id of repeated rows.
Result<std::vector<KeyedRow>> LockMemberRows(db::Session& tx, const std::string& table, const std::string& nodeColumn,
                                             const std::string& memberType, const std::string& memberId) {
  Binds binds;
  std::string text = "SELECT id, member_name, role_name, " + nodeColumn + " FROM " + table +
                     " WHERE member_type = " + binds.Add(memberType);
  text += " AND member_id = " + binds.Add(memberId) + " ORDER BY id FOR UPDATE";
  std::vector<KeyedRow> out;
  KeyedRow row;
  auto r = roledb::Select(
      tx, text, binds,
      [&](soci::statement& st) {
        st.exchange(soci::into(row.id));
        st.exchange(soci::into(row.name));
        st.exchange(soci::into(row.role));
        st.exchange(soci::into(row.node));
      },
      [&] { row = KeyedRow{}; }, [&] { out.push_back(row); });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Gives the member's rows of one binding table the name `name`, and the
// number of rows changed or removed. Rows of other members under that name
// go: they are left over from a member that no longer has it, and must not
// pass to this one. Of the member's own rows one per role (and node) stays.
Result<int64_t> RenameIn(db::Session& tx, const std::string& table, const std::string& nodeColumn,
                         const std::string& memberType, const std::string& memberId, const std::string& name) {
  Binds binds;
  // Comes before the renaming, so that no other member's row still occupies the new name when this
  // member's rows take it.
  std::string stale = "DELETE FROM " + table + " WHERE member_type = " + binds.Add(memberType);
  stale += " AND member_name = " + binds.Add(name) + " AND member_id <> " + binds.Add(memberId);
  auto removed = roledb::Change(tx, stale, binds);
  if (!removed) return std::unexpected(removed.error());
  // Starts with the rows just deleted; the repeats and the renamed rows are added to it below.
  int64_t changed = *removed;

  auto rows = LockMemberRows(tx, table, nodeColumn, memberType, memberId);
  if (!rows) return std::unexpected(rows.error());
  // Holds the role and node pairs already seen; emplace reports false for a pair met before. Say
  // the new name is "anna" and the rows are 3 (Admin, "ann"), 5 (Admin, "anna") and 8 (Viewer,
  // "ann"), all with node 0. Row 3 stays and is renamed, 5 repeats the pair of 3 and is deleted, 8
  // is renamed, so 3 is added to the result.
  std::set<std::pair<std::string, long long>> kept;
  std::vector<long long> repeated, renamed;
  for (const auto& row : *rows) {
    if (!kept.emplace(row.role, row.node).second) {
      repeated.push_back(row.id);
    } else if (row.name != name) {
      renamed.push_back(row.id);
    }
  }
  // Repeats go first, so that no renamed row meets a twin under the new name.
  for (long long id : repeated) {
    Binds b;
    auto n = roledb::Change(tx, "DELETE FROM " + table + " WHERE id = " + b.Add(id), b);
    if (!n) return std::unexpected(n.error());
    changed += *n;
  }
  // The time is reduced to whole milliseconds and is the same for every row renamed in this table.
  const types::Time now = types::Time::NewTimeMS(types::Time::Now().UnixMS());
  for (long long id : renamed) {
    Binds b;
    std::string text = "UPDATE " + table + " SET member_name = " + b.Add(name);
    text += ", updated_at = " + b.Add(now);
    text += " WHERE id = " + b.Add(id);
    auto n = roledb::Change(tx, text, b);
    if (!n) return std::unexpected(n.error());
    changed += *n;
  }
  return changed;
}

}  // namespace

// Brings the stored name of a member up to date in both binding tables. The type and the id say
// who it is, memberName is the new name. One transaction covers both tables, so they cannot end up
// with different names for the member.
Result<domain::MemberBindingCounts> MembersRolesDBRepository::RenameMemberBindings(const Context& ctx,
                                                                                   const std::string& memberType,
                                                                                   const std::string& memberId,
                                                                                   const std::string& memberName) {
  domain::MemberBindingCounts out;
  // With an empty id the look-up would match every binding of this type that has no id yet, and
  // would give all of them one name.
  if (memberId.empty()) return out;  // no member to follow
  auto r = db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    // members_roles has no node column, so the literal 0 is selected in its place and the rows are
    // told apart by role alone.
    auto platform = RenameIn(tx, "members_roles", "0", memberType, memberId, memberName);
    if (!platform) return std::unexpected(platform.error());
    auto folders = RenameIn(tx, "members_roles_folders", "folder_id", memberType, memberId, memberName);
    if (!folders) return std::unexpected(folders.error());
    // Set only after both tables have succeeded, and assigned instead of added, so a repeated run
    // does not count twice.
    out.Platform = *platform;
    out.Folders = *folders;
    return Ok();
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Removes a member from both binding tables in one transaction and returns the rows deleted in
// each. Either the id or the name may be empty; if both are, nothing is deleted and both counts
// are 0.
Result<domain::MemberBindingCounts> MembersRolesDBRepository::DeleteMemberBindings(const Context& ctx,
                                                                                   const std::string& memberType,
                                                                                   const std::string& memberId,
                                                                                   const std::string& memberName) {
  domain::MemberBindingCounts out;
  auto r = db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    // The same deletion is applied to each table. The table name becomes part of the SQL text, so
    // only fixed names may be passed.
    auto remove = [&](const char* table) -> Result<int64_t> {
      Binds binds;
      std::vector<std::string> member;
      // An empty id or name names nobody. By name only the rows whose id the
      // back-fill has not set yet: a row carrying another id belongs to
      // another member, whatever its name.
      if (!memberId.empty()) member.push_back("member_id = " + binds.Add(memberId));
      if (!memberName.empty()) member.push_back("(member_id = '' AND member_name = " + binds.Add(memberName) + ")");
      // Without this return there would be no condition for front() below to read; zero rows is
      // the answer for a member that is not named at all.
      if (member.empty()) return int64_t{0};
      std::string text = std::string("DELETE FROM ") + table + " WHERE member_type = " + binds.Add(memberType);
      // With both given, the text reads AND (member_id = ... OR (member_id = '' AND member_name =
      // ...)). The outer parentheses are needed because AND binds tighter than OR: without them
      // the second condition would delete rows of any member type. With a single condition front()
      // and back() are the same element, hence the check of the size.
      text += " AND (" + member.front() + (member.size() > 1 ? " OR " + member.back() : std::string()) + ")";
      return roledb::Change(tx, text, binds);
    };
    auto platform = remove("members_roles");
    if (!platform) return std::unexpected(platform.error());
    auto folders = remove("members_roles_folders");
    if (!folders) return std::unexpected(folders.error());
    // The counts are stored only when both deletions have gone through, and replace those of an
    // earlier run.
    out.Platform = *platform;
    out.Folders = *folders;
    return Ok();
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Fixes the member type to group. Added roles are stored under groupName, while removals go by
// groupId alone, so an outdated name does not keep a role from being removed.
Result<void> MembersRolesDBRepository::UpdateGroupGlobalRoles(const Context& ctx, const std::string& groupId,
                                                              const std::string& groupName,
                                                              const std::vector<std::string>& addRoles,
                                                              const std::vector<std::string>& removeRoles) {
  return updateGlobalRoles(ctx, domain::kMemberTypeGroup, groupId, groupName, addRoles, removeRoles);
}

// Same as for groups, with the user type. A user and a group that share an id do not touch each
// other's bindings, as the type is part of every condition.
Result<void> MembersRolesDBRepository::UpdateUserGlobalRoles(const Context& ctx, const std::string& userId,
                                                             const std::string& username,
                                                             const std::vector<std::string>& addRoles,
                                                             const std::vector<std::string>& removeRoles) {
  return updateGlobalRoles(ctx, domain::kMemberTypeUser, userId, username, addRoles, removeRoles);
}

}  // namespace orvane::repository
