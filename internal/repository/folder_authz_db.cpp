/*
 * Stores which member holds which role on which folder or workspace, and answers questions about
 * those bindings and about the resources of a workspace. Granting, revoking and swapping a role
 * run in a retrying transaction that locks the node first and, where a role is granted, the role
 * rows too; the other methods use a plain session. Queries are built as text together with the
 * `Binds` that hold their values, and both go to the roledb helpers, which hand rows back through
 * callbacks. Bindings inherited from ancestors are found by joining the closure table folder_tree.
 */
#include "internal/repository/folder_authz_db.h"

#include <algorithm>
#include <optional>
#include <set>

#include "internal/domain/lookup_tables.h"
#include "internal/infra/db/soci_types.h"
#include "internal/repository/db_time.h"
#include "internal/repository/node_lock.h"
#include "internal/repository/role_db.h"
#include "internal/repository/like_pattern.h"

namespace orvane::repository {
namespace {

using domain::Folder;
using domain::Member;
using domain::MemberRoleFolder;
using domain::WorkspaceResource;
using roledb::Binds;

// The columns of a binding, qualified, in the order BindingRow reads them.
const std::string kBindingColumns =
    "members_roles_folders.id, members_roles_folders.member_id, members_roles_folders.member_name, "
    "members_roles_folders.member_type, members_roles_folders.role_name, members_roles_folders.folder_id, "
    "members_roles_folders.created_at, members_roles_folders.updated_at";

// InsertBinding appends the dialect's clause for duplicates to this text, so it must stay open at
// the end.
const std::string kInsertBinding =
    "INSERT INTO members_roles_folders (member_id, member_name, member_type, role_name, folder_id, created_at, "
    "updated_at) VALUES (:member_id, :member_name, :member_type, :role_name, :folder_id, :created_at, :updated_at)";

// One member's binding of one role on one node.
const std::string kDeleteBinding =
    "DELETE FROM members_roles_folders WHERE member_name = :member_name AND member_type = :member_type AND "
    "role_name = :role_name AND folder_id = :folder_id";

// The node's own bindings and those of every ancestor: the closure rows of
// the node reach its self row and each of its ancestors.
const std::string kAncestorBindings =
    " FROM folder_tree JOIN members_roles_folders AS m ON m.folder_id = folder_tree.ancestor_id";

// A NULL quota reads as the empty text.
const std::string kWorkspaceResourceColumns =
    "id, resource_name, workspace_id, resource_type, qproduct, resource_scope, COALESCE(quota_hard, '') AS quota_hard, "
    "created_at, updated_at";


// The row variables of one binding; Reset clears them between rows so that a
// NULL column reads as the zero value instead of the previous row's.
struct BindingRow {
  long long id = 0;
  std::string member_id, member_name, member_type, role_name;
  long long folder_id = 0;
  // A NULL time leaves the optional empty, and Take turns that into the zero time.
  std::optional<types::Time> created_at, updated_at;

