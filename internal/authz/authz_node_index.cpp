/*
 * Builds the folder and workspace authorization snapshots from their stored objects and answers
 * which roles a member holds where. The folder hierarchy becomes a graph with dense node numbers;
 * when it is a tree, pre-order intervals turn "is this folder below that binding" into a number
 * comparison, otherwise the graph is walked. Both builders number the members in a key index,
 * group the bindings by that number and hand them to a record index, with role names replaced by
 * ids. Workspace queries take inherited roles from the folder snapshot, through the list of
 * workspaces sorted by parent folder. Most per-member queries append to the caller's vector or
 * return ascending ids, and rely on the orders set up by the builders.
 */
#include "internal/authz/authz_node_index.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "internal/domain/role.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::repository::authz {

namespace {

// The decimal id in a Workspace object's name: an optional sign and digits,
// nothing else, within 64 bits.
Result<int64_t> parseWorkspaceId(const std::string& name) {
  // A leading plus is cut off because from_chars does not accept one: "+42" gives 42. An empty
  // name, "-" or "42a" is a syntax error, and 9223372036854775808 is out of range.
  std::string_view digits = name;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const char* first = digits.data();
  const char* last = first + digits.size();
  // Only the digit test skips the minus; from_chars below still starts at it.
  if (!digits.empty() && digits.front() == '-') ++first;  // from_chars takes the minus sign itself
  const bool allDigits = first != last && std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; });
  if (!allDigits) return Fail(gofmt::Sprintf("parsing %q: invalid syntax", name));
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), last, id);
  if (ec != std::errc() || end != last) return Fail(gofmt::Sprintf("parsing %q: value out of range", name));
  return id;
}

// Offsets of a grouping by a dense key: begin[k] .. begin[k + 1].
std::vector<uint32_t> groupOffsets(const std::vector<uint32_t>& keyOf, size_t keys) {
  // Counts go one slot to the right, so that the running sum turns them into starts. For keyOf {1,
  // 0, 1} and two keys, the counts 0, 1, 2 become 0, 1, 3: key 0 owns slot 0, key 1 owns slots 1
  // and 2. Each value in keyOf must be below keys.
  std::vector<uint32_t> begin(keys + 1, 0);
  for (uint32_t k : keyOf) ++begin[k + 1];
  for (size_t i = 1; i < begin.size(); ++i) begin[i] += begin[i - 1];
  return begin;
}

// Whether each role grants p, asked once per role of a listing (a member's
// bindings often repeat a role).
class grantMemo {
 public:
  grantMemo(const rolesAuthorizer& roles, const requestedPermission& p) : roles_(roles), p_(p) {}
  // The first call for a role inserts a placeholder and replaces it with the real answer; later
  // calls only read it.
  bool operator()(uint32_t role) {
    auto [it, added] = seen_.try_emplace(role, false);
    if (added) {
      const uint32_t one[] = {role};
      it->second = roles_.grantsOrAnyone(one, p_);
    }
    return it->second;
  }

 private:
  // Held by reference, so a memo must not outlive the snapshot and the permission it was made
  // with.
  const rolesAuthorizer& roles_;
  const requestedPermission& p_;
  std::unordered_map<uint32_t, bool> seen_;
};

// Keeps the order and the repeats of ids. Without a name table, the decimal number stands in for
// the name.
std::vector<std::string> roleNamesOf(const roleNameTable* names, std::span<const uint32_t> ids) {
  std::vector<std::string> out;
  for (uint32_t id : ids) out.push_back(names ? names->name(id) : std::to_string(id));
  return out;
}

}  // namespace

// --- the folder graph

