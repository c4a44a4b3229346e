// The LDAP work leases on both engines: one holder at a time, a lease that
// its holder stopped renewing taken over, and renewals and releases that
// touch only their own holder's row.
#include "internal/repository/ldap_lease_db.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test/support/eventually.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using namespace std::chrono_literals;
const Context leaseCtx = Context::Background();
constexpr char kLeaseName[] = "ldap-federation/11111111-1111-4111-8111-111111111111";

class LdapLeaseDBTest : public testsupport::MigratedDatabaseTest {};

TEST_P(LdapLeaseDBTest, OneHolderUntilReleasedOrAbandoned) {
  LdapLeaseDB leases(db_);
  ASSERT_TRUE(leases.TakeLease(leaseCtx, kLeaseName, "a", 30s).value());
  EXPECT_FALSE(leases.TakeLease(leaseCtx, kLeaseName, "b", 30s).value());
  EXPECT_FALSE(leases.TakeLease(leaseCtx, kLeaseName, "a", 30s).value());  // not taken twice either
  EXPECT_TRUE(leases.TakeLease(leaseCtx, "ldap-federation/other", "b", 30s).value());
  EXPECT_TRUE(leases.RenewLease(leaseCtx, kLeaseName, "a").value());
  EXPECT_FALSE(leases.RenewLease(leaseCtx, kLeaseName, "b").value());

  // Another holder's release leaves the lease alone; its own ends it.
  ASSERT_TRUE(leases.ReleaseLease(leaseCtx, kLeaseName, "b"));
  EXPECT_FALSE(leases.TakeLease(leaseCtx, kLeaseName, "b", 30s).value());
  ASSERT_TRUE(leases.ReleaseLease(leaseCtx, kLeaseName, "a"));
  EXPECT_FALSE(leases.RenewLease(leaseCtx, kLeaseName, "a").value());
  ASSERT_TRUE(leases.TakeLease(leaseCtx, kLeaseName, "b", 30s).value());

  // A lease older than the time to live is taken over; its former holder
  // learns at its next renewal that it is gone, and its release no longer
  // ends the new holder's lease.
  ASSERT_TRUE(testsupport::Eventually([&] { return leases.TakeLease(leaseCtx, kLeaseName, "c", 0ms).value(); }));
  EXPECT_FALSE(leases.RenewLease(leaseCtx, kLeaseName, "b").value());
  ASSERT_TRUE(leases.ReleaseLease(leaseCtx, kLeaseName, "b"));
  EXPECT_TRUE(leases.RenewLease(leaseCtx, kLeaseName, "c").value());
  EXPECT_FALSE(leases.TakeLease(leaseCtx, kLeaseName, "d", 30s).value());
  EXPECT_EQ(tdb_->QueryText("SELECT locked_by FROM distributed_lock WHERE lock_name = '" + std::string(kLeaseName) +
                            "'")
                .value(),
            "c");
}

INSTANTIATE_TEST_SUITE_P(Engines, LdapLeaseDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
