#include "internal/repository/ldap_lease_db.h"

#include "internal/infra/db/errors.h"
#include "internal/infra/db/soci_types.h"
#include "internal/infra/types/time.h"

namespace orvane::repository {
namespace {

// Each statement commits on its own: the row is the lease, so no transaction
// is left open while its holder works.
const std::string kLdapLeaseDropExpired =
    "DELETE FROM distributed_lock WHERE lock_name = :lock_name AND created_at < :cutoff";
const std::string kLdapLeaseInsert =
    "INSERT INTO distributed_lock (lock_name, locked_by, created_at) VALUES (:lock_name, :locked_by, :created_at)";
const std::string kLdapLeaseRenew =
    "UPDATE distributed_lock SET created_at = :created_at WHERE lock_name = :lock_name AND locked_by = :locked_by";
const std::string kLdapLeaseHeld =
    "SELECT COUNT(*) FROM distributed_lock WHERE lock_name = :lock_name AND locked_by = :locked_by";
const std::string kLdapLeaseDelete =
    "DELETE FROM distributed_lock WHERE lock_name = :lock_name AND locked_by = :locked_by";

// A statement that met another caller's on the same row (a duplicate key, a
// deadlock or a lock wait on MariaDB) means the lease is someone else's for
// now; the caller asks again later.
bool LdapLeaseContended(const Error& err) {
  return db::IsUniqueViolationError(err) || db::IsRetryableTransactionError(err);
}

}  // namespace

Result<bool> LdapLeaseDB::TakeLease(const Context& ctx, const std::string& name, const std::string& holder,
                                    std::chrono::milliseconds ttl) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const types::Time now = types::Time::Now();
  const types::Time cutoff = types::Time::NewTimeMS(now.UnixMS() - ttl.count());
  if (auto dropped = s->Exec(kLdapLeaseDropExpired, name, cutoff); !dropped) {
    if (LdapLeaseContended(dropped.error())) return false;
    return std::unexpected(dropped.error());
  }
  if (auto inserted = s->Exec(kLdapLeaseInsert, name, holder, now); !inserted) {
    if (LdapLeaseContended(inserted.error())) return false;
    return std::unexpected(inserted.error());
  }
  return true;
}

Result<bool> LdapLeaseDB::RenewLease(const Context& ctx, const std::string& name, const std::string& holder) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto n = s->ExecCount(kLdapLeaseRenew, types::Time::Now(), name, holder);
  if (!n) return std::unexpected(n.error());
  if (*n > 0) return true;
  // MariaDB counts only rows whose value changed: a renewal within the same
  // millisecond as the last one counts none, so ask whether the row is there.
  long long held = 0;
  auto r = s->Run([&](soci::session& sql) {
    sql << kLdapLeaseHeld, soci::use(name), soci::use(holder), soci::into(held);
    if (!sql.got_data()) held = 0;
  });
  if (!r) return std::unexpected(r.error());
  return held > 0;
}

Result<void> LdapLeaseDB::ReleaseLease(const Context& ctx, const std::string& name, const std::string& holder) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec(kLdapLeaseDelete, name, holder);
}

}  // namespace orvane::repository
