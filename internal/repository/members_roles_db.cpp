#include "internal/repository/members_roles_db.h"

#include <algorithm>

#include "internal/infra/db/soci_types.h"
#include "internal/repository/role_db.h"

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
        role = domain::Role{};
        id.clear();
        type.clear();
        name.clear();
      },
      [&] {
        domain::RoleSubject subject;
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
  std::string type = binds.Add(std::string(memberType));
  std::string id = binds.Add(memberId);
  return std::string(join) + " members_roles ON roles.name = members_roles.role_name AND members_roles.member_type = " +
         type + " AND members_roles.member_id = " + id;
}

// " WHERE roles.auth_scope IN (platform)" and, with a search text, the
// escaped match on the role's name.
std::string PlatformWhere(const std::string& search, Binds& binds) {
  std::string out = " WHERE roles.auth_scope IN (" + binds.Add(std::string(domain::kAuthScopePlatform)) + ")";
  if (!search.empty()) out += " AND roles.name LIKE " + binds.Add(roledb::EscapedLike(search));
  return out;
}

}  // namespace

Result<bool> MembersRolesDBRepository::CheckMemberExist(const Context& ctx, const std::string& roleName) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  auto n = roledb::Count(*s, "SELECT COUNT(*) FROM members_roles WHERE role_name = " + binds.Add(roleName), binds);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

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

Result<domain::MemberCount> MembersRolesDBRepository::GetMemberCountByRoleName(const Context& ctx,
                                                                               const std::string& roleName) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto count = [&](std::string_view memberType) {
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

Result<std::vector<domain::RoleSubject>> MembersRolesDBRepository::ListAllMembersGlobalRoles(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string query = "SELECT " + roledb::kRoleColumns + kSubjectColumns +
                      " FROM roles JOIN members_roles ON roles.name = members_roles.role_name" + PlatformWhere("", binds);
  return ReadSubjects(*s, query, binds);
}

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
  auto total = roledb::Count(*s, "SELECT COUNT(*)" + from, binds);
  if (!total) return std::unexpected(total.error());
  auto rows = ReadChecked(*s,
                          "SELECT " + roledb::kRoleColumns + ", COALESCE(members_roles.id, 0) AS authorized_id" + from +
                              " ORDER BY roles.created_at DESC, roles.name",
                          binds);
  if (!rows) return std::unexpected(rows.error());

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
                     bool ai = a.Role->Type == domain::kRoleTypeInternal;
                     bool bi = b.Role->Type == domain::kRoleTypeInternal;
                     if (ai != bi) return ai;
                     if (!ai) return false;
                     const auto& order = domain::internalPlatformRoles;
                     return std::find(order.begin(), order.end(), a.Role->Name) <
                            std::find(order.begin(), order.end(), b.Role->Name);
                   });

  domain::CheckedGlobalRolePage out;
  out.Total = *total;
  if (page == 1 && pageSize == -1) {
    out.Roles = std::move(*rows);
    out.Authed = *authed;
    return out;
  }
  roledb::Window w = roledb::PageWindow(page, pageSize);
  // Beyond the last row: nothing, and no count of the member's bindings.
  if (*total == 0 || w.offset > *total) return out;
  out.Roles = roledb::Cut(*rows, w);
  out.Authed = *authed;
  return out;
}

Result<domain::CheckedGlobalRolePage> MembersRolesDBRepository::memberAuthorizedGlobalRoles(
    const Context& ctx, std::string_view memberType, const std::string& memberId, const std::string& search, int page,
    int pageSize) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string from = " FROM roles " + MemberJoin("JOIN", memberType, memberId, binds);
  from += PlatformWhere(search, binds);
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
  out.Authed = *total;
  return out;
}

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

