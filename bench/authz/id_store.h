// The folder store as the authorization snapshot builds read it, for the
// benchmarks: only the id listings are served, every other call fails.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/domain/folder_repository.h"

namespace orvane::bench {

// Two id lists stand for the whole store, and the listings build their records from them at each
// call. A snapshot build that comes to need another method gets an error instead of working on
// empty data.
class IdStore : public domain::IFolderRepository {
 public:
  IdStore() = default;
  // Taken by value and moved in: ScaleWorld::NewRepository passes its own vectors, which are
  // copied, so the store keeps no reference to them.
  IdStore(std::vector<int64_t> folderIds, std::vector<int64_t> workspaceIds)
      : folders(std::move(folderIds)), workspaces(std::move(workspaceIds)) {}
  // Public, so that a default-constructed store can be filled afterwards. No lock guards them:
  // finish changes before another thread lists.
  std::vector<int64_t> folders, workspaces;

  // The numbers and the filter folder are ignored; each call returns all folders in one page, in
  // list order, with only the id set.
  Result<domain::FolderPage> List(const Context&, int, int, const domain::Folder&) override {
    domain::FolderPage p;
    p.Folders.reserve(folders.size());
    for (auto id : folders) p.Folders.push_back(domain::Folder{.Id = id});
    return p;
  }
  Result<std::vector<domain::Folder>> ListAllWorkspaces(const Context&) override {
    std::vector<domain::Folder> out;
    out.reserve(workspaces.size());
    // The flag marks the record as a workspace, which the records from List leave at its default.
    for (auto id : workspaces) out.push_back(domain::Folder{.Id = id, .IsWorkspace = 1});
    return out;
  }
  Result<domain::Folder> Create(const Context&, domain::Folder, int64_t) override { return No(); }
  Result<domain::Folder> Delete(const Context&, domain::Folder) override { return No(); }
  Result<domain::Folder> Find(const Context&, const domain::Folder&) override { return No(); }
  Result<domain::Folder> FindByIsWorkspace(const Context&, int64_t) override { return No(); }
  Result<domain::FolderTree> GetFolderTree(const Context&, int64_t, int64_t) override { return No(); }
  Result<int64_t> GetParentFolder(const Context&, int64_t) override { return No(); }
  Result<domain::FolderPage> ListByIds(const Context&, const std::vector<int64_t>&, int, int, int32_t) override {
    return No();
  }
  Result<std::vector<domain::FolderTree>> ListChildFolderTrees(const Context&) override { return No(); }
  Result<domain::FolderWithParentPage> ListFoldersWithParent(const Context&, const std::vector<int64_t>&,
                                                             const std::string&, int, int) override {
    return No();
  }
  Result<domain::FolderPage> ListSubWorkspaceByAncestor(const Context&, int64_t) override { return No(); }
  Result<domain::FullFolderTreePage> ListTree(const Context&) override { return No(); }
  Result<void> Move(const Context&, const domain::Folder&, int64_t) override { return No(); }
  Result<void> MoveWorkspace(const Context&, int64_t, int64_t) override { return No(); }
  Result<domain::Folder> Update(const Context&, domain::Folder) override { return No(); }

 private:
  // std::unexpected converts to a Result of whatever value type, void included, so one helper
  // serves all the differing return types above.
  static std::unexpected<Error> No() { return Fail("not served"); }
};

}  // namespace orvane::bench
