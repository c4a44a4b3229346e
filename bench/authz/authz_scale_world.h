// A generated installation for the authorizer's scale benchmark: roles,
// users in groups, a folder tree with bindings, workspaces with members,
// all as the custom resources' status holds them, and a fixed list of
// checks drawn from it. The same sizes and seed give the same installation
// and the same checks, so two implementations can be compared answer by
// answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/authz/authz_cache_mem.h"

namespace orvane::bench {

namespace authz = repository::authz;

struct ScaleSizes {
  int users = 100000;
  int groups = 2000;
  int roles = 10000;
  int permissionsPerRole = 40;
  int folders = 50000;
  int folderBindings = 300000;
  int workspaces = 100000;
  int membersPerWorkspace = 5;
  int fanOut = 5;              // children per folder: a complete tree of that degree
  int groupsPerUser = 3;       // the groups a caller presents with its name
  int platformRolesPerUser = 2;
  int checks = 100000;
  unsigned seed = 7;
  // 1: each workspace lies in a folder (drawn at random) and its status
  // gives that folder and its own bindings apart, so that a workspace check
  // also takes the folder bindings reaching that folder. 0: the status lists
  // only the members' roles, and checks read them as listed.
  int workspaceParents = 0;

  // About a twentieth of the full scale, for a quick run.
  static ScaleSizes Small();

  // Platform grants + folder bindings + workspace member roles.
  int64_t platformGrants() const { return int64_t(users) * platformRolesPerUser + groups; }
  int64_t workspaceBindings() const { return int64_t(workspaces) * membersPerWorkspace; }
  int64_t sourceBindings() const { return platformGrants() + folderBindings + workspaceBindings(); }
};

// One caller as a server holds it once the bearer token is parsed and its
// groups resolved (the account id and its groups' ids): the id and the group
// list's header share a cache line, and the list's elements are the one
// block std::vector allocates for them. A check of a
// caller that is not in cache then waits for that line and that block, as in
// a server, and not for the entries of two separate tables.
struct alignas(64) CallerRecord {
  std::string id;
  std::vector<std::string> groups;
};

enum class CheckKind { Platform, Folder, Workspace };
const char* KindName(CheckKind k);

struct Check {
  CheckKind kind;
  int user;          // index into ScaleWorld::userNames and ScaleWorld::callers
  int64_t node = 0;  // folder or workspace id; 0 for a platform check
  types::Permission permission;
};

class ScaleWorld {
 public:
  explicit ScaleWorld(const ScaleSizes& sizes);

  const ScaleSizes sizes;
  std::vector<std::string> userNames;
  std::vector<std::string> userIds;                  // per user, its identity-server id
  std::vector<std::vector<std::string>> userGroups;  // per user, the group names it presents
  std::vector<CallerRecord> callers;                 // per user, its ids as the token gives them
  // Per user, its member keys built from callers[user] once, as a server
  // builds them right after verifying the token: what a check reads of the
  // caller. Held in place, as a request's handler holds its caller: reaching
  // a value is one load of its lines, not a load of a pointer first.
  std::vector<domain::AuthzCallerKeys> callerKeys;
  double keysBuildNs = 0;       // the mean cost of making one caller's keys (and dropping them)
  double keysFirstBuildNs = 0;  // the same for the kept ones, made on fresh memory
  size_t keysBuildSink = 0;
  std::vector<std::string> roleNames;
  std::vector<authz::Ref<crd::v1alpha1::OrvaneRoles>> roles;
  std::vector<authz::Ref<crd::v1alpha1::MembersRoles>> members;
  std::vector<authz::Ref<crd::v1alpha1::FoldersAuthz>> bindings;
  std::vector<authz::Ref<crd::v1alpha1::FolderTree>> trees;
  std::vector<authz::Ref<crd::v1alpha1::Workspace>> workspaces;
  std::vector<int64_t> folderIds, workspaceIds;

  // An authorizer reading this installation, no snapshot built yet.
  std::unique_ptr<repository::AuthzCacheRepository> NewRepository() const;

  // The fixed list: a 20/40/40 platform/folder/workspace mix, half of each
  // kind drawn from a grant the caller holds, half at random.
  std::vector<Check> MakeChecks() const;

  int64_t firstWorkspaceId() const { return int64_t(sizes.folders) + 1; }

 private:
  std::vector<std::vector<int>> groupMembers_;  // per group, the users presenting it
};

// The answer of the authorizer to one check; an error counts as refused.
// The caller is its keys built once (ScaleWorld::callerKeys), as a request
// holds them; or, with keysPerCheck, its ids, from which the check builds
// the keys itself.
bool Answer(repository::AuthzCacheRepository& repo, const ScaleWorld& world, const Check& c,
            bool keysPerCheck = false);

}  // namespace orvane::bench
