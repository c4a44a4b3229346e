/*
 * Reads one folders row under a row lock inside the caller's transaction, reporting whether the
 * node exists and whether it is a workspace.
 */
#include "internal/repository/node_lock.h"

namespace orvane::repository {

Result<std::optional<LockedNode>> LockNode(db::Session& tx, int64_t id) {
  long long found_id = 0;
  int is_workspace = 0;
  soci::indicator ind = soci::i_null;
  const long long wanted = id;
  auto r = tx.Run([&](soci::session& sql) {
    sql << "SELECT id, is_workspace FROM folders WHERE id = :id FOR UPDATE", soci::use(wanted),
        soci::into(found_id, ind), soci::into(is_workspace);
  });
  if (!r) return std::unexpected(r.error());
  // A missing row is a normal outcome, checked before found_id and is_workspace are used.
  if (!tx.sql().got_data() || ind == soci::i_null) return std::optional<LockedNode>{};
  return std::optional<LockedNode>{LockedNode{static_cast<int64_t>(found_id), is_workspace == 1}};
}

}  // namespace orvane::repository