  // Registers the fields as targets by reference, so the BindingRow must stay in place and outlive
  // the statement. Targets are matched to columns by position: the order here must be that of
  // kBindingColumns, and a caller that selects more columns registers theirs afterwards, as
  // ListMembersFoldersByRole does.
  void Into(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(member_id));
    st.exchange(soci::into(member_name));
    st.exchange(soci::into(member_type));
    st.exchange(soci::into(role_name));
    st.exchange(soci::into(folder_id));
    st.exchange(soci::into(created_at));
    st.exchange(soci::into(updated_at));
  }
  // Assigns into the same object, so the references the statement holds stay valid.
  void Reset() { *this = BindingRow{}; }
  // Copies instead of moving, because the fields are still the targets of the next fetch.
  MemberRoleFolder Take() const {
    return MemberRoleFolder{.Id = id,
                            .MemberId = member_id,
                            .MemberName = member_name,
                            .MemberType = member_type,
                            .RoleName = role_name,
                            .FolderId = folder_id,
                            .CreatedAt = created_at.value_or(types::Time{}),
                            .UpdatedAt = updated_at.value_or(types::Time{})};
  }
};

// `text` must select exactly kBindingColumns, and `binds` must hold the values for its
// placeholders. A query without matches gives an empty vector, not an error.
Result<std::vector<MemberRoleFolder>> ReadBindings(db::Session& s, const std::string& text, Binds& binds) {
  std::vector<MemberRoleFolder> out;
  BindingRow row;
  auto r = roledb::Select(
      s, text, binds, [&](soci::statement& st) { row.Into(st); }, [&] { row.Reset(); },
      [&] { out.push_back(row.Take()); });
  if (!r) return std::unexpected(r.error());
  return out;
}

// The node with this id, or ErrFolderOrWorkspaceNotFound.
Result<Folder> FindNode(db::Session& s, int64_t id) {
  Binds binds;
  std::string text = "SELECT id, name, is_workspace, alias, created_at, updated_at FROM folders WHERE id = " +
                     binds.Add(static_cast<long long>(id)) + roledb::LimitClause({0, 1}, binds);
  std::optional<Folder> found;
  long long fid = 0;
  int isWorkspace = 0;
  std::string name, alias;
  std::optional<types::Time> created, updated;
  // No reset callback is passed: the condition on the id and the limit of one row leave no earlier
  // row whose values could show through.
  auto r = roledb::Select(
      s, text, binds,
      [&](soci::statement& st) {
        st.exchange(soci::into(fid));
        st.exchange(soci::into(name));
        st.exchange(soci::into(isWorkspace));
        st.exchange(soci::into(alias));
        st.exchange(soci::into(created));
        st.exchange(soci::into(updated));
      },
      nullptr,
      [&] {
        found = Folder{.Id = fid,
                       .Name = name,
                       .IsWorkspace = isWorkspace,
                       .Alias = alias,
                       .CreatedAt = created.value_or(types::Time{}),
                       .UpdatedAt = updated.value_or(types::Time{})};
      });
  if (!r) return std::unexpected(r.error());
  // The query itself succeeded here, so an empty `found` means that no node has this id, as
  // opposed to a failed read, which returned above.
  if (!found) return Fail(domain::ErrFolderOrWorkspaceNotFound());
  return std::move(*found);
}

// The node locked for the rest of the transaction (LockNode), then read
// whole; ErrFolderOrWorkspaceNotFound when there is none.
Result<Folder> LockAndReadNode(db::Session& s, int64_t id) {
  // Lock first, read second: the other way round, the node could be changed or deleted between the
  // two steps, and the caller would get an outdated record.
  auto locked = LockNode(s, id);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return Fail(domain::ErrFolderOrWorkspaceNotFound());
  return FindNode(s, id);
}

// Inserts the binding; one the table's unique key already holds (the same
// member, role and node) stays as it is.
Result<void> InsertBinding(db::Session& s, const MemberRoleFolder& b) {
  // One clock reading serves both columns, so a new binding starts with equal created_at and
  // updated_at. The id and times inside `b` are ignored.
  types::Time now = NowMS();
  // int64_t is `long` on some platforms; ids are passed to the database as long long throughout.
  long long folderId = b.FolderId;
  return s.Exec(kInsertBinding + roledb::IgnoreDuplicateBinding(s.dialect()), b.MemberId, b.MemberName, b.MemberType,
                b.RoleName, folderId, now, now);
}

// "(name, type) IN ((:a, :b), ...)" over a non-empty member list.
std::string MemberIn(const std::string& nameColumn, const std::string& typeColumn, const std::vector<Member>& members,
                     Binds& binds) {
  // Compares name and type as a pair, so a user "ops" does not match a binding of the group "ops".
  // The column is the caller's choice: HasWorkspacePermission puts ids into MemberName and passes
  // the member_id column. Both callers return early on an empty list, which would give "IN ()".
  std::string out = "(" + nameColumn + ", " + typeColumn + ") IN (";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    // The two Adds stand in separate statements, so the name's value is recorded before the
    // type's, in the order of the placeholders.
    out += "(" + binds.Add(members[i].MemberName);
    out += ", " + binds.Add(members[i].MemberType) + ")";
  }
  return out + ")";
}

