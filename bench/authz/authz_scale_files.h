// What the scale benchmark writes for others to compare with: the checks
// with their answers, and the whole policy as roles, grants per domain and
// group memberships (read by bench/authz/casbin_compare.mjs).
#pragma once

#include <string>
#include <vector>

#include "bench/authz/authz_scale_world.h"

namespace orvane::bench {

// The domain of a check or grant: "platform", "f<folder id>", "w<workspace id>".
std::string DomainOf(const Check& c);

// One line per check: kind, caller, the caller's groups (comma separated),
// node id, permission, 1 or 0.
bool WriteDump(const std::string& path, const ScaleWorld& world, const std::vector<Check>& checks,
               const std::vector<char>& answers);

// Tab-separated lines:
//   t  <our mean ns per check>  <our p50 ns>  <our p99 ns>
//   r  <role>  <permission> <permission> ...   (space separated)
//   g  <member>  <role>  <domain>              folder grants as the snapshot holds them (inherited included)
//   m  <user>  <group>                         a group the user presents, in every domain
//   c  <kind>  <user>  <domain>  <permission>  <1|0>
bool WritePolicy(const std::string& path, const ScaleWorld& world, const repository::AuthzCacheRepository& repo,
                 const std::vector<Check>& checks, const std::vector<char>& answers, double meanNs, double p50Ns,
                 double p99Ns);

}  // namespace orvane::bench
