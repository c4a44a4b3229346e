// The folder and workspace snapshots of the in-memory authorizer.
//
// A folder binding is stored once, where it is made; a check finds the
// bindings that reach a folder by asking whether the binding's folder lies
// above it in the folder hierarchy. The hierarchy is the graph of the
// folder-tree edges from folder 1: a binding reaches its own folder and every
// folder reachable below it (a repeated edge changes nothing; an edge back up
// the tree, which closes a cycle, is followed like any other). When the graph
// is a proper tree (the usual case), "lies above" is one comparison of
// pre-order intervals; otherwise the ancestors are walked.
//
// A workspace whose status gives its folder and its own bindings apart (the
// usual case) holds those own bindings, and takes the roles it inherits from
// the folder snapshot at check time: the bindings reaching its folder, folder
// roles read as the workspace role of the same level. A revocation on a
// folder then ends on every workspace below it with the one folder build,
// not with each workspace's copy. A workspace whose status lists only the
// mixed roles (an older writer) holds those, exactly as listed.
// Both snapshots number their members (keys "id-type": the identity-server id of the member) and
// refer to roles by the numbers of the shared role-name table.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/authz/authz_role_index.h"

namespace orvane::repository::authz {

// The folder hierarchy, built from the parent-to-child edges. Kept by a
// folder snapshot, and lent to the next one when the edges have not changed.
struct folderGraph {
  static constexpr int64_t kRootId = 1;

  std::vector<std::pair<int64_t, int64_t>> edges;  // as listed
  idIndex index;  // node id -> number (and, in a tree, its pre-order number), for the nodes reachable from the root
  std::vector<int64_t> ids;                        // number -> node id
  std::vector<uint32_t> childrenBegin, children;   // ascending by id, each once
  std::vector<uint32_t> parentsBegin, parents;
  // A proper tree: no node with two parents, none above the root. Then
  // [enter, leave) of a node holds the pre-order numbers of the nodes below it.
  bool tree = true;
  std::vector<uint32_t> enter, leave;
  std::vector<uint32_t> preorder;  // pre-order number -> node number
  // Every node id ascending: the folders a binding on the root reaches, in
  // the order a listing wants them, shared by every listing that sees the
  // whole hierarchy.
  std::shared_ptr<const std::vector<int64_t>> ascendingIds;

  // The ids of every node below id (children, their children, ...; not id
  // itself), ascending, each once. Empty for an id outside the graph.
  std::vector<int64_t> searchAllSubNodes(int64_t id) const;
  // Appends the ids below the node (by number), not sorted.
  void appendBelow(uint32_t node, std::vector<int64_t>& out) const;
  // The nodes (by number) from which node can be reached over one or more
  // edges, each once.
  std::vector<uint32_t> above(uint32_t node) const;
  size_t heapBytes() const;
};

// The graph of the edges (ancestor -> descendant) reachable from folder 1.
std::shared_ptr<const folderGraph> buildFolderGraph(std::vector<std::pair<int64_t, int64_t>> edges);

// The folders (by number, kNone for none) whose bindings reach a folder, as a
// test over a binding's own folder.
class folderReach {
 public:
  folderReach(const folderGraph& graph, int64_t folderId);
  // The same for a node of a tree graph whose numbers the caller holds
  // already (the folder of a workspace, from its place), without a look-up.
  folderReach(const folderGraph& graph, uint32_t treeNode, uint32_t enter);
  bool reaches(int64_t bindingFolder, uint32_t bindingNode) const;
  // Whether the folder is a node of a tree graph: then a binding reaches it
  // exactly when its pre-order number lies in the binding node's interval
  // (its own number included), and enter() is that number.
  bool byInterval() const { return graph_.tree && node_ != kNone; }
  uint32_t enter() const { return enter_; }

 private:
  const folderGraph& graph_;
  int64_t folderId_;  // not kept for a reach made from a tree node's numbers
  uint32_t node_;
  uint32_t enter_ = 0;            // the node's pre-order number (tree graphs)
  std::vector<uint32_t> above_;  // sorted; only when the graph is not a tree
};

// The folder snapshot.
struct folderAuthorizer {
  // What a check reads of a binding, 12 bytes. In a tree graph: the binding
  // node's pre-order number and the size of its subtree (both 0 for a folder
  // outside the graph), so that "reaches" is one unsigned comparison. In any
  // other graph: the node's number (kNone outside the graph) and 0.
  struct binding {
    uint32_t place;
    uint32_t span;
    uint32_t role;
  };

  std::vector<int64_t> folders;  // every folder id (no workspaces) in store order
  std::shared_ptr<const folderGraph> graph;
  std::shared_ptr<const roleNameTable> names;  // for inspection
  recordIndex<binding, 128> members;  // member key -> its bindings, in list order (eight in place)
  // The bindings' folder ids, in the order of the records (member by
  // member): read only when the folder asked about is not a tree node, and
  // by the listings. memberBegin[m] is member m's first.
  std::vector<int64_t> bindingFolders;
  std::vector<uint32_t> memberBegin;
  size_t bindingCount = 0;

