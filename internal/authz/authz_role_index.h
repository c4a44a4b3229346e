// The roles snapshot of the in-memory authorizer: which permissions each
// role carries, and which platform roles each user and group holds.
//
// Roles are numbered by a name table shared by all three snapshots (the
// folder and workspace snapshots refer to roles by these numbers), so that a
// check never compares role names. A role's permissions are split into the
// exact texts, indexed once for the whole snapshot (text -> the roles holding
// it), and its few patterns, each compiled once, indexed by its literal start
// (up to the last "." before the first "*") with the roles holding it, and
// pre-filtered by its literal start and end. A check of a text looks up the
// text and each start of it that ends at a "." (and the empty one): what it
// finds there, with the caller's role numbers, answers the check without
// reading any role's own entry.
//
// How a held permission grants a requested one is exactly the former rule
// (see requestedPermission): when either side has a compiled pattern, one
// pattern must match the other side's whole text; otherwise the texts must be
// equal. A held text with "*" whose pattern does not compile counts as an
// exact text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "internal/authz/authz_flat_index.h"
#include "internal/authz/authz_granted_memo.h"
#include "internal/infra/types/permission.h"

namespace re2 {
class RE2;
}

namespace orvane::repository::authz {

namespace crdv1 = ::orvane::crd::v1alpha1;
template <class K>
using Ref = std::shared_ptr<const K>;

// Role name -> number, for the life of the authorizer: numbers are never
// reused or dropped, so a snapshot's numbers stay valid whatever is rebuilt
// after it. Builds add names (under the lock); checks never touch it.
class roleNameTable {
 public:
  uint32_t intern(std::string_view name);
  std::string name(uint32_t id) const;
  std::vector<std::string> names() const;
  size_t size() const;

 private:
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint32_t, hash, std::equal_to<>> ids_;
  std::vector<std::string> names_;
};

// A build's view of the name table: each distinct name takes the lock once.
// A build asks it once per binding, so its own table is a flat one.
class roleNameBatch {
 public:
  explicit roleNameBatch(roleNameTable& table) : table_(table) {}
  uint32_t id(std::string_view name);

 private:
  roleNameTable& table_;
  keyIndex local_;             // name -> its place in ids_
  std::vector<uint32_t> ids_;  // the table's numbers
};

// The member key "id-type" of the caller (its account id) and its groups
// (their ids), hashed once and looked up in each snapshot. A binding is
// matched by the identity-server id of its member, never by the name it was
// made under: a new member with a former member's name finds nothing. The
// user's key can be made first, on its own, so that a check starts loading
// what that key finds while the group ids are still being read.
class callerKeys {
 public:
  callerKeys(std::string_view userId, const std::vector<std::string>& groupIds);
  // The user's key alone; addGroups adds the groups' keys after it, once.
  explicit callerKeys(std::string_view userId);
  void addGroups(const std::vector<std::string>& groupIds);
  callerKeys(const callerKeys&) = delete;
  callerKeys& operator=(const callerKeys&) = delete;
  std::span<const hashedKey> keys() const { return {keys_, count_}; }
  const hashedKey& user() const { return keys_[0]; }

 private:
  // A usual caller fits in place: no allocation on the check path.
  static constexpr size_t kInlineText = 240, kInlineKeys = 8;
  char inlineText_[kInlineText];
  scratchArray<hashedKey, kInlineKeys> inlineKeys_;
  std::string heapUser_, heapText_;
  std::vector<hashedKey> heapKeys_;
  const hashedKey* keys_ = nullptr;
  size_t count_ = 0;
  size_t userBytes_ = 0;  // of inlineText_, when the user's key is there
};

// The member-key rule (internal/domain/authz_member_key.h).
using domain::authzkey::memberKey;
using domain::authzkey::memberKeyBound;
using domain::authzkey::writeMemberKey;
using domain::authzkey::writeMemberKeyText;

// A requested permission, prepared once per check.
struct requestedPermission {
  explicit requestedPermission(const types::Permission& p);
  requestedPermission(const requestedPermission&) = delete;
  requestedPermission& operator=(const requestedPermission&) = delete;

