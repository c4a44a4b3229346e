// The platform-bindings mirror: copies every member's platform roles into
// the status of the cluster-wide MembersRoles object "members-roles".
//
// Every reconcile recomputes every member from the database, whichever
// member the spec names: triggers close together reach the controller as
// one reconcile that sees only the last member named, and a per-member
// update would leave the others' revoked roles in force.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/authz_types.h"
#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/domain/role_repository.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/manager.h"

namespace orvane::controller_manager {

class MembersRolesReconciler : public std::enable_shared_from_this<MembersRolesReconciler> {
 public:
  controller::Client* Client = nullptr;  // the manager's client
  std::shared_ptr<kube::Scheme> Scheme;
  std::shared_ptr<domain::IMembersRolesRepository> MembersRolesRepo;

  // Makes sure the object exists with empty member fields, then registers
  // the controller. Must be held by a shared_ptr.
  Result<void> SetupWithManager(controller::Manager& mgr);
  // An update conflict gives a requeue after defaultConflictRetry.
  Result<controller::ReconcileResult> Reconcile(const Context& ctx, const controller::Request& req);
  // Computes status.members from the database: every member, those already
  // listed in their places, new ones after them in the order read.
  Result<void> CalculateSelfStatus(const Context& ctx, crd::v1alpha1::MembersRoles& obj);
};

// The set-up: creates a missing object; an existing one is left as it is
// (every reconcile recomputes every member, the first one when the
// controller starts, and writes only what differs).
Result<void> InitMembersRoles(const Context& ctx, const crd::client::Clientset& client);

// One entry per member, keyed by its id and type (by name and type for rows
// without an id), in the order members first appear; roles in row order, not
// de-duplicated.
std::vector<crd::v1alpha1::MemberRoles> transferMembersRolesStatus(const std::vector<domain::RoleSubject>& rows);
// The entries of `fresh` (every member, as transferMembersRolesStatus gives
// them), those of members listed in `current` in current's order, the others
// after them in fresh's order.
std::vector<crd::v1alpha1::MemberRoles> mergeMembersRolesStatus(const std::vector<crd::v1alpha1::MemberRoles>& current,
                                                                std::vector<crd::v1alpha1::MemberRoles> fresh);
// `current` with the entries of the member replaced in place by its roles in
// `rows` (dropped when there are none); a member not yet listed is appended
// when it has roles.
std::vector<crd::v1alpha1::MemberRoles> replaceMemberRolesStatus(const std::string& memberName,
                                                                 const std::string& memberType,
                                                                 const std::vector<crd::v1alpha1::MemberRoles>& current,
                                                                 const std::vector<domain::RoleSubject>& rows);

}  // namespace orvane::controller_manager
