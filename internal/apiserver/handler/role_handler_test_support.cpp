// The compiled half of the role and group handlers' test frame: the fakes'
// vtables and the "held at any node" default action.
#include "internal/apiserver/handler/role_handler_test_support.h"

template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockRoleService>;
template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockGroupService>;

namespace orvane::apiserver::handler::testing {

MockRoleService::MockRoleService() = default;
MockRoleService::~MockRoleService() = default;
MockGroupService::MockGroupService() = default;
MockGroupService::~MockGroupService() = default;

// One set serves the whole process, so a grant inserted by one test stays until something erases
// it.
std::set<std::string>& AnyNodeGrants() {
  static std::set<std::string> held;
  return held;
}

void WireAnyNodeVerifier(MockAuthzVerify& v, Grants& g) {
  using ::testing::Invoke;
  WireVerifier(v, g);
  // The default captures g by reference, so g must outlive v.
  ON_CALL(v, VerifyMemberRoleFolderAndWorkspacePermissions(_, _, _))
      .WillByDefault(Invoke([&g](const Context& ctx, const types::Permissions& ps,
                                 const types::VerifyMode& mode) -> Result<bool> {
        // An unnamed caller is refused before the lock, so nothing is added to g.asked for it.
        if (Caller(ctx).empty()) return Fail("bearer token not found or bad format");
        std::lock_guard l(g.mu);
        // The entry is "anynode", the mode, then the permissions in request order, for example
        // "anynode oneOf A B".
        std::string asked = "anynode " + mode;
        for (const auto& p : ps) asked += " " + p.String();
        g.asked.push_back(asked);
        // The lock is still held while the predicate reads both grant sets.
        return types::VerifyPermissions(ps, mode, [&](const types::Permission& p) {
          return g.global.contains(p.String()) || AnyNodeGrants().contains(p.String());
        });
      }));
}

}  // namespace orvane::apiserver::handler::testing
