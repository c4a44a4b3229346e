#include "internal/authz/authz_workspace_list_index.h"

#include <algorithm>
#include <utility>

namespace orvane::repository::authz {

size_t workspaceListIndex::heapBytes() const {
  return (all_ ? all_->capacity() * sizeof(int64_t) : 0) + below_.capacity() * sizeof(int64_t) +
         begin_.capacity() * sizeof(uint32_t);
}

std::shared_ptr<const workspaceListIndex> buildWorkspaceListIndex(std::shared_ptr<const workspaceAuthorizer> workspaces,
                                                                  std::shared_ptr<const folderGraph> graph) {
  auto out = std::make_shared<workspaceListIndex>();
  const auto& pairs = workspaces->byParent;  // (folder, workspace) ascending, each workspace once
  const bool tree = graph->tree;
  // The pairs whose folder is a node, each with the folder's pre-order
  // number in a tree: one look-up per folder, the pairs come folder by folder.
  std::vector<std::pair<uint32_t, int64_t>> placed;
  placed.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size();) {
    const int64_t folder = pairs[i].first;
    const idIndex::found at = graph->index.lookup(folder);  // a tree node's extra is its pre-order number
    for (; i < pairs.size() && pairs[i].first == folder; ++i) {
      if (at.value != kNone) placed.emplace_back(tree ? at.extra : 0, pairs[i].second);
    }
  }
  auto all = std::make_shared<std::vector<int64_t>>();
  all->reserve(placed.size());
  for (const auto& [enter, id] : placed) all->push_back(id);
  std::sort(all->begin(), all->end());
  out->all_ = std::move(all);
  if (tree) {
    // By pre-order number, each folder's workspaces ascending as the pairs give them.
    const size_t n = graph->preorder.size();
    out->begin_.assign(n + 1, 0);
    for (const auto& [enter, id] : placed) ++out->begin_[enter + 1];
    for (size_t k = 1; k <= n; ++k) out->begin_[k] += out->begin_[k - 1];
    out->below_.resize(placed.size());
    std::vector<uint32_t> fill(out->begin_.begin(), out->begin_.end() - 1);
    for (const auto& [enter, id] : placed) out->below_[fill[enter]++] = id;
  }
  out->workspaces_ = std::move(workspaces);
  out->graph_ = std::move(graph);
  return out;
}

}  // namespace orvane::repository::authz
