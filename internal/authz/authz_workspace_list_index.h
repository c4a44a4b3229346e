// The workspaces below each part of the folder hierarchy, for the listings.
//
// A caller who sees workspaces through folder bindings lists those whose
// folder a binding reaches. Asked of the workspace snapshot alone, that is
// one search of its (folder, workspace) pairs per folder reached: for a
// binding on the root, every folder of the installation. The index joins one
// workspace snapshot and one folder hierarchy instead:
//
//   all      the workspaces whose folder is a node of the hierarchy,
//            ascending: what a binding on the root reaches, shared by every
//            listing that reaches the whole hierarchy;
//   below    in a tree hierarchy, the same workspaces ordered by the
//            pre-order number of their folder (then by id), so that the
//            workspaces below a binding are one run of it.
//
// Like the workspaces' places it is derived data: it holds the two objects
// it was made from, and a listing takes it only when those are the very
// snapshot and hierarchy it reads itself; otherwise the listing asks the
// snapshots. A workspace whose folder is not a node of the hierarchy is in
// neither part (a binding on that very folder reaches it through the
// snapshot's pairs), nor is a workspace whose status names no folder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/authz/authz_node_index.h"

namespace orvane::repository::authz {

class workspaceListIndex {
 public:
  bool madeFrom(const workspaceAuthorizer* workspaces, const folderGraph* graph) const {
    return workspaces == workspaces_.get() && graph == graph_.get();
  }
  // Every workspace whose folder is a node of the hierarchy, ascending.
  const std::shared_ptr<const std::vector<int64_t>>& all() const { return all_; }
  // Whether below() answers: the hierarchy is a tree.
  bool byPreorder() const { return !begin_.empty(); }
  // The workspaces whose folder's pre-order number lies in [from, to): a
  // subtree's, for from and to its node's interval. Ascending by folder's
  // pre-order number, then by id.
  std::span<const int64_t> below(uint32_t from, uint32_t to) const {
    return std::span(below_).subspan(begin_[from], begin_[to] - begin_[from]);
  }
  // The number of pre-order numbers (the hierarchy's nodes) below() takes.
  uint32_t nodes() const { return begin_.empty() ? 0 : static_cast<uint32_t>(begin_.size() - 1); }
  size_t heapBytes() const;

  friend std::shared_ptr<const workspaceListIndex> buildWorkspaceListIndex(
      std::shared_ptr<const workspaceAuthorizer> workspaces, std::shared_ptr<const folderGraph> graph);

 private:
  std::shared_ptr<const workspaceAuthorizer> workspaces_;
  std::shared_ptr<const folderGraph> graph_;
  std::shared_ptr<const std::vector<int64_t>> all_;
  std::vector<int64_t> below_;
  std::vector<uint32_t> begin_;  // by pre-order number, one past the last too
};

// Neither may be null.
std::shared_ptr<const workspaceListIndex> buildWorkspaceListIndex(std::shared_ptr<const workspaceAuthorizer> workspaces,
                                                                  std::shared_ptr<const folderGraph> graph);

}  // namespace orvane::repository::authz