  // Per node of a tree graph, by pre-order number (empty for any other
  // graph): a filter of the member keys with a binding that reaches the node,
  // two bits of each key's hash in 512. A key it does not pass holds no
  // binding there, so a workspace check asks the members' table only for the
  // keys it passes: mostly none, where a folder holds few bindings above it.
  struct alignas(64) reachFilter {
    uint64_t words[8];
    static std::pair<uint32_t, uint32_t> bitsOf(uint64_t hash) {
      return {static_cast<uint32_t>(hash >> 32) & 511, static_cast<uint32_t>(hash >> 41) & 511};
    }
    void add(uint64_t hash) {
      const auto [a, b] = bitsOf(hash);
      words[a / 64] |= uint64_t{1} << (a % 64);
      words[b / 64] |= uint64_t{1} << (b % 64);
    }
    bool mayHold(uint64_t hash) const {
      const auto [a, b] = bitsOf(hash);
      return (words[a / 64] >> (a % 64) & 1) && (words[b / 64] >> (b % 64) & 1);
    }
  };
  static_assert(sizeof(reachFilter) == 64);
  snapshotVector<reachFilter> reachFilters;

  // The binding's node, kNone outside the graph.
  uint32_t nodeOf(const binding& b) const;
  // member's bindings with their folder ids.
  std::span<const binding> bindingsOf(uint32_t member) const { return members.at(member).span(); }
  const int64_t* foldersOf(uint32_t member) const { return bindingFolders.data() + memberBegin[member]; }

  // The roles of the member (a number) reaching folderId, appended to out.
  void rolesAt(uint32_t member, const folderReach& reach, std::vector<uint32_t>& out) const;
  // The same for the caller's keys, whose loads prefetch and prefetchRecords
  // started.
  void callerRolesAt(std::span<const hashedKey> keys, const folderReach& reach, std::vector<uint32_t>& out) const;
  // Starts loading the caller's slots and the folder's, then, once those
  // are in, the caller's records.
  void prefetch(std::span<const hashedKey> keys, int64_t folderId) const;
  void prefetchMembers(std::span<const hashedKey> keys) const;  // the first, without the folder's
  void prefetchRecords(std::span<const hashedKey> keys) const;
  // The folders where one of the member's roles grants p, ascending, each once.
  std::vector<int64_t> foldersGranting(uint32_t member, const rolesAuthorizer& roles,
                                       const requestedPermission& p) const;
  // Every role the member holds on any folder, appended to out.
  void allRoles(uint32_t member, std::vector<uint32_t>& out) const;

  // For inspection: the member's roles on each folder it reaches, in binding order.
  std::map<int64_t, std::vector<std::string>> memberFolders(std::string_view memberId, std::string_view type) const;
  size_t entries() const;  // member-folder pairs reached, as if copied into every folder
  size_t heapBytes() const;
};

// The workspace snapshot.
struct workspaceAuthorizer {
  // A member's roles on one workspace, in 12 bytes of 4-byte words, so that
  // seven entries fit beside a member's key (an identity-server id packed to
  // 21 or 22 bytes) in its bucket: the workspace id in two halves, then a
  // single role in place (the usual case) or, flagged by kRange, the place in
  // roles of a count followed by that many roles.
  struct entry {
    static constexpr uint32_t kRange = 0x80000000u;
    uint32_t idLow, idHigh;
    uint32_t role;

    static entry single(int64_t workspaceId, uint32_t role) { return {low(workspaceId), high(workspaceId), role}; }
    static entry range(int64_t workspaceId, uint32_t countAt) {
      return {low(workspaceId), high(workspaceId), countAt | kRange};
    }
    int64_t workspace() const { return static_cast<int64_t>(uint64_t{idHigh} << 32 | idLow); }
    std::span<const uint32_t> rolesIn(const std::vector<uint32_t>& all) const {
      if (!(role & kRange)) return {&role, 1};
      const uint32_t at = role & ~kRange;
      return std::span(all).subspan(at + 1, all[at]);
    }

   private:
    static uint32_t low(int64_t id) { return static_cast<uint32_t>(static_cast<uint64_t>(id)); }
    static uint32_t high(int64_t id) { return static_cast<uint32_t>(static_cast<uint64_t>(id) >> 32); }
  };
  static_assert(sizeof(entry) == 12 && alignof(entry) == 4);

