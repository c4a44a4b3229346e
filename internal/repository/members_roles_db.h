// The store of platform role bindings: table members_roles, read joined with
// roles; and the changes that follow one member through both binding tables
// (members_roles and members_roles_folders) in one transaction.
#pragma once

#include <string>
#include <vector>

#include "internal/domain/role_repository.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

// Reads and changes which users and groups hold which platform roles, with one database handle as
// its only state. The User and Group methods come in pairs that differ in member type, and the
// private methods take that type as an argument, so one body can serve both. Paged listings carry
// a total beside their rows, while changes give a count or nothing. Failures come back in the
// Result, so a caller tests it before reading the value.
class MembersRolesDBRepository : public domain::IMembersRolesRepository {
 public:
  // The handle is moved into the store, but the caller may keep its own copy: closing the database
  // through that copy makes later statements here fail.
  explicit MembersRolesDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<bool> CheckMemberExist(const Context& ctx, const std::string& roleName) override;
  // Picks the bindings by name and type, not by id, and returns how many went; 0 is a normal
  // answer for a member without bindings.
  Result<int64_t> DeleteMemberGlobalRoles(const Context& ctx, const std::string& memberName,
                                          const std::string& memberType) override;
  Result<domain::MemberCount> GetMemberCountByRoleName(const Context& ctx, const std::string& roleName) override;
  Result<std::vector<domain::RoleSubject>> GetMemberGlobalRoles(const Context& ctx, const std::string& memberName,
                                                                const std::string& memberType) override;
  Result<std::vector<domain::RoleSubject>> ListAllMembersGlobalRoles(const Context& ctx) override;
  // Pages count from 1, so page 3 of size 2 starts at offset 4; a pageSize of -1 turns paging off.
  Result<domain::CheckedGlobalRolePage> ListGroupAuthorizedGlobalRoles(const Context& ctx, const std::string& groupId,
                                                                       const std::string& search,
                                                                       const std::string& roleType, int page,
                                                                       int pageSize) override;
  Result<domain::CheckedGlobalRolePage> ListGroupGlobalRoles(const Context& ctx, const std::string& groupId,
                                                             const std::string& search, const std::string& roleType,
                                                             int page, int pageSize) override;
  // Takes a row offset from 0 instead of a page number; a limit of -1 gives all rows.
  Result<domain::RoleSubjectPage> ListGroupGlobalSubjects(const Context& ctx, const std::string& groupId,
                                                          const std::string& search, int offset, int limit) override;
  Result<domain::MembersRolesPage> ListMembersByRole(const Context& ctx, const std::string& role,
                                                     const std::string& search, int page, int pageSize) override;
  Result<domain::RoleSubjectPage> ListRoleGlobalSubjects(const Context& ctx, const std::string& roleName, int offset,
                                                         int limit, const std::string& search) override;
  Result<domain::CheckedGlobalRolePage> ListUserAuthorizedGlobalRoles(const Context& ctx, const std::string& userId,
                                                                      const std::string& search,
                                                                      const std::string& roleType, int page,
                                                                      int pageSize) override;
  // Lists platform roles whether held or not and marks the held ones. Authed ignores the search,
  // yet it is 0 when the offset lies past the total or nothing matches.
  Result<domain::CheckedGlobalRolePage> ListUserGlobalRoles(const Context& ctx, const std::string& userId,
                                                            const std::string& search, const std::string& roleType,
                                                            int page, int pageSize) override;
  // Joins the user's own bindings with those of the given groups, which the caller must look up
  // first; an empty list leaves the direct ones.
  Result<domain::RoleSubjectPage> ListUserGlobalSubjects(const Context& ctx, const std::string& userId,
                                                         const std::vector<std::string>& groups,
                                                         const std::string& search, int offset, int limit) override;
  // One unknown or non-platform name in addRoles refuses the whole change, removals included.
  // Adding a role already held or removing one not held is no error.
  Result<void> UpdateGroupGlobalRoles(const Context& ctx, const std::string& groupId, const std::string& groupName,
                                      const std::vector<std::string>& addRoles,
                                      const std::vector<std::string>& removeRoles) override;
  Result<void> UpdateUserGlobalRoles(const Context& ctx, const std::string& userId, const std::string& username,
                                     const std::vector<std::string>& addRoles,
                                     const std::vector<std::string>& removeRoles) override;
  // Finds the member by id, and also removes rows of that type which others left under the new
  // name. The counts include both kinds; an empty id changes nothing.
  Result<domain::MemberBindingCounts> RenameMemberBindings(const Context& ctx, const std::string& memberType,
                                                           const std::string& memberId,
                                                           const std::string& memberName) override;
  // Matches by id or by name within the type, so bindings stored without an id go too. With both
  // empty it matches nothing.
  Result<domain::MemberBindingCounts> DeleteMemberBindings(const Context& ctx, const std::string& memberType,
                                                           const std::string& memberId,
                                                           const std::string& memberName) override;

 private:
  // Has no roleType parameter, so the value given to the public listings cannot be handed on to
  // narrow the result.
  Result<domain::CheckedGlobalRolePage> memberGlobalRoles(const Context& ctx, std::string_view memberType,
                                                          const std::string& memberId, const std::string& search,
                                                          int page, int pageSize);
  Result<domain::CheckedGlobalRolePage> memberAuthorizedGlobalRoles(const Context& ctx, std::string_view memberType,
                                                                    const std::string& memberId,
                                                                    const std::string& search, int page, int pageSize);
  Result<void> updateGlobalRoles(const Context& ctx, std::string_view memberType, const std::string& memberId,
                                 const std::string& memberName, const std::vector<std::string>& addRoles,
                                 const std::vector<std::string>& removeRoles);

  db::DBPtr db_;
};

}  // namespace orvane::repository
