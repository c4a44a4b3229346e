#include "internal/authz/authz_workspace_places.h"

#include <utility>

namespace orvane::repository::authz {

std::shared_ptr<const workspacePlaces> buildWorkspacePlaces(std::shared_ptr<const workspaceAuthorizer> workspaces,
                                                            std::shared_ptr<const folderGraph> graph) {
  auto out = std::make_shared<workspacePlaces>();
  // In any other hierarchy a check walks the folder's ancestors, which no
  // place would spare it.
  if (graph->tree && !workspaces->byParent.empty()) {
    out->slots_.assign(slotCountFor(workspaces->byParent.size()), workspacePlaces::slot{0, 0, kNone});
    out->mask_ = out->slots_.size() - 1;
    // Folder by folder: the hierarchy's slots are read in few runs.
    for (const auto& [folder, workspace] : workspaces->byParent) {
      const idIndex::found at = graph->index.lookup(folder);  // a tree node's extra is its pre-order number
      if (at.value == kNone) continue;
      size_t i = mixId(workspace) & out->mask_;
      while (out->slots_[i].enter != kNone && out->slots_[i].workspace != workspace) i = (i + 1) & out->mask_;
      if (out->slots_[i].enter == kNone) ++out->size_;
      out->slots_[i] = workspacePlaces::slot{workspace, at.value, at.extra};
    }
  }
  out->workspaces_ = std::move(workspaces);
  out->graph_ = std::move(graph);
  return out;
}

}  // namespace orvane::repository::authz