  std::vector<int64_t> workspaces;  // every workspace id in store order
  // The same ascending, each once: the set of a caller whose platform role
  // grants every workspace, shared rather than sorted per listing.
  std::shared_ptr<const std::vector<int64_t>> ascendingWorkspaces;
  std::shared_ptr<const roleNameTable> names;  // for inspection
  recordIndex<entry, 128> members;  // member key -> one entry per workspace, ascending (seven in place)
  std::vector<uint32_t> roles;

  // The workspaces that inherit through the folder snapshot: workspace id ->
  // number, number -> its folder; and (folder, workspace) pairs ascending,
  // for the listings.
  idIndex split;
  std::vector<int64_t> parentOf;
  std::vector<std::pair<int64_t, int64_t>> byParent;
  // The three folder roles and the workspace roles they act as, by number
  // in the shared name table.
  std::array<uint32_t, 3> folderRoles{kNone, kNone, kNone}, actingRoles{kNone, kNone, kNone};

  // Members with many workspaces, each held through a single role (an
  // older writer lists a folder role's grant on every workspace below the
  // folder): their workspaces ascending, shared, and the few distinct roles
  // they hold them through. A listing whose permission each of those roles
  // grants takes the whole list as it stands, not entry by entry.
  struct manyWorkspaces {
    uint32_t member;
    std::vector<uint32_t> roles;  // distinct
    std::shared_ptr<const std::vector<int64_t>> ids;
  };
  static constexpr size_t kManyWorkspaces = 1024, kFewRoles = 8;
  std::vector<manyWorkspaces> wholeLists;  // ascending by member
  size_t wholeListBytes() const;
  // The member's workspaces when each of them grants p and the member has
  // a whole list; null otherwise (workspacesGranting answers then).
  std::shared_ptr<const std::vector<int64_t>> everyWorkspaceGranting(uint32_t member, const rolesAuthorizer& roles,
                                                                     const requestedPermission& p) const;

  void rolesAt(uint32_t member, int64_t workspaceId, std::vector<uint32_t>& out) const;
  void callerRolesAt(std::span<const hashedKey> keys, int64_t workspaceId, std::vector<uint32_t>& out) const;
  void prefetch(std::span<const hashedKey> keys) const;
  void prefetchRecords(std::span<const hashedKey> keys) const;
  std::vector<int64_t> workspacesGranting(uint32_t member, const rolesAuthorizer& roles,
                                          const requestedPermission& p) const;
  void allRoles(uint32_t member, std::vector<uint32_t>& out) const;

  // The folder whose bindings reach the workspace, 0 when it inherits
  // nothing through the folder snapshot.
  void prefetchParent(int64_t workspaceId) const { split.prefetch(workspaceId); }
  int64_t parentOfWorkspace(int64_t workspaceId) const {
    // A folder id within 32 bits comes in with the slot.
    const idIndex::found at = split.lookup(workspaceId);
    if (at.value == kNone) return 0;
    return at.extra ? at.extra : parentOf[at.value];
  }
  // A folder role as the role it acts as on a workspace.
  uint32_t acting(uint32_t role) const {
    for (size_t i = 0; i < folderRoles.size(); ++i) {
      if (role == folderRoles[i]) return actingRoles[i];
    }
    return role;
  }
  void actingFrom(std::vector<uint32_t>& roleIds, size_t from) const {
    for (size_t i = from; i < roleIds.size(); ++i) roleIds[i] = acting(roleIds[i]);
  }
  // The workspaces that the member's folder bindings (in the folder
  // snapshot) reach and grant p on, ascending.
  std::vector<int64_t> inheritedGranting(const folderAuthorizer& folders, uint32_t folderMember,
                                         const rolesAuthorizer& roles, const requestedPermission& p) const;
  // The roles the member's folder bindings give on at least one workspace
  // that inherits them, appended to out.
  void inheritedRoles(const folderAuthorizer& folders, uint32_t folderMember, std::vector<uint32_t>& out) const;

  std::map<int64_t, std::vector<std::string>> memberWorkspaces(std::string_view memberId, std::string_view type) const;
  size_t heapBytes() const;
};

// The snapshot builds over plain lists, in list order. previous, when given,
// lends its graph when the edges are the same.
std::shared_ptr<const folderAuthorizer> buildFolders(const std::vector<Ref<crdv1::FoldersAuthz>>& bindings,
                                                     const std::vector<Ref<crdv1::FolderTree>>& trees,
                                                     std::vector<int64_t> folderIds,
                                                     std::shared_ptr<roleNameTable> names,
                                                     const folderAuthorizer* previous = nullptr);
// A Workspace object whose name is not a decimal number is skipped (logged);
// a later record of the same member on the same workspace replaces the earlier.
std::shared_ptr<const workspaceAuthorizer> buildWorkspaces(const std::vector<Ref<crdv1::Workspace>>& workspaces,
                                                           std::vector<int64_t> workspaceIds,
                                                           std::shared_ptr<roleNameTable> names);

}  // namespace orvane::repository::authz