// " WHERE a AND b ..." ("" without conditions).
std::string WhereText(const std::vector<std::string>& conditions) {
  std::string out;
  // The text is empty only before the first condition, which is how " WHERE " is chosen once and "
  // AND " afterwards. The leading space lets the result follow a table name or a join directly.
  for (const auto& c : conditions) out += (out.empty() ? " WHERE " : " AND ") + c;
  return out;
}

// Works like ReadBindings, for rows selected with kWorkspaceResourceColumns; the targets below
// follow the order of that list.
Result<std::vector<WorkspaceResource>> ReadResources(db::Session& s, const std::string& text, Binds& binds) {
  std::vector<WorkspaceResource> out;
  long long id = 0, workspaceId = 0;
  std::string name, type, qproduct, scope, quota;
  std::optional<types::Time> created, updated;
  auto r = roledb::Select(
      s, text, binds,
      [&](soci::statement& st) {
        st.exchange(soci::into(id));
        st.exchange(soci::into(name));
        st.exchange(soci::into(workspaceId));
        st.exchange(soci::into(type));
        st.exchange(soci::into(qproduct));
        st.exchange(soci::into(scope));
        st.exchange(soci::into(quota));
        st.exchange(soci::into(created));
        st.exchange(soci::into(updated));
      },
      [&] {
        // The quota needs no clearing here, since COALESCE in the query has already turned its
        // NULL into the empty text.
        created.reset();
        updated.reset();
      },
      [&] {
        out.push_back(WorkspaceResource{.Id = id,
                                        .ResourceName = name,
                                        .WorkspaceId = workspaceId,
                                        .ResourceType = type,
                                        .QProduct = qproduct,
                                        .ResourceScope = scope,
                                        .QuotaHard = quota,
                                        .CreatedAt = created.value_or(types::Time{}),
                                        .UpdatedAt = updated.value_or(types::Time{})});
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

// Grants one member those of the given roles that it does not yet hold on the node, and returns
// the node with Changed telling whether a binding was added. With role A held and {A, B} asked
// for, only B is inserted and Changed is true; the same call again inserts nothing and Changed
// stays false.
Result<domain::FolderAuthzChange> FolderAuthzDBRepository::Authorize(const Context& ctx,
                                                                     const domain::MemberRoles& param) {
  domain::FolderAuthzChange out;
  // Nothing to grant: the answer is given before any lookup, so Folder stays at its default and a
  // missing node is not reported.
  if (param.RoleNames.empty()) return out;

  // Check and write in one transaction: the node locked first (a delete of
  // the node waits for the grant, or the grant finds the node gone), then
  // the roles (a delete of a role waits, or the grant finds it gone).
  auto r = db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    // The function can run more than once when the transaction is retried. Without this reset,
    // Changed set by an attempt that was rolled back would survive into the next one, which may
    // find nothing to insert.
    out = domain::FolderAuthzChange{};
    auto node = LockAndReadNode(tx, param.FolderId);
    if (!node) return std::unexpected(node.error());
    out.Folder = std::move(*node);

    // Names are the primary key of roles, so a name given twice finds one
    // row and fails as an unknown one would.
    auto found = roledb::LockRoles(tx, param.RoleNames);
    // A failed lookup carries the text of ErrRoleNotExists too, with the underlying error passed
    // along.
    if (!found) return Fail(domain::ErrRoleNotExists().text(), found.error());
    // For {A, A} one row is found, and 1 < 2 fails the call; for two different known names 2 < 2
    // is false and the grant goes on.
    if (found->size() < param.RoleNames.size()) return Fail(domain::ErrRoleNotExists());

    Binds binds;
    // Held bindings are matched by name and type, not by member id, so a binding stored under
    // another or an empty id still counts as held. The read comes after the node lock: another
    // grant or swap on this node locks the node first too, and so cannot add a binding between
    // this read and the inserts.
    std::string text = "SELECT " + kBindingColumns + " FROM members_roles_folders WHERE member_name = " +
                       binds.Add(param.MemberName);
    text += " AND member_type = " + binds.Add(param.MemberType);
    text += " AND role_name IN (" + binds.AddList(param.RoleNames) + ")";
    text += " AND folder_id = " + binds.Add(static_cast<long long>(param.FolderId));
    auto held = ReadBindings(tx, text, binds);
    if (!held) return std::unexpected(held.error());

    std::set<std::string> heldNames;
    for (const auto& b : *held) heldNames.insert(b.RoleName);
    for (const auto& role : param.RoleNames) {
      // A binding already held is left alone, with the member id and times it was stored with.
      if (heldNames.contains(role)) continue;
      auto ins = InsertBinding(tx, MemberRoleFolder{.MemberId = param.MemberId,
                                                    .MemberName = param.MemberName,
                                                    .MemberType = param.MemberType,
                                                    .RoleName = role,
                                                    .FolderId = param.FolderId});
      // Leaving the function with an error abandons the whole transaction, so roles inserted
      // earlier in this loop are not kept either.
      if (!ins) return ins;
      out.Changed = true;
    }
    return Ok();
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// True when at least one binding carries the role, on any node and for any member type. A role
// name that does not exist gives false, not an error.
Result<bool> FolderAuthzDBRepository::CheckMemberExist(const Context& ctx, const std::string& roleName) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  auto n = roledb::Count(*s, "SELECT COUNT(*) FROM members_roles_folders WHERE role_name = " + binds.Add(roleName),
                         binds);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Removes one role of one member on one node, found by name and type; `param.MemberId` is not
// looked at. Revoking a role that is not held succeeds with Changed false, whereas a missing node
// is an error.
Result<domain::FolderAuthzChange> FolderAuthzDBRepository::Deauthorize(const Context& ctx,
                                                                       const MemberRoleFolder& param) {
  domain::FolderAuthzChange out;
  auto r = db_->RetryingTransaction(ctx, [&](db::Session& s) -> Result<void> {
    // As in Authorize, each attempt starts from an empty result.
    out = domain::FolderAuthzChange{};
    auto node = LockAndReadNode(s, param.FolderId);
    if (!node) return std::unexpected(node.error());
    out.Folder = std::move(*node);
    long long folderId = param.FolderId;
    auto n = s.ExecCount(kDeleteBinding, param.MemberName, param.MemberType, param.RoleName, folderId);
    if (!n) return std::unexpected(n.error());
    out.Changed = *n > 0;
    return Ok();
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Removes the member's bindings on all nodes at once, whatever the role. It is a single statement,
// so no node is locked beforehand as the transactional writes do.
Result<int64_t> FolderAuthzDBRepository::DeleteMemberRolesFoldersByMember(const Context& ctx,
                                                                          const std::string& memberName,
                                                                          const std::string& memberType) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  // Separate statements fix the order of the two Adds; inside one chain of + C++ leaves the order
  // of the operands open.
  std::string name = binds.Add(memberName);
  std::string type = binds.Add(memberType);
  return roledb::Change(
      *s, "DELETE FROM members_roles_folders WHERE member_name = " + name + " AND member_type = " + type, binds);
}

// Returns those of `members` that are bound directly on the node; bindings inherited from
// ancestors do not count. There is one row per binding, so a member with two roles on the node
// appears twice, and the order is up to the database.
Result<std::vector<Member>> FolderAuthzDBRepository::FilterMembers(const Context& ctx, int64_t folderId,
                                                                   const std::vector<Member>& members) {
  // MemberIn needs at least one pair, so an empty list is answered without a query.
  if (members.empty()) return std::vector<Member>{};
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string text = "SELECT member_name, member_type FROM members_roles_folders WHERE " +
                     MemberIn("member_name", "member_type", members, binds);
  text += " AND folder_id = " + binds.Add(static_cast<long long>(folderId));
  std::vector<Member> out;
  // Fetch target shared by all rows: it is copied into `out` after each fetch and cleared before
  // the next.
  Member row;
  auto r = roledb::Select(
      *s, text, binds,
      [&](soci::statement& st) {
        st.exchange(soci::into(row.MemberName));
        st.exchange(soci::into(row.MemberType));
      },
      [&] { row = Member{}; }, [&] { out.push_back(row); });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Counts bindings, not different members: a user who holds the role on three folders adds 3 to
// Users. The two counts are separate queries without a common transaction, so a change made
// between them may show in only one of the numbers.
Result<domain::MemberCount> FolderAuthzDBRepository::GetMemberCountByRoleName(const Context& ctx,
                                                                              const std::string& roleName) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto count = [&](std::string_view memberType) {
    // A fresh Binds for each count, so that the second query does not carry the values of the
    // first.
    Binds binds;
    std::string role = binds.Add(roleName);
    std::string type = binds.Add(std::string(memberType));
    return roledb::Count(
        *s, "SELECT COUNT(*) FROM members_roles_folders WHERE role_name = " + role + " AND member_type = " + type,
        binds);
  };
  domain::MemberCount out;
  auto users = count(domain::kMemberTypeUser);
  if (!users) return std::unexpected(users.error());
  auto groups = count(domain::kMemberTypeGroup);
  if (!groups) return std::unexpected(groups.error());
  out.Users = *users;
  out.Groups = *groups;
  return out;
}

// True when the user or one of the groups has a binding on any existing node. Folders count as
// well as workspaces, and the role plays no part.
Result<bool> FolderAuthzDBRepository::HasWorkspacePermission(const Context& ctx, const std::string& userId,
                                                             const std::vector<std::string>& groupIds) {
  // Matched by member id: a binding never grants to another member that
  // carries its member's name. Empty ids (rows written before ids were
  // recorded) match nobody.
  std::vector<Member> members;
  // The id travels in the MemberName field, because MemberIn compares that field with whichever
  // column it is given.
  if (!userId.empty()) members.push_back(Member{userId, std::string(domain::kMemberTypeUser)});
  for (const auto& g : groupIds) {
    if (!g.empty()) members.push_back(Member{g, std::string(domain::kMemberTypeGroup)});
  }
  // Nobody to look for: "IN ()" is no valid statement, and the answer is no.
  if (members.empty()) return false;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  // The inner join leaves out bindings whose node is no longer in folders.
  std::string text =
      "SELECT COUNT(*) FROM members_roles_folders JOIN folders ON folders.id = members_roles_folders.folder_id "
      "WHERE " +
      MemberIn("members_roles_folders.member_id", "members_roles_folders.member_type", members, binds);
  auto n = roledb::Count(*s, text, binds);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<std::vector<MemberRoleFolder>> FolderAuthzDBRepository::ListAllFolderAuthz(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  // Bindings on folders only: those on workspaces fail the is_workspace condition, and those whose
  // node is gone are dropped by the join.
  return ReadBindings(*s,
                      "SELECT " + kBindingColumns +
                          " FROM members_roles_folders JOIN folders ON members_roles_folders.folder_id = folders.id "
                          "WHERE folders.is_workspace = " +
                          binds.Add(0LL),
                      binds);
}

// Lists the members bound on the node or on one of its ancestors, each once however many roles
// they hold. If a user has role A on the parent and role B on the node itself, the join yields two
// rows, the grouping makes them one, and Total is 1. The member id is part of the group, so a name
// stored under two ids gives two entries. Only name, type and id are filled in the returned
// records.
Result<domain::MemberRoleFolderPage> FolderAuthzDBRepository::ListAllMembersByAncestor(const Context& ctx,
                                                                                       int64_t folderId,
                                                                                       const std::string& memberType,
                                                                                       const std::string& search,
                                                                                       int page, int pageSize) {
  Binds binds;
  std::string grouped = "SELECT m.member_name, m.member_type, m.member_id" + kAncestorBindings +
                        " WHERE folder_tree.descendant_id = " + binds.Add(static_cast<long long>(folderId));
  grouped += " AND m.member_type = " + binds.Add(memberType);
  // An empty search adds no condition, so all members of the type are listed.
  if (!search.empty()) grouped += " AND m.member_name LIKE " + binds.Add(ContainsPattern(search));
  grouped += " GROUP BY m.member_name, m.member_type, m.member_id";

  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // The groups are counted from outside; COUNT(*) next to GROUP BY would give one number per group
  // instead of the number of groups. MariaDB requires the alias on the derived table. The count
  // must run before LimitClause adds its own values to `binds`, as its text has no placeholders
  // for them.
  auto total = roledb::Count(*s, "SELECT COUNT(*) FROM (" + grouped + ") AS a", binds);
  if (!total) return std::unexpected(total.error());

  // A fixed order, so that consecutive pages neither overlap nor skip a
  // member.
  std::string query = grouped + " ORDER BY m.member_name, m.member_type, m.member_id" +
                      roledb::LimitClause(roledb::PageWindow(page, pageSize), binds);
  domain::MemberRoleFolderPage out;
  out.Total = *total;
  MemberRoleFolder row;
  auto r = roledb::Select(
      *s, query, binds,
      [&](soci::statement& st) {
        st.exchange(soci::into(row.MemberName));
        st.exchange(soci::into(row.MemberType));
        st.exchange(soci::into(row.MemberId));
      },
      [&] { row = MemberRoleFolder{}; }, [&] { out.Members.push_back(row); });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Gives the roles that take effect on a workspace, its own and the inherited ones. A member with
// 'Folder Admin' on a parent folder comes back with 'Workspace Admin', while a role outside the
// three mapped names keeps its own. The same role held on two ancestors gives one row. Id, folder
// and times of the records stay at their defaults.
Result<std::vector<MemberRoleFolder>> FolderAuthzDBRepository::ListAllMembersRolesByAncestor(const Context& ctx,
                                                                                             int64_t workspaceId) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // Folder roles reach the workspaces below as the workspace role of the same
  // level. Grouping is on the stored name, so a folder role and its
  // workspace role held by one member give two equal rows.
  Binds binds;
  // The four selected columns must stay in step with the four targets registered below. A further
  // folder role with a workspace counterpart needs its own WHEN, or ELSE passes its name through
  // unchanged.
  std::string text =
      "SELECT m.member_name, m.member_type, m.member_id, "
      "CASE m.role_name WHEN 'Folder Admin' THEN 'Workspace Admin' WHEN 'Folder Editor' THEN 'Workspace Editor' "
      "WHEN 'Folder Viewer' THEN 'Workspace Viewer' ELSE m.role_name END AS role_name" +
      kAncestorBindings + " WHERE folder_tree.descendant_id = " + binds.Add(static_cast<long long>(workspaceId)) +
      " GROUP BY m.member_name, m.member_type, m.member_id, m.role_name";
  std::vector<MemberRoleFolder> out;
  MemberRoleFolder row;
  auto r = roledb::Select(
      *s, text, binds,
      [&](soci::statement& st) {
        st.exchange(soci::into(row.MemberName));
        st.exchange(soci::into(row.MemberType));
        st.exchange(soci::into(row.MemberId));
        st.exchange(soci::into(row.RoleName));
      },
      [&] { row = MemberRoleFolder{}; }, [&] { out.push_back(row); });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Includes the internal resource types, which ListResourcesWithoutInternalByWorkspaceId leaves
// out. No order is asked for, and a workspace without resources gives an empty list.
Result<std::vector<WorkspaceResource>> FolderAuthzDBRepository::ListAllResourcesByWorkspaceId(const Context& ctx,
                                                                                             int64_t workspaceId) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  return ReadResources(*s,
                       "SELECT " + kWorkspaceResourceColumns + " FROM workspaces_resources WHERE workspace_id = " +
                           binds.Add(static_cast<long long>(workspaceId)),
                       binds);
}

// Matches the node's own bindings only. `ancestor` is compared with folder_id directly and the
// closure table is not used, so nothing inherited is included.
Result<std::vector<MemberRoleFolder>> FolderAuthzDBRepository::ListFolderAuthzByFolderId(const Context& ctx,
                                                                                         int64_t ancestor) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  return ReadBindings(*s,
                      "SELECT " + kBindingColumns + " FROM members_roles_folders WHERE folder_id = " +
                          binds.Add(static_cast<long long>(ancestor)),
                      binds);
}

// Pages through the bindings of one role together with the node each sits on, optionally narrowed
// by a part of the member name.
Result<domain::MemberRoleFolderDetailPage> FolderAuthzDBRepository::ListMembersFoldersByRole(
    const Context& ctx, const std::string& roleName, const std::string& search, int page, int pageSize) {
  Binds binds;
  std::vector<std::string> where;
  if (!search.empty()) {
    where.push_back("members_roles_folders.member_name LIKE " + binds.Add(ContainsPattern(search)));
  }
  where.push_back("members_roles_folders.role_name = " + binds.Add(roleName));
  // The count and the page share this text, so both apply the same filter and both skip bindings
  // whose node is missing. A condition added to only one of them would make Total disagree with
  // the pages.
  std::string from = " FROM members_roles_folders JOIN folders ON folders.id = members_roles_folders.folder_id" +
                     WhereText(where);

  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // Runs while `binds` holds only the filter values; the limit's values are added for the page
  // query below.
  auto total = roledb::Count(*s, "SELECT COUNT(*)" + from, binds);
  if (!total) return std::unexpected(total.error());

  // The two node columns follow the binding columns, as their targets are registered after those
  // of `row`. Ordering by id keeps the pages stable between calls.
  std::string query = "SELECT " + kBindingColumns +
                      ", folders.alias AS folder_alias, folders.is_workspace AS folder_is_workspace" + from +
                      " ORDER BY members_roles_folders.id" +
                      roledb::LimitClause(roledb::PageWindow(page, pageSize), binds);
  domain::MemberRoleFolderDetailPage out;
  out.Total = *total;
  BindingRow row;
  std::string alias;
  int isWorkspace = 0;
  auto r = roledb::Select(
      *s, query, binds,
      [&](soci::statement& st) {
        row.Into(st);
        st.exchange(soci::into(alias));
        st.exchange(soci::into(isWorkspace));
      },
      [&] {
        row.Reset();
        alias.clear();
        isWorkspace = 0;
      },
      [&] {
        // The binding without its times, and the node as far as the join
        // read it.
        MemberRoleFolder binding = row.Take();
        binding.CreatedAt = types::Time{};
        binding.UpdatedAt = types::Time{};
        // Name and times stay at their defaults, because the query does not select them.
        Folder folder;
        folder.Id = binding.FolderId;
        folder.Alias = alias;
        // Any non-zero value is stored as 1.
        folder.IsWorkspace = isWorkspace != 0 ? 1 : 0;
        // Each detail owns its own pair of objects: two bindings on the same folder get two
        // separate Folder records, so changing one leaves the other as it was.
        out.Details.push_back(domain::MemberRoleFolderDetail{std::make_shared<MemberRoleFolder>(std::move(binding)),
                                                             std::make_shared<Folder>(std::move(folder))});
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Uses `param` as a filter: each field that is not empty or zero must match exactly, and the
// others are ignored. With only RoleName "A" and FolderId 7 set, the text ends in a WHERE with
// those two conditions; with nothing set and no search, all bindings are paged. An empty member id
// therefore cannot be searched for here, which ListMembersRolesForEmptyMemberId does instead.
Result<domain::MemberRoleFolderPage> FolderAuthzDBRepository::ListMembersRoles(const Context& ctx, int page,
                                                                               int pageSize,
                                                                               const MemberRoleFolder& param,
                                                                               const std::string& search) {
  Binds binds;
  std::vector<std::string> where;
  // The column name goes into the statement as it is, so it must be a literal from this function;
  // the value is passed through `binds`.
  auto text = [&](const char* column, const std::string& value) {
    if (!value.empty()) where.push_back(std::string(column) + " = " + binds.Add(value));
  };
  auto number = [&](const char* column, int64_t value) {
    if (value != 0) where.push_back(std::string(column) + " = " + binds.Add(static_cast<long long>(value)));
  };
  auto time = [&](const char* column, const types::Time& value) {
    // The comparison is for equality, so the time must have the precision the column keeps, as the
    // values written through NowMS have.
    if (!value.IsZero()) where.push_back(std::string(column) + " = " + binds.Add(value));
  };
  number("id", param.Id);
  text("member_id", param.MemberId);
  text("member_name", param.MemberName);
  text("member_type", param.MemberType);
  text("role_name", param.RoleName);
  number("folder_id", param.FolderId);
  time("created_at", param.CreatedAt);
  time("updated_at", param.UpdatedAt);
  // Combines with an exact member name if both are given: the two conditions are joined by AND.
  if (!search.empty()) where.push_back("member_name LIKE " + binds.Add(ContainsPattern(search)));
  std::string from = " FROM members_roles_folders" + WhereText(where);

  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // Counted before the page query adds its limit values to `binds`, as in the other paged lists.
  auto total = roledb::Count(*s, "SELECT COUNT(*)" + from, binds);
  if (!total) return std::unexpected(total.error());
  auto rows = ReadBindings(*s,
                           "SELECT " + kBindingColumns + from + " ORDER BY members_roles_folders.id" +
                               roledb::LimitClause(roledb::PageWindow(page, pageSize), binds),
                           binds);
  if (!rows) return std::unexpected(rows.error());
  return domain::MemberRoleFolderPage{std::move(*rows), *total};
}

// Finds bindings whose member id is the empty text; a NULL id would not match, since equality with
// NULL is never true in SQL. UpdateMemberId can then fill in the id by name and type.
Result<std::vector<MemberRoleFolder>> FolderAuthzDBRepository::ListMembersRolesForEmptyMemberId(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  return ReadBindings(
      *s, "SELECT " + kBindingColumns + " FROM members_roles_folders WHERE member_id = " + binds.Add(std::string()),
      binds);
}

Result<std::vector<WorkspaceResource>> FolderAuthzDBRepository::ListResourcesWithoutInternalByWorkspaceId(
    const Context& ctx, int64_t workspaceId) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  std::string text = "SELECT " + kWorkspaceResourceColumns + " FROM workspaces_resources WHERE workspace_id = " +
                     binds.Add(static_cast<long long>(workspaceId));
  // A row whose type is NULL is left out too, because NOT IN does not come out true for it. The
  // list of internal types must not be empty, or the statement would end in "NOT IN ()".
  text += " AND resource_type NOT IN (" + binds.AddList(domain::InternalWorkspaceResourceTypes()) + ")";
  return ReadResources(*s, text, binds);
}

// Replaces one role of a member on a node by another and returns the node. Removal and insert
// share one transaction, so a failure at any step leaves the old binding in place. If the member
// already holds the new role, only the old binding goes. If both names are the same, the row is
// deleted and inserted again, with a new creation time.
Result<Folder> FolderAuthzDBRepository::Reauthorize(const Context& ctx, const MemberRoleFolder& param,
                                                    const std::string& oldRoleName) {
  Folder out;
  auto r = db_->RetryingTransaction(ctx, [&](db::Session& s) -> Result<void> {
    auto node = LockAndReadNode(s, param.FolderId);
    if (!node) return std::unexpected(node.error());
    // Assigned whole on each attempt, so `out` needs no reset when the transaction is retried.
    out = std::move(*node);

    long long folderId = param.FolderId;
    auto removed = s.ExecCount(kDeleteBinding, param.MemberName, param.MemberType, oldRoleName, folderId);
    if (!removed) return std::unexpected(removed.error());
    // Without this check, a member that never held the old role would be granted the new one.
    if (*removed == 0) return Fail(domain::ErrMemberRoleNotFound());

    // Locks the new role, so that a delete of it waits until the binding is in. One name is asked
    // for, so an empty result means that the role does not exist.
    auto role = roledb::LockRoles(s, {param.RoleName});
    if (!role) return std::unexpected(role.error());
    if (role->empty()) return Fail(domain::ErrRoleNotExists());

    // The new binding; one the member already holds stays as it is.
    return InsertBinding(s, param);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Sets the id on all bindings of the member, on every node, and overwrites an id already stored.
// HasWorkspacePermission matches by id, so these bindings count for the new id from then on.
Result<void> FolderAuthzDBRepository::UpdateMemberId(const Context& ctx, const std::string& memberId,
                                                     const std::string& memberName,
                                                     const std::string& memberType) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  types::Time now = NowMS();
  // The values follow the placeholders in the text, not the order of the method's parameters: the
  // id and the time for SET, then the name and type for WHERE.
  return s->Exec("UPDATE members_roles_folders SET member_id = :member_id, updated_at = :updated_at "
                 "WHERE member_name = :member_name AND member_type = :member_type",
                 memberId, now, memberName, memberType);
}

}  // namespace orvane::repository
