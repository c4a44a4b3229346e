// Where a workspace check finds the folder bindings its workspace inherits.
//
// A workspace that names its folder takes the roles the folder snapshot's
// bindings give at that folder. Found through the two snapshots, that is two
// look-ups one after the other: the workspace's folder in the workspace
// snapshot, then the folder's place in the folder hierarchy. The places join
// them for one pair of a workspace snapshot and a folder hierarchy: per
// workspace whose folder is a node of a tree hierarchy, that node's number
// and pre-order number, in one slot, so that a check waits for one load.
//
// The places are derived data, never a source: they hold the two objects they
// were made from, and a check takes them only when those are the very
// snapshot and hierarchy it reads itself (otherwise it asks the snapshots, as
// without them). So a folder build that changes the hierarchy, or a
// workspace build, is followed at once, before the places are made again.
// The folder bindings themselves are always read from the folder snapshot of
// the check: a folder rebuild that keeps the hierarchy (a grant, a
// revocation) keeps the places.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/authz/authz_flat_index.h"
#include "internal/authz/authz_node_index.h"

namespace orvane::repository::authz {

class workspacePlaces {
 public:
  // A workspace's folder in the hierarchy: its node number and pre-order number.
  struct place {
    uint32_t node;
    uint32_t enter;
  };

  // Whether these places were made from exactly this snapshot and hierarchy.
  bool madeFrom(const workspaceAuthorizer* workspaces, const folderGraph* graph) const {
    return workspaces == workspaces_.get() && graph == graph_.get();
  }
  // Starts loading the slot of a workspace, so that find does not wait for it.
  void prefetch(int64_t workspaceId) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[mixId(workspaceId) & mask_]);
  }
  // The place of the workspace's folder; none when the workspace names no
  // folder, or its folder is not a node of a tree hierarchy (the check then
  // asks the snapshots).
  std::optional<place> find(int64_t workspaceId) const {
    if (slots_.empty()) return std::nullopt;
    for (size_t i = mixId(workspaceId) & mask_; slots_[i].enter != kNone; i = (i + 1) & mask_) {
      if (slots_[i].workspace == workspaceId) return place{slots_[i].node, slots_[i].enter};
    }
    return std::nullopt;
  }
  size_t size() const { return size_; }
  size_t heapBytes() const { return slots_.capacity() * sizeof(slot); }

  friend std::shared_ptr<const workspacePlaces> buildWorkspacePlaces(
      std::shared_ptr<const workspaceAuthorizer> workspaces, std::shared_ptr<const folderGraph> graph);

 private:
  struct slot {
    int64_t workspace;
    uint32_t node;
    uint32_t enter;  // kNone: empty
  };
  static_assert(sizeof(slot) == 16);

  std::shared_ptr<const workspaceAuthorizer> workspaces_;
  std::shared_ptr<const folderGraph> graph_;
  snapshotVector<slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// The places of every workspace of the snapshot whose folder is a node of the
// hierarchy, when the hierarchy is a tree (else none: the checks ask the
// snapshots). Neither may be null.
std::shared_ptr<const workspacePlaces> buildWorkspacePlaces(std::shared_ptr<const workspaceAuthorizer> workspaces,
                                                            std::shared_ptr<const folderGraph> graph);

}  // namespace orvane::repository::authz
