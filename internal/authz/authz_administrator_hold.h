// The administrator's platform binding, read from the database, for the
// roles snapshot while the mirrors do not carry it yet.
//
// The API server's start-up makes sure the administrator holds "Admin" in
// the database; the binding reaches the snapshots through the controller
// manager's mirrors (MembersRoles, OrvaneRoles). On a first start whose API
// server comes up before the controller manager, nothing has mirrored it
// yet, so a snapshot built from the mirrors alone would refuse the
// administrator. Until the mirrors carry the administrator's binding and
// the definition of each role it names, each roles build adds them as the
// database holds them; from the first build that finds them in the mirrors
// on, the mirrors alone decide (a later revocation takes effect through
// them as for anyone). A build whose read of the database fails (the
// database away for a moment) adds the rows the last read gave: a rebuild
// while the database is away must not take from the administrator what the
// previous build granted.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "internal/domain/authz_engine.h"
#include "internal/domain/role.h"
#include "pkg/base/result.h"

namespace orvane::repository::authz {

using domain::AdministratorBindingsFunc;

struct administratorHold {
  std::string id;  // the administrator's account id
  AdministratorBindingsFunc read;
  // Set by the first build that finds the binding in the mirrors.
  std::atomic<bool> released{false};

  // The rows as `read` gives them now, or as it last gave them when this
  // read fails; no value when no read has succeeded yet. The error of the
  // failed read goes to `failure`.
  std::optional<std::vector<domain::RoleSubject>> current(std::string& failure);

 private:
  std::mutex lastMutex_;
  std::optional<std::vector<domain::RoleSubject>> last_;
};

// Whether the mirrors carry a user binding of `adminId` that names at least
// one role, and a definition of every role it names.
bool mirrorsCarryAdministrator(const std::vector<std::shared_ptr<const crd::v1alpha1::OrvaneRoles>>& roles,
                               const std::vector<std::shared_ptr<const crd::v1alpha1::MembersRoles>>& members,
                               const std::string& adminId);

// Adds to the mirrors' lists what they lack of `rows` (the administrator's
// bindings as the database holds them): one more MembersRoles object with
// the administrator's entry when no mirror has one, one more OrvaneRoles
// object with the definitions of the roles no mirror defines.
void addAdministratorFromStore(std::vector<std::shared_ptr<const crd::v1alpha1::OrvaneRoles>>& roles,
                               std::vector<std::shared_ptr<const crd::v1alpha1::MembersRoles>>& members,
                               const std::string& adminId, const std::vector<domain::RoleSubject>& rows);

}  // namespace orvane::repository::authz