std::shared_ptr<const folderGraph> buildFolderGraph(std::vector<std::pair<int64_t, int64_t>> edges) {
  // The edges are handled as a sorted copy without repeats, while g->edges keeps the list as it
  // was given: buildFolders compares it with the next build's list, order and repeats included.
  auto g = std::make_shared<folderGraph>();
  std::vector<std::pair<int64_t, int64_t>> sorted = edges;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  g->edges = std::move(edges);

  // Number the nodes reachable from the root, breadth first.
  g->index.reserve(sorted.size() + 1);
  g->index.insert(folderGraph::kRootId);
  g->ids.push_back(folderGraph::kRootId);
  g->childrenBegin.push_back(0);
  // ids doubles as the breadth-first queue: it grows while next moves through it, and the loop
  // ends when no new node turns up. Edges that cannot be reached from the root are left out, so
  // their folders get no node.
  for (size_t next = 0; next < g->ids.size(); ++next) {
    const int64_t id = g->ids[next];
    // INT64_MIN sorts before each possible child id, so this lands on the first edge of id.
    auto first = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(id, INT64_MIN));
    for (auto it = first; it != sorted.end() && it->first == id; ++it) {
      const size_t before = g->index.size();
      const uint32_t child = g->index.insert(it->second);
      // The index grows only for an id not met before. A child reached again through another
      // parent is still listed under that parent, but keeps its number and is not queued twice.
      if (g->index.size() != before) g->ids.push_back(it->second);
      g->children.push_back(child);  // sorted edges: ascending by id, each once
    }
    // Closes this node's range. After the loop childrenBegin has one entry more than there are
    // nodes, so childrenBegin[node + 1] is valid for the last node too.
    g->childrenBegin.push_back(static_cast<uint32_t>(g->children.size()));
  }

  const size_t n = g->ids.size();
  std::vector<uint32_t> parentOf;  // per edge, the child; grouped below
  parentOf.reserve(g->children.size());
  for (uint32_t c : g->children) parentOf.push_back(c);
  g->parentsBegin = groupOffsets(parentOf, n);
  g->parents.resize(g->children.size());
  // The next free slot of each child in parents. Nodes are visited in ascending order, so the
  // parents of a child come out ascending as well.
  std::vector<uint32_t> fill(g->parentsBegin.begin(), g->parentsBegin.end() - 1);
  for (uint32_t node = 0; node < n; ++node) {
    for (uint32_t i = g->childrenBegin[node]; i < g->childrenBegin[node + 1]; ++i) {
      g->parents[fill[g->children[i]]++] = node;
    }
  }

  // Each node was reached from the root, so one parent for every other node and none for the root
  // is enough to make a tree. A second parent, a cycle or an edge back to the root fails the
  // count.
  g->tree = g->parentsBegin[1] == g->parentsBegin[0];  // nothing above the root
  for (uint32_t node = 1; g->tree && node < n; ++node) g->tree = g->parentsBegin[node + 1] - g->parentsBegin[node] == 1;
  if (g->tree) {
    // Pre-order numbers without recursion, so that a deep hierarchy cannot
    // exhaust the stack.
    g->enter.assign(n, 0);
    g->leave.assign(n, 0);
    g->preorder.reserve(n);
    // Each stack entry is a node and the position of its next unvisited child. If the root has
    // children A and B, and A has child C, the pre-order is root, A, C, B. A then enters at 1 and
    // leaves at 3, and its interval [1, 3) holds exactly A and C.
    std::vector<std::pair<uint32_t, uint32_t>> stack{{0, g->childrenBegin[0]}};
    g->enter[0] = 0;
    g->preorder.push_back(0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == g->childrenBegin[node + 1]) {
        // All descendants have been numbered by now, so the next free number is the end of this
        // node's half-open interval.
        g->leave[node] = static_cast<uint32_t>(g->preorder.size());
        stack.pop_back();
        continue;
      }
      // The child is copied and the position advanced before emplace_back, which may move the
      // stack and leave node and next dangling.
      const uint32_t child = g->children[next++];
      g->enter[child] = static_cast<uint32_t>(g->preorder.size());
      g->preorder.push_back(child);
      stack.emplace_back(child, g->childrenBegin[child]);
    }
    // A folder check reads its folder's pre-order number with the folder's number.
    for (uint32_t node = 0; node < n; ++node) g->index.setExtra(g->ids[node], g->enter[node]);
  }
  auto ascending = std::make_shared<std::vector<int64_t>>(g->ids);  // distinct: one number per id
  std::sort(ascending->begin(), ascending->end());
  g->ascendingIds = std::move(ascending);
  return g;
}

// Appends the ids below node, without node itself and in no sorted order; callers that need
// ascending ids sort afterwards. In a tree, this is the rest of the node's pre-order interval
// after its own number.
void folderGraph::appendBelow(uint32_t node, std::vector<int64_t>& out) const {
  if (tree) {
    for (uint32_t i = enter[node] + 1; i < leave[node]; ++i) out.push_back(ids[preorder[i]]);
    return;
  }
  // Every node below, each once; the visited marks also end a cycle.
  std::vector<char> visited(ids.size(), 0);
  // Marking the start keeps it out of the result even when a cycle leads back to it.
  visited[node] = 1;
  std::vector<uint32_t> todo{node};
  while (!todo.empty()) {
    const uint32_t at = todo.back();
    todo.pop_back();
    for (uint32_t i = childrenBegin[at]; i < childrenBegin[at + 1]; ++i) {
      const uint32_t c = children[i];
      if (visited[c]) continue;
      visited[c] = 1;
      out.push_back(ids[c]);
      todo.push_back(c);
    }
  }
}

// The ids below a folder, ascending and without the folder itself. A folder outside the graph
// gives an empty list, the same as one with nothing below it.
std::vector<int64_t> folderGraph::searchAllSubNodes(int64_t id) const {
  const uint32_t node = index.find(id);
  if (node == kNone) return {};
  std::vector<int64_t> out;
  appendBelow(node, out);
  std::sort(out.begin(), out.end());
  return out;
}

