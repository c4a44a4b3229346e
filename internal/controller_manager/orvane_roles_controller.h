// The roles mirror: copies every role with its scope, type and permissions
// into the status of the OrvaneRoles object "orvane-roles" in
// "orvane-system", whole, on every spec change.
#pragma once

#include <memory>

#include "api/crd/apis/orvane/v1alpha1/authz_types.h"
#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/domain/role_repository.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/manager.h"

namespace orvane::controller_manager {

class OrvaneRolesReconciler : public std::enable_shared_from_this<OrvaneRolesReconciler> {
 public:
  controller::Client* Client = nullptr;  // the manager's client
  std::shared_ptr<domain::IRoleRepository> RolesRepo;

  // Makes sure the object exists, then registers the controller. Must be
  // held by a shared_ptr.
  Result<void> SetupWithManager(controller::Manager& mgr);
  // An update conflict gives a requeue after defaultConflictRetry.
  Result<controller::ReconcileResult> Reconcile(const Context& ctx, const controller::Request& req);
  // Replaces roles with every role of the database, in the order read. A
  // role whose permissions do not decode is listed with what decoded and
  // turns the condition to "False".
  Result<void> UpdateSelfStatus(const Context& ctx, crd::v1alpha1::OrvaneRoles& obj);
};

// The set-up: creates a missing object; an existing one is left as it is
// (the controller's first reconcile recomputes it and writes only what differs).
Result<void> InitOrvaneRoles(const Context& ctx, const crd::client::Clientset& client);

}  // namespace orvane::controller_manager
