// The lock every write takes on the folder or workspace it depends on.
//
// A write that needs a node to exist (a child created under a folder, a
// resource bound to a workspace, a member granted a role on a node) and the
// delete of that node must not interleave: otherwise the write lands on a
// node that is gone. Both lock the node's `folders` row with LockNode inside
// their transaction before they check or write anything, so one waits for the
// other and then sees its outcome.
//
// Lock order, to keep racing transactions free of deadlocks: nodes first
// (parent before child when a write needs both), then the rows of other
// tables.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/infra/db/db.h"
#include "pkg/base/result.h"

namespace orvane::repository {

struct LockedNode {
  int64_t Id = 0;
  bool IsWorkspace = false;
};

// Locks the folders row `id` until tx ends (SELECT ... FOR UPDATE on both
// dialects). Gives nullopt when there is no such node.
Result<std::optional<LockedNode>> LockNode(db::Session& tx, int64_t id);

}  // namespace orvane::repository