// Every node with a path down to this one, ascending so that folderReach can search it by halves.
// The start is not marked as visited, so it appears in its own result when it lies on a cycle.
std::vector<uint32_t> folderGraph::above(uint32_t node) const {
  std::vector<uint32_t> out;
  std::vector<char> visited(ids.size(), 0);
  std::vector<uint32_t> todo{node};
  while (!todo.empty()) {
    const uint32_t at = todo.back();
    todo.pop_back();
    for (uint32_t i = parentsBegin[at]; i < parentsBegin[at + 1]; ++i) {
      const uint32_t p = parents[i];
      if (visited[p]) continue;
      visited[p] = 1;
      out.push_back(p);
      todo.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t folderGraph::heapBytes() const {
  return edges.capacity() * sizeof(edges[0]) + index.heapBytes() + ids.capacity() * sizeof(int64_t) +
         (childrenBegin.capacity() + children.capacity() + parentsBegin.capacity() + parents.capacity() +
          enter.capacity() + leave.capacity() + preorder.capacity()) *
             sizeof(uint32_t) +
         (ascendingIds ? ascendingIds->capacity() * sizeof(int64_t) : 0);
}

// Looks the folder up once and keeps what the test of each binding needs: its pre-order number for
// a tree, or its sorted ancestors for another graph. The ancestor walk is skipped for a tree and
// for a folder without a node.
folderReach::folderReach(const folderGraph& graph, int64_t folderId)
    : graph_(graph), folderId_(folderId) {
  const idIndex::found at = graph.index.lookup(folderId);
  node_ = at.value;
  enter_ = at.extra;
  if (!graph.tree && node_ != kNone) above_ = graph.above(node_);
}

// For a caller that already knows the node and its pre-order number. The folder id stays 0, as the
// interval test in reaches does not read it.
folderReach::folderReach(const folderGraph& graph, uint32_t treeNode, uint32_t enter)
    : graph_(graph), folderId_(0), node_(treeNode), enter_(enter) {}

// Whether a binding on bindingFolder applies to this folder, that is, sits on it or above it.
bool folderReach::reaches(int64_t bindingFolder, uint32_t bindingNode) const {
  // In a tree, a binding on a node of the graph has that node: the node's
  // own interval holds its own number, whatever its folder id.
  if (byInterval())
    return bindingNode != kNone && graph_.enter[bindingNode] <= enter_ && enter_ < graph_.leave[bindingNode];
  // Comparing ids comes before the node tests so that a binding on a folder without a node still
  // counts for that very folder, though for nothing below it.
  if (bindingFolder == folderId_) return true;
  if (bindingNode == kNone || node_ == kNone) return false;
  return std::binary_search(above_.begin(), above_.end(), bindingNode);
}

// --- the folder snapshot

uint32_t folderAuthorizer::nodeOf(const binding& b) const {
  // place has two meanings: the node number in a general graph, the pre-order number in a tree. In
  // a tree, a span of 0 marks a folder without a node, since a real node's interval holds at least
  // itself.
  if (!graph->tree) return b.place;
  return b.span == 0 ? kNone : graph->preorder[b.place];
}

namespace {

// The roles of one member's bindings that reach the folder: by interval when
// the folder is a tree node (no branch per binding), else binding by binding.
void reachingRoles(const folderAuthorizer& snapshot, const folderReach& reach, uint32_t member,
                   std::span<const folderAuthorizer::binding> bindings, std::vector<uint32_t>& out) {
  if (bindings.empty()) return;
  if (reach.byInterval()) {
    const uint32_t e = reach.enter();
    for (const auto& b : bindings) {
      // One unsigned comparison tests both ends of the interval. With place 1 and span 2, e = 2
      // gives 1 < 2 and matches, and e = 3 gives 2 < 2 and does not. e = 0 wraps to 4294967295 and
      // fails too. A span of 0 never matches.
      if (e - b.place < b.span) out.push_back(b.role);
    }
    return;
  }
  // The folder ids lie in an array of their own, in the same order as the bindings, so index i
  // means the same binding in both.
  const int64_t* folder = snapshot.foldersOf(member);
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (reach.reaches(folder[i], snapshot.nodeOf(bindings[i]))) out.push_back(bindings[i].role);
  }
}

}  // namespace

// Appends to out without clearing it; a role held through two reaching bindings appears twice.
void folderAuthorizer::rolesAt(uint32_t member, const folderReach& reach, std::vector<uint32_t>& out) const {
  reachingRoles(*this, reach, member, bindingsOf(member), out);
}

void folderAuthorizer::prefetch(std::span<const hashedKey> keys, int64_t folderId) const {
  prefetchMembers(keys);
  graph->index.prefetch(folderId);
}

void folderAuthorizer::prefetchMembers(std::span<const hashedKey> keys) const {
  for (const auto& k : keys) members.prefetch(k);
}

void folderAuthorizer::prefetchRecords(std::span<const hashedKey> keys) const {
  for (const auto& k : keys) members.prefetchRecord(k);
}

// Collects the reaching roles of all the caller's keys, in key order. The keys are looked up
// together first and their bindings scanned afterwards. Up to 16 keys need no heap allocation for
// the results, more use a vector. A key that is not a member adds nothing.
void folderAuthorizer::callerRolesAt(std::span<const hashedKey> keys, const folderReach& reach,
                                     std::vector<uint32_t>& out) const {
  constexpr size_t kInline = 16;
  scratchArray<recordFound<folderAuthorizer::binding>, kInline> inlineFound;
  std::vector<recordFound<folderAuthorizer::binding>> heapFound;
  auto* found = inlineFound.data();
  if (keys.size() > kInline) {
    heapFound.resize(keys.size());
    found = heapFound.data();
  }
  members.findAll(keys, found);  // prefetched by the check
  for (size_t n = 0; n < keys.size(); ++n) {
    if (found[n].ok()) reachingRoles(*this, reach, found[n].idx, found[n].span(), out);
  }
}

// The folders on which the member's bindings grant p, ascending and each once. A bound folder is
// listed even when it has no node; then nothing is known to be below it.
std::vector<int64_t> folderAuthorizer::foldersGranting(uint32_t member, const rolesAuthorizer& roles,
                                                       const requestedPermission& p) const {
  std::vector<int64_t> out;
  grantMemo granted(roles, p);
  const auto bindings = bindingsOf(member);
  const int64_t* folder = foldersOf(member);
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (!granted(bindings[i].role)) continue;
    out.push_back(folder[i]);
    if (const uint32_t node = nodeOf(bindings[i]); node != kNone) graph->appendBelow(node, out);
  }
  std::sort(out.begin(), out.end());
  // Nested bindings overlap: one on a folder and one on its child both yield the child.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void folderAuthorizer::allRoles(uint32_t member, std::vector<uint32_t>& out) const {
  for (const binding& b : bindingsOf(member)) out.push_back(b.role);
}

// Role names per folder for one member, with the roles inherited from folders above. Names are not
// merged, so a role bound on a folder and again on its child is listed twice for the child. An
// unknown member gives an empty map.
std::map<int64_t, std::vector<std::string>> folderAuthorizer::memberFolders(std::string_view memberId,
                                                                            std::string_view type) const {
  std::string buffer;
  const auto m = members.find(memberKey(memberId, type, buffer));
  if (!m.ok()) return {};
  std::map<int64_t, std::vector<uint32_t>> ids;
  const int64_t* folder = foldersOf(m.idx);
  for (size_t i = 0; i < m.count; ++i) {
    const binding& b = m.items[i];
    ids[folder[i]].push_back(b.role);
    // Without a node the role stays on the bound folder alone.
    if (nodeOf(b) == kNone) continue;
    for (int64_t below : graph->searchAllSubNodes(folder[i])) ids[below].push_back(b.role);
  }
  std::map<int64_t, std::vector<std::string>> out;
  for (const auto& [folder, roles] : ids) out[folder] = roleNamesOf(names.get(), roles);
  return out;
}

// Counts the distinct pairs of a member and a folder it reaches. A member bound on a folder with
// one child, and on that child as well, counts 2. Each binding's subtree is walked, so the cost
// grows with the reach and not with the number of bindings.
size_t folderAuthorizer::entries() const {
  size_t n = 0;
  std::vector<int64_t> reached;
  for (uint32_t m = 0; m < members.size(); ++m) {
    reached.clear();
    const auto bindings = bindingsOf(m);
    const int64_t* folder = foldersOf(m);
    for (size_t i = 0; i < bindings.size(); ++i) {
      reached.push_back(folder[i]);
      if (const uint32_t node = nodeOf(bindings[i]); node != kNone) graph->appendBelow(node, reached);
    }
    std::sort(reached.begin(), reached.end());
    n += static_cast<size_t>(std::unique(reached.begin(), reached.end()) - reached.begin());
  }
  return n;
}

// Leaves out the graph, which can be shared with the snapshot before this one, and the name table.
size_t folderAuthorizer::heapBytes() const {
  return folders.capacity() * sizeof(int64_t) + members.heapBytes() + bindingFolders.capacity() * sizeof(int64_t) +
         memberBegin.capacity() * sizeof(uint32_t) + reachFilters.capacity() * sizeof(reachFilter);
}

// Builds the folder snapshot in steps that depend on each other: the graph first, as bindings
// store positions in it, then the member numbers, the grouped bindings, the filters and finally
// the record index. names must not be null; previous may be.
std::shared_ptr<const folderAuthorizer> buildFolders(const std::vector<Ref<crdv1::FoldersAuthz>>& bindings,
                                                     const std::vector<Ref<crdv1::FolderTree>>& trees,
                                                     std::vector<int64_t> folderIds,
                                                     std::shared_ptr<roleNameTable> names,
                                                     const folderAuthorizer* previous) {
  std::vector<std::pair<int64_t, int64_t>> edges;
  for (const auto& obj : trees) {
    if (!obj) continue;
    for (const auto& e : obj->Status.FolderTreeNodes) edges.emplace_back(e.AncestorId, e.DescendantId);
  }
  auto out = std::make_shared<folderAuthorizer>();
  // The hierarchy changes far less often than the bindings: reuse it.
  if (previous && previous->graph && previous->graph->edges == edges) {
    out->graph = previous->graph;
  } else {
    out->graph = buildFolderGraph(std::move(edges));
  }
  out->folders = std::move(folderIds);

  size_t count = 0, keyBytes = 0;
  for (const auto& obj : bindings) {
    if (!obj) continue;
    count += obj->Status.MembersRolesFolders.size();
    for (const auto& b : obj->Status.MembersRolesFolders) keyBytes += b.MemberId.size() + 1 + b.MemberType.size();
  }
  // Group the bindings by member id, keeping list order within each. A
  // binding without an id (written before ids were recorded) matches nobody.
  keyIndex keys;
  keys.reserve(count / 2, keyBytes / 2);
  std::vector<uint32_t> memberOf;
  // Points into the objects of bindings, which therefore must stay unchanged until the grouping
  // below is done.
  std::vector<const crdv1::Folder*> source;
  memberOf.reserve(count);
  source.reserve(count);
  std::string buffer;
  for (const auto& obj : bindings) {
    if (!obj) continue;
    for (const auto& b : obj->Status.MembersRolesFolders) {
      if (b.MemberId.empty()) continue;
      memberOf.push_back(keys.insert(memberKey(b.MemberId, b.MemberType, buffer)));
      source.push_back(&b);
    }
  }
  // From here on only the bindings with a member id count.
  count = source.size();
  const std::vector<uint32_t> begin = groupOffsets(memberOf, keys.size());
  std::vector<folderAuthorizer::binding> grouped(count);
  out->bindingFolders.resize(count);
  // The next free slot of each member. Filling the slots in source order keeps the list order
  // within a member.
  std::vector<uint32_t> fill(begin.begin(), begin.end() - 1);
  roleNameBatch batch(*names);
  const folderGraph& graph = *out->graph;
  for (size_t i = 0; i < count; ++i) {
    const crdv1::Folder& b = *source[i];
    const uint32_t node = graph.index.find(b.FolderID);
    // Starts in the form for a general graph: place is the node number, or kNone, and span is
    // unused.
    folderAuthorizer::binding entry{node, 0, batch.id(b.Role)};
    if (graph.tree) {
      // In a tree, place and span become the start and length of the pre-order interval. A folder
      // outside the tree gets 0 and 0; the place then means nothing, and the span has to be tested
      // first.
      entry.place = node == kNone ? 0 : graph.enter[node];
      entry.span = node == kNone ? 0 : graph.leave[node] - graph.enter[node];
    }
    const uint32_t at = fill[memberOf[i]]++;
    grouped[at] = entry;
    out->bindingFolders[at] = b.FolderID;
  }
  if (graph.tree) {
    // Each binding marks its own node, then every node takes its parent's
    // marks, parents first in pre-order.
    out->reachFilters.assign(graph.preorder.size(), folderAuthorizer::reachFilter{});
    for (uint32_t m = 0; m < keys.size(); ++m) {
      const uint64_t hash = hashText(keys.key(m));
      for (uint32_t i = begin[m]; i < begin[m + 1]; ++i) {
        // The filters are indexed by pre-order number, which is what place holds in a tree.
        // Bindings without a node are skipped, or their place 0 would mark the root and thereby
        // every folder.
        if (grouped[i].span != 0) out->reachFilters[grouped[i].place].add(hash);
      }
    }
    // Starts at 1, as the root has no parent to take from. A parent's pre-order number is lower
    // than its child's, so its words are already complete and one pass carries a mark down to the
    // deepest folder.
    for (uint32_t at = 1; at < graph.preorder.size(); ++at) {
      const uint32_t node = graph.preorder[at];
      const auto& above = out->reachFilters[graph.enter[graph.parents[graph.parentsBegin[node]]]];
      for (size_t w = 0; w < 8; ++w) out->reachFilters[at].words[w] |= above.words[w];
    }
  }
  out->members.build(keys, begin, grouped, kMemberTableRoom);
  // Each member's start in bindingFolders; the closing total is dropped.
  out->memberBegin.assign(begin.begin(), begin.end() - 1);
  out->bindingCount = count;
  out->names = std::move(names);
  return out;
}

// --- the workspace snapshot

namespace {

// Appends the roles one member holds on one workspace. The entries must be ascending by workspace
// with at most one per workspace, as buildWorkspaces leaves them; without an entry, nothing is
// appended.
void workspaceRolesAt(std::span<const workspaceAuthorizer::entry> entries, const std::vector<uint32_t>& roles,
                      int64_t workspaceId, std::vector<uint32_t>& out) {
  auto it = std::lower_bound(entries.begin(), entries.end(), workspaceId,
                             [](const workspaceAuthorizer::entry& e, int64_t id) { return e.workspace() < id; });
  if (it == entries.end() || it->workspace() != workspaceId) return;
  for (uint32_t r : it->rolesIn(roles)) out.push_back(r);
}

}  // namespace

void workspaceAuthorizer::rolesAt(uint32_t member, int64_t workspaceId, std::vector<uint32_t>& out) const {
  workspaceRolesAt(members.at(member).span(), roles, workspaceId, out);
}

void workspaceAuthorizer::prefetch(std::span<const hashedKey> keys) const {
  for (const auto& k : keys) members.prefetch(k);
}

void workspaceAuthorizer::prefetchRecords(std::span<const hashedKey> keys) const {
  for (const auto& k : keys) members.prefetchRecord(k);
}

// Looks all keys up together and then searches each member's entries, with the results on the
// stack for up to 16 keys. There is no test for a missed key: its span has to be empty, so that
// the search finds nothing.
void workspaceAuthorizer::callerRolesAt(std::span<const hashedKey> keys, int64_t workspaceId,
                                        std::vector<uint32_t>& out) const {
  constexpr size_t kInline = 16;
  scratchArray<recordFound<workspaceAuthorizer::entry>, kInline> inlineFound;
  std::vector<recordFound<workspaceAuthorizer::entry>> heapFound;
  auto* found = inlineFound.data();
  if (keys.size() > kInline) {
    heapFound.resize(keys.size());
    found = heapFound.data();
  }
  members.findAll(keys, found);  // prefetched by the check
  for (size_t n = 0; n < keys.size(); ++n) workspaceRolesAt(found[n].span(), roles, workspaceId, out);
}

// The workspaces on which the member's listed roles grant p, in ascending order because the
// entries are. Access that comes through folders is not part of it; inheritedGranting answers for
// that.
std::vector<int64_t> workspaceAuthorizer::workspacesGranting(uint32_t member, const rolesAuthorizer& roleIndex,
                                                             const requestedPermission& p) const {
  std::vector<int64_t> out;
  // A member usually holds one role, the same on many workspaces: a
  // single role's answer is asked once (the last one kept at hand).
  grantMemo granted(roleIndex, p);
  uint32_t lastRole = kNone;
  bool lastGranted = false;
  for (const entry& e : members.at(member).span()) {
    const auto held = e.rolesIn(roles);
    bool ok;
    if (held.size() == 1) {
      // Consecutive entries with the same role skip even the memo's map look-up.
      if (held[0] != lastRole) {
        lastRole = held[0];
        lastGranted = granted(lastRole);
      }
      ok = lastGranted;
    } else {
      // Entries with no role or with several are asked as a whole and are not remembered.
      ok = roleIndex.grantsOrAnyone(held, p);
    }
    if (ok) out.push_back(e.workspace());
  }
  return out;  // ascending already
}

// A shortcut for members with a prepared list: when every role on the list grants p, each of the
// member's workspaces qualifies and the stored list is shared without a copy. Null does not mean
// "no workspaces": either there is no list or some role does not grant p, and the caller has to
// work the set out by entry.
std::shared_ptr<const std::vector<int64_t>> workspaceAuthorizer::everyWorkspaceGranting(
    uint32_t member, const rolesAuthorizer& roleIndex, const requestedPermission& p) const {
  // The lists are ascending by member, since buildWorkspaces appends them in member order.
  auto it = std::lower_bound(wholeLists.begin(), wholeLists.end(), member,
                             [](const manyWorkspaces& w, uint32_t m) { return w.member < m; });
  if (it == wholeLists.end() || it->member != member) return nullptr;
  for (uint32_t role : it->roles) {
    const uint32_t one[] = {role};
    if (!roleIndex.grantsOrAnyone(one, p)) return nullptr;
  }
  return it->ids;
}

// Appends the roles of each entry, so a role held on several workspaces is repeated.
void workspaceAuthorizer::allRoles(uint32_t member, std::vector<uint32_t>& out) const {
  for (const entry& e : members.at(member).span()) {
    const auto held = e.rolesIn(roles);
    out.insert(out.end(), held.begin(), held.end());
  }
}

namespace {

// The folders a member's bindings reach (each binding's own and every one
// below it) whose role, acting on a workspace, is accepted; ascending, each once.
template <class Accept>
std::vector<int64_t> reachedFolders(const folderAuthorizer& folders, uint32_t member, Accept&& accept) {
  std::vector<int64_t> out;
  const auto bindings = folders.bindingsOf(member);
  const int64_t* folder = folders.foldersOf(member);
  for (size_t i = 0; i < bindings.size(); ++i) {
    // accept sees the folder role as bound; translating it to the role it acts as on a workspace
    // is up to the caller.
    if (!accept(bindings[i].role)) continue;
    out.push_back(folder[i]);
    if (const uint32_t node = folders.nodeOf(bindings[i]); node != kNone) folders.graph->appendBelow(node, out);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// The workspaces on which p is granted through folder bindings: first the folders reached by
// granting roles, then the workspaces directly inside each. Permission is tested on acting(role),
// the role that the folder role amounts to on a workspace.
std::vector<int64_t> workspaceAuthorizer::inheritedGranting(const folderAuthorizer& folders, uint32_t folderMember,
                                                            const rolesAuthorizer& roleIndex,
                                                            const requestedPermission& p) const {
  std::vector<int64_t> out;
  if (byParent.empty()) return out;
  grantMemo granted(roleIndex, p);
  for (int64_t folder : reachedFolders(folders, folderMember, [&](uint32_t role) { return granted(acting(role)); })) {
    // byParent is sorted by folder and then workspace, so a folder's workspaces are one run, and
    // this finds its start.
    auto it = std::lower_bound(byParent.begin(), byParent.end(), std::make_pair(folder, INT64_MIN));
    for (; it != byParent.end() && it->first == folder; ++it) out.push_back(it->second);
  }
  // The ids are ascending only within each folder. There are no repeats to remove, as a workspace
  // has one parent and each folder is visited once.
  std::sort(out.begin(), out.end());
  return out;
}

// Adds the workspace roles that the member's folder bindings give on at least one workspace. A
// role already in out is skipped, including one put there by the caller, which also saves the
// search below its folder.
void workspaceAuthorizer::inheritedRoles(const folderAuthorizer& folders, uint32_t folderMember,
                                         std::vector<uint32_t>& out) const {
  if (byParent.empty()) return;
  auto hasWorkspace = [&](int64_t folder) {
    auto it = std::lower_bound(byParent.begin(), byParent.end(), std::make_pair(folder, INT64_MIN));
    return it != byParent.end() && it->first == folder;
  };
  const auto bindings = folders.bindingsOf(folderMember);
  const int64_t* folder = folders.foldersOf(folderMember);
  std::vector<int64_t> below;
  for (size_t i = 0; i < bindings.size(); ++i) {
    const uint32_t role = acting(bindings[i].role);
    if (std::find(out.begin(), out.end(), role) != out.end()) continue;
    bool reaches = hasWorkspace(folder[i]);
    // When the bound folder holds a workspace itself, kNone skips the walk below it.
    const uint32_t node = reaches ? kNone : folders.nodeOf(bindings[i]);
    if (node != kNone) {
      const folderGraph& g = *folders.graph;
      if (g.tree) {
        // The folders below, in pre-order, until one holds a workspace.
        for (uint32_t at = g.enter[node] + 1; at < g.leave[node] && !reaches; ++at)
          reaches = hasWorkspace(g.ids[g.preorder[at]]);
      } else {
        below.clear();
        g.appendBelow(node, below);
        reaches = std::any_of(below.begin(), below.end(), hasWorkspace);
      }
    }
    if (reaches) out.push_back(role);
  }
}

// Role names per workspace, from the listed bindings alone. Inherited roles show up only for a
// workspace whose status names no folder, as its mixed list was read.
std::map<int64_t, std::vector<std::string>> workspaceAuthorizer::memberWorkspaces(std::string_view memberId,
                                                                                  std::string_view type) const {
  std::string buffer;
  const auto m = members.find(memberKey(memberId, type, buffer));
  if (!m.ok()) return {};
  std::map<int64_t, std::vector<std::string>> out;
  for (const entry& e : m.span()) {
    out[e.workspace()] = roleNamesOf(names.get(), e.rolesIn(roles));
  }
  return out;
}

size_t workspaceAuthorizer::wholeListBytes() const {
  size_t bytes = wholeLists.capacity() * sizeof(manyWorkspaces);
  // ids can be read without a null test, because the builder adds a list only after giving it its
  // ids.
  for (const auto& w : wholeLists) bytes += w.roles.capacity() * sizeof(uint32_t) + w.ids->capacity() * sizeof(int64_t);
  return bytes;
}

size_t workspaceAuthorizer::heapBytes() const {
  return (workspaces.capacity() + (ascendingWorkspaces ? ascendingWorkspaces->capacity() : 0)) * sizeof(int64_t) +
         members.heapBytes() + roles.capacity() * sizeof(uint32_t) +
         split.heapBytes() + parentOf.capacity() * sizeof(int64_t) + byParent.capacity() * sizeof(byParent[0]) +
         wholeListBytes();
}

// Builds the workspace snapshot in two passes over the objects: the first gathers parents and
// member records, the second pairs workspaces with their final parents. The sorted records then
// become one entry per member and workspace, and members with many workspaces also get a
// ready-made id list. names must not be null.
std::shared_ptr<const workspaceAuthorizer> buildWorkspaces(const std::vector<Ref<crdv1::Workspace>>& workspaces,
                                                           std::vector<int64_t> workspaceIds,
                                                           std::shared_ptr<roleNameTable> names) {
  auto out = std::make_shared<workspaceAuthorizer>();
  out->workspaces = std::move(workspaceIds);
  {
    // A sorted copy without repeats; out->workspaces keeps the order it was given in.
    auto ascending = std::make_shared<std::vector<int64_t>>(out->workspaces);
    std::sort(ascending->begin(), ascending->end());
    ascending->erase(std::unique(ascending->begin(), ascending->end()), ascending->end());
    out->ascendingWorkspaces = std::move(ascending);
  }

  struct record {
    uint32_t member;
    int64_t workspace;
    // Points into the input objects, which must stay in place until the entries are made.
    const crdv1::WorkspaceMemberRoles* roles;
  };
  // A status that names the workspace's folder gives its own bindings
  // apart; the roles it inherits are the folder snapshot's. Otherwise the
  // mixed list is all there is.
  auto listed = [](const crdv1::Workspace& obj) -> const std::vector<crdv1::WorkspaceMemberRoles>& {
    return obj.Status.ParentFolderId != 0 ? obj.Status.OwnAuthz : obj.Status.Authz;
  };
  std::vector<record> records;
  size_t count = 0, keyBytes = 0, splitCount = 0;
  for (const auto& obj : workspaces) {
    if (!obj) continue;
    count += listed(*obj).size();
    splitCount += obj->Status.ParentFolderId != 0;
    for (const auto& m : listed(*obj)) keyBytes += m.MemberId.size() + 1 + m.MemberType.size();
  }
  out->split.reserve(splitCount);
  out->parentOf.reserve(splitCount);
  out->byParent.reserve(splitCount);
  records.reserve(count);
  keyIndex keys;
  keys.reserve(count / 2, keyBytes / 2);
  std::string buffer;
  for (const auto& obj : workspaces) {
    if (!obj) continue;
    auto id = parseWorkspaceId(obj->Name());
    if (!id) {
      log::Errorf("get workspaces id error: %+v", id.error());
      continue;
    }
    if (const int64_t parent = obj->Status.ParentFolderId; parent != 0) {
      // A later object of the same name replaces the earlier one's folder.
      const size_t before = out->split.size();
      const uint32_t n = out->split.insert(*id);
      // Grows parentOf together with split, so that a workspace's number in split is also its
      // position in parentOf.
      if (out->split.size() != before) out->parentOf.push_back(parent);
      out->parentOf[n] = parent;
      // The 32-bit copy serves only parents that fit. A parent of 5000000000 is stored here as 0,
      // and its full value only in parentOf.
      out->split.setExtra(*id, parent > 0 && parent <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(parent) : 0);
    }
    for (const auto& m : listed(*obj)) {
      if (m.MemberId.empty()) continue;  // written before ids were recorded: matches nobody
      records.push_back({keys.insert(memberKey(m.MemberId, m.MemberType, buffer)), *id, &m});
    }
  }
  // A second pass is needed because a later object of the same name can still change the parent
  // during the first. Such objects now yield equal pairs, which the unique below reduces to one.
  for (const auto& obj : workspaces) {
    if (!obj) continue;
    auto id = parseWorkspaceId(obj->Name());
    if (!id) continue;
    if (const int64_t parent = out->parentOfWorkspace(*id); parent != 0) out->byParent.emplace_back(parent, *id);
  }
  std::sort(out->byParent.begin(), out->byParent.end());
  out->byParent.erase(std::unique(out->byParent.begin(), out->byParent.end()), out->byParent.end());
  // By member and workspace; of the records of one member on one workspace
  // the last listed counts (stable sort keeps list order among them).
  std::stable_sort(records.begin(), records.end(), [](const record& a, const record& b) {
    return a.member != b.member ? a.member < b.member : a.workspace < b.workspace;
  });
  roleNameBatch batch(*names);
  // folderRoles and actingRoles run in parallel: position i holds a folder role and the workspace
  // role it acts as. Both arrays must stay as long as kFolderRoles.
  for (size_t i = 0; i < out->folderRoles.size(); ++i) {
    static constexpr std::string_view kFolderRoles[] = {"Folder Admin", "Folder Editor", "Folder Viewer"};
    out->folderRoles[i] = batch.id(kFolderRoles[i]);
    out->actingRoles[i] = batch.id(domain::WorkspaceRoleOf(kFolderRoles[i]));
  }
  std::vector<uint32_t> begin(keys.size() + 1, 0);
  std::vector<workspaceAuthorizer::entry> entries;
  entries.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const record& r = records[i];
    // Skips all but the last record of a run. For one member with records on workspaces 7, 7 and
    // 9, the second and third are kept.
    if (i + 1 < records.size() && records[i + 1].member == r.member && records[i + 1].workspace == r.workspace)
      continue;
    const auto& held = r.roles->Roles;
    const uint32_t only = held.size() == 1 ? batch.id(held[0]) : 0;
    // A lone role is stored in the entry itself, which works only while its id leaves the kRange
    // bit free, since that bit marks an entry that refers to out->roles.
    if (held.size() == 1 && !(only & workspaceAuthorizer::entry::kRange)) {
      entries.push_back(workspaceAuthorizer::entry::single(r.workspace, only));
    } else {
      // A count, then the roles; a role number with kRange's bit (never met
      // in practice) is kept this way too.
      const size_t at = out->roles.size();
      // The offset shares its 32 bits with the kRange flag, so it must stay below it. Throwing
      // abandons the whole snapshot instead of storing an offset that would be misread.
      if (at + 1 + held.size() >= workspaceAuthorizer::entry::kRange)
        throw std::length_error("too many workspace roles for one snapshot");
      // Roles 4 and 9 stored from offset 10 give roles[10] = 2, roles[11] = 4 and roles[12] = 9,
      // and the entry keeps the 10.
      out->roles.push_back(static_cast<uint32_t>(held.size()));
      for (const auto& role : held) out->roles.push_back(batch.id(role));
      entries.push_back(workspaceAuthorizer::entry::range(r.workspace, static_cast<uint32_t>(at)));
    }
    // Counts kept entries, not records, so that the sums below match the positions in entries,
    // which is ordered by member like the records.
    ++begin[r.member + 1];
  }
  for (size_t i = 1; i < begin.size(); ++i) begin[i] += begin[i - 1];
  out->members.build(keys, begin, entries, kMemberTableRoom);
  for (uint32_t m = 0; m + 1 < begin.size(); ++m) {
    // A prepared list pays off only for members with many workspaces. They qualify when each entry
    // holds a single role and there are at most kFewRoles different ones, so that
    // everyWorkspaceGranting has few roles to ask about.
    if (begin[m + 1] - begin[m] < workspaceAuthorizer::kManyWorkspaces) continue;
    workspaceAuthorizer::manyWorkspaces whole{m, {}, nullptr};
    auto ids = std::make_shared<std::vector<int64_t>>();
    ids->reserve(begin[m + 1] - begin[m]);
    bool single = true;
    for (uint32_t i = begin[m]; i < begin[m + 1] && single; ++i) {
      const workspaceAuthorizer::entry& e = entries[i];
      single = !(e.role & workspaceAuthorizer::entry::kRange);
      if (single && std::find(whole.roles.begin(), whole.roles.end(), e.role) == whole.roles.end())
        whole.roles.push_back(e.role);
      single = single && whole.roles.size() <= workspaceAuthorizer::kFewRoles;
      ids->push_back(e.workspace());  // ascending, each once, as the member's entries are
    }
    // The loop above stops at the first entry that breaks the conditions, which leaves ids
    // incomplete, so the list is dropped.
    if (!single) continue;
    whole.ids = std::move(ids);
    out->wholeLists.push_back(std::move(whole));
  }
  out->names = std::move(names);
  return out;
}

}  // namespace orvane::repository::authz