Result<domain::MembersRolesPage> MembersRolesDBRepository::ListMembersByRole(const Context& ctx,
                                                                             const std::string& role,
                                                                             const std::string& search, int page,
                                                                             int pageSize) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string where = " WHERE role_name = " + binds.Add(role);
  if (!search.empty()) where += " AND member_name LIKE " + binds.Add(roledb::PlainLike(search));
  auto total = roledb::Count(*s, "SELECT COUNT(*) FROM members_roles" + where, binds);
  if (!total) return std::unexpected(total.error());
  std::string query =
      "SELECT id, member_id, member_name, member_type, role_name, created_at, updated_at FROM members_roles" + where +
      " ORDER BY id" + roledb::LimitClause(roledb::PageWindow(page, pageSize), binds);
  domain::MembersRolesPage out;
  out.Total = *total;
  domain::MembersRoles row;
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
  if (!search.empty()) from += " AND members_roles.member_name LIKE " + binds.Add(roledb::EscapedLike(search));
  auto total = roledb::Count(*s, "SELECT COUNT(*)" + from, binds);
  if (!total) return std::unexpected(total.error());
  std::string query = "SELECT " + roledb::kRoleColumns + kSubjectColumns + from + " ORDER BY members_roles.id" +
                      roledb::LimitClause(roledb::OffsetWindow(offset, limit), binds);
  auto rows = ReadSubjects(*s, query, binds);
  if (!rows) return std::unexpected(rows.error());
  return domain::RoleSubjectPage{std::move(*rows), *total};
}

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
  if (!groups.empty()) {
    std::string type = binds.Add(std::string(domain::kMemberTypeGroup));
    std::string ids = binds.AddList(groups);
    subjects += " UNION SELECT " + roledb::kRoleColumns + kSubjectColumns +
                " FROM roles JOIN members_roles ON roles.name = members_roles.role_name AND members_roles.member_type = " +
                type + " AND members_roles.member_id IN (" + ids + ")" + PlatformWhere(search, binds);
  }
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

Result<void> MembersRolesDBRepository::updateGlobalRoles(const Context& ctx, std::string_view memberType,
                                                         const std::string& memberId, const std::string& memberName,
                                                         const std::vector<std::string>& addRoles,
                                                         const std::vector<std::string>& removeRoles) {
  if (addRoles.empty() && removeRoles.empty()) return Ok();
  const std::string type(memberType);
  types::Time now = types::Time::Now();
  return db_->Transaction(ctx, [&](db::Session& tx) -> Result<void> {
    if (!addRoles.empty()) {
      Binds binds;
      std::string rows;
      for (const auto& role : addRoles) {
        rows += rows.empty() ? "(" : ", (";
        rows += binds.Add(memberId) + ", ";
        rows += binds.Add(memberName) + ", ";
        rows += binds.Add(type) + ", ";
        rows += binds.Add(role) + ", ";
        rows += binds.Add(now) + ", ";
        rows += binds.Add(now) + ")";
      }
      auto r = roledb::Change(
          tx,
          "INSERT INTO members_roles (member_id, member_name, member_type, role_name, created_at, updated_at) VALUES " +
              rows,
          binds);
      if (!r) return std::unexpected(r.error());
    }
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

Result<void> MembersRolesDBRepository::UpdateGroupGlobalRoles(const Context& ctx, const std::string& groupId,
                                                              const std::string& groupName,
                                                              const std::vector<std::string>& addRoles,
                                                              const std::vector<std::string>& removeRoles) {
  return updateGlobalRoles(ctx, domain::kMemberTypeGroup, groupId, groupName, addRoles, removeRoles);
}

Result<void> MembersRolesDBRepository::UpdateUserGlobalRoles(const Context& ctx, const std::string& userId,
                                                             const std::string& username,
                                                             const std::vector<std::string>& addRoles,
                                                             const std::vector<std::string>& removeRoles) {
  return updateGlobalRoles(ctx, domain::kMemberTypeUser, userId, username, addRoles, removeRoles);
}

}  // namespace orvane::repository
