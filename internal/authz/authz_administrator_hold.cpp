/*
 * Tests whether the mirrored lists already give one account its roles and, where they fall short,
 * completes them from database rows. A roles build asks mirrorsCarryAdministrator first; on false
 * it takes the rows from current and hands them to addAdministratorFromStore, which appends new
 * objects and leaves the mirrored ones unchanged. Test and completion share administratorEntry and
 * definedRoles, so they agree on what counts as present.
 */
#include "internal/authz/authz_administrator_hold.h"

#include <set>

namespace orvane::repository::authz {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

std::set<std::string> definedRoles(const std::vector<std::shared_ptr<const crdv1::OrvaneRoles>>& roles) {
  std::set<std::string> out;
  for (const auto& obj : roles) {
    if (!obj) continue;
    for (const auto& role : obj->Status.Roles) out.insert(role.Name);
  }
  return out;
}

// The result points into an object that `members` owns, so it is valid only while that object
// lives. An entry without roles is passed over, and a later one may still match.
const crdv1::MemberRoles* administratorEntry(const std::vector<std::shared_ptr<const crdv1::MembersRoles>>& members,
                                             const std::string& adminId) {
  for (const auto& obj : members) {
    if (!obj) continue;
    for (const auto& m : obj->Status.Members) {
      if (m.MemberType == domain::kMemberTypeUser && m.MemberId == adminId && !m.Roles.empty()) return &m;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<domain::RoleSubject>> administratorHold::current(std::string& failure) {
  auto rows = read ? read() : Result<std::vector<domain::RoleSubject>>(Fail("no reader"));
  // Taken after the read, so a slow database does not hold up others waiting for last_.
  const std::lock_guard lock(lastMutex_);
  // A successful read of zero rows also replaces last_, so older rows do not return when a later
  // read fails.
  if (rows) {
    last_ = std::move(*rows);
  } else {
    failure = rows.error().text();
  }
  return last_;
}

bool mirrorsCarryAdministrator(const std::vector<std::shared_ptr<const crdv1::OrvaneRoles>>& roles,
                               const std::vector<std::shared_ptr<const crdv1::MembersRoles>>& members,
                               const std::string& adminId) {
  const crdv1::MemberRoles* entry = administratorEntry(members, adminId);
  if (!entry) return false;
  const std::set<std::string> defined = definedRoles(roles);
  for (const auto& name : entry->Roles) {
    if (!defined.contains(name)) return false;
  }
  return true;
}

void addAdministratorFromStore(std::vector<std::shared_ptr<const crdv1::OrvaneRoles>>& roles,
                               std::vector<std::shared_ptr<const crdv1::MembersRoles>>& members,
                               const std::string& adminId, const std::vector<domain::RoleSubject>& rows) {
  std::vector<const domain::RoleSubject*> own;
  for (const auto& row : rows) {
    // Rows without a Role are dropped here because the loops below dereference it.
    if (row.Role && row.SubjectType.value == domain::kMemberTypeUser && row.SubjectId == adminId) own.push_back(&row);
  }
  if (own.empty()) return;
  if (!administratorEntry(members, adminId)) {
    auto extra = std::make_shared<crdv1::MembersRoles>();
    crdv1::MemberRoles entry{std::string(domain::kMemberTypeUser), own.front()->SubjectName, {}, adminId};
    for (const auto* row : own) entry.Roles.push_back(row->Role->Name);
    extra->Status.Members.push_back(std::move(entry));
    members.push_back(std::move(extra));
  }
  std::set<std::string> defined = definedRoles(roles);
  auto extra = std::make_shared<crdv1::OrvaneRoles>();
  for (const auto* row : own) {
    // Skips mirrored roles and repeated rows alike: with A mirrored and rows A, B, B, one
    // definition of B is added.
    if (!defined.insert(row->Role->Name).second) continue;
    extra->Status.Roles.push_back(
        {row->Role->Name, row->Role->AuthScope, row->Role->Type, row->Role->GetPermissions().names});
  }
  if (!extra->Status.Roles.empty()) roles.push_back(std::move(extra));
}

}  // namespace orvane::repository::authz