  const types::Permission& permission;
  std::string_view text;
  std::shared_ptr<const re2::RE2> regex;  // only for a text with "*" that compiles
  uint64_t hash = 0;
  bool printable = true;  // every byte printable ASCII: patterns may match it by hand
  bool wildcard = false;  // a "*" in it
  uint64_t head = 0, tail = 0;  // the first and the last 8 bytes (zero-padded), for pattern pre-filters

  // The empty start and every start of the text that ends at a ".", hashed:
  // the keys under which the patterns that may match the text are indexed.
  std::span<const hashedKey> starts() const { return {starts_, startCount_}; }

 private:
  void addStart(std::string_view start, uint64_t hash);

  static constexpr size_t kInlineStarts = 6;
  scratchArray<hashedKey, kInlineStarts> inlineStarts_;
  std::vector<hashedKey> heapStarts_;
  const hashedKey* starts_ = nullptr;
  size_t startCount_ = 0;
};

// A pattern's literal start and end in brief, so that most requests are
// turned away without touching the pattern itself. When the brief holds the
// whole of both literal ends and the pattern has one "*", it decides alone:
// the request matches when its ends are the literal ones and what lies
// between has no ".".
struct patternRef {
  uint64_t prefixHead = 0;  // the first 8 bytes of the literal start
  uint64_t prefixTail = 0;  // the 8 bytes ending it, when it is longer than 8
  uint64_t suffixTail = 0;  // the last 8 bytes of the literal end (zero-padded at the low end)
  uint32_t pattern = kNone;
  uint16_t minLength = 0;   // the literal parts and one character per "*"
  uint8_t prefixLength = 0;
  uint8_t suffixLength = 0; // counted up to 8
  bool filtered = false;    // only plain patterns with short enough ends have a brief
  bool decisive = false;

  bool mayMatch(const requestedPermission& p) const;
};

// A held permission with "*" whose pattern compiles.
struct rolePattern {
  std::string text;
  std::shared_ptr<const re2::RE2> regex;
  // Printable ASCII with no regular-expression character besides "." and
  // "*": matched here (a literal start, a literal end, runs of one or more
  // characters other than "." for each "*") instead of by the pattern.
  bool plain = false;
  uint32_t prefixLen = 0, suffixLen = 0, stars = 0;

  bool matches(const requestedPermission& p) const;
};
rolePattern makeRolePattern(std::string text, std::shared_ptr<const re2::RE2> regex);
patternRef makePatternRef(uint32_t index, const rolePattern& pattern);

// The roles snapshot.
struct rolesAuthorizer {
  struct roleEntry {
    bool defined = false;
    uint32_t heldBegin = 0, heldEnd = 0;  // into held
  };
  // One permission of a role, in the role's order: an exact text or a pattern.
  struct heldPermission {
    uint32_t index;  // into exactTexts or patterns
    bool pattern;
  };
  // The patterns indexed under one literal start, one after another, each
  // as 4-byte words: its brief (a patternRef's bytes), the count of roles
  // holding it, then those roles (ascending). One record brings in all that
  // a check needs of the patterns under a start.
  using patternWords = recordIndex<uint32_t, 128>;

  std::vector<std::string> roleNames;  // by number: every name known when this was built
  std::vector<roleEntry> roles;        // by number
  std::vector<heldPermission> held;
  std::vector<rolePattern> patterns;   // each distinct pattern text once
  recordIndex<uint32_t> exactTexts;    // exact text -> the roles holding it, ascending
  patternWords patternsByStart;        // literal start -> its patterns with their roles
  recordIndex<uint32_t> members;       // member key (id-type) -> its platform roles, as listed
  // One bit per hashed literal start of patternsByStart (16 or more bits per
  // start): most starts of a requested text are under no pattern, and this
  // small table, which stays in cache, turns them away without a look-up.
  std::vector<uint64_t> startFilter;
  uint64_t startFilterMask = 0;
  // Answers of filterGranted, for this snapshot only.
  grantedPermissionsMemo grantedMemo;
  bool mayHaveStart(const hashedKey& start) const {
    if (startFilter.empty()) return false;
    const uint64_t bit = (start.hash >> 24) & startFilterMask;
    return (startFilter[bit >> 6] >> (bit & 63)) & 1;
  }

  // The platform roles of the caller (user, then groups), appended to out.
  // prefetched: prefetch and prefetchRecords were called for the keys.
  void rolesOf(std::span<const hashedKey> keys, std::vector<uint32_t>& out, bool prefetched = false) const;
  // Starts loading what a check of p and of the caller's keys reads first
  // (the buckets), then, once those are in, what they point at. The first
  // is also split in its two halves, the permission's and the members'.
  void prefetch(std::span<const hashedKey> keys, const requestedPermission& p) const;
  void prefetchPermission(const requestedPermission& p) const;
  void prefetchMembers(std::span<const hashedKey> keys) const;
  void prefetchRecords(std::span<const hashedKey> keys, const requestedPermission& p) const;
  // Their names, sorted, each once.
  std::vector<std::string> namesOf(std::span<const uint32_t> roleIds) const;

  // Whether a permission of one of the roles grants p; a number without a
  // definition grants nothing.
  bool grants(std::span<const uint32_t> roleIds, const requestedPermission& p) const;
  // The records a check of a text without "*" reads (the roles holding the
  // text, the patterns under each start of it), looked up once for a check
  // that asks about two sets of roles.
  struct textRecords {
    static constexpr uint32_t kPatternRecords = 6;
    recordIndex<uint32_t>::found exact;
    scratchArray<patternWords::found, kPatternRecords> patterns;  // patternCount of them
    uint32_t patternCount = 0;
    bool complete = true;  // false: more starts had patterns than fit; grants looks them up again
  };
  textRecords lookUp(const requestedPermission& p) const;
  // grants, from what lookUp found for p.
  bool grants(std::span<const uint32_t> roleIds, const requestedPermission& p, const textRecords& records) const;
  // As grants, except that "*.*.*" is granted to anyone.
  bool grantsOrAnyone(std::span<const uint32_t> roleIds, const requestedPermission& p) const;
  // "oneOf": one permission suffices (none: not granted); any other mode:
  // all are needed (none: granted). "*.*.*" is granted to anyone.
  bool grantsWithMode(std::span<const uint32_t> roleIds, const types::Permissions& permissions,
                      const types::VerifyMode& mode) const;
  // The permissions that the roles (sorted, each once) are granted, in
  // request order with duplicates as requested; remembered per set of roles
  // and list for the life of this snapshot.
  types::Permissions filterGranted(std::span<const uint32_t> roleIds, const types::Permissions& permissions) const;

  // For inspection: a role's permissions in its order (none for a name that
  // is not defined), and a member's (by id) platform roles as listed.
  std::optional<std::vector<std::string>> permissionsOf(std::string_view role) const;
  std::optional<std::vector<std::string>> memberRoleNames(std::string_view memberId, std::string_view type) const;
  size_t heapBytes() const;

 private:
  bool grantsWildcardRequest(std::span<const uint32_t> roleIds, const requestedPermission& p) const;
  bool patternsGrant(std::span<const uint32_t> roleIds, const requestedPermission& p) const;
  bool recordGrants(const patternWords::found& found, std::span<const uint32_t> roleIds,
                    const requestedPermission& p) const;
};

// The roles snapshot over plain lists (in list order; a later role of the
// same name, or a later record of the same member id, replaces the earlier;
// a record without a member id is left out).
// previous, when given, lends its compiled patterns to the same texts.
std::shared_ptr<const rolesAuthorizer> buildRoles(const std::vector<Ref<crdv1::OrvaneRoles>>& roles,
                                                  const std::vector<Ref<crdv1::MembersRoles>>& members,
                                                  roleNameTable& names,
                                                  const rolesAuthorizer* previous = nullptr);

}  // namespace orvane::repository::authz
